// An answer's body and link lists, and the display-block model: structured
// answer blocks (or the parsed answer text) grouped into headings, texts,
// lists and tables, and written as Markdown-like lines.
#include "lustrane.hpp"
#include "lustrane_ops.hpp"

namespace lustrane {

namespace {

// A heading level read as an integer (booleans included), clamped to 1..6.
long long level_of(nb::handle value, long long fallback) {
    if (!PyLong_Check(value.ptr())) return fallback;
    return clamp_int(value, 1, 6);
}

// The grouping state of one _build_structured_answer_blocks call.
struct BlockBuilder {
    nb::handle self;
    nb::list blocks, list_buffer, table_rows;

    void flush_list() {
        if (size(list_buffer) == 0) return;
        blocks.append(record({{"type", S("list")}, {"items", list_buffer}}));
        list_buffer = nb::list();
    }

    void flush_table() {
        if (size(table_rows) == 0) return;
        if (size(table_rows) == 1) {
            blocks.append(record({{"type", S("text")}, {"text", join(" | ", item(table_rows, 0))}}));
        } else {
            nb::object header = item(table_rows, 0);
            Py_ssize_t width = length(header);
            nb::list rows;
            for (Py_ssize_t i = 1; i < size(table_rows); ++i)
                rows.append(call_op(self, Op::normalize_row_cells, item(table_rows, i), width));
            blocks.append(record({{"type", S("table")}, {"header", header}, {"rows", rows}}));
        }
        table_rows = nb::list();
    }
};

}  // namespace

nb::object format_answer_body(nb::handle self, nb::handle, nb::handle answer) {
    nb::str text = field_text(dict_get(answer, "text"));
    nb::object success = dict_get(answer, "isSuccess");
    if (success.ptr() == Py_False && length(text) == 0) return nb::list();
    nb::object blocks = call_op(self, Op::build_answer_blocks, text, dict_get(answer, "blocks"));
    return call_op(self, Op::render_blocks, blocks);
}

nb::object format_product_links(nb::handle self, nb::handle raw_links) {
    return call_op(self, Op::format_link_items, raw_links, keyword(ID("include_source"), false));
}

nb::object format_recommended_asins(nb::handle self, nb::handle raw_items) {
    return call_op(self, Op::format_link_items, raw_items, keyword(ID("include_source"), true));
}

nb::object format_link_items(nb::handle, nb::handle raw_items, nb::handle include_source) {
    nb::list lines;
    if (!is_list(raw_items)) return lines;
    bool with_source = truthy(include_source);
    for (Py_ssize_t i = 0; i < size(raw_items); ++i) {
        nb::object element = item(raw_items, i);
        if (is_str(element)) {
            nb::str text = strip(element);
            if (length(text)) lines.append(concat("- ", text));
            continue;
        }
        if (!is_dict(element)) continue;
        nb::str asin = field_text(dict_get(element, "asin"));
        nb::str title = field_text(first_truthy(element, {"title", "href"}));
        nb::str href = field_text(dict_get(element, "href"));
        nb::str source = field_text(dict_get(element, "source"));
        nb::str description = field_text(dict_get(element, "description"));
        nb::list parts;
        if (length(asin)) parts.append(asin);
        if (length(title)) parts.append(title);
        nb::str heading = join(" - ", parts);
        if (with_source && length(source))
            heading = length(heading) ? concat(heading, " (", source, ")") : concat("(", source, ")");
        if (length(heading)) lines.append(concat("- ", heading));
        if (length(href)) lines.append(concat("  ", href));
        if (length(description)) lines.append(concat("  ", description));
    }
    return lines;
}

nb::object format_section(nb::handle self, nb::handle index, nb::handle answer_value, nb::handle question) {
    nb::object answer = is_dict(answer_value) ? nb::borrow(answer_value) : nb::object(nb::dict());
    nb::str number = str_of(index);
    nb::list lines;
    lines.append(concat("## 第 ", number, " 题：", question));
    nb::list product = list_result(call_op(self, Op::format_product_links, dict_get(answer, "productLinks")));
    if (size(product)) {
        for (const char* line : {"", "### 相关产品", ""}) lines.append(line);
        extend(lines, product);
    }
    nb::str summary = field_text(dict_get(answer, "summaryText"));
    nb::list body = list_result(call_op(self, Op::format_answer_body, index, answer));
    if (size(body) || length(summary) == 0) {
        for (const char* line : {"", "### 答案", ""}) lines.append(line);
        if (size(body)) {
            extend(lines, body);
        } else {
            lines.append(concat("第 ", number, " 题未获取到答案"));
        }
    }
    nb::list recommended =
        list_result(call_op(self, Op::format_recommended_asins, dict_get(answer, "recommendedAsins")));
    if (size(recommended)) {
        for (const char* line : {"", "### 推荐 ASIN", ""}) lines.append(line);
        extend(lines, recommended);
    }
    if (length(summary)) {
        for (const char* line : {"", "### 总结", ""}) lines.append(line);
        lines.append(summary);
    }
    return join("\n", lines);
}

nb::object build_answer_blocks(nb::handle self, nb::handle text, nb::handle structured_blocks) {
    if (is_list(structured_blocks) && size(structured_blocks) > 0) {
        // A list subclass goes on as a plain list copy of itself.
        nb::object plain = PyList_CheckExact(structured_blocks.ptr())
                               ? nb::borrow(structured_blocks)
                               : nb::object(to_list(structured_blocks));
        nb::object blocks = call_op(self, Op::build_structured_answer_blocks, plain);
        if (truthy(blocks)) return blocks;
    }
    if (length(text) == 0) return nb::list();
    nb::object fallback = call_op(self, Op::build_text_fallback_blocks, text);
    return call_op(self, Op::build_structured_answer_blocks,
                   call_op(self, Op::to_structured_blocks, fallback));
}

nb::object build_structured_answer_blocks(nb::handle self, nb::handle structured_blocks) {
    BlockBuilder b{self, nb::list(), nb::list(), nb::list()};
    for (Py_ssize_t i = 0; i < size(structured_blocks); ++i) {
        nb::object element = item(structured_blocks, i);
        if (!is_dict(element)) continue;
        nb::object type = dict_get(element, "type");
        nb::str text = field_text(dict_get(element, "text"));
        bool is_row = equal(type, "table_row");
        if (length(text) == 0 && !is_row) continue;
        if (equal(type, "heading")) {
            b.flush_list();
            b.flush_table();
            long long level = level_of(dict_get(element, "level"), 2);
            b.blocks.append(record({{"type", S("heading")}, {"text", text}, {"level", nb::int_(level)}}));
        } else if (equal(type, "paragraph")) {
            b.flush_list();
            b.flush_table();
            b.blocks.append(record({{"type", S("text")}, {"text", text}}));
        } else if (equal(type, "list_item")) {
            b.flush_table();
            b.list_buffer.append(text);
        } else if (is_row) {
            b.flush_list();
            nb::object row = call_op(self, Op::normalize_structured_row, element);
            if (truthy(row)) {
                b.table_rows.append(row);
            } else if (length(text)) {
                b.flush_table();
                b.blocks.append(record({{"type", S("text")}, {"text", text}}));
            }
        }
    }
    b.flush_list();
    b.flush_table();
    return b.blocks;
}

nb::object normalize_structured_row(nb::handle self, nb::handle block) {
    nb::object cells = dict_get(block, "cells");
    if (is_list(cells) && size(cells) > 0) {
        nb::list out;
        for (Py_ssize_t i = 0; i < size(cells); ++i) out.append(field_text(item(cells, i)));
        return out;
    }
    nb::object text = dict_get(block, "text");
    return call_op(self, Op::parse_pipe_row, truthy(text) ? nb::object(str_of(text)) : nb::object(S("")));
}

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
    out.append(join(" | ", slice(row, width - 1, PY_SSIZE_T_MAX)));
    return out;
}

nb::object to_structured_blocks(nb::handle, nb::handle blocks) {
    nb::list out;
    nb::str empty("");
    for (Py_ssize_t i = 0; i < size(blocks); ++i) {
        nb::object block = item(blocks, i);
        nb::object kind = dict_get(block, "kind");
        auto value_or = [&](const char* key, nb::handle fallback) { return get_or(block, key, fallback); };
        if (equal(kind, "heading")) {
            out.append(record({{"type", S("heading")},
                               {"text", value_or("text", empty)},
                               {"level", value_or("level", nb::int_(2))}}));
        } else if (equal(kind, "list_item")) {
            out.append(record({{"type", S("list_item")}, {"text", value_or("text", empty)}}));
        } else if (equal(kind, "table")) {
            nb::object header = dict_get(block, "header");
            nb::object rows = dict_get(block, "rows");
            if (!is_list(header)) header = nb::list();
            if (!is_list(rows)) rows = nb::list();
            out.append(record({{"type", S("table_row")}, {"text", join(" | ", header)}, {"cells", header}}));
            for (nb::handle row : rows) {
                if (!is_list(row)) continue;
                out.append(record(
                    {{"type", S("table_row")}, {"text", join(" | ", row)}, {"cells", nb::borrow(row)}}));
            }
        } else {
            out.append(record({{"type", S("paragraph")}, {"text", value_or("text", empty)}}));
        }
    }
    return out;
}

nb::object render_blocks(nb::handle, nb::handle blocks) {
    nb::list lines;
    for (Py_ssize_t i = 0; i < size(blocks); ++i) {
        nb::object block = item(blocks, i);
        if (size(lines) > 0) lines.append(S(""));
        nb::object type = dict_get(block, "type");
        if (equal(type, "heading")) {
            nb::object level = dict_get(block, "level");
            long long marks = PyLong_Check(level.ptr()) ? clamp_int(level, -10, 10) + 2 : 4;
            marks = marks < 1 ? 1 : (marks > 6 ? 6 : marks);
            nb::str text = str_of(get_or(block, "text", S("")));
            lines.append(strip(concat(heading_marks(marks), " ", text)));
        } else if (equal(type, "list")) {
            nb::object items = get_or(block, "items", nb::list());
            for (nb::handle element : items) lines.append(concat("- ", str_of(element)));
        } else if (equal(type, "table")) {
            nb::list header;
            for (nb::handle cell : get_or(block, "header", nb::list())) header.append(str_of(cell));
            if (size(header) == 0) continue;
            nb::list delimiters;
            for (Py_ssize_t c = 0; c < size(header); ++c) delimiters.append(S("---"));
            lines.append(concat("| ", join(" | ", header), " |"));
            lines.append(concat("| ", join(" | ", delimiters), " |"));
            for (nb::handle row : get_or(block, "rows", nb::list())) {
                if (!is_list(row)) continue;
                nb::list cells;
                for (nb::handle cell : row) cells.append(str_of(cell));
                lines.append(concat("| ", join(" | ", cells), " |"));
            }
        } else {
            nb::str text = field_text(dict_get(block, "text"));
            if (length(text)) lines.append(text);
        }
    }
    return lines;
}

}  // namespace lustrane
