// An answer's body and link lists, and the display-block model: structured
// answer blocks (or the parsed answer text) grouped into headings, texts,
// lists and tables, and written as Markdown-like lines.
#include "lustrane.hpp"
#include "lustrane_ops.hpp"

namespace lustrane {

namespace {

// A heading level read as an integer (booleans included), clamped to 1..6.
long long level_of(nb::handle value, long long fallback) {
    // A str such as "3" is no int here and gives the fallback; a bool passes the check and is
    // clamped like any other int.
    if (!PyLong_Check(value.ptr())) return fallback;
    return clamp_int(value, 1, 6);
}

// The grouping state of one _build_structured_answer_blocks call.
struct BlockBuilder {
    // Kept so that table rows are normalized through the operation on `self`, where an override
    // takes effect. While grouping, at most one of `list_buffer` and `table_rows` holds entries,
    // because each entry type that adds to one flushes the other first.
    nb::handle self;
    nb::list blocks, list_buffer, table_rows;

    // The block takes the buffer object itself, and a fresh list replaces it, so later list items
    // cannot join a block already written.
    void flush_list() {
        if (size(list_buffer) == 0) return;
        blocks.append(record({{ID("type"), S(ID("list"))}, {ID("items"), list_buffer}}));
        list_buffer = nb::list();
    }

    // A lone row has no header to pair with and becomes a text block: [["a", "b"]] gives the text
    // "a | b". With more rows the first is the header, and every later row is fitted to its width.
    void flush_table() {
        if (size(table_rows) == 0) return;
        if (size(table_rows) == 1) {
            blocks.append(
                record({{ID("type"), S(ID("text"))}, {ID("text"), join(ID(" | "), item(table_rows, 0))}}));
        } else {
            nb::object header = item(table_rows, 0);
            Py_ssize_t width = length(header);
            nb::list rows;
            for (Py_ssize_t i = 1; i < size(table_rows); ++i)
                rows.append(call_op(self, Op::normalize_row_cells, item(table_rows, i), width));
            blocks.append(record({{ID("type"), S(ID("table"))}, {ID("header"), header}, {ID("rows"), rows}}));
        }
        table_rows = nb::list();
    }
};

}  // namespace

// The unnamed second argument is the section index, which the body does not use. Only an explicit
// False for isSuccess with empty text ends early; a missing or None flag still goes on to build
// blocks.
nb::object format_answer_body(nb::handle self, nb::handle, nb::handle answer) {
    nb::str text = field_text(dict_get(answer, ID("text")));
    nb::object success = dict_get(answer, ID("isSuccess"));
    if (success.ptr() == Py_False && length(text) == 0) return nb::list();
    nb::object blocks = call_op(self, Op::build_answer_blocks, text, dict_get(answer, ID("blocks")));
    return call_op(self, Op::render_blocks, blocks);
}

// Both link lists go through format_link_items and differ only in whether a dict's source is
// shown.
nb::object format_product_links(nb::handle self, nb::handle raw_links) {
    return call_op(self, Op::format_link_items, raw_links, keyword(ID("include_source"), false));
}

nb::object format_recommended_asins(nb::handle self, nb::handle raw_items) {
    return call_op(self, Op::format_link_items, raw_items, keyword(ID("include_source"), true));
}

// Strings become "- text" lines, and a dict becomes a heading line with its href and description
// indented below. For example, {"asin": "B1", "href": "u", "source": "s"} with include_source
// gives the title "u" (href stands in for a missing title), then "- B1 - u (s)" and "  u". Other
// elements, and a non-list argument, give nothing.
nb::object format_link_items(nb::handle, nb::handle raw_items, nb::handle include_source) {
    nb::list lines;
    if (!is_list(raw_items)) return lines;
    bool with_source = truthy(include_source);
    for (Py_ssize_t i = 0; i < size(raw_items); ++i) {
        nb::object element = item(raw_items, i);
        if (is_str(element)) {
            nb::str text = strip(element);
            if (length(text)) lines.append(concat(ID("- "), text));
            continue;
        }
        if (!is_dict(element)) continue;
        nb::str asin = field_text(dict_get(element, ID("asin")));
        nb::str title = field_text(first_truthy(element, {ID("title"), ID("href")}));
        nb::str href = field_text(dict_get(element, ID("href")));
        nb::str source = field_text(dict_get(element, ID("source")));
        nb::str description = field_text(dict_get(element, ID("description")));
        nb::list parts;
        if (length(asin)) parts.append(asin);
        if (length(title)) parts.append(title);
        nb::str heading = join(ID(" - "), parts);
        if (with_source && length(source))
            heading = length(heading) ? concat(heading, ID(" ("), source, ID(")"))
                                      : concat(ID("("), source, ID(")"));
        if (length(heading)) lines.append(concat(ID("- "), heading));
        if (length(href)) lines.append(concat(ID("  "), href));
        if (length(description)) lines.append(concat(ID("  "), description));
    }
    return lines;
}

// A non-dict answer counts as an empty dict, so the section still gets its question heading and
// the no-answer line.
nb::object format_section(nb::handle self, nb::handle index, nb::handle answer_value, nb::handle question) {
    nb::object answer = is_dict(answer_value) ? nb::borrow(answer_value) : nb::object(nb::dict());
    nb::str number = str_of(index);
    nb::list lines;
    lines.append(concat(ID("## 第 "), number, ID(" 题："), question));
    nb::list product =
        list_result(call_op(self, Op::format_product_links, dict_get(answer, ID("productLinks"))));
    if (size(product)) {
        for (PyObject* line : {ID(""), ID("### 相关产品"), ID("")}) append(lines, line);
        extend(lines, product);
    }
    nb::str summary = field_text(dict_get(answer, ID("summaryText")));
    nb::list body = list_result(call_op(self, Op::format_answer_body, index, answer));
    // The answer heading appears when there is a body, or when there is neither body nor summary,
    // in which case it holds the placeholder line. A body-less answer with a summary shows only
    // the summary section.
    if (size(body) || length(summary) == 0) {
        for (PyObject* line : {ID(""), ID("### 答案"), ID("")}) append(lines, line);
        if (size(body)) {
            extend(lines, body);
        } else {
            lines.append(concat(ID("第 "), number, ID(" 题未获取到答案")));
        }
    }
    nb::list recommended =
        list_result(call_op(self, Op::format_recommended_asins, dict_get(answer, ID("recommendedAsins"))));
    if (size(recommended)) {
        for (PyObject* line : {ID(""), ID("### 推荐 ASIN"), ID("")}) append(lines, line);
        extend(lines, recommended);
    }
    if (length(summary)) {
        for (PyObject* line : {ID(""), ID("### 总结"), ID("")}) append(lines, line);
        lines.append(summary);
    }
    return join(ID("\n"), lines);
}

// Structured blocks from the answer are preferred. Parsed answer text is used only when they group
// into nothing, and it is first turned into the same structured entries, so both paths produce the
// same block shapes.
nb::object build_answer_blocks(nb::handle self, nb::handle text, nb::handle structured_blocks) {
    if (is_list(structured_blocks) && size(structured_blocks) > 0) {
        // A list subclass goes on as a plain list copy of itself.
        nb::object plain = PyList_CheckExact(structured_blocks.ptr())
                               ? nb::borrow(structured_blocks)
                               : nb::object(to_list(structured_blocks));
        nb::object blocks = call_op(self, Op::build_structured_answer_blocks, plain);
        if (truthy(blocks)) return blocks;
    }
    // Empty text ends here with no blocks, even when structured blocks were given but grouped into
    // none.
    if (length(text) == 0) return nb::list();
    nb::object fallback = call_op(self, Op::build_text_fallback_blocks, text);
    return call_op(self, Op::build_structured_answer_blocks,
                   call_op(self, Op::to_structured_blocks, fallback));
}

// Consecutive list items gather into one list block, and consecutive rows into one table. A
// heading or paragraph closes both, and each kind closes the other's buffer: [list_item a,
// list_item b, paragraph p] gives a list block ["a", "b"] and then a text block "p".
nb::object build_structured_answer_blocks(nb::handle self, nb::handle structured_blocks) {
    BlockBuilder b{self, nb::list(), nb::list(), nb::list()};
    for (Py_ssize_t i = 0; i < size(structured_blocks); ++i) {
        nb::object element = item(structured_blocks, i);
        if (!is_dict(element)) continue;
        nb::object type = dict_get(element, ID("type"));
        nb::str text = field_text(dict_get(element, ID("text")));
        bool is_row = equal_text(type, ID("table_row"));
        // A row may carry only cells, so only rows are kept without text.
        if (length(text) == 0 && !is_row) continue;
        if (equal_text(type, ID("heading"))) {
            b.flush_list();
            b.flush_table();
            long long level = level_of(dict_get(element, ID("level")), 2);
            b.blocks.append(
                record({{ID("type"), S(ID("heading"))}, {ID("text"), text}, {ID("level"), nb::int_(level)}}));
        } else if (equal_text(type, ID("paragraph"))) {
            b.flush_list();
            b.flush_table();
            b.blocks.append(record({{ID("type"), S(ID("text"))}, {ID("text"), text}}));
        } else if (equal_text(type, ID("list_item"))) {
            b.flush_table();
            b.list_buffer.append(text);
        } else if (is_row) {
            b.flush_list();
            // A row that normalizes to nothing falls back to its text as a paragraph, closing the
            // table first; without text it is dropped.
            nb::object row = call_op(self, Op::normalize_structured_row, element);
            if (truthy(row)) {
                b.table_rows.append(row);
            } else if (length(text)) {
                b.flush_table();
                b.blocks.append(record({{ID("type"), S(ID("text"))}, {ID("text"), text}}));
            }
        }
    }
    // Since at most one buffer is non-empty, the order of these final flushes does not change the
    // output.
    b.flush_list();
    b.flush_table();
    return b.blocks;
}

// A non-empty cell list wins, each cell becoming "" when false. Otherwise the row's text is parsed
// as a pipe row, with "" for a missing or false text.
nb::object normalize_structured_row(nb::handle self, nb::handle block) {
    nb::object cells = dict_get(block, ID("cells"));
    if (is_list(cells) && size(cells) > 0) {
        nb::list out;
        for (Py_ssize_t i = 0; i < size(cells); ++i) out.append(field_text(item(cells, i)));
        return out;
    }
    nb::object text = dict_get(block, ID("text"));
    return call_op(self, Op::parse_pipe_row, truthy(text) ? nb::object(str_of(text)) : nb::object(S(ID(""))));
}

// An equal-length row comes back as the same object. A short row is padded with empties, and a
// long one keeps its first width-1 cells and joins the rest into the last: width 3 and [a, b, c,
// d] give [a, b, "c | d"].
nb::object normalize_row_cells(nb::handle, nb::handle row, nb::handle width_arg) {
    Py_ssize_t width = as_index(width_arg);
    Py_ssize_t n = size(row);
    if (n == width) return nb::borrow(row);
    if (n < width) {
        nb::list out = slice(row, 0, PY_SSIZE_T_MAX);
        pad_with_empty(out, width - n);
        return out;
    }
    nb::list out = slice(row, 0, width - 1);
    out.append(join(ID(" | "), slice(row, width - 1, PY_SSIZE_T_MAX)));
    return out;
}

// Fallback blocks keyed by "kind" become entries keyed by "type", the form
// build_structured_answer_blocks groups. Any unknown kind becomes a paragraph.
nb::object to_structured_blocks(nb::handle, nb::handle blocks) {
    nb::list out;
    nb::handle empty = ID("");
    for (Py_ssize_t i = 0; i < size(blocks); ++i) {
        nb::object block = item(blocks, i);
        nb::object kind = dict_get(block, ID("kind"));
        auto value_or = [&](PyObject* key, nb::handle fallback) { return dict_get(block, key, fallback); };
        if (equal_text(kind, ID("heading"))) {
            out.append(record({{ID("type"), S(ID("heading"))},
                               {ID("text"), value_or(ID("text"), empty)},
                               {ID("level"), value_or(ID("level"), nb::int_(2))}}));
        } else if (equal_text(kind, ID("list_item"))) {
            out.append(record({{ID("type"), S(ID("list_item"))}, {ID("text"), value_or(ID("text"), empty)}}));
        } else if (equal_text(kind, ID("table"))) {
            // A table becomes its header row followed by one row entry per list row, each carrying
            // both cells and joined text, so the grouping step rebuilds it as one table.
            nb::object header = dict_get(block, ID("header"));
            nb::object rows = dict_get(block, ID("rows"));
            if (!is_list(header)) header = nb::list();
            if (!is_list(rows)) rows = nb::list();
            out.append(record({{ID("type"), S(ID("table_row"))},
                               {ID("text"), join(ID(" | "), header)},
                               {ID("cells"), header}}));
            for (nb::handle row : rows) {
                if (!is_list(row)) continue;
                out.append(record({{ID("type"), S(ID("table_row"))},
                                   {ID("text"), join(ID(" | "), row)},
                                   {ID("cells"), nb::borrow(row)}}));
            }
        } else {
            out.append(record({{ID("type"), S(ID("paragraph"))}, {ID("text"), value_or(ID("text"), empty)}}));
        }
    }
    return out;
}

// The blank separator goes in before the block's type is read, so a block that writes no line
// still leaves a blank after earlier output.
nb::object render_blocks(nb::handle, nb::handle blocks) {
    nb::list lines;
    for (Py_ssize_t i = 0; i < size(blocks); ++i) {
        nb::object block = item(blocks, i);
        if (size(lines) > 0) lines.append(S(ID("")));
        nb::object type = dict_get(block, ID("type"));
        if (equal_text(type, ID("heading"))) {
            nb::object level = dict_get(block, ID("level"));
            // Two marks are added to the level, so level 2 renders "####" and a non-int level
            // gives 4. The first clamp keeps huge ints small before the sum, and the second bounds
            // it to 1..6: level 5 gives 7 and then 6, and level -3 gives 1.
            long long marks = PyLong_Check(level.ptr()) ? clamp_int(level, -10, 10) + 2 : 4;
            marks = marks < 1 ? 1 : (marks > 6 ? 6 : marks);
            nb::str text = str_of(dict_get(block, ID("text"), S(ID(""))));
            // The strip drops the trailing space when the heading text is empty.
            lines.append(strip(concat(heading_marks(marks), ID(" "), text)));
        } else if (equal_text(type, ID("list"))) {
            nb::object items = dict_get(block, ID("items"), nb::list());
            for (nb::handle element : items) lines.append(concat(ID("- "), str_of(element)));
        } else if (equal_text(type, ID("table"))) {
            nb::list header;
            for (nb::handle cell : dict_get(block, ID("header"), nb::list())) header.append(str_of(cell));
            // A table with no header cells writes nothing, not even its rows.
            if (size(header) == 0) continue;
            nb::list delimiters;
            for (Py_ssize_t c = 0; c < size(header); ++c) delimiters.append(S(ID("---")));
            lines.append(concat(ID("| "), join(ID(" | "), header), ID(" |")));
            lines.append(concat(ID("| "), join(ID(" | "), delimiters), ID(" |")));
            // Rows are written as given, not padded to the header's width; non-list rows are
            // skipped.
            for (nb::handle row : dict_get(block, ID("rows"), nb::list())) {
                if (!is_list(row)) continue;
                nb::list cells;
                for (nb::handle cell : row) cells.append(str_of(cell));
                lines.append(concat(ID("| "), join(ID(" | "), cells), ID(" |")));
            }
        } else {
            // Text blocks, and any unknown type, write their trimmed text only when it is
            // non-empty.
            nb::str text = field_text(dict_get(block, ID("text")));
            if (length(text)) lines.append(text);
        }
    }
    return lines;
}

}  // namespace lustrane
