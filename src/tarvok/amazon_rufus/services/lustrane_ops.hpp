// The operations of AnswerReportFormatter as C++ functions, and the helpers
// their implementations share.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <utility>

#include "lustrane.hpp"

namespace lustrane {

namespace nb = nanobind;

// One C++ function per operation: the class binding calls each with one
// checked handle per declared parameter, in declaration order (keyword-only
// ones included), defaults filled in.
#define LUSTRANE_UNWRAP(...) __VA_ARGS__
#define P(name, annotation) , nb::handle
#define DEF(name, annotation, value) , nb::handle
#define KW(name, annotation) , nb::handle
#define OP(fn, name, params, result, doc) nb::object fn(nb::handle self LUSTRANE_UNWRAP params);
#include "lustrane_operations.def"
#undef OP
#undef KW
#undef DEF
#undef P
#undef LUSTRANE_UNWRAP

// Helpers of these files.

// A constant string (an ID) as a str handle.
inline nb::str S(PyObject* id) {
    return nb::borrow<nb::str>(id);
}

namespace detail {
inline PyObject* part_of(PyObject* text) {
    return text;
}
inline PyObject* part_of(nb::handle text) {
    return text.ptr();
}
// The host's join of the parts, for its TypeError on one that is not a str.
[[noreturn]] void fail_as_join(PyObject* const* parts, std::size_t count);
}  // namespace detail

// The concatenation of strs, built once at its size; any code point (lone
// surrogates included) passes through, and a part that is not a str fails as
// the host's join would.
template <typename... Parts>
nb::str concat(const Parts&... parts) {
    PyObject* const items[] = {detail::part_of(parts)...};
    for (PyObject* item : items)
        if (!PyUnicode_Check(item)) detail::fail_as_join(items, sizeof...(Parts));
    return tarvok_native::concat_strs(items);
}

// "#" * marks for a heading level already clamped to 1..6.
inline PyObject* heading_marks(long long marks) {
    switch (marks < 1 ? 1 : (marks > 6 ? 6 : marks)) {
        case 1:
            return ID("#");
        case 2:
            return ID("##");
        case 3:
            return ID("###");
        case 4:
            return ID("####");
        case 5:
            return ID("#####");
        default:
            return ID("######");
    }
}

// sep.join(items)
nb::str join(PyObject* sep, nb::handle items);
// A new dict with these keys and values, in this order.
nb::dict record(std::initializer_list<std::pair<PyObject*, nb::object>> fields);
// The host's `a < b`.
bool less_than(nb::handle a, nb::handle b);
// A list of the given items, in order.
nb::list list_of(std::initializer_list<nb::handle> items);
// A string method call without arguments or with one or two, e.g.
// str_method(text, ID("lower")).
nb::object str_method(nb::handle text, PyObject* method);
nb::object str_method(nb::handle text, PyObject* method, nb::handle arg);
nb::object str_method(nb::handle text, PyObject* method, nb::handle a, nb::handle b);
bool starts_with(nb::handle text, PyObject* prefix);
bool ends_with(nb::handle text, PyObject* suffix);
// The host's `needle in text`.
bool contains(nb::handle text, PyObject* needle);

// A caller's pattern text compiled now by the module's `re` (which caches
// recent ones), case ignored when asked; re.escape(text).
nb::object compile(nb::handle pattern, bool ignore_case);
nb::object re_escape(nb::handle text);
// match.lastindex, 0 when no group took part.
Py_ssize_t match_lastindex(nb::handle match);
// pattern.match(text) / pattern.search(text) / pattern.sub(repl, text) with
// the module's compiled pattern; None when there is no match.
nb::object re_match(Pattern pattern, nb::handle text);
nb::object re_search(Pattern pattern, nb::handle text);
nb::object re_sub(Pattern pattern, PyObject* repl, nb::handle text);
// The same calls on a compiled pattern object.
nb::object pattern_match(nb::handle pattern, nb::handle text);
nb::object pattern_search(nb::handle pattern, nb::handle text);
nb::object pattern_sub(nb::handle pattern, nb::handle repl, nb::handle text);
// match.group(n) / match.group(name); None when the group took no part.
nb::object group(nb::handle match, int index);
nb::object group(nb::handle match, PyObject* name);

// `mapping.get(a) or mapping.get(b) or ...`: the last value when none is truthy.
nb::object or_chain(nb::handle mapping, std::initializer_list<PyObject*> keys);

// Results of operations that an override may have replaced by None: a list
// or a text is required (None raises the host's TypeError, as iterating it
// would) ...
nb::list list_result(const nb::object& result);
using tarvok_native::str_result;
// ... or None reads as "", as a falsy result would where the text is tested.
nb::str str_result_or_empty(const nb::object& result);

// Python's isinstance() for the built-in containers.
inline bool is_dict(nb::handle v) {
    return PyDict_Check(v.ptr());
}
inline bool is_list(nb::handle v) {
    return PyList_Check(v.ptr());
}
inline bool is_str(nb::handle v) {
    return PyUnicode_Check(v.ptr());
}

// The decimal text of a number, as the host's str() writes it.
inline nb::str decimal(Py_ssize_t n) {
    return str_of(nb::int_(n));
}

// len(list) and list[i], both as the host does them. Python code may have
// shrunk the list since its length was read, so an index is checked on every
// read: out of range is the host's IndexError, never a read past the end.
inline Py_ssize_t size(nb::handle list) {
    if (PyList_Check(list.ptr())) return PyList_GET_SIZE(list.ptr());
    return length(list);
}
inline nb::object item(nb::handle list, Py_ssize_t i) {
    PyObject* l = list.ptr();
    if (PyList_Check(l) && i >= 0 && i < PyList_GET_SIZE(l)) return nb::borrow(PyList_GET_ITEM(l, i));
    return checked(PySequence_GetItem(l, i));
}
// seq[lo:hi] with the host's slice semantics (negative bounds included).
nb::list slice(nb::handle list, Py_ssize_t lo, Py_ssize_t hi);
// list + [""] * count
void pad_with_empty(nb::list& list, Py_ssize_t count);

// A C++ integer from a host int, clamped to [lo, hi] (huge values included).
long long clamp_int(nb::handle value, long long lo, long long hi);
// A host int as a C size, clamped instead of overflowing: a huge index only
// means "past the end". One step either way from it cannot overflow.
inline Py_ssize_t clamped_index(nb::handle value) {
    return static_cast<Py_ssize_t>(clamp_int(value, -(PY_SSIZE_T_MAX - 1), PY_SSIZE_T_MAX - 1));
}

}  // namespace lustrane
