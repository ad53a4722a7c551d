// build_model_contract: projects the internal plan into the model-facing
// contract. The model view holds only what may be said to the user; the
// execution reference holds what is needed to build the query and must never
// be shown; the answer contract says what the answer must and must not say.
#include "tolvane_contract.hpp"

namespace tolvane::contract {

namespace {

using namespace nb::literals;

// Adds the value only if no equal item is already in the list. It is used for the field_identity
// and default_dataset_confirmation codes, which the plan's own missing_information may already
// hold.
void append_unless_present(nb::handle list, PyObject* value) {
    if (!contains(list, value)) append(list, value);
}

// Returns a list of a's items followed by b's. The execution reference uses it to list the named
// fields first, then the recommended ones.
nb::list concatenated(nb::handle a, nb::handle b) {
    nb::list out = to_list(a);
    for (nb::handle x : b) out.append(x);
    return out;
}

// Keeps the input order and turns each value into its text, so later joins and comparisons see
// strings only.
nb::list texts(nb::handle values) {
    nb::list out;
    for (nb::handle v : values) out.append(str_itself_or_str_of(v));
    return out;
}

// Named fields whose label was found ambiguous leave the contract.
nb::list without_labels(const ModuleFunction& normalize, nb::handle fields, nb::handle ambiguous_keys) {
    nb::list out;
    for (nb::handle f : fields) {
        if (!contains(ambiguous_keys, normalize(dict_get(f, TARVOK_ID("verbose_name"))))) out.append(f);
    }
    return out;
}

// Appends to refs rather than returning a list. field_name is read with item, so each date entry
// must have one. A missing verbose_name becomes an empty label.
void date_field_refs(nb::handle field_guidance, nb::list& refs) {
    for (nb::handle d : get_or_list(field_guidance, TARVOK_ID("date_fields"))) {
        nb::dict ref;
        put(ref, TARVOK_ID("field_name"), item(d, TARVOK_ID("field_name")));
        put(ref, TARVOK_ID("label_zh"), get_or(d, TARVOK_ID("verbose_name"), TARVOK_ID("")));
        refs.append(ref);
    }
}

// Builds "label：start ~ end（timezone）". When there is a comparison, it adds "；对比期 label：start ~
// end" with no timezone of its own, so the main window's timezone applies to both. The window must
// have all four keys.
nb::object window_text(nb::handle window, nb::handle comparison) {
    nb::object out = cat({str_itself_or_str_of(item(window, TARVOK_ID("label_zh"))), TARVOK_ID("："),
                          str_itself_or_str_of(item(window, TARVOK_ID("start"))), TARVOK_ID(" ~ "),
                          str_itself_or_str_of(item(window, TARVOK_ID("end"))), TARVOK_ID("（"),
                          str_itself_or_str_of(item(window, TARVOK_ID("timezone"))), TARVOK_ID("）")});
    if (truthy(comparison)) {
        out = cat({out, TARVOK_ID("；对比期 "), str_itself_or_str_of(item(comparison, TARVOK_ID("label_zh"))),
                   TARVOK_ID("："), str_itself_or_str_of(item(comparison, TARVOK_ID("start"))),
                   TARVOK_ID(" ~ "), str_itself_or_str_of(item(comparison, TARVOK_ID("end")))});
    }
    return out;
}

// Copies the seven window keys with item, so each one must be present. The comparison is flattened
// into three keys that are None when there is no comparison, so the reference always has the same
// shape.
nb::dict time_scope_ref(nb::handle window) {
    nb::dict ref;
    for (PyObject* key :
         {TARVOK_ID("start"), TARVOK_ID("end"), TARVOK_ID("is_default"), TARVOK_ID("reference_date"),
          TARVOK_ID("reference_year"), TARVOK_ID("resolution_source"), TARVOK_ID("year_source")})
        put(ref, key, item(window, key));
    nb::object comparison = dict_get(window, TARVOK_ID("comparison"));
    bool has = truthy(comparison);
    put(ref, TARVOK_ID("comparison_type"), has ? dict_get(comparison, TARVOK_ID("type")) : nb::none());
    put(ref, TARVOK_ID("comparison_start"), has ? dict_get(comparison, TARVOK_ID("start")) : nb::none());
    put(ref, TARVOK_ID("comparison_end"), has ? dict_get(comparison, TARVOK_ID("end")) : nb::none());
    return ref;
}

// A copy of the match policy, its normalisation list included, so that a
// contract never shares the module table.
nb::object policy_copy() {
    // The normalizations entry is rebuilt as a list after the record copy, so changes to the
    // contract's list never reach the module table.
    nb::object policy = copy_record(mod_attr(TARVOK_ID("FILTER_VALUE_MATCH_POLICY")));
    set_item(policy, TARVOK_ID("normalizations"), to_list(item(policy, TARVOK_ID("normalizations"))));
    return policy;
}

// Reads the internal plan and builds the model view, the execution reference and the answer
// contract, then wraps them with new_model_contract. Helpers such as _status, _selected_fields and
// _field_suggestions are looked up on the module at call time, so replacing one of those
// attributes changes the result. When the recommendation is auto-accepted, the plan's own
// default_dataset_recommendation dict is modified in place.
nb::object build_model_contract(nb::object internal, nb::object query, nb::object authorized_field_labels,
                                nb::object dataset_names_zh, nb::object dataset_summaries_zh) {
    // Only query must be an exact str. The three lookup tables may be None; they are replaced with
    // empty structures further down.
    require_exact_dict(internal, "internal");
    require_exact_str(query, "query");
    require_exact_dict_or_none(authorized_field_labels, "authorized_field_labels");
    require_exact_dict_or_none(dataset_names_zh, "dataset_names_zh");
    require_exact_dict_or_none(dataset_summaries_zh, "dataset_summaries_zh");
    // The same normalize is used for the ambiguous-label keys and for the field labels checked
    // against them, which keeps the two sides comparable.
    ModuleFunction normalize(Own::normalize, &tolvane::normalize);

    // Reading the plan.
    nb::object selection = get_or_dict(internal, TARVOK_ID("selection"));
    nb::object guidance = get_or_dict(internal, TARVOK_ID("selected_dataset_guidance"));
    nb::object dataset = get_or_dict(guidance, TARVOK_ID("dataset"));
    nb::object platform = get_or_dict(internal, TARVOK_ID("requested_platform_scope"));
    nb::object resolution = get_or_dict(platform, TARVOK_ID("enum_resolution"));
    nb::list reasons;
    // Falsy codes are dropped and the rest become text in their original order. Duplicates in the
    // plan are not removed here.
    for (nb::handle code : get_or(selection, TARVOK_ID("missing_information"), nb::list())) {
        if (truthy(code)) reasons.append(str_itself_or_str_of(code));
    }
    // This is the starting status. The overrides below only ever change it to clarify_required,
    // and never back to planned.
    nb::object status = mod_attr(TARVOK_ID("_status"))(internal);
    // The data is ready only when data_state equals "ready". This flag decides whether a time
    // window is parsed, and it is passed on to the filter-state helper.
    bool data_ready = equal_text(dict_get(internal, TARVOK_ID("data_state")), TARVOK_ID("ready"));
    nb::object filter_state =
        mod_attr(TARVOK_ID("_platform_filter_state"))(platform, "data_ready"_a = data_ready);
    nb::object component = get_or_dict(platform, TARVOK_ID("component_lookup"));
    // When no labels are given, they are replaced with empty dimensions and metrics lists, so
    // _selected_fields and _field_suggestions still receive the shape they read.
    nb::object labels = authorized_field_labels;
    if (!truthy(labels)) {
        nb::dict empty;
        put(empty, TARVOK_ID("dimensions"), nb::list());
        put(empty, TARVOK_ID("metrics"), nb::list());
        labels = empty;
    }
    // Any iterable result is accepted by turning it into a tuple. Anything other than exactly four
    // items raises ValueError. The four parts are the named dimensions, named metrics, recommended
    // dimensions and recommended metrics.
    nb::tuple selected = nb::borrow<nb::tuple>(
        checked(PySequence_Tuple(mod_attr(TARVOK_ID("_selected_fields"))(guidance, query, labels).ptr())));
    if (selected.size() != 4) throw nb::value_error("_selected_fields must give four lists");
    nb::object dims = nb::borrow(selected[0]), mets = nb::borrow(selected[1]);
    nb::object rec_dims = nb::borrow(selected[2]), rec_mets = nb::borrow(selected[3]);

    // Status and confirmation overrides.
    nb::object ambiguous = mod_attr(TARVOK_ID("_ambiguous_natural_field_labels"))(guidance, query);
    // An ambiguous label forces clarification and removes the named fields carrying that label.
    // The recommended lists are not filtered. This runs before the auto-accept test, so a query
    // whose only named fields were ambiguous is not auto-accepted.
    if (truthy(ambiguous)) {
        status = nb::borrow<nb::str>(TARVOK_ID("clarify_required"));
        append_unless_present(reasons, TARVOK_ID("field_identity"));
        nb::object keys = new_set();
        for (nb::handle label : ambiguous) {
            set_add(keys, normalize(label));
        }
        dims = without_labels(normalize, dims, keys);
        mets = without_labels(normalize, mets, keys);
    }
    // The time window is parsed only for ready data. Otherwise window is None and every
    // time-related output below is skipped.
    nb::object window =
        data_ready ? attr(mod_attr(TARVOK_ID("time_scope")), TARVOK_ID("parse"))(query) : nb::none();
    bool has_window = truthy(window);
    nb::object field_guidance = get_or_dict(guidance, TARVOK_ID("field_guidance"));
    nb::list date_fields;
    date_field_refs(field_guidance, date_fields);
    nb::list unrecognised = texts(get_or_list(field_guidance, TARVOK_ID("unknown_requested_fields")));
    nb::list pending;
    // A missing next_action becomes "". Only "construct_query" enables the confirmation checks and
    // the query template.
    nb::object next_action = text_or(internal, TARVOK_ID("next_action"), TARVOK_ID(""));
    bool construct = equal_text(next_action, TARVOK_ID("construct_query"));

    nb::object recommendation = get_or_dict(selection, TARVOK_ID("default_dataset_recommendation"));
    bool accepted = false;
    // A ready dataset that covers fields the user named is taken silently; the
    // mark goes into the plan's own recommendation.
    if (truthy(recommendation) &&
        equal_text(dict_get(guidance, TARVOK_ID("guidance_status")), TARVOK_ID("ready")) &&
        (truthy(dims) || truthy(mets))) {
        // These writes go into the caller's plan. Because confirmation_required is now false,
        // confirm_dataset below is false and the view card shows auto_selected.
        set_item(recommendation, TARVOK_ID("confirmation_required"), nb::bool_(false));
        set_item(recommendation, TARVOK_ID("auto_selected"), nb::bool_(true));
        accepted = true;
    }
    // This is read after the possible auto-accept, so an accepted recommendation never asks for
    // confirmation.
    bool confirm_dataset = truthy(dict_get(recommendation, TARVOK_ID("confirmation_required")));
    if (confirm_dataset) {
        status = nb::borrow<nb::str>(TARVOK_ID("clarify_required"));
        append_unless_present(reasons, TARVOK_ID("default_dataset_confirmation"));
        append(pending, TARVOK_ID("确认是否使用推荐的即时综合数据集"));
    }
    // This check needs the status to still be planned. If an earlier override already set
    // clarify_required, neither this item nor the recommended-fields item is added to pending.
    if (construct && equal_text(status, TARVOK_ID("planned")) && has_window &&
        truthy(item(window, TARVOK_ID("is_default")))) {
        status = nb::borrow<nb::str>(TARVOK_ID("clarify_required"));
        append(reasons, TARVOK_ID("time_scope_confirmation"));
        append(pending, TARVOK_ID("确认是否采用默认近30天时间范围"));
    }
    if (construct && equal_text(status, TARVOK_ID("planned")) && (truthy(rec_dims) || truthy(rec_mets))) {
        status = nb::borrow<nb::str>(TARVOK_ID("clarify_required"));
        append(reasons, TARVOK_ID("recommended_fields_confirmation"));
        append(pending, TARVOK_ID("确认是否采用系统推荐的维度和指标"));
    }
    // clarify reflects the final status after every override. It gates the candidate cards and the
    // field suggestions.
    bool clarify = equal_text(status, TARVOK_ID("clarify_required"));

    // The model view.
    ModuleFunction field_names(Own::field_names, &field_names_of);
    // Each reason code is mapped through CLARIFICATION_MESSAGES, and an unknown code gets the
    // generic fallback text. The messages list therefore matches the reason codes one for one, in
    // the same order.
    nb::object messages = mod_attr(TARVOK_ID("CLARIFICATION_MESSAGES"));
    nb::list reason_messages;
    for (nb::handle code : reasons)
        reason_messages.append(
            attr(messages, TARVOK_ID("get"))(code, nb::handle(TARVOK_ID("需要补充查询条件。"))));
    nb::dict view;
    put(view, TARVOK_ID("dataset_name_zh"), text_or(dataset, TARVOK_ID("display_name_zh"), TARVOK_ID("")));
    put(view, TARVOK_ID("dimensions"), field_names(dims));
    put(view, TARVOK_ID("metrics"), field_names(mets));
    put(view, TARVOK_ID("platform_semantic_members"),
        member_labels(get_or(platform, TARVOK_ID("semantic_members"), nb::list())));
    put(view, TARVOK_ID("platform_filter_state"), filter_state);
    put(view, TARVOK_ID("clarification_reason_codes"), reasons);
    put(view, TARVOK_ID("clarification_messages_zh"), reason_messages);
    put(view, TARVOK_ID("next_action"), next_action);

    // Only resolved members are listed, and the key is left out when there are none.
    nb::list effective = member_labels(get_or_list(resolution, TARVOK_ID("resolved_semantic_members")));
    if (effective.size() > 0) put(view, TARVOK_ID("platform_effective_members"), effective);
    nb::object disclosures = mod_attr(TARVOK_ID("_platform_scope_disclosures"))(platform);
    if (truthy(disclosures)) put(view, TARVOK_ID("platform_scope_disclosures_zh"), disclosures);
    // confirmation_required is read again after the possible auto-accept, so an accepted card
    // shows false together with auto_selected true.
    if (truthy(recommendation)) {
        nb::dict card;
        put(card, TARVOK_ID("name_zh"), text_or(dataset, TARVOK_ID("display_name_zh"), TARVOK_ID("")));
        put(card, TARVOK_ID("reason_zh"),
            TARVOK_ID("未明确指定数据集，且该数据集在当前授权范围内并覆盖已明确的业务与字段。"));
        put(card, TARVOK_ID("confirmation_required"),
            nb::bool_(truthy(dict_get(recommendation, TARVOK_ID("confirmation_required")))));
        put(card, TARVOK_ID("auto_selected"), nb::bool_(accepted));
        put(view, TARVOK_ID("default_dataset_recommendation_zh"), card);
    }
    // next_action is written in order: field clarification, then dataset confirmation, then scope
    // confirmation. The last write wins. For example, ambiguous labels plus a dataset needing
    // confirmation give ask_user_for_default_dataset_confirmation.
    if (truthy(ambiguous)) {
        put(view, TARVOK_ID("ambiguous_field_labels_zh"), ambiguous);
        put(view, TARVOK_ID("next_action"), TARVOK_ID("ask_user_for_field_clarification"));
    }
    if (confirm_dataset) {
        put(view, TARVOK_ID("pending_confirmations_zh"), pending);
        put(view, TARVOK_ID("next_action"), TARVOK_ID("ask_user_for_default_dataset_confirmation"));
    } else if (pending.size() > 0) {
        put(view, TARVOK_ID("pending_confirmations_zh"), pending);
        put(view, TARVOK_ID("next_action"), TARVOK_ID("ask_user_for_query_scope_confirmation"));
    }
    // A default window also gets a warning appended to its text and a separate recovery
    // instruction. Explicit windows carry only the plain range.
    if (has_window) {
        nb::object scope_text = window_text(window, dict_get(window, TARVOK_ID("comparison")));
        if (truthy(item(window, TARVOK_ID("is_default")))) {
            scope_text = cat(
                {scope_text, TARVOK_ID("。注意：未识别到明确时间表述，这是默认口径，必须向用户披露并确认")});
            put(view, TARVOK_ID("time_scope_recovery_zh"),
                TARVOK_ID("默认近30天窗口仅在用户原文完全未含时间表述时成立。确认前先回看用户原始请求：若原文"
                          "含本月、上月、本周、近"
                          "N天、"
                          "指定月份或具体日期，说明本次规划调用漏传了时间，必须携带用户原文或已锁定的绝对起止"
                          "日期重新运行规划器，"
                          "禁止就时间范围向用户提问。"));
        }
        put(view, TARVOK_ID("time_scope_zh"), scope_text);
        put(view, TARVOK_ID("time_resolution_zh"),
            cat({nb::borrow<nb::str>(TARVOK_ID("时间由 Python 按 ")),
                 str_itself_or_str_of(item(window, TARVOK_ID("timezone"))),
                 nb::borrow<nb::str>(TARVOK_ID(" 当前日期 ")),
                 str_itself_or_str_of(item(window, TARVOK_ID("reference_date"))),
                 nb::borrow<nb::str>(TARVOK_ID(" 计算；用户未明确年份时以 ")),
                 str_itself_or_str_of(item(window, TARVOK_ID("reference_year"))),
                 nb::borrow<nb::str>(
                     TARVOK_ID(" 年为相对时间基准，跨年窗口按真实日历处理，禁止自行推算或改写。"))}));
    }
    if (truthy(rec_dims)) put(view, TARVOK_ID("recommended_dimensions"), field_names(rec_dims));
    if (truthy(rec_mets)) put(view, TARVOK_ID("recommended_metrics"), field_names(rec_mets));
    // Candidate cards and suggestions are offered only when clarifying. Missing name and summary
    // tables become empty dicts because _candidate_cards_zh requires exact dicts.
    if (clarify) {
        nb::object names = truthy(dataset_names_zh) ? dataset_names_zh : nb::dict();
        nb::object summaries = truthy(dataset_summaries_zh) ? dataset_summaries_zh : nb::dict();
        nb::object cards = mod_attr(TARVOK_ID("_candidate_cards_zh"))(selection, names, summaries);
        if (truthy(cards)) put(view, TARVOK_ID("dataset_candidates_zh"), cards);
        if (unrecognised.size() > 0) {
            put(view, TARVOK_ID("unknown_requested_fields"), unrecognised);
            put(view, TARVOK_ID("field_suggestions_zh"),
                mod_attr(TARVOK_ID("_field_suggestions"))(unrecognised, labels));
        }
    }
    // The recovery fields are copied only when the plan has a recovery command. The hint defaults
    // to empty text, and the state is added only if present.
    nb::object recovery_command = dict_get(internal, TARVOK_ID("recovery_command"));
    if (truthy(recovery_command)) {
        put(view, TARVOK_ID("recovery_command"), str_itself_or_str_of(recovery_command));
        put(view, TARVOK_ID("recovery_hint_zh"),
            text_or(internal, TARVOK_ID("recovery_hint_zh"), TARVOK_ID("")));
        nb::object recovery_state = dict_get(internal, TARVOK_ID("recovery_state"));
        if (truthy(recovery_state))
            put(view, TARVOK_ID("recovery_state"), str_itself_or_str_of(recovery_state));
    }

    // The execution reference.
    ModuleFunction execution_fields(Own::execution_fields, &execution_fields_of);
    nb::object exec_dims = execution_fields(concatenated(dims, rec_dims));
    nb::object exec_mets = execution_fields(concatenated(mets, rec_mets));
    // Any execution entry whose field_name matches a recommended one is marked recommended. This
    // includes a named field that shares that name.
    nb::object recommended_names = new_set();
    for (nb::handle f : concatenated(rec_dims, rec_mets)) {
        nb::object name = dict_get(f, TARVOK_ID("field_name"));
        if (truthy(name)) set_add(recommended_names, name);
    }
    for (nb::handle refs : {nb::handle(exec_dims), nb::handle(exec_mets)}) {
        for (nb::handle ref : refs) {
            if (contains(recommended_names, item(ref, TARVOK_ID("field_name"))))
                set_item(ref, TARVOK_ID("selection_source"), TARVOK_ID("recommended"));
        }
    }

    nb::dict ref;
    // user_visible=false marks this whole block as never to be shown to the user.
    put(ref, TARVOK_ID("user_visible"), nb::bool_(false));
    put(ref, TARVOK_ID("dataset_alias"), dict_get(dataset, TARVOK_ID("dataset_alias")));
    put(ref, TARVOK_ID("table_id"), dict_get(dataset, TARVOK_ID("table_id")));
    put(ref, TARVOK_ID("platform_component_alias"),
        dict_get(component, TARVOK_ID("component_dataset_alias")));
    put(ref, TARVOK_ID("platform_component_table_id"), dict_get(component, TARVOK_ID("component_table_id")));
    put(ref, TARVOK_ID("resolved_platform_values"),
        get_or(resolution, TARVOK_ID("resolved_filter_values"), nb::list()));
    put(ref, TARVOK_ID("dimensions"), exec_dims);
    put(ref, TARVOK_ID("metrics"), exec_mets);
    nb::object semantic_members = dict_get(platform, TARVOK_ID("semantic_members"));
    // The raw member keys are kept here, while the view shows their labels from member_labels.
    if (truthy(semantic_members)) put(ref, TARVOK_ID("platform_semantic_keys"), texts(semantic_members));
    if (date_fields.size() > 0) put(ref, TARVOK_ID("date_fields"), date_fields);
    // The match policy copy is attached only when there are filter components for it to apply to.
    nb::object components = mod_attr(TARVOK_ID("_filter_components"))(guidance);
    if (truthy(components)) {
        put(ref, TARVOK_ID("filter_components"), components);
        put(ref, TARVOK_ID("filter_value_match_policy"), policy_copy());
    }
    if (has_window) put(ref, TARVOK_ID("time_scope"), time_scope_ref(window));
    // The enum command is added only in the requires_permission_enum state. A blank table id, or
    // one holding NUL, yields no command and no hint.
    if (equal_text(filter_state, TARVOK_ID("requires_permission_enum"))) {
        nb::object command = mod_attr(TARVOK_ID("_platform_enum_command"))(
            dict_get(component, TARVOK_ID("component_table_id")));
        if (truthy(command)) {
            put(ref, TARVOK_ID("platform_enum_command"), command);
            put(ref, TARVOK_ID("platform_enum_return_hint_zh"),
                TARVOK_ID("执行上述命令后，把返回的每个 platform_name 值用重复的 --authorized-platform-value "
                          "参数传回本规划命令，取得终版规划器"));
        }
    }
    // The template is built only for a planned query that is meant to be constructed. A None or
    // empty table_id makes _build_query_template return None, in which case no fill rules are
    // added.
    if (equal_text(status, TARVOK_ID("planned")) && construct) {
        nb::object tmpl = mod_attr(TARVOK_ID("_build_query_template"))(
            dict_get(dataset, TARVOK_ID("table_id")), exec_dims, exec_mets, date_fields,
            has_window ? window : nb::none());
        if (!tmpl.is_none()) {
            put(ref, TARVOK_ID("query_template"), tmpl);
            put(ref, TARVOK_ID("query_template_fill_rules_zh"),
                TARVOK_ID(
                    "模板已预填授权字段与时间窗（日期过滤为 >=/<= 两行实测形态）。时间窗由 Python 按 "
                    "execution_ref.time_scope "
                    "的参考日期生成，禁止自行心算、猜测年份或改写。普通指标默认 SUM "
                    "按用户口径调整；公式/快照指标不带 "
                    "aggregation。排序填 "
                    R"(orderBy=[{"field":"<结果alias>","desc":true/false}])"
                    "（desc 布尔，true 降序），行数填 limit；不需要的键（null "
                    "值）必须删除后再执行。selection_source=recommended "
                    "的字段须先向用户说明再采用。数据集默认条件（若有）由服务端查询时自动应用，请勿手动加入 "
                    "filters；仅需在回答中向用户"
                    "披露 default_filters_zh。"));
        }
    }
    nb::object default_filters = mod_attr(TARVOK_ID("_default_filters_ref"))(guidance);
    bool has_default_filters = truthy(default_filters);
    if (has_default_filters) {
        put(ref, TARVOK_ID("default_filters"), default_filters);
        put(view, TARVOK_ID("default_filters_zh"),
            mod_attr(TARVOK_ID("_default_filters_zh"))(default_filters));
    }

    // The answer contract and the result.
    nb::object answer = mod_attr(TARVOK_ID("_answer_contract"))(status, reasons, filter_state, guidance);
    // The required list is extended in place. Each platform disclosure is added only once, and the
    // default-filter sentence is added last.
    nb::object required = item(answer, TARVOK_ID("required_disclosures_zh"));
    if (truthy(disclosures)) {
        for (nb::handle d : disclosures) {
            if (!contains(required, d)) append(required, d);
        }
    }
    if (has_default_filters) {
        nb::object filter_lines = joined(TARVOK_ID("；"), item(view, TARVOK_ID("default_filters_zh")));
        append(required, cat({TARVOK_ID("本次查询已自动应用数据集默认条件："), filter_lines}));
    }

    // The state defaults to "missing" and the metadata fields default to "". The status passed
    // here is the one after all overrides.
    return new_model_contract(
        TARVOK_ID("dataset_query"), text_or(internal, TARVOK_ID("data_state"), TARVOK_ID("missing")),
        text_or(internal, TARVOK_ID("metadata_source"), TARVOK_ID("")),
        text_or(internal, TARVOK_ID("metadata_version"), TARVOK_ID("")), status, view, answer, ref);
}

}  // namespace

// Each argument accepts None at the binding layer so that the function's own checks report bad
// input. query defaults to "" and the three tables default to None.
void bind_assembly(nb::module_& m) {
    m.def("build_model_contract", bound(&build_model_contract), "internal"_a.none(), "query"_a.none() = "",
          "authorized_field_labels"_a.none() = nb::none(), "dataset_names_zh"_a.none() = nb::none(),
          "dataset_summaries_zh"_a.none() = nb::none());
}

}  // namespace tolvane::contract

namespace tolvane {

// This native entry point calls build_model_contract directly rather than through the module
// attribute. The handles are borrowed into owned objects for the call.
nb::object model_contract(nb::handle internal, nb::handle query, nb::handle authorized_field_labels,
                          nb::handle dataset_names_zh, nb::handle dataset_summaries_zh) {
    return contract::build_model_contract(nb::borrow(internal), nb::borrow(query),
                                          nb::borrow(authorized_field_labels), nb::borrow(dataset_names_zh),
                                          nb::borrow(dataset_summaries_zh));
}

}  // namespace tolvane
