// The chart-UUID route: a request that names a saved chart is answered with
// the chart command, without reading any metadata.
#include <initializer_list>

#include "tolvane_common.hpp"

namespace tolvane {

namespace {

using tarvok_native::find_literal;
using tarvok_native::skip_spaces;
using tarvok_native::visit;

// Whether `text` holds one of the words: read in place for an exact str (what
// `word in text` finds), else by the host's `in`.
bool contains_any(nb::handle text, std::initializer_list<PyObject*> words) {
    // For an exact str, visit exposes the code units of both the text and the word, and
    // find_literal from offset 0 returning 0 or more means the word occurs. Any other text goes
    // through contains, so a str subclass's own __contains__ decides. The first word found ends
    // the loop; an empty word list gives false.
    PyObject* t = text.ptr();
    for (PyObject* word : words) {
        bool found = PyUnicode_CheckExact(t) ? visit(t,
                                                     [&](const auto* u, Py_ssize_t n) {
                                                         return visit(word, [&](const auto* w, Py_ssize_t m) {
                                                             return find_literal(u, n, 0, w, m) >= 0;
                                                         });
                                                     })
                                             : contains(text, word);
        if (found) return true;
    }
    return false;
}

// The module's own chart patterns, matched on the text's own characters.
// Each character test is the one the compiled pattern makes: CHART_REFERENCE
// is case-insensitive, where the host's matcher also takes U+0130 and U+0131
// for "i", U+017F for "s" and the Kelvin sign for "k" (so the letter classes
// hold those four as well), and \s is the host's white space.
template <typename T>
class ChartText {
  public:
    // Holds borrowed pointers only, so an instance must not outlive the visit callback that
    // supplied `units` from `text`'s own storage.
    ChartText(PyObject* text, const T* units, Py_ssize_t n) : text_(text), u_(units), n_(n) {}

    // findall(CHART_REFERENCE_PATTERN): group 1 of each match.
    void references(nb::list& out) const {
        // As findall does, a match resumes the scan at its end, so matches never overlap; a failed
        // start advances by one unit.
        for (Py_ssize_t at = 0; at < n_;) {
            Py_ssize_t begin, end;
            if (reference_at(at, begin, end)) {
                append(out, substring(begin, end));
                at = end;
            } else {
                ++at;
            }
        }
    }

    // findall(STANDARD_UUID_PATTERN): the whole of each match.
    void uuids(nb::list& out) const {
        // 8+4+4+4+12 hex digits plus four dashes make the fixed length of 36 used below.
        static constexpr int kGroups[] = {8, 4, 4, 4, 12};
        for (Py_ssize_t at = 0; at + 36 <= n_;) {
            // Stands in for the pattern's look-behind and look-ahead: the unit just before and
            // just after the 36 must not be a hex digit.
            bool ok = (at == 0 || !is_hex(at - 1)) && (at + 36 == n_ || !is_hex(at + 36));
            for (Py_ssize_t i = at, g = 0; ok && g < 5; ++g) {
                for (int k = 0; ok && k < kGroups[g]; ++k) ok = is_hex(i++);
                if (ok && g < 4) ok = at_char(i++) == '-';
            }
            if (ok) {
                append(out, substring(at, at + 36));
                at += 36;
            } else {
                ++at;
            }
        }
    }

  private:
    // Past the end this returns 0xFFFFFFFF, which no test here accepts, so every look-ahead may
    // run beyond n_ without reading outside the units.
    Py_UCS4 at_char(Py_ssize_t i) const { return i < n_ ? u_[i] : 0xFFFFFFFF; }
    bool is_hex(Py_ssize_t i) const {
        Py_UCS4 c = at_char(i);
        // `c | 0x20` folds ASCII upper case to lower, so 'A'..'F' pass. The UUID pattern has no
        // IGNORECASE, so no extra letters apply here.
        return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f' && c < 0x80);
    }
    static bool ascii_letter(Py_UCS4 c, char lower) {
        return c < 0x80 && (c | 0x20) == static_cast<Py_UCS4>(lower);
    }
    // A letter of the pattern under IGNORECASE.
    static bool letter(Py_UCS4 c, char lower) {
        // Of the four extra letters, only the two for "i" can occur in the words this class tests
        // ("chart", "uuid", "id").
        if (lower == 'i' && (c == 0x130 || c == 0x131)) return true;
        return ascii_letter(c, lower);
    }
    static bool alnum(Py_UCS4 c) {
        // The unsigned subtraction wraps values below '0' or 'a' to large numbers: for '/' (0x2F),
        // 0x2F - 0x30 wraps and fails `< 10u`.
        return (c < 0x80 && (c - '0' < 10u || (c | 0x20) - 'a' < 26u)) || c == 0x130 || c == 0x131 ||
               c == 0x17F || c == 0x212A;
    }
    bool word(Py_ssize_t at, const char* lower) const {
        for (; *lower; ++lower, ++at)
            if (!letter(at_char(at), *lower)) return false;
        return true;
    }
    Py_ssize_t spaces(Py_ssize_t at) const { return skip_spaces(u_, at, n_); }
    // [A-Za-z0-9][A-Za-z0-9_-]{5,127} at `at`, greedy: its end, or -1.
    Py_ssize_t identifier(Py_ssize_t at) const {
        if (!alnum(at_char(at))) return -1;
        Py_ssize_t end = at + 1;
        while (end - at - 1 < 127) {
            Py_UCS4 c = at_char(end);
            if (!alnum(c) && c != '_' && c != '-') break;
            ++end;
        }
        // Needs at least five units after the first. "abc12" (1+4) gives -1; "abc123" ends at
        // at+6. The run stops at 127 without checking what follows, as the pattern also allows.
        return end - at - 1 >= 5 ? end : -1;
    }
    // (?:图表|chart)\s*(?:uuid|id|编号)?\s*(?:为|是|[:：=#])?\s*(identifier) at
    // `at`. The optional parts are tried taken first, then left out, as the
    // matcher backtracks; a shorter run of white space changes nothing, as
    // none of the parts after it starts with white space.
    bool reference_at(Py_ssize_t at, Py_ssize_t& begin, Py_ssize_t& end) const {
        Py_UCS4 c = at_char(at);
        Py_ssize_t after;
        // U+56FE U+8868 are the two characters of 图表; "chart" is matched case-insensitively by
        // word.
        if (c == 0x56FE && at_char(at + 1) == 0x8868)
            after = at + 2;
        else if (word(at, "chart"))
            after = at + 5;
        else
            return false;
        Py_ssize_t key_at = spaces(after);
        Py_UCS4 k = at_char(key_at);
        // Only one key can match at a position, since the three start with different characters.
        // U+7F16 U+53F7 is 编号.
        Py_ssize_t key = word(key_at, "uuid")                             ? 4
                         : word(key_at, "id")                             ? 2
                         : (k == 0x7F16 && at_char(key_at + 1) == 0x53F7) ? 2
                                                                          : 0;
        // Example "chart id12345": taking "id" leaves "12345", one unit short, so the second pass
        // drops the key and returns "id12345".
        for (Py_ssize_t key_len : {key, Py_ssize_t(0)}) {
            Py_ssize_t sep_at = spaces(key_at + key_len);
            Py_UCS4 s = at_char(sep_at);
            // The separators are 为 (U+4E3A), 是 (U+662F), ':', the full-width colon U+FF1A, '=' and
            // '#'.
            bool sep = s == 0x4E3A || s == 0x662F || s == ':' || s == 0xFF1A || s == '=' || s == '#';
            for (Py_ssize_t sep_len : {Py_ssize_t(sep ? 1 : 0), Py_ssize_t(0)}) {
                Py_ssize_t id_at = spaces(sep_at + sep_len);
                Py_ssize_t id_end = identifier(id_at);
                if (id_end >= 0) {
                    begin = id_at;
                    end = id_end;
                    return true;
                }
                // With no separator there is nothing to leave out, so a second pass would repeat
                // the first.
                if (!sep) break;
            }
            // With no key, the second pass would repeat the first.
            if (key == 0) break;
        }
        return false;
    }
    nb::object substring(Py_ssize_t begin, Py_ssize_t end) const {
        // The offsets count code points, which match the unit offsets because visit yields one
        // unit per code point.
        return checked(PyUnicode_Substring(text_, begin, end));
    }

    PyObject* text_;
    const T* u_;
    Py_ssize_t n_;
};

// Appends match.group(group) of each match of the chart pattern `which` in
// `text`: the module's own pattern is matched here on a plain str; any other
// pattern (a caller's replacement) or text goes through the pattern's
// finditer.
void found_in(nb::list& candidates, Own which, nb::handle text) {
    // findall returns group 1 for the reference pattern and the whole match for the UUID pattern;
    // the host path below picks the same groups.
    bool reference = which == Own::chart_reference_pattern;
    // The native scan applies only to an exact str while the module still holds the pattern this
    // import compiled; a replaced pattern or a str subclass goes through finditer.
    if (PyUnicode_CheckExact(text.ptr()) && state().holds(which)) {
        // visit picks the str's storage width, and ChartText's T is deduced from it.
        visit(text.ptr(), [&](const auto* units, Py_ssize_t n) {
            ChartText chars(text.ptr(), units, n);
            if (reference)
                chars.references(candidates);
            else
                chars.uuids(candidates);
        });
        return;
    }
    for (nb::handle match : attr(attr_now(which), TARVOK_ID("finditer"))(text))
        candidates.append(attr(match, TARVOK_ID("group"))(reference ? 1 : 0));
}

nb::object extract_chart_uuids(nb::handle query) {
    require_exact_str(query, "query");
    nb::object normalized = nfkc(query, false);
    // If neither 图表 appears nor "chart" in the casefolded text, both scans are skipped, so a bare
    // UUID in such a query yields an empty list.
    if (!contains(normalized, TARVOK_ID("图表")) &&
        !contains(checked(PyObject_CallMethodNoArgs(normalized.ptr(), TARVOK_ID("casefold"))),
                  TARVOK_ID("chart")))
        return nb::list();
    nb::list candidates;
    // References are appended before UUIDs. "chart uuid" followed by a standard UUID is found by
    // both patterns, since the identifier class takes hex digits and dashes; deduplicate receives
    // both copies.
    found_in(candidates, Own::chart_reference_pattern, normalized);
    found_in(candidates, Own::standard_uuid_pattern, normalized);
    return deduplicate(candidates);
}

enum class Action { document, dry_run, structure, run };

Action chart_action(nb::handle query) {
    require_exact_str(query, "query");
    nb::object text = nfkc(query, true);
    // The first group that matches wins. "生成sql 不执行" gives dry_run because dry_run is checked
    // before structure.
    if (contains_any(text, {TARVOK_ID("chart-doc"), TARVOK_ID("api文档"), TARVOK_ID("调用文档"),
                            TARVOK_ID("查询文档")}))
        return Action::document;
    if (contains_any(text, {TARVOK_ID("dry-run"), TARVOK_ID("dry run"), TARVOK_ID("生成sql"),
                            TARVOK_ID("只生成sql"), TARVOK_ID("仅生成sql")}))
        return Action::dry_run;
    // Checked before the run words, so "不执行" wins over the "执行" inside it.
    if (contains_any(text, {TARVOK_ID("查询结构"), TARVOK_ID("获取结构"), TARVOK_ID("只看结构"),
                            TARVOK_ID("仅看结构"), TARVOK_ID("不执行")}))
        return Action::structure;
    if (contains_any(text, {TARVOK_ID("数据"), TARVOK_ID("结果"), TARVOK_ID("执行"), TARVOK_ID("分析"),
                            TARVOK_ID("导出"), TARVOK_ID("落盘"), TARVOK_ID("保存")}))
        return Action::run;
    // A request that names no action only reads the saved structure.
    return Action::structure;
}

PyObject* action_name(Action action) {
    switch (action) {
        case Action::document:
            return TARVOK_ID("document");
        case Action::dry_run:
            return TARVOK_ID("dry_run");
        case Action::run:
            return TARVOK_ID("run");
        default:
            return TARVOK_ID("structure");
    }
}

PyObject* action_disclosure(Action action) {
    switch (action) {
        case Action::run:
            return TARVOK_ID("本次执行图表保存的全部查询，并合并返回结果。");
        case Action::dry_run:
            return TARVOK_ID("本次只生成图表查询 SQL，不执行数据查询。");
        case Action::document:
            return TARVOK_ID("本次生成图表查询 API 调用文档，不执行数据查询。");
        default:
            return TARVOK_ID("本次只获取图表保存的查询结构，不执行数据查询。");
    }
}

nb::object chart_command(nb::handle uuid, Action action) {
    // Example: uuid "abc123" with run gives "tarvok query chart --uuid abc123 --run --pretty";
    // with document, "tarvok query chart-doc --uuid abc123 --pretty".
    nb::list words;
    append(words, TARVOK_ID("tarvok"));
    append(words, TARVOK_ID("query"));
    append(words, action == Action::document ? TARVOK_ID("chart-doc") : TARVOK_ID("chart"));
    append(words, TARVOK_ID("--uuid"));
    append(words, uuid);
    if (action == Action::run) append(words, TARVOK_ID("--run"));
    if (action == Action::dry_run) append(words, TARVOK_ID("--dry-run"));
    append(words, TARVOK_ID("--pretty"));
    // PyUnicode_Join needs every word to be a str, so a non-str uuid raises TypeError here.
    return joined(TARVOK_ID(" "), words);
}

nb::list texts(std::initializer_list<PyObject*> items) {
    nb::list result;
    for (PyObject* item : items) append(result, item);
    return result;
}

nb::dict build_chart_query_contract(nb::handle query, nb::handle chart_uuids) {
    require_exact_str(query, "query");
    // The view starts with the fields of the planned case; the clarify branch below overwrites the
    // reason, message and next-action keys.
    nb::dict view;
    put(view, TARVOK_ID("dataset_name_zh"), TARVOK_ID("图表保存查询"));
    put(view, TARVOK_ID("dimensions"), nb::list());
    put(view, TARVOK_ID("metrics"), nb::list());
    put(view, TARVOK_ID("platform_semantic_members"), nb::list());
    put(view, TARVOK_ID("platform_filter_state"), TARVOK_ID("not_requested"));
    put(view, TARVOK_ID("clarification_reason_codes"), nb::list());
    put(view, TARVOK_ID("clarification_messages_zh"), nb::list());
    put(view, TARVOK_ID("next_action"), TARVOK_ID("run_chart_query"));
    nb::dict execution;
    put(execution, TARVOK_ID("user_visible"), false);
    nb::dict answer;
    nb::str status = nb::borrow<nb::str>(TARVOK_ID("planned"));

    // Unless there is exactly one entry, no command is built; the entries are only listed as
    // candidates for the user to choose from.
    if (length(chart_uuids) != 1) {
        status = nb::borrow<nb::str>(TARVOK_ID("clarify_required"));
        put(view, TARVOK_ID("clarification_reason_codes"), texts({TARVOK_ID("chart_uuid_identity")}));
        put(view, TARVOK_ID("clarification_messages_zh"),
            texts({TARVOK_ID("检测到多个图表 UUID，需要确认本次只查询其中一个。")}));
        put(view, TARVOK_ID("next_action"), TARVOK_ID("clarify_chart_uuid"));
        put(execution, TARVOK_ID("chart_uuid_candidates"), to_list(chart_uuids));
        put(answer, TARVOK_ID("required_disclosures_zh"),
            texts({TARVOK_ID("需要说明检测到多个图表 UUID。")}));
        put(answer, TARVOK_ID("forbidden_outputs_zh"),
            texts({TARVOK_ID("不得静默选择其中一个图表 UUID 执行。")}));
    } else {
        // Requires chart_uuids to support indexing; its first item is used as is.
        nb::object uuid = checked(PySequence_GetItem(chart_uuids.ptr(), 0));
        Action action = chart_action(query);
        put(execution, TARVOK_ID("chart_uuid"), uuid);
        put(execution, TARVOK_ID("chart_action"), action_name(action));
        put(execution, TARVOK_ID("query_command"), chart_command(uuid, action));
        // Both flags follow the action, so at most one of run and dry_run is true.
        put(execution, TARVOK_ID("run"), action == Action::run);
        put(execution, TARVOK_ID("dry_run"), action == Action::dry_run);
        put(answer, TARVOK_ID("required_disclosures_zh"),
            texts({action_disclosure(action),
                   TARVOK_ID("图表包含多条查询时必须遍历全部查询，并按 _query_index 区分来源。"),
                   TARVOK_ID("查询范围受当前认证账号权限约束。")}));
        put(answer, TARVOK_ID("forbidden_outputs_zh"),
            texts({TARVOK_ID("不得把图表 UUID 查询改写为普通数据集查询。"),
                   TARVOK_ID("不得只读取第一条查询后把局部结果表述为完整图表结果。"),
                   TARVOK_ID("不得在本地累加明细行替代服务端返回的小计或总计。")}));
    }
    put(answer, TARVOK_ID("technical_identifiers_user_visible"), false);
    put(answer, TARVOK_ID("user_visible_language"), TARVOK_ID("zh-CN"));

    // No metadata is read on this route, so the metadata source and version are both empty.
    nb::str empty = nb::borrow<nb::str>(TARVOK_ID(""));
    return new_model_contract(TARVOK_ID("chart_uuid"), TARVOK_ID("not_required"), empty, empty, status, view,
                              answer, execution);
}

}  // namespace

// Non-static entry points let other units call this import's functions directly, as ModuleFunction
// does.
nb::object chart_uuids(nb::handle query) {
    return extract_chart_uuids(query);
}

nb::object chart_query_contract(nb::handle query, nb::handle uuids) {
    return build_chart_query_contract(query, uuids);
}

void bind_chart_tables(nb::module_& m) {
    nb::object re = mod_attr(TARVOK_ID("re"));
    // ChartText reproduces this pattern character by character, so a change to either must be made
    // in both; found_in uses the native scan only while the module holds this object.
    m.attr("CHART_REFERENCE_PATTERN") = attr(re, TARVOK_ID("compile"))(
        "(?:图表|chart)\\s*(?:uuid|id|编号)?\\s*(?:为|是|[:：=#])?\\s*([A-Za-z0-9][A-Za-z0-9_-]{5,127})",
        attr(re, TARVOK_ID("IGNORECASE")));
    m.attr("STANDARD_UUID_PATTERN") = attr(re, TARVOK_ID("compile"))(
        "(?<![0-9A-Fa-f])[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-"
        "[0-9A-Fa-f]{12}(?![0-9A-Fa-f])");
}

void bind_chart(nb::module_& m) {
    // bound ties each call to the State of the import that ran this binding. none() lets None
    // through to require_exact_str.
    m.def("_extract_chart_uuids", bound(&extract_chart_uuids), "query"_a.none(),
          "The chart references of a request that names a chart, in text order, deduplicated.");
    m.def("_chart_action",
          bound(+[](nb::handle query) { return nb::borrow(action_name(chart_action(query))); }),
          "query"_a.none(),
          "What the request wants done with the chart: document, dry_run, structure or run.");
    m.def("_build_chart_query_contract", bound(&build_chart_query_contract), "query"_a.none(),
          "chart_uuids"_a.none(), "The chart-mode model contract for the extracted chart references.");
}

}  // namespace tolvane
