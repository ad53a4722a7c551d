// Platform scope: the platforms a request names, expanded into semantic
// members and resolved against the values the account's permission
// enumeration returned; and the enumeration component behind the dataset's
// platform filter.
#include "tolvane_common.hpp"

namespace tolvane {

namespace {

nb::dict enum_resolution(const char* status, nb::object missing) {
    nb::dict result;
    put(result, "status", status);
    put(result, "resolved_filter_values", nb::list());
    put(result, "resolved_values_are_authorized", false);
    put(result, "resolved_semantic_members", nb::list());
    put(result, "missing_semantic_members", missing);
    return result;
}

// Platform values must be a sequence of non-blank strings. Materialised once,
// so a generator is validated and resolved as the same values.
nb::list checked_platform_values(nb::handle values) {
    const char* message = "authorized_platform_values_must_be_strings";
    if (PyUnicode_Check(values.ptr()) || PyBytes_Check(values.ptr())) throw nb::type_error(message);
    nb::list result = to_list(values);
    for (nb::handle value : nb::handle(result)) {
        if (!PyUnicode_Check(value.ptr()) || !truthy(strip(value))) throw nb::type_error(message);
    }
    return result;
}

nb::dict resolve_platform_enum(nb::handle semantic_members, nb::handle authorized_values, nb::handle rules) {
    require_exact_dict(rules, "rules");
    // No members (none or any empty value) is "not applicable"; members are a
    // list, never a string taken apart into characters.
    if (!truthy(semantic_members)) return enum_resolution("not_applicable", nb::list());
    require_exact_list(semantic_members, "semantic_members");
    if (authorized_values.is_none()) {
        return enum_resolution("required", to_list(semantic_members));
    }
    nb::list values = checked_platform_values(authorized_values);

    nb::object aliases = item(item(rules, "platform_scope"), "filter_values");
    nb::list members;
    nb::list alias_sets;
    for (nb::handle member : semantic_members) {
        nb::object keys = new_set();
        nb::object entries = attr(aliases, "get")(member);
        if (truthy(entries))
            for (nb::handle alias : entries) set_add(keys, normalize_enum(alias));
        members.append(member);
        alias_sets.append(keys);
    }

    nb::list stripped;
    for (nb::handle value : values) stripped.append(strip(value));
    nb::list resolved_values, ambiguous_values;
    nb::object resolved_members = new_set();
    for (nb::handle value : deduplicate(stripped)) {
        nb::object key = normalize_enum(value);
        nb::list matches;
        for (size_t i = 0; i < members.size(); ++i)
            if (contains(alias_sets[i], key)) matches.append(members[i]);
        if (matches.size() >= 2) {
            ambiguous_values.append(value);
        } else if (matches.size() == 1) {
            resolved_values.append(value);
            set_add(resolved_members, matches[0]);
        }
    }

    nb::list resolved_in_order, missing;
    for (nb::handle member : members)
        (contains(resolved_members, member) ? resolved_in_order : missing).append(member);
    bool ambiguous = ambiguous_values.size() > 0;
    bool resolved = resolved_values.size() > 0;
    const char* status = ambiguous ? "ambiguous" : resolved ? "resolved" : "no_authorized_overlap";

    nb::dict result;
    put(result, "status", status);
    put(result, "resolved_filter_values", ambiguous ? nb::list() : resolved_values);
    put(result, "resolved_values_are_authorized", resolved && !ambiguous);
    put(result, "resolved_semantic_members", ambiguous ? nb::list() : resolved_in_order);
    put(result, "missing_semantic_members", missing);
    put(result, "ambiguous_values", ambiguous_values);
    return result;
}

nb::dict platform_scope(nb::handle selection, nb::handle rules, nb::handle authorized_platform_values) {
    require_exact_dict(selection, "selection");
    require_exact_dict(rules, "rules");
    nb::object slots = get_or_list(get_or_dict(selection, "slots"), "platform");
    if (!PyList_Check(slots.ptr())) slots = nb::list();

    nb::object members = item(item(rules, "platform_scope"), "members");
    nb::list expanded;
    for (nb::handle slot : slots) {
        nb::object entries = attr(members, "get")(slot);
        if (truthy(entries))
            for (nb::handle member : entries) expanded.append(member);
    }
    nb::object semantic_members = deduplicate(expanded);
    bool requested = length(slots) > 0;

    nb::dict scope;
    put(scope, "requested_slots", slots);
    put(scope, "semantic_members", semantic_members);
    put(scope, "requires_permission_enum_validation", requested);
    put(scope, "permission_field", requested ? "platform_name" : "");
    put(scope, "component_lookup", nb::none());
    put(scope, "enum_resolution",
        mod_attr("_resolve_platform_enum")(semantic_members, authorized_platform_values, rules));
    put(scope, "authorization_rule",
        requested ? "resolve_only_from_current_account_component_enum" : "not_applicable");
    return scope;
}

nb::dict unavailable_component() {
    nb::dict result;
    put(result, "guidance_status", "unavailable");
    put(result, "field_name", "platform_name");
    return result;
}

// The lookup failures that mean "no usable platform component".
bool is_unavailable_error(nb::python_error& error) {
    return error.matches(PyExc_LookupError) || error.matches(PyExc_StopIteration) ||
           error.matches(PyExc_TypeError) || error.matches(PyExc_ValueError);
}

nb::dict platform_component_lookup(nb::handle adapter, nb::handle dataset_alias, nb::handle query) {
    require_exact_str(dataset_alias, "dataset_alias");
    require_exact_str(query, "query");
    nb::object component;
    try {
        nb::object build_guidance = attr(mod_attr("dataset_guidance"), "build_guidance");
        nb::object guidance =
            build_guidance(adapter, dataset_alias, "query"_a = query, "output_mode"_a = text("full"),
                           "max_dimensions"_a = 1, "max_metrics"_a = 1);
        nb::object field;
        for (nb::handle entry : item(item(guidance, "permission_scope"), "filter_fields")) {
            if (equal(item(entry, "field_name"), "platform_name")) {
                field = nb::borrow(entry);
                break;
            }
        }
        if (!field.is_valid()) return unavailable_component();
        nb::object component_alias = dict_get(field, "component_dataset_alias");
        if (!truthy(dict_get(field, "explicit_filter_allowed")) || !truthy(component_alias))
            return unavailable_component();
        component =
            build_guidance(adapter, component_alias, "query"_a = text("平台"),
                           "requested_fields"_a = nb::make_tuple(text("platform_name")),
                           "output_mode"_a = text("full"), "max_dimensions"_a = 1, "max_metrics"_a = 1);
    } catch (nb::python_error& error) {
        if (is_unavailable_error(error)) return unavailable_component();
        throw;
    }
    nb::object dataset = item(component, "dataset");
    nb::dict result;
    put(result, "guidance_status", item(component, "guidance_status"));
    put(result, "field_name", "platform_name");
    put(result, "component_dataset_alias", item(dataset, "dataset_alias"));
    put(result, "component_table_id", item(dataset, "table_id"));
    return result;
}

}  // namespace

nb::object platform_scope_of(nb::handle selection, nb::handle rules, nb::handle authorized_platform_values) {
    return platform_scope(selection, rules, authorized_platform_values);
}

nb::object component_lookup(nb::handle adapter, nb::handle dataset_alias, nb::handle query) {
    return platform_component_lookup(adapter, dataset_alias, query);
}

void bind_platform(nb::module_& m) {
    m.def("_resolve_platform_enum", bound(&resolve_platform_enum), "semantic_members"_a.none(),
          "authorized_values"_a.none(), "rules"_a.none(),
          "Resolves the account's platform values against the requested semantic members.");
    m.def("_platform_scope", bound(&platform_scope), "selection"_a.none(), "rules"_a.none(),
          "authorized_platform_values"_a.none(),
          "The requested platform scope of a selection, with its enum resolution.");
    m.def("_platform_component_lookup", bound(&platform_component_lookup), "adapter"_a.none(),
          "dataset_alias"_a.none(), "query"_a.none(),
          "The permission-enum component behind the dataset's platform_name filter.");
}

}  // namespace tolvane
