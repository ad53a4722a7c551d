// Intent-rule loading and the planner's text helpers: comparison keys for
// labels and enumeration values, and first-seen deduplication.
#include "tolvane_common.hpp"

namespace tolvane {

namespace {

using tarvok_native::ascii_lower;
using tarvok_native::is_space;
using tarvok_native::Span;
using tarvok_native::strip_span;
using tarvok_native::TextBuilder;

// NFKC, then full case folding, through the host (unicodedata, str.casefold).
nb::object nfkc_casefold(nb::handle text_value) {
    nb::object normalized = attr(mod_attr(TARVOK_ID("unicodedata")), TARVOK_ID("normalize"))(
        nb::handle(TARVOK_ID("NFKC")), text_value);
    return checked(PyObject_CallMethodNoArgs(normalized.ptr(), TARVOK_ID("casefold")));
}

// NFKC followed by full case folding, for the characters where the two are
// a fixed map of one character: ASCII, Latin-1 letters, the CJK ideographs,
// the ideographic space, the full-width ASCII forms and a few CJK marks.
// None of these decomposes further, combines or is combined with: each maps
// on its own, so a text of them maps character by character. Writes one or
// two characters to `out`; 0 means "not in the map, ask the host".
inline int fold_char(Py_UCS4 c, Py_UCS4* out, bool fold_case) {
    if (c < 0x80) {
        out[0] = fold_case ? ascii_lower(c) : c;
        return 1;
    }
    if (c < 0xC0) return 0;
    if (c <= 0xFF) {
        if (!fold_case) {
            out[0] = c;
            return 1;
        }
        if (c == 0xDF) {  // sharp s folds to "ss"
            out[0] = out[1] = 's';
            return 2;
        }
        out[0] = c <= 0xDE && c != 0xD7 ? c + 32 : c;
        return 1;
    }
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3008 && c <= 0x3011) ||
        c == 0x3001 || c == 0x3002 || c == 0x2013 || c == 0x2014 || c == 0x2018 || c == 0x2019 ||
        c == 0x201C || c == 0x201D) {
        out[0] = c;
        return 1;
    }
    if (c == 0x3000) {
        out[0] = ' ';
        return 1;
    }
    if (c >= 0xFF01 && c <= 0xFF5E) {
        Py_UCS4 ascii = c - 0xFEE0;
        out[0] = fold_case ? ascii_lower(ascii) : ascii;
        return 1;
    }
    return 0;
}

enum class Spaces { keep, strip, drop };

// An ASCII text folded: one byte for each kept one, so the result is
// written in place; the text itself when nothing changes.
PyObject* fold_ascii(PyObject* value, const Py_UCS1* in, Py_ssize_t n, Spaces spaces, bool fold_case) {
    Span kept = spaces == Spaces::strip ? strip_span(in, Span{0, n}) : Span{0, n};
    Py_ssize_t size = 0;
    bool changed = kept.lo != 0 || kept.hi != n;
    for (Py_ssize_t i = kept.lo; i < kept.hi; ++i) {
        bool dropped = spaces == Spaces::drop && is_space(in[i]);
        changed |= dropped || (fold_case && ascii_lower(in[i]) != in[i]);
        size += !dropped;
    }
    if (!changed) return Py_NewRef(value);
    PyObject* result = PyUnicode_New(size, 127);
    if (!result) throw nb::python_error();
    Py_UCS1* out = static_cast<Py_UCS1*>(PyUnicode_DATA(result));
    for (Py_ssize_t i = kept.lo; i < kept.hi; ++i) {
        if (spaces == Spaces::drop && is_space(in[i])) continue;
        *out++ = static_cast<Py_UCS1>(fold_case ? ascii_lower(in[i]) : in[i]);
    }
    return result;
}

// Any other text of the fold map, built once at its size; the text itself
// when every character maps to itself and nothing is cut. Only white space
// folds to white space, so the folded text's stripped ends are the input's.
template <typename T>
PyObject* fold_units(PyObject* value, const T* in, Py_ssize_t n, Spaces spaces, bool fold_case) {
    Span kept = spaces == Spaces::strip ? strip_span(in, Span{0, n}) : Span{0, n};
    TextBuilder out;
    bool changed = kept.lo != 0 || kept.hi != n;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 pair[2];
        int count = fold_char(in[i], pair, fold_case);
        if (count == 0) return nullptr;
        if (i < kept.lo || i >= kept.hi) continue;
        changed |= count != 1 || pair[0] != in[i];
        for (int k = 0; k < count; ++k) {
            if (spaces == Spaces::drop && is_space(pair[k])) {
                changed = true;
                continue;
            }
            out.put(pair[k]);
        }
    }
    if (!changed) return Py_NewRef(value);
    return out.finish().release().ptr();
}

// The folded text (NFKC, then case folding when `fold_case`) with its white
// space kept, stripped at both ends or dropped everywhere, built in C++ when
// every character is in the fold map; null otherwise. `value` is an exact str.
PyObject* fold_known(PyObject* value, Spaces spaces, bool fold_case = true) {
    return tarvok_native::visit(value, [&](const auto* in, Py_ssize_t n) -> PyObject* {
        if constexpr (sizeof(*in) == 1)
            if (PyUnicode_IS_ASCII(value)) return fold_ascii(value, in, n, spaces, fold_case);
        return fold_units(value, in, n, spaces, fold_case);
    });
}

nb::object load_rules_resource() {
    nb::object package =
        mod_attr(TARVOK_ID("files"))(nb::handle(TARVOK_ID("tarvok.query.services.planner.resources")));
    nb::object resource = attr(package, TARVOK_ID("joinpath"))(nb::handle(TARVOK_ID("intent_rules.json")));
    nb::object text = attr(resource, TARVOK_ID("read_text"))("encoding"_a = nb::handle(TARVOK_ID("utf-8")));
    nb::object rules = attr(mod_attr(TARVOK_ID("json")), TARVOK_ID("loads"))(text);
    if (!rules.is_none() && !PyDict_Check(rules.ptr()))
        raise_type_error("intent_rules.json", "a JSON object", rules);
    return rules;
}

}  // namespace

// The fold map stands in for the host's NFKC only while the module's
// unicodedata and its normalize are the host's own; otherwise every text goes
// to whatever the module holds.
nb::object nfkc(nb::handle text_value, bool fold_case) {
    if (PyUnicode_CheckExact(text_value.ptr()) && state().host_unicodedata())
        if (PyObject* folded = fold_known(text_value.ptr(), Spaces::keep, fold_case))
            return nb::steal(folded);
    nb::object normalized = attr(mod_attr(TARVOK_ID("unicodedata")), TARVOK_ID("normalize"))(
        nb::handle(TARVOK_ID("NFKC")), text_value);
    if (!fold_case) return normalized;
    return checked(PyObject_CallMethodNoArgs(normalized.ptr(), TARVOK_ID("casefold")));
}

nb::object normalize(nb::handle text_value) {
    if (!PyUnicode_Check(text_value.ptr())) return nb::borrow<nb::str>(TARVOK_ID(""));
    // A subclass goes the host's way: its own casefold() and strip() run.
    if (PyUnicode_CheckExact(text_value.ptr()) && state().host_unicodedata())
        if (PyObject* folded = fold_known(text_value.ptr(), Spaces::strip)) return nb::steal(folded);
    return stripped(nfkc_casefold(text_value));
}

nb::object normalize_enum(nb::handle text_value) {
    require_exact_str(text_value, "value");
    if (state().host_unicodedata())
        if (PyObject* folded = fold_known(text_value.ptr(), Spaces::drop)) return nb::steal(folded);
    nb::object folded = nfkc_casefold(text_value);
    nb::object parts = checked(PyUnicode_Split(folded.ptr(), nullptr, -1));
    return joined(TARVOK_ID(""), parts);
}

namespace {

// One value of _deduplicate: appended when truthy and not seen before.
void keep_first(nb::handle value, nb::handle seen, nb::handle result) {
    PyObject* v = value.ptr();
    if (PyUnicode_CheckExact(v)) {
        // An exact str is true when not empty, and its hash and equality are
        // the host's own: one set insertion tells whether it is new.
        if (PyUnicode_GET_LENGTH(v) == 0) return;
        Py_ssize_t before = PySet_GET_SIZE(seen.ptr());
        if (PySet_Add(seen.ptr(), v) != 0) throw nb::python_error();
        if (PySet_GET_SIZE(seen.ptr()) != before) append(result, value);
        return;
    }
    if (!truthy(value)) return;
    if (contains(seen, value)) return;
    set_add(seen, value);
    append(result, value);
}

}  // namespace

namespace {

// The first-seen non-empty items of a short exact list of exact strs, told
// apart by their characters (what the set's hash and == say of them),
// without a set; null when `values` is not such a list.
PyObject* distinct_texts(PyObject* v) {
    constexpr Py_ssize_t kShort = 8;
    if (!PyList_CheckExact(v) || PyList_GET_SIZE(v) > kShort) return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(v);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(v, i))) return nullptr;
    nb::list result;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(v, i);
        if (PyUnicode_GET_LENGTH(item) == 0) continue;
        bool seen = false;
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(result.ptr()) && !seen; ++k)
            seen = same_text(PyList_GET_ITEM(result.ptr(), k), item);
        if (!seen) append(result, item);
    }
    return result.release().ptr();
}

}  // namespace

nb::object deduplicate(nb::handle values) {
    // Reading exact strs runs no code, so the short list is seen whole.
    if (PyObject* short_result = distinct_texts(values.ptr())) return nb::steal(short_result);
    nb::list result;
    nb::object seen = new_set();
    PyObject* v = values.ptr();
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
        // By index, the length read again at every step and each item held
        // while its own operations run: they may change the list.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(v); ++i)
            keep_first(nb::borrow(PySequence_Fast_GET_ITEM(v, i)), seen, result);
        return std::move(result);
    }
    nb::object iterator = checked(PyObject_GetIter(v));
    while (PyObject* raw = PyIter_Next(iterator.ptr())) keep_first(nb::steal(raw), seen, result);
    if (PyErr_Occurred()) throw nb::python_error();
    return std::move(result);
}

nb::object enum_result_values(nb::handle values) {
    nb::list stripped;
    if (!values.is_none())
        for (nb::handle value : values) append(stripped, strip(str_of(value)));
    return deduplicate(stripped);
}

void bind_text(nb::module_& m) {
    m.def("_load_rules_resource", bound(&load_rules_resource),
          "Loads the package's default intent rules (a new dictionary on every call).");
}

void bind_text_helpers(nb::module_& m) {
    m.def("_deduplicate", bound(+[](nb::handle values) { return deduplicate(values); }), "values"_a.none(),
          "The truthy items of an iterable, each once, in first-seen order.");
    m.def("_normalize", bound(+[](nb::handle value) { return normalize(value); }), "value"_a.none(),
          "Comparison key of labels: NFKC, case folding, trimmed; \"\" for a non-string.");
    m.def("_normalize_enum", bound(+[](nb::handle value) { return normalize_enum(value); }), "value"_a.none(),
          "Comparison key of enumeration values: NFKC, case folding, all white space removed.");
}

}  // namespace tolvane
