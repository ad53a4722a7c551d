// The report built from Rufus's free-text answers: one section per answer,
// its subsections from the numbered headings or, failing those, from the
// question's own inferrer, each rendered by the subsection renderer.
#include "lustrane_inference.hpp"

#include <utility>

#include "lustrane.hpp"
#include "lustrane_inference_detail.hpp"

namespace lustrane::infer {

namespace {

const char* const kTitlePrefix = "# ASIN ";
const char* const kTitleSuffix = " Listing 优化诊断报告";
const char* const kEmptyCell = "无";

// Inferrers give flat cells for every table subsection but this one, which
// they fill with the answer's raw lines like the numbered split does.
constexpr Py_ssize_t kRawTableQuestion = 1;
constexpr Py_ssize_t kRawTableSubsection = 2;

nb::object numbered_title(Py_ssize_t n) {
    return concat(text("模块"), decimal(n));
}

// Subsection titles of a question: its template entry, else 模块1..模块4.
nb::object subsection_titles(Py_ssize_t question) {
    nb::object titles = module_table("DIAGNOSIS_SUBSECTIONS").attr("get")(nb::int_(question));
    if (py_truthy(titles)) return titles;
    nb::dict fallback;
    for (Py_ssize_t k = 1; k <= 4; ++k) fallback[nb::int_(k)] = numbered_title(k);
    return std::move(fallback);
}

Py_ssize_t highest_key(nb::handle titles, nb::handle sections) {
    Py_ssize_t highest = 0;
    for (nb::handle mapping : {titles, sections}) {
        for (nb::handle key : mapping) {
            Py_ssize_t k = to_index(key);
            if (k > highest) highest = k;
        }
    }
    return highest;
}

// The cells of one inferred table, cut into rows of exactly the schema's
// width, written with the table writer. Rows never go through the free-text
// row cutters: those drop empty cells and guess row starts from cell text,
// which moves cells out of their columns. Empty cells show the placeholder.
nb::list render_cell_table(nb::handle self, nb::handle schema, nb::handle cells) {
    nb::list headers;
    nb::object raw_headers = py_dict_get(schema, "headers");
    if (py_truthy(raw_headers)) {
        for (nb::handle h : raw_headers) append(headers, str_of(h));
    }
    Py_ssize_t width = list_size(headers);
    nb::list rows;
    Py_ssize_t n = list_size(cells);
    for (Py_ssize_t start = 0; start < n; start += width) {
        nb::list row;
        for (Py_ssize_t j = start; j < start + width; ++j) {
            nb::object cell = j < n ? nb::borrow(item(cells, j)) : nb::object(text(kEmptyCell));
            if (PyUnicode_Check(cell.ptr()) && py_is_blank(cell)) cell = text(kEmptyCell);
            append(row, cell);
        }
        append(rows, row);
    }
    return expect_list(call_op(self, "_markdown_table", headers, rows), "_markdown_table");
}

// Whether an inferred subsection holds flat table cells to lay out as rows.
nb::object cell_table_schema(Py_ssize_t question, Py_ssize_t subsection, nb::handle content) {
    if (question == kRawTableQuestion && subsection == kRawTableSubsection) return nb::none();
    if (!PyList_CheckExact(content.ptr()) || list_size(content) == 0) return nb::none();
    nb::object schema =
        module_table("DIAGNOSIS_TABLE_SCHEMAS").attr("get")(section_key(question, subsection));
    if (!PyDict_Check(schema.ptr()) || !py_truthy(schema)) return nb::none();
    nb::object headers = py_dict_get(schema, "headers");
    if (!py_truthy(headers)) return nb::none();
    return schema;
}

}  // namespace

nb::object format_official_report(nb::handle self, nb::handle data, nb::handle answers, nb::handle) {
    nb::object asin = text("UNKNOWN");
    nb::object raw_asin = py_dict_get(data, "asin");
    if (py_truthy(raw_asin)) {
        nb::object cleaned = py_upper(py_strip(str_of(raw_asin)));
        if (length(cleaned) > 0) asin = cleaned;
    }

    nb::list lines;
    append(lines, concat({text(kTitlePrefix), asin, text(kTitleSuffix)}));
    append(lines, text(""));
    nb::object section_titles = module_table("DIAGNOSIS_SECTION_TITLES");
    for (Py_ssize_t i = 1; i <= list_size(answers); ++i) {
        nb::object title = section_titles.attr("get")(nb::int_(i));
        title = title.is_none() ? numbered_title(i) : str_of(title);
        append(lines, concat({text("## "), decimal(i), text(". "), title}));
        append(lines, text(""));
        nb::object answer = nb::borrow(item(answers, i - 1));
        extend(lines, expect_list(call_op(self, "_format_diagnosis_answer", nb::int_(i), answer),
                                  "_format_diagnosis_answer"));
        if (i < list_size(answers)) {
            append(lines, text(""));
            append(lines, text("---"));
            append(lines, text(""));
        }
    }
    return call_op(self, "_collapse_blank_lines", join("\n", lines));
}

nb::object format_diagnosis_answer(nb::handle self, nb::handle question_index, nb::handle answer) {
    Py_ssize_t question = to_index(question_index);
    nb::object answer_str =
        expect_str_or_none(call_op(self, "_answer_text", question_index, answer), "_answer_text");
    if (length(answer_str) == 0)
        answer_str = concat({text("第 "), decimal(question), text(" 题未获取到答案")});

    PyObject* split_raw = PySequence_Tuple(call_op(self, "_split_numbered_sections", answer_str).ptr());
    throw_if_error(split_raw);
    nb::tuple split = nb::steal<nb::tuple>(split_raw);
    if (split.size() != 2) throw nb::value_error("_split_numbered_sections must return two values");
    nb::object intro = nb::borrow(split[0]);
    nb::object sections = nb::borrow(split[1]);

    bool inferred = false;
    if (!py_truthy(sections)) {
        nb::object guessed = call_op(self, "_infer_diagnosis_sections", question_index, answer_str);
        if (py_truthy(guessed)) {
            sections = guessed;
            intro = nb::list();
            inferred = true;
        }
    }

    nb::list out;
    if (py_truthy(intro) && !py_truthy(sections)) {
        extend(out, expect_list(call_op(self, "_render_plain_lines", intro), "_render_plain_lines"));
        append(out, text(""));
    }

    nb::object titles = subsection_titles(question);
    Py_ssize_t highest = highest_key(titles, sections);
    for (Py_ssize_t k = 1; k <= highest; ++k) {
        nb::object key = nb::int_(k);
        nb::object title = titles.attr("get")(key);
        title = title.is_none() ? numbered_title(k) : str_of(title);
        nb::object content = sections.attr("get")(key);
        if (content.is_none()) content = nb::list();

        append(out, concat({text("### "), decimal(k), text("、"), title}));
        append(out, text(""));
        nb::object schema = inferred ? cell_table_schema(question, k, content) : nb::object(nb::none());
        nb::list rendered =
            schema.is_none()
                ? expect_list(call_op(self, "_render_diagnosis_subsection", question_index, key, content),
                              "_render_diagnosis_subsection")
                : render_cell_table(self, schema, content);
        extend(out, rendered);
        append(out, text(""));
    }
    return std::move(out);
}

nb::object infer_diagnosis_sections(nb::handle self, nb::handle question_index, nb::handle text_arg) {
    static const char* const inferrers[] = {
        "_infer_title_sections",   "_infer_bullet_sections", "_infer_image_sections",
        "_infer_aplus_sections",   "_infer_review_sections", "_infer_competitor_sections",
        "_infer_overall_sections",
    };
    Py_ssize_t question = to_index(question_index);
    if (question < 1 || question > 7) return nb::dict();
    nb::list lines =
        expect_list(call_op(self, "_normalize_content_lines", text_arg), "_normalize_content_lines");
    if (list_size(lines) == 0) return nb::dict();
    return call_op(self, inferrers[question - 1], lines);
}

}  // namespace lustrane::infer

namespace lustrane {

nb::object format_official_report(nb::handle self, nb::handle data, nb::handle answers,
                                  nb::handle questions) {
    return infer::format_official_report(self, data, answers, questions);
}
nb::object format_diagnosis_answer(nb::handle self, nb::handle question_index, nb::handle answer) {
    return infer::format_diagnosis_answer(self, question_index, answer);
}
nb::object answer_text(nb::handle self, nb::handle index, nb::handle answer) {
    return infer::answer_text(self, index, answer);
}
nb::object normalize_answer_markdown(nb::handle self, nb::handle text) {
    return infer::normalize_answer_markdown(self, text);
}
nb::object split_numbered_sections(nb::handle self, nb::handle text) {
    return infer::split_numbered_sections(self, text);
}
nb::object infer_diagnosis_sections(nb::handle self, nb::handle question_index, nb::handle text) {
    return infer::infer_diagnosis_sections(self, question_index, text);
}
nb::object infer_title_sections(nb::handle self, nb::handle lines) {
    return infer::infer_title_sections(self, lines);
}
nb::object infer_bullet_sections(nb::handle self, nb::handle lines) {
    return infer::infer_bullet_sections(self, lines);
}
nb::object infer_image_sections(nb::handle self, nb::handle lines) {
    return infer::infer_image_sections(self, lines);
}
nb::object infer_aplus_sections(nb::handle self, nb::handle lines) {
    return infer::infer_aplus_sections(self, lines);
}
nb::object infer_review_sections(nb::handle self, nb::handle lines) {
    return infer::infer_review_sections(self, lines);
}
nb::object infer_competitor_sections(nb::handle self, nb::handle lines) {
    return infer::infer_competitor_sections(self, lines);
}
nb::object infer_overall_sections(nb::handle self, nb::handle lines) {
    return infer::infer_overall_sections(self, lines);
}
nb::object collect_marker_groups(nb::handle self, nb::handle lines, nb::handle pattern) {
    return infer::collect_marker_groups(self, lines, pattern);
}
nb::object find_line(nb::handle self, nb::handle lines, nb::handle pattern, nb::handle start) {
    return infer::find_line(self, lines, pattern, start);
}
nb::object extract_after_marker(nb::handle self, nb::handle lines, nb::handle start, nb::handle end,
                                nb::handle marker) {
    return infer::extract_after_marker(self, lines, start, end, marker);
}
nb::object guess_title_lines(nb::handle self, nb::handle lines) {
    return infer::guess_title_lines(self, lines);
}
nb::object strip_marker_lines(nb::handle self, nb::handle lines, nb::handle patterns) {
    return infer::strip_marker_lines(self, lines, patterns);
}
nb::object strip_bullets(nb::handle self, nb::handle lines) {
    return infer::strip_bullets(self, lines);
}
nb::object to_pair_lines(nb::handle self, nb::handle lines, nb::handle default_key) {
    return infer::to_pair_lines(self, lines, default_key);
}
nb::object chunk_value(nb::handle self, nb::handle chunk, nb::handle label) {
    return infer::chunk_value(self, chunk, label);
}
nb::object table_key_values(nb::handle self, nb::handle lines) {
    return infer::table_key_values(self, lines);
}
nb::object summary_from_suggestions(nb::handle self, nb::handle lines) {
    return infer::summary_from_suggestions(self, lines);
}
nb::object short_value(nb::handle self, nb::handle value, nb::handle limit) {
    return infer::short_value(self, value, limit);
}
nb::object normalize_content_lines(nb::handle self, nb::handle text) {
    return infer::normalize_content_lines(self, text);
}

}  // namespace lustrane
