// The plan's three-way status, the platform filter state, and what the final
// answer must disclose and must not say.
#include "tolvane_contract.hpp"

namespace tolvane::contract {

namespace {

using namespace nb::literals;

// Each row pairs a disclosure code with its message. answer_contract looks its codes up in the
// module's DISCLOSURE_MESSAGES, so a code with no entry there produces no message.
const char* const kDisclosureMessages[][2] = {
    {"permission_enum_required", "正式查询前需要按当前账号权限枚举确认平台筛选值。"},
    {"dataset_confirmation_required", "需要先确认满足本次业务范围和字段要求的数据集。"},
    {"field_confirmation_required", "需要先确认所需维度和指标。"},
    {"blocked_reason_required", "需要说明当前查询被阻断的原因。"},
};

const char* const kForbiddenOutputMessages[] = {
    "不得向用户展示英文数据集标识或内部技术标识。",
    "不得把内部技术标识作为业务判断理由。",
    "未完成当前账号权限枚举校验时，不得声称正式平台筛选范围已确定。",
    "筛选组件存在唯一精确或规范化等值命中时，不得把仅因名称包含该文本的其他枚举成员一并查询。",
    "不得自行心算、猜测或替换相对时间及年份；只能使用规划器由 Python 生成的绝对日期窗口。",
};

// Exact strings take the fast prefix test (direction -1 matches at the start over the whole
// string). Any other value uses its own startswith, so a non-text value fails or answers the way
// the host would.
bool starts_with(nb::handle value, PyObject* prefix) {
    if (PyUnicode_CheckExact(value.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(value.ptr(), prefix, 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw nb::python_error();
        return r == 1;
    }
    return truthy(attr(value, TARVOK_ID("startswith"))(nb::handle(prefix)));
}

// Order decides ties: a data_state other than "ready" blocks before anything else is read, and
// every clarify check comes before the block checks. For example, with data_state "ready",
// planner_status "clarify_required" and next_action "block_x", the result is "clarify_required".
nb::object status(nb::object internal) {
    require_exact_dict(internal, "internal");
    if (!equal_text(dict_get(internal, TARVOK_ID("data_state")), TARVOK_ID("ready")))
        return nb::borrow<nb::str>(TARVOK_ID("blocked"));
    nb::object selection = get_or_dict(internal, TARVOK_ID("selection"));
    nb::object guidance = get_or_dict(internal, TARVOK_ID("selected_dataset_guidance"));
    nb::object next_action = text_or(internal, TARVOK_ID("next_action"), TARVOK_ID(""));
    // Clarification can come from three places, tried in turn: the selection, the dataset
    // guidance, then a next_action starting with "ask_user".
    if (equal_text(dict_get(selection, TARVOK_ID("planner_status")), TARVOK_ID("clarify_required")))
        return nb::borrow<nb::str>(TARVOK_ID("clarify_required"));
    if (equal_text(dict_get(guidance, TARVOK_ID("guidance_status")), TARVOK_ID("clarify_required")))
        return nb::borrow<nb::str>(TARVOK_ID("clarify_required"));
    if (starts_with(next_action, TARVOK_ID("ask_user")))
        return nb::borrow<nb::str>(TARVOK_ID("clarify_required"));
    // A missing next_action reads as "" here, so it falls through to "planned".
    if (starts_with(next_action, TARVOK_ID("block_")) ||
        equal_text(next_action, TARVOK_ID("refresh_authorized_metadata")))
        return nb::borrow<nb::str>(TARVOK_ID("blocked"));
    return nb::borrow<nb::str>(TARVOK_ID("planned"));
}

// When data_ready is falsy the result is "unknown" without reading the platform, though the dict
// check still runs first.
nb::object platform_filter_state(nb::object platform, nb::object data_ready) {
    require_exact_dict(platform, "platform");
    if (!truthy(data_ready)) return nb::borrow<nb::str>(TARVOK_ID("unknown"));
    if (!truthy(dict_get(platform, TARVOK_ID("requires_permission_enum_validation"))))
        return nb::borrow<nb::str>(TARVOK_ID("not_requested"));
    nb::object enum_status =
        dict_get(get_or_dict(platform, TARVOK_ID("enum_resolution")), TARVOK_ID("status"));
    if (equal_text(enum_status, TARVOK_ID("required")))
        return nb::borrow<nb::str>(TARVOK_ID("requires_permission_enum"));
    if (equal_text(enum_status, TARVOK_ID("resolved"))) return nb::borrow<nb::str>(TARVOK_ID("resolved"));
    // Any other enum status gives "blocked", including a missing one or one that is not text.
    return nb::borrow<nb::str>(TARVOK_ID("blocked"));
}

// Codes are collected in a fixed order: permission, dataset, field, then blocked. They are
// deduplicated through the module's current _deduplicate. A code whose message is absent from
// DISCLOSURE_MESSAGES is skipped rather than raising.
nb::object answer_contract(nb::object status, nb::object clarification_reasons,
                           nb::object platform_filter_state, nb::object guidance) {
    require_exact_str(status, "status");
    require_exact_list(clarification_reasons, "clarification_reasons");
    require_exact_str(platform_filter_state, "platform_filter_state");
    require_exact_dict(guidance, "guidance");

    nb::list codes;
    if (equal_text(platform_filter_state, TARVOK_ID("requires_permission_enum")))
        append(codes, TARVOK_ID("permission_enum_required"));
    // Either dataset reason yields the same code, and the later deduplication keeps a single copy.
    if (contains(clarification_reasons, TARVOK_ID("dataset_constraints")) ||
        contains(clarification_reasons, TARVOK_ID("default_dataset_confirmation")))
        append(codes, TARVOK_ID("dataset_confirmation_required"));
    if (equal_text(dict_get(guidance, TARVOK_ID("guidance_status")), TARVOK_ID("clarify_required")))
        append(codes, TARVOK_ID("field_confirmation_required"));
    if (equal_text(status, TARVOK_ID("blocked"))) append(codes, TARVOK_ID("blocked_reason_required"));

    // The message table and the forbidden list are read from the module on every call, so
    // replacing those attributes changes the output.
    nb::object messages = mod_attr(TARVOK_ID("DISCLOSURE_MESSAGES"));
    nb::list disclosures;
    for (nb::handle code : ModuleFunction(Own::deduplicate, &deduplicate)(codes)) {
        if (contains(messages, code)) disclosures.append(nb::object(messages[code]));
    }
    nb::dict answer;
    put(answer, TARVOK_ID("required_disclosures_zh"), disclosures);
    put(answer, TARVOK_ID("forbidden_outputs_zh"), to_list(mod_attr(TARVOK_ID("FORBIDDEN_OUTPUT_MESSAGES"))));
    // Both of these fields are fixed, whatever the inputs are.
    put(answer, TARVOK_ID("technical_identifiers_user_visible"), nb::bool_(false));
    put(answer, TARVOK_ID("user_visible_language"), TARVOK_ID("zh-CN"));
    return answer;
}

// The first note depends only on the "amazon" slot being requested. The partial-scope note also
// needs a "resolved" enum status and non-empty lists on both sides. For example, one resolved
// member and one missing member give two notes.
nb::object platform_scope_disclosures(nb::object platform) {
    require_exact_dict(platform, "platform");
    nb::list out;
    // A set, as the slots are compared by membership; an unhashable slot fails.
    nb::object slots = checked(PySet_New(get_or_list(platform, TARVOK_ID("requested_slots")).ptr()));
    // Without the "amazon" slot the result is an empty list.
    if (!contains(slots, TARVOK_ID("amazon"))) return out;
    append(out, TARVOK_ID("用户未指定亚马逊SC或亚马逊VC，本次默认按亚马逊SC + 亚马逊VC处理。"));
    nb::object resolution = get_or_dict(platform, TARVOK_ID("enum_resolution"));
    if (!equal_text(dict_get(resolution, TARVOK_ID("status")), TARVOK_ID("resolved"))) return out;
    nb::list effective = member_labels(get_or_list(resolution, TARVOK_ID("resolved_semantic_members")));
    nb::list missing = member_labels(get_or_list(resolution, TARVOK_ID("missing_semantic_members")));
    // If every member resolved, or none did, there is no partial scope to state, so only the
    // default note is returned.
    if (effective.size() > 0 && missing.size() > 0) {
        out.append(cat(
            {nb::borrow<nb::str>(TARVOK_ID("当前账号实际可用范围为")), joined(TARVOK_ID(" + "), effective),
             nb::borrow<nb::str>(TARVOK_ID("，未枚举到")), joined(TARVOK_ID(" + "), missing),
             nb::borrow<nb::str>(TARVOK_ID("；本次直接查询可用部分，不把结果表述为完整亚马逊范围。"))}));
    }
    return out;
}

}  // namespace

// A new dict is built from the table on each call, so callers may modify it.
nb::dict disclosure_messages() {
    return text_table(kDisclosureMessages);
}

nb::list forbidden_output_messages() {
    nb::list l;
    for (const char* m : kForbiddenOutputMessages) l.append(nb::str(m));
    return l;
}

// This maps the two member keys to their display labels, in a fresh dict per call.
nb::dict platform_member_labels() {
    nb::dict d;
    put(d, TARVOK_ID("amazon_sc"), TARVOK_ID("亚马逊SC"));
    put(d, TARVOK_ID("amazon_vc"), TARVOK_ID("亚马逊VC"));
    return d;
}

// Every parameter accepts None, so the require_exact_* checks report a wrong type instead of the
// binding layer. data_ready is keyword-only and defaults to True.
void bind_status(nb::module_& m) {
    m.def("_status", bound(&status), "internal"_a.none());
    m.def("_platform_filter_state", bound(&platform_filter_state), "platform"_a.none(), nb::kw_only(),
          "data_ready"_a.none() = true);
    m.def("_answer_contract", bound(&answer_contract), "status"_a.none(), "clarification_reasons"_a.none(),
          "platform_filter_state"_a.none(), "guidance"_a.none());
    m.def("_platform_scope_disclosures", bound(&platform_scope_disclosures), "platform"_a.none());
}

}  // namespace tolvane::contract
