// The chart-UUID route: a request that names a saved chart is answered with
// the chart command, without reading any metadata.
#include <nanobind/stl/string.h>

#include <initializer_list>
#include <string>

#include "tolvane_common.hpp"

namespace tolvane {

namespace {

// Keyword lists of the action decision, matched against case-folded text.
const std::initializer_list<const char*> kDocumentWords = {"api文档", "调用文档", "查询文档"};
const std::initializer_list<const char*> kSqlWords = {"生成sql", "只生成sql", "仅生成sql"};
const std::initializer_list<const char*> kStructureWords = {"查询结构", "获取结构", "只看结构", "仅看结构",
                                                            "不执行"};
const std::initializer_list<const char*> kRunWords = {"数据", "结果", "执行", "分析", "导出", "落盘", "保存"};

bool contains_any(nb::handle text, std::initializer_list<const char*> words) {
    for (const char* word : words)
        if (contains(text, word)) return true;
    return false;
}

// Appends match.group(group) of each match of `pattern` in `text`. The
// module's own patterns have one group that always takes part, or none, so
// findall gives the same strs without a match object per match.
void found_in(nb::list& candidates, nb::handle pattern, nb::handle own, nb::handle text, int group) {
    if (pattern.is(own)) {
        nb::object found = attr(pattern, "findall")(text);
        if (PyList_CheckExact(found.ptr())) {
            tarvok_native::extend(candidates, found);
            return;
        }
    }
    for (nb::handle match : attr(pattern, "finditer")(text)) candidates.append(attr(match, "group")(group));
}

nb::object extract_chart_uuids(nb::handle query) {
    require_exact_str(query, "query");
    nb::object normalized = nfkc(query, false);
    if (!contains(normalized, "图表") &&
        !contains(checked(PyObject_CallMethodNoArgs(normalized.ptr(), interned("casefold"))), "chart"))
        return nb::list();
    nb::list candidates;
    State& own = state();
    found_in(candidates, mod_attr("CHART_REFERENCE_PATTERN"), own.chart_reference_pattern, normalized, 1);
    found_in(candidates, mod_attr("STANDARD_UUID_PATTERN"), own.standard_uuid_pattern, normalized, 0);
    return deduplicate(candidates);
}

std::string chart_action(nb::handle query) {
    require_exact_str(query, "query");
    nb::object text = nfkc(query, true);
    if (contains(text, "chart-doc") || contains_any(text, kDocumentWords)) return "document";
    if (contains(text, "dry-run") || contains(text, "dry run") || contains_any(text, kSqlWords))
        return "dry_run";
    // Checked before the run words, so "不执行" wins over the "执行" inside it.
    if (contains_any(text, kStructureWords)) return "structure";
    if (contains_any(text, kRunWords)) return "run";
    return "structure";
}

const char* action_disclosure(const std::string& action) {
    if (action == "run") return "本次执行图表保存的全部查询，并合并返回结果。";
    if (action == "dry_run") return "本次只生成图表查询 SQL，不执行数据查询。";
    if (action == "document") return "本次生成图表查询 API 调用文档，不执行数据查询。";
    return "本次只获取图表保存的查询结构，不执行数据查询。";
}

nb::object chart_command(nb::handle uuid, const std::string& action) {
    nb::list words;
    append(words, text("tarvok"));
    append(words, text("query"));
    append(words, text(action == "document" ? "chart-doc" : "chart"));
    append(words, text("--uuid"));
    append(words, uuid);
    if (action == "run") append(words, text("--run"));
    if (action == "dry_run") append(words, text("--dry-run"));
    append(words, text("--pretty"));
    return checked(PyUnicode_Join(interned(" "), words.ptr()));
}

nb::list texts(std::initializer_list<const char*> items) {
    nb::list result;
    for (const char* item : items) append(result, text(item));
    return result;
}

nb::dict build_chart_query_contract(nb::handle query, nb::handle chart_uuids) {
    require_exact_str(query, "query");
    nb::dict view;
    put(view, "dataset_name_zh", "图表保存查询");
    put(view, "dimensions", nb::list());
    put(view, "metrics", nb::list());
    put(view, "platform_semantic_members", nb::list());
    put(view, "platform_filter_state", "not_requested");
    put(view, "clarification_reason_codes", nb::list());
    put(view, "clarification_messages_zh", nb::list());
    put(view, "next_action", "run_chart_query");
    nb::dict execution;
    put(execution, "user_visible", false);
    nb::dict answer;
    nb::str status = str_text("planned");

    if (length(chart_uuids) != 1) {
        status = str_text("clarify_required");
        put(view, "clarification_reason_codes", texts({"chart_uuid_identity"}));
        put(view, "clarification_messages_zh", texts({"检测到多个图表 UUID，需要确认本次只查询其中一个。"}));
        put(view, "next_action", "clarify_chart_uuid");
        put(execution, "chart_uuid_candidates", to_list(chart_uuids));
        put(answer, "required_disclosures_zh", texts({"需要说明检测到多个图表 UUID。"}));
        put(answer, "forbidden_outputs_zh", texts({"不得静默选择其中一个图表 UUID 执行。"}));
    } else {
        nb::object uuid = checked(PySequence_GetItem(chart_uuids.ptr(), 0));
        std::string action = chart_action(query);
        put(execution, "chart_uuid", uuid);
        put(execution, "chart_action", action);
        put(execution, "query_command", chart_command(uuid, action));
        put(execution, "run", action == "run");
        put(execution, "dry_run", action == "dry_run");
        answer["required_disclosures_zh"] = texts(
            {action_disclosure(action), "图表包含多条查询时必须遍历全部查询，并按 _query_index 区分来源。",
             "查询范围受当前认证账号权限约束。"});
        answer["forbidden_outputs_zh"] = texts({"不得把图表 UUID 查询改写为普通数据集查询。",
                                                "不得只读取第一条查询后把局部结果表述为完整图表结果。",
                                                "不得在本地累加明细行替代服务端返回的小计或总计。"});
    }
    put(answer, "technical_identifiers_user_visible", false);
    put(answer, "user_visible_language", "zh-CN");

    nb::str empty = str_text("");
    return new_model_contract("chart_uuid", str_text("not_required"), empty, empty, status, view, answer,
                              execution);
}

}  // namespace

void bind_chart_tables(nb::module_& m) {
    nb::object re = mod_attr("re");
    std::shared_ptr<State> own = binding_state();
    own->chart_reference_pattern = attr(re, "compile")(
        "(?:图表|chart)\\s*(?:uuid|id|编号)?\\s*(?:为|是|[:：=#])?\\s*([A-Za-z0-9][A-Za-z0-9_-]{5,127})",
        attr(re, "IGNORECASE"));
    own->standard_uuid_pattern = attr(re, "compile")(
        "(?<![0-9A-Fa-f])[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-"
        "[0-9A-Fa-f]{12}(?![0-9A-Fa-f])");
    m.attr("CHART_REFERENCE_PATTERN") = own->chart_reference_pattern;
    m.attr("STANDARD_UUID_PATTERN") = own->standard_uuid_pattern;
}

void bind_chart(nb::module_& m) {
    m.def("_extract_chart_uuids", bound(&extract_chart_uuids), "query"_a.none(),
          "The chart references of a request that names a chart, in text order, deduplicated.");
    m.def("_chart_action", bound(+[](nb::handle query) { return chart_action(query); }), "query"_a.none(),
          "What the request wants done with the chart: document, dry_run, structure or run.");
    m.def("_build_chart_query_contract", bound(&build_chart_query_contract), "query"_a.none(),
          "chart_uuids"_a.none(), "The chart-mode model contract for the extracted chart references.");
}

}  // namespace tolvane
