#include "tolvane.hpp"

NB_MODULE(tolvane, m) { tolvane::bind_contract(m); }
