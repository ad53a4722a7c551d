// The planner's default output path: the model-facing contract, with one
// metadata refresh, one automatic platform enumeration and the department
// filter folded into a single call.
#include <string>

#include "tolvane_common.hpp"

namespace tolvane {

namespace {

// The field rows of the selected dataset, as compact field items by type.
nb::dict authorized_field_labels(nb::handle field_rows, nb::handle internal) {
    nb::list dimensions, metrics;
    nb::object guidance = get_or_dict(internal, "selected_dataset_guidance");
    nb::str selected = str_of_or_empty(get_or_dict(guidance, "dataset"), "dataset_alias");
    if (length(selected) > 0) {
        nb::object compact_field = mod_attr("dataset_guidance").attr("_compact_field");
        for (nb::handle row : field_rows) {
            nb::object row_alias = dict_get(row, "dataset_alias");
            if (!equal(row_alias, selected)) continue;
            nb::list& target = equal(item(row, "field_type"), "dimension") ? dimensions : metrics;
            append(target, compact_field(row, "authorized_query_label", "contract"));
        }
    }
    nb::dict labels;
    labels["dimensions"] = dimensions;
    labels["metrics"] = metrics;
    return labels;
}

nb::dict dataset_names(nb::handle dataset_rows) {
    nb::dict names;
    for (nb::handle row : dataset_rows) {
        nb::str alias = str_of_or_empty(row, "dataset_alias");
        nb::object description = dict_get(row, "description");
        nb::str name = truthy(description) ? str_of(description) : str_of_or_empty(row, "dataset_name");
        if (length(alias) > 0 && length(name) > 0) names[alias] = name;
    }
    return names;
}

nb::dict dataset_summaries(nb::handle field_rows) {
    // alias -> [dimension labels, metric labels], groups in first-occurrence
    // order. An alias is any str (its own __hash__ and __eq__ may run), so the
    // group stored is the one used, never looked up a second time.
    nb::dict groups;
    nb::list order;  // (alias, group) pairs, kept apart from the dict's iteration
    for (nb::handle row : field_rows) {
        nb::str alias = str_of_or_empty(row, "dataset_alias");
        nb::object group;
        if (PyObject* found = PyDict_GetItemWithError(groups.ptr(), alias.ptr())) {
            group = nb::borrow(found);
        } else {
            if (PyErr_Occurred()) throw nb::python_error();
            nb::list fresh;
            append(fresh, nb::list());
            append(fresh, nb::list());
            if (PyDict_SetItem(groups.ptr(), alias.ptr(), fresh.ptr()) != 0) throw nb::python_error();
            append(order, nb::make_tuple(alias, fresh));
            group = fresh;
        }
        bool dimension = equal(dict_get(row, "field_type"), "dimension");
        append(PyList_GET_ITEM(group.ptr(), dimension ? 0 : 1), str_of_or_empty(row, "verbose_name"));
    }
    nb::dict summaries;
    for (nb::handle entry : nb::handle(order)) {
        nb::object alias = entry[0];
        nb::object group = entry[1];
        // Our own two lists, unchanged since: nothing outside holds them.
        nb::object dims = nb::borrow(PyList_GET_ITEM(group.ptr(), 0));
        nb::object mets = nb::borrow(PyList_GET_ITEM(group.ptr(), 1));
        nb::list labels;
        tarvok_native::extend(labels, dims);
        tarvok_native::extend(labels, mets);
        nb::object examples = head(deduplicate(labels), nb::int_(3));
        std::string line = std::to_string(PyList_GET_SIZE(dims.ptr())) + " 个维度、" +
                           std::to_string(PyList_GET_SIZE(mets.ptr())) + " 个指标";
        nb::object summary = nb::str(line.c_str());
        if (truthy(examples))
            summary = cat({summary, text("；代表字段："), checked(PyUnicode_Join(interned("、"), examples.ptr()))});
        if (PyObject_SetItem(summaries.ptr(), alias.ptr(), summary.ptr()) != 0) throw nb::python_error();
    }
    return summaries;
}

nb::object auto_enum_platform_values(nb::handle enum_fn, nb::handle component_table_id) {
    if (enum_fn.is_none() || component_table_id.is_none() || equal(component_table_id, "")) return nb::list();
    nb::object values;
    try {
        values = nb::borrow(enum_fn)(component_table_id, "platform_name", "limit"_a = 100);
    } catch (nb::python_error& error) {
        // Any ordinary failure means no values: the contract then keeps the
        // manual enumeration command. KeyboardInterrupt and SystemExit pass.
        if (!error.matches(PyExc_Exception)) throw;
        return nb::list();
    }
    return enum_result_values(values);
}

nb::object build_model_tolvane(nb::handle adapter_in, nb::handle query, nb::handle requested_fields,
                               nb::handle authorized_platform_values, nb::handle refresh_fn,
                               nb::handle enum_fn, nb::handle auto_enum, nb::handle rules,
                               nb::handle top_n_in) {
    require_exact_str(query, "query");
    require_exact_dict_or_none(rules, "rules");
    nb::object top_n = convert_top_n(top_n_in);
    bool auto_enum_on = truthy(auto_enum);

    nb::object chart_uuids = mod_attr("_extract_chart_uuids")(query);
    if (truthy(chart_uuids)) {
        nb::object contract = mod_attr("_build_chart_query_contract")(query, chart_uuids);
        guard_output_size(contract);
        return contract;
    }

    nb::object readiness = mod_attr("_ensure_ready_adapter")(adapter_in, refresh_fn);
    nb::object adapter = readiness[0];
    bool refreshed = truthy(readiness[2]);

    nb::object build_tolvane = mod_attr("build_tolvane");
    auto plan = [&](nb::handle platform_values) {
        return build_tolvane(adapter, query, "requested_fields"_a = requested_fields,
                             "authorized_platform_values"_a = platform_values, "rules"_a = rules,
                             "top_n"_a = top_n, "refresh_fn"_a = nb::none());
    };
    nb::object internal = plan(authorized_platform_values);
    if (refreshed) internal["upgrade_performed_this_call"] = true;

    nb::object labels = authorized_field_labels(nb::list(), nb::dict());
    nb::object names = nb::dict(), summaries = nb::dict();
    if (equal(dict_get(internal, "data_state"), "ready")) {
        nb::object field_rows = adapter.attr("fields_rows")();
        labels = authorized_field_labels(field_rows, internal);
        names = dataset_names(adapter.attr("datasets_rows")());
        summaries = dataset_summaries(field_rows);
    }

    auto project = [&](nb::handle plan_record) {
        return mod_attr("build_model_contract")(
            plan_record, "query"_a = query, "authorized_field_labels"_a = labels,
            "dataset_names_zh"_a = names, "dataset_summaries_zh"_a = summaries);
    };
    nb::object contract = project(internal);

    if (auto_enum_on && !truthy(dict_get(internal, "upgrade_performed_this_call")) &&
        !truthy(authorized_platform_values) &&
        equal(dict_get(internal, "next_action"), "query_platform_permission_enum")) {
        nb::object table_id = dict_get(get_or_dict(contract, "execution_ref"), "platform_component_table_id");
        nb::object values = mod_attr("_auto_enum_platform_values")(enum_fn, table_id);
        if (truthy(values)) {
            contract = project(plan(values));
            item(contract, "execution_ref")["platform_enum_source"] = "auto_enum_service";
        }
    }

    contract = mod_attr("_resolve_department_filter")(contract, query, enum_fn, "auto_enum"_a = auto_enum_on);
    if (equal(dict_get(contract, "status"), "planned") &&
        equal(dict_get(contract, "query_mode"), "dataset_query"))
        mod_attr("plan_integrity").attr("attach")(contract);
    guard_output_size(contract);
    return contract;
}

}  // namespace

void bind_model(nb::module_& m) {
    nb::object default_top_n = convert_top_n(mod_attr("planner").attr("MAX_CANDIDATES"));
    m.def("build_model_tolvane", bound(&build_model_tolvane), "adapter"_a.none(), "query"_a.none(),
          "requested_fields"_a.none() = nb::tuple(), "authorized_platform_values"_a.none() = nb::none(),
          nb::kw_only(), "refresh_fn"_a.none() = nb::none(), "enum_fn"_a.none() = nb::none(),
          "auto_enum"_a.none() = true, "rules"_a.none() = nb::none(), "top_n"_a.none() = default_top_n,
          "Plans a request into the model-facing contract (the planner's default output).");
    m.def("_auto_enum_platform_values", bound(&auto_enum_platform_values), "enum_fn"_a.none(),
          "component_table_id"_a.none(),
          "The account's platform_name values through enum_fn (limit 100); [] when unavailable.");
}

}  // namespace tolvane
