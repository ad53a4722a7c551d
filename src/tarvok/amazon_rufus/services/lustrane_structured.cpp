// The formatter's entry, question extraction and the skeleton of the report
// rendered from a structured diagnosis.
#include <algorithm>
#include <utility>
#include <vector>

#include "lustrane.hpp"
#include "lustrane_ops.hpp"

namespace lustrane {

namespace {

// Sections or subsections, given as a list or as a mapping keyed "1", "2", ...
nb::list normalize_entries(nb::handle self, nb::handle value) {
    // A list keeps its dict elements as they stand, in list order; a mapping has each dict value
    // copied, given an "index" when it lacks one, and sorted by that index; any other value, or
    // any element that is not a dict, yields nothing.
    nb::list out;
    if (is_list(value)) {
        for (Py_ssize_t i = 0; i < size(value); ++i) {
            nb::object element = item(value, i);
            if (is_dict(element)) out.append(element);
        }
        return out;
    }
    if (!is_dict(value)) return out;

    // items() is called as a method and walked with the iterator protocol, so a mapping that
    // overrides either is read through its own code.
    nb::object items = checked(PyObject_CallMethodNoArgs(value.ptr(), ID("items")));
    nb::object iterator = checked(PyObject_GetIter(items.ptr()));
    std::vector<nb::object> copies;
    copies.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(value.ptr())));
    PyObject* index_key = ID("index");
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        nb::object pair = nb::steal(next);
        nb::object key, element;
        // An exact pair is read in place; any other item is indexed with [0] and [1], which can
        // run Python code and raise.
        if (PyTuple_CheckExact(next) && PyTuple_GET_SIZE(next) == 2) {
            key = nb::borrow(PyTuple_GET_ITEM(next, 0));
            element = nb::borrow(PyTuple_GET_ITEM(next, 1));
        } else {
            key = pair[0];
            element = pair[1];
        }
        if (!is_dict(element)) continue;
        // dict(element); a plain dict copies directly, as dict() does.
        nb::object copy =
            nb::steal(PyDict_CheckExact(element.ptr())
                          ? PyDict_Copy(element.ptr())
                          : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), element.ptr()));
        if (!copy.is_valid()) throw nb::python_error();
        int has_index = PyDict_Contains(copy.ptr(), index_key);
        if (has_index < 0) throw nb::python_error();
        // The default handed to _int_value is the count of copies kept so far plus one, so values
        // skipped for not being dicts take no number: {"a": {}, "b": 5, "c": {}} passes 1 for "a"
        // and 2 for "c".
        if (!has_index) {
            nb::object number = call_op(self, Op::int_value, key, copies.size() + 1);
            if (PyObject_SetItem(copy.ptr(), index_key, number.ptr()) < 0) throw nb::python_error();
        }
        copies.push_back(std::move(copy));
    }
    // PyIter_Next returns null both at the end and on an error, so only this check tells them
    // apart.
    if (PyErr_Occurred()) throw nb::python_error();
    // Sort keys are computed in mapping order, as a key function would be.
    // The host's own stable sort orders them: whatever `<` the keys of an
    // overridden _int_value bring (raising, inconsistent), it stays safe.
    std::vector<nb::object> keys;
    std::vector<std::pair<long long, std::size_t>> plain;  // (key, position) while every key is a small int
    bool all_plain = true;
    for (std::size_t k = 0; k < copies.size(); ++k) {
        // Each key is the copy's "index" through _int_value, defaulting to 9999, so an index that
        // yields the default sorts after ordinary small numbers.
        nb::object key = call_op(self, Op::int_value, dict_get(copies[k], ID("index")), 9999);
        if (all_plain && PyLong_CheckExact(key.ptr())) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
            // An overflowing int still takes its slot, so positions stay aligned, but the fast
            // path is abandoned.
            if (overflow) all_plain = false;
            plain.emplace_back(v, k);
        } else {
            all_plain = false;
        }
        keys.push_back(key);
    }
    if (all_plain) {
        // Plain ints compare without running any Python code: the same
        // stable order as the host's sort, without its key calls.
        std::stable_sort(plain.begin(), plain.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& entry : plain) out.append(copies[entry.second]);
        return out;
    }
    // The fallback sorts the positions 0..n-1 by key_list.__getitem__, so the host compares the
    // keys themselves and equal keys keep mapping order: keys [2, 1, 2] give the order [1, 0, 2].
    nb::list key_list, order;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        key_list.append(keys[k]);
        order.append(nb::int_(k));
    }
    nb::object sort = checked(PyObject_GetAttr(order.ptr(), ID("sort")));
    call_with_keywords(sort, {}, {{ID("key"), checked(PyObject_GetAttr(key_list.ptr(), ID("__getitem__")))}});
    for (nb::handle k : order) out.append(copies.at(nb::cast<std::size_t>(k)));
    return out;
}

// str(first truthy of the candidates).strip()
nb::str title_of(std::initializer_list<nb::handle> candidates) {
    // `chosen` is set before the truth test, so when no candidate is truthy the last one is used,
    // and None for an empty list.
    nb::handle chosen = nb::none();
    for (nb::handle c : candidates) {
        chosen = c;
        if (truthy(c)) break;
    }
    return trimmed_text(chosen);
}

}  // namespace

// The first truthy of the four report keys wins; a structured report that renders blank, or a
// non-dict value, falls through to the answers path, and the result is "" when neither applies.
nb::object format_data(nb::handle self, nb::handle data) {
    nb::object candidate = nb::none();
    for (PyObject* key : {ID("diagnosis_report"), ID("diagnosisReport"), ID("listing_optimization_report"),
                          ID("listingOptimizationReport")}) {
        candidate = dict_get(data, key);
        if (truthy(candidate)) break;
    }
    if (is_dict(candidate)) {
        nb::object text = call_op(self, Op::format_structured_diagnosis_report, data, candidate);
        if (!is_blank(text)) return text;
    }
    nb::object answers = dict_get(data, ID("answers"));
    if (is_list(answers) && size(answers) > 0) {
        nb::object questions = call_op(self, Op::extract_questions, data);
        return call_op(self, Op::format_official_report, data, answers, questions);
    }
    return S(ID(""));
}

nb::object format_structured_diagnosis_report(nb::handle self, nb::handle data, nb::handle report) {
    // The ASIN is the first truthy of the report's, the data's and "UNKNOWN", stripped and
    // upper-cased; "UNKNOWN" is put back if nothing remains.
    nb::str asin = one_line(str_result(
        str_method(title_of({dict_get(report, ID("asin")), dict_get(data, ID("asin")), S(ID("UNKNOWN"))}),
                   ID("upper"))));
    if (length(asin) == 0) asin = S(ID("UNKNOWN"));
    nb::list sections =
        list_result(call_op(self, Op::normalize_structured_sections, dict_get(report, ID("sections"))));
    // An empty result lets format_data fall back to the answers path.
    if (size(sections) == 0) return S(ID(""));

    nb::object titles = module_attr(ID("DIAGNOSIS_SECTION_TITLES"));
    nb::object subsection_titles = module_attr(ID("DIAGNOSIS_SUBSECTIONS"));
    nb::list lines;
    lines.append(concat(ID("# ASIN "), asin, ID(" Listing 优化诊断报告")));
    lines.append(S(ID("")));
    // The length is read again at every step, as iterating the list does:
    // an operation called below may have changed it.
    for (Py_ssize_t pos = 1; pos <= size(sections); ++pos) {
        nb::object section = item(sections, pos - 1);
        // A section's number defaults to its 1-based position, and its title falls back to the
        // module's title table and then to "模块" plus the number.
        nb::object number = call_op(self, Op::int_value, dict_get(section, ID("index")), pos);
        nb::str number_text = str_of(number);
        nb::str title = title_of(
            {dict_get(section, ID("title")), dict_get(titles, number), concat(ID("模块"), number_text)});
        lines.append(concat(ID("## "), number_text, ID(". "), title));
        lines.append(S(ID("")));

        nb::object children = first_truthy(section, {ID("subsections"), ID("subSections"), ID("children")});
        nb::list subsections = list_result(call_op(self, Op::normalize_structured_subsections, children));
        // A section number with no entry in the subsection table gets an empty dict, so every
        // subsection title falls back to its index.
        nb::object own_titles = dict_get(subsection_titles, number, nb::dict());
        for (Py_ssize_t spos = 1; spos <= size(subsections); ++spos) {
            nb::object subsection = item(subsections, spos - 1);
            nb::object sub_number = call_op(self, Op::int_value, dict_get(subsection, ID("index")), spos);
            nb::str sub_number_text = str_of(sub_number);
            nb::str sub_title = title_of({dict_get(subsection, ID("title")), dict_get(own_titles, sub_number),
                                          concat(ID("模块"), sub_number_text)});
            lines.append(concat(ID("### "), sub_number_text, ID("、"), sub_title));
            lines.append(S(ID("")));
            nb::object content =
                call_op(self, Op::render_structured_subsection, number, sub_number, subsection);
            // A falsy rendering still leaves the heading in place, followed by "无".
            if (truthy(content)) {
                extend(lines, content);
            } else {
                lines.append(S(ID("无")));
            }
            lines.append(S(ID("")));
        }
        // The divider separates sections and never follows the last one.
        if (pos < size(sections)) {
            lines.append(S(ID("---")));
            lines.append(S(ID("")));
        }
    }
    // Trailing white space is cut and exactly one final newline is added before blank lines are
    // collapsed.
    nb::str text = concat(rstrip(join(ID("\n"), lines)), ID("\n"));
    return call_op(self, Op::collapse_blank_lines, text);
}

nb::object normalize_structured_sections(nb::handle self, nb::handle value) {
    return normalize_entries(self, value);
}

nb::object normalize_structured_subsections(nb::handle self, nb::handle value) {
    return normalize_entries(self, value);
}

// The top-level "questions" come first; when they give nothing, the first upload record's
// questions are used, and any other shape along that path gives an empty list.
nb::object extract_questions(nb::handle self, nb::handle data) {
    nb::object texts = call_op(self, Op::normalize_question_list, dict_get(data, ID("questions")));
    if (truthy(texts)) return texts;
    nb::object payload = dict_get(data, ID("upload_payload"));
    if (!is_dict(payload)) return nb::list();
    nb::object records = dict_get(payload, ID("records"));
    if (!is_list(records) || size(records) == 0) return nb::list();
    nb::object first = item(records, 0);
    if (!is_dict(first)) return nb::list();
    return call_op(self, Op::normalize_question_list, dict_get(first, ID("questions")));
}

// Strings are stripped, a dict contributes its first truthy of "question" or "text", other kinds
// are skipped, and empty texts are dropped.
nb::object normalize_question_list(nb::handle, nb::handle raw_questions) {
    nb::list out;
    if (!is_list(raw_questions)) return out;
    for (Py_ssize_t i = 0; i < size(raw_questions); ++i) {
        nb::object element = item(raw_questions, i);
        nb::object text;
        if (is_str(element)) {
            text = strip(element);
        } else if (is_dict(element)) {
            nb::object value = first_truthy(element, {ID("question"), ID("text")});
            text = field_text(value);
        } else {
            continue;
        }
        if (length(text) > 0) out.append(text);
    }
    return out;
}

nb::object question_at(nb::handle, nb::handle questions, nb::handle index) {
    // The index is 1-based: 1 reads the first question, while 0, negatives and indexes past the
    // end give the placeholder built from the index as given, e.g. "第 3 题" for 3 with two
    // questions.
    long long i = clamp_int(index, -1, PY_SSIZE_T_MAX);
    if (i >= 1 && i - 1 < size(questions)) return item(questions, static_cast<Py_ssize_t>(i - 1));
    return concat(ID("第 "), str_of(index), ID(" 题"));
}

}  // namespace lustrane
