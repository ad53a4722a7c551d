// The report built from Rufus's free-text answers: one section per answer,
// its subsections from the numbered headings or, failing those, from the
// question's own inferrer, each rendered by the subsection renderer.
#include "lustrane_inference.hpp"

#include <utility>

#include "lustrane.hpp"

namespace lustrane {

namespace {

// Inferrers give flat cells for every table subsection but this one, which
// they fill with the answer's raw lines like the numbered split does.
constexpr Py_ssize_t kRawTableQuestion = 1;
constexpr Py_ssize_t kRawTableSubsection = 2;

nb::object numbered_title(Py_ssize_t n) {
    return concat(S(ID("模块")), decimal(n));
}

// Subsection titles of a question: its template entry, else 模块1..模块4.
nb::object subsection_titles(Py_ssize_t question) {
    nb::object titles = dict_get(module_attr(ID("DIAGNOSIS_SUBSECTIONS")), nb::int_(question));
    if (truthy(titles)) return titles;
    nb::dict fallback;
    for (Py_ssize_t k = 1; k <= 4; ++k) fallback[nb::int_(k)] = numbered_title(k);
    return std::move(fallback);
}

Py_ssize_t highest_key(nb::handle titles, nb::handle sections) {
    Py_ssize_t highest = 0;
    for (nb::handle mapping : {titles, sections}) {
        for (nb::handle key : mapping) {
            Py_ssize_t k = clamped_index(key);
            if (k > highest) highest = k;
        }
    }
    return highest;
}

// The headers an inferred table is laid out under; none leave no rows to lay
// out, and the subsection renderer takes the lines instead.
nb::list cell_headers(nb::handle schema) {
    nb::list headers;
    nb::object raw_headers = dict_get(schema, ID("headers"));
    if (truthy(raw_headers)) {
        for (nb::handle h : raw_headers) append(headers, str_of(h));
    }
    return headers;
}

// The cells of one inferred table, cut into rows of exactly the schema's
// width, written with the table writer. Rows never go through the free-text
// row cutters: those drop empty cells and guess row starts from cell text,
// which moves cells out of their columns.
nb::object render_cell_table(nb::handle self, nb::handle headers, nb::handle cells) {
    return list_result(call_op(self, Op::markdown_table, headers, cell_rows(cells, size(headers))));
}

// Inferred cells are laid out directly while every table step of the
// subsection is what the instance finds as the class's own, asked again for
// each subsection (a step may have replaced another meanwhile). Otherwise the
// steps are called as for numbered text; the class's own steps still lay out
// the cells they receive unchanged (InferredCells), so an override that
// changes nothing changes nothing.
bool own_table_steps(nb::handle self) {
    for (Op step : {Op::render_diagnosis_subsection, Op::render_schema_table, Op::parse_schema_rows,
                    Op::drop_intro_and_headers})
        if (!runs_own(self, step)) return false;
    return true;
}

// Whether an inferred subsection holds flat table cells to lay out as rows.
nb::object cell_table_schema(Py_ssize_t question, Py_ssize_t subsection, nb::handle content) {
    if (question == kRawTableQuestion && subsection == kRawTableSubsection) return nb::none();
    if (!PyList_CheckExact(content.ptr()) || size(content) == 0) return nb::none();
    nb::object schema =
        dict_get(module_attr(ID("DIAGNOSIS_TABLE_SCHEMAS")), nb::make_tuple(question, subsection));
    if (!PyDict_Check(schema.ptr()) || !truthy(schema)) return nb::none();
    nb::object headers = dict_get(schema, ID("headers"));
    if (!truthy(headers)) return nb::none();
    return schema;
}

}  // namespace

nb::list cell_rows(nb::handle cells, Py_ssize_t width) {
    nb::list rows;
    // The cells are counted again at every step: a cell's strip() may have
    // changed the list. Empty cells show the placeholder.
    for (Py_ssize_t start = 0; start < size(cells); start += width) {
        nb::list row;
        for (Py_ssize_t j = start; j < start + width; ++j) {
            nb::object cell = j < size(cells) ? item(cells, j) : nb::object(S(ID("无")));
            if (PyUnicode_Check(cell.ptr()) && is_blank(cell)) cell = S(ID("无"));
            append(row, cell);
        }
        append(rows, row);
    }
    return rows;
}

const InferredCells* inferred_cells(nb::handle lines) {
    const InferredCells* record = InferredCellsScope::current();
    if (!record || !PyList_CheckExact(lines.ptr())) return nullptr;
    PyObject* items = record->items.ptr();
    Py_ssize_t n = PyTuple_GET_SIZE(items);
    if (PyList_GET_SIZE(lines.ptr()) != n) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyList_GET_ITEM(lines.ptr(), i) != PyTuple_GET_ITEM(items, i)) return nullptr;
    return record;
}

nb::object format_official_report(nb::handle self, nb::handle data, nb::handle answers, nb::handle) {
    nb::object asin = S(ID("UNKNOWN"));
    nb::object raw_asin = dict_get(data, ID("asin"));
    if (truthy(raw_asin)) {
        nb::object cleaned = one_line(str_result(str_method(strip(str_of(raw_asin)), ID("upper"))));
        if (length(cleaned) > 0) asin = cleaned;
    }

    nb::list lines;
    append(lines, concat(ID("# ASIN "), asin, ID(" Listing 优化诊断报告")));
    append(lines, S(ID("")));
    nb::object section_titles = module_attr(ID("DIAGNOSIS_SECTION_TITLES"));
    for (Py_ssize_t i = 1; i <= size(answers); ++i) {
        // Taken first, as iterating the list would: the title lookup runs
        // Python code that may change the list.
        nb::object answer = item(answers, i - 1);
        nb::object title = dict_get(section_titles, nb::int_(i));
        title = title.is_none() ? numbered_title(i) : str_of(title);
        append(lines, concat(S(ID("## ")), decimal(i), S(ID(". ")), title));
        append(lines, S(ID("")));
        extend(lines, list_result(call_op(self, Op::format_diagnosis_answer, nb::int_(i), answer)));
        if (i < size(answers)) {
            append(lines, S(ID("")));
            append(lines, S(ID("---")));
            append(lines, S(ID("")));
        }
    }
    return call_op(self, Op::collapse_blank_lines, join(ID("\n"), lines));
}

nb::object format_diagnosis_answer(nb::handle self, nb::handle question_index, nb::handle answer) {
    AnswerLines lines_of_answer;
    AnswerLines::Scope scope(&lines_of_answer);
    Py_ssize_t question = clamped_index(question_index);
    nb::object answer_str = str_result_or_empty(call_op(self, Op::answer_text, question_index, answer));
    // The placeholder names the question as given, not its clamped index.
    if (length(answer_str) == 0)
        answer_str = concat(S(ID("第 ")), str_of(question_index), S(ID(" 题未获取到答案")));

    nb::tuple split = nb::steal<nb::tuple>(
        checked(PySequence_Tuple(call_op(self, Op::split_numbered_sections, answer_str).ptr())).release());
    if (split.size() != 2) throw nb::value_error("_split_numbered_sections must return two values");
    nb::object intro = nb::borrow(split[0]);
    nb::object sections = nb::borrow(split[1]);

    bool inferred = false;
    if (!truthy(sections)) {
        nb::object guessed = call_op(self, Op::infer_diagnosis_sections, question_index, answer_str);
        if (truthy(guessed)) {
            sections = guessed;
            intro = nb::list();
            inferred = true;
        }
    }

    nb::list out;
    if (truthy(intro) && !truthy(sections)) {
        extend(out, list_result(call_op(self, Op::render_plain_lines, intro)));
        append(out, S(ID("")));
    }

    nb::object titles = subsection_titles(question);
    Py_ssize_t highest = highest_key(titles, sections);
    for (Py_ssize_t k = 1; k <= highest; ++k) {
        nb::object key = nb::int_(k);
        nb::object title = dict_get(titles, key);
        title = title.is_none() ? numbered_title(k) : str_of(title);
        nb::object content = dict_get(sections, key);
        if (content.is_none()) content = nb::list();

        append(out, concat(S(ID("### ")), decimal(k), S(ID("、")), title));
        append(out, S(ID("")));
        nb::object schema = inferred ? cell_table_schema(question, k, content) : nb::object(nb::none());
        nb::object headers = schema.is_none() ? nb::object() : cell_headers(schema);
        Py_ssize_t width = headers.is_valid() ? size(headers) : 0;
        nb::object rendered;
        if (width > 0 && own_table_steps(self)) {
            rendered = render_cell_table(self, headers, content);
        } else if (width > 0) {
            InferredCells cells{checked(PyList_AsTuple(content.ptr())), schema, question, k, width};
            InferredCellsScope scope(&cells);
            rendered =
                list_result(call_op(self, Op::render_diagnosis_subsection, question_index, key, content));
        } else {
            rendered =
                list_result(call_op(self, Op::render_diagnosis_subsection, question_index, key, content));
        }
        extend(out, rendered);
        append(out, S(ID("")));
    }
    return std::move(out);
}

nb::object infer_diagnosis_sections(nb::handle self, nb::handle question_index, nb::handle text_arg) {
    static const Op inferrers[] = {
        Op::infer_title_sections,   Op::infer_bullet_sections, Op::infer_image_sections,
        Op::infer_aplus_sections,   Op::infer_review_sections, Op::infer_competitor_sections,
        Op::infer_overall_sections,
    };
    Py_ssize_t question = clamped_index(question_index);
    if (question < 1 || question > 7) return nb::dict();
    nb::list lines = list_result(call_op(self, Op::normalize_content_lines, text_arg));
    if (size(lines) == 0) return nb::dict();
    return call_op(self, inferrers[question - 1], lines);
}

}  // namespace lustrane
