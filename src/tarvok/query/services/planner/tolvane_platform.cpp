// Platform scope: the platforms a request names, expanded into semantic
// members and resolved against the values the account's permission
// enumeration returned; and the enumeration component behind the dataset's
// platform filter.
#include "tolvane_common.hpp"

namespace tolvane {

namespace {

// Used for the early outcomes, which resolve nothing. Unlike the full result, it has no
// ambiguous_values key.
nb::dict enum_resolution(PyObject* status, nb::object missing) {
    nb::dict result;
    put(result, TARVOK_ID("status"), status);
    put(result, TARVOK_ID("resolved_filter_values"), nb::list());
    put(result, TARVOK_ID("resolved_values_are_authorized"), false);
    put(result, TARVOK_ID("resolved_semantic_members"), nb::list());
    put(result, TARVOK_ID("missing_semantic_members"), missing);
    return result;
}

// Platform values must be a sequence of non-blank strings. Materialised once,
// so a generator is validated and resolved as the same values.
nb::list checked_platform_values(nb::handle values) {
    // A str or bytes value is rejected outright, since iterating it would yield its characters as
    // platform values.
    const char* message = "authorized_platform_values_must_be_strings";
    if (PyUnicode_Check(values.ptr()) || PyBytes_Check(values.ptr())) throw nb::type_error(message);
    nb::list result = to_list(values);
    for (nb::handle value : nb::handle(result)) {
        // Every item must be a str that is non-empty after stripping, so "  " raises the same type
        // error.
        if (!PyUnicode_Check(value.ptr()) || !truthy(stripped(value))) throw nb::type_error(message);
    }
    return result;
}

// Classifies the authorized values against the alias sets of the members and returns one of these
// statuses: not_applicable, required, ambiguous, resolved or no_authorized_overlap.
nb::dict resolve_platform_enum(nb::handle semantic_members, nb::handle authorized_values, nb::handle rules) {
    require_exact_dict(rules, "rules");
    // No members (none or any empty value) is "not applicable"; members are a
    // list, never a string taken apart into characters.
    if (!truthy(semantic_members)) return enum_resolution(TARVOK_ID("not_applicable"), nb::list());
    require_exact_list(semantic_members, "semantic_members");
    // No values have been fetched yet, so the enumeration is "required" and every member is
    // reported missing.
    if (authorized_values.is_none()) {
        return enum_resolution(TARVOK_ID("required"), to_list(semantic_members));
    }
    nb::list values = checked_platform_values(authorized_values);

    // rules.platform_scope.filter_values maps each member to its alias spellings, compared through
    // normalize_enum.
    nb::object aliases = item(item(rules, TARVOK_ID("platform_scope")), TARVOK_ID("filter_values"));
    nb::list members;
    nb::list alias_sets;
    for (nb::handle member : semantic_members) {
        // members and alias_sets are parallel lists, so index i of one belongs to index i of the
        // other.
        nb::object keys = new_set();
        nb::object entries = attr(aliases, TARVOK_ID("get"))(member);
        // A member with no aliases gets an empty set, so no value can ever match it.
        if (truthy(entries))
            for (nb::handle alias : entries) set_add(keys, normalize_enum(alias));
        members.append(member);
        alias_sets.append(keys);
    }

    nb::list stripped_values;
    for (nb::handle value : values) stripped_values.append(stripped(value));
    nb::list resolved_values, ambiguous_values;
    nb::object resolved_members = new_set();
    // Values are deduplicated by their stripped text, so " iOS" and "iOS" count once.
    for (nb::handle value : deduplicate(stripped_values)) {
        nb::object key = normalize_enum(value);
        nb::list matches;
        for (size_t i = 0; i < members.size(); ++i)
            if (contains(alias_sets[i], key)) matches.append(members[i]);
        // A value matching two or more members is ambiguous. A value matching none is silently
        // ignored.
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
    // One ambiguous value overrides any resolved ones. For example, with "a" matching member X and
    // "b" matching X and Y, the status is ambiguous, both resolved lists are empty and missing is
    // [Y].
    PyObject* status = ambiguous  ? TARVOK_ID("ambiguous")
                       : resolved ? TARVOK_ID("resolved")
                                  : TARVOK_ID("no_authorized_overlap");

    nb::dict result;
    put(result, TARVOK_ID("status"), status);
    put(result, TARVOK_ID("resolved_filter_values"), ambiguous ? nb::list() : resolved_values);
    put(result, TARVOK_ID("resolved_values_are_authorized"), resolved && !ambiguous);
    put(result, TARVOK_ID("resolved_semantic_members"), ambiguous ? nb::list() : resolved_in_order);
    put(result, TARVOK_ID("missing_semantic_members"), missing);
    put(result, TARVOK_ID("ambiguous_values"), ambiguous_values);
    return result;
}

nb::dict platform_scope(nb::handle selection, nb::handle rules, nb::handle authorized_platform_values) {
    require_exact_dict(selection, "selection");
    require_exact_dict(rules, "rules");
    // A platform slot value that is not a list is treated as no slots.
    nb::object slots = get_or_list(get_or_dict(selection, TARVOK_ID("slots")), TARVOK_ID("platform"));
    if (!PyList_Check(slots.ptr())) slots = nb::list();

    // rules.platform_scope.members expands each slot into semantic members. Slots absent from this
    // map add nothing.
    nb::object members = item(item(rules, TARVOK_ID("platform_scope")), TARVOK_ID("members"));
    nb::list expanded;
    for (nb::handle slot : slots) {
        nb::object entries = attr(members, TARVOK_ID("get"))(slot);
        if (truthy(entries))
            for (nb::handle member : entries) expanded.append(member);
    }
    nb::object semantic_members = deduplicate(expanded);
    // Whether a platform was requested depends on the slots, not on the members. A slot with no
    // members therefore still requires validation, and next_action then blocks it as unsupported.
    bool requested = length(slots) > 0;

    nb::dict scope;
    put(scope, TARVOK_ID("requested_slots"), slots);
    put(scope, TARVOK_ID("semantic_members"), semantic_members);
    put(scope, TARVOK_ID("requires_permission_enum_validation"), requested);
    put(scope, TARVOK_ID("permission_field"), requested ? TARVOK_ID("platform_name") : TARVOK_ID(""));
    // Left as None here; build_tolvane fills it in only for a ready candidate.
    put(scope, TARVOK_ID("component_lookup"), nb::none());
    // Called through the module attribute _resolve_platform_enum, so a replaced resolver is the
    // one used.
    put(scope, TARVOK_ID("enum_resolution"),
        mod_attr(TARVOK_ID("_resolve_platform_enum"))(semantic_members, authorized_platform_values, rules));
    put(scope, TARVOK_ID("authorization_rule"),
        requested ? TARVOK_ID("resolve_only_from_current_account_component_enum")
                  : TARVOK_ID("not_applicable"));
    return scope;
}

nb::dict unavailable_component() {
    nb::dict result;
    put(result, TARVOK_ID("guidance_status"), TARVOK_ID("unavailable"));
    put(result, TARVOK_ID("field_name"), TARVOK_ID("platform_name"));
    return result;
}

// The lookup failures that mean "no usable platform component".
bool is_unavailable_error(nb::python_error& error) {
    // These error types, raised anywhere in the lookup, are read as no usable platform component.
    // All other errors propagate.
    return error.matches(PyExc_LookupError) || error.matches(PyExc_StopIteration) ||
           error.matches(PyExc_TypeError) || error.matches(PyExc_ValueError);
}

// Makes two build_guidance calls: the first finds the dataset's platform_name filter, and the
// second describes the component dataset that filter names.
nb::dict platform_component_lookup(nb::handle adapter, nb::handle dataset_alias, nb::handle query) {
    require_exact_str(dataset_alias, "dataset_alias");
    require_exact_str(query, "query");
    nb::object component;
    try {
        nb::object build_guidance =
            attr(mod_attr(TARVOK_ID("dataset_guidance")), TARVOK_ID("build_guidance"));
        nb::object guidance = build_guidance(adapter, dataset_alias, "query"_a = query,
                                             "output_mode"_a = nb::handle(TARVOK_ID("full")),
                                             "max_dimensions"_a = 1, "max_metrics"_a = 1);
        nb::object field;
        // Only the first filter field named platform_name is used.
        for (nb::handle entry :
             item(item(guidance, TARVOK_ID("permission_scope")), TARVOK_ID("filter_fields"))) {
            if (equal_text(item(entry, TARVOK_ID("field_name")), TARVOK_ID("platform_name"))) {
                field = nb::borrow(entry);
                break;
            }
        }
        if (!field.is_valid()) return unavailable_component();
        nb::object component_alias = dict_get(field, TARVOK_ID("component_dataset_alias"));
        // The filter must allow explicit filtering and name a component dataset; otherwise the
        // lookup reports unavailable.
        if (!truthy(dict_get(field, TARVOK_ID("explicit_filter_allowed"))) || !truthy(component_alias))
            return unavailable_component();
        // The component is queried with a fixed query and asked only for its platform_name field.
        component = build_guidance(
            adapter, component_alias, "query"_a = nb::handle(TARVOK_ID("平台")),
            "requested_fields"_a = nb::make_tuple(nb::handle(TARVOK_ID("platform_name"))),
            "output_mode"_a = nb::handle(TARVOK_ID("full")), "max_dimensions"_a = 1, "max_metrics"_a = 1);
    } catch (nb::python_error& error) {
        if (is_unavailable_error(error)) return unavailable_component();
        throw;
    }
    // These item reads sit outside the try block, so a missing key here raises instead of
    // reporting unavailable.
    nb::object dataset = item(component, TARVOK_ID("dataset"));
    nb::dict result;
    put(result, TARVOK_ID("guidance_status"), item(component, TARVOK_ID("guidance_status")));
    put(result, TARVOK_ID("field_name"), TARVOK_ID("platform_name"));
    put(result, TARVOK_ID("component_dataset_alias"), item(dataset, TARVOK_ID("dataset_alias")));
    put(result, TARVOK_ID("component_table_id"), item(dataset, TARVOK_ID("table_id")));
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
