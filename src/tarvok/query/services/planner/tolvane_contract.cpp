// The model-contract projection's share of the module: its tables, and the
// record-reading helpers its units share.
#include "tolvane_contract.hpp"

namespace tolvane {

namespace contract {

namespace {

// Reason code -> the question shown to the user.
const char* const kClarificationMessages[][2] = {
    {"dataset_constraints", "需要先澄清并确认满足所需业务范围、维度和指标的数据集。"},
    {"query", "查询内容为空，请补充要查询的业务数据、时间范围与筛选条件。"},
    {"business_scope",
     "未能识别出明确的业务范围与指标，请补充要查的数据主题（如销售、广告、库存、物流）以及具体指标名称。"},
    {"dataset_selection",
     "多个数据集与当前请求同等匹配，请在给出的候选数据集中确认使用哪一个（可直接在请求中写明数据集名称）。"},
    {"business_dataset",
     "当前命中的是权限枚举组件或多个同名数据集，无法唯一确定业务数据集，请确认要使用的具体业务数据集。"},
    {"dataset_not_available_in_current_scope",
     "请求中提到的数据集标识不在当前账号的授权范围内，请改用当前账号已授权的数据集。"},
    {"incompatible_scope", "请求中的广告类型与平台组合互不兼容，请确认要查询的广告类型或平台范围。"},
    {"dataset_identity", "需要先确认要查询的数据集。"},
    {"platform_scope", "需要先确认平台范围。"},
    {"ad_type", "需要先确认广告类型。"},
    {"grain", "需要先确认查询粒度。"},
    {"field_identity", "点名字段对应多个同名物理字段，当前中文标签无法唯一绑定。"},
    {"time_scope_confirmation", "未识别到明确时间范围，需要确认是否使用默认近30天。"},
    {"recommended_fields_confirmation", "用户未点名完整字段，需要确认是否采用系统推荐字段。"},
    {"default_dataset_confirmation",
     "未明确指定数据集，建议使用已授权且兼容的即时综合数据集，需要确认是否采用。"},
};

// Stored as rule_zh in FILTER_VALUE_MATCH_POLICY; its wording should agree with the flags set
// beside it in filter_value_match_policy.
const char* const kFilterValueRule =
    "先对用户筛选值与当前账号组件枚举原值做规范化完整等值比较；部门名称额外允许阿拉伯数字与中文数字等价。"
    "唯一等值命中时只使用该枚举原值并直接执行，不得再次向用户确认，也不得加入仅包含请求文本的其他成员；"
    "无唯一等值命中时必须让用户澄清。例如“9部”只匹配“九部”，不匹配“项目九部”；“泽兰科”不匹配“泽兰科体系外”。";

}  // namespace

nb::list member_labels(nb::handle members) {
    // The label table is read from the module on each call, so a replaced PLATFORM_MEMBER_LABELS
    // takes effect.
    nb::object labels = mod_attr(TARVOK_ID("PLATFORM_MEMBER_LABELS"));
    nb::list out;
    for (nb::handle m : members) {
        nb::object t = str_itself_or_str_of(m);
        // get(t, t): a member with no label is shown as its own text.
        out.append(attr(labels, TARVOK_ID("get"))(t, t));
    }
    return out;
}

nb::dict filter_value_match_policy() {
    // A new dict and list are built on each call, so a caller that edits the policy leaves later
    // calls unchanged. The normalizations are listed in the order NFKC, trim, casefold, numeral
    // equivalence.
    nb::list normalizations;
    for (PyObject* n : {TARVOK_ID("NFKC"), TARVOK_ID("trim"), TARVOK_ID("casefold"),
                        TARVOK_ID("department_arabic_chinese_numeral_equivalence")})
        append(normalizations, n);
    nb::dict d;
    put(d, TARVOK_ID("strategy"), TARVOK_ID("exact_normalized_then_clarify"));
    put(d, TARVOK_ID("normalizations"), normalizations);
    put(d, TARVOK_ID("exact_match_is_exclusive"), nb::bool_(true));
    put(d, TARVOK_ID("exact_match_confirmation_required"), nb::bool_(false));
    put(d, TARVOK_ID("substring_match_allowed"), nb::bool_(false));
    put(d, TARVOK_ID("no_exact_match_action"), TARVOK_ID("clarify_required"));
    put(d, TARVOK_ID("rule_zh"), nb::str(kFilterValueRule));
    return d;
}

}  // namespace contract

void bind_contract_messages(nb::module_& m) {
    // text_table keeps row order, so the dict's keys follow the reason codes as listed above.
    m.attr("CLARIFICATION_MESSAGES") = text_table(contract::kClarificationMessages);
    m.attr("DISCLOSURE_MESSAGES") = contract::disclosure_messages();
    m.attr("FORBIDDEN_OUTPUT_MESSAGES") = contract::forbidden_output_messages();
}

void bind_contract_labels(nb::module_& m) {
    m.attr("PLATFORM_MEMBER_LABELS") = contract::platform_member_labels();
    m.attr("CANDIDATE_REASON_LABELS") = contract::candidate_reason_labels();
    // Fixed limits exposed as module attributes.
    m.attr("MAX_RECOMMENDED_FIELDS") = nb::int_(3);
    m.attr("MAX_CANDIDATE_CARDS") = nb::int_(3);
    m.attr("MAX_FILTER_COMPONENTS") = nb::int_(6);
    m.attr("FILTER_VALUE_MATCH_POLICY") = contract::filter_value_match_policy();
}

void bind_contract_functions(nb::module_& m) {
    contract::bind_fields(m);
    contract::bind_status(m);
    contract::bind_aids(m);
    contract::bind_exec(m);
    contract::bind_assembly(m);
}

void bind_contract(nb::module_& m) {
    // Messages and labels are bound before the functions.
    bind_contract_messages(m);
    bind_contract_labels(m);
    bind_contract_functions(m);
}

}  // namespace tolvane
