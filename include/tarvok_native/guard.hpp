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

// type.__dict__[name], borrowed (the type holds its dict), or null, with
// any error the look-up raised left set.
inline PyObject* class_dict_item(PyTypeObject* type, PyObject* name) {
#if PY_VERSION_HEX >= 0x030C0000
    // The host's own static types keep their dict elsewhere from 3.12.
    nb::object dict = nb::steal(PyType_GetDict(type));
    return dict.is_valid() ? PyDict_GetItemWithError(dict.ptr(), name) : nullptr;
#else
    return type->tp_dict ? PyDict_GetItemWithError(type->tp_dict, name) : nullptr;
#endif
}

// The attribute `name` as the type's MRO holds it, or null: what the host's
// attribute look-up finds on the class; for the module's own class, one
// dict look-up. As in the host, an error raised while comparing keys (a
// str subclass in a class dict) ends the walk as "not found". Such a
// comparison may replace the MRO, so it is held during the walk and the
// result is a new reference.
inline nb::object type_lookup(PyTypeObject* type, PyObject* name) {
    PyObject* mro = type->tp_mro;
    if (!mro) return {};  // a type not yet ready
    nb::object keep_mro = nb::borrow(mro);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* found = class_dict_item(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)), name);
        if (found) return nb::borrow(found);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return {};
        }
    }
    return {};
}

// instance.__dict__[name], or null when the instance has no dict or no such
// entry; a new reference, as a key's comparison may replace the dict. An
// instance whose attributes the host keeps inline (3.11 on) gets its dict
// made here, as `vars()` would.
inline nb::object instance_dict_item(PyObject* instance, PyObject* name) {
    PyTypeObject* type = Py_TYPE(instance);
    nb::object dict;
    if (type->tp_dictoffset > 0) {
        dict = nb::borrow(
            *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(instance) + type->tp_dictoffset));
#if PY_VERSION_HEX >= 0x030B0000
    } else if (type->tp_dictoffset != 0 || (type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) {
#else
    } else if (type->tp_dictoffset != 0) {
#endif
        dict = nb::steal(PyObject_GenericGetDict(instance, nullptr));
        if (!dict.is_valid()) throw nb::python_error();
    }
    if (!dict.is_valid() || !PyDict_Check(dict.ptr()) || PyDict_GET_SIZE(dict.ptr()) == 0) return {};
    PyObject* v = PyDict_GetItemWithError(dict.ptr(), name);
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(v);
}

}  // namespace tarvok_native
