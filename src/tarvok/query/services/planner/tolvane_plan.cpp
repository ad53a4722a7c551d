// The internal plan: metadata readiness with one refresh, the refresh plan,
// the next-action decision and build_tolvane itself.
#include "tolvane_common.hpp"

namespace tolvane {

namespace {

bool ready(nb::handle adapter) {
    // Field rows are not asked for when there are no dataset rows.
    if (!truthy(attr(adapter, "datasets_rows")())) return false;
    return truthy(attr(adapter, "fields_rows")());
}

nb::tuple ensure_ready_adapter(nb::handle adapter, nb::handle refresh_fn) {
    if (ready(adapter)) return nb::make_tuple(adapter, true, false);
    if (refresh_fn.is_none()) return nb::make_tuple(adapter, false, false);
    nb::object current = nb::borrow(adapter);
    nb::object payload = refresh_fn();
    if (!payload.is_none()) current = mod_attr("MetadataAdapter")(payload);
    bool now_ready = ready(current);
    return nb::make_tuple(current, now_ready, true);
}

nb::dict refresh_recovery_table() {
    // The placeholder sits between single quotes: an agent pastes the user's
    // raw request there, and a POSIX shell expands nothing inside them.
    nb::dict table;
    table["refresh_in_progress"] = nb::make_tuple(
        "元数据刷新已在后台进行（无需任何升级动作）：等待约 25 秒后原样重跑本规划命令即可，可直接执行 "
        "recovery_command 一步完成等待与重跑；连续 3 次仍未就绪才按 references/feedback-guide.md "
        "提交反馈并停止。",
        "sleep 25 && tarvok query plan '<原查询原文>'");
    table["refresh_failed"] = nb::make_tuple(
        "自动刷新失败：手动执行 recovery_command 刷新后重跑本规划命令；仍失败时向用户如实说明元数据异常，"
        "并按 references/feedback-guide.md 提交一次反馈。",
        mod_attr("METADATA_UPGRADE_COMMAND"));
    return table;
}

nb::dict refresh_contract(nb::handle recovery_state) {
    require_exact_str(recovery_state, "recovery_state");
    nb::object table = mod_attr("_REFRESH_RECOVERY");
    nb::object pair = attr(table, "get")(recovery_state);
    if (pair.is_none()) pair = item(table, "refresh_failed");
    nb::dict plan;
    put(plan, "contract", mod_attr("INTERNAL_CONTRACT"));
    put(plan, "query_execution_allowed", false);
    put(plan, "data_state", "missing");
    put(plan, "metadata_version", "");
    put(plan, "selection", nb::none());
    put(plan, "selected_dataset_guidance", nb::none());
    put(plan, "requested_platform_scope", nb::none());
    put(plan, "next_action", "refresh_authorized_metadata");
    put(plan, "recovery_state", recovery_state);
    put(plan, "recovery_command", pair[1]);
    put(plan, "recovery_hint_zh", pair[0]);
    return plan;
}

const char* next_action(nb::handle selection, nb::handle guidance, nb::handle platform_scope) {
    require_exact_dict(selection, "selection");
    require_exact_dict_or_none(guidance, "guidance");
    require_exact_dict(platform_scope, "platform_scope");
    if (!equal(item(selection, "planner_status"), "candidate_ready") || guidance.is_none())
        return "ask_user_for_clarification";
    nb::object guidance_status = dict_get(guidance, "guidance_status");
    if (equal(guidance_status, "clarify_required")) return "ask_user_for_field_clarification";
    if (equal(guidance_status, "permission_enum_only")) return "permission_enum_lookup_only";
    if (!truthy(item(platform_scope, "requires_permission_enum_validation"))) return "construct_query";
    nb::object enum_status = dict_get(get_or_dict(platform_scope, "enum_resolution"), "status");
    if (equal(enum_status, "not_applicable")) return "block_platform_scope_unsupported";
    nb::object component_status =
        dict_get(get_or_dict(platform_scope, "component_lookup"), "guidance_status");
    if (!equal(component_status, "permission_enum_only") && !equal(component_status, "ready"))
        return "block_platform_filter_missing_component";
    if (equal(enum_status, "required")) return "query_platform_permission_enum";
    if (equal(enum_status, "resolved")) return "construct_query";
    if (equal(enum_status, "no_authorized_overlap")) return "block_platform_scope_not_authorized";
    return "block_platform_enum_ambiguous";
}

// The guidance of the selection's first candidate, or none.
nb::object selected_guidance(nb::handle selection, nb::handle adapter, nb::handle query,
                             nb::handle requested_fields) {
    if (!equal(dict_get(selection, "planner_status"), "candidate_ready")) return nb::none();
    nb::object candidates = get_or_list(selection, "dataset_candidates");
    if (!truthy(candidates)) return nb::none();
    nb::object guidance = attr(mod_attr("dataset_guidance"), "build_guidance")(
        adapter, item(candidates[0], "dataset_alias"), "query"_a = query,
        "requested_fields"_a = requested_fields);
    require_exact_dict_or_none(guidance, "guidance");
    return guidance;
}

nb::object build_tolvane(nb::handle adapter_in, nb::handle query, nb::handle requested_fields,
                         nb::handle authorized_platform_values, nb::handle rules, nb::handle top_n_in,
                         nb::handle refresh_fn) {
    require_exact_str(query, "query");
    require_exact_dict_or_none(rules, "rules");
    KeyMemoScope keys;
    nb::object top_n = convert_top_n(top_n_in);

    nb::object ensure = mod_attr("_ensure_ready_adapter");
    nb::object readiness = own_function(ensure, "_ensure_ready_adapter")
                               ? nb::object(ensure_ready_adapter(adapter_in, refresh_fn))
                               : ensure(adapter_in, refresh_fn);
    nb::object adapter = readiness[0];
    bool upgrade_performed = truthy(readiness[2]);
    if (!truthy(readiness[1])) return mod_attr("_refresh_contract")("refresh_failed");

    nb::object raw_rules = rules.is_none() ? mod_attr("_load_rules_resource")() : nb::borrow(rules);
    nb::object validated_rules = attr(mod_attr("schema"), "validate_rules")(raw_rules);
    nb::object planner = mod_attr("planner");
    nb::object cards = attr(planner, "load_authorized_cards")(adapter);
    nb::object selection = attr(planner, "plan_query")(query, cards, validated_rules, top_n);
    require_exact_dict(selection, "selection");
    nb::object guidance = selected_guidance(selection, adapter, query, requested_fields);

    // A recommended default dataset that itself needs clarification is
    // dropped once in favour of a selection without the recommendation.
    if (truthy(dict_get(selection, "default_dataset_recommendation")) && !guidance.is_none() &&
        equal(dict_get(guidance, "guidance_status"), "clarify_required")) {
        selection = attr(planner, "plan_query")(query, cards, validated_rules, top_n,
                                                "recommend_default_dataset"_a = false);
        require_exact_dict(selection, "selection");
        guidance = selected_guidance(selection, adapter, query, requested_fields);
    }

    nb::object scope_of = mod_attr("_platform_scope");
    nb::object scope = own_function(scope_of, "_platform_scope")
                           ? platform_scope_of(selection, raw_rules, authorized_platform_values)
                           : scope_of(selection, raw_rules, authorized_platform_values);
    if (equal(item(selection, "planner_status"), "candidate_ready")) {
        nb::object candidates = get_or_list(selection, "dataset_candidates");
        if (truthy(candidates) && truthy(item(scope, "requires_permission_enum_validation"))) {
            nb::object lookup_of = mod_attr("_platform_component_lookup");
            nb::object alias = item(candidates[0], "dataset_alias");
            put(scope, "component_lookup",
                own_function(lookup_of, "_platform_component_lookup")
                    ? component_lookup(adapter, alias, query)
                    : lookup_of(adapter, alias, query));
        }
    }

    nb::dict plan;
    put(plan, "contract", mod_attr("INTERNAL_CONTRACT"));
    put(plan, "query_execution_allowed", false);
    put(plan, "data_state", "ready");
    put(plan, "metadata_source", "backend_query_metadata");
    put(plan, "upgrade_performed_this_call", upgrade_performed);
    put(plan, "metadata_fingerprint", attr(adapter, "fingerprint")());
    put(plan, "metadata_version", "");
    put(plan, "selection", selection);
    put(plan, "selected_dataset_guidance", guidance);
    put(plan, "requested_platform_scope", scope);
    nb::object next = mod_attr("_next_action");
    if (own_function(next, "_next_action"))
        put(plan, "next_action", next_action(selection, guidance, scope));
    else
        put(plan, "next_action", next(selection, guidance, scope));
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
    m.attr("_REFRESH_RECOVERY") = refresh_recovery_table();
    m.def("_refresh_contract", bound(&refresh_contract), "recovery_state"_a.none() = "refresh_failed",
          "The refresh plan of a recovery state.");
    m.def("_next_action", bound(&next_action), "selection"_a.none(), "guidance"_a.none(),
          "platform_scope"_a.none(), "The agent's next step for a planned selection.");
    nb::object default_top_n = convert_top_n(attr(mod_attr("planner"), "MAX_CANDIDATES"));
    m.def("build_tolvane", bound(&build_tolvane), "adapter"_a.none(), "query"_a.none(),
          "requested_fields"_a.none() = nb::tuple(), "authorized_platform_values"_a.none() = nb::none(),
          nb::kw_only(), "rules"_a.none() = nb::none(), "top_n"_a.none() = default_top_n,
          "refresh_fn"_a.none() = nb::none(),
          "Plans a request into the internal plan (or the refresh plan when metadata stays missing).");
}

}  // namespace tolvane
