// Fixed patterns of the formatter matched on the text's own data. Each does
// exactly what the module's compiled pattern of the same name does (the
// host's \d is a Unicode decimal, `.` anything but "\n", and `$` the end or
// just before a final "\n"); callers use them only while the module's
// pattern is still its own.
#include <algorithm>
#include <vector>

#include "lustrane.hpp"

namespace lustrane {

namespace {

constexpr Py_UCS4 kEnumerationComma = 0x3001;  // 、

}  // namespace

Py_ssize_t match_numbered_section(PyObject* line) {
    return visit(line, [](const auto* u, Py_ssize_t n) -> Py_ssize_t {
        if (n < 1 || u[0] < '1' || u[0] > '9') return 0;
        Py_ssize_t j = 1;
        while (j < n && j < 4 && Py_UNICODE_ISDECIMAL(u[j])) ++j;
        if (j >= n || u[j] != kEnumerationComma) return 0;
        // (.+)$: at least one character, and no "\n" but a final one.
        Py_ssize_t k = j + 1;
        while (k < n && u[k] != '\n') ++k;
        if (k == n) return n >= j + 2 ? j : 0;
        return (k == n - 1 && k >= j + 2) ? j : 0;
    });
}

bool match_numbered_heading(PyObject* line) {
    return visit(line, [](const auto* u, Py_ssize_t n) {
        if (n < 1 || u[0] < '1' || u[0] > '9') return false;
        Py_ssize_t j = 1;
        while (j < n && j < 4 && Py_UNICODE_ISDECIMAL(u[j])) ++j;
        return j < n && u[j] == kEnumerationComma;
    });
}

namespace {

// `text` with every run of at least `min_run` characters passing `in_run`
// replaced by `repl` (a plain str); the text itself when there is none.
template <typename InRun>
nb::str replace_runs(nb::handle text, InRun in_run, Py_ssize_t min_run, PyObject* repl) {
    PyObject* s = text.ptr();
    RangeBuilder out;
    bool changed = visit(s, [&](const auto* u, Py_ssize_t n) {
        bool any = false;
        Py_ssize_t copied = 0, i = 0;
        while (i < n) {
            if (!in_run(u[i])) {
                ++i;
                continue;
            }
            Py_ssize_t run = i;
            while (run < n && in_run(u[run])) ++run;
            if (run - i >= min_run) {
                out.add(s, copied, i);
                out.add(repl);
                copied = run;
                any = true;
            }
            i = run;
        }
        if (any) out.add(s, copied, n);
        return any;
    });
    return changed ? out.finish() : nb::borrow<nb::str>(text);
}

}  // namespace

nb::str collapse_break_runs(nb::handle text) {
    return replace_runs(
        text, [](Py_UCS4 c) { return c == '\n'; }, 3, ID("\n\n"));
}

namespace {

constexpr Py_UCS4 kEmDash = 0x2014;              // —
constexpr Py_UCS4 kFullWidthColonMark = 0xFF1A;  // ：

}  // namespace

// ^(\d+)[.)、]?$ : fewer digits would leave a digit where only the optional
// mark or the end may stand, so the longest run is the only candidate.
Py_ssize_t match_number_line(PyObject* line) {
    return visit(line, [](const auto* u, Py_ssize_t n) -> Py_ssize_t {
        Py_ssize_t j = skip_decimals(u, 0, n);
        if (j == 0) return 0;
        if (at_end(u, j, n)) return j;
        bool mark = u[j] == '.' || u[j] == ')' || u[j] == kEnumerationComma;
        return mark && at_end(u, j + 1, n) ? j : 0;
    });
}

// ^Bullet\s*#?(?=(\d+))\1(?=(\s*[-—:：]?\s*))\2(?P<text>.*)$ ignoring case:
// the digit run and the separator are taken whole (atomic), and a shorter
// run of blanks before "#" would leave a blank where "#" or a digit must
// stand, so every step has one candidate.
bool match_bullet_line(PyObject* line, BulletLine* out) {
    return visit(line, [&](const auto* u, Py_ssize_t n) {
        if (!starts_folded(u, n, "bullet")) return false;
        Py_ssize_t i = skip_spaces(u, 6, n);
        if (i < n && u[i] == '#') ++i;
        Py_ssize_t digits_end = skip_decimals(u, i, n);
        if (digits_end == i) return false;
        out->number_lo = i;
        out->number_hi = digits_end;
        i = skip_spaces(u, digits_end, n);
        if (i < n && (u[i] == '-' || u[i] == kEmDash || u[i] == ':' || u[i] == kFullWidthColonMark)) ++i;
        i = skip_spaces(u, i, n);
        out->text_lo = i;
        return rest_of_line(u, i, n, &out->text_hi);
    });
}

// ^[A-Z][A-Za-z0-9 +&'/-]+[:：] : the class holds no colon, so the longest
// run of it is the only candidate.
bool match_label_line(PyObject* line) {
    return visit(line, [](const auto* u, Py_ssize_t n) {
        if (n < 1 || u[0] < 'A' || u[0] > 'Z') return false;
        auto in_class = [](Py_UCS4 c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                   c == '+' || c == '&' || c == '\'' || c == '/' || c == '-';
        };
        Py_ssize_t j = 1;
        while (j < n && in_class(u[j])) ++j;
        return j >= 2 && j < n && (u[j] == ':' || u[j] == kFullWidthColonMark);
    });
}

// ^Step\s+\d+ ignoring case.
bool match_step_line(PyObject* line) {
    return visit(line, [](const auto* u, Py_ssize_t n) {
        if (!starts_folded(u, n, "step")) return false;
        Py_ssize_t i = skip_spaces(u, 4, n);
        return i > 4 && i < n && Py_UNICODE_ISDECIMAL(u[i]);
    });
}

// ^-+$
bool match_hyphen_line(PyObject* line) {
    return visit(line, [](const auto* u, Py_ssize_t n) {
        Py_ssize_t j = 0;
        while (j < n && u[j] == '-') ++j;
        return j > 0 && at_end(u, j, n);
    });
}

nb::str without_leading_marks(nb::handle line) {
    PyObject* s = line.ptr();
    Span span = visit(s, [](const auto* u, Py_ssize_t n) {
        constexpr Py_UCS4 kBulletDot = 0x2022, kCheckBox = 0x2705, kCheck = 0x2714;
        Py_ssize_t lo = 0, hi = n;
        // ^[-*•\s]+ removed, then strip(): nothing is left to strip in front.
        while (lo < hi && (is_space(u[lo]) || u[lo] == '-' || u[lo] == '*' || u[lo] == kBulletDot)) ++lo;
        while (hi > lo && is_space(u[hi - 1])) --hi;
        // ^[✅✔]+ removed, then strip(): the end is already stripped.
        while (lo < hi && (u[lo] == kCheckBox || u[lo] == kCheck)) ++lo;
        lo = skip_spaces(u, lo, hi);
        return Span{lo, hi};
    });
    if (span.lo == 0 && span.hi == PyUnicode_GET_LENGTH(s)) return nb::borrow<nb::str>(line);
    return nb::steal<nb::str>(checked(PyUnicode_Substring(s, span.lo, span.hi)).release());
}

nb::str replace_space_runs(nb::handle text, PyObject* repl) {
    return replace_runs(
        text, [](Py_UCS4 c) { return is_space(c); }, 1, repl);
}

namespace {

bool is_special(Py_UCS4 c) {
    switch (c) {
        case '.':
        case '^':
        case '$':
        case '*':
        case '+':
        case '?':
        case '{':
        case '}':
        case '[':
        case ']':
        case '\\':
        case '|':
        case '(':
        case ')':
            return true;
        default:
            return false;
    }
}

constexpr Py_UCS4 kFullWidthColon = 0xFF1A;  // ：

bool is_colon(Py_UCS4 c) {
    return c == ':' || c == kFullWidthColon;
}

}  // namespace

// A character that ignoring case cannot change: the host compiles it as an
// exact literal. ASCII and the CJK ideographs and punctuation the callers'
// marker words are made of are answered without the host's case tables.
bool is_uncased_char(Py_UCS4 c) {
    if (c < 0x80) return !((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3000 && c <= 0x303F)) return true;
    return Py_UNICODE_TOLOWER(c) == c && Py_UNICODE_TOUPPER(c) == c;
}

bool LiteralPattern::add(bool anchored, Tail tail, const Py_UCS4* text, std::size_t length) {
    if (count == kMaxAlts || length > kMaxChars - size) return false;
    std::copy(text, text + length, chars + size);
    alts[count++] = {anchored, tail, size, size + length};
    size += length;
    return true;
}

bool parse_literal_pattern(PyObject* pattern, LiteralPattern* out) {
    out->count = 0;
    out->size = 0;
    return visit(pattern, [&](const auto* u, Py_ssize_t n) {
        Py_UCS4 text[LiteralPattern::kMaxChars];
        Py_ssize_t i = 0;
        while (true) {
            bool anchored = false;
            std::size_t length = 0;
            LiteralPattern::Tail tail = LiteralPattern::None;
            if (i < n && u[i] == '^') {
                anchored = true;
                ++i;
            }
            while (i < n && u[i] != '|') {
                Py_UCS4 c = u[i];
                if (c == '\\') {
                    if (i + 1 >= n || !re_escapes(u[i + 1])) return false;
                    c = u[++i];
                } else if (c == '[') {
                    // The label tail "[:：]?$" or "[:：]", closing the alternative.
                    static const Py_UCS4 colons[] = {'[', ':', kFullWidthColon, ']'};
                    if (!matches_at(u, n, i, colons, 4)) return false;
                    i += 4;
                    if (i + 1 < n && u[i] == '?' && u[i + 1] == '$') {
                        tail = LiteralPattern::ColonOrEnd;
                        i += 2;
                    } else {
                        tail = LiteralPattern::Colon;
                    }
                    if (i < n && u[i] != '|') return false;
                    break;
                } else if (c == '$' && (i + 1 == n || u[i + 1] == '|')) {
                    tail = LiteralPattern::End;
                    ++i;
                    break;
                } else if (is_special(c)) {
                    return false;
                }
                if (!is_uncased_char(c) || length == LiteralPattern::kMaxChars) return false;
                text[length++] = c;
                ++i;
            }
            if (!out->add(anchored, tail, text, length)) return false;
            if (i >= n) return true;
            ++i;  // the '|'
        }
    });
}

bool search_literal_pattern(const LiteralPattern& pattern, PyObject* line) {
    return visit(line, [&](const auto* u, Py_ssize_t n) {
        for (std::size_t a = 0; a < pattern.count; ++a) {
            const LiteralPattern::Alt& alt = pattern.alts[a];
            const Py_UCS4* text = pattern.chars + alt.lo;
            Py_ssize_t m = static_cast<Py_ssize_t>(alt.hi - alt.lo);
            // Every place the text stands (only the start when anchored),
            // each read bounded by the line's length.
            for (Py_ssize_t at = find_literal(u, n, 0, text, m, alt.anchored); at >= 0;
                 at = alt.anchored ? -1 : find_literal(u, n, at + 1, text, m)) {
                Py_ssize_t rest = at + m;
                switch (alt.tail) {
                    case LiteralPattern::None:
                        return true;
                    case LiteralPattern::Colon:
                        if (rest < n && is_colon(u[rest])) return true;
                        break;
                    case LiteralPattern::ColonOrEnd:
                        if (rest < n && is_colon(u[rest])) ++rest;
                        if (at_end(u, rest, n)) return true;
                        break;
                    case LiteralPattern::End:
                        if (at_end(u, rest, n)) return true;
                        break;
                }
            }
        }
        return false;
    });
}

std::vector<Span> unified_line_spans(PyObject* text) {
    std::vector<Span> spans;
    visit(text, [&](const auto* u, Py_ssize_t n) {
        Py_ssize_t start = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (u[i] == '\n') {
                spans.push_back({start, i});
                start = i + 1;
            } else if (u[i] == '\r') {
                spans.push_back({start, i});
                if (i + 1 < n && u[i + 1] == '\n') ++i;
                start = i + 1;
            }
        }
        spans.push_back({start, n});
    });
    return spans;
}

}  // namespace lustrane
