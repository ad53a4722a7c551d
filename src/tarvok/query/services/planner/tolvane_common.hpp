// Internal helpers of the planner, shared by all its translation units: the
// host primitives of tarvok_native, plus the record reads and text helpers
// that only the planner needs.
#pragma once

#include <initializer_list>
#include <optional>
#include <tarvok_native/host.hpp>

#include "tolvane.hpp"

namespace tolvane {

using namespace nb::literals;

using tarvok_native::append;
using tarvok_native::checked;
using tarvok_native::dict_get;
using tarvok_native::equal;
using tarvok_native::length;
using tarvok_native::raise_type_error;
using tarvok_native::require_exact_dict;
using tarvok_native::require_exact_list;
using tarvok_native::require_exact_str;
using tarvok_native::str_of;
using tarvok_native::strip;
using tarvok_native::to_list;
using tarvok_native::truthy;

// One of the module's own attributes, looked up now.
inline nb::object mod_attr(const char* name) {
    return tarvok_native::module_attr(module_handle(), name);
}

// None or exactly a dict, else TypeError.
inline void require_exact_dict_or_none(nb::handle obj, const char* param) {
    if (!obj.is_none()) require_exact_dict(obj, param);
}

// rec[key] when present (std::nullopt when absent, unlike dict_get, which
// cannot tell an absent key from a stored None). Plain dicts are read
// directly; anything else through its own get(), so a record of the wrong
// kind fails as the host would.
std::optional<nb::object> lookup(nb::handle rec, nb::handle key);
inline std::optional<nb::object> lookup(nb::handle rec, const char* key) {
    return lookup(rec, nb::str(key));
}

// The host's rich comparison `a <op> b` (op: Py_LT, Py_GT, ...) by its truth.
inline bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// rec.get(key, dflt).
inline nb::object get_or(nb::handle rec, const char* key, nb::handle dflt) {
    auto v = lookup(rec, key);
    return v ? *v : nb::borrow(dflt);
}

// rec.get(key) or {} / rec.get(key) or [].
inline nb::object get_or_dict(nb::handle rec, const char* key) {
    nb::object v = dict_get(rec, key);
    return truthy(v) ? v : nb::object(nb::dict());
}
inline nb::object get_or_list(nb::handle rec, nb::handle key) {
    nb::object v = dict_get(rec, key);
    return truthy(v) ? v : nb::object(nb::list());
}
inline nb::object get_or_list(nb::handle rec, const char* key) {
    return get_or_list(rec, nb::str(key));
}

// rec[key]: a missing key raises the host's KeyError.
inline nb::object item(nb::handle rec, const char* key) {
    nb::str k(key);
    return checked(PyObject_GetItem(rec.ptr(), k.ptr()));
}

// rec[key] = value, by the host's rules.
inline void set_item(nb::handle rec, const char* key, nb::handle value) {
    nb::str k(key);
    if (PyObject_SetItem(rec.ptr(), k.ptr(), value.ptr()) != 0) throw nb::python_error();
}

// `value in container`, by the host's rules.
inline bool contains(nb::handle container, nb::handle value) {
    int r = PySequence_Contains(container.ptr(), value.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}
inline bool contains(nb::handle container, const char* text) {
    return contains(container, nb::str(text));
}

// The value itself when it is a string (a subclass instance included, kept
// as it is), else the host's str() of it. str_of always gives an exact str.
inline nb::object str_itself_or_str_of(nb::handle value) {
    if (PyUnicode_Check(value.ptr())) return nb::borrow(value);
    return str_of(value);
}

// str_itself_or_str_of(rec[key]), or `dflt` when the key is absent.
inline nb::object text_or(nb::handle rec, const char* key, const char* dflt) {
    auto v = lookup(rec, key);
    return v ? str_itself_or_str_of(*v) : nb::str(dflt);
}

// str(rec.get(key, "")): an absent key gives "", a present none "None".
inline nb::str str_of_or_empty(nb::handle rec, nb::handle key) {
    auto v = lookup(rec, key);
    return v ? str_of(*v) : nb::str("");
}
inline nb::str str_of_or_empty(nb::handle rec, const char* key) {
    return str_of_or_empty(rec, nb::str(key));
}

// A new empty set, and set.add(value) (an unhashable value: TypeError).
inline nb::object new_set() {
    return checked(PySet_New(nullptr));
}
inline void set_add(nb::handle set, nb::handle value) {
    if (PySet_Add(set.ptr(), value.ptr()) != 0) throw nb::python_error();
}

// seq[:stop], by the host's slicing.
nb::object head(nb::handle seq, nb::handle stop);

// haystack.find(needle): the offset of the first occurrence, or -1.
Py_ssize_t find(nb::handle haystack, nb::handle needle);

// A new plain dictionary with the record's keys in its order.
inline nb::object copy_record(nb::handle rec) {
    return checked(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), rec.ptr()));
}

// The texts joined with no separator; every part must be a string.
inline nb::object cat(std::initializer_list<nb::handle> parts) {
    nb::list l;
    for (nb::handle p : parts) l.append(p);
    return nb::str("").attr("join")(l);
}

// A new dict of a two-column table of texts, in row order.
template <size_t N>
nb::dict text_table(const char* const (&rows)[N][2]) {
    nb::dict d;
    for (const auto& row : rows) d[row[0]] = nb::str(row[1]);
    return d;
}

// The nine-key ModelContract record, shared by the chart route and the
// dataset projection; `contract` is MODEL_CONTRACT, read now.
nb::dict new_model_contract(const char* query_mode, nb::handle data_state, nb::handle metadata_source,
                            nb::handle metadata_version, nb::handle status, nb::handle model_view,
                            nb::handle answer_contract, nb::handle execution_ref);

// Raises RuntimeError "tolvane_output_too_large" when the compact UTF-8 JSON
// of `record` is longer than MAX_OUTPUT_BYTES (read now).
void guard_output_size(nb::handle record);

// Converts `top_n` as the entry points do: an integer as it is, any other
// number through the host's int(), anything else TypeError.
nb::object convert_top_n(nb::handle value);

// Registration of each concern's names, in the module's binding order.
void bind_text(nb::module_& m);               // _load_rules_resource, text helpers
void bind_department_tables(nb::module_& m);  // patterns and numeral table
void bind_chart_tables(nb::module_& m);       // chart patterns
void bind_text_helpers(nb::module_& m);       // _deduplicate, _normalize, _normalize_enum
void bind_department_text(nb::module_& m);    // department extraction and normalisation
void bind_chart(nb::module_& m);              // chart route
void bind_platform(nb::module_& m);           // platform scope and enum resolution
void bind_plan(nb::module_& m);               // readiness, refresh plan, next action, build_tolvane
void bind_model(nb::module_& m);              // build_model_tolvane, platform auto enumeration
void bind_department(nb::module_& m);         // component enumeration, department filter

}  // namespace tolvane
