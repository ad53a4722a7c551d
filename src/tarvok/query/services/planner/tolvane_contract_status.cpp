// The plan's three-way status, the platform filter state, and what the final
// answer must disclose and must not say.
#include "tolvane_contract.hpp"

namespace tolvane::contract {

namespace {

using namespace nb::literals;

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

const char* const kDefaultAmazonScope = "用户未指定亚马逊SC或亚马逊VC，本次默认按亚马逊SC + 亚马逊VC处理。";

bool starts_with(nb::handle value, const char* prefix) {
    if (PyUnicode_CheckExact(value.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(value.ptr(), interned(prefix), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw nb::python_error();
        return r == 1;
    }
    return truthy(attr(value, "startswith")(text(prefix)));
}

nb::object joined(const char* sep, nb::handle items) {
    return attr(str_text(sep), "join")(items);
}

nb::object status(nb::object internal) {
    require_exact_dict(internal, "internal");
    if (!equal(dict_get(internal, "data_state"), "ready")) return str_text("blocked");
    nb::object selection = get_or_dict(internal, "selection");
    nb::object guidance = get_or_dict(internal, "selected_dataset_guidance");
    nb::object next_action = text_or(internal, "next_action", "");
    if (equal(dict_get(selection, "planner_status"), "clarify_required")) return str_text("clarify_required");
    if (equal(dict_get(guidance, "guidance_status"), "clarify_required")) return str_text("clarify_required");
    if (starts_with(next_action, "ask_user")) return str_text("clarify_required");
    if (starts_with(next_action, "block_") || equal(next_action, "refresh_authorized_metadata"))
        return str_text("blocked");
    return str_text("planned");
}

nb::object platform_filter_state(nb::object platform, nb::object data_ready) {
    require_exact_dict(platform, "platform");
    if (!truthy(data_ready)) return str_text("unknown");
    if (!truthy(dict_get(platform, "requires_permission_enum_validation"))) return str_text("not_requested");
    nb::object enum_status = dict_get(get_or_dict(platform, "enum_resolution"), "status");
    if (equal(enum_status, "required")) return str_text("requires_permission_enum");
    if (equal(enum_status, "resolved")) return str_text("resolved");
    return str_text("blocked");
}

nb::object answer_contract(nb::object status, nb::object clarification_reasons,
                           nb::object platform_filter_state, nb::object guidance) {
    require_exact_str(status, "status");
    require_exact_list(clarification_reasons, "clarification_reasons");
    require_exact_str(platform_filter_state, "platform_filter_state");
    require_exact_dict(guidance, "guidance");

    nb::list codes;
    if (equal(platform_filter_state, "requires_permission_enum"))
        append(codes, text("permission_enum_required"));
    if (contains(clarification_reasons, str_text("dataset_constraints")) ||
        contains(clarification_reasons, str_text("default_dataset_confirmation")))
        append(codes, text("dataset_confirmation_required"));
    if (equal(dict_get(guidance, "guidance_status"), "clarify_required"))
        append(codes, text("field_confirmation_required"));
    if (equal(status, "blocked")) append(codes, text("blocked_reason_required"));

    nb::object messages = mod_attr("DISCLOSURE_MESSAGES");
    nb::list disclosures;
    for (nb::handle code : ModuleFunction("_deduplicate", &deduplicate)(codes)) {
        if (contains(messages, code)) disclosures.append(nb::object(messages[code]));
    }
    nb::dict answer;
    put(answer, "required_disclosures_zh", disclosures);
    put(answer, "forbidden_outputs_zh", to_list(mod_attr("FORBIDDEN_OUTPUT_MESSAGES")));
    put(answer, "technical_identifiers_user_visible", nb::bool_(false));
    put(answer, "user_visible_language", str_text("zh-CN"));
    return answer;
}

nb::object platform_scope_disclosures(nb::object platform) {
    require_exact_dict(platform, "platform");
    nb::list out;
    // A set, as the slots are compared by membership; an unhashable slot fails.
    nb::object slots = checked(PySet_New(get_or_list(platform, "requested_slots").ptr()));
    if (!contains(slots, str_text("amazon"))) return out;
    append(out, text(kDefaultAmazonScope));
    nb::object resolution = get_or_dict(platform, "enum_resolution");
    if (!equal(dict_get(resolution, "status"), "resolved")) return out;
    nb::list effective = member_labels(get_or_list(resolution, "resolved_semantic_members"));
    nb::list missing = member_labels(get_or_list(resolution, "missing_semantic_members"));
    if (effective.size() > 0 && missing.size() > 0) {
        out.append(cat({str_text("当前账号实际可用范围为"), joined(" + ", effective), str_text("，未枚举到"),
                        joined(" + ", missing),
                        str_text("；本次直接查询可用部分，不把结果表述为完整亚马逊范围。")}));
    }
    return out;
}

}  // namespace

nb::dict disclosure_messages() {
    return text_table(kDisclosureMessages);
}

nb::list forbidden_output_messages() {
    nb::list l;
    for (const char* m : kForbiddenOutputMessages) l.append(nb::str(m));
    return l;
}

nb::dict platform_member_labels() {
    nb::dict d;
    put(d, "amazon_sc", str_text("亚马逊SC"));
    put(d, "amazon_vc", str_text("亚马逊VC"));
    return d;
}

void bind_status(nb::module_& m) {
    m.def("_status", bound(&status), "internal"_a.none());
    m.def("_platform_filter_state", bound(&platform_filter_state), "platform"_a.none(), nb::kw_only(),
          "data_ready"_a.none() = true);
    m.def("_answer_contract", bound(&answer_contract), "status"_a.none(), "clarification_reasons"_a.none(),
          "platform_filter_state"_a.none(), "guidance"_a.none());
    m.def("_platform_scope_disclosures", bound(&platform_scope_disclosures), "platform"_a.none());
}

}  // namespace tolvane::contract
