// A test aid, not a module of the tool: thin wrappers of the native toolkit
// (include/tarvok_native/) so that tests/native can compare each helper with
// the host on generated inputs. Arguments are checked here, before they reach
// a helper that trusts its caller (an index in range, a plain str), so a
// test's bad input is a Python error rather than a read outside a str.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <tarvok_native/call_scope.hpp>
#include <tarvok_native/guard.hpp>
#include <tarvok_native/host.hpp>
#include <tarvok_native/ids.hpp>
#include <tarvok_native/module.hpp>
#include <tarvok_native/text.hpp>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;
namespace tn = tarvok_native;

namespace {

PyObject* require_text(nb::handle s, const char* param) {
    tn::require_str(s, param);
    return s.ptr();
}

// The end a text helper is given: the str's length, or a shorter one, so a
// test can put characters after the end that a read past it would see.
Py_ssize_t end_of(nb::handle s, nb::handle end) {
    // The str is checked before its length is read, because PyUnicode_GET_LENGTH assumes its
    // argument is a str.
    Py_ssize_t n = PyUnicode_GET_LENGTH(require_text(s, "s"));
    if (end.is_none()) return n;
    Py_ssize_t e = nb::cast<Py_ssize_t>(end);
    // An end equal to the length is allowed. For a 5-character str, end=3 passes and the helper
    // sees only indices 0 to 2, while end=6 raises IndexError.
    if (e < 0 || e > n) throw nb::index_error("end outside the text");
    return e;
}

// A position may equal n, the index just past the last character, where a scan starting at i stops
// at once. after_line_break reads u[i] and makes its own stricter check.
void require_position(Py_ssize_t i, Py_ssize_t n) {
    if (i < 0 || i > n) throw nb::index_error("position outside the text");
}

// id_site and id_other_site pass the same literal to TARVOK_ID from two separate code sites, so a
// test can compare what each site yields. nb::borrow wraps the pointer with a new reference
// instead of taking one over.
nb::object id_site() {
    return nb::borrow(TARVOK_ID("tarvok probe: one site"));
}
nb::object id_other_site() {
    return nb::borrow(TARVOK_ID("tarvok probe: one site"));
}
// One TARVOK_ID site is evaluated count times. A count of zero or less returns an empty list.
nb::list id_loop(int count) {
    nb::list out;
    for (int k = 0; k < count; ++k) tn::append(out, TARVOK_ID("tarvok probe: in a loop"));
    return out;
}
// The literals cover a CJK text, an emoji outside the BMP followed by U+2028, an empty text and a
// plain ASCII one, so each storage width passes through the macro.
nb::tuple id_texts() {
    return nb::make_tuple(nb::handle(TARVOK_ID("排名")), nb::handle(TARVOK_ID("😀 ok\u2028")),
                          nb::handle(TARVOK_ID("")), nb::handle(TARVOK_ID("get")));
}

// Bytes per code unit and whether the host marks the str as ASCII.
nb::tuple width(nb::handle s) {
    // visit calls the lambda with a pointer typed for the str's storage, so sizeof(*u) is the byte
    // width of the unit type it chose.
    std::size_t size = tn::visit(require_text(s, "s"), [](const auto* u, Py_ssize_t) { return sizeof(*u); });
    // s has already been checked as a str by require_text, so the ASCII flag is read directly from
    // it.
    return nb::make_tuple(size, static_cast<bool>(PyUnicode_IS_ASCII(s.ptr())));
}

// Every code point a predicate holds for, in one call.
nb::list code_points(const std::string& which) {
    nb::list out;
    // c is a Py_UCS4, so the bound 0x110000 fits and the loop ends after U+10FFFF.
    for (Py_UCS4 c = 0; c < 0x110000; ++c) {
        bool hit;
        // The name is compared inside the loop, so an unknown name raises at c = 0 before anything
        // is appended.
        if (which == "line_break")
            hit = tn::is_line_break(c);
        else if (which == "space")
            hit = tn::is_space(c);
        else if (which == "decimal")
            hit = tn::skip_decimals(&c, 0, 1) == 1;
        else
            throw nb::value_error("unknown predicate");
        if (hit) tn::append(out, nb::int_(c));
    }
    return out;
}

Py_ssize_t find_line_break(nb::handle s, Py_ssize_t i, nb::handle end) {
    Py_ssize_t n = end_of(s, end);
    require_position(i, n);
    // require_text is repeated only to get the pointer back; end_of has already checked the str.
    return tn::visit(require_text(s, "s"),
                     [&](const auto* u, Py_ssize_t) { return tn::find_line_break(u, i, n); });
}

Py_ssize_t after_line_break(nb::handle s, Py_ssize_t i) {
    Py_ssize_t n = end_of(s, nb::none());
    // This check is stricter than require_position because u[i] is read below. For "ab\n", i=2 is
    // accepted and i=3 raises instead of reading past the text.
    if (i < 0 || i >= n) throw nb::index_error("position outside the text");
    return tn::visit(require_text(s, "s"), [&](const auto* u, Py_ssize_t) {
        // The check sits inside the visit so it reads the unit at the width visit chose. A
        // position that is not a line break raises ValueError before the helper runs.
        if (!tn::is_line_break(u[i])) throw nb::value_error("no line boundary there");
        return tn::after_line_break(u, i, n);
    });
}

// Shared by skip_spaces and skip_decimals. skip_run is a generic lambda, so one copy is
// instantiated for each unit type that visit can pass.
template <typename Skip>
Py_ssize_t skip(nb::handle s, Py_ssize_t i, nb::handle end, Skip skip_run) {
    Py_ssize_t n = end_of(s, end);
    require_position(i, n);
    return tn::visit(require_text(s, "s"), [&](const auto* u, Py_ssize_t) { return skip_run(u, i, n); });
}
Py_ssize_t skip_spaces(nb::handle s, Py_ssize_t i, nb::handle end) {
    return skip(s, i, end,
                [](const auto* u, Py_ssize_t i, Py_ssize_t n) { return tn::skip_spaces(u, i, n); });
}
Py_ssize_t skip_decimals(nb::handle s, Py_ssize_t i, nb::handle end) {
    return skip(s, i, end,
                [](const auto* u, Py_ssize_t i, Py_ssize_t n) { return tn::skip_decimals(u, i, n); });
}

// at_end always uses the full length; it takes no shorter end.
bool at_end(nb::handle s, Py_ssize_t i) {
    Py_ssize_t n = end_of(s, nb::none());
    require_position(i, n);
    return tn::visit(require_text(s, "s"), [&](const auto* u, Py_ssize_t) { return tn::at_end(u, i, n); });
}

// Both bounds must lie in 0 to n and lo must not exceed hi. The helper then returns the narrowed
// span as a new (lo, hi) pair.
nb::tuple strip_span(nb::handle s, Py_ssize_t lo, Py_ssize_t hi, bool left) {
    Py_ssize_t n = end_of(s, nb::none());
    require_position(lo, n);
    require_position(hi, n);
    if (hi < lo) throw nb::index_error("hi before lo");
    tn::Span span = tn::visit(require_text(s, "s"), [&](const auto* u, Py_ssize_t) {
        return tn::strip_span(u, tn::Span{lo, hi}, left);
    });
    return nb::make_tuple(span.lo, span.hi);
}
// The str overload takes no bounds, so its result can be set beside strip_span(s, 0, len(s),
// left).
nb::tuple strip_span_of(nb::handle s, bool left) {
    tn::Span span = tn::strip_span(require_text(s, "s"), left);
    return nb::make_tuple(span.lo, span.hi);
}

// Text and needle are visited separately: every pair of widths is tried.
template <typename Fn>
auto with_needle(nb::handle s, nb::handle needle, Fn&& fn) {
    // Both arguments are checked before any visit. The nested visit instantiates fn for each
    // pairing of text width with needle width. The text length that visit passes is ignored,
    // because callers supply n from end_of.
    PyObject* t = require_text(s, "s");
    PyObject* w = require_text(needle, "needle");
    return tn::visit(t, [&](const auto* u, Py_ssize_t) {
        return tn::visit(w, [&](const auto* v, Py_ssize_t m) { return fn(u, v, m); });
    });
}

bool matches_at(nb::handle s, Py_ssize_t at, nb::handle needle, nb::handle end) {
    Py_ssize_t n = end_of(s, end);
    // n, not the str's length, is the limit handed to the helper. A needle running past end is
    // therefore tested against the shortened text.
    return with_needle(s, needle, [&](const auto* u, const auto* v, Py_ssize_t m) {
        return tn::matches_at(u, n, at, v, m);
    });
}

Py_ssize_t find_literal(nb::handle s, Py_ssize_t start, nb::handle needle, bool anchored, nb::handle end) {
    Py_ssize_t n = end_of(s, end);
    // Only a negative start is refused here; a start beyond n reaches the helper unchanged.
    if (start < 0) throw nb::index_error("negative start");
    return with_needle(s, needle, [&](const auto* u, const auto* v, Py_ssize_t m) {
        return tn::find_literal(u, n, start, v, m, anchored);
    });
}

bool ascii_iequal_at(nb::handle s, Py_ssize_t at, nb::bytes word, nb::handle end) {
    Py_ssize_t n = end_of(s, end);
    require_position(at, n);
    // word.c_str() gives the bytes object's NUL-terminated buffer as a char pointer.
    return tn::visit(require_text(s, "s"),
                     [&](const auto* u, Py_ssize_t) { return tn::ascii_iequal_at(u, n, at, word.c_str()); });
}

// max_char over code units, and the str overload that answers for a width.
Py_UCS4 max_char(nb::handle s, Py_ssize_t lo, Py_ssize_t hi) {
    Py_ssize_t n = end_of(s, nb::none());
    require_position(lo, n);
    require_position(hi, n);
    return tn::visit(require_text(s, "s"),
                     [&](const auto* u, Py_ssize_t) { return tn::max_char(u, lo, hi); });
}
Py_UCS4 max_char_of(nb::handle s, Py_ssize_t lo, Py_ssize_t hi) {
    Py_ssize_t n = end_of(s, nb::none());
    require_position(lo, n);
    require_position(hi, n);
    // The str overload is given the same validated bounds, so its answer can be compared with
    // max_char over the same lo and hi.
    return tn::max_char(require_text(s, "s"), lo, hi);
}

// A TextBuilder run by a list of steps: an int is put(), bytes put_ascii(),
// a str put_str(), (str, lo, hi) put_range(), None clear(). Returns the text
// and the size the builder reported before finishing.
nb::tuple build_text(nb::list steps) {
    tn::TextBuilder out;
    for (nb::handle step : steps) {
        // The checks run in a fixed order: None, int, bytes, str. Anything else is cast to a
        // tuple, and that cast raises for other types.
        if (step.is_none()) {
            out.clear();
        } else if (PyLong_Check(step.ptr())) {
            Py_UCS4 c = nb::cast<Py_UCS4>(step);
            // A value such as 0x110000 is refused here, before put() sees it.
            if (c > 0x10ffff) throw nb::value_error("not a code point");
            out.put(c);
        } else if (PyBytes_Check(step.ptr())) {
            out.put_ascii(PyBytes_AS_STRING(step.ptr()));
        } else if (PyUnicode_Check(step.ptr())) {
            out.put_str(step.ptr());
        } else {
            nb::tuple range = nb::cast<nb::tuple>(step);
            PyObject* s = require_text(range[0], "range text");
            Py_ssize_t lo = nb::cast<Py_ssize_t>(range[1]), hi = nb::cast<Py_ssize_t>(range[2]);
            // Both range bounds are checked against the range's own str, not against the text
            // built so far.
            require_position(lo, PyUnicode_GET_LENGTH(s));
            require_position(hi, PyUnicode_GET_LENGTH(s));
            out.put_range(s, lo, hi);
        }
    }
    // The size is kept in a local because the order in which make_tuple's arguments are evaluated
    // is unspecified. Calling size() inside that call could run after finish().
    std::size_t size = out.size();
    return nb::make_tuple(out.finish(), size);
}

// A RangeBuilder fed a list of strs and (str, lo, hi) ranges.
nb::tuple build_ranges(nb::list parts) {
    tn::RangeBuilder out;
    for (nb::handle part : parts) {
        // A str part is added whole. Every other part must be a (str, lo, hi) tuple, whose bounds
        // are checked against that str.
        if (PyUnicode_Check(part.ptr())) {
            out.add(part.ptr());
            continue;
        }
        nb::tuple range = nb::cast<nb::tuple>(part);
        PyObject* s = require_text(range[0], "range text");
        Py_ssize_t lo = nb::cast<Py_ssize_t>(range[1]), hi = nb::cast<Py_ssize_t>(range[2]);
        require_position(lo, PyUnicode_GET_LENGTH(s));
        require_position(hi, PyUnicode_GET_LENGTH(s));
        out.add(s, lo, hi);
    }
    // This local is needed for the same reason as in build_text: argument evaluation order is
    // unspecified.
    Py_ssize_t length = out.length();
    return nb::make_tuple(out.finish(), length);
}

nb::str concat(nb::list parts) {
    std::vector<PyObject*> items;
    for (nb::handle part : parts) {
        // require_exact_str is used here, unlike the other text checks, so str subclasses are
        // refused. The vector holds borrowed pointers that the list keeps alive during the call;
        // an empty list passes a size of zero.
        tn::require_exact_str(part, "part");
        items.push_back(part.ptr());
    }
    return tn::concat_strs(items.data(), items.size());
}

bool same_text(nb::handle a, nb::handle b) {
    tn::require_exact_str(a, "a");
    tn::require_exact_str(b, "b");
    return tn::same_text(a.ptr(), b.ptr());
}

bool equal_text(nb::handle value, nb::handle text) {
    // Only text must be an exact str; value may be any object.
    tn::require_exact_str(text, "text");
    return tn::equal_text(value, text.ptr());
}

nb::object dict_get_or(nb::handle mapping, nb::handle key, nb::handle fallback) {
    return tn::dict_get(mapping, key, fallback);
}

bool holds_own(nb::handle owner, nb::handle name, nb::handle held) {
    return tn::holds_own(owner, require_text(name, "name"), held);
}

// OwnAttr made the way a module makes one (at import, or reset later) and
// asked about `owner`. The name lives in the caller's frame for the call.
bool own_attr_in(nb::handle owner, nb::handle name, nb::handle held, bool by_reset) {
    tn::OwnAttr own;
    // With no name, a default-constructed OwnAttr is asked about owner without holding anything.
    if (name.is_none()) return own.in(owner);
    PyObject* key = require_text(name, "name");
    if (by_reset)
        own.reset(key, nb::borrow(held));
    else
        own = tn::OwnAttr(key, nb::borrow(held));
    // After either reset() or move-assignment from a temporary, get() must still be the very
    // object passed in. Otherwise the call raises instead of answering.
    if (!own.get().is(held)) throw nb::value_error("OwnAttr lost the object it holds");
    return own.in(owner);
}

nb::object type_lookup(nb::handle type, nb::handle name) {
    // The type check must come before reinterpret_cast, because the cast itself checks nothing.
    if (!PyType_Check(type.ptr())) throw nb::type_error("type must be a type");
    nb::object found =
        tn::type_lookup(reinterpret_cast<PyTypeObject*>(type.ptr()), require_text(name, "name"));
    // A null result becomes None, so a name that is not found and an attribute whose value is None
    // look the same to Python.
    return found.is_valid() ? found : nb::none();
}

nb::object instance_dict_item(nb::handle instance, nb::handle name) {
    nb::object found = tn::instance_dict_item(instance.ptr(), require_text(name, "name"));
    return found.is_valid() ? found : nb::none();
}

// Two per-call states, as two modules would have.

struct FirstState {
    nb::object tag;
};
struct SecondState {
    nb::object tag;
};

template <typename State>
nb::object current_tag() {
    State* state = tn::CallScope<State>::current();
    // current() gives null outside any scope, and that case is returned as None.
    return state ? state->tag : nb::none();
}

template <typename State>
nb::object in_scope(nb::handle tag, nb::handle fn) {
    // state and scope both live on this stack frame until fn returns or raises, so the pointer
    // given to CallScope stays valid throughout fn().
    State state{nb::borrow(tag)};
    tn::CallScope<State> scope(&state);
    return fn();
}

nb::object scope_current(int which) {
    // which == 1 selects FirstState; any other value, such as 0 or 2, selects SecondState.
    return which == 1 ? current_tag<FirstState>() : current_tag<SecondState>();
}

nb::object run_in_scope(int which, nb::handle tag, nb::handle fn) {
    return which == 1 ? in_scope<FirstState>(tag, fn) : in_scope<SecondState>(tag, fn);
}

}  // namespace

TARVOK_MODULE(_native_probe, "tarvok._native_probe", m) {
    m.def("id_site", &id_site);
    m.def("id_other_site", &id_other_site);
    m.def("id_loop", &id_loop, "count"_a);
    m.def("id_texts", &id_texts);

    // .none() lets None through nanobind to the wrapper, so require_text raises its own error with
    // the parameter name instead of the binding refusing the call.
    m.def("width", &width, "s"_a.none());
    m.def("code_points", &code_points, "which"_a);
    m.def("find_line_break", &find_line_break, "s"_a.none(), "i"_a, "end"_a.none() = nb::none());
    m.def("after_line_break", &after_line_break, "s"_a.none(), "i"_a);
    m.def("skip_spaces", &skip_spaces, "s"_a.none(), "i"_a, "end"_a.none() = nb::none());
    m.def("skip_decimals", &skip_decimals, "s"_a.none(), "i"_a, "end"_a.none() = nb::none());
    m.def("at_end", &at_end, "s"_a.none(), "i"_a);
    m.def("strip_span", &strip_span, "s"_a.none(), "lo"_a, "hi"_a, "left"_a);
    m.def("strip_span_of", &strip_span_of, "s"_a.none(), "left"_a);
    m.def("matches_at", &matches_at, "s"_a.none(), "at"_a, "needle"_a.none(), "end"_a.none() = nb::none());
    m.def("find_literal", &find_literal, "s"_a.none(), "start"_a, "needle"_a.none(), "anchored"_a = false,
          "end"_a.none() = nb::none());
    m.def("ascii_iequal_at", &ascii_iequal_at, "s"_a.none(), "at"_a, "word"_a, "end"_a.none() = nb::none());
    m.def("max_char", &max_char, "s"_a.none(), "lo"_a, "hi"_a);
    m.def("max_char_of", &max_char_of, "s"_a.none(), "lo"_a, "hi"_a);
    m.def("build_text", &build_text, "steps"_a);
    m.def("build_ranges", &build_ranges, "parts"_a);
    m.def("concat", &concat, "parts"_a);
    m.def("same_text", &same_text, "a"_a.none(), "b"_a.none());

    // These lambdas pass their handles to the helpers without checks of their own.
    m.def("equal", [](nb::handle a, nb::handle b) { return tn::equal(a, b); }, "a"_a.none(), "b"_a.none());
    m.def("equal_text", &equal_text, "value"_a.none(), "text"_a.none());
    m.def(
        "dict_get", [](nb::handle d, nb::handle k) { return tn::dict_get(d, k); }, "mapping"_a.none(),
        "key"_a.none());
    m.def("dict_get_or", &dict_get_or, "mapping"_a.none(), "key"_a.none(), "fallback"_a.none());
    m.def("truthy", [](nb::handle v) { return tn::truthy(v); }, "value"_a.none());
    m.def("index_value", [](nb::handle v) { return tn::index_value(v); }, "value"_a.none());
    m.def("int_value", [](nb::handle v) { return tn::int_value(v); }, "value"_a.none());
    m.def(
        "extend", [](nb::handle l, nb::handle v) { tn::extend(l, v); }, "target"_a.none(), "values"_a.none());
    m.def("strip", [](nb::handle s) { return tn::strip(s); }, "s"_a.none());
    m.def("rstrip", [](nb::handle s) { return tn::rstrip(s); }, "s"_a.none());

    m.def("holds_own", &holds_own, "owner"_a.none(), "name"_a.none(), "held"_a.none());
    m.def("own_attr_in", &own_attr_in, "owner"_a.none(), "name"_a.none(), "held"_a.none(),
          "by_reset"_a = false);
    m.def("type_lookup", &type_lookup, "type"_a.none(), "name"_a.none());
    m.def("instance_dict_item", &instance_dict_item, "instance"_a.none(), "name"_a.none());

    m.def("scope_current", &scope_current, "which"_a);
    // fn is called with no arguments while the scope for which is active, and its result is
    // returned.
    m.def("run_in_scope", &run_in_scope, "which"_a, "tag"_a.none(), "fn"_a.none());
}
