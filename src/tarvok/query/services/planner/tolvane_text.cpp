// Intent-rule loading and the planner's text helpers: comparison keys for
// labels and enumeration values, and first-seen deduplication.
#include "tolvane_core.hpp"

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
        tarvok_native::raise_type_error("intent_rules.json", "a JSON object", rules);
    return rules;
}

}  // namespace

nb::object normalize(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return nb::str("");
    return nfkc_casefold(text).attr("strip")();
}

nb::object normalize_enum(nb::handle text) {
    tarvok_native::require_exact_str(text, "value");
    nb::object folded = nfkc_casefold(text);
    PyObject* pieces = PyUnicode_Split(folded.ptr(), nullptr, -1);
    if (!pieces) throw nb::python_error();
    nb::object parts = nb::steal(pieces);
    nb::str empty("");
    PyObject* joined = PyUnicode_Join(empty.ptr(), parts.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

nb::object deduplicate(nb::handle values) {
    nb::list result;
    nb::object seen = nb::steal(PySet_New(nullptr));
    if (!seen.is_valid()) throw nb::python_error();
    nb::object iterator = nb::steal(PyObject_GetIter(values.ptr()));
    if (!iterator.is_valid()) throw nb::python_error();
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        nb::object value = nb::steal(raw);
        if (!truthy(value)) continue;
        int known = PySet_Contains(seen.ptr(), raw);
        if (known < 0) throw nb::python_error();
        if (known) continue;
        if (PySet_Add(seen.ptr(), raw) < 0) throw nb::python_error();
        result.append(value);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return std::move(result);
}

void bind_text(nb::module_& m) {
    m.def("_load_rules_resource", &load_rules_resource,
          "Loads the package's default intent rules (a new dictionary on every call).");
}

void bind_text_helpers(nb::module_& m) {
    m.def(
        "_deduplicate", [](nb::handle values) { return deduplicate(values); }, "values"_a.none(),
        "The truthy items of an iterable, each once, in first-seen order.");
    m.def(
        "_normalize", [](nb::handle value) { return normalize(value); }, "value"_a.none(),
        "Comparison key of labels: NFKC, case folding, trimmed; \"\" for a non-string.");
    m.def(
        "_normalize_enum", [](nb::handle value) { return normalize_enum(value); }, "value"_a.none(),
        "Comparison key of enumeration values: NFKC, case folding, all white space removed.");
}

}  // namespace tolvane
