// Helpers shared by the free-text inference sources: the host's string and
// list operations, patterns compiled once by the host's `re`, and checks of
// what other operations return. Everything runs with the GIL held.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace lustrane::infer {

namespace nb = nanobind;

// --- host strings ----------------------------------------------------------

inline void throw_if_error(PyObject* result) {
    if (result == nullptr) throw nb::python_error();
}

inline nb::str text(const char* utf8) {
    return nb::str(utf8);
}

// A method name interned once and kept for the life of the process (never
// released, so nothing runs at interpreter shutdown).
inline PyObject* interned(const char* name) {
    PyObject* s = PyUnicode_InternFromString(name);
    throw_if_error(s);
    return s;
}

inline nb::object call_method0(nb::handle obj, PyObject* name) {
    PyObject* r = PyObject_CallMethodNoArgs(obj.ptr(), name);
    throw_if_error(r);
    return nb::steal(r);
}

// The host's str.strip() / str.rstrip() / str.upper(): Unicode white space.
inline nb::object py_strip(nb::handle s) {
    static PyObject* name = interned("strip");
    return call_method0(s, name);
}
inline nb::object py_rstrip(nb::handle s) {
    static PyObject* name = interned("rstrip");
    return call_method0(s, name);
}
inline nb::object py_upper(nb::handle s) {
    static PyObject* name = interned("upper");
    return call_method0(s, name);
}

// Code points, not bytes.
inline Py_ssize_t length(nb::handle s) {
    Py_ssize_t n = PyObject_Length(s.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

inline bool py_truthy(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

inline bool is_empty_str(nb::handle s) {
    return PyUnicode_Check(s.ptr()) && PyUnicode_GET_LENGTH(s.ptr()) == 0;
}

// Blank: nothing left after the host's strip().
inline bool py_is_blank(nb::handle s) {
    return length(py_strip(s)) == 0;
}

// The text form: a string unchanged, anything else through the host's str().
inline nb::object str_of(nb::handle v) {
    if (PyUnicode_Check(v.ptr())) return nb::borrow(v);
    PyObject* r = PyObject_Str(v.ptr());
    throw_if_error(r);
    return nb::steal(r);
}

inline bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

inline bool contains(nb::handle haystack, const char* needle) {
    int r = PySequence_Contains(haystack.ptr(), text(needle).ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

inline bool starts_with(nb::handle s, const char* prefix) {
    Py_ssize_t r = PyUnicode_Tailmatch(s.ptr(), text(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

inline nb::object replace(nb::handle s, const char* from, const char* to) {
    PyObject* r = PyUnicode_Replace(s.ptr(), text(from).ptr(), text(to).ptr(), -1);
    throw_if_error(r);
    return nb::steal(r);
}

inline nb::str join(const char* sep, nb::handle items) {
    PyObject* r = PyUnicode_Join(text(sep).ptr(), items.ptr());
    throw_if_error(r);
    return nb::steal<nb::str>(r);
}

inline nb::object concat(nb::handle a, nb::handle b) {
    PyObject* r = PyUnicode_Concat(a.ptr(), b.ptr());
    throw_if_error(r);
    return nb::steal(r);
}

inline nb::object concat(std::initializer_list<nb::handle> parts) {
    nb::list items;
    for (nb::handle p : parts) items.append(p);
    return join("", items);
}

// The decimal text of an integer object (the host's str()).
inline nb::object decimal(Py_ssize_t n) {
    return str_of(nb::int_(n));
}

// "\r\n" and "\r" become "\n", then the text is split at "\n".
inline nb::list split_unified_lines(nb::handle s) {
    nb::object unified = replace(replace(s, "\r\n", "\n"), "\r", "\n");
    PyObject* r = PyUnicode_Split(unified.ptr(), text("\n").ptr(), -1);
    throw_if_error(r);
    return nb::steal<nb::list>(r);
}

// --- host integers and lists -----------------------------------------------

// An index argument as a C size, clamped instead of overflowing: the binding
// hands over any host integer, and a huge one only means "past the end".
inline Py_ssize_t to_index(nb::handle v) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0 || n > PY_SSIZE_T_MAX) return PY_SSIZE_T_MAX;
    if (overflow < 0 || n < -PY_SSIZE_T_MAX) return -PY_SSIZE_T_MAX;
    return static_cast<Py_ssize_t>(n);
}

inline Py_ssize_t list_size(nb::handle list) {
    return PyList_GET_SIZE(list.ptr());
}

inline nb::handle item(nb::handle list, Py_ssize_t i) {
    return PyList_GET_ITEM(list.ptr(), i);
}

inline void append(nb::handle list, nb::handle value) {
    if (PyList_Append(list.ptr(), value.ptr()) != 0) throw nb::python_error();
}

inline void extend(nb::handle list, nb::handle values) {
    nb::object r = nb::borrow(list).attr("extend")(values);
    (void)r;
}

// list[lo:hi] with the host's clamping for non-negative bounds.
inline nb::list slice(nb::handle list, Py_ssize_t lo, Py_ssize_t hi) {
    Py_ssize_t n = list_size(list);
    if (lo < 0) lo = 0;
    if (hi > n) hi = n;
    if (hi < lo) hi = lo;
    PyObject* r = PyList_GetSlice(list.ptr(), lo, hi);
    throw_if_error(r);
    return nb::steal<nb::list>(r);
}

inline nb::list list_of(std::initializer_list<nb::handle> items) {
    nb::list out;
    for (nb::handle h : items) out.append(h);
    return out;
}

// dict.get(key) with None for a missing key; a subclass's own get() is used.
inline nb::object py_dict_get(nb::handle d, nb::handle key) {
    if (PyDict_CheckExact(d.ptr())) {
        PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
        if (v == nullptr) {
            if (PyErr_Occurred()) throw nb::python_error();
            return nb::none();
        }
        return nb::borrow(v);
    }
    return nb::borrow(d).attr("get")(key);
}

inline nb::object py_dict_get(nb::handle d, const char* key) {
    return py_dict_get(d, text(key));
}

// --- results of other operations --------------------------------------------

// What an operation returned, held to its annotation: a list result must be a
// list and a text result a string (None is refused where it would be used).
nb::list expect_list(nb::object result, const char* op);
nb::str expect_str(nb::object result, const char* op);
// A text result that may also be None, which then reads as "".
nb::str expect_str_or_none(nb::object result, const char* op);

// --- the host's regular expressions -----------------------------------------

// A fixed pattern, compiled by the host's `re` on first use and kept for the
// life of the process.
class Pattern {
  public:
    constexpr explicit Pattern(const char* source, bool ignore_case = false)
        : source_(source), ignore_case_(ignore_case) {}
    nb::handle compiled() const;
    nb::object match(nb::handle s) const;
    nb::object search(nb::handle s) const;
    nb::object sub(nb::handle repl, nb::handle s) const;
    nb::object sub(const char* repl, nb::handle s) const { return sub(text(repl), s); }

  private:
    const char* source_;
    bool ignore_case_;
    mutable PyObject* compiled_ = nullptr;
};

// A caller's pattern compiled now (the host's `re` caches recent ones).
nb::object compile(nb::handle pattern, bool ignore_case);
nb::object re_escape(nb::handle s);

// Calls on a compiled pattern object.
nb::object pattern_match(nb::handle compiled, nb::handle s);
nb::object pattern_search(nb::handle compiled, nb::handle s);
nb::object pattern_sub(nb::handle compiled, nb::handle repl, nb::handle s);

// match.group(n), or None when the group took no part.
nb::object match_group(nb::handle match, Py_ssize_t n);
// match.lastindex, 0 when no group took part.
Py_ssize_t match_lastindex(nb::handle match);

// --- the formatter module's tables ------------------------------------------

// A module-level name of the formatter, looked up now so a replaced table is seen.
nb::object module_table(const char* name);

// The key of DIAGNOSIS_TABLE_SCHEMAS: the pair (question, subsection).
nb::object section_key(Py_ssize_t question, Py_ssize_t subsection);

// --- the operations' bodies -------------------------------------------------
// Each operation of the free-text report is implemented here, inside this
// namespace so the helpers above are found first; lustrane::<name> forwards.

nb::object format_official_report(nb::handle self, nb::handle data, nb::handle answers, nb::handle questions);
nb::object format_diagnosis_answer(nb::handle self, nb::handle question_index, nb::handle answer);
nb::object answer_text(nb::handle self, nb::handle index, nb::handle answer);
nb::object normalize_answer_markdown(nb::handle self, nb::handle text);
nb::object split_numbered_sections(nb::handle self, nb::handle text);
nb::object infer_diagnosis_sections(nb::handle self, nb::handle question_index, nb::handle text);
nb::object infer_title_sections(nb::handle self, nb::handle lines);
nb::object infer_bullet_sections(nb::handle self, nb::handle lines);
nb::object infer_image_sections(nb::handle self, nb::handle lines);
nb::object infer_aplus_sections(nb::handle self, nb::handle lines);
nb::object infer_review_sections(nb::handle self, nb::handle lines);
nb::object infer_competitor_sections(nb::handle self, nb::handle lines);
nb::object infer_overall_sections(nb::handle self, nb::handle lines);
nb::object collect_marker_groups(nb::handle self, nb::handle lines, nb::handle pattern);
nb::object find_line(nb::handle self, nb::handle lines, nb::handle pattern, nb::handle start);
nb::object extract_after_marker(nb::handle self, nb::handle lines, nb::handle start, nb::handle end,
                                nb::handle marker);
nb::object guess_title_lines(nb::handle self, nb::handle lines);
nb::object strip_marker_lines(nb::handle self, nb::handle lines, nb::handle patterns);
nb::object strip_bullets(nb::handle self, nb::handle lines);
nb::object to_pair_lines(nb::handle self, nb::handle lines, nb::handle default_key);
nb::object chunk_value(nb::handle self, nb::handle chunk, nb::handle label);
nb::object table_key_values(nb::handle self, nb::handle lines);
nb::object summary_from_suggestions(nb::handle self, nb::handle lines);
nb::object short_value(nb::handle self, nb::handle value, nb::handle limit);
nb::object normalize_content_lines(nb::handle self, nb::handle text);

}  // namespace lustrane::infer
