// Declarations shared by the planner's translation units.
#pragma once

#include <nanobind/nanobind.h>

namespace tolvane {

namespace nb = nanobind;

// Adds the model-contract projection (build_model_contract, its tables and
// helpers) to the module. Called from the module's initialisation.
void bind_contract(nb::module_& m);

// The text helpers behind _normalize, _normalize_enum and _deduplicate, for
// direct calls from C++: same results and errors as the module functions.
nb::object normalize(nb::handle text);
// The host's NFKC of a str, then its casefold() when `fold_case`.
nb::object nfkc(nb::handle text, bool fold_case);
nb::object normalize_enum(nb::handle text);
nb::object deduplicate(nb::handle values);

// What an enum_fn call returned, as the planner keeps it: the stripped str()
// of each item, empty ones and repeats dropped (none gives []).
nb::object enum_result_values(nb::handle values);

}  // namespace tolvane
