// Declarations shared by the planner's translation units.
#pragma once

#include <nanobind/nanobind.h>

namespace tolvane {

namespace nb = nanobind;

// Adds the model-contract projection (build_model_contract, its tables and
// helpers) to the module. Called from the module's initialisation.
void bind_contract(nb::module_ &m);

}  // namespace tolvane
