// The inferrers' shared toolkit: marker groups, line search, the text after
// a marker, title guessing, line filters and pair cells, and the readers of
// labelled values, pipe rows and suggestions.
#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "lustrane.hpp"
#include "lustrane_inference.hpp"

namespace lustrane {

PyObject* bullet_markers() {
    return ID(
        R"(^(第一点|第二点|第三点|第四点|第五点|第\s*[一二三四五六七八九十\d]+\s*点|Bullet\s*#?\d+)[:：]?\s*(.*)$)");
}
PyObject* image_markers() {
    return ID(R"(^(图\s*\d+)[｜|—\-]?\s*(.*)$)");
}
PyObject* aplus_markers() {
    return ID(R"(^(图\s*\d+|模块\s*\d+)[\s—｜|\-]*\s*(.*)$)");
}
PyObject* review_markers() {
    return ID(R"(^([①②③④⑤⑥⑦⑧⑨]\s*.+)$)");
}

namespace {

constexpr Py_ssize_t kTitleMinLength = 60;

// The inferrers' marker patterns matched on a plain str line's own data, for
// _collect_marker_groups while the module's re is the host's own. Compiled
// ignoring case, the host compares the lowercase of a line's character with
// the pattern's: only "Bullet" has letters, and no other character lowers to
// one of them; \s and \d are the host's white space and decimals.
enum class MarkerKind { None, Bullet, Image, Aplus, Review };

MarkerKind marker_kind(nb::handle pattern) {
    if (!PyUnicode_CheckExact(pattern.ptr())) return MarkerKind::None;
    if (equal(pattern, bullet_markers())) return MarkerKind::Bullet;
    if (equal(pattern, image_markers())) return MarkerKind::Image;
    if (equal(pattern, aplus_markers())) return MarkerKind::Aplus;
    if (equal(pattern, review_markers())) return MarkerKind::Review;
    return MarkerKind::None;
}

// Group 1 and, when the pattern has it, group 2.
struct MarkerMatch {
    Span marker;
    bool has_body;
    Span body;
};

constexpr Py_UCS4 kDi = 0x7B2C;           // 第
constexpr Py_UCS4 kDian = 0x70B9;         // 点
constexpr Py_UCS4 kTu = 0x56FE;           // 图
constexpr Py_UCS4 kMo = 0x6A21;           // 模
constexpr Py_UCS4 kKuai = 0x5757;         // 块
constexpr Py_UCS4 kFullBar = 0xFF5C;      // ｜
constexpr Py_UCS4 kDash = 0x2014;         // —
constexpr Py_UCS4 kWideColon = 0xFF1A;    // ：
constexpr Py_UCS4 kCircledOne = 0x2460;   // ①
constexpr Py_UCS4 kCircledNine = 0x2468;  // ⑨

bool is_chinese_numeral(Py_UCS4 c) {
    static const char32_t numerals[] = U"一二三四五六七八九十";
    for (const char32_t* p = numerals; *p; ++p)
        if (c == static_cast<Py_UCS4>(*p)) return true;
    return false;
}

// (.*)$ from i: the group runs to the first "\n", where `$` must hold (the
// end, or a final "\n"). Every choice the pattern leaves before it (an
// optional mark, a run of blanks) can only start the group earlier, which
// cannot move that "\n"; so the longest choices are the match, if any is.
template <typename Unit>
bool rest_group(const Unit* u, Py_ssize_t i, Py_ssize_t n, MarkerMatch* out) {
    Py_ssize_t end;
    if (!rest_of_line(u, i, n, &end)) return false;
    out->has_body = true;
    out->body = {i, end};
    return true;
}

// ^(第一点|…|第五点|第\s*[一二三四五六七八九十\d]+\s*点|Bullet\s*#?\d+)[:：]?\s*(.*)$ :
// the five literal alternatives take exactly what the sixth takes; the
// numeral class holds neither a blank nor 点, so its longest run is the only
// candidate, as is the longest digit run after "Bullet".
template <typename Unit>
bool match_bullet_marker(const Unit* u, Py_ssize_t n, MarkerMatch* out) {
    Py_ssize_t i;
    if (n >= 1 && u[0] == kDi) {
        i = skip_spaces(u, 1, n);
        Py_ssize_t run = i;
        while (run < n && (is_chinese_numeral(u[run]) || Py_UNICODE_ISDECIMAL(u[run]))) ++run;
        if (run == i) return false;
        i = skip_spaces(u, run, n);
        if (i >= n || u[i] != kDian) return false;
        ++i;
    } else {
        if (!starts_folded(u, n, "bullet")) return false;
        i = skip_spaces(u, 6, n);
        if (i < n && u[i] == '#') ++i;
        Py_ssize_t digits = skip_decimals(u, i, n);
        if (digits == i) return false;
        i = digits;
    }
    out->marker = {0, i};
    if (i < n && (u[i] == ':' || u[i] == kWideColon)) ++i;
    return rest_group(u, skip_spaces(u, i, n), n, out);
}

// ^(图\s*\d+)[｜|—\-]?\s*(.*)$ and ^(图\s*\d+|模块\s*\d+)[\s—｜|\-]*\s*(.*)$ :
// a shorter digit run leaves a digit where none of what follows but the
// last group may stand.
template <typename Unit>
bool match_numbered_marker(const Unit* u, Py_ssize_t n, bool aplus, MarkerMatch* out) {
    Py_ssize_t i;
    if (n >= 1 && u[0] == kTu) {
        i = 1;
    } else if (aplus && n >= 2 && u[0] == kMo && u[1] == kKuai) {
        i = 2;
    } else {
        return false;
    }
    i = skip_spaces(u, i, n);
    Py_ssize_t digits = skip_decimals(u, i, n);
    if (digits == i) return false;
    i = digits;
    out->marker = {0, i};
    auto is_mark = [](Py_UCS4 c) { return c == kFullBar || c == '|' || c == kDash || c == '-'; };
    if (aplus) {
        while (i < n && (is_space(u[i]) || is_mark(u[i]))) ++i;
    } else if (i < n && is_mark(u[i])) {
        ++i;
    }
    return rest_group(u, skip_spaces(u, i, n), n, out);
}

// ^([①②③④⑤⑥⑦⑧⑨]\s*.+)$ : the group ends where `$` can hold (before a final
// "\n", else at the end); it matches when some start k after the blanks
// leaves .+ a non-empty stretch without "\n" up to there.
template <typename Unit>
bool match_review_marker(const Unit* u, Py_ssize_t n, MarkerMatch* out) {
    if (n < 1 || u[0] < kCircledOne || u[0] > kCircledNine) return false;
    Py_ssize_t end = (n >= 1 && u[n - 1] == '\n') ? n - 1 : n;
    Py_ssize_t blanks = skip_spaces(u, 1, n);  // the longest \s*
    Py_ssize_t earliest = 1;                   // just after the last "\n" before the end
    for (Py_ssize_t k = 1; k < end; ++k)
        if (u[k] == '\n') earliest = k + 1;
    Py_ssize_t latest = blanks < end - 1 ? blanks : end - 1;
    if (earliest > latest) return false;
    out->marker = {0, end};
    out->has_body = false;
    return true;
}

bool match_marker(MarkerKind kind, PyObject* line, MarkerMatch* out) {
    return visit(line, [&](const auto* u, Py_ssize_t n) {
        switch (kind) {
            case MarkerKind::Bullet:
                return match_bullet_marker(u, n, out);
            case MarkerKind::Image:
                return match_numbered_marker(u, n, false, out);
            case MarkerKind::Aplus:
                return match_numbered_marker(u, n, true, out);
            case MarkerKind::Review:
                return match_review_marker(u, n, out);
            default:
                return false;
        }
    });
}

nb::str stripped_range(PyObject* line, Span span) {
    Span s = strip_span(line, span);
    return nb::steal<nb::str>(checked(PyUnicode_Substring(line, s.lo, s.hi)).release());
}

// Only a string can be the empty one; anything else goes on to be split.
bool is_empty_str(nb::handle s) {
    return PyUnicode_Check(s.ptr()) && PyUnicode_GET_LENGTH(s.ptr()) == 0;
}

// Adds "^L[:：]?$|^L[:：]" for the label L, the shape of a stop label and of
// a caller's label; false when L's characters ignoring case could change (the
// literal reader's rule) or there is no room.
bool add_label(LiteralPattern& pattern, PyObject* label) {
    return visit(label, [&](const auto* u, Py_ssize_t n) {
        if (n > static_cast<Py_ssize_t>(LiteralPattern::kMaxChars)) return false;
        Py_UCS4 text[LiteralPattern::kMaxChars];
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!is_uncased_char(u[i])) return false;
            text[i] = u[i];
        }
        std::size_t m = static_cast<std::size_t>(n);
        return pattern.add(true, LiteralPattern::ColonOrEnd, text, m) &&
               pattern.add(true, LiteralPattern::Colon, text, m);
    });
}

// `own`: the module's pattern is its own, as the caller found.
bool is_stop_label_line(nb::handle line, bool own) {
    if (PyUnicode_CheckExact(line.ptr()) && own) {
        // The module's pattern, one label's alternatives after another.
        static const LiteralPattern stop = [] {
            LiteralPattern p;
            for (PyObject* label :
                 {ID("现有表达"), ID("问题"), ID("依据"), ID("建议改为"), ID("改进建议"), ID("优化方案")})
                if (!add_label(p, label))
                    throw std::logic_error("the stop labels do not fit a literal pattern");
            return p;
        }();
        return search_literal_pattern(stop, line.ptr());
    }
    return !re_match(Pattern::stop_label_line, line).is_none();
}

bool is_stop_label_line(nb::handle line) {
    return is_stop_label_line(line,
                              PyUnicode_CheckExact(line.ptr()) && pattern_is_own(Pattern::stop_label_line));
}

constexpr Py_ssize_t kUndecided = PY_SSIZE_T_MIN;

// strip("\n".join(_trim_blank([first] + chunk[lo:hi]))) with the class's own
// _trim_blank, read in place when every value is a plain str (nothing then
// runs Python code); unset otherwise.
nb::object trimmed_value(PyObject* first, PyObject* chunk, Py_ssize_t lo, Py_ssize_t hi) {
    hi = std::min(hi, PyList_GET_SIZE(chunk));
    lo = std::min(lo, hi);
    std::vector<PyObject*> values;
    values.reserve(static_cast<std::size_t>(hi - lo) + 1);
    if (first) values.push_back(first);
    for (Py_ssize_t i = lo; i < hi; ++i) values.push_back(PyList_GET_ITEM(chunk, i));
    for (PyObject* v : values)
        if (!PyUnicode_CheckExact(v)) return nb::object();
    std::size_t start = 0, end = values.size();
    while (start < end && is_blank(values[start])) ++start;
    while (end > start && is_blank(values[end - 1])) --end;
    // _trim_blank gives its placeholder line when nothing is left.
    if (start == end) return S(ID("无"));
    nb::object kept = checked(PyTuple_New(static_cast<Py_ssize_t>(end - start)));
    for (std::size_t i = start; i < end; ++i) {
        Py_INCREF(values[i]);
        PyTuple_SET_ITEM(kept.ptr(), static_cast<Py_ssize_t>(i - start), values[i]);
    }
    return strip(checked(PyUnicode_Join(ID("\n"), kept.ptr())));
}

// _find_line(lines, "^L[:：]?$|^L[:：]") with L the escaped label, for a
// plain str label whose characters ignoring case cannot change (as the
// literal reader requires) and plain str lines, with the module's own re;
// kUndecided otherwise.
Py_ssize_t find_label_line(nb::handle lines, nb::handle label) {
    LiteralPattern pattern;
    if (!add_label(pattern, label.ptr())) return kUndecided;
    for (Py_ssize_t i = 0; i < size(lines); ++i) {
        PyObject* line = PyList_GET_ITEM(lines.ptr(), i);
        if (!PyUnicode_CheckExact(line)) return kUndecided;
        if (search_literal_pattern(pattern, line)) return i;
    }
    return -1;
}

// re.sub("^" + re.escape(label) + "[:：]\\s*", "", line) for plain strs: the
// line without the label, its colon and the white space after them.
nb::object without_label_prefix(nb::handle label, nb::handle line) {
    PyObject* l = label.ptr();
    PyObject* s = line.ptr();
    Py_ssize_t m = PyUnicode_GET_LENGTH(l), n = PyUnicode_GET_LENGTH(s);
    if (n <= m || PyUnicode_Tailmatch(s, l, 0, m, -1) != 1) return nb::borrow(line);
    Py_UCS4 colon = PyUnicode_READ_CHAR(s, m);
    if (colon != ':' && colon != 0xFF1A) return nb::borrow(line);
    Py_ssize_t k = m + 1;
    k = visit(s, [&](const auto* u, Py_ssize_t) { return skip_spaces(u, k, n); });
    return checked(PyUnicode_Substring(s, k, n));
}

// The competitor heading "卖点优劣势|卖点.*对比" backtracks over every "卖点"
// of a long line that has no "对比". Searched for without the pattern, it is
// linear: "卖点优劣势" anywhere, or a "卖点" followed by "对比" with no line
// feed between them ("." takes any other character; the CJK letters have no
// other case). Only for exact strings: anything else goes to the pattern and
// fails as it would.
bool is_selling_point_heading(nb::handle pattern) {
    return PyUnicode_CheckExact(pattern.ptr()) && equal(pattern, ID("卖点优劣势|卖点.*对比"));
}

Py_ssize_t find_in(nb::handle text, nb::handle needle, Py_ssize_t start, Py_ssize_t end) {
    Py_ssize_t at = PyUnicode_Find(text.ptr(), needle.ptr(), start, end, 1);
    if (at == -2) throw nb::python_error();
    return at;
}

bool has_selling_point_heading(nb::handle line) {
    nb::handle whole(ID("卖点优劣势")), lead(ID("卖点")), tail(ID("对比"));
    Py_ssize_t n = PyUnicode_GET_LENGTH(line.ptr());
    if (find_in(line, whole, 0, n) >= 0) return true;
    Py_ssize_t from = 0;
    while (from < n) {
        Py_ssize_t a = find_in(line, lead, from, n);
        if (a < 0) return false;
        Py_ssize_t feed = PyUnicode_FindChar(line.ptr(), '\n', a + 2, n, 1);
        if (feed == -2) throw nb::python_error();
        if (find_in(line, tail, a + 2, feed < 0 ? n : feed) >= 0) return true;
        if (feed < 0) return false;
        from = feed + 1;
    }
    return false;
}

// A caller's pattern searched for in lines: natively while the module's re
// is its own and the pattern is one the module can read (plain literals, or
// the competitor heading), else by the pattern the module's re compiles.
class LineSearch {
  public:
    // `own_re`: the module's re is its own, as the caller just found.
    LineSearch(nb::handle text, bool own_re) : text_(text) {
        if (own_re && PyUnicode_CheckExact(text.ptr())) {
            if (parse_literal_pattern(text.ptr(), &literal_)) {
                native_ = Native::Literal;
            } else if (is_selling_point_heading(text)) {
                native_ = Native::SellingPoint;
            }
        }
        // Compiled at once (a pattern the host refuses fails here, before
        // any line is read) unless the module reads it itself.
        if (native_ == Native::None) compiled_ = compile(text, true);
    }
    bool compiled() const { return compiled_.is_valid(); }
    // pattern.search(line) is not None. `own_re` is asked again after any
    // call into Python code (a compile or a search by the pattern).
    bool found_in(nb::handle line, bool& own_re) {
        if (own_re && native_ != Native::None && PyUnicode_CheckExact(line.ptr())) {
            if (native_ == Native::Literal) return search_literal_pattern(literal_, line.ptr());
            return has_selling_point_heading(line);
        }
        if (!compiled_.is_valid()) compiled_ = compile(text_, true);
        bool found = !pattern_search(compiled_, line).is_none();
        own_re = own_re && host_re_is_own();
        return found;
    }

  private:
    enum class Native { None, Literal, SellingPoint };
    nb::handle text_;
    Native native_ = Native::None;
    LiteralPattern literal_;
    nb::object compiled_;
};

// A marker group field: the capture stripped, "" when the group took no part.
nb::object stripped_group(nb::handle match, Py_ssize_t n) {
    nb::object g = group(match, n);
    if (g.is_none()) return S(ID(""));
    return strip(g);
}

}  // namespace

nb::object collect_marker_groups(nb::handle, nb::handle lines, nb::handle pattern) {
    // Matching runs no Python code for plain str lines, so the module's re
    // is looked at once; the first other line ends native matching, and the
    // pattern is compiled (by the module's re) only when it is needed.
    MarkerKind kind = host_re_is_own() ? marker_kind(pattern) : MarkerKind::None;
    nb::object compiled;
    if (kind == MarkerKind::None) compiled = compile(pattern, true);
    struct Found {
        Py_ssize_t line;
        nb::object marker, body;
    };
    std::vector<Found> found;
    for (Py_ssize_t i = 0; i < size(lines); ++i) {
        nb::object line = item(lines, i);
        if (!PyUnicode_CheckExact(line.ptr())) kind = MarkerKind::None;
        if (kind != MarkerKind::None) {
            MarkerMatch m;
            if (!match_marker(kind, line.ptr(), &m)) continue;
            found.push_back(
                {i, stripped_range(line.ptr(), m.marker),
                 m.has_body ? nb::object(stripped_range(line.ptr(), m.body)) : nb::object(S(ID("")))});
            continue;
        }
        if (!compiled.is_valid()) compiled = compile(pattern, true);
        nb::object m = pattern_match(compiled, line);
        if (m.is_none()) continue;
        nb::object body = match_lastindex(m) >= 2 ? stripped_group(m, 2) : nb::object(S(ID("")));
        found.push_back({i, stripped_group(m, 1), body});
    }
    Py_ssize_t n = size(lines);
    nb::list groups;
    for (size_t k = 0; k < found.size(); ++k) {
        Py_ssize_t s = found[k].line;
        Py_ssize_t e = k + 1 < found.size() ? found[k + 1].line : n;
        append(groups, nb::make_tuple(nb::int_(static_cast<Py_ssize_t>(k + 1)), found[k].marker,
                                      found[k].body, slice(lines, s + 1, e), nb::int_(s)));
    }
    return std::move(groups);
}

nb::object find_line(nb::handle, nb::handle lines, nb::handle pattern, nb::handle start) {
    Py_ssize_t begin = clamped_index(start);
    if (begin < 0) begin = 0;
    Py_ssize_t i = begin;
    // The callers' marker words and escaped labels are searched for
    // directly, in plain str lines, while the module's re is its own.
    bool own_re = host_re_is_own();
    LineSearch search(pattern, own_re);
    if (search.compiled()) own_re = own_re && host_re_is_own();
    for (; i < size(lines); ++i)
        if (search.found_in(item(lines, i), own_re)) return nb::int_(i);
    return nb::int_(-1);
}

nb::object extract_after_marker(nb::handle self, nb::handle lines, nb::handle start, nb::handle end,
                                nb::handle marker) {
    Py_ssize_t first = clamped_index(start);
    if (first < 0) return nb::list();
    Py_ssize_t stop = clamped_index(end);
    if (stop < 0) stop = size(lines);

    // The host raises IndexError for a start past the end, as list indexing does.
    nb::object line = nb::borrow(lines)[nb::int_(first)];
    nb::object prefix = concat(S(ID("^.*")), re_escape(marker), S(ID(R"([:：]?\s*)")));
    nb::object rest = strip(pattern_sub(compile(prefix, false), S(ID("")), line));

    nb::list result;
    if (length(rest) > 0 && !equal(rest, line)) append(result, rest);
    extend(result, slice(lines, first + 1, stop));
    return list_result(call_op(self, Op::trim_blank, result));
}

nb::object guess_title_lines(nb::handle, nb::handle lines) {
    for (Py_ssize_t i = 0; i < size(lines); ++i) {
        nb::object line = item(lines, i);
        if (length(line) >= kTitleMinLength && !re_search(Pattern::title_words, line).is_none())
            return list_of({line});
    }
    return nb::list();
}

nb::object strip_marker_lines(nb::handle, nb::handle lines, nb::handle patterns) {
    // Searched for as _find_line does. Only plain str patterns may be read
    // natively: compiling any other may run Python code, and then every
    // pattern is compiled up front.
    bool own_re = host_re_is_own();
    for (Py_ssize_t i = 0; own_re && i < size(patterns); ++i)
        own_re = PyUnicode_CheckExact(item(patterns, i).ptr());
    std::vector<nb::object> texts;
    std::vector<LineSearch> searches;
    texts.reserve(static_cast<std::size_t>(size(patterns)));
    searches.reserve(static_cast<std::size_t>(size(patterns)));
    bool compiled = false;
    for (Py_ssize_t i = 0; i < size(patterns); ++i) {
        // Kept whole while the searches use them, even if the list changes.
        texts.push_back(item(patterns, i));
        compiled = searches.emplace_back(texts.back(), own_re).compiled() || compiled;
    }
    if (compiled) own_re = own_re && host_re_is_own();
    nb::list kept;
    for (Py_ssize_t i = 0; i < size(lines); ++i) {
        nb::object line = item(lines, i);
        bool marked = false;
        for (LineSearch& search : searches) {
            if (search.found_in(line, own_re)) {
                marked = true;
                break;
            }
        }
        if (!marked) append(kept, line);
    }
    return std::move(kept);
}

nb::object strip_bullets(nb::handle, nb::handle lines) {
    nb::list out;
    // Decided again after a line that is not a plain str: its strip() may
    // run Python code.
    bool native = false, stale = true;
    for (Py_ssize_t i = 0; i < size(lines); ++i) {
        nb::object line = item(lines, i);
        if (stale) native = patterns_are_own({Pattern::leading_bullets, Pattern::leading_checks});
        stale = !PyUnicode_CheckExact(line.ptr());
        nb::object s;
        if (native && !stale) {
            s = without_leading_marks(line);
        } else {
            s = strip(re_sub(Pattern::leading_bullets, ID(""), line));
            s = strip(re_sub(Pattern::leading_checks, ID(""), s));
        }
        if (length(s) > 0) append(out, s);
    }
    return std::move(out);
}

nb::object to_pair_lines(nb::handle, nb::handle lines, nb::handle default_key) {
    // The first separator kind present decides, wherever it stands in the line.
    nb::list cells;
    for (Py_ssize_t i = 0; i < size(lines); ++i) {
        nb::object line = item(lines, i);
        if (is_empty_str(line)) continue;
        PyObject* sep = nullptr;
        for (PyObject* candidate : {ID("→"), ID("："), ID(":")}) {
            if (contains(line, candidate)) {
                sep = candidate;
                break;
            }
        }
        if (sep == nullptr) {
            append(cells, default_key);
            append(cells, line);
            continue;
        }
        nb::list parts = nb::steal<nb::list>(checked(PyUnicode_Split(line.ptr(), sep, 1)).release());
        nb::object key = strip(item(parts, 0));
        append(cells, length(key) > 0 ? key : nb::borrow(default_key));
        append(cells, strip(item(parts, 1)));
    }
    return std::move(cells);
}

nb::object chunk_value(nb::handle self, nb::handle chunk, nb::handle label) {
    // While the module's re and escape and the class's _find_line are their
    // own, the label line is searched for here, without building its
    // pattern; anything the search cannot decide takes the call.
    bool own_escape = PyUnicode_CheckExact(label.ptr()) && host_re_escape_is_own();
    Py_ssize_t index = own_escape && PyList_CheckExact(chunk.ptr()) && runs_own(self, Op::find_line)
                           ? find_label_line(chunk, label)
                           : kUndecided;
    nb::object escaped;
    if (index == kUndecided) {
        escaped = re_escape(label);
        nb::object label_line = concat(S(ID("^")), escaped, S(ID("[:：]?$|^")), escaped, S(ID("[:：]")));
        index = clamped_index(call_op(self, Op::find_line, chunk, label_line));
    }
    if (index < 0) return S(ID(""));

    Py_ssize_t n = size(chunk);
    Py_ssize_t end = n;
    // Plain str lines run no Python code here; the first other line makes
    // the pattern be looked at again.
    bool native_stop = false, stale = true;
    for (Py_ssize_t p = index + 1; p < n; ++p) {
        nb::object candidate = item(chunk, p);
        if (stale) native_stop = pattern_is_own(Pattern::stop_label_line);
        stale = !PyUnicode_CheckExact(candidate.ptr());
        if (stale ? is_stop_label_line(candidate) : is_stop_label_line(candidate, native_stop)) {
            end = p;
            break;
        }
    }

    nb::object line = nb::borrow(chunk)[nb::int_(index)];
    nb::object first;
    if (PyUnicode_CheckExact(label.ptr()) && PyUnicode_CheckExact(line.ptr()) && host_re_escape_is_own()) {
        first = strip(without_label_prefix(label, line));
    } else {
        if (!escaped.is_valid()) escaped = re_escape(label);
        nb::object prefix = concat(S(ID("^")), escaped, S(ID(R"([:：]\s*)")));
        first = strip(pattern_sub(compile(prefix, false), S(ID("")), line));
    }

    bool with_first = length(first) > 0 && !equal(first, line);
    if (PyList_CheckExact(chunk.ptr()) && runs_own(self, Op::trim_blank)) {
        nb::object text = trimmed_value(with_first ? first.ptr() : nullptr, chunk.ptr(), index + 1, end);
        if (text.is_valid()) return text;
    }
    nb::list values;
    if (with_first) append(values, first);
    extend(values, slice(chunk, index + 1, end));
    nb::list trimmed = list_result(call_op(self, Op::trim_blank, values));
    return strip(join(ID("\n"), trimmed));
}

nb::object table_key_values(nb::handle self, nb::handle lines) {
    nb::dict values;
    // The module's own _parse_pipe_row finds no row in a plain str without a
    // pipe: such lines are passed over without the call. A line that is
    // parsed may run Python code, so the check is made again after one.
    bool own_rows = false, stale = true;
    for (Py_ssize_t i = 0; i < size(lines); ++i) {
        if (stale) own_rows = runs_own(self, Op::parse_pipe_row);
        stale = false;
        nb::object line = item(lines, i);
        if (own_rows && PyUnicode_CheckExact(line.ptr()) &&
            PyUnicode_FindChar(line.ptr(), '|', 0, PyUnicode_GET_LENGTH(line.ptr()), 1) == -1)
            continue;
        stale = true;
        nb::object cells = call_op(self, Op::parse_pipe_row, line);
        if (cells.is_none()) continue;
        nb::list row = list_result(std::move(cells));
        if (size(row) < 2) continue;
        nb::object key = strip(item(row, 0));
        nb::object value = strip(join(ID(" | "), slice(row, 1, size(row))));
        if (length(key) == 0 || equal_text(key, ID("---")) || equal_text(key, ID("项目"))) continue;
        if (length(value) == 0) continue;
        // The value is a plain str (a join's result, stripped).
        if (pattern_is_own(Pattern::hyphen_line) ? match_hyphen_line(value.ptr())
                                                 : !re_match(Pattern::hyphen_line, value).is_none())
            continue;
        values[key] = value;
    }
    return std::move(values);
}

nb::object summary_from_suggestions(nb::handle, nb::handle lines) {
    nb::list kept;
    for (Py_ssize_t i = 0; i < size(lines); ++i) {
        nb::object line = item(lines, i);
        if (starts_with(line, ID("Bullet"))) append(kept, line);
    }
    if (size(kept) > 0) return std::move(kept);
    return list_of(
        {S(ID("按买家决策路径重排五点：先讲空间与安全，再讲差异化功能，最后用结构、灯光、收纳和安装预期支撑转"
              "化。"))});
}

nb::object short_value(nb::handle, nb::handle value, nb::handle limit) {
    nb::object s = PyUnicode_CheckExact(value.ptr()) && pattern_is_own(Pattern::white_space_run)
                       ? strip(replace_space_runs(value, ID(" ")))
                       : strip(re_sub(Pattern::white_space_run, ID(" "), value));
    Py_ssize_t cap = clamped_index(limit);
    if (length(s) <= cap) return s;
    // The host's slice semantics, so a limit below 1 behaves as s[:limit - 1].
    return concat(checked(PySequence_GetSlice(s.ptr(), 0, cap - 1)), ID("…"));
}

}  // namespace lustrane
