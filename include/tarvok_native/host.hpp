// Small helpers shared by the extension modules: argument checks that raise
// the host's TypeError, and calls into the host's own modules. Header-only so
// every module compiles its own copy and no module links against another.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace tarvok_native {

namespace nb = nanobind;

// The host's type name of an object, for messages.
inline std::string host_type_name(nb::handle obj) {
    return Py_TYPE(obj.ptr())->tp_name;
}

[[noreturn]] inline void raise_type_error(const char* param, const char* expected, nb::handle got) {
    std::string msg = std::string(param) + " must be " + expected + ", not " + host_type_name(got);
    throw nb::type_error(msg.c_str());
}

// Exact checks reject subclasses, as the host's records must be plain types.
inline void require_exact_str(nb::handle obj, const char* param) {
    if (!PyUnicode_CheckExact(obj.ptr())) raise_type_error(param, "str", obj);
}
inline void require_exact_dict(nb::handle obj, const char* param) {
    if (!PyDict_CheckExact(obj.ptr())) raise_type_error(param, "dict", obj);
}
inline void require_exact_list(nb::handle obj, const char* param) {
    if (!PyList_CheckExact(obj.ptr())) raise_type_error(param, "list", obj);
}

// Looser checks for parameters that only need to be text or bytes.
inline void require_str(nb::handle obj, const char* param) {
    if (!PyUnicode_Check(obj.ptr())) raise_type_error(param, "str", obj);
}
inline void require_bytes(nb::handle obj, const char* param) {
    if (!PyBytes_Check(obj.ptr())) raise_type_error(param, "bytes", obj);
}

// `module.attr` looked up now, so a test that replaces it is seen.
inline nb::object host_attr(const char* module, const char* attr) {
    return nb::module_::import_(module).attr(attr);
}

// The current value of one of this module's own attributes. Looked up at call
// time rather than cached, so replacing it on the module takes effect.
inline nb::object module_attr(nb::handle module, const char* name) {
    return module.attr(name);
}

// Owns the result of a C-API call, raising the host's pending error when it
// failed (returned null).
inline nb::object checked(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// The host's truth value, `bool(value)`.
inline bool truthy(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// The host's `str(value)`.
inline nb::str str_of(nb::handle value) {
    return nb::borrow<nb::str>(checked(PyObject_Str(value.ptr())));
}

// The host's `a == b`.
inline bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// True when `value` is a str equal to the UTF-8 text.
inline bool equal(nb::handle value, const char* text) {
    return PyUnicode_Check(value.ptr()) && equal(value, nb::str(text));
}

// `mapping.get(key)`: a plain dict is read directly, anything else (a dict
// subclass included) through its own `get`, so an override is honoured.
inline nb::object dict_get(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value) return nb::borrow(value);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    // Interned once: the name outlives every module (sub-interpreters are refused).
    static PyObject* const get_name = PyUnicode_InternFromString("get");
    if (!get_name) throw nb::python_error();
    return checked(PyObject_CallMethodOneArg(mapping.ptr(), get_name, key.ptr()));
}
inline nb::object dict_get(nb::handle mapping, const char* key) {
    return dict_get(mapping, nb::str(key));
}

// The host's `len(value)`.
inline Py_ssize_t length(nb::handle value) {
    Py_ssize_t n = PyObject_Length(value.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// `list.append` / `list.extend` on a list.
inline void append(nb::handle list, nb::handle value) {
    if (PyList_Append(list.ptr(), value.ptr()) != 0) throw nb::python_error();
}
inline void extend(nb::handle list, nb::handle values) {
    checked(_PyList_Extend(reinterpret_cast<PyListObject*>(list.ptr()), values.ptr()));
}

// The host's `list(iterable)`: always a new list.
inline nb::list to_list(nb::handle iterable) {
    return nb::borrow<nb::list>(checked(PySequence_List(iterable.ptr())));
}

// The host's `str.strip()` / `str.rstrip()` (Unicode white space).
inline nb::str strip(nb::handle text) {
    return nb::borrow<nb::str>(checked(PyObject_CallMethod(text.ptr(), "strip", nullptr)));
}
inline nb::str rstrip(nb::handle text) {
    return nb::borrow<nb::str>(checked(PyObject_CallMethod(text.ptr(), "rstrip", nullptr)));
}

// Exceptions raised by host calls travel as nb::python_error; nanobind
// restores the original exception when it leaves the module, so nothing here
// wraps or translates them.

}  // namespace tarvok_native
