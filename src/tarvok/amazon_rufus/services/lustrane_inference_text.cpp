// Choosing the text that stands for one answer, normalising it, and cutting it
// at the numbered headings ("1、", "2、", ...) the diagnosis prompt asks for.
#include "lustrane.hpp"
#include "lustrane_inference.hpp"

namespace lustrane {

namespace {

bool is_lone_marker(nb::handle stripped) {
    return equal(stripped, "•") || equal(stripped, "-") || equal(stripped, "*");
}

// Index of the first raw line after `i` that is not blank, or -1.
Py_ssize_t next_non_blank(nb::handle raw, Py_ssize_t i) {
    for (Py_ssize_t j = i + 1; j < size(raw); ++j) {
        if (!is_blank(item(raw, j))) return j;
    }
    return -1;
}

// A lone bullet line takes the next non-blank line as its text.
nb::object bulleted(nb::handle line) {
    return concat(S("- "), strip(line));
}

nb::object normalized(nb::handle self, nb::handle text_arg) {
    return str_result_or_empty(call_op(self, "_normalize_answer_markdown", text_arg));
}

}  // namespace

nb::object answer_text(nb::handle self, nb::handle index, nb::handle answer) {
    nb::object record = PyDict_Check(answer.ptr()) ? nb::borrow(answer) : nb::object(nb::dict());

    nb::object explicit_answer = dict_get(record, "answer");
    if (truthy(explicit_answer)) {
        nb::object stripped = strip(str_of(explicit_answer));
        if (length(stripped) > 0) return normalized(self, stripped);
    }

    nb::list links = list_result(call_op(self, "_format_product_links", dict_get(record, "productLinks")));
    if (size(links) > 0) {
        return normalized(self, join("\n", links));
    }

    nb::list body = list_result(call_op(self, "_format_answer_body", index, record));
    if (size(body) > 0) {
        return normalized(self, join("\n", body));
    }

    nb::object summary = dict_get(record, "summary");
    if (!truthy(summary)) summary = dict_get(record, "summaryText");
    if (!truthy(summary)) return S("");
    nb::object stripped = strip(str_of(summary));
    if (length(stripped) == 0) return S("");
    return normalized(self, stripped);
}

nb::object normalize_answer_markdown(nb::handle, nb::handle text_arg) {
    nb::list raw = split_unified_lines(text_arg);
    nb::list out;
    Py_ssize_t i = 0;
    while (i < size(raw)) {
        nb::object current = rstrip(item(raw, i));
        if (is_lone_marker(strip(current))) {
            Py_ssize_t j = next_non_blank(raw, i);
            if (j >= 0) {
                append(out, bulleted(item(raw, j)));
                i = j + 1;
                continue;
            }
        }
        append(out, current);
        ++i;
    }
    return re_sub("_BREAK_RUN_RE", "\n\n", strip(join("\n", out)));
}

nb::object normalize_content_lines(nb::handle, nb::handle text_arg) {
    nb::list raw = split_unified_lines(text_arg);
    nb::list out;
    Py_ssize_t i = 0;
    while (i < size(raw)) {
        nb::object stripped = strip(item(raw, i));
        if (length(stripped) == 0) {
            ++i;
            continue;
        }
        if (is_lone_marker(stripped)) {
            // A trailing marker with no text after it is dropped.
            Py_ssize_t j = next_non_blank(raw, i);
            if (j < 0) break;
            append(out, bulleted(item(raw, j)));
            i = j + 1;
            continue;
        }
        append(out, stripped);
        ++i;
    }
    return std::move(out);
}

nb::object split_numbered_sections(nb::handle self, nb::handle text_arg) {
    nb::list lines = list_result(call_op(self, "_normalize_content_lines", text_arg));
    nb::list intro;
    nb::dict sections;
    nb::object current = nb::none();
    // Only a line that is not a plain str can run Python code here (its own
    // comparison, hash or match): the pattern is looked at again after one.
    bool native = pattern_is_own("_NUMBERED_SECTION_RE");
    for (Py_ssize_t i = 0; i < size(lines); ++i) {
        nb::object line = item(lines, i);
        if (!PyUnicode_CheckExact(line.ptr())) native = false;
        nb::object number;
        if (native) {
            Py_ssize_t digits = match_numbered_section(line.ptr());
            if (digits) number = checked(PyUnicode_Substring(line.ptr(), 0, digits));
        } else {
            nb::object m = re_match("_NUMBERED_SECTION_RE", line);
            if (!m.is_none()) number = str_result(group(m, 1));
        }
        if (number.is_valid()) {
            current = checked(PyLong_FromUnicodeObject(number.ptr(), 10));
            if (!PyDict_Contains(sections.ptr(), current.ptr())) sections[current] = nb::list();
        } else if (current.is_none()) {
            append(intro, line);
        } else {
            append(sections[current], line);
        }
    }
    return nb::make_tuple(intro, sections);
}

}  // namespace lustrane
