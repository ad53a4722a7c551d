// What the files of the report built from free-text answers share.
#pragma once

#include <nanobind/nanobind.h>

#include <tarvok_native/call_scope.hpp>

#include "lustrane_ops.hpp"

namespace lustrane {

namespace nb = nanobind;

// The inferrers' marker patterns (for _collect_marker_groups).
PyObject* bullet_markers();
PyObject* image_markers();
PyObject* aplus_markers();
PyObject* review_markers();

// While one answer is formatted, the last text cut into content lines and
// its lines: an answer is cut once for the numbered split and again for its
// inferrer. The held text keeps its address from being reused, and a str
// cannot change, so the same object gives the same lines; each caller gets
// its own copy of the list. Both are let go when the answer is done.
struct AnswerLines {
    using Scope = tarvok_native::CallScope<AnswerLines>;
    nb::object text;
    nb::object lines;
};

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

}  // namespace lustrane
