// The planner's default output path: the model-facing contract, with one
// metadata refresh, one automatic platform enumeration and the department
// filter folded into a single call.
#include <string>

#include "tolvane_common.hpp"

namespace tolvane {

namespace {

// rec.get(key) through a RowKey: exact dicts directly, anything else by the
// host's rules.
nb::object row_get(nb::handle row, RowKey& key) {
    // A missing key gives None, as rec.get(key) does.
    if (PyDict_CheckExact(row.ptr())) {
        PyObject* value = key.in(row.ptr());
        return value ? nb::borrow(value) : nb::none();
    }
    return dict_get(row, key.key());
}

// str(rec.get(key, "")) through a RowKey.
nb::object row_text(nb::handle row, RowKey& key) {
    // A missing key gives the empty str. An exact str value comes back as the same object, and any
    // other value goes through str(), which may run its own __str__.
    PyObject* value;
    if (PyDict_CheckExact(row.ptr())) {
        value = key.in(row.ptr());
        if (!value) return nb::borrow<nb::str>(TARVOK_ID(""));
    } else {
        auto found = lookup(row, key.key());
        if (!found) return nb::borrow<nb::str>(TARVOK_ID(""));
        return str_of(*found);
    }
    if (PyUnicode_CheckExact(value)) return nb::borrow(value);
    return str_of(value);
}

// The field rows of the selected dataset, as compact field items by type.
nb::dict authorized_field_labels(nb::handle field_rows, nb::handle internal) {
    // Without a selected dataset alias both lists stay empty. Only rows whose dataset_alias equals
    // the selected alias are kept. field_type is read by subscription, so a kept row without it
    // raises, and any type other than dimension is filed under metrics.
    nb::list dimensions, metrics;
    nb::object guidance = get_or_dict(internal, TARVOK_ID("selected_dataset_guidance"));
    nb::str selected =
        str_of_or_empty(get_or_dict(guidance, TARVOK_ID("dataset")), TARVOK_ID("dataset_alias"));
    if (length(selected) > 0) {
        nb::object compact_field = attr(mod_attr(TARVOK_ID("dataset_guidance")), TARVOK_ID("_compact_field"));
        RowKey alias_key(TARVOK_ID("dataset_alias"));
        nb::handle type_key = TARVOK_ID("field_type");
        // args[0] is left free for PY_VECTORCALL_ARGUMENTS_OFFSET; each row sets args[1], so the
        // call is _compact_field(row, "authorized_query_label", "contract") with three positional
        // arguments.
        PyObject* args[4] = {nullptr, nullptr, TARVOK_ID("authorized_query_label"), TARVOK_ID("contract")};
        for_each(field_rows, [&](nb::handle row) {
            if (!equal(row_get(row, alias_key), selected)) return;
            nb::list& target =
                equal_text(checked(PyObject_GetItem(row.ptr(), type_key.ptr())), TARVOK_ID("dimension"))
                    ? dimensions
                    : metrics;
            args[1] = row.ptr();
            append(target, checked(PyObject_Vectorcall(compact_field.ptr(), args + 1,
                                                       3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
        });
    }
    nb::dict labels;
    put(labels, TARVOK_ID("dimensions"), dimensions);
    put(labels, TARVOK_ID("metrics"), metrics);
    return labels;
}

// Each alias maps to the row's description when truthy, else to its dataset_name. Rows with an
// empty alias or name are skipped, and a later row with the same alias replaces the earlier name.
nb::dict dataset_names(nb::handle dataset_rows) {
    nb::dict names;
    for_each(dataset_rows, [&](nb::handle row) {
        nb::str alias = str_of_or_empty(row, TARVOK_ID("dataset_alias"));
        nb::object description = dict_get(row, TARVOK_ID("description"));
        nb::str name =
            truthy(description) ? str_of(description) : str_of_or_empty(row, TARVOK_ID("dataset_name"));
        if (length(alias) > 0 && length(name) > 0) {
            if (PyObject_SetItem(names.ptr(), alias.ptr(), name.ptr()) != 0) throw nb::python_error();
        }
    });
    return names;
}

// The first `count` distinct truthy labels of a group, dimensions first: what
// _deduplicate(dims + mets)[:count] gives. Exact strs (no code of theirs
// runs) are compared here; a group holding any other label takes the host's
// way.
nb::object first_distinct(nb::handle dims, nb::handle mets, Py_ssize_t count) {
    // The fast path reads with PyList macros, so dims and mets must be exact lists, as
    // dataset_summaries builds them.
    auto plain = [](nb::handle labels) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.ptr()); ++i)
            if (!PyUnicode_CheckExact(PyList_GET_ITEM(labels.ptr(), i))) return false;
        return true;
    };
    if (!plain(dims) || !plain(mets)) {
        nb::list labels;
        tarvok_native::extend(labels, dims);
        tarvok_native::extend(labels, mets);
        return head(deduplicate(labels), nb::int_(count));
    }
    // Example: dims [地区, "", 地区] and mets [销售额, 利润] with count 3 skip the empty label and the
    // second 地区, giving [地区, 销售额, 利润].
    nb::list found;
    for (nb::handle labels : {dims, mets}) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.ptr()); ++i) {
            PyObject* label = PyList_GET_ITEM(labels.ptr(), i);
            if (PyUnicode_GET_LENGTH(label) == 0) continue;
            bool seen = false;
            // PyUnicode_Compare on exact strs runs no Python code, and the scan covers at most
            // count labels found so far.
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(found.ptr()) && !seen; ++k)
                seen = PyUnicode_Compare(PyList_GET_ITEM(found.ptr(), k), label) == 0;
            if (seen) continue;
            append(found, label);
            if (PyList_GET_SIZE(found.ptr()) == count) return std::move(found);
        }
    }
    return std::move(found);
}

// Example: an alias with dimensions 地区 and 日期 and metric 销售额 becomes 2 个维度、1 个指标；代表字段：地区、日期、销售额.
// The counts include empty labels, which the examples skip.
nb::dict dataset_summaries(nb::handle field_rows) {
    // alias -> [dimension labels, metric labels], groups in first-occurrence
    // order. An alias is any str (its own __hash__ and __eq__ may run), so the
    // group stored is the one used, never looked up a second time.
    nb::dict groups;
    nb::list order;  // (alias, group) pairs, kept apart from the dict's iteration
    RowKey alias_key(TARVOK_ID("dataset_alias")), type_key(TARVOK_ID("field_type")),
        label_key(TARVOK_ID("verbose_name"));
    // Rows come grouped by dataset: an exact-str alias with the same text as
    // the last one belongs to the same group without hashing it again. Both
    // are held by `order` and the last row's alias.
    nb::object last_alias;
    PyObject* last_group = nullptr;
    for_each(field_rows, [&](nb::handle row) {
        nb::object alias = row_text(row, alias_key);
        bool exact = PyUnicode_CheckExact(alias.ptr());
        PyObject* group;
        // The shortcut needs an exact str, whose equality cannot be redefined; other aliases are
        // always looked up in the dict.
        if (last_group && exact && same_text(alias.ptr(), last_alias.ptr())) {
            group = last_group;
        } else if (PyObject* found = PyDict_GetItemWithError(groups.ptr(), alias.ptr())) {
            group = found;  // held by `groups`, which only grows
        } else {
            // NULL with an error set means hashing or comparing the alias raised; the error
            // propagates and no group is created.
            if (PyErr_Occurred()) throw nb::python_error();
            nb::list fresh;
            append(fresh, nb::list());
            append(fresh, nb::list());
            if (PyDict_SetItem(groups.ptr(), alias.ptr(), fresh.ptr()) != 0) throw nb::python_error();
            append(order, nb::make_tuple(alias, fresh));
            group = fresh.ptr();
        }
        last_alias = alias;
        // Clearing last_group after a non-exact alias forces the next row through the dict.
        last_group = exact ? group : nullptr;
        bool is_dimension = equal_text(row_get(row, type_key), TARVOK_ID("dimension"));
        nb::object label = row_text(row, label_key);
        // Slot 0 collects dimension labels, slot 1 every other field type; a missing verbose_name
        // is appended as the empty str.
        append(PyList_GET_ITEM(group, is_dimension ? 0 : 1), label);
    });
    nb::dict summaries;
    for_each(order, [&](nb::handle entry) {
        nb::object alias = nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 0));
        nb::object group = nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 1));
        // Our own two lists, unchanged since: nothing outside holds them.
        nb::object dims = nb::borrow(PyList_GET_ITEM(group.ptr(), 0));
        nb::object mets = nb::borrow(PyList_GET_ITEM(group.ptr(), 1));
        nb::object examples = first_distinct(dims, mets, 3);
        std::string line = std::to_string(PyList_GET_SIZE(dims.ptr())) + " 个维度、" +
                           std::to_string(PyList_GET_SIZE(mets.ptr())) + " 个指标";
        nb::object summary = nb::str(line.c_str());
        if (truthy(examples))
            summary = cat({summary, TARVOK_ID("；代表字段："), joined(TARVOK_ID("、"), examples)});
        if (PyObject_SetItem(summaries.ptr(), alias.ptr(), summary.ptr()) != 0) throw nb::python_error();
    });
    return summaries;
}

// Same guards and error rule as the department enumeration, but for platform_name with limit 100
// and with no error summaries collected.
nb::object auto_enum_platform_values(nb::handle enum_fn, nb::handle component_table_id) {
    if (enum_fn.is_none() || component_table_id.is_none() || equal_text(component_table_id, TARVOK_ID("")))
        return nb::list();
    nb::object values;
    try {
        values =
            nb::borrow(enum_fn)(component_table_id, nb::handle(TARVOK_ID("platform_name")), "limit"_a = 100);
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

    // A request that names chart UUIDs returns the chart contract at once, before any readiness
    // check or planning. Each step uses this module's own implementation while the module
    // attribute is still its own, and the replacement attribute otherwise.
    State& own = state();
    nb::object chart_uuids_found =
        own.holds(Own::extract_chart_uuids) ? chart_uuids(query) : attr_now(Own::extract_chart_uuids)(query);
    if (truthy(chart_uuids_found)) {
        nb::object contract = own.holds(Own::build_chart_query_contract)
                                  ? chart_query_contract(query, chart_uuids_found)
                                  : attr_now(Own::build_chart_query_contract)(query, chart_uuids_found);
        guard_output_size(contract);
        return contract;
    }

    nb::object readiness = own.holds(Own::ensure_ready_adapter)
                               ? ready_adapter(adapter_in, refresh_fn)
                               : attr_now(Own::ensure_ready_adapter)(adapter_in, refresh_fn);
    // Only element 0, the adapter to use, and element 2, whether a refresh happened, are read from
    // the readiness result.
    nb::object adapter = readiness[0];
    bool refreshed = truthy(readiness[2]);

    auto plan = [&](nb::handle platform_values) {
        if (own.holds(Own::build_tolvane))
            return plan_request(adapter, query, requested_fields, platform_values, rules, top_n, nb::none());
        return attr_now(Own::build_tolvane)(adapter, query, "requested_fields"_a = requested_fields,
                                            "authorized_platform_values"_a = platform_values,
                                            "rules"_a = rules, "top_n"_a = top_n,
                                            "refresh_fn"_a = nb::none());
    };
    nb::object internal = plan(authorized_platform_values);
    // Recording the refresh on the plan also stops the automatic platform enumeration below for
    // this call.
    if (refreshed) put(internal, TARVOK_ID("upgrade_performed_this_call"), true);

    // Defaults for a plan that is not ready: labels with two empty lists, and empty name and
    // summary maps.
    nb::object labels = authorized_field_labels(nb::list(), nb::dict());
    nb::object names = nb::dict(), summaries = nb::dict();
    if (equal_text(dict_get(internal, TARVOK_ID("data_state")), TARVOK_ID("ready"))) {
        // fields_rows is called once, and its result feeds both the labels and the summaries.
        nb::object field_rows = attr(adapter, TARVOK_ID("fields_rows"))();
        labels = authorized_field_labels(field_rows, internal);
        names = dataset_names(attr(adapter, TARVOK_ID("datasets_rows"))());
        summaries = dataset_summaries(field_rows);
    }

    auto project = [&](nb::handle plan_record) {
        if (own.holds(Own::build_model_contract))
            return model_contract(plan_record, query, labels, names, summaries);
        return attr_now(Own::build_model_contract)(
            plan_record, "query"_a = query, "authorized_field_labels"_a = labels,
            "dataset_names_zh"_a = names, "dataset_summaries_zh"_a = summaries);
    };
    nb::object contract = project(internal);

    // The platform enumeration runs only when auto_enum is on, no refresh happened in this call,
    // the caller passed no platform values, and the plan asks for platform permission enumeration.
    // If it yields values, planning and projection are repeated with them; otherwise the first
    // contract stands.
    if (auto_enum_on && !truthy(dict_get(internal, TARVOK_ID("upgrade_performed_this_call"))) &&
        !truthy(authorized_platform_values) &&
        equal_text(dict_get(internal, TARVOK_ID("next_action")),
                   TARVOK_ID("query_platform_permission_enum"))) {
        // A None or empty table id makes _auto_enum_platform_values return [] without calling
        // enum_fn.
        nb::object table_id = dict_get(get_or_dict(contract, TARVOK_ID("execution_ref")),
                                       TARVOK_ID("platform_component_table_id"));
        nb::object values = mod_attr(TARVOK_ID("_auto_enum_platform_values"))(enum_fn, table_id);
        if (truthy(values)) {
            contract = project(plan(values));
            set_item(item(contract, TARVOK_ID("execution_ref")), TARVOK_ID("platform_enum_source"),
                     TARVOK_ID("auto_enum_service"));
        }
    }

    // The department step runs on whichever contract came last, the re-planned one included, and
    // receives auto_enum as a bool.
    contract = own.holds(Own::resolve_department_filter)
                   ? department_filter(contract, query, enum_fn, nb::bool_(auto_enum_on))
                   : attr_now(Own::resolve_department_filter)(contract, query, enum_fn,
                                                              "auto_enum"_a = auto_enum_on);
    // Integrity data is attached only to a dataset query that is still planned after the
    // department step, so blocked or clarification contracts get none.
    if (equal_text(dict_get(contract, TARVOK_ID("status")), TARVOK_ID("planned")) &&
        equal_text(dict_get(contract, TARVOK_ID("query_mode")), TARVOK_ID("dataset_query")))
        attr(mod_attr(TARVOK_ID("plan_integrity")), TARVOK_ID("attach"))(contract);
    // Both return paths pass through guard_output_size.
    guard_output_size(contract);
    return contract;
}

}  // namespace

void bind_model(nb::module_& m) {
    // The default top_n is converted once, when the module binds, so later changes to
    // planner.MAX_CANDIDATES do not alter it.
    nb::object default_top_n =
        convert_top_n(attr(mod_attr(TARVOK_ID("planner")), TARVOK_ID("MAX_CANDIDATES")));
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
