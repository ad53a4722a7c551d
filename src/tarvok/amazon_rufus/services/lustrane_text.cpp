// Small text and container helpers of the formatter. Each one is the host's
// own operation (str methods, re, dict.get) reached through the C API, so the
// formatter keeps the host's semantics exactly.
#include <cstring>

#include "lustrane.hpp"
#include "lustrane_ops.hpp"

namespace lustrane {

namespace {

// Interned names, made once and kept for the life of the process (never
// released, so nothing touches them while the interpreter shuts down).
PyObject* name_of(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw nb::python_error();
    return s;
}

PyObject* const& strip_name() {
    static PyObject* const name = name_of("strip");
    return name;
}
PyObject* const& rstrip_name() {
    static PyObject* const name = name_of("rstrip");
    return name;
}
PyObject* const& match_name() {
    static PyObject* const name = name_of("match");
    return name;
}
PyObject* const& search_name() {
    static PyObject* const name = name_of("search");
    return name;
}
PyObject* const& group_name() {
    static PyObject* const name = name_of("group");
    return name;
}
PyObject* const& get_name() {
    static PyObject* const name = name_of("get");
    return name;
}

nb::object checked(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

nb::object pattern_call(PyObject* method, const char* name, nb::handle text) {
    nb::object pattern = module_attr(name);
    PyObject* args[] = {pattern.ptr(), text.ptr()};
    return checked(PyObject_VectorcallMethod(method, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace

nb::str text_of(nb::handle value) {
    return nb::steal<nb::str>(checked(PyObject_Str(value.ptr())).release());
}

nb::str strip(nb::handle text) {
    return nb::steal<nb::str>(checked(PyObject_CallMethodNoArgs(text.ptr(), strip_name())).release());
}

nb::str rstrip(nb::handle text) {
    return nb::steal<nb::str>(checked(PyObject_CallMethodNoArgs(text.ptr(), rstrip_name())).release());
}

bool truthy(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::list splitlines(nb::handle text) {
    return nb::steal<nb::list>(checked(PyUnicode_Splitlines(text.ptr(), 0)).release());
}

bool is_blank(nb::handle text) {
    return PyUnicode_GET_LENGTH(strip(text).ptr()) == 0;
}

nb::object dict_get(nb::handle dict, const char* key) {
    PyObject* v = PyDict_GetItemString(dict.ptr(), key);
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    return nb::borrow(v);
}

nb::object first_truthy(nb::handle dict, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        nb::object v = get(dict, key);
        if (truthy(v)) return v;
    }
    return nb::none();
}

Py_ssize_t as_index(nb::handle value) {
    Py_ssize_t n = PyLong_AsSsize_t(value.ptr());
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return n;
}

nb::str join(const char* sep, nb::handle items) {
    nb::str separator(sep);
    return nb::steal<nb::str>(checked(PyUnicode_Join(separator.ptr(), items.ptr())).release());
}

nb::object str_method(nb::handle text, const char* method) {
    nb::str name(method);
    return checked(PyObject_CallMethodNoArgs(text.ptr(), name.ptr()));
}

nb::object str_method(nb::handle text, const char* method, nb::handle arg) {
    nb::str name(method);
    return checked(PyObject_CallMethodOneArg(text.ptr(), name.ptr(), arg.ptr()));
}

bool starts_with(nb::handle text, const char* prefix) {
    nb::str p(prefix);
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), p.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool ends_with(nb::handle text, const char* suffix) {
    nb::str p(suffix);
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), p.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool str_equals(nb::handle text, const char* literal) {
    if (!PyUnicode_Check(text.ptr())) return false;
    nb::str other(literal);
    return PyUnicode_Compare(text.ptr(), other.ptr()) == 0;
}

Py_ssize_t length(nb::handle text) {
    return PyUnicode_GET_LENGTH(text.ptr());
}

nb::object re_match(const char* name, nb::handle text) {
    return pattern_call(match_name(), name, text);
}
nb::object re_search(const char* name, nb::handle text) {
    return pattern_call(search_name(), name, text);
}

nb::object group(nb::handle match, int index) {
    nb::int_ i(index);
    return checked(PyObject_CallMethodOneArg(match.ptr(), group_name(), i.ptr()));
}

nb::object group(nb::handle match, const char* name) {
    nb::str n(name);
    return checked(PyObject_CallMethodOneArg(match.ptr(), group_name(), n.ptr()));
}

nb::object get(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    return checked(PyObject_CallMethodOneArg(mapping.ptr(), get_name(), key.ptr()));
}

nb::object get(nb::handle mapping, const char* key) {
    return get(mapping, nb::str(key));
}

nb::object get_or(nb::handle mapping, const char* key, nb::handle fallback) {
    nb::str name(key);
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), name.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(fallback);
    }
    return checked(
        PyObject_CallMethodObjArgs(mapping.ptr(), get_name(), name.ptr(), fallback.ptr(), nullptr));
}

nb::object or_chain(nb::handle mapping, std::initializer_list<const char*> keys) {
    nb::object value = nb::none();
    for (const char* key : keys) {
        value = get(mapping, key);
        if (truthy(value)) return value;
    }
    return value;
}

nb::list list_result(const nb::object& result) {
    if (!PyList_Check(result.ptr())) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not iterable", Py_TYPE(result.ptr())->tp_name);
        throw nb::python_error();
    }
    return nb::borrow<nb::list>(result);
}

nb::str str_result(const nb::object& result) {
    if (!PyUnicode_Check(result.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected str, got '%.200s'", Py_TYPE(result.ptr())->tp_name);
        throw nb::python_error();
    }
    return nb::borrow<nb::str>(result);
}

nb::list slice(nb::handle list, Py_ssize_t lo, Py_ssize_t hi) {
    return nb::steal<nb::list>(checked(PySequence_GetSlice(list.ptr(), lo, hi)).release());
}

void pad_with_empty(nb::list& list, Py_ssize_t count) {
    nb::str empty("");
    for (Py_ssize_t i = 0; i < count; ++i) list.append(empty);
}

long long clamp_int(nb::handle value, long long lo, long long hi) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return hi;
    if (overflow < 0) return lo;
    return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace lustrane
