// Intent-rule loading and the planner's text helpers: comparison keys for
// labels and enumeration values, and first-seen deduplication.
#include "tolvane_common.hpp"

namespace tolvane {

namespace {

// NFKC, then full case folding, through the host (unicodedata, str.casefold).
nb::object nfkc_casefold(nb::handle text) {
    nb::object normalized = mod_attr("unicodedata").attr("normalize")("NFKC", text);
    return normalized.attr("casefold")();
}

nb::object load_rules_resource() {
    nb::object resource =
        mod_attr("files")("tarvok.query.services.planner.resources").attr("joinpath")("intent_rules.json");
    nb::object text = resource.attr("read_text")("encoding"_a = "utf-8");
    nb::object rules = mod_attr("json").attr("loads")(text);
    if (!rules.is_none() && !PyDict_Check(rules.ptr()))
        raise_type_error("intent_rules.json", "a JSON object", rules);
    return rules;
}

}  // namespace

nb::object normalize(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return nb::str("");
    return strip(nfkc_casefold(text));
}

nb::object normalize_enum(nb::handle text) {
    require_exact_str(text, "value");
    nb::object folded = nfkc_casefold(text);
    nb::object parts = checked(PyUnicode_Split(folded.ptr(), nullptr, -1));
    nb::str empty("");
    return checked(PyUnicode_Join(empty.ptr(), parts.ptr()));
}

nb::object deduplicate(nb::handle values) {
    nb::list result;
    nb::object seen = new_set();
    nb::object iterator = checked(PyObject_GetIter(values.ptr()));
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        nb::object value = nb::steal(raw);
        if (!truthy(value)) continue;
        if (contains(seen, value)) continue;
        set_add(seen, value);
        result.append(value);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return std::move(result);
}

nb::object enum_result_values(nb::handle values) {
    nb::list stripped;
    if (!values.is_none())
        for (nb::handle value : values) append(stripped, strip(str_of(value)));
    return deduplicate(stripped);
}

void bind_text(nb::module_& m) {
    m.def("_load_rules_resource", bound(&load_rules_resource),
          "Loads the package's default intent rules (a new dictionary on every call).");
}

void bind_text_helpers(nb::module_& m) {
    m.def(
        "_deduplicate", bound(+[](nb::handle values) { return deduplicate(values); }), "values"_a.none(),
        "The truthy items of an iterable, each once, in first-seen order.");
    m.def(
        "_normalize", bound(+[](nb::handle value) { return normalize(value); }), "value"_a.none(),
        "Comparison key of labels: NFKC, case folding, trimmed; \"\" for a non-string.");
    m.def(
        "_normalize_enum", bound(+[](nb::handle value) { return normalize_enum(value); }), "value"_a.none(),
        "Comparison key of enumeration values: NFKC, case folding, all white space removed.");
}

}  // namespace tolvane
