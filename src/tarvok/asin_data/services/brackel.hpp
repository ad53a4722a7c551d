// Declarations shared by the units of the category-top data service: how a
// function reaches its module, small host helpers and each unit's
// registration function.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <array>
#include <string>
#include <tarvok_native/host.hpp>
#include <tarvok_native/ids.hpp>
#include <tarvok_native/text.hpp>

namespace brackel {

namespace nb = nanobind;

// A name of the module `m`, looked up when used, so a test or caller that
// rebinds one (a sibling function, a constant) is seen. `name` is a constant
// string (TARVOK_ID).
inline nb::object mod(nb::handle m, PyObject* name) {
    return m.attr(name);
}

// `f` bound with the module it was defined in as its first argument. The
// function holds that module strongly, as a Python function holds its
// globals, so the module (also the binding library's scope of the function,
// kept there as a borrowed pointer) outlives it. The garbage collector does
// not see this reference: once loaded, the module lives for the process.
template <typename R, typename... Args>
auto in_module(nb::handle m, R (*f)(nb::handle, Args...)) {
    return [owner = nb::borrow(m), f](Args... args) -> R { return f(owner, std::forward<Args>(args)...); };
}

// `f` holding its module without reading it: the module is the library's
// scope of every module function, and must outlive each of them.
template <typename R, typename... Args>
auto held_by(nb::handle m, R (*f)(Args...)) {
    return [owner = nb::borrow(m), f](Args... args) -> R { return f(std::forward<Args>(args)...); };
}

using tarvok_native::append;
using tarvok_native::checked;
using tarvok_native::dict_get;
using tarvok_native::equal;
using tarvok_native::equal_text;
using tarvok_native::index_value;
using tarvok_native::int_value;
using tarvok_native::length;
using tarvok_native::raise_type_error;
using tarvok_native::require_exact_dict;
using tarvok_native::require_exact_str;
using tarvok_native::str_of;
using tarvok_native::strip;
using tarvok_native::to_list;
using tarvok_native::truthy;

[[noreturn]] inline void raise_from_indicator() {
    throw nb::python_error();
}

[[noreturn]] inline void raise_value_error(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    throw nb::python_error();
}

// The host's `item in container`.
inline bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) raise_from_indicator();
    return r == 1;
}

// isinstance checks: the records the service reads may be subclasses.
inline bool is_dict(nb::handle obj) {
    return PyDict_Check(obj.ptr());
}
inline bool is_list(nb::handle obj) {
    return PyList_Check(obj.ptr());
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
        // None rather than null: an operation that still reaches the
        // instance then fails as Python would, instead of using a null.
        for (nb::object* member : Members::of(*nb::inst_ptr<T>(self))) *member = nb::none();
        return 0;
    }
    static PyType_Slot* slots() {
        static PyType_Slot table[] = {{Py_tp_traverse, reinterpret_cast<void*>(traverse)},
                                      {Py_tp_clear, reinterpret_cast<void*>(clear)},
                                      {0, nullptr}};
        return table;
    }
};

// The binding library keeps one class per C++ type for the whole process (a
// second copy of the module is refused), and the class's methods borrow it
// as their scope: it is kept for the process.
template <typename T>
void keep_for_process() {
    nb::type<T>().inc_ref();
}

// An exact str or None, else the host's TypeError.
void require_exact_str_or_none(nb::handle obj, const char* param);
// A number of any kind, converted with the host's int() / float().
nb::object to_int(nb::handle obj, const char* param);
nb::object to_float(nb::handle obj, const char* param);

nb::object error_dict(nb::handle exc);

// The run directory of a default run id, made by this run alone: the id as
// given, or with "-2", "-3", ... appended where another run holds the name.
// Returns the id taken.
nb::object reserve_run_directory(nb::handle m, nb::handle output_dir, nb::handle run_id);
// Removes a reserved run directory that is still empty; never raises.
void drop_empty_run_directory(nb::handle m, nb::handle output_dir, nb::handle run_id);

// Whether the classes are already registered with the binding library, which
// keeps one Python class per C++ type for the whole process.
bool client_class_registered();
bool service_class_registered();

void register_client_class(nb::module_& m);
void register_service_class(nb::module_& m);
void register_client_functions(nb::module_& m);
void register_row_functions(nb::module_& m);
void register_output_functions(nb::module_& m);
void register_document_functions(nb::module_& m);
void register_dataset_functions(nb::module_& m);
void register_enrichment_functions(nb::module_& m);

}  // namespace brackel
