// The operations of AnswerReportFormatter built by the entry, the structured
// report and the rendering toolkit. The class binding calls each with one
// checked handle per declared parameter, in declaration order.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <utility>

#include "lustrane.hpp"

namespace lustrane {

namespace nb = nanobind;

// Entry, questions and the structured report (lustrane_structured.cpp).
nb::object format_data(nb::handle self, nb::handle data);
nb::object format_structured_diagnosis_report(nb::handle self, nb::handle data, nb::handle report);
nb::object normalize_structured_sections(nb::handle self, nb::handle value);
nb::object normalize_structured_subsections(nb::handle self, nb::handle value);
nb::object extract_questions(nb::handle self, nb::handle data);
nb::object normalize_question_list(nb::handle self, nb::handle raw_questions);
nb::object question_at(nb::handle self, nb::handle questions, nb::handle index);

// Structured content (lustrane_content.cpp).
nb::object render_structured_subsection(nb::handle self, nb::handle section_index,
                                        nb::handle subsection_index, nb::handle subsection);
nb::object render_structured_table(nb::handle self, nb::handle table, nb::handle section_index,
                                   nb::handle subsection_index);
nb::object headers_from_structured_rows(nb::handle self, nb::handle rows);
nb::object render_structured_blocks(nb::handle self, nb::handle blocks);
nb::object render_structured_block(nb::handle self, nb::handle block);
nb::object render_structured_value(nb::handle self, nb::handle value);
nb::object structured_item_text(nb::handle self, nb::handle item);
nb::object int_value(nb::handle self, nb::handle value, nb::handle default_);

// Markdown table writer and fixed-schema tables (lustrane_table.cpp).
nb::object render_diagnosis_subsection(nb::handle self, nb::handle question_index, nb::handle section_index,
                                       nb::handle lines);
nb::object drop_intro_and_headers(nb::handle self, nb::handle question_index, nb::handle section_index,
                                  nb::handle lines);
nb::object drop_known_headers(nb::handle self, nb::handle lines, nb::handle headers);
nb::object render_schema_table(nb::handle self, nb::handle schema, nb::handle lines);
nb::object parse_schema_rows(nb::handle self, nb::handle schema, nb::handle lines);
nb::object parse_row_start_rows(nb::handle self, nb::handle lines, nb::handle width, nb::handle row_start);
nb::object parse_fixed_rows(nb::handle self, nb::handle lines, nb::handle width,
                            nb::handle last_cell_continues);
nb::object parse_summary_pairs(nb::handle self, nb::handle lines);
nb::object looks_like_next_row_start(nb::handle self, nb::handle line, nb::handle remaining_count,
                                     nb::handle width);
nb::object pad_row(nb::handle self, nb::handle row, nb::handle width);
nb::object markdown_table(nb::handle self, nb::handle headers, nb::handle rows);
nb::object md_cell(nb::handle self, nb::handle value);

// Line renderers and blank-line handling (lustrane_lines.cpp).
nb::object render_title_content(nb::handle self, nb::handle lines);
nb::object render_optimized_title(nb::handle self, nb::handle lines);
nb::object render_bullet_content(nb::handle self, nb::handle lines);
nb::object render_summary_bullets(nb::handle self, nb::handle lines);
nb::object looks_like_summary_heading(nb::handle self, nb::handle line);
nb::object render_plain_lines(nb::handle self, nb::handle lines);
nb::object trim_blank(nb::handle self, nb::handle lines);
nb::object collapse_blank_lines(nb::handle self, nb::handle text);

// Answer body, links and the display-block model (lustrane_blocks.cpp).
nb::object format_section(nb::handle self, nb::handle index, nb::handle answer, nb::handle question);
nb::object format_answer_body(nb::handle self, nb::handle index, nb::handle answer);
nb::object format_product_links(nb::handle self, nb::handle raw_links);
nb::object format_recommended_asins(nb::handle self, nb::handle raw_items);
nb::object format_link_items(nb::handle self, nb::handle raw_items, nb::handle include_source);
nb::object build_answer_blocks(nb::handle self, nb::handle text, nb::handle structured_blocks);
nb::object build_structured_answer_blocks(nb::handle self, nb::handle structured_blocks);
nb::object normalize_structured_row(nb::handle self, nb::handle block);
nb::object normalize_row_cells(nb::handle self, nb::handle row, nb::handle width);
nb::object to_structured_blocks(nb::handle self, nb::handle blocks);
nb::object render_blocks(nb::handle self, nb::handle blocks);

// Markdown-like text parser (lustrane_parser.cpp).
nb::object build_text_fallback_blocks(nb::handle self, nb::handle text);
nb::object normalize_text_lines(nb::handle self, nb::handle text);
nb::object parse_markdown_heading(nb::handle self, nb::handle line);
nb::object parse_markdown_list_item(nb::handle self, nb::handle line);
nb::object parse_markdown_table(nb::handle self, nb::handle lines, nb::handle start_index);
nb::object parse_pipe_row(nb::handle self, nb::handle line);
nb::object is_markdown_delimiter_row(nb::handle self, nb::handle cells);

// Helpers of these files.

// Host strings from UTF-8 literals, made once (see lit()).
inline nb::str S(const char* utf8) {
    return nb::borrow<nb::str>(lit(utf8));
}

namespace detail {
inline PyObject* part_of(const char* text) {
    return lit(text);
}
inline PyObject* part_of(nb::handle text) {
    return text.ptr();
}
nb::str concat_parts(PyObject* const* parts, std::size_t count);
}  // namespace detail

// The concatenation of host strings and literals, built once at its size;
// any code point (lone surrogates included) passes through, and a part that
// is not a str fails as the host's join would.
template <typename... Parts>
nb::str concat(const Parts&... parts) {
    PyObject* const items[] = {detail::part_of(parts)...};
    return detail::concat_parts(items, sizeof...(Parts));
}

// "#" * marks for a heading level already clamped to 1..6.
inline const char* heading_marks(long long marks) {
    static const char* const marks_of[] = {"#", "##", "###", "####", "#####", "######"};
    return marks_of[marks < 1 ? 0 : (marks > 6 ? 5 : marks - 1)];
}

// sep.join(items)
nb::str join(const char* sep, nb::handle items);
// A new dict with these keys and values, in this order.
nb::dict record(std::initializer_list<std::pair<const char*, nb::object>> fields);
// The host's `a < b`.
bool less_than(nb::handle a, nb::handle b);
// A list of the given items, in order.
nb::list list_of(std::initializer_list<nb::handle> items);
// A string method call without arguments or with one, e.g. "lower", "upper".
nb::object str_method(nb::handle text, const char* method);
nb::object str_method(nb::handle text, const char* method, nb::handle arg);
nb::object str_method(nb::handle text, const char* method, nb::handle a, nb::handle b);
bool starts_with(nb::handle text, const char* prefix);
bool ends_with(nb::handle text, const char* suffix);
// The host's `needle in text`.
bool contains(nb::handle text, const char* needle);

// A caller's pattern text compiled now by the module's `re` (which caches
// recent ones), case ignored when asked; re.escape(text).
nb::object compile(nb::handle pattern, bool ignore_case);
nb::object re_escape(nb::handle text);
// Records the module's own `re`, whose escape re_escape() may do natively.
void remember_host_re(nb::handle re);
// True while the module's `re` is the module it imported, with its own compile.
bool host_re_is_own();
// ... and its escape is still the one it had.
bool host_re_escape_is_own();
// match.lastindex, 0 when no group took part.
Py_ssize_t match_lastindex(nb::handle match);
// pattern.match(text) / pattern.search(text) / pattern.sub(repl, text) with
// the module's compiled pattern `name`; None when there is no match.
nb::object re_match(const char* name, nb::handle text);
nb::object re_search(const char* name, nb::handle text);
nb::object re_sub(const char* name, const char* repl, nb::handle text);
// The same calls on a compiled pattern object.
nb::object pattern_match(nb::handle pattern, nb::handle text);
nb::object pattern_search(nb::handle pattern, nb::handle text);
nb::object pattern_sub(nb::handle pattern, nb::handle repl, nb::handle text);
// match.group(n) / match.group(name); None when the group took no part.
nb::object group(nb::handle match, int index);
nb::object group(nb::handle match, const char* name);

// mapping.get(key, fallback)
nb::object get_or(nb::handle mapping, const char* key, nb::handle fallback);
// `mapping.get(a) or mapping.get(b) or ...`: the last value when none is truthy.
nb::object or_chain(nb::handle mapping, std::initializer_list<const char*> keys);

// Results of operations that an override may have replaced by None: a list
// or a text is required (None raises the host's TypeError, as iterating it
// would) ...
nb::list list_result(const nb::object& result);
nb::str str_result(const nb::object& result);
// ... or None reads as "", as a falsy result would where the text is tested.
nb::str str_result_or_empty(const nb::object& result);

// Python's isinstance() for the built-in containers.
inline bool is_dict(nb::handle v) {
    return PyDict_Check(v.ptr());
}
inline bool is_list(nb::handle v) {
    return PyList_Check(v.ptr());
}
inline bool is_str(nb::handle v) {
    return PyUnicode_Check(v.ptr());
}

// len(list) and list[i], both as the host does them. Python code may have
// shrunk the list since its length was read, so an index is checked on every
// read: out of range is the host's IndexError, never a read past the end.
inline Py_ssize_t size(nb::handle list) {
    if (PyList_Check(list.ptr())) return PyList_GET_SIZE(list.ptr());
    return length(list);
}
inline nb::object item(nb::handle list, Py_ssize_t i) {
    PyObject* l = list.ptr();
    if (PyList_Check(l) && i >= 0 && i < PyList_GET_SIZE(l)) return nb::borrow(PyList_GET_ITEM(l, i));
    return checked(PySequence_GetItem(l, i));
}
// seq[lo:hi] with the host's slice semantics (negative bounds included).
nb::list slice(nb::handle list, Py_ssize_t lo, Py_ssize_t hi);
// list + [""] * count
void pad_with_empty(nb::list& list, Py_ssize_t count);

// A C++ integer from a host int, clamped to [lo, hi] (huge values included).
long long clamp_int(nb::handle value, long long lo, long long hi);
// A host int as a C size, clamped instead of overflowing: a huge index only
// means "past the end". One step either way from it cannot overflow.
inline Py_ssize_t clamped_index(nb::handle value) {
    return static_cast<Py_ssize_t>(clamp_int(value, -(PY_SSIZE_T_MAX - 1), PY_SSIZE_T_MAX - 1));
}

}  // namespace lustrane
