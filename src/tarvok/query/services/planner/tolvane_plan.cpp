// The internal plan: metadata readiness with one refresh, the refresh plan,
// the next-action decision and build_tolvane itself.
#include "tolvane_common.hpp"

namespace tolvane {

namespace {

// Metadata counts as ready only when both row calls return something truthy, so an empty list or
// None from either call means not ready.
bool ready(nb::handle adapter) {
    // Field rows are not asked for when there are no dataset rows.
    if (!truthy(attr(adapter, TARVOK_ID("datasets_rows"))())) return false;
    return truthy(attr(adapter, TARVOK_ID("fields_rows"))());
}

// Returns the triple (adapter, ready, refreshed). refresh_fn is called at most once per call. The
// third item is true whenever the refresh ran, even when the metadata is still not ready
// afterwards.
nb::tuple ensure_ready_adapter(nb::handle adapter, nb::handle refresh_fn) {
    // Already ready: the refresh callable is never invoked, and the caller's adapter comes back
    // unchanged.
    if (ready(adapter)) return nb::make_tuple(adapter, true, false);
    // Without a refresh callable nothing more can be tried, so the result is not ready and not
    // refreshed.
    if (refresh_fn.is_none()) return nb::make_tuple(adapter, false, false);
    nb::object current = nb::borrow(adapter);
    nb::object payload = refresh_fn();
    // A non-None payload is wrapped by the module's MetadataAdapter and replaces the adapter. A
    // None payload leaves the original adapter, which is simply checked again.
    if (!payload.is_none()) current = mod_attr(TARVOK_ID("MetadataAdapter"))(payload);
    bool now_ready = ready(current);
    return nb::make_tuple(current, now_ready, true);
}

// Maps each recovery state to a pair: index 0 is the hint shown to the agent and index 1 is the
// recovery command. refresh_contract reads the pair by those positions.
nb::dict refresh_recovery_table() {
    // The placeholder sits between single quotes: an agent pastes the user's
    // raw request there, and a POSIX shell expands nothing inside them.
    nb::dict table;
    table["refresh_in_progress"] = nb::make_tuple(
        "元数据刷新已在后台进行（无需任何升级动作）：等待约 25 秒后原样重跑本规划命令即可，可直接执行 "
        "recovery_command 一步完成等待与重跑；连续 3 次仍未就绪才按 references/feedback-guide.md "
        "提交反馈并停止。",
        "sleep 25 && tarvok query plan '<原查询原文>'");
    // The command is read from the module's METADATA_UPGRADE_COMMAND once, when the table is built
    // at bind time.
    table["refresh_failed"] = nb::make_tuple(
        "自动刷新失败：手动执行 recovery_command 刷新后重跑本规划命令；仍失败时向用户如实说明元数据异常，"
        "并按 references/feedback-guide.md 提交一次反馈。",
        mod_attr(TARVOK_ID("METADATA_UPGRADE_COMMAND")));
    return table;
}

// An unknown recovery state falls back to the refresh_failed pair, but the state itself is still
// echoed as given in recovery_state.
nb::dict refresh_contract(nb::handle recovery_state) {
    require_exact_str(recovery_state, "recovery_state");
    // The table is read through the module attribute _REFRESH_RECOVERY, so a table assigned there
    // later is the one used.
    nb::object table = mod_attr(TARVOK_ID("_REFRESH_RECOVERY"));
    nb::object pair = attr(table, TARVOK_ID("get"))(recovery_state);
    if (pair.is_none()) pair = item(table, TARVOK_ID("refresh_failed"));
    nb::dict plan;
    put(plan, TARVOK_ID("contract"), mod_attr(TARVOK_ID("INTERNAL_CONTRACT")));
    // Carries the same leading keys as build_tolvane's plan, but with data_state "missing" and no
    // metadata_source or fingerprint, so execution is never allowed.
    put(plan, TARVOK_ID("query_execution_allowed"), false);
    put(plan, TARVOK_ID("data_state"), TARVOK_ID("missing"));
    put(plan, TARVOK_ID("metadata_version"), TARVOK_ID(""));
    put(plan, TARVOK_ID("selection"), nb::none());
    put(plan, TARVOK_ID("selected_dataset_guidance"), nb::none());
    put(plan, TARVOK_ID("requested_platform_scope"), nb::none());
    put(plan, TARVOK_ID("next_action"), TARVOK_ID("refresh_authorized_metadata"));
    put(plan, TARVOK_ID("recovery_state"), recovery_state);
    // Index 1 of the pair is the command and index 0 is the hint.
    put(plan, TARVOK_ID("recovery_command"), pair[1]);
    put(plan, TARVOK_ID("recovery_hint_zh"), pair[0]);
    return plan;
}

// Returns a borrowed interned name; the bound wrapper turns it into an owned object. The checks
// run in a fixed order, and the first one that matches decides the action.
PyObject* next_action(nb::handle selection, nb::handle guidance, nb::handle platform_scope) {
    require_exact_dict(selection, "selection");
    require_exact_dict_or_none(guidance, "guidance");
    require_exact_dict(platform_scope, "platform_scope");
    // Clarification is asked both when no candidate is ready and when the candidate has no
    // guidance.
    if (!equal_text(item(selection, TARVOK_ID("planner_status")), TARVOK_ID("candidate_ready")) ||
        guidance.is_none())
        return TARVOK_ID("ask_user_for_clarification");
    nb::object guidance_status = dict_get(guidance, TARVOK_ID("guidance_status"));
    if (equal_text(guidance_status, TARVOK_ID("clarify_required")))
        return TARVOK_ID("ask_user_for_field_clarification");
    if (equal_text(guidance_status, TARVOK_ID("permission_enum_only")))
        return TARVOK_ID("permission_enum_lookup_only");
    // No platform was requested, so the query can be built without any enumeration checks.
    if (!truthy(item(platform_scope, TARVOK_ID("requires_permission_enum_validation"))))
        return TARVOK_ID("construct_query");
    nb::object enum_status =
        dict_get(get_or_dict(platform_scope, TARVOK_ID("enum_resolution")), TARVOK_ID("status"));
    // "not_applicable" here means a platform slot was requested but the rules expanded it into no
    // semantic members.
    if (equal_text(enum_status, TARVOK_ID("not_applicable")))
        return TARVOK_ID("block_platform_scope_unsupported");
    nb::object component_status =
        dict_get(get_or_dict(platform_scope, TARVOK_ID("component_lookup")), TARVOK_ID("guidance_status"));
    // A component lookup that is "unavailable", or any other status, blocks the query before the
    // enumeration status is looked at.
    if (!equal_text(component_status, TARVOK_ID("permission_enum_only")) &&
        !equal_text(component_status, TARVOK_ID("ready")))
        return TARVOK_ID("block_platform_filter_missing_component");
    if (equal_text(enum_status, TARVOK_ID("required"))) return TARVOK_ID("query_platform_permission_enum");
    if (equal_text(enum_status, TARVOK_ID("resolved"))) return TARVOK_ID("construct_query");
    if (equal_text(enum_status, TARVOK_ID("no_authorized_overlap")))
        return TARVOK_ID("block_platform_scope_not_authorized");
    // Any remaining status, such as "ambiguous" or an unexpected value, ends up as the ambiguous
    // block.
    return TARVOK_ID("block_platform_enum_ambiguous");
}

// The guidance of the selection's first candidate, or none.
nb::object selected_guidance(nb::handle selection, nb::handle adapter, nb::handle query,
                             nb::handle requested_fields) {
    // Guidance is built only for a selection whose status is candidate_ready, and only for its
    // first candidate.
    if (!equal_text(dict_get(selection, TARVOK_ID("planner_status")), TARVOK_ID("candidate_ready")))
        return nb::none();
    nb::object candidates = get_or_list(selection, TARVOK_ID("dataset_candidates"));
    if (!truthy(candidates)) return nb::none();
    nb::object guidance = attr(mod_attr(TARVOK_ID("dataset_guidance")), TARVOK_ID("build_guidance"))(
        adapter, item(candidates[0], TARVOK_ID("dataset_alias")), "query"_a = query,
        "requested_fields"_a = requested_fields);
    // build_guidance must return an exact dict or None; anything else raises here.
    require_exact_dict_or_none(guidance, "guidance");
    return guidance;
}

// The steps are: readiness (with at most one refresh), rules, authorized cards, selection with
// guidance, platform scope and component lookup, then the plan with its next action.
nb::object build_tolvane(nb::handle adapter_in, nb::handle query, nb::handle requested_fields,
                         nb::handle authorized_platform_values, nb::handle rules, nb::handle top_n_in,
                         nb::handle refresh_fn) {
    require_exact_str(query, "query");
    require_exact_dict_or_none(rules, "rules");
    nb::object top_n = convert_top_n(top_n_in);

    // When the module attribute still holds the native function, the C++ code is called directly;
    // otherwise whatever the attribute now holds is called, so a replacement takes effect.
    State& own = state();
    nb::object readiness = own.holds(Own::ensure_ready_adapter)
                               ? nb::object(ensure_ready_adapter(adapter_in, refresh_fn))
                               : attr_now(Own::ensure_ready_adapter)(adapter_in, refresh_fn);
    nb::object adapter = readiness[0];
    bool upgrade_performed = truthy(readiness[2]);
    // Metadata that is still missing always yields the refresh_failed contract, whether the
    // refresh ran or there was no refresh callable.
    if (!truthy(readiness[1]))
        return mod_attr(TARVOK_ID("_refresh_contract"))(nb::handle(TARVOK_ID("refresh_failed")));

    // The unvalidated rules are kept because the platform scope reads them; only the planner gets
    // the validated form.
    nb::object raw_rules =
        rules.is_none() ? mod_attr(TARVOK_ID("_load_rules_resource"))() : nb::borrow(rules);
    nb::object validated_rules = attr(mod_attr(TARVOK_ID("schema")), TARVOK_ID("validate_rules"))(raw_rules);
    nb::object planner = mod_attr(TARVOK_ID("planner"));
    nb::object cards = attr(planner, TARVOK_ID("load_authorized_cards"))(adapter);
    nb::object selection = attr(planner, TARVOK_ID("plan_query"))(query, cards, validated_rules, top_n);
    require_exact_dict(selection, "selection");
    nb::object guidance = selected_guidance(selection, adapter, query, requested_fields);

    // A recommended default dataset that itself needs clarification is
    // dropped once in favour of a selection without the recommendation.
    if (truthy(dict_get(selection, TARVOK_ID("default_dataset_recommendation"))) && !guidance.is_none() &&
        equal_text(dict_get(guidance, TARVOK_ID("guidance_status")), TARVOK_ID("clarify_required"))) {
        // The second plan runs with the same inputs but without the default recommendation, and it
        // is not repeated if it also needs clarification.
        selection = attr(planner, TARVOK_ID("plan_query"))(query, cards, validated_rules, top_n,
                                                           "recommend_default_dataset"_a = false);
        require_exact_dict(selection, "selection");
        guidance = selected_guidance(selection, adapter, query, requested_fields);
    }

    nb::object scope = own.holds(Own::platform_scope)
                           ? platform_scope_of(selection, raw_rules, authorized_platform_values)
                           : attr_now(Own::platform_scope)(selection, raw_rules, authorized_platform_values);
    // The component lookup runs only for a ready candidate when a platform was requested;
    // otherwise the scope keeps the None set by platform_scope.
    if (equal_text(item(selection, TARVOK_ID("planner_status")), TARVOK_ID("candidate_ready"))) {
        nb::object candidates = get_or_list(selection, TARVOK_ID("dataset_candidates"));
        if (truthy(candidates) && truthy(item(scope, TARVOK_ID("requires_permission_enum_validation")))) {
            nb::object alias = item(candidates[0], TARVOK_ID("dataset_alias"));
            put(scope, TARVOK_ID("component_lookup"),
                own.holds(Own::platform_component_lookup)
                    ? component_lookup(adapter, alias, query)
                    : attr_now(Own::platform_component_lookup)(adapter, alias, query));
        }
    }

    nb::dict plan;
    put(plan, TARVOK_ID("contract"), mod_attr(TARVOK_ID("INTERNAL_CONTRACT")));
    put(plan, TARVOK_ID("query_execution_allowed"), false);
    put(plan, TARVOK_ID("data_state"), TARVOK_ID("ready"));
    put(plan, TARVOK_ID("metadata_source"), TARVOK_ID("backend_query_metadata"));
    put(plan, TARVOK_ID("upgrade_performed_this_call"), upgrade_performed);
    // The fingerprint comes from the adapter that was actually used, which may be the refreshed
    // one.
    put(plan, TARVOK_ID("metadata_fingerprint"), attr(adapter, TARVOK_ID("fingerprint"))());
    put(plan, TARVOK_ID("metadata_version"), TARVOK_ID(""));
    put(plan, TARVOK_ID("selection"), selection);
    put(plan, TARVOK_ID("selected_dataset_guidance"), guidance);
    put(plan, TARVOK_ID("requested_platform_scope"), scope);
    // The next action is decided from the final selection, guidance and scope, after the component
    // lookup has been stored in the scope.
    if (own.holds(Own::next_action))
        put(plan, TARVOK_ID("next_action"), next_action(selection, guidance, scope));
    else
        put(plan, TARVOK_ID("next_action"), attr_now(Own::next_action)(selection, guidance, scope));
    // The whole plan passes through guard_output_size before it is returned.
    guard_output_size(plan);
    return std::move(plan);
}

}  // namespace

nb::object ready_adapter(nb::handle adapter, nb::handle refresh_fn) {
    return ensure_ready_adapter(adapter, refresh_fn);
}

nb::object plan_request(nb::handle adapter, nb::handle query, nb::handle requested_fields,
                        nb::handle authorized_platform_values, nb::handle rules, nb::handle top_n,
                        nb::handle refresh_fn) {
    return build_tolvane(adapter, query, requested_fields, authorized_platform_values, rules, top_n,
                         refresh_fn);
}

void bind_plan(nb::module_& m) {
    m.def("_ensure_ready_adapter", bound(&ensure_ready_adapter), "adapter"_a.none(), "refresh_fn"_a.none(),
          "(adapter, ready, refreshed): readiness of the metadata, with one refresh when missing.");
    // The recovery table is built once, when the module is bound.
    m.attr("_REFRESH_RECOVERY") = refresh_recovery_table();
    m.def("_refresh_contract", bound(&refresh_contract), "recovery_state"_a.none() = "refresh_failed",
          "The refresh plan of a recovery state.");
    m.def("_next_action", bound(+[](nb::handle selection, nb::handle guidance, nb::handle platform_scope) {
              return nb::borrow(next_action(selection, guidance, platform_scope));
          }),
          "selection"_a.none(), "guidance"_a.none(), "platform_scope"_a.none(),
          "The agent's next step for a planned selection.");
    // The default top_n is read from planner.MAX_CANDIDATES once at bind time, so a later change
    // to MAX_CANDIDATES does not change this default.
    nb::object default_top_n =
        convert_top_n(attr(mod_attr(TARVOK_ID("planner")), TARVOK_ID("MAX_CANDIDATES")));
    // rules, top_n and refresh_fn are keyword-only.
    m.def("build_tolvane", bound(&build_tolvane), "adapter"_a.none(), "query"_a.none(),
          "requested_fields"_a.none() = nb::tuple(), "authorized_platform_values"_a.none() = nb::none(),
          nb::kw_only(), "rules"_a.none() = nb::none(), "top_n"_a.none() = default_top_n,
          "refresh_fn"_a.none() = nb::none(),
          "Plans a request into the internal plan (or the refresh plan when metadata stays missing).");
}

}  // namespace tolvane
