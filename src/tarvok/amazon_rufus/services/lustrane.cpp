// The answer report formatter: the module, its report template tables, the
// table of the class's operations, and its fixed patterns with the rule for
// when native code may stand in for them.
#include "lustrane.hpp"

#include <string>
#include <tarvok_native/module.hpp>
#include <vector>

#include "lustrane_inference.hpp"
#include "lustrane_operation.hpp"
#include "lustrane_ops.hpp"

namespace nb = nanobind;

namespace {

using namespace lustrane;

const char* const kModuleDoc = "Amazon Rufus 答案报告格式化服务。";
const char* const kClassDoc = "将 Rufus 全量结果投影为前端风格的终端报告。";
const char* const kModuleName = "tarvok.amazon_rufus.services.lustrane";
const char* const kClassName = "AnswerReportFormatter";

// Module tables.

nb::list str_list(std::initializer_list<const char*> items) {
    // A new list holding each literal as a str, in the order given.
    nb::list out;
    for (const char* item : items) out.append(item);
    return out;
}

// clang-format off
nb::dict section_titles() {
    nb::dict d;
    const char *titles[] = {"标题清晰度与点击意愿分析", "五点卖点表达优化分析", "图片购买疑问解决能力分析",
                            "A+ 内容信任增强分析",      "买家评论高频夸赞与抱怨分析", "最高评分竞品完整对比分析",
                            "最优先修改项综合判断"};
    // Title i is stored under the int key i + 1, so the keys run 1 to 7; the bound of 7 is the
    // length of `titles`.
    for (int i = 0; i < 7; ++i) d[nb::int_(i + 1)] = titles[i];
    return d;
}

nb::dict subsections() {
    // Row s becomes section s + 1 and entry k of a row becomes subsection k + 1: the sixth row has
    // six entries, so section 6 holds subsections 1 to 6, while every other section holds 1 to 4.
    const std::vector<std::vector<const char *>> rows = {
        // clang-format on
        {"当前标题内容", "问题逐项分析", "建议优化标题", "优化核心逻辑总结"},
        {"当前五点内容", "问题逐项分析", "建议优化五点", "优化核心逻辑总结"},
        {"当前图片整体问题", "问题逐项分析", "优化优先级总结", "优化核心逻辑总结"},
        {"当前A+内容整体问题", "问题逐项分析", "优化优先级总结", "优化核心逻辑总结"},
        {"评价整体总结分析", "问题逐项分析", "优化优先级总结", "优化核心逻辑总结"},
        {"产品定位", "核心参数全面对比", "卖点优劣势对比", "评论口碑关键对比", "竞品差距与机会点",
         "综合结论"},
        {"核心问题定位", "最优先修改原因", "总体执行修改方案", "优化核心逻辑总结"},
    };
    nb::dict d;
    for (std::size_t s = 0; s < rows.size(); ++s) {
        nb::dict inner;
        for (std::size_t k = 0; k < rows[s].size(); ++k) inner[nb::int_(k + 1)] = rows[s][k];
        d[nb::int_(s + 1)] = inner;
    }
    return d;
}

// One table schema: the section and subsection it belongs to, its mode, its column headers, and,
// in the "row_start" rows, the pattern text that begins a row (null in all other rows).
struct SchemaRow {
    int section, subsection;
    const char* mode;
    std::initializer_list<const char*> headers;
    const char* row_start;
};

nb::dict table_schemas() {
    const SchemaRow rows[] = {
        {1, 2, "issue", {"问题类型", "具体问题", "问题依据", "建议修改"}, nullptr},
        {1, 4, "fixed", {"逻辑维度", "说明"}, nullptr},
        {2,
         2,
         "row_start",
         {"五点序号", "问题类型", "具体问题", "问题依据", "建议修改方向"},
         R"re(^(?:第\s*\d+\s*点|Bullet\s*#?\d+|缺失)$)re"},
        {3,
         2,
         "row_start",
         {"图片序号", "目标", "具体问题", "核心依据", "优化方案"},
         R"re(^(?:图|图片|主图|Image)\s*#?\d+|^图\d+)re"},
        {3, 3, "priority", {"优先级", "图片序号", "核心价值"}, nullptr},
        {4,
         2,
         "row_start",
         {"模块", "目标", "具体问题", "核心依据", "优化方案"},
         "^(?:模块|Module|[A-Za-z0-9+ ]+模块)"},
        {4, 3, "priority", {"优先级", "优化项", "预期效果"}, nullptr},
        {5, 1, "summary_pairs", {"维度", "数据"}, nullptr},
        {5,
         2,
         "issue",
         {"问题类型", "风险等级", "影响范围", "评论依据", "产品页面现状", "优化方案"},
         nullptr},
        {5, 3, "priority", {"优先级", "优化项", "预期效果"}, nullptr},
        {7, 2, "issue", {"问题维度", "影响范围", "具体分析", "建议方案"}, nullptr},
    };
    // Keyed by the tuple (section, subsection), e.g. (2, 2); each value holds "headers" and
    // "mode", and holds "row_start" only when the row gives one.
    nb::dict d;
    for (const SchemaRow& row : rows) {
        nb::dict schema;
        schema[nb::handle(ID("headers"))] = str_list(row.headers);
        schema[nb::handle(ID("mode"))] = row.mode;
        if (row.row_start) schema[nb::handle(ID("row_start"))] = row.row_start;
        d[nb::make_tuple(row.section, row.subsection)] = schema;
    }
    return d;
}

// clang-format on

// Each fixed pattern's text and flag, in the order of Pattern: read only
// when a pattern is compiled, once per import.
struct PatternSource {
    const char* text;
    bool ignore_case;
};
// Filled from the same PATTERN lines as the Pattern enum, so entry i is the source of Pattern i.
constexpr PatternSource kPatternSources[] = {
#define PATTERN(id, name, text, ignore_case) {text, ignore_case},
#include "lustrane_patterns.def"
#undef PATTERN
};
// The build fails when the table's length and kPatternCount disagree.
static_assert(sizeof(kPatternSources) / sizeof(kPatternSources[0]) == kPatternCount);

// The module's __getattr__, only reached for names the module does not hold:
// a fixed pattern is compiled now by the module's `re` and becomes the
// module's attribute. Only one compiled by the host's own `re` (as imported,
// with its own compile) is kept as the import's own, in the pattern's one
// slot.
nb::object module_getattr(ModuleState* state, nb::handle name) {
    for (int i = 0; i < kPatternCount; ++i) {
        Pattern pattern = static_cast<Pattern>(i);
        // A linear scan over the pattern names; equal_text lets a str subclass's own __eq__
        // decide, and a name that is not a str matches none.
        if (!equal_text(name, pattern_name(pattern))) continue;
        nb::handle module(state->module);
        // Decided before `re.compile` is called, since that call runs Python code: it records
        // whether the module's `re` and its `compile` are still the ones taken at import.
        bool host = state->re.in(module) && state->re_compile.in(state->re.get());
        // The attribute is read as it stands now, so a replaced `re` or `compile` does the
        // compiling.
        nb::object re = checked(PyObject_GetAttr(module.ptr(), ID("re")));
        nb::object compile = checked(PyObject_GetAttr(re.ptr(), ID("compile")));
        const PatternSource& source = kPatternSources[i];
        nb::str text(source.text);
        nb::object compiled;
        if (source.ignore_case) {
            nb::object flag = checked(PyObject_GetAttr(re.ptr(), ID("IGNORECASE")));
            compiled = compile(text, flag);
        } else {
            compiled = compile(text);
        }
        // Once it is set in the namespace, later reads find it there and this function is not
        // reached again for that name.
        if (PyObject_SetAttr(module.ptr(), pattern_name(pattern), compiled.ptr()) < 0)
            throw nb::python_error();
        // A pattern compiled by a replaced `re` leaves the slot as it was, so patterns_are_own
        // answers false for it.
        if (host) state->own_patterns[i] = compiled;
        return compiled;
    }
    // No pattern has this name: the AttributeError that a missing module attribute gives.
    PyErr_Format(PyExc_AttributeError, "module %R has no attribute %R",
                 ID("tarvok.amazon_rufus.services.lustrane"), name.ptr());
    throw nb::python_error();
}

}  // namespace

namespace lustrane {

// LUSTRANE_UNWRAP strips the parentheses around an OP line's parameter list, so its commas reach
// the braces as one argument; P, DEF and KW turn each entry into a Param of kind Required,
// Defaulted (with its value) or KeywordOnly.
#define LUSTRANE_UNWRAP(...) __VA_ARGS__
#define P(name, annotation) Param{name, annotation, Kind::Required, 0},
#define DEF(name, annotation, value) Param{name, annotation, Kind::Defaulted, value},
#define KW(name, annotation) Param{name, annotation, Kind::KeywordOnly, 0},
#define NODOC nullptr
#define OP(fn, name, params, result, doc) OpSpec{name, {LUSTRANE_UNWRAP params}, result, doc, adapt<fn>},
const OpSpec kOperations[kOpCount] = {
#include "lustrane_operations.def"
};
#undef OP
#undef NODOC
#undef KW
#undef DEF
#undef P
#undef LUSTRANE_UNWRAP

PyObject* pattern_name(Pattern pattern) {
    switch (pattern) {
#define PATTERN(id, name, text, ignore_case) \
    case Pattern::id:                        \
        return ID(name);
#include "lustrane_patterns.def"
#undef PATTERN
    }
    // Reached only for a value that the PATTERN lines do not list.
    return nullptr;
}

// True only when each listed pattern is, right now, the module's attribute and the object kept in
// its slot; an empty list gives true.
bool patterns_are_own(std::initializer_list<Pattern> patterns) {
    ModuleState& state = current_state();
    bool compiled = false;
    for (Pattern pattern : patterns) {
        nb::object keep;
        PyObject* current = tarvok_native::lookup_attr(state.module, pattern_name(pattern), keep);
        // A missing attribute is read through the host, which reaches the module's __getattr__ and
        // compiles it.
        if (!current) {
            // Not compiled yet, or deleted: reading it compiles it through
            // the module's `re`, and only then is it known whose it is.
            keep = checked(PyObject_GetAttr(state.module, pattern_name(pattern)));
            current = keep.ptr();
            compiled = true;
        }
        if (current != state.own_patterns[static_cast<int>(pattern)].ptr()) return false;
    }
    // Nothing was compiled, so no Python code ran and the first answers still hold.
    if (!compiled) return true;
    // Compiling ran Python code: every answer is asked again.
    for (Pattern pattern : patterns) {
        nb::object keep;
        PyObject* current = tarvok_native::lookup_attr(state.module, pattern_name(pattern), keep);
        if (!current || current != state.own_patterns[static_cast<int>(pattern)].ptr()) return false;
    }
    return true;
}

// The module still holds the `re` it imported, and that `re` still holds its original `compile`.
bool host_re_is_own() {
    const ModuleState& state = current_state();
    return state.re.in(state.module) && state.re_compile.in(state.re.get());
}

bool host_re_escape_is_own() {
    const ModuleState& state = current_state();
    return host_re_is_own() && state.re_escape.in(state.re.get());
}

}  // namespace lustrane

TARVOK_MODULE(lustrane, "tarvok.amazon_rufus.services.lustrane", m) {
    m.doc() = kModuleDoc;
    // One state per import, captured by the __getattr__ closure below; inc_ref gives state->module
    // a strong reference of its own.
    auto* state = new ModuleState();
    state->module = m.inc_ref().ptr();
    // The object imported here is set as the module's `re` and recorded as its own, so the two
    // start out identical.
    nb::object re = checked(PyImport_Import(ID("re")));
    m.attr(nb::handle(ID("re"))) = re;
    state->re.reset(ID("re"), re);
    // `compile` and `escape` are read once, at import, so that a later replacement of either shows
    // up as a difference in identity.
    state->re_compile.reset(ID("compile"), checked(PyObject_GetAttr(re.ptr(), ID("compile"))));
    state->re_escape.reset(ID("escape"), checked(PyObject_GetAttr(re.ptr(), ID("escape"))));
    nb::object typing = checked(PyImport_Import(ID("typing")));
    m.attr(nb::handle(ID("Any"))) = checked(PyObject_GetAttr(typing.ptr(), ID("Any")));
    m.attr(nb::handle(ID("DIAGNOSIS_SECTION_TITLES"))) = section_titles();
    m.attr(nb::handle(ID("DIAGNOSIS_SUBSECTIONS"))) = subsections();
    m.attr(nb::handle(ID("DIAGNOSIS_TABLE_SCHEMAS"))) = table_schemas();
    // The class is given the same state, which its operations reach through current_state().
    m.attr(kClassName) = make_formatter_class(state, kModuleName, kClassName, kClassDoc);
    // The module-level __getattr__ runs only for names the namespace lacks, which is how fixed
    // patterns are compiled on first use.
    m.def(
        "__getattr__", [state](nb::handle name) { return module_getattr(state, name); }, nb::arg("name"));
}
