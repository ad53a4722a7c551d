// Content of a structured subsection: tables with dict or list rows, content
// blocks and plain values.
#include <optional>
#include <tarvok_native/call_scope.hpp>

#include "lustrane.hpp"
#include "lustrane_ops.hpp"

namespace lustrane {

namespace {

// Blocks may hold values that hold blocks again. Content nested deeper than
// this many renderings of blocks and values is skipped, so deep data cannot
// exhaust the C stack. A block or list already being rendered higher up the
// same path is a cycle and is skipped the same way: a container that refers
// back to itself more than once would otherwise multiply the work at every
// level up to the bound.
constexpr int kMaxNesting = 64;
struct Nesting {
    int depth = 0;
    PyObject* path[kMaxNesting];  // the containers being rendered, outermost first
};

// The outermost rendering of blocks and values on a thread opens the scope
// of the path; the renderings it leads to, through any operation, share it.
struct NestingGuard {
    Nesting outermost;
    std::optional<tarvok_native::CallScope<Nesting>> scope;
    Nesting* nesting;
    bool skipped;
    // `container` is the dict or list about to be rendered, or null.
    explicit NestingGuard(PyObject* container) : nesting(tarvok_native::CallScope<Nesting>::current()) {
        if (!nesting) {
            scope.emplace(&outermost);
            nesting = &outermost;
        }
        Nesting& n = *nesting;
        skipped = n.depth >= kMaxNesting;
        for (int i = 0; i < n.depth && i < kMaxNesting && container; ++i)
            if (n.path[i] == container) skipped = true;
        if (n.depth < kMaxNesting) n.path[n.depth] = container;
        ++n.depth;
    }
    ~NestingGuard() { --nesting->depth; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
};

// A block's type: the text form of "type", else "paragraph", trimmed and
// lower-cased.
nb::str block_type(nb::handle block) {
    nb::object type_value = dict_get(block, ID("type"));
    nb::str text = trimmed_text(truthy(type_value) ? type_value : nb::object(S(ID("paragraph"))));
    // Plain ASCII text without capitals is its own lower case.
    if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_IS_ASCII(text.ptr())) {
        bool lower = visit(text.ptr(), [](const auto* u, Py_ssize_t n) {
            for (Py_ssize_t i = 0; i < n; ++i)
                if (u[i] >= 'A' && u[i] <= 'Z') return false;
            return true;
        });
        if (lower) return text;
    }
    return str_result(str_method(text, ID("lower")));
}

nb::list text_lines(nb::handle value) {
    nb::str text = trimmed_text(value);
    if (length(text) == 0) return nb::list();
    return splitlines(text);
}

}  // namespace

nb::object render_structured_subsection(nb::handle self, nb::handle section_index,
                                        nb::handle subsection_index, nb::handle subsection) {
    nb::object table = dict_get(subsection, ID("table"));
    if (is_dict(table)) {
        nb::object lines = call_op(self, Op::render_structured_table, table, section_index, subsection_index);
        if (truthy(lines)) return lines;
    }
    nb::object rows = dict_get(subsection, ID("rows"));
    if (is_list(rows)) {
        nb::dict only_rows;
        only_rows[nb::handle(ID("rows"))] = rows;
        nb::object lines =
            call_op(self, Op::render_structured_table, only_rows, section_index, subsection_index);
        if (truthy(lines)) return lines;
    }
    nb::object blocks = dict_get(subsection, ID("blocks"));
    if (is_list(blocks))
        return call_op(self, Op::trim_blank, call_op(self, Op::render_structured_blocks, blocks));
    for (PyObject* key : {ID("text"), ID("content"), ID("summary")}) {
        nb::object lines = call_op(self, Op::render_structured_value, dict_get(subsection, key));
        if (truthy(lines)) return lines;
    }
    return nb::list();
}

nb::object render_structured_table(nb::handle self, nb::handle table, nb::handle section_index,
                                   nb::handle subsection_index) {
    nb::object schema =
        dict_get(module_attr(ID("DIAGNOSIS_TABLE_SCHEMAS")), nb::make_tuple(section_index, subsection_index));
    nb::object schema_headers = is_dict(schema) ? dict_get(schema, ID("headers")) : nb::none();
    nb::object own_headers = dict_get(table, ID("headers"));
    nb::object candidates;
    if (is_list(own_headers) && size(own_headers) > 0) {
        candidates = own_headers;
    } else if (is_list(schema_headers)) {
        candidates = schema_headers;
    } else {
        candidates = nb::list();
    }
    nb::list headers;
    for (Py_ssize_t i = 0; i < size(candidates); ++i) {
        nb::str text = str_of(item(candidates, i));
        if (!is_blank(text)) headers.append(text);
    }
    nb::object rows = dict_get(table, ID("rows"));
    if (!is_list(rows)) return nb::list();
    nb::object columns = headers;
    if (size(headers) == 0) {
        columns = call_op(self, Op::headers_from_structured_rows, rows);
        if (!truthy(columns)) return nb::list();
    }

    nb::list out_rows;
    for (Py_ssize_t r = 0; r < size(rows); ++r) {
        nb::object row = item(rows, r);
        nb::list cells;
        if (is_dict(row)) {
            for (nb::handle column : columns) {
                nb::object value = dict_get(row, column);
                cells.append(truthy(value) ? nb::object(str_of(value)) : nb::object(S(ID(""))));
            }
        } else if (is_list(row)) {
            for (Py_ssize_t c = 0; c < size(row); ++c) {
                nb::object value = item(row, c);
                cells.append(truthy(value) ? nb::object(str_of(value)) : nb::object(S(ID(""))));
            }
        } else {
            continue;
        }
        out_rows.append(cells);
    }
    if (size(out_rows) == 0) {
        Py_ssize_t width = length(columns);
        nb::list only;
        only.append(S(ID("无")));
        pad_with_empty(only, width - 1);
        out_rows.append(only);
    }
    return call_op(self, Op::markdown_table, columns, out_rows);
}

namespace {

// `for key in d:` over a plain dict, read with PyDict_Next: each key is held
// while the caller runs code with it, and a dict changed by that code stops
// the walk with the host's own errors, checked where its iterator checks.
class DictKeys {
  public:
    explicit DictKeys(PyObject* dict) : dict_(dict), used_(PyDict_GET_SIZE(dict)), left_(used_) {}

    bool next(nb::object& key) {
        if (PyDict_GET_SIZE(dict_) != used_) fail("dictionary changed size during iteration");
        PyObject* k;
        if (!PyDict_Next(dict_, &pos_, &k, nullptr)) return false;
        // More keys than it had: some were replaced by others.
        if (left_ == 0) fail("dictionary keys changed during iteration");
        --left_;
        key = nb::borrow(k);
        return true;
    }

  private:
    [[noreturn]] static void fail(const char* message) {
        PyErr_SetString(PyExc_RuntimeError, message);
        throw nb::python_error();
    }

    PyObject* dict_;
    Py_ssize_t used_, left_, pos_ = 0;
};

}  // namespace

nb::object headers_from_structured_rows(nb::handle, nb::handle rows) {
    nb::list headers;
    nb::object seen = nb::steal(PySet_New(nullptr));
    if (!seen.is_valid()) throw nb::python_error();
    auto add = [&](nb::handle text) {
        // A str subclass already seen may run its own __eq__ here.
        int present = PySet_Contains(seen.ptr(), text.ptr());
        if (present < 0) throw nb::python_error();
        if (present) return;
        if (PySet_Add(seen.ptr(), text.ptr()) < 0 || PyList_Append(headers.ptr(), text.ptr()) < 0)
            throw nb::python_error();
    };
    for (Py_ssize_t r = 0; r < size(rows); ++r) {
        nb::object row = item(rows, r);
        if (!is_dict(row)) continue;
        if (PyDict_CheckExact(row.ptr())) {
            // A plain str key is its own str(): read in place.
            DictKeys keys(row.ptr());
            nb::object key;
            while (keys.next(key))
                add(PyUnicode_CheckExact(key.ptr()) ? nb::borrow<nb::str>(key) : str_of(key));
            continue;
        }
        for (nb::handle key : row) add(str_of(key));
    }
    return headers;
}

nb::object render_structured_blocks(nb::handle self, nb::handle blocks) {
    nb::list out;
    for (Py_ssize_t i = 0; i < size(blocks); ++i) {
        nb::object rendered = call_op(self, Op::render_structured_block, item(blocks, i));
        if (!truthy(rendered)) continue;
        if (size(out) > 0 && !equal_text(item(out, size(out) - 1), ID(""))) out.append(S(ID("")));
        extend(out, rendered);
    }
    return out;
}

nb::object render_structured_block(nb::handle self, nb::handle block) {
    NestingGuard guard(is_dict(block) ? block.ptr() : nullptr);
    if (guard.skipped) return nb::list();
    if (is_str(block)) {
        nb::list lines = splitlines(block);
        if (size(lines) == 0) lines.append(S(ID("")));
        return lines;
    }
    if (!is_dict(block)) return nb::list();

    nb::str type = block_type(block);
    if (equal_text(type, ID("paragraph")) || equal_text(type, ID("text")))
        return call_op(self, Op::render_structured_value,
                       or_chain(block, {ID("text"), ID("content"), ID("value")}));
    if (equal_text(type, ID("quote"))) {
        nb::object value = or_chain(block, {ID("text"), ID("content")});
        nb::str text = field_text(value);
        nb::list out;
        if (length(text) == 0) return out;
        for (nb::handle line : splitlines(text))
            out.append(is_blank(line) ? nb::object(S(ID(">"))) : concat(ID("> "), line));
        return out;
    }
    if (equal_text(type, ID("heading"))) {
        nb::object level = call_op(self, Op::int_value, dict_get(block, ID("level")), 4);
        long long marks = clamp_int(level, 1, 6);
        nb::object value = or_chain(block, {ID("text"), ID("title")});
        nb::str text = field_text(value);
        nb::list out;
        if (length(text) == 0) return out;
        out.append(concat(heading_marks(marks), ID(" "), text));
        return out;
    }
    if (equal_text(type, ID("list"))) {
        nb::list out;
        nb::object items = dict_get(block, ID("items"));
        if (!is_list(items)) return out;
        for (Py_ssize_t i = 0; i < size(items); ++i) {
            nb::object text = call_op(self, Op::structured_item_text, item(items, i));
            if (truthy(text)) out.append(concat(ID("- "), text));
        }
        return out;
    }
    if (equal_text(type, ID("table"))) return call_op(self, Op::render_structured_table, block, 0, 0);
    if (equal_text(type, ID("bullet"))) {
        nb::object label_value = dict_get(block, ID("label"));
        nb::str label = field_text(label_value);
        nb::object title_value = or_chain(block, {ID("title"), ID("text")});
        nb::str title = field_text(title_value);
        nb::object body =
            call_op(self, Op::render_structured_value, or_chain(block, {ID("body"), ID("content")}));
        nb::list parts;
        if (length(label)) parts.append(label);
        if (length(title)) parts.append(title);
        nb::list out;
        if (size(parts) > 0) out.append(concat(ID("#### "), join(ID("："), parts)));
        extend(out, body);
        return out;
    }
    return call_op(self, Op::render_structured_value, or_chain(block, {ID("text"), ID("content")}));
}

nb::object render_structured_value(nb::handle self, nb::handle value) {
    NestingGuard guard(is_list(value) ? value.ptr() : nullptr);
    if (guard.skipped || value.is_none()) return nb::list();
    if (!is_list(value)) return text_lines(value);

    nb::list out;
    bool previous_is_table = false;
    for (Py_ssize_t i = 0; i < size(value); ++i) {
        nb::object element = item(value, i);
        nb::list piece;
        bool is_table = false;
        if (is_dict(element)) {
            piece = list_result(call_op(self, Op::render_structured_block, element));
            is_table = size(piece) > 0 && equal_text(block_type(element), ID("table"));
        } else {
            nb::str text = trimmed_text(element);
            if (length(text) > 0) piece.append(text);
        }
        if (size(piece) == 0) continue;
        // A table block touching a neighbouring block would be read as one
        // with it; one blank line keeps them apart. Text elements are joined
        // as they are, so pipe rows given as text still make one table.
        if ((previous_is_table || is_table) && size(out) > 0 && !equal_text(item(out, size(out) - 1), ID("")))
            out.append(S(ID("")));
        extend(out, piece);
        previous_is_table = is_table;
    }
    return call_op(self, Op::trim_blank, out);
}

nb::object structured_item_text(nb::handle, nb::handle item_value) {
    if (!is_dict(item_value)) return trimmed_text(item_value);
    nb::object prefix_value = or_chain(item_value, {ID("prefix"), ID("title")});
    nb::str prefix = field_text(prefix_value);
    nb::object text_value = or_chain(item_value, {ID("text"), ID("content")});
    nb::str text = field_text(text_value);
    if (length(prefix) == 0) return text;
    // "**" + prefix + "** " + text, stripped: only its end can change, so the
    // strip is skipped when the end is no white space (or text is empty and
    // the end is the trailing space alone).
    if (PyUnicode_CheckExact(text.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
        if (n == 0) return concat(ID("**"), prefix, ID("**"));
        if (!is_space(PyUnicode_READ_CHAR(text.ptr(), n - 1)))
            return concat(ID("**"), prefix, ID("** "), text);
    }
    return strip(concat(ID("**"), prefix, ID("** "), text));
}

namespace {

// True, with the value, when the plain str stripped of the host's white space
// is an optional sign and 1 to 18 ASCII digits: int() of it, read in place.
// Anything else (underscores, other digits, inner blanks, longer runs) is
// left to the host's int().
bool small_decimal(PyObject* text, long long* value) {
    return visit(text, [&](const auto* u, Py_ssize_t n) {
        Span digits = strip_span(u, Span{0, n});
        Py_ssize_t i = digits.lo;
        n = digits.hi;
        bool negative = false;
        if (i < n && (u[i] == '+' || u[i] == '-')) {
            negative = u[i] == '-';
            ++i;
        }
        if (n - i < 1 || n - i > 18) return false;
        long long v = 0;
        for (; i < n; ++i) {
            if (u[i] < '0' || u[i] > '9') return false;
            v = v * 10 + static_cast<long long>(u[i] - '0');
        }
        *value = negative ? -v : v;
        return true;
    });
}

// int(text.strip()) for a plain str, the default where int() refuses it.
nb::object int_of_plain_text(nb::handle text, nb::handle default_) {
    long long small = 0;
    if (small_decimal(text.ptr(), &small)) return checked(PyLong_FromLongLong(small));
    // int() accepts no text without a decimal digit: skip the exception.
    bool has_digit = visit(text.ptr(), [](const auto* u, Py_ssize_t n) {
        for (Py_ssize_t i = 0; i < n; ++i)
            if (Py_UNICODE_ISDECIMAL(u[i])) return true;
        return false;
    });
    if (!has_digit) return nb::borrow(default_);
    nb::str stripped = strip(text);
    PyObject* number = PyLong_FromUnicodeObject(stripped.ptr(), 10);
    if (number) return nb::steal(number);
    if (PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return nb::borrow(default_);
    }
    throw nb::python_error();
}

}  // namespace

nb::object int_value(nb::handle, nb::handle value, nb::handle default_) {
    PyObject* v = value.ptr();
    if (PyLong_CheckExact(v)) {
        // int(str(n)) is n, except where str() refuses a huge int (the host's
        // digit limit), which the general path below reproduces.
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(v, &overflow);
        if (!overflow) return nb::borrow(value);
    } else if (PyUnicode_CheckExact(v)) {
        return int_of_plain_text(value, default_);
    }
    PyObject* text = PyObject_Str(v);
    PyObject* number = nullptr;
    if (text) {
        nb::object owned = nb::steal(text);
        if (PyUnicode_CheckExact(text)) return int_of_plain_text(owned, default_);
        // A str subclass's own strip() may return anything; the host's int()
        // then reads it as it reads any value.
        PyObject* stripped = PyObject_CallMethodNoArgs(owned.ptr(), ID("strip"));
        if (stripped) {
            nb::object result = nb::steal(stripped);
            number =
                PyUnicode_Check(stripped) ? PyLong_FromUnicodeObject(stripped, 10) : PyNumber_Long(stripped);
        }
    }
    if (number) return nb::steal(number);
    if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        return nb::borrow(default_);
    }
    throw nb::python_error();
}

}  // namespace lustrane
