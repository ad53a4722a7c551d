// The formatter's report built from free-text answers: one function per
// operation of AnswerReportFormatter. The class binding calls these after it
// has matched and checked the arguments and filled in the defaults, so each
// receives exactly one handle per declared parameter, in declaration order
// (keyword-only ones included), and returns the operation's result.
#pragma once

#include <nanobind/nanobind.h>

#include <tarvok_native/call_scope.hpp>

#include "lustrane_ops.hpp"

namespace lustrane {

namespace nb = nanobind;

nb::object format_official_report(nb::handle self, nb::handle data, nb::handle answers, nb::handle questions);
nb::object format_diagnosis_answer(nb::handle self, nb::handle question_index, nb::handle answer);
nb::object answer_text(nb::handle self, nb::handle index, nb::handle answer);
nb::object normalize_answer_markdown(nb::handle self, nb::handle text);
nb::object split_numbered_sections(nb::handle self, nb::handle text);
nb::object infer_diagnosis_sections(nb::handle self, nb::handle question_index, nb::handle text);
nb::object infer_title_sections(nb::handle self, nb::handle lines);
nb::object infer_bullet_sections(nb::handle self, nb::handle lines);
nb::object infer_image_sections(nb::handle self, nb::handle lines);
nb::object infer_aplus_sections(nb::handle self, nb::handle lines);
nb::object infer_review_sections(nb::handle self, nb::handle lines);
nb::object infer_competitor_sections(nb::handle self, nb::handle lines);
nb::object infer_overall_sections(nb::handle self, nb::handle lines);
nb::object collect_marker_groups(nb::handle self, nb::handle lines, nb::handle pattern);
nb::object find_line(nb::handle self, nb::handle lines, nb::handle pattern, nb::handle start);
nb::object extract_after_marker(nb::handle self, nb::handle lines, nb::handle start, nb::handle end,
                                nb::handle marker);
nb::object guess_title_lines(nb::handle self, nb::handle lines);
nb::object strip_marker_lines(nb::handle self, nb::handle lines, nb::handle patterns);
nb::object strip_bullets(nb::handle self, nb::handle lines);
nb::object to_pair_lines(nb::handle self, nb::handle lines, nb::handle default_key);
nb::object chunk_value(nb::handle self, nb::handle chunk, nb::handle label);
nb::object table_key_values(nb::handle self, nb::handle lines);
nb::object summary_from_suggestions(nb::handle self, nb::handle lines);
nb::object short_value(nb::handle self, nb::handle value, nb::handle limit);
nb::object normalize_content_lines(nb::handle self, nb::handle text);

// The inferrers' marker patterns (for _collect_marker_groups).
extern const char* const kBulletMarkers;
extern const char* const kImageMarkers;
extern const char* const kAplusMarkers;
extern const char* const kReviewMarkers;

// The cells an inferrer gave one table subsection, while that subsection is
// rendered through a replaced table step: the class's own steps that receive
// exactly these cells lay them out in their columns, as the report does when
// no step is replaced. One per call, on format_diagnosis_answer's stack.
struct InferredCells {
    nb::object items;  // the cells as they were given, a tuple
    nb::object schema;
    Py_ssize_t question, section, width;
};
using InferredCellsScope = tarvok_native::CallScope<const InferredCells>;

// The current record when `lines` is a plain list of exactly its cells.
const InferredCells* inferred_cells(nb::handle lines);
// The cells cut into rows of exactly `width`, the placeholder for an empty one.
nb::list cell_rows(nb::handle cells, Py_ssize_t width);

// The decimal text of a number, as the host's str() writes it.
inline nb::str decimal(Py_ssize_t n) {
    return str_of(nb::int_(n));
}

}  // namespace lustrane
