// Small text and container helpers of the formatter. Each one is the host's
// own operation (str methods, re, dict.get) reached through the C API, so the
// formatter keeps the host's semantics exactly.
#include "lustrane.hpp"
#include "lustrane_operation.hpp"
#include "lustrane_ops.hpp"

namespace lustrane {

// The host's re.escape(): a backslash before each of these characters.
bool re_escapes(Py_UCS4 c) {
    switch (c) {
        case '(':
        case ')':
        case '[':
        case ']':
        case '{':
        case '}':
        case '?':
        case '*':
        case '+':
        case '-':
        case '|':
        case '^':
        case '$':
        case '\\':
        case '.':
        case '&':
        case '~':
        case '#':
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case '\v':
        case '\f':
            return true;
        default:
            return false;
    }
}

namespace {

// The formatter module's own `re` binding, so replacing it is seen.
nb::object host_re() {
    return module_attr(ID("re"));
}

// Flags as a plain integer: the host's re.compile then skips its enum
// handling, which is most of the cost of a cached compile.
nb::object flags_of(nb::handle re, bool ignore_case) {
    if (!ignore_case) return nb::int_(0);
    nb::object flag = checked(PyObject_GetAttr(re.ptr(), ID("IGNORECASE")));
    return checked(PyNumber_Long(flag.ptr()));
}

nb::object method_call(nb::handle obj, PyObject* method, nb::handle arg) {
    return checked(PyObject_CallMethodOneArg(obj.ptr(), method, arg.ptr()));
}

}  // namespace

namespace detail {

void fail_as_join(PyObject* const* parts, std::size_t count) {
    nb::list list;
    for (std::size_t i = 0; i < count; ++i) append(list, parts[i]);
    checked(PyUnicode_Join(ID(""), list.ptr()));
    throw nb::type_error("a part to join is not a str");
}

}  // namespace detail

// Text that is not an exact str goes to the C API's splitlines with keepends 0, so subclasses and
// other objects keep the host's behaviour and errors.
nb::list splitlines(nb::handle text) {
    PyObject* s = text.ptr();
    if (!PyUnicode_CheckExact(s)) return nb::steal<nb::list>(checked(PyUnicode_Splitlines(s, 0)).release());
    // The host's own splitlines tests every code unit through a call; the
    // boundaries are a fixed set, so scan for them inline, once.
    constexpr std::size_t kInline = 32;
    // Up to 32 line spans stay in this array. On the 33rd, keep copies the first 32 into more and
    // appends from then on, so more alone holds every span in order. For 40 lines, more ends with
    // 40 entries.
    Span inline_spans[kInline];
    std::vector<Span> more;
    std::size_t count = 0;
    auto keep = [&](Py_ssize_t lo, Py_ssize_t hi) {
        if (count < kInline) {
            inline_spans[count] = {lo, hi};
        } else {
            if (more.empty()) more.assign(inline_spans, inline_spans + kInline);
            more.push_back({lo, hi});
        }
        ++count;
    };
    // Each span runs from i to the break at j, which is excluded. i then moves past that break.
    // For "", nothing is kept and the result is []. For "a\n", only (0,1) is kept, giving ["a"]
    // with no trailing empty line.
    visit(s, [&](const auto* u, Py_ssize_t n) {
        Py_ssize_t i = 0;
        while (i < n) {
            Py_ssize_t j = find_line_break(u, i, n);
            keep(i, j);
            i = j < n ? after_line_break(u, j, n) : n;
        }
    });
    const Span* spans = count <= kInline ? inline_spans : more.data();
    // PyList_New leaves count empty slots and PyList_SET_ITEM takes over each substring's
    // reference. If a substring fails, out is dropped with later slots still empty, which list
    // deallocation allows.
    nb::list out = nb::steal<nb::list>(checked(PyList_New(static_cast<Py_ssize_t>(count))).release());
    for (std::size_t k = 0; k < count; ++k) {
        PyObject* line = PyUnicode_Substring(s, spans[k].lo, spans[k].hi);
        if (!line) throw nb::python_error();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), line);
    }
    return out;
}

// "\r\n" must become "\n" before lone "\r" is replaced, or each CRLF would yield an extra empty
// line. For example, "a\r\nb\rc" becomes "a\nb\nc" and then ["a", "b", "c"]. Unlike splitlines, ""
// gives [""] and a trailing "\n" gives a final "".
nb::list split_unified_lines(nb::handle text) {
    PyObject *cr = ID("\r"), *crlf = ID("\r\n"), *lf = ID("\n");
    nb::object unified = checked(PyUnicode_Replace(text.ptr(), crlf, lf, -1));
    unified = checked(PyUnicode_Replace(unified.ptr(), cr, lf, -1));
    return nb::steal<nb::list>(checked(PyUnicode_Split(unified.ptr(), lf, -1)).release());
}

// Lines from splitlines joined by single spaces, so "a\nb\n" becomes "a b".
nb::str one_line(nb::handle text) {
    return nb::steal<nb::str>(checked(PyUnicode_Join(ID(" "), splitlines(text).ptr())).release());
}

// An empty str is blank, since skip_spaces then returns 0 == n. Text that is not an exact str is
// stripped through the host instead.
bool is_blank(nb::handle text) {
    PyObject* s = text.ptr();
    if (PyUnicode_CheckExact(s))
        return visit(s, [](const auto* u, Py_ssize_t n) { return skip_spaces(u, 0, n) == n; });
    return PyUnicode_GET_LENGTH(strip(text).ptr()) == 0;
}

// Returns the first truthy value, or None when no key gives one. Compare or_chain, which returns
// the last value looked up.
nb::object first_truthy(nb::handle dict, std::initializer_list<PyObject*> keys) {
    for (PyObject* key : keys) {
        nb::object v = dict_get(dict, key);
        if (truthy(v)) return v;
    }
    return nb::none();
}

// A value outside Py_ssize_t raises OverflowError here.
Py_ssize_t as_index(nb::handle value) {
    Py_ssize_t n = PyLong_AsSsize_t(value.ptr());
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    // The lowest value is moved up by one, so that n - 1 cannot overflow; a
    // slice bound that low means the same either way.
    return n == PY_SSIZE_T_MIN ? -PY_SSIZE_T_MAX : n;
}

nb::str join(PyObject* sep, nb::handle items) {
    return nb::steal<nb::str>(checked(PyUnicode_Join(sep, items.ptr())).release());
}

// PyTuple_SET_ITEM takes a reference, hence inc_ref on each argument. A keyword name given twice
// keeps its last value.
nb::object call_with_keywords(nb::handle fn, std::initializer_list<nb::handle> args,
                              std::initializer_list<std::pair<PyObject*, nb::handle>> keywords) {
    nb::object positional = checked(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    Py_ssize_t i = 0;
    for (nb::handle arg : args) PyTuple_SET_ITEM(positional.ptr(), i++, arg.inc_ref().ptr());
    nb::dict named;
    for (const auto& [name, value] : keywords)
        if (PyDict_SetItem(named.ptr(), name, value.ptr()) < 0) throw nb::python_error();
    return checked(PyObject_Call(fn.ptr(), positional.ptr(), named.ptr()));
}

// Fields are set in order, so a repeated key keeps its last value.
nb::dict record(std::initializer_list<std::pair<PyObject*, nb::object>> fields) {
    nb::dict d;
    for (const auto& field : fields)
        if (PyDict_SetItem(d.ptr(), field.first, field.second.ptr()) < 0) throw nb::python_error();
    return d;
}

// A comparison that raises becomes a C++ exception, not false.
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

nb::object str_method(nb::handle text, PyObject* method) {
    return checked(PyObject_CallMethodNoArgs(text.ptr(), method));
}

nb::object str_method(nb::handle text, PyObject* method, nb::handle a, nb::handle b) {
    return checked(PyObject_CallMethodObjArgs(text.ptr(), method, a.ptr(), b.ptr(), nullptr));
}

nb::object str_method(nb::handle text, PyObject* method, nb::handle arg) {
    return checked(PyObject_CallMethodOneArg(text.ptr(), method, arg.ptr()));
}

bool starts_with(nb::handle text, PyObject* prefix) {
    // Direction -1 tests the prefix over the whole string, since the end bound is clamped to the
    // length. A return of -1 signals an error, such as a non-str argument.
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), prefix, 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Direction 1 makes Tailmatch test the suffix.
bool ends_with(nb::handle text, PyObject* suffix) {
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), suffix, 0, PY_SSIZE_T_MAX, 1);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool contains(nb::handle text, PyObject* needle) {
    // For a str this is the substring test `needle in text`.
    int r = PySequence_Contains(text.ptr(), needle);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object pattern_match(nb::handle pattern, nb::handle text) {
    return method_call(pattern, ID("match"), text);
}
nb::object pattern_search(nb::handle pattern, nb::handle text) {
    return method_call(pattern, ID("search"), text);
}
nb::object pattern_sub(nb::handle pattern, nb::handle repl, nb::handle text) {
    return checked(PyObject_CallMethodObjArgs(pattern.ptr(), ID("sub"), repl.ptr(), text.ptr(), nullptr));
}

// re and its compile are read from the module at each call, so a replaced binding is used.
nb::object compile(nb::handle pattern, bool ignore_case) {
    nb::object re = host_re();
    nb::object compile_fn = module_attr(re, ID("compile"));
    return compile_fn(pattern, flags_of(re, ignore_case));
}

nb::object re_escape(nb::handle text) {
    // Only the host's own escape, whatever `re` offers it, is done natively.
    nb::object escape = module_attr(host_re(), ID("escape"));
    // A replaced escape, or text that is not an exact str, is handed to the host's current escape
    // function.
    if (!escape.is(current_state().re_escape.get()) || !PyUnicode_CheckExact(text.ptr())) return escape(text);
    TextBuilder out;
    visit(text.ptr(), [&](const auto* u, Py_ssize_t n) {
        out.reserve(static_cast<std::size_t>(n) + 8);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (re_escapes(u[i])) out.put('\\');
            out.put(u[i]);
        }
    });
    return out.finish();
}

Py_ssize_t match_lastindex(nb::handle match) {
    // lastindex is None when no group took part in the match, reported here as 0.
    nb::object last = checked(PyObject_GetAttr(match.ptr(), ID("lastindex")));
    if (last.is_none()) return 0;
    return clamped_index(last);
}

// The pattern object is looked up by its module attribute name at each call, not held.
nb::object re_match(Pattern pattern, nb::handle text) {
    return pattern_match(module_attr(pattern_name(pattern)), text);
}
nb::object re_search(Pattern pattern, nb::handle text) {
    return pattern_search(module_attr(pattern_name(pattern)), text);
}
nb::object re_sub(Pattern pattern, PyObject* repl, nb::handle text) {
    return pattern_sub(module_attr(pattern_name(pattern)), repl, text);
}

nb::object group(nb::handle match, int index) {
    return method_call(match, ID("group"), nb::int_(index));
}

nb::object group(nb::handle match, PyObject* name) {
    return method_call(match, ID("group"), name);
}

// Like Python's `a or b or c`: with no truthy value, the last value looked up is returned, such as
// "" or 0. With no keys at all, None is returned.
nb::object or_chain(nb::handle mapping, std::initializer_list<PyObject*> keys) {
    nb::object value = nb::none();
    for (PyObject* key : keys) {
        value = dict_get(mapping, key);
        if (truthy(value)) return value;
    }
    return value;
}

nb::list list_result(const nb::object& result) {
    // List subclasses are accepted. Any other result raises a TypeError naming its type.
    if (!PyList_Check(result.ptr())) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not iterable", Py_TYPE(result.ptr())->tp_name);
        throw nb::python_error();
    }
    return nb::borrow<nb::list>(result);
}

nb::str str_result_or_empty(const nb::object& result) {
    // None maps to the empty str. Any other value must pass str_result.
    if (result.is_none()) return S(ID(""));
    return str_result(result);
}

nb::list slice(nb::handle list, Py_ssize_t lo, Py_ssize_t hi) {
    // A plain list's own slice, without the slice object; both clamp
    // non-negative bounds to the length the same way.
    if (PyList_CheckExact(list.ptr()) && lo >= 0 && hi >= 0)
        return nb::steal<nb::list>(checked(PyList_GetSlice(list.ptr(), lo, hi)).release());
    // Negative bounds and non-list sequences go through the sequence slice. For a sequence with a
    // length, that adds the length to negative indices, so -1 names the last item. The slice must
    // still yield a list.
    return list_result(checked(PySequence_GetSlice(list.ptr(), lo, hi)));
}

void pad_with_empty(nb::list& list, Py_ssize_t count) {
    // Zero or a negative count appends nothing.
    if (count <= 0) return;
    // One allocation of the whole padding, as [""] * count makes it: a width
    // too large for memory fails at once with MemoryError.
    nb::list one;
    one.append(nb::handle(ID("")));
    nb::object padding = checked(PySequence_Repeat(one.ptr(), count));
    extend(list, padding);
}

long long clamp_int(nb::handle value, long long lo, long long hi) {
    int overflow = 0;
    // Overflow is reported through the flag, not an error: 10**30 with hi 100 gives 100, and 5
    // within [0, 10] stays 5. A value with no integer conversion raises.
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return hi;
    if (overflow < 0) return lo;
    return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace lustrane
