// Fixed patterns of the formatter matched on the text's own data. Each does
// exactly what the module's compiled pattern of the same name does (the
// host's \d is a Unicode decimal, `.` anything but "\n", and `$` the end or
// just before a final "\n"); callers use them only while the module's
// pattern is still its own.
#include <vector>

#include "lustrane.hpp"

namespace lustrane {

namespace {

// `$` at position i of a text of length n.
template <typename Unit>
bool at_end(const Unit* u, Py_ssize_t i, Py_ssize_t n) {
    return i == n || (i == n - 1 && u[i] == '\n');
}

constexpr Py_UCS4 kEnumerationComma = 0x3001;  // 、

}  // namespace

Py_ssize_t match_numbered_section(PyObject* line) {
    return with_units(line, [](const auto* u, Py_ssize_t n) -> Py_ssize_t {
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
    return with_units(line, [](const auto* u, Py_ssize_t n) {
        if (n < 1 || u[0] < '1' || u[0] > '9') return false;
        Py_ssize_t j = 1;
        while (j < n && j < 4 && Py_UNICODE_ISDECIMAL(u[j])) ++j;
        return j < n && u[j] == kEnumerationComma;
    });
}

nb::str collapse_break_runs(nb::handle text) {
    PyObject* s = text.ptr();
    RangeBuilder out;
    bool changed = with_units(s, [&](const auto* u, Py_ssize_t n) {
        bool any = false;
        Py_ssize_t copied = 0, i = 0;
        while (i < n) {
            if (u[i] != '\n') {
                ++i;
                continue;
            }
            Py_ssize_t run = i;
            while (run < n && u[run] == '\n') ++run;
            if (run - i >= 3) {
                out.add(s, copied, i);
                out.add(lit("\n\n"));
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


// A character that ignoring case cannot change: the host compiles it as an
// exact literal.
bool is_uncased(Py_UCS4 c) {
    return Py_UNICODE_TOLOWER(c) == c && Py_UNICODE_TOUPPER(c) == c;
}

constexpr Py_UCS4 kFullWidthColon = 0xFF1A;  // ：

bool is_colon(Py_UCS4 c) {
    return c == ':' || c == kFullWidthColon;
}

}  // namespace

bool parse_literal_pattern(PyObject* pattern, LiteralPattern* out) {
    out->count = 0;
    return with_units(pattern, [&](const auto* u, Py_ssize_t n) {
        Py_ssize_t i = 0;
        while (true) {
            if (out->count == out->alts.size()) out->alts.emplace_back();
            LiteralPattern::Alt& alt = out->alts[out->count++];
            alt.anchored = false;
            alt.text.clear();
            alt.tail = LiteralPattern::None;
            if (i < n && u[i] == '^') {
                alt.anchored = true;
                ++i;
            }
            while (i < n && u[i] != '|') {
                Py_UCS4 c = u[i];
                if (c == '\\') {
                    if (i + 1 >= n || !re_escapes(u[i + 1])) return false;
                    c = u[++i];
                } else if (c == '[') {
                    // The label tail "[:：]?$" or "[:：]", closing the alternative.
                    static const Py_UCS4 tail[] = {'[', ':', kFullWidthColon, ']'};
                    if (n - i < 4) return false;
                    for (int k = 0; k < 4; ++k)
                        if (u[i + k] != tail[k]) return false;
                    i += 4;
                    if (i + 1 < n && u[i] == '?' && u[i + 1] == '$') {
                        alt.tail = LiteralPattern::ColonOrEnd;
                        i += 2;
                    } else {
                        alt.tail = LiteralPattern::Colon;
                    }
                    if (i < n && u[i] != '|') return false;
                    break;
                } else if (is_special(c)) {
                    return false;
                }
                if (!is_uncased(c)) return false;
                alt.text.push_back(c);
                ++i;
            }
            if (i >= n) return true;
            ++i;  // the '|'
        }
    });
}

bool search_literal_pattern(const LiteralPattern& pattern, PyObject* line) {
    return with_units(line, [&](const auto* u, Py_ssize_t n) {
        for (std::size_t a = 0; a < pattern.count; ++a) {
            const LiteralPattern::Alt& alt = pattern.alts[a];
            Py_ssize_t m = static_cast<Py_ssize_t>(alt.text.size());
            Py_ssize_t last = alt.anchored ? 0 : n - m;
            for (Py_ssize_t at = 0; at <= last; ++at) {
                Py_ssize_t k = 0;
                while (k < m && u[at + k] == alt.text[static_cast<std::size_t>(k)]) ++k;
                if (k < m) continue;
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
                }
            }
        }
        return false;
    });
}

std::vector<TextSpan> unified_line_spans(PyObject* text) {
    std::vector<TextSpan> spans;
    with_units(text, [&](const auto* u, Py_ssize_t n) {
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

TextSpan stripped_span(PyObject* text, TextSpan span, bool left) {
    return with_units(text, [&](const auto* u, Py_ssize_t) {
        Py_ssize_t lo = span.lo, hi = span.hi;
        if (left)
            while (lo < hi && is_space(u[lo])) ++lo;
        while (hi > lo && is_space(u[hi - 1])) --hi;
        return TextSpan{lo, hi};
    });
}

}  // namespace lustrane
