#include "tolvane.hpp"

namespace tolvane {

void bind_contract(nb::module_ &) {}

}  // namespace tolvane
