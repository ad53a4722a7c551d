// Builders of the hidden execution reference: the query payload skeleton, the
// manual platform-enumeration command, filter components and default filters.
#include <string>

#include "tolvane_contract.hpp"

namespace tolvane::contract {

namespace {

using namespace nb::literals;

const char* const kFilterOperatorZh[][2] = {
    {"equals", "等于"}, {"notEquals", "不等于"}, {"gt", "大于"},      {"gte", "大于等于"},
    {"lt", "小于"},     {"lte", "小于等于"},     {"isEmpty", "为空"}, {"isNotEmpty", "不为空"},
};

bool none_or_empty_text(nb::handle v) {
    return v.is_none() || equal(v, str_text(""));
}

nb::dict field_alias(nb::handle field_name) {
    nb::dict d;
    put(d, "field", field_name);
    put(d, "alias", field_name);
    return d;
}

nb::dict template_filter(nb::handle field, const char* op, nb::handle value) {
    nb::dict d;
    put(d, "field", field);
    put(d, "operator", op);
    put(d, "value", value);
    return d;
}

// The command goes through a shell: text made only of these characters stays
// one word as it is, anything else must be quoted. `text_value` is an exact str.
bool is_bare_word(nb::handle text_value) {
    PyObject* t = text_value.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    if (n == 0) return false;
    int kind = PyUnicode_KIND(t);
    const void* data = PyUnicode_DATA(t);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Inside single quotes nothing is special but the quote itself, which is
// closed, escaped and reopened. `text_value` is an exact str.
nb::object escape_single_quotes(nb::handle text_value) {
    return checked(PyUnicode_Replace(text_value.ptr(), interned("'"), interned("'\\''"), -1));
}

nb::object shell_word(nb::handle text_value) {
    if (is_bare_word(text_value)) return nb::borrow(text_value);
    return cat({text("'"), escape_single_quotes(text_value), text("'")});
}

// The id's text as an exact str: a str subclass gives its own characters
// (none of its methods run), anything else its str().
nb::object id_text(nb::handle id) {
    if (PyUnicode_CheckExact(id.ptr())) return nb::borrow(id);
    if (PyUnicode_Check(id.ptr())) return checked(_PyUnicode_Copy(id.ptr()));
    nb::object shown = str_of(id);
    if (PyUnicode_CheckExact(shown.ptr())) return shown;
    return checked(_PyUnicode_Copy(shown.ptr()));
}

bool holds_nul(nb::handle text_value) {
    return PyUnicode_FindChar(text_value.ptr(), 0, 0, PyUnicode_GET_LENGTH(text_value.ptr()), 1) >= 0;
}

nb::object build_query_template(nb::object table_id, nb::object dimensions, nb::object metrics,
                                nb::object date_fields, nb::object scope) {
    require_exact_list(dimensions, "dimensions");
    require_exact_list(metrics, "metrics");
    require_exact_list(date_fields, "date_fields");
    require_exact_dict_or_none(scope, "scope");
    if (none_or_empty_text(table_id)) return nb::none();

    nb::list dims;
    for (nb::handle d : dimensions) dims.append(field_alias(item(d, "field_name")));
    nb::list mets;
    for (nb::handle m : metrics) {
        nb::dict entry = field_alias(item(m, "field_name"));
        // Formula and snapshot metrics carry their own definition.
        if (!truthy(dict_get(m, "is_formula")) && !truthy(dict_get(m, "is_snapshot")))
            put(entry, "aggregation", str_text("SUM"));
        mets.append(entry);
    }
    // The rows' own look-ups above may have changed the list: read it now,
    // holding the row while its look-up runs.
    nb::object date_field = nb::none();
    if (PyList_GET_SIZE(date_fields.ptr()) > 0) {
        nb::object first = nb::borrow(PyList_GET_ITEM(date_fields.ptr(), 0));
        date_field = item(first, "field_name");
    }

    nb::dict tmpl;
    put(tmpl, "tableId", table_id);
    put(tmpl, "dimensions", dims);
    put(tmpl, "metrics", mets);
    nb::list filters;
    put(tmpl, "filters", filters);
    put(tmpl, "orderBy", nb::none());
    put(tmpl, "limit", nb::none());
    if (truthy(date_field) && truthy(scope) && truthy(dict_get(scope, "start"))) {
        filters.append(template_filter(date_field, ">=", item(scope, "start")));
        filters.append(template_filter(date_field, "<=", item(scope, "end")));
        nb::object comparison = dict_get(scope, "comparison");
        if (truthy(comparison)) {
            nb::dict dc;
            put(dc, "field", date_field);
            put(dc, "startDate", item(comparison, "start"));
            put(dc, "endDate", item(comparison, "end"));
            put(tmpl, "dataComparison", dc);
        }
    }
    return tmpl;
}

// json.dumps(text, ensure_ascii=False) of an exact str, appended: the quote,
// the backslash and the control characters escaped as the host's encoder
// escapes them, every other character as it is.
void append_json_text(std::u32string& out, PyObject* text_value) {
    static const char kHex[] = "0123456789abcdef";
    Py_ssize_t n = PyUnicode_GET_LENGTH(text_value);
    int kind = PyUnicode_KIND(text_value);
    const void* data = PyUnicode_DATA(text_value);
    out += U'"';
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        switch (c) {
            case '"':
                out += U"\\\"";
                break;
            case '\\':
                out += U"\\\\";
                break;
            case '\b':
                out += U"\\b";
                break;
            case '\f':
                out += U"\\f";
                break;
            case '\n':
                out += U"\\n";
                break;
            case '\r':
                out += U"\\r";
                break;
            case '\t':
                out += U"\\t";
                break;
            default:
                if (c < 0x20) {
                    out += U"\\u00";
                    out += static_cast<char32_t>(kHex[c >> 4]);
                    out += static_cast<char32_t>(kHex[c & 0xF]);
                } else {
                    out += static_cast<char32_t>(c);
                }
        }
    }
    out += U'"';
}

// The enumeration payload's compact JSON with ensure_ascii off, as json.dumps
// writes it; null unless the module's json and its dumps are the host's own
// (a caller may replace either) and the id is an exact str or int.
PyObject* enum_payload_json(nb::handle component_table_id) {
    State& own = state();
    nb::object json = mod_attr("json");
    if (!json.is(own.json_module) || !attr(json, "dumps").is(own.json_dumps)) return nullptr;
    PyObject* id = component_table_id.ptr();
    std::u32string out = U"{\"tableId\":";
    if (PyUnicode_CheckExact(id)) {
        append_json_text(out, id);
    } else if (PyLong_CheckExact(id)) {
        nb::object digits = checked(PyObject_Str(id));
        Py_ssize_t n = PyUnicode_GET_LENGTH(digits.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) out += static_cast<char32_t>(PyUnicode_READ_CHAR(digits.ptr(), i));
    } else {
        return nullptr;
    }
    out +=
        U",\"dimensions\":[{\"field\":\"platform_name\",\"alias\":\"platform_name\"}],\"metrics\":[],"
        U"\"limit\":100}";
    PyObject* result =
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
    if (!result) throw nb::python_error();
    return result;
}

nb::object platform_enum_command(nb::object component_table_id) {
    if (none_or_empty_text(component_table_id)) return nb::none();
    // No program can take an argument holding NUL: as good as a blank id.
    nb::object id = id_text(component_table_id);
    if (holds_nul(id)) return nb::none();
    nb::object json_text;
    if (PyObject* written = enum_payload_json(component_table_id)) {
        json_text = nb::steal(written);
    } else {
        nb::dict payload;
        put(payload, "tableId", component_table_id);
        nb::list dims;
        dims.append(field_alias(str_text("platform_name")));
        put(payload, "dimensions", dims);
        put(payload, "metrics", nb::list());
        put(payload, "limit", nb::int_(100));
        json_text = attr(mod_attr("json"), "dumps")(payload, "ensure_ascii"_a = false,
                                                    "separators"_a = nb::make_tuple(",", ":"));
    }
    require_exact_str(json_text, "json.dumps()");
    return cat({text("tarvok query simple --table-id "), shell_word(id), text(" --json '"),
                escape_single_quotes(json_text), text("' --run --pretty")});
}

nb::object filter_components(nb::object guidance) {
    require_exact_dict(guidance, "guidance");
    nb::object fields = get_or_list(get_or_dict(guidance, "permission_scope"), "filter_fields");
    nb::object limit = mod_attr("MAX_FILTER_COMPONENTS");
    nb::list out;
    for (nb::handle f : fields) {
        if (!equal(dict_get(f, "component_status"), "component_available")) continue;
        nb::object alias = dict_get(f, "component_dataset_alias");
        if (!truthy(alias)) continue;
        nb::dict component;
        put(component, "field_name", get_or(f, "field_name", str_text("")));
        put(component, "label_zh", get_or(f, "verbose_name", str_text("")));
        put(component, "component_dataset_alias", alias);
        put(component, "component_table_id", get_or(f, "component_table_id", str_text("")));
        out.append(component);
        if (compare(nb::int_(out.size()), limit, Py_GE)) break;
    }
    return out;
}

nb::object default_filters_ref(nb::object guidance) {
    require_exact_dict(guidance, "guidance");
    nb::list out;
    for (nb::handle f : get_or_list(guidance, "default_filters")) {
        nb::object config = get_or_dict(f, "filter_config");
        nb::object values = get_or_list(config, "enum_value");
        if (!truthy(values)) {
            nb::object value = dict_get(config, "value");
            if (!none_or_empty_text(value)) {
                if (PyList_Check(value.ptr())) {
                    values = value;
                } else {
                    nb::list one;
                    one.append(value);
                    values = one;
                }
            }
        }
        nb::dict ref;
        put(ref, "field_name", item(f, "field_name"));
        put(ref, "label_zh", get_or(f, "verbose_name", str_text("")));
        put(ref, "operator", get_or(config, "operator", str_text("equals")));
        put(ref, "values", values);
        put(ref, "type", get_or(config, "type", str_text("required")));
        put(ref, "filter_type", get_or(config, "filter_type", str_text("enum")));
        put(ref, "filter_agg", get_or(config, "filter_agg", str_text("none")));
        out.append(ref);
    }
    return out;
}

nb::object default_filters_zh(nb::object refs) {
    require_exact_list(refs, "refs");
    nb::object words = mod_attr("_FILTER_OPERATOR_ZH");
    nb::list lines;
    for (nb::handle ref : refs) {
        nb::object label = dict_get(ref, "label_zh");
        if (!truthy(label)) label = dict_get(ref, "field_name");
        nb::object op = dict_get(ref, "operator");
        nb::object op_zh = attr(words, "get")(op, op);
        nb::list value_texts;
        for (nb::handle v : get_or_list(ref, "values")) value_texts.append(str_of(v));
        nb::object value_text = attr(str_text("、"), "join")(value_texts);
        if (!truthy(value_text)) value_text = str_text("-");
        const char* type_zh = equal(dict_get(ref, "type"), "required") ? "强制" : "可选";
        lines.append(cat({str_itself_or_str_of(label), str_text(" "), str_itself_or_str_of(op_zh),
                          str_text(" "), value_text, str_text("（"), str_text(type_zh), str_text("）")}));
    }
    return lines;
}

}  // namespace

nb::dict filter_operator_zh() {
    return text_table(kFilterOperatorZh);
}

void bind_exec(nb::module_& m) {
    m.def("_build_query_template", bound(&build_query_template), "table_id"_a.none(), "dimensions"_a.none(),
          "metrics"_a.none(), "date_fields"_a.none(), "scope"_a.none());
    m.def("_platform_enum_command", bound(&platform_enum_command), "component_table_id"_a.none());
    m.def("_filter_components", bound(&filter_components), "guidance"_a.none());
    m.attr("_FILTER_OPERATOR_ZH") = filter_operator_zh();
    m.def("_default_filters_ref", bound(&default_filters_ref), "guidance"_a.none());
    m.def("_default_filters_zh", bound(&default_filters_zh), "refs"_a.none());
}

}  // namespace tolvane::contract
