// Small helpers shared by the extension modules: argument checks that raise
// the host's TypeError, and calls into the host's own modules. Header-only so
// every module compiles its own copy and no module links against another.
#pragma once

#include <nanobind/nanobind.h>

#include <climits>
#include <string>
#include <tarvok_native/ids.hpp>
#include <tarvok_native/text.hpp>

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

// Owns the result of a C-API call, raising the host's pending error when it
// failed (returned null).
inline nb::object checked(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// module.name, looked up now so that a replacement is seen: a plain module
// is read from its namespace (its type has no attribute of the names modules
// read); a name it lacks (its __getattr__ may answer) and any other object
// go the host's way, with its error.
inline nb::object module_attr(nb::handle module, PyObject* name) {
    if (Py_TYPE(module.ptr()) == &PyModule_Type) {
        if (PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name)) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return checked(PyObject_GetAttr(module.ptr(), name));
}

// `obj.method(arg)` as a clean-up on a path that is already failing: its
// result and its own failure are dropped, so the error in flight (held by
// the C++ exception, not in the interpreter's indicator) is what the caller
// sees.
inline void call_quietly(nb::handle obj, PyObject* method, nb::handle arg) {
    PyObject* r = PyObject_CallMethodOneArg(obj.ptr(), method, arg.ptr());
    Py_XDECREF(r);
    PyErr_Clear();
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

// `result` as a str: the host's TypeError when an object's own method that
// must give text gave something else.
inline nb::str str_result(const nb::object& result) {
    if (!PyUnicode_Check(result.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected str, got '%.200s'", Py_TYPE(result.ptr())->tp_name);
        throw nb::python_error();
    }
    return nb::borrow<nb::str>(result);
}

// The host's `a == b` as `in` and list.index ask it (an object is equal to
// itself, whatever its __eq__ says). Two plain strs are compared in place:
// their == runs no code of a caller's.
inline bool equal(nb::handle a, nb::handle b) {
    PyObject *x = a.ptr(), *y = b.ptr();
    if (PyUnicode_CheckExact(x) && PyUnicode_CheckExact(y)) return same_text(x, y);
    int r = PyObject_RichCompareBool(x, y, Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// True when `value` is a str equal to `text` (a plain str, e.g. a
// TARVOK_ID): a subclass's own __eq__ decides for it.
inline bool equal_text(nb::handle value, PyObject* text) {
    return PyUnicode_Check(value.ptr()) && equal(value, text);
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
    return checked(PyObject_CallMethodOneArg(mapping.ptr(), TARVOK_ID("get"), key.ptr()));
}

// `mapping.get(key, fallback)`, by the same rules.
inline nb::object dict_get(nb::handle mapping, nb::handle key, nb::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value) return nb::borrow(value);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(fallback);
    }
    return checked(
        PyObject_CallMethodObjArgs(mapping.ptr(), TARVOK_ID("get"), key.ptr(), fallback.ptr(), nullptr));
}

// An integer a host call gave (a count, a descriptor, an offset) or a host
// constant holds, read by the host's index protocol: anything else is its
// TypeError, a value out of range its OverflowError. The binding library's
// own cast would drop such an error, and one raised by the object's
// __index__, for a C++ exception of its own.
inline Py_ssize_t index_value(nb::handle obj) {
    nb::object index = checked(PyNumber_Index(obj.ptr()));
    Py_ssize_t value = PyLong_AsSsize_t(index.ptr());
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return value;
}

inline int int_value(nb::handle obj) {
    Py_ssize_t value = index_value(obj);
    if (value < INT_MIN || value > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        throw nb::python_error();
    }
    return static_cast<int>(value);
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
    // A list or tuple is spliced in at the end (what list.extend does with
    // them); anything else goes through the list's own extend.
    PyObject* l = list.ptr();
    if (PyList_CheckExact(l) && (PyList_CheckExact(values.ptr()) || PyTuple_CheckExact(values.ptr()))) {
        if (PyList_SetSlice(l, PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, values.ptr()) < 0) throw nb::python_error();
        return;
    }
    checked(PyObject_CallMethodOneArg(l, TARVOK_ID("extend"), values.ptr()));
}

// The host's `list(iterable)`: always a new list.
inline nb::list to_list(nb::handle iterable) {
    return nb::borrow<nb::list>(checked(PySequence_List(iterable.ptr())));
}

// The host's `text.strip()` / `text.rstrip()`: a plain str is cut on its own
// data (Py_UNICODE_ISSPACE is the host's white space); anything else goes
// through its own method, whose result is returned as it is.
inline nb::object stripped(nb::handle text, bool left) {
    PyObject* s = text.ptr();
    if (!PyUnicode_CheckExact(s))
        return checked(PyObject_CallMethodNoArgs(s, left ? TARVOK_ID("strip") : TARVOK_ID("rstrip")));
    Span span = strip_span(s, left);
    if (span.lo == 0 && span.hi == PyUnicode_GET_LENGTH(s)) return nb::borrow(text);
    return checked(PyUnicode_Substring(s, span.lo, span.hi));
}
// The same where a str must come back: another object's own method must
// return one too.
inline nb::str strip(nb::handle text) {
    return str_result(stripped(text, true));
}
inline nb::str rstrip(nb::handle text) {
    return str_result(stripped(text, false));
}

// Exceptions raised by host calls travel as nb::python_error; nanobind
// restores the original exception when it leaves the module, so nothing here
// wraps or translates them.

}  // namespace tarvok_native
