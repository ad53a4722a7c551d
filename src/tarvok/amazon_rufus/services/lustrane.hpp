// Declarations shared by the formatter's translation units: calls between the
// operations of AnswerReportFormatter, the module handle and small text
// helpers that keep the host's own semantics.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <tarvok_native/host.hpp>
#include <type_traits>
#include <utility>
#include <vector>

namespace lustrane {

namespace nb = nanobind;

// The host's own semantics, shared by every extension module.
using tarvok_native::append;
using tarvok_native::checked;
using tarvok_native::dict_get;
using tarvok_native::equal;
using tarvok_native::equal_text;
using tarvok_native::extend;
using tarvok_native::length;
using tarvok_native::rstrip;
using tarvok_native::str_of;
using tarvok_native::strip;
using tarvok_native::to_list;
using tarvok_native::truthy;

// Constant strings: one interned str per use site (tarvok_native/ids.hpp).
#define ID(text) TARVOK_ID(text)

// The operations of AnswerReportFormatter, one per row of the list.
enum class Op : int {
#define OP(fn, ...) fn,
#include "lustrane_operations.def"
#undef OP
};
constexpr int kOpCount = 0
#define OP(...) +1
#include "lustrane_operations.def"
#undef OP
    ;

// The operation's name on the class (an interned str).
PyObject* op_name(Op op);

// A keyword argument of an operation call: keyword(ID("x"), value).
struct Keyword {
    PyObject* name;
    nb::object value;
};
template <typename T>
Keyword keyword(PyObject* name, T&& value) {
    if constexpr (std::is_base_of_v<nb::handle, std::decay_t<T>> ||
                  std::is_same_v<std::decay_t<T>, PyObject*>) {
        return {name, nb::borrow(value)};
    } else {
        return {name, nb::cast(std::forward<T>(value))};
    }
}

namespace detail {

// One argument of an operation call: positional when `name` is null.
struct CallArg {
    PyObject* name;
    nb::object value;
};

template <typename T>
CallArg make_call_arg(T&& value) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, Keyword>) {
        return {value.name, value.value};
    } else if constexpr (std::is_base_of_v<nb::handle, D> || std::is_same_v<D, PyObject*>) {
        return {nullptr, nb::borrow(value)};
    } else {
        return {nullptr, nb::cast(std::forward<T>(value))};
    }
}

nb::object invoke_op(nb::handle self, Op op, CallArg* args, std::size_t count);

}  // namespace detail

// Calls operation `op` of the formatter `self` with positional arguments and
// keywords given as keyword(ID("x"), value). On an instance that would find
// this module's own operation the implementation runs directly (its arguments
// still go through the annotation test); otherwise the call goes through the
// attribute, so an override changes every caller, and the override's result
// is tested against the operation's result annotation.
template <typename... Args>
nb::object call_op(nb::handle self, Op op, Args&&... args) {
    std::array<detail::CallArg, sizeof...(Args)> packed{detail::make_call_arg(std::forward<Args>(args))...};
    return detail::invoke_op(self, op, packed.data(), packed.size());
}

// fn(*args, **keywords), the keyword names being constant strings.
nb::object call_with_keywords(nb::handle fn, std::initializer_list<nb::handle> args,
                              std::initializer_list<std::pair<PyObject*, nb::handle>> keywords);

// True when calling operation `op` through `self` would run this module's
// own implementation (nothing replaced it on the class or the instance): a
// caller may then do its work inline. Decide again after any call into Python.
bool runs_own(nb::handle self, Op op);

// The module of the running operation; module-level names (tables, `re`,
// compiled patterns) are read from it at call time so that replacing them on
// the module is seen.
nb::handle module();
// The module's fixed patterns, one per row of the list.
enum class Pattern : int {
#define PATTERN(id, ...) id,
#include "lustrane_patterns.def"
#undef PATTERN
};
constexpr int kPatternCount = 0
#define PATTERN(...) +1
#include "lustrane_patterns.def"
#undef PATTERN
    ;
// The pattern's attribute name on the module (an interned str).
PyObject* pattern_name(Pattern pattern);
// True while each of the module's fixed patterns is its own one, the
// pattern this import compiled with the host's own `re`: code that matches
// them natively may then stand in for them. A pattern not compiled yet is
// compiled now, through the module's `re`.
bool patterns_are_own(std::initializer_list<Pattern> patterns);
inline bool pattern_is_own(Pattern pattern) {
    return patterns_are_own({pattern});
}
// True while the module's `re` is the module it imported, with its own
// compile (patterns of plain literals may then be searched natively) ...
bool host_re_is_own();
// ... and its own escape.
bool host_re_escape_is_own();
// One of this module's attributes, or of a host module, looked up now.
using tarvok_native::module_attr;
inline nb::object module_attr(PyObject* name) {
    return module_attr(module(), name);
}

// strip(str(value)).
inline nb::str trimmed_text(nb::handle value) {
    return strip(str_of(value));
}
// "" for a false value, else strip(str(value)).
inline nb::str field_text(nb::handle value) {
    return truthy(value) ? trimmed_text(value) : nb::borrow<nb::str>(ID(""));
}
// Text scanning on a str's own data (tarvok_native/text.hpp).
using tarvok_native::after_line_break;
using tarvok_native::at_end;
using tarvok_native::find_line_break;
using tarvok_native::find_literal;
using tarvok_native::is_line_break;
using tarvok_native::is_space;
using tarvok_native::matches_at;
using tarvok_native::RangeBuilder;
using tarvok_native::skip_decimals;
using tarvok_native::skip_spaces;
using tarvok_native::Span;
using tarvok_native::strip_span;
using tarvok_native::TextBuilder;
using tarvok_native::visit;

// The end of `.*` from i (the first "\n" or the end), if `$` holds there.
template <typename Unit>
bool rest_of_line(const Unit* u, Py_ssize_t i, Py_ssize_t n, Py_ssize_t* end) {
    while (i < n && u[i] != '\n') ++i;
    *end = i;
    return at_end(u, i, n);
}
// The characters the host's re.escape() puts a backslash before.
bool re_escapes(Py_UCS4 c);

// Native matches of the module's fixed patterns, for a plain str:
// _NUMBERED_SECTION_RE.match: the length of group 1 (its number), 0 for no match;
Py_ssize_t match_numbered_section(PyObject* line);
// _NUMBERED_HEADING_RE.match.
bool match_numbered_heading(PyObject* line);

// _BREAK_RUN_RE.sub("\n\n", text) for a plain str: every run of three or
// more "\n" becomes two.
nb::str collapse_break_runs(nb::handle text);

// More of them, each for a plain str and only while the module's pattern is
// its own. _NUMBER_LINE_RE.match: the length of group 1 (its digits), 0 for
// no match.
Py_ssize_t match_number_line(PyObject* line);
// _BULLET_LINE_RE.match: group 1 (the number) and group "text" as ranges.
struct BulletLine {
    Py_ssize_t number_lo, number_hi, text_lo, text_hi;
};
bool match_bullet_line(PyObject* line, BulletLine* out);
// _LABEL_LINE_RE.match, _STEP_LINE_RE.match and _HYPHEN_LINE_RE.match found one.
bool match_label_line(PyObject* line);
bool match_step_line(PyObject* line);
bool match_hyphen_line(PyObject* line);
// strip(_LEADING_CHECKS_RE.sub("", strip(_LEADING_BULLETS_RE.sub("", line)))).
nb::str without_leading_marks(nb::handle line);
// _WHITE_SPACE_RUN_RE.sub(repl, text): every run of the host's white space
// becomes `repl` (a plain str without backslashes).
nb::str replace_space_runs(nb::handle text, PyObject* repl);

// A caller's pattern that is only plain literals: alternatives of an
// optionally anchored literal (characters that ignoring case cannot change,
// or re.escape()d ones), each perhaps closed by "[:：]", "[:：]?$" or "$".
// Read per call into a local: a longer pattern is left to the host's re.
struct LiteralPattern {
    enum Tail { None, Colon, ColonOrEnd, End };
    struct Alt {
        bool anchored;
        Tail tail;
        std::size_t lo, hi;  // its text, in `chars`
    };
    static constexpr std::size_t kMaxAlts = 16, kMaxChars = 256;
    Alt alts[kMaxAlts];
    std::size_t count = 0;
    Py_UCS4 chars[kMaxChars];
    std::size_t size = 0;

    // A new alternative with the text `text`; false when there is no room.
    bool add(bool anchored, Tail tail, const Py_UCS4* text, std::size_t length);
};
// How the host's re folds a letter when ignoring case: it compares the
// lowercase of the text's character with the pattern's lowercase letter,
// and "s" also takes the long s.
inline bool folds_to(Py_UCS4 c, char letter) {
    Py_UCS4 lower = Py_UNICODE_TOLOWER(c);
    return lower == static_cast<Py_UCS4>(letter) || (letter == 's' && lower == 0x17F);
}

// Whether u[0, n) begins with the lowercase ASCII `word` as such a pattern
// reads it ignoring case.
template <typename Unit>
bool starts_folded(const Unit* u, Py_ssize_t n, const char* word) {
    Py_ssize_t i = 0;
    for (; word[i]; ++i)
        if (i >= n || !folds_to(u[i], word[i])) return false;
    return true;
}

// A character the host's re compiles as an exact literal even ignoring case.
bool is_uncased_char(Py_UCS4 c);
// Reads `pattern` (a plain str) as such a pattern; false when it is not one.
bool parse_literal_pattern(PyObject* pattern, LiteralPattern* out);
// pattern.search(line) with or without IGNORECASE, for a plain str line.
bool search_literal_pattern(const LiteralPattern& pattern, PyObject* line);

// The lines of text.replace("\r\n", "\n").replace("\r", "\n").split("\n"),
// as spans of the plain str `text`.
std::vector<Span> unified_line_spans(PyObject* text);

// The host's str.splitlines() without line ends.
nb::list splitlines(nb::handle text);
// " ".join(text.splitlines()): every line boundary the host knows becomes one
// space, so a text meant for one line cannot break it.
nb::str one_line(nb::handle text);
// The host's text.replace("\r\n", "\n").replace("\r", "\n").split("\n").
nb::list split_unified_lines(nb::handle text);
// True when strip(text) is "".
bool is_blank(nb::handle text);
// The first of `keys` whose value in the dict is truthy; None when none is.
nb::object first_truthy(nb::handle dict, std::initializer_list<PyObject*> keys);
// A Python int handed in by the argument test as a C++ integer.
Py_ssize_t as_index(nb::handle value);

}  // namespace lustrane
