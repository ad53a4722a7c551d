// Choosing the text that stands for one answer, normalising it, and cutting it
// at the numbered headings ("1、", "2、", ...) the diagnosis prompt asks for.
#include "lustrane.hpp"
#include "lustrane_inference.hpp"
#include "lustrane_inference_detail.hpp"

namespace lustrane::infer {

namespace {

// At most four digits count as a subsection number: a year still opens its
// subsection, while a long digit run is an ordinary line instead of making
// the report print every subsection up to it (or overflowing int()).
const Pattern kNumberedHeading{R"(^([1-9]\d{0,3})、(.+)$)"};
const Pattern kBlankRuns{R"(\n{3,})"};

bool is_lone_marker(nb::handle stripped) {
    return equal(stripped, text("•")) || equal(stripped, text("-")) || equal(stripped, text("*"));
}

// Index of the first raw line after `i` that is not blank, or -1.
Py_ssize_t next_non_blank(nb::handle raw, Py_ssize_t i) {
    for (Py_ssize_t j = i + 1; j < list_size(raw); ++j) {
        if (!py_is_blank(item(raw, j))) return j;
    }
    return -1;
}

// A lone bullet line takes the next non-blank line as its text.
nb::object bulleted(nb::handle line) {
    return concat(text("- "), py_strip(line));
}

nb::object normalized(nb::handle self, nb::handle text_arg) {
    return expect_str_or_none(call_op(self, "_normalize_answer_markdown", text_arg),
                              "_normalize_answer_markdown");
}

}  // namespace

nb::object answer_text(nb::handle self, nb::handle index, nb::handle answer) {
    nb::object record = PyDict_Check(answer.ptr()) ? nb::borrow(answer) : nb::object(nb::dict());

    nb::object explicit_answer = py_dict_get(record, "answer");
    if (py_truthy(explicit_answer)) {
        nb::object stripped = py_strip(str_of(explicit_answer));
        if (length(stripped) > 0) return normalized(self, stripped);
    }

    nb::list links = expect_list(call_op(self, "_format_product_links", py_dict_get(record, "productLinks")),
                                 "_format_product_links");
    if (list_size(links) > 0) {
        return normalized(self, join("\n", links));
    }

    nb::list body = expect_list(call_op(self, "_format_answer_body", index, record), "_format_answer_body");
    if (list_size(body) > 0) {
        return normalized(self, join("\n", body));
    }

    nb::object summary = py_dict_get(record, "summary");
    if (!py_truthy(summary)) summary = py_dict_get(record, "summaryText");
    if (!py_truthy(summary)) return nb::str("");
    nb::object stripped = py_strip(str_of(summary));
    if (length(stripped) == 0) return nb::str("");
    return normalized(self, stripped);
}

nb::object normalize_answer_markdown(nb::handle, nb::handle text_arg) {
    nb::list raw = split_unified_lines(text_arg);
    nb::list out;
    Py_ssize_t i = 0;
    while (i < list_size(raw)) {
        nb::object current = py_rstrip(item(raw, i));
        if (is_lone_marker(py_strip(current))) {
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
    return kBlankRuns.sub("\n\n", py_strip(join("\n", out)));
}

nb::object normalize_content_lines(nb::handle, nb::handle text_arg) {
    nb::list raw = split_unified_lines(text_arg);
    nb::list out;
    Py_ssize_t i = 0;
    while (i < list_size(raw)) {
        nb::object stripped = py_strip(item(raw, i));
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
    nb::list lines =
        expect_list(call_op(self, "_normalize_content_lines", text_arg), "_normalize_content_lines");
    nb::list intro;
    nb::dict sections;
    nb::object current = nb::none();
    for (Py_ssize_t i = 0; i < list_size(lines); ++i) {
        nb::handle line = item(lines, i);
        nb::object m = kNumberedHeading.match(line);
        if (!m.is_none()) {
            PyObject* number = PyLong_FromUnicodeObject(match_group(m, 1).ptr(), 10);
            throw_if_error(number);
            current = nb::steal(number);
            if (!PyDict_Contains(sections.ptr(), current.ptr())) sections[current] = nb::list();
        } else if (current.is_none()) {
            append(intro, line);
        } else {
            append(sections[current], line);
        }
    }
    return nb::make_tuple(intro, sections);
}

}  // namespace lustrane::infer
