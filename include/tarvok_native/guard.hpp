// "Is this module attribute still the one the module made or imported?"
// A native path may stand in for a module attribute (a compiled pattern,
// `re`, `json`, `unicodedata`, one of the module's own functions) only while
// the module still holds that very object. The rule is one for all: the
// attribute is looked up when used and compared by identity with the object
// the module keeps; the answer holds until the next call into Python code,
// after which it is asked again. A deleted attribute is never the module's
// own.
#pragma once

#include <nanobind/nanobind.h>

namespace tarvok_native {

namespace nb = nanobind;

// owner.name, borrowed, or null when it has none (no error left set). A
// plain module is read from its namespace; anything else (a module
// subclass, a stand-in object) through the host's attribute look-up, with
// the reference it returns kept alive by `keep`.
inline PyObject* lookup_attr(PyObject* owner, PyObject* name, nb::object& keep) {
    if (Py_TYPE(owner) == &PyModule_Type) {
        PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(owner), name);
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return v;
    }
    PyObject* v = PyObject_GetAttr(owner, name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nullptr;
    }
    keep = nb::steal(v);
    return v;
}

// True when owner.name is `held` itself.
inline bool holds_own(nb::handle owner, PyObject* name, nb::handle held) {
    if (!held.is_valid()) return false;
    nb::object keep;
    return lookup_attr(owner.ptr(), name, keep) == held.ptr();
}

// One attribute the module made or imported, kept with the name it goes by.
class OwnAttr {
  public:
    OwnAttr() = default;
    OwnAttr(PyObject* name, nb::object held) : name_(name), held_(std::move(held)) {}
    void reset(PyObject* name, nb::object held) {
        name_ = name;
        held_ = std::move(held);
    }
    // Whether `owner` (the module, or the host module the attribute came
    // from) holds it under its name now.
    bool in(nb::handle owner) const { return name_ && holds_own(owner, name_, held_); }
    nb::handle get() const { return held_; }

  private:
    PyObject* name_ = nullptr;  // a constant string (TARVOK_ID)
    nb::object held_;
};

}  // namespace tarvok_native

namespace tarvok_native {

// The attribute `name` as the type's MRO holds it, borrowed, or null: the
// host's own look-up through its per-type attribute cache, which is
// invalidated whenever the class or a base changes. It is private, but
// every CPython from 3.10 to 3.13 declares and exports it, and a call between
// two formatter operations asks this on every call: a public walk of the MRO
// (PyType_GetDict / tp_dict per base) together with PyObject_GenericGetDict
// below costs 8% more instructions per structured report (486 K -> 526 K)
// and 7% per free-text report (1.23 M -> 1.31 M) under callgrind.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
    return _PyType_Lookup(type, name);
}

// instance.__dict__[name], borrowed, or null when the instance has no dict
// or no such entry. Private for the reason above (PyObject_GenericGetDict
// hands out a new reference on every call). From 3.11 on, an instance whose
// attributes are still stored inline gets its dict made by this look-up (as
// `vars()` would).
inline PyObject* instance_dict_item(PyObject* instance, PyObject* name) {
    PyObject** dict = _PyObject_GetDictPtr(instance);
    if (!dict || !*dict || PyDict_GET_SIZE(*dict) == 0) return nullptr;
    PyObject* v = PyDict_GetItemWithError(*dict, name);
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v;
}

}  // namespace tarvok_native
