// The Markdown table writer, the fixed-schema tables cut from free-text lines
// and the rendering of one diagnosis subsection.
#include <algorithm>
#include <string>
#include <vector>

#include "lustrane.hpp"
#include "lustrane_inference.hpp"
#include "lustrane_ops.hpp"

namespace lustrane {

namespace {

// "\n".join(items).strip()
nb::str joined_lines(nb::handle items) {
    return strip(join(ID("\n"), items));
}

nb::object schema_for(nb::handle question_index, nb::handle section_index) {
    return dict_get(module_attr(ID("DIAGNOSIS_TABLE_SCHEMAS")),
                    nb::make_tuple(question_index, section_index));
}

// The subsection titles Rufus repeats inside its answers; compared exactly.
// The set is made once and kept for the process's lifetime, with the
// shortest and longest title length: a plain str of another length is none
// of them and is not hashed.
struct KnownTitles {
    PyObject* set;
    Py_ssize_t shortest, longest;
};

const KnownTitles& known_titles() {
    static const KnownTitles titles = [] {
        nb::object set = nb::steal(PyFrozenSet_New(nullptr));
        if (!set.is_valid()) throw nb::python_error();
        Py_ssize_t shortest = PY_SSIZE_T_MAX, longest = 0;
        for (PyObject* title :
             {ID("问题逐项分析"), ID("优化优先级总结"), ID("优化核心逻辑总结"), ID("当前标题内容"),
              ID("当前五点内容"), ID("当前图片整体问题"), ID("当前A+内容整体问题"), ID("评价整体总结分析"),
              ID("产品定位"), ID("核心参数全面对比"), ID("卖点优劣势对比"), ID("评论口碑关键对比"),
              ID("竞品差距与机会点"), ID("综合结论"), ID("核心问题定位"), ID("最优先修改原因"),
              ID("总体执行修改方案")}) {
            shortest = std::min(shortest, PyUnicode_GET_LENGTH(title));
            longest = std::max(longest, PyUnicode_GET_LENGTH(title));
            if (PySet_Add(set.ptr(), title) < 0) throw nb::python_error();
        }
        return KnownTitles{set.release().ptr(), shortest, longest};
    }();
    return titles;
}

bool is_known_title(nb::handle line) {
    const KnownTitles& titles = known_titles();
    if (!PyUnicode_Check(line.ptr())) return false;
    if (PyUnicode_CheckExact(line.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(line.ptr());
        if (n < titles.shortest || n > titles.longest) return false;
    }
    int found = PySet_Contains(titles.set, line.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

// The text of a cell value: None is "", a str is itself, anything else str().
nb::str cell_text(nb::handle value) {
    if (value.is_none()) return S(ID(""));
    if (PyUnicode_CheckExact(value.ptr())) return nb::borrow<nb::str>(value);
    return str_of(value);
}

// Writes a cell's text escaped, in one pass: every line boundary the host
// knows becomes a break, runs of three or more breaks collapse to two, the
// ends are stripped, and backslashes, pipes and breaks are escaped.
void write_cell(TextBuilder& out, PyObject* text) {
    visit(text, [&](const auto* u, Py_ssize_t n) {
        Py_ssize_t lo = 0, hi = n;
        // Line boundaries are white space too, so stripping first is the same.
        while (lo < hi && is_space(u[lo])) ++lo;
        while (hi > lo && is_space(u[hi - 1])) --hi;
        Py_ssize_t breaks = 0;  // pending breaks, written before the next character
        for (Py_ssize_t i = lo; i < hi; ++i) {
            Py_UCS4 c = u[i];
            if (is_line_break(c)) {
                if (c == '\r' && i + 1 < hi && u[i + 1] == '\n') ++i;
                ++breaks;
                continue;
            }
            if (breaks) {
                out.put_ascii(breaks >= 2 ? "<br><br>" : "<br>");
                breaks = 0;
            }
            if (c == '\\') {
                out.put_ascii("\\\\");
            } else if (c == '|') {
                out.put_ascii("\\|");
            } else {
                out.put(c);
            }
        }
    });
}

// One table line "| a | b |". While _md_cell is this module's own, each cell
// is escaped straight into the line; else through the operation, whose
// result must be a str as the host's join requires.
class TableLine {
  public:
    TableLine(nb::handle self) : self_(self) { refresh(); }
    void begin() {
        out_.clear();
        out_.put_ascii("| ");
        count_ = 0;
        bad_ = -1;
    }
    void cell(nb::handle value) {
        if (count_) out_.put_ascii(" | ");
        if (native_) {
            bool plain = value.is_none() || PyUnicode_CheckExact(value.ptr());
            nb::str text = cell_text(value);
            write_cell(out_, text.ptr());
            if (!plain) refresh();  // str() ran Python code
        } else {
            nb::object r = call_op(self_, Op::md_cell, value);
            // The join fails on the first result that is not a str, once
            // every cell of the line has been made.
            if (!PyUnicode_Check(r.ptr())) {
                if (bad_ < 0) {
                    bad_ = count_;
                    bad_type_ = Py_TYPE(r.ptr())->tp_name;
                }
            } else if (bad_ < 0) {
                out_.put_str(r.ptr());
            }
            refresh();
        }
        ++count_;
    }
    void literal(const char* text) {
        if (count_) out_.put_ascii(" | ");
        out_.put_ascii(text);
        ++count_;
    }
    nb::str finish() {
        if (bad_ >= 0) {
            PyErr_Format(PyExc_TypeError, "sequence item %zd: expected str instance, %.80s found", bad_,
                         bad_type_.c_str());
            throw nb::python_error();
        }
        out_.put_ascii(" |");
        return out_.finish();
    }
    void refresh() { native_ = runs_own(self_, Op::md_cell) && pattern_is_own(Pattern::break_run); }

  private:
    nb::handle self_;
    TextBuilder out_;
    Py_ssize_t count_ = 0;
    Py_ssize_t bad_ = -1;  // the first cell whose result is not a str
    std::string bad_type_;
    bool native_ = false;
};

// The cell through the host's own string operations and the module's
// current break pattern, for when a caller has replaced that pattern.
nb::str md_cell_by_host(nb::str text) {
    text = join(ID("\n"), splitlines(text));
    text = strip(re_sub(Pattern::break_run, ID("\n\n"), text));
    text = str_result(str_method(text, ID("replace"), S(ID("\\")), S(ID("\\\\"))));
    text = str_result(str_method(text, ID("replace"), S(ID("|")), S(ID("\\|"))));
    return str_result(str_method(text, ID("replace"), S(ID("\n")), S(ID("<br>"))));
}

}  // namespace

nb::object md_cell(nb::handle, nb::handle value) {
    nb::str text = cell_text(value);
    if (!pattern_is_own(Pattern::break_run)) return md_cell_by_host(text);
    TextBuilder out;
    write_cell(out, text.ptr());
    return out.finish();
}

nb::object pad_row(nb::handle, nb::handle row, nb::handle width_arg) {
    Py_ssize_t width = as_index(width_arg);
    Py_ssize_t n = size(row);
    if (n == width) return nb::borrow(row);
    if (n > width && width >= 1) {
        // The overflow cells joined by the host (which runs no Python code
        // while it reads them), then the kept cells.
        nb::object overflow = checked(PyList_GetSlice(row.ptr(), width - 1, n));
        nb::object joined = checked(PyUnicode_Join(ID("\n"), overflow.ptr()));
        nb::str last = strip(joined);
        PyObject* out = PyList_New(width);
        if (!out) throw nb::python_error();
        Py_ssize_t kept = std::min(width - 1, PyList_GET_SIZE(row.ptr()));
        for (Py_ssize_t i = 0; i < width - 1; ++i) {
            PyObject* cell = i < kept ? PyList_GET_ITEM(row.ptr(), i) : ID("");
            Py_INCREF(cell);
            PyList_SET_ITEM(out, i, cell);
        }
        PyList_SET_ITEM(out, width - 1, last.release().ptr());
        return nb::steal(out);
    }
    if (n > width) {
        nb::list out = slice(row, 0, width - 1);
        out.append(joined_lines(slice(row, width - 1, PY_SSIZE_T_MAX)));
        return out;
    }
    // One list of the final size: a width too large for memory fails at once.
    PyObject* out = PyList_New(width);
    if (!out) throw nb::python_error();
    PyObject* empty = ID("");
    for (Py_ssize_t i = 0; i < width; ++i) {
        PyObject* cell = i < n && i < PyList_GET_SIZE(row.ptr()) ? PyList_GET_ITEM(row.ptr(), i) : empty;
        Py_INCREF(cell);
        PyList_SET_ITEM(out, i, cell);
    }
    return nb::steal(out);
}

nb::object markdown_table(nb::handle self, nb::handle headers, nb::handle rows) {
    Py_ssize_t width = size(headers);
    TableLine line(self);
    nb::list lines;
    line.begin();
    for (Py_ssize_t i = 0; i < size(headers); ++i) line.cell(item(headers, i));
    lines.append(line.finish());
    line.begin();
    for (Py_ssize_t i = 0; i < size(headers); ++i) line.literal("---");
    lines.append(line.finish());
    for (Py_ssize_t r = 0; r < size(rows); ++r) {
        nb::object row = item(rows, r);
        nb::list padded = PyList_CheckExact(row.ptr()) && runs_own(self, Op::pad_row)
                              ? nb::borrow<nb::list>(pad_row(self, row, nb::int_(width)))
                              : list_result(call_op(self, Op::pad_row, row, width));
        line.refresh();
        line.begin();
        for (Py_ssize_t c = 0; c < size(padded); ++c) line.cell(item(padded, c));
        lines.append(line.finish());
    }
    return lines;
}

nb::object render_schema_table(nb::handle self, nb::handle schema, nb::handle lines) {
    nb::object headers_value = dict_get(schema, ID("headers"));
    if (!truthy(headers_value)) return nb::list();
    nb::list headers;
    for (nb::handle header : headers_value) headers.append(str_of(header));
    if (size(headers) == 0) return nb::list();
    nb::list rows = list_result(call_op(self, Op::parse_schema_rows, schema, lines));
    if (size(rows) == 0) {
        nb::list only;
        only.append(S(ID("无")));
        pad_with_empty(only, size(headers) - 1);
        rows.append(only);
    }
    return call_op(self, Op::markdown_table, headers, rows);
}

nb::object parse_schema_rows(nb::handle self, nb::handle schema, nb::handle lines) {
    const InferredCells* inferred = inferred_cells(lines);
    if (inferred && schema.ptr() == inferred->schema.ptr()) return cell_rows(lines, inferred->width);
    nb::object mode_value = dict_get(schema, ID("mode"));
    nb::str mode = truthy(mode_value) ? str_of(mode_value) : S(ID("fixed"));
    nb::object headers = dict_get(schema, ID("headers"));
    Py_ssize_t width = 0;
    if (truthy(headers)) {
        width = length(headers);
    }
    if (equal_text(mode, ID("row_start"))) {
        nb::object pattern = dict_get(schema, ID("row_start"));
        return call_op(self, Op::parse_row_start_rows, lines, width,
                       truthy(pattern) ? str_of(pattern) : S(ID("")));
    }
    if (equal_text(mode, ID("summary_pairs"))) return call_op(self, Op::parse_summary_pairs, lines);
    bool continues = equal_text(mode, ID("issue"));
    return call_op(self, Op::parse_fixed_rows, lines, width, keyword(ID("last_cell_continues"), continues));
}

nb::object parse_row_start_rows(nb::handle self, nb::handle lines, nb::handle width_arg,
                                nb::handle row_start) {
    if (length(row_start) == 0)
        return call_op(self, Op::parse_fixed_rows, lines, width_arg,
                       keyword(ID("last_cell_continues"), true));
    nb::object pattern = compile(row_start, true);
    std::vector<Py_ssize_t> starts;
    for (Py_ssize_t i = 0; i < size(lines); ++i)
        if (!pattern_search(pattern, item(lines, i)).is_none()) starts.push_back(i);
    if (starts.empty())
        return call_op(self, Op::parse_fixed_rows, lines, width_arg,
                       keyword(ID("last_cell_continues"), true));

    Py_ssize_t width = as_index(width_arg);
    nb::list rows;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        Py_ssize_t begin = starts[k];
        Py_ssize_t end = k + 1 < starts.size() ? starts[k + 1] : size(lines);
        nb::list chunk = slice(lines, begin, end);
        nb::list row = slice(chunk, 0, width - 1);
        row.append(joined_lines(slice(chunk, width - 1, PY_SSIZE_T_MAX)));
        rows.append(call_op(self, Op::pad_row, row, width));
    }
    return rows;
}

nb::object parse_fixed_rows(nb::handle self, nb::handle lines, nb::handle width_arg,
                            nb::handle last_cell_continues) {
    Py_ssize_t width = as_index(width_arg);
    bool continues = truthy(last_cell_continues);
    nb::list rows;
    // Rows of no cells would never advance; such a width never reaches here.
    if (width < 1) return rows;
    Py_ssize_t i = 0;
    while (i < size(lines)) {
        Py_ssize_t n = size(lines);
        if (n - i < width) {
            nb::list rest = slice(lines, i, n);
            if (size(rows) > 0) {
                nb::list last = list_result(item(rows, size(rows) - 1));
                Py_ssize_t c = size(last) - 1;
                nb::list parts;
                parts.append(item(last, c));
                for (nb::handle line : rest) parts.append(line);
                last[c] = joined_lines(parts);
            } else {
                rows.append(call_op(self, Op::pad_row, rest, width));
            }
            break;
        }
        nb::list row = slice(lines, i, i + width);
        i += width;
        if (continues) {
            while (i < size(lines)) {
                nb::object line = item(lines, i);
                if (truthy(call_op(self, Op::looks_like_next_row_start, line, size(lines) - i, width))) break;
                row[width - 1] = strip(concat(item(row, width - 1), ID("\n"), line));
                ++i;
            }
        }
        rows.append(call_op(self, Op::pad_row, row, width));
    }
    return rows;
}

nb::object parse_summary_pairs(nb::handle, nb::handle lines) {
    nb::list rows;
    for (Py_ssize_t i = 0; i < size(lines); i += 2) {
        nb::list row;
        row.append(item(lines, i));
        row.append(i + 1 < size(lines) ? item(lines, i + 1) : nb::object(S(ID(""))));
        rows.append(row);
    }
    return rows;
}

nb::object looks_like_next_row_start(nb::handle, nb::handle line, nb::handle remaining_count,
                                     nb::handle width) {
    if (less_than(remaining_count, width)) return nb::bool_(false);
    nb::str text = strip(line);
    if (length(text) == 0) return nb::bool_(false);
    for (PyObject* mark : {ID("-"), ID("•"), ID("*"), ID("—"), ID("–"), ID("\""), ID("'"), ID("（"), ID("("),
                           ID(":"), ID("：")})
        if (starts_with(text, mark)) return nb::bool_(false);
    if (!re_match(Pattern::next_row_marker, text).is_none()) return nb::bool_(true);
    if (length(text) < 35) {
        for (PyObject* ending : {ID("。"), ID("."), ID("；"), ID(";"), ID("，"), ID(","), ID("："), ID(":")})
            if (ends_with(text, ending)) return nb::bool_(false);
        return nb::bool_(true);
    }
    return nb::bool_(false);
}

nb::object drop_known_headers(nb::handle, nb::handle lines, nb::handle headers) {
    nb::list copy = slice(lines, 0, PY_SSIZE_T_MAX);
    for (Py_ssize_t h = 0; h < size(headers); ++h) {
        if (size(copy) == 0) continue;
        if (equal(strip(item(copy, 0)), item(headers, h)) && PySequence_DelItem(copy.ptr(), 0) < 0)
            throw nb::python_error();
    }
    return copy;
}

nb::object drop_intro_and_headers(nb::handle self, nb::handle question_index, nb::handle section_index,
                                  nb::handle lines) {
    // An inferrer's cells have no intro or headers to drop: a cell that reads
    // like one is still a cell of its row. The list itself goes on, so the
    // later steps read it as the report without the override would.
    const InferredCells* inferred = inferred_cells(lines);
    if (inferred && clamped_index(question_index) == inferred->question &&
        clamped_index(section_index) == inferred->section)
        return nb::borrow(lines);
    nb::object schema = schema_for(question_index, section_index);
    if (schema.is_none()) schema = nb::dict();
    nb::object headers = dict_get(schema, ID("headers"));
    nb::list kept;
    // Only a line that is not a plain str can run Python code here (its own
    // comparison, hash or match): the pattern is looked at again after one.
    bool native = pattern_is_own(Pattern::numbered_heading);
    for (Py_ssize_t i = 0; i < size(lines); ++i) {
        nb::object line = item(lines, i);
        if (!PyUnicode_CheckExact(line.ptr())) native = false;
        if (equal_text(line, ID("")) || is_known_title(line)) continue;
        if (native) {
            if (match_numbered_heading(line.ptr())) continue;
        } else if (!re_match(Pattern::numbered_heading, line).is_none()) {
            continue;
        }
        kept.append(line);
    }
    if (is_list(headers)) return call_op(self, Op::drop_known_headers, kept, headers);
    return kept;
}

nb::object render_diagnosis_subsection(nb::handle self, nb::handle question_index, nb::handle section_index,
                                       nb::handle lines) {
    nb::object cleaned = call_op(self, Op::drop_intro_and_headers, question_index, section_index, lines);
    nb::object schema = schema_for(question_index, section_index);
    if (truthy(schema)) {
        nb::object table = call_op(self, Op::render_schema_table, schema, cleaned);
        if (truthy(table)) return table;
    }
    long long q = clamp_int(question_index, -1, 100), s = clamp_int(section_index, -1, 100);
    Op renderer = Op::render_plain_lines;
    if (q == 1 && s == 1) {
        renderer = Op::render_title_content;
    } else if (q == 1 && s == 3) {
        renderer = Op::render_optimized_title;
    } else if (q == 2 && (s == 1 || s == 3)) {
        renderer = Op::render_bullet_content;
    } else if ((q == 2 || q == 5 || q == 7) && s == 4) {
        renderer = Op::render_summary_bullets;
    }
    return call_op(self, renderer, cleaned);
}

}  // namespace lustrane
