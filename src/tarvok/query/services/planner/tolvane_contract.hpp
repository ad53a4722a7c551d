// Helpers shared by the model-contract units (tolvane_contract*.cpp): record
// reads with the host's own semantics and the module handle through which the
// projection calls its builders, so a replaced module attribute is honoured.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <optional>
#include <tarvok_native/host.hpp>

namespace tolvane::contract {

namespace nb = nanobind;

// The tolvane module; set once while the module initialises.
void set_module(nb::handle m);
nb::handle module();

// One of the module's attributes, looked up now.
inline nb::object mod(const char* name) {
    return module().attr(name);
}

// Turns a failed C-API call (null result) into the host's pending exception.
inline nb::object checked(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

inline bool truthy(nb::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The value itself when it is a string, else the host's str() of it.
inline nb::object text(nb::handle h) {
    if (PyUnicode_Check(h.ptr())) return nb::borrow(h);
    return checked(PyObject_Str(h.ptr()));
}

// rec[key] when present. Plain dictionaries are read directly; anything else
// goes through its own get(), so a record of the wrong kind fails as the host
// would (AttributeError for a list, for example).
std::optional<nb::object> lookup(nb::handle rec, nb::handle key);
inline std::optional<nb::object> lookup(nb::handle rec, const char* key) {
    return lookup(rec, nb::str(key));
}

// rec.get(key): none when absent.
inline nb::object get(nb::handle rec, const char* key) {
    auto v = lookup(rec, key);
    return v ? *v : nb::none();
}

inline nb::object get(nb::handle rec, nb::handle key) {
    auto v = lookup(rec, key);
    return v ? *v : nb::none();
}

// rec.get(key, dflt).
inline nb::object get_or(nb::handle rec, const char* key, nb::handle dflt) {
    auto v = lookup(rec, key);
    return v ? *v : nb::borrow(dflt);
}

// rec.get(key) or {} / rec.get(key) or [].
nb::object get_dict(nb::handle rec, const char* key);
nb::object get_list(nb::handle rec, nb::handle key);
inline nb::object get_list(nb::handle rec, const char* key) {
    return get_list(rec, nb::str(key));
}

// rec[key]: a missing key raises the host's KeyError.
inline nb::object item(nb::handle rec, const char* key) {
    nb::str k(key);
    return checked(PyObject_GetItem(rec.ptr(), k.ptr()));
}

// The text of rec[key], or `dflt` when the key is absent.
nb::object text_or(nb::handle rec, const char* key, const char* dflt);

// h == s for an ASCII constant s; only strings can be equal to it.
inline bool str_eq(nb::handle h, const char* s) {
    return PyUnicode_Check(h.ptr()) && PyUnicode_CompareWithASCIIString(h.ptr(), s) == 0;
}

inline bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// `item in container`, by the host's rules.
inline bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

inline Py_ssize_t length(nb::handle h) {
    Py_ssize_t n = PyObject_Length(h.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

inline void append(nb::handle list, nb::handle value) {
    if (PyList_Append(list.ptr(), value.ptr()) != 0) throw nb::python_error();
}

inline void set_item(nb::handle rec, const char* key, nb::handle value) {
    nb::str k(key);
    if (PyObject_SetItem(rec.ptr(), k.ptr(), value.ptr()) != 0) throw nb::python_error();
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

// A new list of the items of any iterable.
inline nb::list to_list(nb::handle iterable) {
    return nb::steal<nb::list>(checked(PySequence_List(iterable.ptr())).release());
}

// Argument checks: exactly the built-in type; for the optional ones none too.
using tarvok_native::require_exact_dict;
using tarvok_native::require_exact_list;
using tarvok_native::require_exact_str;
inline void require_dict_or_none(nb::handle h, const char* param) {
    if (!h.is_none()) require_exact_dict(h, param);
}

// Binders of the individual concerns, in the module's definition order.
void bind_fields(nb::module_& m);
void bind_status(nb::module_& m);
void bind_aids(nb::module_& m);
void bind_exec(nb::module_& m);
void bind_assembly(nb::module_& m);

// Tables and limits owned by each concern.
nb::dict clarification_messages();
nb::dict filter_value_match_policy();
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
