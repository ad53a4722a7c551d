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

// Exceptions raised by host calls travel as nb::python_error; nanobind
// restores the original exception when it leaves the module, so nothing here
// wraps or translates them.

}  // namespace tarvok_native
