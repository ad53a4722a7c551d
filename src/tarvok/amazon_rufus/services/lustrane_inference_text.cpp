// Choosing the text that stands for one answer, normalising it, and cutting it
// at the numbered headings ("1、", "2、", ...) the diagnosis prompt asks for.
#include "lustrane.hpp"
#include "lustrane_inference.hpp"

namespace lustrane {

namespace {

nb::object normalized(nb::handle self, nb::handle text_arg) {
    return str_result_or_empty(call_op(self, Op::normalize_answer_markdown, text_arg));
}

// A stripped line that is one lone bullet mark: it takes the next non-blank
// line as its text.
bool is_lone_marker_span(PyObject* text, Span span) {
    if (span.hi - span.lo != 1) return false;
    Py_UCS4 c = PyUnicode_READ_CHAR(text, span.lo);
    return c == 0x2022 || c == '-' || c == '*';
}

// Index of the first raw line after `i` that is not blank, or raw.size().
std::size_t next_non_blank_span(PyObject* text, const std::vector<Span>& raw, std::size_t i) {
    for (std::size_t j = i + 1; j < raw.size(); ++j) {
        Span s = strip_span(text, raw[j]);
        if (s.hi > s.lo) return j;
    }
    return raw.size();
}

}  // namespace

nb::object answer_text(nb::handle self, nb::handle index, nb::handle answer) {
    nb::object record = PyDict_Check(answer.ptr()) ? nb::borrow(answer) : nb::object(nb::dict());

    nb::object explicit_answer = dict_get(record, ID("answer"));
    if (truthy(explicit_answer)) {
        nb::object stripped = strip(str_of(explicit_answer));
        if (length(stripped) > 0) return normalized(self, stripped);
    }

    nb::list links =
        list_result(call_op(self, Op::format_product_links, dict_get(record, ID("productLinks"))));
    if (size(links) > 0) {
        return normalized(self, join(ID("\n"), links));
    }

    // A dict subclass is passed on as a plain dict copy of itself, as the
    // body operation takes exactly a dict.
    nb::object plain =
        PyDict_CheckExact(record.ptr())
            ? record
            : checked(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), record.ptr()));
    nb::list body = list_result(call_op(self, Op::format_answer_body, index, plain));
    if (size(body) > 0) {
        return normalized(self, join(ID("\n"), body));
    }

    nb::object summary = dict_get(record, ID("summary"));
    if (!truthy(summary)) summary = dict_get(record, ID("summaryText"));
    if (!truthy(summary)) return S(ID(""));
    nb::object stripped = strip(str_of(summary));
    if (length(stripped) == 0) return S(ID(""));
    return normalized(self, stripped);
}

nb::object normalize_answer_markdown(nb::handle, nb::handle text_arg) {
    PyObject* text = text_arg.ptr();
    std::vector<Span> raw = unified_line_spans(text);
    RangeBuilder joined;
    std::size_t i = 0;
    bool first = true;
    // The text's own "\n" between two lines it already holds side by side, so
    // the builder copies one long range instead of every line and break.
    Py_ssize_t previous_end = -1;
    // While the result is exactly text[0:previous_end], it is the text itself.
    bool same = true;
    auto emit = [&](Span span, bool bullet) {
        bool adjacent = !first && !bullet && span.lo == previous_end + 1 &&
                        PyUnicode_READ_CHAR(text, previous_end) == '\n';
        same = same && !bullet && (first ? span.lo == 0 : adjacent);
        if (adjacent) {
            joined.add(text, previous_end, previous_end + 1);
        } else if (!first) {
            joined.add(ID("\n"));
        }
        first = false;
        if (bullet) joined.add(ID("- "));
        joined.add(text, span.lo, span.hi);
        previous_end = span.hi;
    };
    while (i < raw.size()) {
        Span current = strip_span(text, raw[i], false);
        if (is_lone_marker_span(text, strip_span(text, current))) {
            std::size_t j = next_non_blank_span(text, raw, i);
            if (j < raw.size()) {
                emit(strip_span(text, raw[j]), true);
                i = j + 1;
                continue;
            }
        }
        emit(current, false);
        ++i;
    }
    nb::str out =
        same && previous_end == PyUnicode_GET_LENGTH(text) ? strip(text_arg) : strip(joined.finish());
    if (pattern_is_own(Pattern::break_run)) return collapse_break_runs(out);
    return re_sub(Pattern::break_run, ID("\n\n"), out);
}

namespace {

nb::list content_lines(PyObject* text);

}  // namespace

nb::object normalize_content_lines(nb::handle, nb::handle text_arg) {
    AnswerLines* last = AnswerLines::Scope::current();
    if (!last) return content_lines(text_arg.ptr());
    if (!last->text.is(text_arg)) {
        last->lines = content_lines(text_arg.ptr());
        last->text = nb::borrow(text_arg);
    }
    return checked(PyList_GetSlice(last->lines.ptr(), 0, PyList_GET_SIZE(last->lines.ptr())));
}

namespace {

nb::list content_lines(PyObject* text) {
    std::vector<Span> raw = unified_line_spans(text);
    nb::list out;
    std::size_t i = 0;
    while (i < raw.size()) {
        Span stripped = strip_span(text, raw[i]);
        if (stripped.hi == stripped.lo) {
            ++i;
            continue;
        }
        if (is_lone_marker_span(text, stripped)) {
            // A trailing marker with no text after it is dropped.
            std::size_t j = next_non_blank_span(text, raw, i);
            if (j >= raw.size()) break;
            RangeBuilder bullet;
            Span next = strip_span(text, raw[j]);
            bullet.add(ID("- "));
            bullet.add(text, next.lo, next.hi);
            append(out, bullet.finish());
            i = j + 1;
            continue;
        }
        append(out, checked(PyUnicode_Substring(text, stripped.lo, stripped.hi)));
        ++i;
    }
    return out;
}

}  // namespace

nb::object split_numbered_sections(nb::handle self, nb::handle text_arg) {
    nb::list lines = list_result(call_op(self, Op::normalize_content_lines, text_arg));
    nb::list intro;
    nb::dict sections;
    nb::object current = nb::none();
    // Only a line that is not a plain str can run Python code here (its own
    // comparison, hash or match): the pattern is looked at again after one.
    bool native = pattern_is_own(Pattern::numbered_section);
    for (Py_ssize_t i = 0; i < size(lines); ++i) {
        nb::object line = item(lines, i);
        if (!PyUnicode_CheckExact(line.ptr())) native = false;
        nb::object number;
        if (native) {
            Py_ssize_t digits = match_numbered_section(line.ptr());
            if (digits) number = checked(PyUnicode_Substring(line.ptr(), 0, digits));
        } else {
            nb::object m = re_match(Pattern::numbered_section, line);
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
