// Declarations shared by the units of the category-top data service: the
// module handle, small host helpers and each unit's registration function.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <array>
#include <string>
#include <tarvok_native/host.hpp>

namespace brackel {

namespace nb = nanobind;

// The module object; names bound on it are looked up when used, so a test or
// caller that rebinds one (a sibling function, a constant) is seen.
extern nb::handle g_module;

inline nb::object mod(const char* name) {
    return g_module.attr(name);
}

[[noreturn]] inline void raise_from_indicator() {
    throw nb::python_error();
}

[[noreturn]] inline void raise_value_error(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    throw nb::python_error();
}

inline bool truthy(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) raise_from_indicator();
    return r != 0;
}

inline bool equals(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) raise_from_indicator();
    return r != 0;
}

inline bool equals(nb::handle a, const char* text) {
    return equals(a, nb::str(text));
}

inline nb::str to_str(nb::handle obj) {
    return nb::steal<nb::str>(PyObject_Str(obj.ptr()));
}

inline Py_ssize_t length(nb::handle obj) {
    Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) raise_from_indicator();
    return n;
}

// `mapping.get(key)`, the one way the service reads a record it did not make.
inline nb::object get(nb::handle mapping, const char* key) {
    return mapping.attr("get")(key);
}

inline bool is_dict(nb::handle obj) {
    return PyDict_Check(obj.ptr());
}
inline bool is_list(nb::handle obj) {
    return PyList_Check(obj.ptr());
}

// A new, exact list of what iterating `obj` yields.
inline nb::list to_list(nb::handle obj) {
    PyObject* list = PySequence_List(obj.ptr());
    if (!list) raise_from_indicator();
    return nb::steal<nb::list>(list);
}

inline void append(nb::handle list, nb::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) != 0) raise_from_indicator();
}

// Garbage-collector slots for a bound class whose C++ state is a struct of
// Python objects (`Members` lists them), so cycles through them are found.
template <typename T, typename Members>
struct GcSlots {
    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        if (!nb::inst_ready(self)) return 0;
        for (nb::object* member : Members::of(*nb::inst_ptr<T>(self))) Py_VISIT(member->ptr());
        return 0;
    }
    static int clear(PyObject* self) {
        if (!nb::inst_ready(self)) return 0;
        for (nb::object* member : Members::of(*nb::inst_ptr<T>(self))) member->reset();
        return 0;
    }
    static PyType_Slot* slots() {
        static PyType_Slot table[] = {{Py_tp_traverse, reinterpret_cast<void*>(traverse)},
                                      {Py_tp_clear, reinterpret_cast<void*>(clear)},
                                      {0, nullptr}};
        return table;
    }
};

// Argument checks of the public operations: exact built-in types.
void require_str(nb::handle obj, const char* param);
void require_str_or_none(nb::handle obj, const char* param);
void require_dict(nb::handle obj, const char* param);
// A number of any kind, converted with the host's int() / float().
nb::object to_int(nb::handle obj, const char* param);
nb::object to_float(nb::handle obj, const char* param);
nb::str strip(nb::handle text);

nb::object error_dict(nb::handle exc);

void register_client_class(nb::module_& m);
void register_service_class(nb::module_& m);
void register_client_functions(nb::module_& m);
void register_row_functions(nb::module_& m);
void register_output_functions(nb::module_& m);
void register_document_functions(nb::module_& m);
void register_dataset_functions(nb::module_& m);
void register_enrichment_functions(nb::module_& m);

}  // namespace brackel
