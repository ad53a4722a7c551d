// Builders of the hidden execution reference: the query payload skeleton, the
// manual platform-enumeration command, filter components and default filters.
#include "tolvane_contract.hpp"

namespace tolvane::contract {

namespace {

using namespace nb::literals;

// Each pair maps an operator name to its Chinese word. The table is exposed as
// _FILTER_OPERATOR_ZH, and default_filters_zh keeps any operator not listed here as it is.
const char* const kFilterOperatorZh[][2] = {
    {"equals", "等于"}, {"notEquals", "不等于"}, {"gt", "大于"},      {"gte", "大于等于"},
    {"lt", "小于"},     {"lte", "小于等于"},     {"isEmpty", "为空"}, {"isNotEmpty", "不为空"},
};

// Only None and a value equal to the empty string count as blank. 0 or an empty list do not.
bool none_or_empty_text(nb::handle v) {
    return v.is_none() || equal(v, TARVOK_ID(""));
}

// Alias and field use the same name, so each result column is keyed by its field name.
nb::dict field_alias(nb::handle field_name) {
    nb::dict d;
    put(d, TARVOK_ID("field"), field_name);
    put(d, TARVOK_ID("alias"), field_name);
    return d;
}

nb::dict template_filter(nb::handle field, PyObject* op, nb::handle value) {
    nb::dict d;
    put(d, TARVOK_ID("field"), field);
    put(d, TARVOK_ID("operator"), op);
    put(d, TARVOK_ID("value"), value);
    return d;
}

// The command goes through a shell: text made only of these characters stays
// one word as it is, anything else must be quoted. `text_value` is an exact str.
bool is_bare_word(nb::handle text_value) {
    return tarvok_native::visit(text_value.ptr(), [](const auto* units, Py_ssize_t n) {
        if (n == 0) return false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = units[i];
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '.';
            if (!ok) return false;
        }
        return true;
    });
}

// Inside single quotes nothing is special but the quote itself, which is
// closed, escaped and reopened. `text_value` is an exact str.
nb::object escape_single_quotes(nb::handle text_value) {
    // Every quote is replaced, with a count of -1 meaning all. For example, it's becomes it'\''s,
    // which the shell reads back as it's inside single quotes.
    return checked(PyUnicode_Replace(text_value.ptr(), TARVOK_ID("'"), TARVOK_ID("'\\''"), -1));
}

nb::object shell_word(nb::handle text_value) {
    if (is_bare_word(text_value)) return nb::borrow(text_value);
    return cat({TARVOK_ID("'"), escape_single_quotes(text_value), TARVOK_ID("'")});
}

// The id's text as an exact str: a str subclass gives its own characters
// (none of its methods run), anything else its str().
nb::object id_text(nb::handle id) {
    if (PyUnicode_CheckExact(id.ptr())) return nb::borrow(id);
    nb::object shown = PyUnicode_Check(id.ptr()) ? nb::borrow(id) : nb::object(str_of(id));
    if (PyUnicode_CheckExact(shown.ptr())) return shown;
    // The whole range of a subclass instance is a new exact str of its characters.
    return checked(PyUnicode_Substring(shown.ptr(), 0, PyUnicode_GET_LENGTH(shown.ptr())));
}

// Searches forward over the whole text for code point 0. It returns true on the first occurrence.
bool holds_nul(nb::handle text_value) {
    return PyUnicode_FindChar(text_value.ptr(), 0, 0, PyUnicode_GET_LENGTH(text_value.ptr()), 1) >= 0;
}

// Returns None when table_id is None or "". Each field row is read with item, so a row without
// field_name raises an error. Non-formula, non-snapshot metrics get SUM. Only the first date field
// is used. orderBy and limit are left as None placeholders, which the fill rules say must be
// removed if unused.
nb::object build_query_template(nb::object table_id, nb::object dimensions, nb::object metrics,
                                nb::object date_fields, nb::object scope) {
    require_exact_list(dimensions, "dimensions");
    require_exact_list(metrics, "metrics");
    require_exact_list(date_fields, "date_fields");
    require_exact_dict_or_none(scope, "scope");
    if (none_or_empty_text(table_id)) return nb::none();

    nb::list dims;
    for (nb::handle d : dimensions) dims.append(field_alias(item(d, TARVOK_ID("field_name"))));
    nb::list mets;
    for (nb::handle m : metrics) {
        nb::dict entry = field_alias(item(m, TARVOK_ID("field_name")));
        // Formula and snapshot metrics carry their own definition.
        if (!truthy(dict_get(m, TARVOK_ID("is_formula"))) && !truthy(dict_get(m, TARVOK_ID("is_snapshot"))))
            put(entry, TARVOK_ID("aggregation"), TARVOK_ID("SUM"));
        mets.append(entry);
    }
    // The rows' own look-ups above may have changed the list: read it now,
    // holding the row while its look-up runs.
    nb::object date_field = nb::none();
    if (PyList_GET_SIZE(date_fields.ptr()) > 0) {
        nb::object first = nb::borrow(PyList_GET_ITEM(date_fields.ptr(), 0));
        date_field = item(first, TARVOK_ID("field_name"));
    }

    nb::dict tmpl;
    put(tmpl, TARVOK_ID("tableId"), table_id);
    put(tmpl, TARVOK_ID("dimensions"), dims);
    put(tmpl, TARVOK_ID("metrics"), mets);
    nb::list filters;
    // The filters list is stored before it is filled. The dict holds the same list, so the appends
    // below appear in the template.
    put(tmpl, TARVOK_ID("filters"), filters);
    put(tmpl, TARVOK_ID("orderBy"), nb::none());
    put(tmpl, TARVOK_ID("limit"), nb::none());
    // The date filters are written only when there is a date field, a scope and a truthy start.
    // end is then read with item, so it must be present whenever start is.
    if (truthy(date_field) && truthy(scope) && truthy(dict_get(scope, TARVOK_ID("start")))) {
        filters.append(template_filter(date_field, TARVOK_ID(">="), item(scope, TARVOK_ID("start"))));
        filters.append(template_filter(date_field, TARVOK_ID("<="), item(scope, TARVOK_ID("end"))));
        nb::object comparison = dict_get(scope, TARVOK_ID("comparison"));
        if (truthy(comparison)) {
            nb::dict dc;
            put(dc, TARVOK_ID("field"), date_field);
            put(dc, TARVOK_ID("startDate"), item(comparison, TARVOK_ID("start")));
            put(dc, TARVOK_ID("endDate"), item(comparison, TARVOK_ID("end")));
            put(tmpl, TARVOK_ID("dataComparison"), dc);
        }
    }
    return tmpl;
}

// The payload keeps the original id object, while the shell word uses its exact text. The JSON
// keeps non-ASCII characters unescaped and uses compact separators. The JSON is then placed inside
// single quotes with any embedded quote escaped.
nb::object platform_enum_command(nb::object component_table_id) {
    if (none_or_empty_text(component_table_id)) return nb::none();
    // No program can take an argument holding NUL: as good as a blank id.
    nb::object id = id_text(component_table_id);
    if (holds_nul(id)) return nb::none();
    nb::dict payload;
    put(payload, TARVOK_ID("tableId"), component_table_id);
    nb::list dims;
    dims.append(field_alias(TARVOK_ID("platform_name")));
    put(payload, TARVOK_ID("dimensions"), dims);
    put(payload, TARVOK_ID("metrics"), nb::list());
    put(payload, TARVOK_ID("limit"), nb::int_(100));
    nb::object json_text = attr(mod_attr(TARVOK_ID("json")), TARVOK_ID("dumps"))(
        payload, "ensure_ascii"_a = false, "separators"_a = compact_separators());
    // json is looked up on the module, so a replaced dumps must still return an exact str before
    // it is spliced into the command.
    require_exact_str(json_text, "json.dumps()");
    return cat({TARVOK_ID("tarvok query simple --table-id "), shell_word(id), TARVOK_ID(" --json '"),
                escape_single_quotes(json_text), TARVOK_ID("' --run --pretty")});
}

// Only available components with a truthy alias are kept, in input order. The count is checked
// after each append, so at least one qualifying field is kept whatever MAX_FILTER_COMPONENTS is.
nb::object filter_components(nb::object guidance) {
    require_exact_dict(guidance, "guidance");
    nb::object fields =
        get_or_list(get_or_dict(guidance, TARVOK_ID("permission_scope")), TARVOK_ID("filter_fields"));
    nb::object limit = mod_attr(TARVOK_ID("MAX_FILTER_COMPONENTS"));
    nb::list out;
    for (nb::handle f : fields) {
        if (!equal_text(dict_get(f, TARVOK_ID("component_status")), TARVOK_ID("component_available")))
            continue;
        nb::object alias = dict_get(f, TARVOK_ID("component_dataset_alias"));
        if (!truthy(alias)) continue;
        nb::dict component;
        put(component, TARVOK_ID("field_name"), get_or(f, TARVOK_ID("field_name"), TARVOK_ID("")));
        put(component, TARVOK_ID("label_zh"), get_or(f, TARVOK_ID("verbose_name"), TARVOK_ID("")));
        put(component, TARVOK_ID("component_dataset_alias"), alias);
        put(component, TARVOK_ID("component_table_id"),
            get_or(f, TARVOK_ID("component_table_id"), TARVOK_ID("")));
        out.append(component);
        if (compare(nb::int_(out.size()), limit, Py_GE)) break;
    }
    return out;
}

// enum_value supplies the values. When it is empty, a non-blank value is used instead: a list as
// it is, anything else wrapped in a one-item list. For example, value "A" gives ["A"]. Operator,
// type, filter_type and filter_agg fall back to equals, required, enum and none.
nb::object default_filters_ref(nb::object guidance) {
    require_exact_dict(guidance, "guidance");
    nb::list out;
    for (nb::handle f : get_or_list(guidance, TARVOK_ID("default_filters"))) {
        nb::object config = get_or_dict(f, TARVOK_ID("filter_config"));
        nb::object values = get_or_list(config, TARVOK_ID("enum_value"));
        if (!truthy(values)) {
            nb::object value = dict_get(config, TARVOK_ID("value"));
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
        put(ref, TARVOK_ID("field_name"), item(f, TARVOK_ID("field_name")));
        put(ref, TARVOK_ID("label_zh"), get_or(f, TARVOK_ID("verbose_name"), TARVOK_ID("")));
        put(ref, TARVOK_ID("operator"), get_or(config, TARVOK_ID("operator"), TARVOK_ID("equals")));
        put(ref, TARVOK_ID("values"), values);
        put(ref, TARVOK_ID("type"), get_or(config, TARVOK_ID("type"), TARVOK_ID("required")));
        put(ref, TARVOK_ID("filter_type"), get_or(config, TARVOK_ID("filter_type"), TARVOK_ID("enum")));
        put(ref, TARVOK_ID("filter_agg"), get_or(config, TARVOK_ID("filter_agg"), TARVOK_ID("none")));
        out.append(ref);
    }
    return out;
}

// Each line reads "label operator values（type）". The label falls back to field_name, and operators
// are translated through _FILTER_OPERATOR_ZH. Values are joined with 、, and "-" is used when there
// are none. For example, label L, equals, [x, y], required gives "L 等于 x、y（强制）".
nb::object default_filters_zh(nb::object refs) {
    require_exact_list(refs, "refs");
    nb::object words = mod_attr(TARVOK_ID("_FILTER_OPERATOR_ZH"));
    nb::list lines;
    for (nb::handle ref : refs) {
        nb::object label = dict_get(ref, TARVOK_ID("label_zh"));
        if (!truthy(label)) label = dict_get(ref, TARVOK_ID("field_name"));
        nb::object op = dict_get(ref, TARVOK_ID("operator"));
        nb::object op_zh = attr(words, TARVOK_ID("get"))(op, op);
        nb::list value_texts;
        for (nb::handle v : get_or_list(ref, TARVOK_ID("values"))) value_texts.append(str_of(v));
        nb::object value_text = joined(TARVOK_ID("、"), value_texts);
        if (!truthy(value_text)) value_text = nb::borrow<nb::str>(TARVOK_ID("-"));
        PyObject* type_zh = equal_text(dict_get(ref, TARVOK_ID("type")), TARVOK_ID("required"))
                                ? TARVOK_ID("强制")
                                : TARVOK_ID("可选");
        lines.append(cat({str_itself_or_str_of(label), TARVOK_ID(" "), str_itself_or_str_of(op_zh),
                          TARVOK_ID(" "), value_text, TARVOK_ID("（"), type_zh, TARVOK_ID("）")}));
    }
    return lines;
}

}  // namespace

nb::dict filter_operator_zh() {
    return text_table(kFilterOperatorZh);
}

// _FILTER_OPERATOR_ZH is set as a module attribute, and default_filters_zh reads it at call time.
// Replacing the attribute therefore changes the operator words used.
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
