// The query planner: module initialisation, the constants several concerns
// share, and the binding order of the module's names.
#include <nanobind/stl/string.h>

#include <cmath>
#include <initializer_list>
#include <tarvok_native/module.hpp>

#include "tolvane_common.hpp"

namespace tolvane {

namespace {

constexpr const char* kPackage = "tarvok.query.services.planner";

// The module's names in the order its definitions bind them. Both halves of
// the planner register their names by concern; this order is restored at
// the end of initialisation so the module reads as one sequence.
// clang-format off
constexpr const char* kBindingOrder[] = {
    "json", "re", "unicodedata",
    "files",
    "Any", "Iterable", "Sequence",
    "planner", "dataset_guidance", "plan_integrity", "time_scope", "schema",
    "MetadataAdapter",
    "INTERNAL_CONTRACT", "MODEL_CONTRACT", "MAX_OUTPUT_BYTES",
    "_load_rules_resource",
    "CLARIFICATION_MESSAGES",
    "DISCLOSURE_MESSAGES", "FORBIDDEN_OUTPUT_MESSAGES",
    "METADATA_UPGRADE_COMMAND",
    "PLATFORM_MEMBER_LABELS",
    "CANDIDATE_REASON_LABELS",
    "MAX_RECOMMENDED_FIELDS",
    "MAX_CANDIDATE_CARDS",
    "MAX_FILTER_COMPONENTS",
    "FILTER_VALUE_MATCH_POLICY",
    "_DEPARTMENT_NUMBER_RE", "_DEPARTMENT_LABEL_RE", "_DEPARTMENT_ANALYSIS_RE", "_CHINESE_DIGITS",
    "CHART_REFERENCE_PATTERN", "STANDARD_UUID_PATTERN",
    "_deduplicate", "_normalize", "_normalize_enum",
    "_normalize_department_value", "_extract_requested_department_value",
    "_extract_chart_uuids", "_chart_action", "_build_chart_query_contract",
    "_resolve_platform_enum", "_platform_scope", "_platform_component_lookup",
    "_ensure_ready_adapter", "_REFRESH_RECOVERY", "_refresh_contract", "_next_action", "build_tolvane",
    "_requested_fields", "_ambiguous_natural_field_labels", "_longest_unique_labels", "_selected_fields",
    "_field_names", "_execution_fields",
    "_status", "_platform_filter_state", "_answer_contract", "_platform_scope_disclosures",
    "_reason_zh", "_candidate_cards_zh", "_bigrams", "_field_suggestions",
    "_build_query_template", "_platform_enum_command", "_filter_components", "_FILTER_OPERATOR_ZH",
    "_default_filters_ref", "_default_filters_zh",
    "build_model_contract",
    "build_model_tolvane", "_auto_enum_platform_values",
    "_auto_enum_component_values", "_resolve_department_filter",
};
// clang-format on

nb::object import_module(const char* name) {
    return nb::module_::import_(name);
}

void bind_standard_names(nb::module_& m) {
    for (const char* name : {"json", "re", "unicodedata"}) m.attr(name) = import_module(name);
    m.attr("files") = import_module("importlib.resources").attr("files");
    nb::object typing = import_module("typing");
    for (const char* name : {"Any", "Iterable", "Sequence"}) m.attr(name) = typing.attr(name);
}

void bind_siblings(nb::module_& m) {
    const std::string package(kPackage);
    m.attr("planner") = import_module((package + ".planner").c_str());
    m.attr("dataset_guidance") = import_module((package + ".dataset_guidance").c_str());
    m.attr("plan_integrity") = import_module((package + ".plan_integrity").c_str());
    m.attr("time_scope") = import_module((package + ".time_scope").c_str());
    m.attr("schema") = import_module((package + ".typed_schema_linking").c_str());
    m.attr("MetadataAdapter") =
        import_module((package + ".metadata_adapter").c_str()).attr("MetadataAdapter");
}

void bind_constants(nb::module_& m) {
    m.attr("INTERNAL_CONTRACT") = "tolvane_contract_v1";
    m.attr("MODEL_CONTRACT") = "tolvane_model_contract_v2";
    m.attr("MAX_OUTPUT_BYTES") = 24000;
}

// Moves the names of kBindingOrder, in that order, behind every other name.
void restore_binding_order(nb::module_& m) {
    nb::dict names = nb::borrow<nb::dict>(PyModule_GetDict(m.ptr()));
    for (const char* name : kBindingOrder) {
        if (!names.contains(name)) continue;
        nb::object value = names[name];
        if (PyDict_DelItemString(names.ptr(), name) < 0) throw nb::python_error();
        names[name] = value;
    }
}

}  // namespace

State::State(nb::handle module) : module_(nb::borrow(module)) {}

PyObject* own_name(Own which) {
    switch (which) {
        case Own::json:
            return TARVOK_ID("json");
        case Own::unicodedata:
            return TARVOK_ID("unicodedata");
        case Own::chart_reference_pattern:
            return TARVOK_ID("CHART_REFERENCE_PATTERN");
        case Own::standard_uuid_pattern:
            return TARVOK_ID("STANDARD_UUID_PATTERN");
        case Own::department_number_pattern:
            return TARVOK_ID("_DEPARTMENT_NUMBER_RE");
        case Own::department_label_pattern:
            return TARVOK_ID("_DEPARTMENT_LABEL_RE");
        case Own::department_analysis_pattern:
            return TARVOK_ID("_DEPARTMENT_ANALYSIS_RE");
        case Own::normalize:
            return TARVOK_ID("_normalize");
        case Own::deduplicate:
            return TARVOK_ID("_deduplicate");
        case Own::bigrams:
            return TARVOK_ID("_bigrams");
        case Own::requested_fields:
            return TARVOK_ID("_requested_fields");
        case Own::longest_unique_labels:
            return TARVOK_ID("_longest_unique_labels");
        case Own::field_names:
            return TARVOK_ID("_field_names");
        case Own::execution_fields:
            return TARVOK_ID("_execution_fields");
        case Own::extract_chart_uuids:
            return TARVOK_ID("_extract_chart_uuids");
        case Own::build_chart_query_contract:
            return TARVOK_ID("_build_chart_query_contract");
        case Own::ensure_ready_adapter:
            return TARVOK_ID("_ensure_ready_adapter");
        case Own::platform_scope:
            return TARVOK_ID("_platform_scope");
        case Own::platform_component_lookup:
            return TARVOK_ID("_platform_component_lookup");
        case Own::next_action:
            return TARVOK_ID("_next_action");
        case Own::build_tolvane:
            return TARVOK_ID("build_tolvane");
        case Own::build_model_contract:
            return TARVOK_ID("build_model_contract");
        case Own::resolve_department_filter:
            return TARVOK_ID("_resolve_department_filter");
        case Own::count:
            break;
    }
    return nullptr;
}

void State::remember_own() {
    for (size_t i = 0; i < own_.size(); ++i) {
        PyObject* name = own_name(static_cast<Own>(i));
        own_[i].reset(name, mod_attr(name));
    }
    json_dumps_.reset(TARVOK_ID("dumps"), attr(own_[index(Own::json)].get(), TARVOK_ID("dumps")));
    unicodedata_normalize_.reset(TARVOK_ID("normalize"),
                                 attr(own_[index(Own::unicodedata)].get(), TARVOK_ID("normalize")));
}

namespace {

// Containers nested deeper than this are left to the host's encoder, which
// also tells a cycle from deep data.
constexpr int kMaxJsonDepth = 200;

// Bytes beyond one that a character below 256 takes: the escapes ("\\n" is
// two bytes, "\\u0001" six) and the second UTF-8 byte from 0x80 on.
struct ExtraBytes {
    unsigned char of[256];
    constexpr ExtraBytes() : of() {
        for (int c = 0; c < 256; ++c) {
            if (c < 0x20)
                of[c] = (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') ? 1 : 5;
            else if (c == '"' || c == '\\')
                of[c] = 1;
            else
                of[c] = c >= 0x80 ? 1 : 0;
        }
    }
};
constexpr ExtraBytes kExtraBytes;

template <typename Char>
Py_ssize_t json_chars_size(const Char* chars, Py_ssize_t n) {
    Py_ssize_t size = 2 + n;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = chars[i];
        if (c < 256) {
            size += kExtraBytes.of[c];
        } else if (c < 0x800) {
            size += 1;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return -1;
        } else {
            size += c < 0x10000 ? 2 : 3;
        }
    }
    return size;
}

// Bytes of a str in compact JSON with ensure_ascii off: the quotes, the
// escapes of '"', '\\' and the control characters, every other character as
// UTF-8. -1 for a lone surrogate, which UTF-8 cannot hold.
Py_ssize_t json_text_size(PyObject* text_value) {
    return tarvok_native::visit(text_value,
                                [](const auto* units, Py_ssize_t n) { return json_chars_size(units, n); });
}

// Bytes of `value` as json.dumps(value, ensure_ascii=False,
// separators=(",", ":")) writes it, in UTF-8, for plain data: exact dicts
// with str keys, lists, tuples, strs, ints, floats, booleans and none. -1
// for anything else, so the host's encoder decides (and raises its errors).
Py_ssize_t json_size(PyObject* value, int depth) {
    if (value == Py_None) return 4;
    if (value == Py_True) return 4;
    if (value == Py_False) return 5;
    if (PyUnicode_CheckExact(value)) return json_text_size(value);
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow || (number == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return -1;
        }
        Py_ssize_t size = number < 0 ? 2 : 1;
        unsigned long long rest = number < 0 ? 0ull - static_cast<unsigned long long>(number)
                                             : static_cast<unsigned long long>(number);
        while (rest >= 10) {
            rest /= 10;
            ++size;
        }
        return size;
    }
    if (PyFloat_CheckExact(value)) {
        double number = PyFloat_AS_DOUBLE(value);
        if (std::isnan(number)) return 3;                   // NaN
        if (std::isinf(number)) return number > 0 ? 8 : 9;  // Infinity, -Infinity
        nb::object shown = checked(PyFloat_Type.tp_repr(value));
        return PyUnicode_GET_LENGTH(shown.ptr());
    }
    if (depth >= kMaxJsonDepth) return -1;
    if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(value);
        Py_ssize_t size = n > 1 ? n + 1 : 2;  // brackets and commas
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_ssize_t part = json_size(PySequence_Fast_GET_ITEM(value, i), depth + 1);
            if (part < 0) return -1;
            size += part;
        }
        return size;
    }
    if (PyDict_CheckExact(value)) {
        Py_ssize_t n = PyDict_GET_SIZE(value);
        Py_ssize_t size = n > 0 ? 2 * n + 1 : 2;  // braces, colons and commas
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(value, &pos, &key, &item)) {
            if (!PyUnicode_CheckExact(key)) return -1;
            Py_ssize_t key_size = json_text_size(key);
            Py_ssize_t item_size = json_size(item, depth + 1);
            if (key_size < 0 || item_size < 0) return -1;
            size += key_size + item_size;
        }
        return size;
    }
    return -1;
}

}  // namespace

void guard_output_size(nb::handle record) {
    // While json.dumps is the host's own, plain data is measured here
    // (nothing in it runs Python code); anything else is written by the
    // module's json.dumps and encoded.
    Py_ssize_t size = state().host_json() ? json_size(record.ptr(), 0) : -1;
    if (size < 0) {
        nb::object dumps = attr(attr_now(Own::json), TARVOK_ID("dumps"));
        nb::object text_value =
            dumps(record, "ensure_ascii"_a = false, "separators"_a = compact_separators());
        if (!PyUnicode_AsUTF8AndSize(text_value.ptr(), &size)) throw nb::python_error();
    }
    nb::object limit = mod_attr(TARVOK_ID("MAX_OUTPUT_BYTES"));
    nb::object size_value = checked(PyLong_FromSsize_t(size));
    if (compare(size_value, limit, Py_GT)) throw std::runtime_error("tolvane_output_too_large");
}

std::optional<nb::object> lookup(nb::handle rec, nb::handle key) {
    if (PyDict_CheckExact(rec.ptr())) {
        PyObject* v = PyDict_GetItemWithError(rec.ptr(), key.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        return std::nullopt;
    }
    // A fresh sentinel tells an absent key from a stored None.
    nb::object missing = checked(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    nb::object v = attr(rec, TARVOK_ID("get"))(key, missing);
    if (v.is(missing)) return std::nullopt;
    return v;
}

nb::object head(nb::handle seq, nb::handle stop) {
    nb::object slice = checked(PySlice_New(Py_None, stop.ptr(), Py_None));
    return checked(PyObject_GetItem(seq.ptr(), slice.ptr()));
}

Py_ssize_t find(nb::handle haystack, nb::handle needle) {
    if (PyUnicode_Check(haystack.ptr()) && PyUnicode_Check(needle.ptr())) {
        Py_ssize_t at = PyUnicode_Find(haystack.ptr(), needle.ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (at == -2) throw nb::python_error();
        return at;
    }
    return tarvok_native::index_value(attr(haystack, TARVOK_ID("find"))(needle));
}

nb::dict new_model_contract(nb::handle query_mode, nb::handle data_state, nb::handle metadata_source,
                            nb::handle metadata_version, nb::handle status, nb::handle model_view,
                            nb::handle answer_contract, nb::handle execution_ref) {
    nb::dict contract;
    put(contract, TARVOK_ID("contract"), mod_attr(TARVOK_ID("MODEL_CONTRACT")));
    put(contract, TARVOK_ID("query_mode"), query_mode);
    put(contract, TARVOK_ID("data_state"), data_state);
    put(contract, TARVOK_ID("metadata_source"), metadata_source);
    put(contract, TARVOK_ID("metadata_version"), metadata_version);
    put(contract, TARVOK_ID("status"), status);
    put(contract, TARVOK_ID("model_view"), model_view);
    put(contract, TARVOK_ID("answer_contract"), answer_contract);
    put(contract, TARVOK_ID("execution_ref"), execution_ref);
    return contract;
}

nb::object convert_top_n(nb::handle value) {
    if (PyLong_CheckExact(value.ptr())) return nb::borrow(value);
    nb::object numbers = checked(PyImport_Import(TARVOK_ID("numbers")));
    nb::object number_type = attr(numbers, TARVOK_ID("Number"));
    int is_number = PyObject_IsInstance(value.ptr(), number_type.ptr());
    if (is_number < 0) throw nb::python_error();
    if (!is_number) raise_type_error("top_n", "a number", value);
    return checked(PyNumber_Long(value.ptr()));
}

}  // namespace tolvane

TARVOK_MODULE(tolvane, "tarvok.query.services.planner.tolvane", m) {
    using namespace tolvane;
    // The functions bound below share this state; it holds the module, so a
    // function kept after a re-import still reads the module it came from.
    auto own = std::make_shared<State>(m);
    tarvok_native::CallScope<State> scope(own.get());
    bind_standard_names(m);
    bind_siblings(m);
    bind_constants(m);
    bind_text(m);
    m.attr("METADATA_UPGRADE_COMMAND") = "tarvok skills upgrade kelm-dataset-query";
    bind_department_tables(m);
    bind_chart_tables(m);
    bind_text_helpers(m);
    bind_department_text(m);
    bind_chart(m);
    bind_platform(m);
    bind_plan(m);
    // The projection's tables and functions sit between the internal plan and
    // the model output path, which calls build_model_contract.
    bind_contract(m);
    bind_model(m);
    bind_department(m);
    restore_binding_order(m);
    own->remember_own();
}
