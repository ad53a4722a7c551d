// The seven per-question inferrers: they recover a question's subsections
// from an answer that did not use the numbered headings. Table subsections
// get flat row-major cells, exactly one schema width per row.
#include <algorithm>
#include <utility>
#include <vector>

#include "lustrane.hpp"
#include "lustrane_inference.hpp"

namespace lustrane {

namespace {

// One marker found by the collect_marker_groups operation: index is its number as that operation
// gives it, chunk holds the lines under it that value_of reads labelled values from, and start is
// the line where the group begins, which bounds the overview before the first group.
struct MarkerGroup {
    nb::object index;
    nb::object marker;
    nb::object body;
    nb::list chunk;
    Py_ssize_t start;
};

// The groups of _collect_marker_groups, read as (index, marker, body, chunk, start).
std::vector<MarkerGroup> marker_groups(nb::handle self, nb::handle lines, PyObject* pattern) {
    // Each element becomes a tuple through PySequence_Tuple, so any five-item sequence is
    // accepted; any other length raises ValueError before later groups are read.
    nb::list raw = list_result(call_op(self, Op::collect_marker_groups, lines, pattern));
    std::vector<MarkerGroup> groups;
    for (Py_ssize_t i = 0; i < size(raw); ++i) {
        nb::tuple g = nb::steal<nb::tuple>(checked(PySequence_Tuple(item(raw, i).ptr())).release());
        if (g.size() != 5) throw nb::value_error("a marker group has five fields");
        groups.push_back({nb::borrow(g[0]), nb::borrow(g[1]), nb::borrow(g[2]), list_result(nb::borrow(g[3])),
                          clamped_index(g[4])});
    }
    return groups;
}

// Searches from line `start`; callers read a negative result as not found and test it with >= 0.
Py_ssize_t find(nb::handle self, nb::handle lines, PyObject* pattern, Py_ssize_t start = 0) {
    return clamped_index(call_op(self, Op::find_line, lines, pattern, nb::int_(start)));
}

// The value under `label` in a group's chunk, passed through str_result_or_empty so callers can
// test it with length().
nb::str value_of(nb::handle self, nb::handle chunk, PyObject* label) {
    return str_result_or_empty(call_op(self, Op::chunk_value, chunk, label));
}

nb::str shortened(nb::handle self, nb::handle value) {
    return str_result_or_empty(call_op(self, Op::short_value, value));
}

// The first of `values` that is not empty, or "".
nb::object first_non_empty(std::initializer_list<nb::handle> values) {
    // Example: ("", "a", "b") gives "a"; the argument order is the order of preference.
    for (nb::handle v : values) {
        if (length(v) > 0) return nb::borrow(v);
    }
    return S(ID(""));
}

void append_all(nb::handle list, std::initializer_list<nb::handle> values) {
    for (nb::handle v : values) append(list, v);
}

// "P" followed by n in decimal: 0 gives "P0", 3 gives "P3".
nb::object priority_label(Py_ssize_t n) {
    return concat(S(ID("P")), decimal(n));
}

// The text of a map entry, "" when missing (pipe-row values are strings).
nb::object entry(nb::handle values, PyObject* key) {
    nb::object v = dict_get(values, key);
    // A key that is present with the value None also reads as "".
    if (v.is_none()) return S(ID(""));
    return v;
}

nb::object joined_stripped(nb::handle lines) {
    return strip(join(ID("\n"), lines));
}

// Images and A+ modules share one plan; these are what differ.
struct GroupTableStyle {
    PyObject* marker_pattern;
    // Tried in order; the first label whose value is not empty fills the suggestion cell.
    std::initializer_list<PyObject*> suggestion_labels;
    PyObject* summary;
    // Chooses how the first cell and the target cell of each issue row are built.
    bool aplus;
};

// Returns {} when no marker group is found; otherwise keys 1 to 4 hold the lines before the first
// group, one five-cell issue row per group, one three-cell priority row per group, and the style's
// one-line summary.
nb::object infer_group_tables(nb::handle self, nb::handle lines, const GroupTableStyle& style) {
    std::vector<MarkerGroup> groups = marker_groups(self, lines, style.marker_pattern);
    if (groups.empty()) return nb::dict();

    nb::list overview = slice(lines, 0, groups.front().start);
    nb::list issues;
    nb::list priorities;
    for (const MarkerGroup& g : groups) {
        nb::object first_cell;
        nb::object target;
        if (style.aplus) {
            // A+: marker and body joined by a space and stripped; the target cell is a fixed text.
            first_cell = strip(concat(g.marker, S(ID(" ")), g.body));
            target = S(ID("补充关键信息并增强购买信任"));
        } else {
            // Images: whitespace runs are removed from the marker, with the native
            // replace_space_runs only when the marker is an exact str and the pattern is the
            // module's own, and otherwise with re_sub on the same pattern.
            first_cell = PyUnicode_CheckExact(g.marker.ptr()) && pattern_is_own(Pattern::white_space_run)
                             ? replace_space_runs(g.marker, ID(""))
                             : re_sub(Pattern::white_space_run, ID(""), g.marker);
            target = truthy(g.body) ? g.body : nb::object(S(ID("图片信息表达")));
        }
        nb::object problem = value_of(self, g.chunk, ID("问题"));
        nb::object basis = value_of(self, g.chunk, ID("依据"));
        nb::object suggestion = S(ID(""));
        // If every label gives "", suggestion keeps the last empty value.
        for (PyObject* label : style.suggestion_labels) {
            suggestion = value_of(self, g.chunk, label);
            if (length(suggestion) > 0) break;
        }
        append_all(issues, {first_cell, target, problem, basis, suggestion});

        // Rank is the group number minus one, capped at 3: group 1 gives P0, group 3 gives P2, and
        // group 4 and every later group give P3. The third cell is the shortened suggestion, or
        // the problem when the suggestion is empty.
        Py_ssize_t rank = clamped_index(g.index) - 1;
        append_all(priorities, {priority_label(rank < 3 ? rank : 3), first_cell,
                                shortened(self, first_non_empty({suggestion, problem}))});
    }
    nb::dict out;
    out[nb::int_(1)] = overview;
    out[nb::int_(2)] = issues;
    out[nb::int_(3)] = priorities;
    out[nb::int_(4)] = list_of({S(style.summary)});
    return std::move(out);
}

}  // namespace

nb::object infer_title_sections(nb::handle self, nb::handle lines) {
    Py_ssize_t n = size(lines);
    Py_ssize_t current_idx = find(self, lines, ID("当前标题"));
    Py_ssize_t analysis_idx =
        find(self, lines, ID("分析结果|问题逐项分析|维度"), current_idx >= 0 ? current_idx : 0);
    Py_ssize_t suggest_idx =
        find(self, lines, ID("综合建议标题|建议优化标题"), analysis_idx >= 0 ? analysis_idx : 0);
    Py_ssize_t logic_idx =
        find(self, lines, ID("优化点说明|优化核心逻辑|优化说明"), suggest_idx >= 0 ? suggest_idx : 0);

    // Title lines come from between the current-title heading and the analysis heading; when that
    // yields nothing, guess_title_lines picks them from the whole answer.
    nb::list current = list_result(call_op(self, Op::extract_after_marker, lines, nb::int_(current_idx),
                                           nb::int_(analysis_idx), S(ID("当前标题"))));
    if (size(current) == 0) {
        current = list_result(call_op(self, Op::guess_title_lines, lines));
    }

    Py_ssize_t issue_start = analysis_idx >= 0 ? analysis_idx + 1 : 0;
    Py_ssize_t issue_end = suggest_idx >= 0 ? suggest_idx : n;
    nb::list issue_headers =
        list_of({S(ID("分析结果")), S(ID("维度")), S(ID("问题")), S(ID("依据")), S(ID("建议改为"))});
    nb::list issues = list_result(
        call_op(self, Op::drop_known_headers, slice(lines, issue_start, issue_end), issue_headers));

    Py_ssize_t suggestion_end = logic_idx >= 0 ? logic_idx : n;
    // With no suggestion heading the start equals the end, so this subsection is empty and is left
    // out.
    Py_ssize_t suggestion_start = suggest_idx >= 0 ? suggest_idx + 1 : suggestion_end;
    nb::list suggestions =
        list_result(call_op(self, Op::strip_marker_lines, slice(lines, suggestion_start, suggestion_end),
                            list_of({S(ID("综合建议标题")), S(ID("建议优化标题"))})));

    // Empty when there is no logic heading, and key 4 is then left out.
    nb::list logic_lines = logic_idx >= 0 ? slice(lines, logic_idx + 1, n) : nb::list();
    nb::list unbulleted = list_result(call_op(self, Op::strip_bullets, logic_lines));
    nb::list logic = list_result(
        call_op(self, Op::to_pair_lines, unbulleted, keyword(ID("default_key"), S(ID("优化点")))));

    nb::dict out;
    const std::pair<long, nb::list*> keyed[] = {{1, &current}, {2, &issues}, {3, &suggestions}, {4, &logic}};
    for (const auto& [key, list] : keyed) {
        if (size(*list) > 0) out[nb::int_(key)] = *list;
    }
    return std::move(out);
}

// Returns {} without groups; otherwise each group adds two cells (heading, current text) to key 1,
// five to key 2 and two to key 3. Example: group 2 with body "Size" gives the heading "Bullet
// 2：Size".
nb::object infer_bullet_sections(nb::handle self, nb::handle lines) {
    std::vector<MarkerGroup> groups = marker_groups(self, lines, bullet_markers());
    if (groups.empty()) return nb::dict();

    nb::list current;
    nb::list issues;
    nb::list suggestions;
    for (const MarkerGroup& g : groups) {
        nb::object title = truthy(g.body) ? g.body : g.marker;
        nb::object number = str_of(g.index);
        nb::object label = concat(S(ID("Bullet ")), number);
        nb::object heading = concat(label, S(ID("：")), title);

        nb::object current_expr = value_of(self, g.chunk, ID("现有表达"));
        nb::object problem = value_of(self, g.chunk, ID("问题"));
        // With no labelled problem, the first two chunk lines joined by newlines stand in.
        if (length(problem) == 0) problem = joined_stripped(slice(g.chunk, 0, 2));
        nb::object basis = value_of(self, g.chunk, ID("依据"));
        nb::object suggestion = value_of(self, g.chunk, ID("建议改为"));

        append_all(current, {heading, current_expr});
        append_all(issues, {label, S(ID("表达与决策路径不匹配")), problem, basis, suggestion});
        append_all(suggestions, {heading, suggestion});
    }

    // Key 4 takes every line after the first summary heading in the whole answer; when there is
    // none, or nothing follows it, summary_from_suggestions builds it from the flat suggestion
    // cells.
    Py_ssize_t summary_start =
        clamped_index(call_op(self, Op::find_line, lines, S(ID("综合优化|优化优先级|核心逻辑"))));
    nb::list summary = summary_start >= 0 ? slice(lines, summary_start + 1, size(lines)) : nb::list();
    if (size(summary) == 0) {
        summary = list_result(call_op(self, Op::summary_from_suggestions, suggestions));
    }

    nb::dict out;
    out[nb::int_(1)] = current;
    out[nb::int_(2)] = issues;
    out[nb::int_(3)] = suggestions;
    out[nb::int_(4)] = summary;
    return std::move(out);
}

// Images try 建议改为 then 优化方案 for the suggestion and build the first cell by removing whitespace
// from the marker.
nb::object infer_image_sections(nb::handle self, nb::handle lines) {
    PyObject* summary =
        ID("围绕买家决策疑问重建图片顺序：先讲清产品结构，再解释功能细节，最后用尺寸、安装和变体信息降低购买"
           "不确定性"
           "。");
    return infer_group_tables(self, lines,
                              {image_markers(), {ID("建议改为"), ID("优化方案")}, summary, false});
}

// A+ tries three suggestion labels and builds the first cell from marker and body.
nb::object infer_aplus_sections(nb::handle self, nb::handle lines) {
    return infer_group_tables(self, lines,
                              {aplus_markers(),
                               {ID("建议改为"), ID("改进建议"), ID("优化方案")},
                               ID("A+ 不应只复述参数，应承担场景代入、细节证明和风险消除的作用，"
                                  "让买家在下单前确认尺寸、功能、安装与耐用性。"),
                               true});
}

// Returns {} without points; otherwise each point adds a two-cell summary pair and a six-cell
// issue row, and a three-cell priority row when judged high risk.
nb::object infer_review_sections(nb::handle self, nb::handle lines) {
    std::vector<MarkerGroup> points = marker_groups(self, lines, review_markers());
    if (points.empty()) return nb::dict();

    nb::list summary_pairs;
    nb::list issues;
    nb::list priorities;
    Py_ssize_t priority_index = 0;
    for (const MarkerGroup& p : points) {
        nb::object title = strip(p.marker);
        nb::object values = call_op(self, Op::table_key_values, p.chunk);
        nb::object review = entry(values, ID("评论"));
        nb::object problem = entry(values, ID("问题"));
        nb::object basis = entry(values, ID("依据"));
        nb::object suggestion = first_non_empty({entry(values, ID("建议改为")), entry(values, ID("建议"))});

        // High risk when the title has ⚠, the joined chunk has 抱怨, or the review value has 负向;
        // this picks the risk and impact cells.
        bool high = contains(title, ID("⚠")) || contains(join(ID("\n"), p.chunk), ID("抱怨")) ||
                    contains(review, ID("负向"));
        nb::object risk = S(high ? ID("高") : ID("中"));
        nb::object impact = S(high ? ID("差评与退货风险") : ID("转化信任与卖点强化"));

        append_all(summary_pairs, {title, first_non_empty({review, problem, basis})});
        append_all(issues, {title, risk, impact, first_non_empty({review, basis}), problem, suggestion});
        // Priority labels count only high-risk points: the first is P0 and the next P1, whatever
        // their position among all points.
        if (high) {
            append_all(priorities, {priority_label(priority_index), title,
                                    shortened(self, first_non_empty({suggestion, problem}))});
            ++priority_index;
        }
    }

    // No high-risk point: the first three issue rows (six cells each) lead.
    if (size(priorities) == 0) {
        // 18 cells are three six-cell rows; r takes 0, 6 and 12, and each row keeps its title
        // (cell 0) and shortened suggestion (cell 5). Example: two points give 12 cells and the
        // rows P0 and P1.
        Py_ssize_t limit = size(issues) < 18 ? size(issues) : 18;
        for (Py_ssize_t r = 0; r < limit; r += 6) {
            append_all(priorities,
                       {priority_label(r / 6), item(issues, r), shortened(self, item(issues, r + 5))});
        }
    }

    nb::dict out;
    out[nb::int_(1)] = summary_pairs;
    out[nb::int_(2)] = issues;
    out[nb::int_(3)] = priorities;
    out[nb::int_(4)] = list_of(
        {S(ID("评论优化的核心是放大真实优势，同时把已暴露的安装、五金、耐用性和抽屉体验风险提前解释清楚，"
              "降低期望落差。"))});
    return std::move(out);
}

// The six headings map to sections 1 to 6 by their place in this list; each section runs from the
// line after its heading to the next found heading in line order, or to the end.
nb::object infer_competitor_sections(nb::handle self, nb::handle lines) {
    nb::list markers;
    // The subsection headings, in subsection order.
    for (PyObject* heading : {ID("产品定位"), ID("核心参数|参数全面对比"), ID("卖点优劣势|卖点.*对比"),
                              ID("评论口碑|口碑关键对比"), ID("竞品差距|机会点"), ID("综合结论")})
        append(markers, heading);

    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> found;  // (section, heading line)
    for (Py_ssize_t s = 0; s < size(markers); ++s) {
        Py_ssize_t idx = clamped_index(call_op(self, Op::find_line, lines, item(markers, s)));
        if (idx >= 0) found.emplace_back(s + 1, idx);
    }
    if (found.empty()) return nb::dict();
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });

    nb::dict out;
    for (size_t k = 0; k < found.size(); ++k) {
        Py_ssize_t end = k + 1 < found.size() ? found[k + 1].second : size(lines);
        nb::list stretch = slice(lines, found[k].second + 1, end);
        // Lines matching any of the six headings are removed, and a section left empty is not
        // written.
        nb::list kept = list_result(call_op(self, Op::strip_marker_lines, stretch, markers));
        if (size(kept) > 0) out[nb::int_(found[k].first)] = kept;
    }
    return std::move(out);
}

nb::object infer_overall_sections(nb::handle self, nb::handle lines) {
    Py_ssize_t n = size(lines);
    Py_ssize_t overall_idx = find(self, lines, ID("^整体$"));
    Py_ssize_t problem_idx = find(self, lines, ID("^问题$"));
    Py_ssize_t basis_idx = find(self, lines, ID("^依据$"));
    Py_ssize_t suggestion_idx = find(self, lines, ID("^建议改为"));
    Py_ssize_t detail_idx = find(self, lines, ID("改动要点|优化核心逻辑"));

    nb::list core = overall_idx >= 0 && problem_idx > overall_idx
                        ? slice(lines, overall_idx + 1, problem_idx)
                        : slice(lines, 0, problem_idx > 1 ? problem_idx : 1);
    nb::list problem =
        problem_idx >= 0 && basis_idx > problem_idx ? slice(lines, problem_idx + 1, basis_idx) : nb::list();
    nb::list basis = basis_idx >= 0 && suggestion_idx > basis_idx
                         ? slice(lines, basis_idx + 1, suggestion_idx)
                         : nb::list();
    nb::list suggestion;
    if (suggestion_idx >= 0) {
        // Suggestions run to the detail heading when it follows, else to the end.
        suggestion = slice(lines, suggestion_idx + 1, detail_idx > suggestion_idx ? detail_idx : n);
    }
    nb::list detail = detail_idx >= 0 ? slice(lines, detail_idx + 1, n) : nb::list();

    nb::list reasons;
    // Only non-empty joined problem and basis texts go into the third cell, separated by a
    // newline.
    for (nb::handle part : {joined_stripped(problem), joined_stripped(basis)}) {
        if (length(part) > 0) append(reasons, part);
    }
    nb::list reason_row = list_of({S(ID("最优先修改项")), S(ID("首屏转化与信息准确性")),
                                   join(ID("\n"), reasons), joined_stripped(suggestion)});

    nb::dict out;
    // Key 1 falls back to the problem lines when the core is empty; key 4 falls back to a fixed
    // text when there are no detail lines.
    out[nb::int_(1)] = size(core) > 0 ? core : problem;
    out[nb::int_(2)] = reason_row;
    out[nb::int_(3)] = suggestion;
    out[nb::int_(4)] =
        size(detail) > 0 ? detail
                         : list_of({S(ID("优先处理最影响买家快速判断和下单信心的页面信息，先解决描述准确性，"
                                         "再补充场景化与证据型表达。"))});
    return std::move(out);
}

}  // namespace lustrane
