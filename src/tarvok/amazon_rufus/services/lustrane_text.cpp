// Small text and container helpers of the formatter. Each one is the host's
// own operation (str methods, re, dict.get) reached through the C API, so the
// formatter keeps the host's semantics exactly.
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

// The method names called here, interned together on first use.
struct MethodNames {
    PyObject* const match = name_of("match");
    PyObject* const search = name_of("search");
    PyObject* const sub = name_of("sub");
    PyObject* const group = name_of("group");
    PyObject* const get = name_of("get");
};

const MethodNames& names() {
    static const MethodNames n;
    return n;
}

// The formatter module's own `re` binding, so replacing it is seen.
nb::object host_re() {
    return module_attr("re");
}

// Flags as a plain integer: the host's re.compile then skips its enum
// handling, which is most of the cost of a cached compile.
nb::object flags_of(bool ignore_case) {
    if (!ignore_case) return nb::int_(0);
    return checked(PyNumber_Long(host_re().attr("IGNORECASE").ptr()));
}

nb::object method_call(nb::handle obj, PyObject* method, nb::handle arg) {
    return checked(PyObject_CallMethodOneArg(obj.ptr(), method, arg.ptr()));
}

}  // namespace

nb::str strip(nb::handle text) {
    return str_result(tarvok_native::strip(text));
}

nb::str rstrip(nb::handle text) {
    return str_result(tarvok_native::rstrip(text));
}

nb::list splitlines(nb::handle text) {
    return nb::steal<nb::list>(checked(PyUnicode_Splitlines(text.ptr(), 0)).release());
}

nb::list split_unified_lines(nb::handle text) {
    nb::str cr("\r"), crlf("\r\n"), lf("\n");
    nb::object unified = checked(PyUnicode_Replace(text.ptr(), crlf.ptr(), lf.ptr(), -1));
    unified = checked(PyUnicode_Replace(unified.ptr(), cr.ptr(), lf.ptr(), -1));
    return nb::steal<nb::list>(checked(PyUnicode_Split(unified.ptr(), lf.ptr(), -1)).release());
}

nb::str one_line(nb::handle text) {
    nb::str space(" ");
    return nb::steal<nb::str>(checked(PyUnicode_Join(space.ptr(), splitlines(text).ptr())).release());
}

bool is_blank(nb::handle text) {
    return PyUnicode_GET_LENGTH(strip(text).ptr()) == 0;
}

nb::object first_truthy(nb::handle dict, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        nb::object v = dict_get(dict, key);
        if (truthy(v)) return v;
    }
    return nb::none();
}

Py_ssize_t as_index(nb::handle value) {
    Py_ssize_t n = PyLong_AsSsize_t(value.ptr());
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    // The lowest value is moved up by one, so that n - 1 cannot overflow; a
    // slice bound that low means the same either way.
    return n == PY_SSIZE_T_MIN ? -PY_SSIZE_T_MAX : n;
}

nb::str join(const char* sep, nb::handle items) {
    nb::str separator(sep);
    return nb::steal<nb::str>(checked(PyUnicode_Join(separator.ptr(), items.ptr())).release());
}

nb::dict record(std::initializer_list<std::pair<const char*, nb::object>> fields) {
    nb::dict d;
    for (const auto& field : fields) d[field.first] = field.second;
    return d;
}

bool less_than(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::list list_of(std::initializer_list<nb::handle> items) {
    nb::list out;
    for (nb::handle h : items) append(out, h);
    return out;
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

bool contains(nb::handle text, const char* needle) {
    nb::str n(needle);
    int r = PySequence_Contains(text.ptr(), n.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object pattern_match(nb::handle pattern, nb::handle text) {
    return method_call(pattern, names().match, text);
}
nb::object pattern_search(nb::handle pattern, nb::handle text) {
    return method_call(pattern, names().search, text);
}
nb::object pattern_sub(nb::handle pattern, nb::handle repl, nb::handle text) {
    return checked(PyObject_CallMethodObjArgs(pattern.ptr(), names().sub, repl.ptr(), text.ptr(), nullptr));
}

nb::object compile(nb::handle pattern, bool ignore_case) {
    return host_re().attr("compile")(pattern, flags_of(ignore_case));
}

nb::object re_escape(nb::handle text) {
    return host_re().attr("escape")(text);
}

Py_ssize_t match_lastindex(nb::handle match) {
    nb::object last = nb::borrow(match).attr("lastindex");
    if (last.is_none()) return 0;
    return clamped_index(last);
}

nb::object re_match(const char* name, nb::handle text) {
    return pattern_match(module_attr(name), text);
}
nb::object re_search(const char* name, nb::handle text) {
    return pattern_search(module_attr(name), text);
}
nb::object re_sub(const char* name, const char* repl, nb::handle text) {
    return pattern_sub(module_attr(name), nb::str(repl), text);
}

nb::object group(nb::handle match, int index) {
    return method_call(match, names().group, nb::int_(index));
}

nb::object group(nb::handle match, const char* name) {
    return method_call(match, names().group, nb::str(name));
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
        PyObject_CallMethodObjArgs(mapping.ptr(), names().get, name.ptr(), fallback.ptr(), nullptr));
}

nb::object or_chain(nb::handle mapping, std::initializer_list<const char*> keys) {
    nb::object value = nb::none();
    for (const char* key : keys) {
        value = dict_get(mapping, key);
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

nb::str str_result_or_empty(const nb::object& result) {
    if (result.is_none()) return nb::str("");
    return str_result(result);
}

nb::list slice(nb::handle list, Py_ssize_t lo, Py_ssize_t hi) {
    return list_result(checked(PySequence_GetSlice(list.ptr(), lo, hi)));
}

void pad_with_empty(nb::list& list, Py_ssize_t count) {
    if (count <= 0) return;
    // One allocation of the whole padding, as [""] * count makes it: a width
    // too large for memory fails at once with MemoryError.
    nb::list one;
    one.append(nb::str(""));
    nb::object padding = checked(PySequence_Repeat(one.ptr(), count));
    extend(list, padding);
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
