// Declarations shared by the model-contract units (tolvane_contract*.cpp).
// Their record and text helpers are the planner's common ones.
#pragma once

#include "tolvane_common.hpp"

namespace tolvane::contract {

// Each platform member's Chinese label, or its own text when it has none.
nb::list member_labels(nb::handle members);

// _field_names and _execution_fields, for direct calls (see ModuleFunction).
nb::object field_names_of(nb::handle fields);
nb::object execution_fields_of(nb::handle fields);

// Binders of the individual concerns, in the module's definition order.
void bind_fields(nb::module_& m);
void bind_status(nb::module_& m);
void bind_aids(nb::module_& m);
void bind_exec(nb::module_& m);
void bind_assembly(nb::module_& m);

// Tables and limits owned by each concern.
nb::dict disclosure_messages();
nb::list forbidden_output_messages();
nb::dict platform_member_labels();
nb::list candidate_reason_labels();
nb::dict filter_operator_zh();

}  // namespace tolvane::contract

namespace tolvane {

// The projection's module names in three runs, so the module's initialisation
// can bind them between its own in definition order: the clarification and
// answer tables; the labels, limits and match policy; the functions.
// bind_contract (tolvane.hpp) binds all three in a row.
void bind_contract_messages(nanobind::module_& m);
void bind_contract_labels(nanobind::module_& m);
void bind_contract_functions(nanobind::module_& m);

}  // namespace tolvane
