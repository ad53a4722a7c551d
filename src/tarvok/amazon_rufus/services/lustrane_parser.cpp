// The Markdown-like parser of answer texts: a line classifier that yields
// paragraphs, headings, list items and pipe tables, with fenced code kept
// verbatim inside paragraphs.
#include "lustrane.hpp"
#include "lustrane_ops.hpp"

namespace lustrane {

namespace {

// lines[index] with the host's indexing (negative counts from the end), or
// "" past the end.
nb::object line_at(nb::handle lines, Py_ssize_t index) {
    // Only an index at or past the end gives ""; a negative one goes to PySequence_GetItem, which
    // counts it from the end and raises IndexError if it still falls before the start.
    if (index >= size(lines)) return S(ID(""));
    PyObject* line = PySequence_GetItem(lines.ptr(), index);
    if (!line) throw nb::python_error();
    return nb::steal(line);
}

// Gathers plain lines in buffer until something ends the paragraph, and keeps the blocks emitted
// so far in order.
struct ParagraphBuilder {
    nb::list blocks;
    nb::list buffer;

    // Joins the buffered lines with newlines and strips the whole. An all-blank buffer adds no
    // block. The buffer is reset in every case, so no line is emitted twice.
    void flush() {
        nb::str text = strip(join(ID("\n"), buffer));
        buffer = nb::list();
        if (length(text)) blocks.append(record({{ID("kind"), S(ID("text"))}, {ID("text"), text}}));
    }
};

}  // namespace

// self is unused. build_text_fallback_blocks reaches this through call_op, so a replacement of the
// operation decides the lines instead.
nb::object normalize_text_lines(nb::handle, nb::handle text) {
    return split_unified_lines(text);
}

// Each line is tried in a fixed order: fence, blank, heading, table, list item, list continuation.
// The first test that claims a line wins, and an unclaimed line joins the current paragraph.
nb::object build_text_fallback_blocks(nb::handle self, nb::handle text) {
    nb::list lines = list_result(call_op(self, Op::normalize_text_lines, text));
    ParagraphBuilder p;
    bool in_code_fence = false;
    Py_ssize_t index = 0;
    // The length is read on every pass because the operations called inside the loop run Python
    // code that may change the list.
    while (index < size(lines)) {
        nb::object line = item(lines, index);
        nb::str trimmed = strip(line);
        // A fence line toggles the fence and is itself buffered, so fenced code ends up verbatim
        // (right-stripped) inside a text block instead of being parsed.
        if (starts_with(trimmed, ID("```"))) {
            in_code_fence = !in_code_fence;
            p.buffer.append(rstrip(line));
            ++index;
            continue;
        }
        // Inside a fence, blank lines and heading-like lines are buffered too, so a fence never
        // splits a paragraph.
        if (in_code_fence) {
            p.buffer.append(rstrip(line));
            ++index;
            continue;
        }
        // A blank line outside a fence ends the paragraph.
        if (length(trimmed) == 0) {
            p.flush();
            ++index;
            continue;
        }
        nb::object heading = call_op(self, Op::parse_markdown_heading, line);
        if (!heading.is_none()) {
            p.flush();
            p.blocks.append(heading);
            ++index;
            continue;
        }
        // A table needs the whole list and the position, since its header, delimiter and body span
        // several lines. The result is a (block, next index) pair.
        nb::object table = call_op(self, Op::parse_markdown_table, lines, index);
        if (!table.is_none()) {
            p.flush();
            p.blocks.append(table[0]);
            // A table that does not move past its start would make this
            // loop add the same block for ever.
            Py_ssize_t next = as_index(table[1]);
            if (next <= index)
                throw nb::value_error("_parse_markdown_table must return an index past start_index");
            index = next;
            continue;
        }
        nb::object list_item = call_op(self, Op::parse_markdown_list_item, line);
        if (!list_item.is_none()) {
            p.flush();
            p.blocks.append(list_item);
            ++index;
            continue;
        }
        // This continues the latest block only when that block is a list item. The size test keeps
        // item() from reading index -1 of an empty list.
        if (size(p.blocks) > 0 && !re_match(Pattern::leading_space, line).is_none()) {
            nb::object last = item(p.blocks, size(p.blocks) - 1);
            if (equal_text(dict_get(last, ID("kind")), ID("list_item"))) {
                nb::object text = checked(PyObject_GetItem(last.ptr(), ID("text")));
                // Joined with a space and stripped: text "Fast" and trimmed "charging" give "Fast
                // charging".
                nb::str joined = strip(concat(str_of(text), ID(" "), trimmed));
                if (PyObject_SetItem(last.ptr(), ID("text"), joined.ptr()) < 0) throw nb::python_error();
                ++index;
                continue;
            }
        }
        p.buffer.append(rstrip(line));
        ++index;
    }
    // The last paragraph has no blank line after it, so it is flushed here.
    p.flush();
    return p.blocks;
}

nb::object parse_markdown_heading(nb::handle, nb::handle line) {
    // Group 1's length becomes the level and group 2, stripped, the text. A heading with no text
    // is None, so its line is tried as the other kinds.
    nb::object match = re_match(Pattern::md_heading, strip(line));
    if (match.is_none()) return nb::none();
    nb::str text = strip(group(match, 2));
    if (length(text) == 0) return nb::none();
    return record({{ID("kind"), S(ID("heading"))},
                   {ID("level"), nb::int_(length(group(match, 1)))},
                   {ID("text"), text}});
}

nb::object parse_markdown_list_item(nb::handle, nb::handle line) {
    nb::str trimmed = strip(line);
    // The bullet form is tried first, with its text in group 2; the numbered form keeps its text
    // in group 1.
    nb::object match = re_match(Pattern::md_bullet_item, trimmed);
    int text_group = 2;
    if (match.is_none()) {
        match = re_match(Pattern::md_numbered_item, trimmed);
        text_group = 1;
    }
    if (match.is_none()) return nb::none();
    nb::str text = strip(group(match, text_group));
    // A marker with no text after it is not a list item, and the line falls through to the later
    // tests.
    if (length(text) == 0) return nb::none();
    return record({{ID("kind"), S(ID("list_item"))}, {ID("text"), text}});
}

namespace {

// The cells of a plain str row, as its stripped pieces between pipes are cut
// by the code below: each cell is made once, from the line itself.
nb::object pipe_row_cells(PyObject* line) {
    // One pass over the string's storage. i == n closes the last span, so k pipes give k + 1
    // spans: "| a | b |" gives "", " a ", " b ", "".
    std::vector<Span> cells;
    visit(line, [&](const auto* u, Py_ssize_t n) {
        Py_ssize_t start = 0;
        for (Py_ssize_t i = 0; i <= n; ++i) {
            if (i < n && u[i] != '|') continue;
            cells.push_back({start, i});
            start = i + 1;
        }
    });
    if (cells.size() < 2) return nb::none();  // no pipe
    for (Span& cell : cells) cell = strip_span(line, cell);
    // At most one empty outer cell is dropped at each end, so the example above keeps "a" and "b".
    std::size_t lo = 0, hi = cells.size();
    if (cells[lo].hi == cells[lo].lo) ++lo;
    if (hi > lo && cells[hi - 1].hi == cells[hi - 1].lo) --hi;
    if (hi - lo < 2) return nb::none();
    bool any = false;
    // A row of only empty and "-" cells, such as "|-|-|", is None. Any longer cell, or any other
    // single character, makes it a row.
    for (std::size_t k = lo; k < hi && !any; ++k) {
        Py_ssize_t len = cells[k].hi - cells[k].lo;
        any = len > 1 || (len == 1 && PyUnicode_READ_CHAR(line, cells[k].lo) != '-');
    }
    if (!any) return nb::none();
    // Each kept span is copied once into a new list; owner frees that list if a substring fails.
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(hi - lo));
    if (!out) throw nb::python_error();
    nb::object owner = nb::steal(out);
    for (std::size_t k = lo; k < hi; ++k)
        PyList_SET_ITEM(out, static_cast<Py_ssize_t>(k - lo),
                        checked(PyUnicode_Substring(line, cells[k].lo, cells[k].hi)).release().ptr());
    return owner;
}

}  // namespace

nb::object parse_pipe_row(nb::handle, nb::handle line) {
    // Only an exact str takes the native scan. Anything else goes through PyUnicode_Contains and
    // PyUnicode_Split, where a non-str raises the host's error, and the same rules apply after the
    // split.
    if (PyUnicode_CheckExact(line.ptr())) return pipe_row_cells(line.ptr());
    int has_pipe = PyUnicode_Contains(line.ptr(), S(ID("|")).ptr());
    if (has_pipe < 0) throw nb::python_error();
    if (!has_pipe) return nb::none();
    nb::object pieces = nb::steal(PyUnicode_Split(line.ptr(), S(ID("|")).ptr(), -1));
    if (!pieces.is_valid()) throw nb::python_error();
    nb::list cells;
    for (nb::handle piece : pieces) cells.append(strip(piece));
    if (size(cells) > 0 && length(item(cells, 0)) == 0) cells = slice(cells, 1, PY_SSIZE_T_MAX);
    if (size(cells) > 0 && length(item(cells, size(cells) - 1)) == 0)
        cells = slice(cells, 0, size(cells) - 1);
    if (size(cells) < 2) return nb::none();
    for (nb::handle cell : cells)
        if (length(cell) > 0 && !equal_text(cell, ID("-"))) return cells;
    return nb::none();
}

nb::object is_markdown_delimiter_row(nb::handle, nb::handle cells) {
    // An empty cell list is never a delimiter row; otherwise every stripped cell must match
    // md_delimiter_cell.
    if (size(cells) == 0) return nb::bool_(false);
    for (Py_ssize_t i = 0; i < size(cells); ++i)
        if (re_match(Pattern::md_delimiter_cell, strip(item(cells, i))).is_none()) return nb::bool_(false);
    return nb::bool_(true);
}

nb::object parse_markdown_table(nb::handle self, nb::handle lines, nb::handle start_index) {
    // A start past any list only reads past the end (""); clamped so that
    // start + 2 cannot overflow.
    Py_ssize_t start = static_cast<Py_ssize_t>(clamp_int(start_index, -PY_SSIZE_T_MAX, PY_SSIZE_T_MAX - 2));
    // The header and delimiter lines come from start and start + 1. Past the end they read as "",
    // which has no pipe, so the default parse_pipe_row returns None.
    nb::object header = call_op(self, Op::parse_pipe_row, line_at(lines, start));
    if (header.is_none()) return nb::none();
    nb::object delimiter = call_op(self, Op::parse_pipe_row, line_at(lines, start + 1));
    if (delimiter.is_none() || !truthy(call_op(self, Op::is_markdown_delimiter_row, delimiter)))
        return nb::none();
    nb::list rows;
    // Body rows run until the end, a blank line, a line that is no row, or another delimiter row;
    // the line that stops them is not consumed.
    Py_ssize_t index = start + 2;
    while (index < size(lines)) {
        nb::object line = line_at(lines, index);
        if (is_blank(line)) break;
        nb::object row = call_op(self, Op::parse_pipe_row, line);
        if (row.is_none() || truthy(call_op(self, Op::is_markdown_delimiter_row, row))) break;
        rows.append(row);
        ++index;
    }
    nb::dict table = record({{ID("kind"), S(ID("table"))}, {ID("header"), header}, {ID("rows"), rows}});
    // The index is the first line after the table, at least start + 2. For example, a header at 0,
    // a delimiter at 1, one body row and then a blank line give 3.
    return nb::make_tuple(table, index);
}

}  // namespace lustrane
