// build_model_contract: projects the internal plan into the model-facing
// contract. The model view holds only what may be said to the user; the
// execution reference holds what is needed to build the query and must never
// be shown; the answer contract says what the answer must and must not say.
#include "tolvane_contract.hpp"

namespace tolvane::contract {

namespace {

using namespace nb::literals;

const char* const kUnknownReasonMessage = "需要补充查询条件。";
const char* const kRecommendationReason =
    "未明确指定数据集，且该数据集在当前授权范围内并覆盖已明确的业务与字段。";
const char* const kConfirmDefaultDataset = "确认是否使用推荐的即时综合数据集";
const char* const kConfirmDefaultWindow = "确认是否采用默认近30天时间范围";
const char* const kConfirmRecommendedFields = "确认是否采用系统推荐的维度和指标";
const char* const kDefaultWindowNote = "。注意：未识别到明确时间表述，这是默认口径，必须向用户披露并确认";
const char* const kTimeScopeRecovery =
    "默认近30天窗口仅在用户原文完全未含时间表述时成立。确认前先回看用户原始请求：若原文含本月、上月、本周、近"
    "N天、"
    "指定月份或具体日期，说明本次规划调用漏传了时间，必须携带用户原文或已锁定的绝对起止日期重新运行规划器，"
    "禁止就时间范围向用户提问。";
const char* const kPlatformEnumReturnHint =
    "执行上述命令后，把返回的每个 platform_name 值用重复的 --authorized-platform-value "
    "参数传回本规划命令，取得终版规划器";
const char* const kQueryTemplateFillRules =
    "模板已预填授权字段与时间窗（日期过滤为 >=/<= 两行实测形态）。时间窗由 Python 按 "
    "execution_ref.time_scope "
    "的参考日期生成，禁止自行心算、猜测年份或改写。普通指标默认 SUM 按用户口径调整；公式/快照指标不带 "
    "aggregation。排序填 "
    R"(orderBy=[{"field":"<结果alias>","desc":true/false}])"
    "（desc 布尔，true 降序），行数填 limit；不需要的键（null "
    "值）必须删除后再执行。selection_source=recommended "
    "的字段须先向用户说明再采用。数据集默认条件（若有）由服务端查询时自动应用，请勿手动加入 "
    "filters；仅需在回答中向用户"
    "披露 default_filters_zh。";
const char* const kDefaultFiltersDisclosure = "本次查询已自动应用数据集默认条件：";

void append_unless_present(nb::handle list, const char* value) {
    nb::handle v = text(value);
    if (!contains(list, v)) append(list, v);
}

nb::list concatenated(nb::handle a, nb::handle b) {
    nb::list out = to_list(a);
    for (nb::handle x : b) out.append(x);
    return out;
}

nb::list texts(nb::handle values) {
    nb::list out;
    for (nb::handle v : values) out.append(str_itself_or_str_of(v));
    return out;
}

// Named fields whose label was found ambiguous leave the contract.
nb::list without_labels(const ModuleFunction& normalize, nb::handle fields, nb::handle ambiguous_keys) {
    nb::list out;
    for (nb::handle f : fields) {
        if (!contains(ambiguous_keys, normalize(dict_get(f, "verbose_name")))) out.append(f);
    }
    return out;
}

void date_field_refs(nb::handle field_guidance, nb::list& refs) {
    for (nb::handle d : get_or_list(field_guidance, "date_fields")) {
        nb::dict ref;
        put(ref, "field_name", item(d, "field_name"));
        put(ref, "label_zh", get_or(d, "verbose_name", str_text("")));
        refs.append(ref);
    }
}

nb::object window_text(nb::handle window, nb::handle comparison) {
    nb::object out = cat({str_itself_or_str_of(item(window, "label_zh")), str_text("："),
                          str_itself_or_str_of(item(window, "start")), str_text(" ~ "),
                          str_itself_or_str_of(item(window, "end")), str_text("（"),
                          str_itself_or_str_of(item(window, "timezone")), str_text("）")});
    if (truthy(comparison)) {
        out = cat({out, str_text("；对比期 "), str_itself_or_str_of(item(comparison, "label_zh")),
                   str_text("："), str_itself_or_str_of(item(comparison, "start")), str_text(" ~ "),
                   str_itself_or_str_of(item(comparison, "end"))});
    }
    return out;
}

nb::dict time_scope_ref(nb::handle window) {
    nb::dict ref;
    for (const char* key : {"start", "end", "is_default", "reference_date", "reference_year",
                            "resolution_source", "year_source"})
        ref[key] = item(window, key);
    nb::object comparison = dict_get(window, "comparison");
    bool has = truthy(comparison);
    put(ref, "comparison_type", has ? dict_get(comparison, "type") : nb::none());
    put(ref, "comparison_start", has ? dict_get(comparison, "start") : nb::none());
    put(ref, "comparison_end", has ? dict_get(comparison, "end") : nb::none());
    return ref;
}

// A copy of the match policy, its normalisation list included, so that a
// contract never shares the module table.
nb::object policy_copy() {
    nb::object policy = copy_record(mod_attr("FILTER_VALUE_MATCH_POLICY"));
    set_item(policy, "normalizations", to_list(item(policy, "normalizations")));
    return policy;
}

nb::object build_model_contract(nb::object internal, nb::object query, nb::object authorized_field_labels,
                                nb::object dataset_names_zh, nb::object dataset_summaries_zh) {
    require_exact_dict(internal, "internal");
    require_exact_str(query, "query");
    require_exact_dict_or_none(authorized_field_labels, "authorized_field_labels");
    require_exact_dict_or_none(dataset_names_zh, "dataset_names_zh");
    require_exact_dict_or_none(dataset_summaries_zh, "dataset_summaries_zh");
    ModuleFunction normalize("_normalize", &tolvane::normalize);

    // Reading the plan.
    nb::object selection = get_or_dict(internal, "selection");
    nb::object guidance = get_or_dict(internal, "selected_dataset_guidance");
    nb::object dataset = get_or_dict(guidance, "dataset");
    nb::object platform = get_or_dict(internal, "requested_platform_scope");
    nb::object resolution = get_or_dict(platform, "enum_resolution");
    nb::list reasons;
    for (nb::handle code : get_or(selection, "missing_information", nb::list())) {
        if (truthy(code)) reasons.append(str_itself_or_str_of(code));
    }
    nb::object status = mod_attr("_status")(internal);
    bool data_ready = equal(dict_get(internal, "data_state"), "ready");
    nb::object filter_state = mod_attr("_platform_filter_state")(platform, "data_ready"_a = data_ready);
    nb::object component = get_or_dict(platform, "component_lookup");
    nb::object labels = authorized_field_labels;
    if (!truthy(labels)) {
        nb::dict empty;
        put(empty, "dimensions", nb::list());
        put(empty, "metrics", nb::list());
        labels = empty;
    }
    nb::tuple selected = nb::borrow<nb::tuple>(
        checked(PySequence_Tuple(mod_attr("_selected_fields")(guidance, query, labels).ptr())));
    if (selected.size() != 4) throw nb::value_error("_selected_fields must give four lists");
    nb::object dims = nb::borrow(selected[0]), mets = nb::borrow(selected[1]);
    nb::object rec_dims = nb::borrow(selected[2]), rec_mets = nb::borrow(selected[3]);

    // Status and confirmation overrides.
    nb::object ambiguous = mod_attr("_ambiguous_natural_field_labels")(guidance, query);
    if (truthy(ambiguous)) {
        status = str_text("clarify_required");
        append_unless_present(reasons, "field_identity");
        nb::object keys = new_set();
        for (nb::handle label : ambiguous) {
            set_add(keys, normalize(label));
        }
        dims = without_labels(normalize, dims, keys);
        mets = without_labels(normalize, mets, keys);
    }
    nb::object window = data_ready ? attr(mod_attr("time_scope"), "parse")(query) : nb::none();
    bool has_window = truthy(window);
    nb::object field_guidance = get_or_dict(guidance, "field_guidance");
    nb::list date_fields;
    date_field_refs(field_guidance, date_fields);
    nb::list unrecognised = texts(get_or_list(field_guidance, "unknown_requested_fields"));
    nb::list pending;
    nb::object next_action = text_or(internal, "next_action", "");
    bool construct = equal(next_action, "construct_query");

    nb::object recommendation = get_or_dict(selection, "default_dataset_recommendation");
    bool accepted = false;
    // A ready dataset that covers fields the user named is taken silently; the
    // mark goes into the plan's own recommendation.
    if (truthy(recommendation) && equal(dict_get(guidance, "guidance_status"), "ready") &&
        (truthy(dims) || truthy(mets))) {
        set_item(recommendation, "confirmation_required", nb::bool_(false));
        set_item(recommendation, "auto_selected", nb::bool_(true));
        accepted = true;
    }
    bool confirm_dataset = truthy(dict_get(recommendation, "confirmation_required"));
    if (confirm_dataset) {
        status = str_text("clarify_required");
        append_unless_present(reasons, "default_dataset_confirmation");
        append(pending, text(kConfirmDefaultDataset));
    }
    if (construct && equal(status, "planned") && has_window && truthy(item(window, "is_default"))) {
        status = str_text("clarify_required");
        append(reasons, text("time_scope_confirmation"));
        append(pending, text(kConfirmDefaultWindow));
    }
    if (construct && equal(status, "planned") && (truthy(rec_dims) || truthy(rec_mets))) {
        status = str_text("clarify_required");
        append(reasons, text("recommended_fields_confirmation"));
        append(pending, text(kConfirmRecommendedFields));
    }
    bool clarify = equal(status, "clarify_required");

    // The model view.
    ModuleFunction field_names("_field_names", &field_names_of);
    nb::object messages = mod_attr("CLARIFICATION_MESSAGES");
    nb::list reason_messages;
    for (nb::handle code : reasons)
        reason_messages.append(attr(messages, "get")(code, kUnknownReasonMessage));
    nb::dict view;
    put(view, "dataset_name_zh", text_or(dataset, "display_name_zh", ""));
    put(view, "dimensions", field_names(dims));
    put(view, "metrics", field_names(mets));
    put(view, "platform_semantic_members", member_labels(get_or(platform, "semantic_members", nb::list())));
    put(view, "platform_filter_state", filter_state);
    put(view, "clarification_reason_codes", reasons);
    put(view, "clarification_messages_zh", reason_messages);
    put(view, "next_action", next_action);

    nb::list effective = member_labels(get_or_list(resolution, "resolved_semantic_members"));
    if (effective.size() > 0) put(view, "platform_effective_members", effective);
    nb::object disclosures = mod_attr("_platform_scope_disclosures")(platform);
    if (truthy(disclosures)) put(view, "platform_scope_disclosures_zh", disclosures);
    if (truthy(recommendation)) {
        nb::dict card;
        put(card, "name_zh", text_or(dataset, "display_name_zh", ""));
        put(card, "reason_zh", str_text(kRecommendationReason));
        put(card, "confirmation_required",
            nb::bool_(truthy(dict_get(recommendation, "confirmation_required"))));
        put(card, "auto_selected", nb::bool_(accepted));
        put(view, "default_dataset_recommendation_zh", card);
    }
    if (truthy(ambiguous)) {
        put(view, "ambiguous_field_labels_zh", ambiguous);
        put(view, "next_action", str_text("ask_user_for_field_clarification"));
    }
    if (confirm_dataset) {
        put(view, "pending_confirmations_zh", pending);
        put(view, "next_action", str_text("ask_user_for_default_dataset_confirmation"));
    } else if (pending.size() > 0) {
        put(view, "pending_confirmations_zh", pending);
        put(view, "next_action", str_text("ask_user_for_query_scope_confirmation"));
    }
    if (has_window) {
        nb::object scope_text = window_text(window, dict_get(window, "comparison"));
        if (truthy(item(window, "is_default"))) {
            scope_text = cat({scope_text, str_text(kDefaultWindowNote)});
            put(view, "time_scope_recovery_zh", str_text(kTimeScopeRecovery));
        }
        put(view, "time_scope_zh", scope_text);
        put(view, "time_resolution_zh",
            cat({str_text("时间由 Python 按 "), str_itself_or_str_of(item(window, "timezone")),
                 str_text(" 当前日期 "), str_itself_or_str_of(item(window, "reference_date")),
                 str_text(" 计算；用户未明确年份时以 "), str_itself_or_str_of(item(window, "reference_year")),
                 str_text(" 年为相对时间基准，跨年窗口按真实日历处理，禁止自行推算或改写。")}));
    }
    if (truthy(rec_dims)) put(view, "recommended_dimensions", field_names(rec_dims));
    if (truthy(rec_mets)) put(view, "recommended_metrics", field_names(rec_mets));
    if (clarify) {
        nb::object names = truthy(dataset_names_zh) ? dataset_names_zh : nb::dict();
        nb::object summaries = truthy(dataset_summaries_zh) ? dataset_summaries_zh : nb::dict();
        nb::object cards = mod_attr("_candidate_cards_zh")(selection, names, summaries);
        if (truthy(cards)) put(view, "dataset_candidates_zh", cards);
        if (unrecognised.size() > 0) {
            put(view, "unknown_requested_fields", unrecognised);
            put(view, "field_suggestions_zh", mod_attr("_field_suggestions")(unrecognised, labels));
        }
    }
    nb::object recovery_command = dict_get(internal, "recovery_command");
    if (truthy(recovery_command)) {
        put(view, "recovery_command", str_itself_or_str_of(recovery_command));
        put(view, "recovery_hint_zh", text_or(internal, "recovery_hint_zh", ""));
        nb::object recovery_state = dict_get(internal, "recovery_state");
        if (truthy(recovery_state)) put(view, "recovery_state", str_itself_or_str_of(recovery_state));
    }

    // The execution reference.
    ModuleFunction execution_fields("_execution_fields", &execution_fields_of);
    nb::object exec_dims = execution_fields(concatenated(dims, rec_dims));
    nb::object exec_mets = execution_fields(concatenated(mets, rec_mets));
    nb::object recommended_names = new_set();
    for (nb::handle f : concatenated(rec_dims, rec_mets)) {
        nb::object name = dict_get(f, "field_name");
        if (truthy(name)) set_add(recommended_names, name);
    }
    for (nb::handle refs : {nb::handle(exec_dims), nb::handle(exec_mets)}) {
        for (nb::handle ref : refs) {
            if (contains(recommended_names, item(ref, "field_name")))
                set_item(ref, "selection_source", str_text("recommended"));
        }
    }

    nb::dict ref;
    put(ref, "user_visible", nb::bool_(false));
    put(ref, "dataset_alias", dict_get(dataset, "dataset_alias"));
    put(ref, "table_id", dict_get(dataset, "table_id"));
    put(ref, "platform_component_alias", dict_get(component, "component_dataset_alias"));
    put(ref, "platform_component_table_id", dict_get(component, "component_table_id"));
    put(ref, "resolved_platform_values", get_or(resolution, "resolved_filter_values", nb::list()));
    put(ref, "dimensions", exec_dims);
    put(ref, "metrics", exec_mets);
    nb::object semantic_members = dict_get(platform, "semantic_members");
    if (truthy(semantic_members)) put(ref, "platform_semantic_keys", texts(semantic_members));
    if (date_fields.size() > 0) put(ref, "date_fields", date_fields);
    nb::object components = mod_attr("_filter_components")(guidance);
    if (truthy(components)) {
        put(ref, "filter_components", components);
        put(ref, "filter_value_match_policy", policy_copy());
    }
    if (has_window) put(ref, "time_scope", time_scope_ref(window));
    if (equal(filter_state, "requires_permission_enum")) {
        nb::object command = mod_attr("_platform_enum_command")(dict_get(component, "component_table_id"));
        if (truthy(command)) {
            put(ref, "platform_enum_command", command);
            put(ref, "platform_enum_return_hint_zh", str_text(kPlatformEnumReturnHint));
        }
    }
    if (equal(status, "planned") && construct) {
        nb::object tmpl =
            mod_attr("_build_query_template")(dict_get(dataset, "table_id"), exec_dims, exec_mets,
                                              date_fields, has_window ? window : nb::none());
        if (!tmpl.is_none()) {
            put(ref, "query_template", tmpl);
            put(ref, "query_template_fill_rules_zh", str_text(kQueryTemplateFillRules));
        }
    }
    nb::object default_filters = mod_attr("_default_filters_ref")(guidance);
    bool has_default_filters = truthy(default_filters);
    if (has_default_filters) {
        put(ref, "default_filters", default_filters);
        put(view, "default_filters_zh", mod_attr("_default_filters_zh")(default_filters));
    }

    // The answer contract and the result.
    nb::object answer = mod_attr("_answer_contract")(status, reasons, filter_state, guidance);
    nb::object required = item(answer, "required_disclosures_zh");
    if (truthy(disclosures)) {
        for (nb::handle d : disclosures) {
            if (!contains(required, d)) append(required, d);
        }
    }
    if (has_default_filters) {
        nb::object filter_lines = attr(str_text("；"), "join")(item(view, "default_filters_zh"));
        append(required, cat({str_text(kDefaultFiltersDisclosure), filter_lines}));
    }

    return new_model_contract("dataset_query", text_or(internal, "data_state", "missing"),
                              text_or(internal, "metadata_source", ""),
                              text_or(internal, "metadata_version", ""), status, view, answer, ref);
}

}  // namespace

void bind_assembly(nb::module_& m) {
    m.def("build_model_contract", bound(&build_model_contract), "internal"_a.none(), "query"_a.none() = "",
          "authorized_field_labels"_a.none() = nb::none(), "dataset_names_zh"_a.none() = nb::none(),
          "dataset_summaries_zh"_a.none() = nb::none());
}

}  // namespace tolvane::contract

namespace tolvane {

nb::object model_contract(nb::handle internal, nb::handle query, nb::handle authorized_field_labels,
                          nb::handle dataset_names_zh, nb::handle dataset_summaries_zh) {
    return contract::build_model_contract(nb::borrow(internal), nb::borrow(query),
                                          nb::borrow(authorized_field_labels), nb::borrow(dataset_names_zh),
                                          nb::borrow(dataset_summaries_zh));
}

}  // namespace tolvane
