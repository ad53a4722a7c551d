// Internal helpers of the planner core, shared by its translation units.
#pragma once

#include <cstring>
#include <tarvok_native/host.hpp>

#include "tolvane.hpp"

namespace tolvane {

using namespace nb::literals;

// One of the module's own attributes, looked up now.
inline nb::object mod_attr(const char* name) {
    return module_handle().attr(name);
}

// The host's truth test.
inline bool truthy(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// The host's `==` against a text, so values of any type compare as they do
// in the interpreter (a number never equals a text).
inline bool equals(nb::handle value, const char* text) {
    // Fast path for exact strings: compare the UTF-8 forms (cached by the str).
    if (PyUnicode_CheckExact(value.ptr())) {
        Py_ssize_t size = 0;
        const char* bytes = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (bytes)
            return static_cast<size_t>(size) == std::strlen(text) && std::memcmp(bytes, text, size) == 0;
        PyErr_Clear();  // a lone surrogate: let the host compare
    }
    nb::str other(text);
    int result = PyObject_RichCompareBool(value.ptr(), other.ptr(), Py_EQ);
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// `record.get(key)`: none when the key is absent. Records made outside this
// module are read through the host's own `get`, so a value that is not a
// mapping fails with the host's error.
inline nb::object get(nb::handle record, const char* key) {
    if (PyDict_Check(record.ptr())) {
        nb::str name(key);
        PyObject* value = PyDict_GetItemWithError(record.ptr(), name.ptr());
        if (value) return nb::borrow(value);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    return record.attr("get")(key);
}

// `record[key]`, the host's KeyError when absent.
inline nb::object item(nb::handle record, const char* key) {
    nb::str name(key);
    PyObject* value = PyObject_GetItem(record.ptr(), name.ptr());
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

// `record.get(key) or {}` and `record.get(key) or []`.
inline nb::object get_or_dict(nb::handle record, const char* key) {
    nb::object value = get(record, key);
    return truthy(value) ? value : nb::object(nb::dict());
}
inline nb::object get_or_list(nb::handle record, const char* key) {
    nb::object value = get(record, key);
    return truthy(value) ? value : nb::object(nb::list());
}

// The host's `str(value)`.
inline nb::str text_of(nb::handle value) {
    PyObject* result = PyObject_Str(value.ptr());
    if (!result) throw nb::python_error();
    return nb::steal<nb::str>(result);
}

// Raises RuntimeError "tolvane_output_too_large" when the compact UTF-8 JSON
// of `record` is longer than MAX_OUTPUT_BYTES (read now).
void guard_output_size(nb::handle record);

// `None` or exactly a dict, else TypeError.
inline void require_optional_exact_dict(nb::handle obj, const char* param) {
    if (!obj.is_none()) tarvok_native::require_exact_dict(obj, param);
}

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
