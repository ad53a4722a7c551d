#include "lustrane.hpp"

NB_MODULE(lustrane, m) { (void)m; }
