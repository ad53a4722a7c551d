// The module entry point of every extension: the binding library keeps
// process-wide state (its type registry, its internals) that cannot be shared
// between interpreters, so an import anywhere but the main interpreter is
// refused before the library runs at all.
#pragma once

#include <nanobind/nanobind.h>

namespace tarvok_native {

// False, with ImportError set, outside the main interpreter.
inline bool in_main_interpreter(const char* module_name) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
    PyErr_Format(PyExc_ImportError,
                 "%s can only be imported in the main interpreter: "
                 "its native state cannot be shared with a sub-interpreter",
                 module_name);
    return false;
}

}  // namespace tarvok_native

// TARVOK_MODULE(leaf, "dotted.name", m) { ... } is NB_MODULE(leaf, m) with
// the interpreter check run first. The binding library's own entry point is
// generated under another name and called only from the main interpreter.
// The library's leak report at exit is turned off: the modules never print,
// and objects still referenced from a dropped module at exit are not a fault.
#define TARVOK_MODULE(leaf, dotted, variable) TARVOK_MODULE_IMPL(leaf, leaf##_nanobind, dotted, variable)
#define TARVOK_MODULE_IMPL(leaf, inner, dotted, variable)                    \
    extern "C" PyObject* PyInit_##inner(void);                               \
    extern "C" NB_EXPORT PyObject* PyInit_##leaf(void);                      \
    extern "C" PyObject* PyInit_##leaf(void) {                               \
        if (!::tarvok_native::in_main_interpreter(dotted)) return nullptr;   \
        return PyInit_##inner();                                             \
    }                                                                        \
    static void tarvok_init_##leaf(::nanobind::module_ variable);            \
    NB_MODULE(inner, module_) {                                              \
        ::nanobind::set_leak_warnings(false);                                \
        tarvok_init_##leaf(module_);                                         \
    }                                                                        \
    static void tarvok_init_##leaf(::nanobind::module_ variable)
