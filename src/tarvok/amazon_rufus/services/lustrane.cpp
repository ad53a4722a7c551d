// The answer report formatter: the module, its report template tables and
// the declaration of every operation of the class AnswerReportFormatter.
#include "lustrane.hpp"

#include <cstdint>
#include <cstring>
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
    for (int i = 0; i < 7; ++i) d[nb::int_(i + 1)] = titles[i];
    return d;
}

nb::dict subsections() {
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
    nb::dict d;
    for (const SchemaRow& row : rows) {
        nb::dict schema;
        schema["headers"] = str_list(row.headers);
        schema["mode"] = row.mode;
        if (row.row_start) schema["row_start"] = row.row_start;
        d[nb::make_tuple(row.section, row.subsection)] = schema;
    }
    return d;
}

// Fixed patterns of the toolkit. None is compiled at import: each becomes a
// module attribute when first read (by the module's `re`, once), and a module
// attribute set by a caller replaces it for every later use.
struct PatternRow {
    const char* name;
    const char* pattern;
    bool ignore_case;
};

const PatternRow kPatterns[] = {
    {"_BREAK_RUN_RE", "\n{3,}", false},
    {"_NEXT_ROW_MARKER_RE", R"re(^(?:第\s*\d+\s*点|Bullet\s*#?\d+|图|图片|主图|模块|P\d|缺失))re", true},
    // The same bound as _NUMBERED_SECTION_RE: a line that cannot open a
    // subsection stays as content.
    {"_NUMBERED_HEADING_RE", R"re(^[1-9]\d{0,3}、)re", false},
    {"_CHAR_COUNT_RE", "共约|字符", false},
    {"_NUMBER_LINE_RE", R"re(^(\d+)[.)、]?$)re", false},
    // "^Bullet\s*#?(\d+)\s*[-—:：]?\s*(.*)$" with its digit run and its
    // blanks taken atomically (look-ahead plus back-reference): same
    // matches and groups, but a line with an inner line break and a long
    // run of blanks fails in linear time instead of backtracking through
    // every split of the blanks.
    {"_BULLET_LINE_RE", R"re(^Bullet\s*#?(?=(\d+))\1(?=(\s*[-—:：]?\s*))\2(?P<text>.*)$)re", true},
    {"_LABEL_LINE_RE", "^[A-Z][A-Za-z0-9 +&'/-]+[:：]", false},
    {"_STEP_LINE_RE", R"re(^Step\s+\d+)re", true},
    {"_MD_HEADING_RE", R"re(^(#{1,6})\s+(.*)$)re", false},
    {"_MD_BULLET_ITEM_RE", R"re(^([-*•])\s+(.*)$)re", false},
    {"_MD_NUMBERED_ITEM_RE", R"re(^\d+[.)]\s+(.*)$)re", false},
    {"_MD_DELIMITER_CELL_RE", "^:?-{3,}:?$", false},
    {"_LEADING_SPACE_RE", R"re(^\s+)re", false},
    {"_WHITE_SPACE_RUN_RE", R"re(\s+)re", false},
    // At most four digits count as a subsection number: a year still
    // opens its subsection, while a long digit run is an ordinary line
    // instead of making the report print every subsection up to it (or
    // overflowing int()).
    {"_NUMBERED_SECTION_RE", R"re(^([1-9]\d{0,3})、(.+)$)re", false},
    {"_TITLE_WORDS_RE", R"re(\b(?:with|Bed|Frame|Daybed|QUELVO)\b)re", true},
    {"_LEADING_BULLETS_RE", R"re(^[-*•\s]+)re", false},
    {"_LEADING_CHECKS_RE", R"re(^[✅✔]+)re", false},
    {"_HYPHEN_LINE_RE", R"re(^-+$)re", false},
    // A labelled value runs up to the next line that opens any of the
    // labels 现有表达, 问题, 依据, 建议改为, 改进建议 or 优化方案: the label
    // alone with an optional colon, or the label directly followed by a
    // colon. One alternation matches exactly the lines that one such
    // pattern per label would.
    {"_STOP_LABEL_LINE_RE", R"re(^(?:现有表达|问题|依据|建议改为|改进建议|优化方案)(?:[:：]?$|[:：]))re",
     false},
};

// clang-format on

constexpr std::size_t kPatternCount = sizeof(kPatterns) / sizeof(kPatterns[0]);

// The patterns compiled here, per row and per import of the module: what a
// module's attribute is while nobody has replaced it. Strong references kept
// for the life of the process.
std::vector<PyObject*> g_own_patterns[kPatternCount];

const PatternRow* pattern_row(const char* name, std::size_t* index) {
    // Callers pass the table's own literals (merged by the linker), so the
    // addresses are compared first.
    for (std::size_t i = 0; i < kPatternCount; ++i) {
        if (kPatterns[i].name == name) {
            *index = i;
            return &kPatterns[i];
        }
    }
    for (std::size_t i = 0; i < kPatternCount; ++i) {
        if (std::strcmp(kPatterns[i].name, name) == 0) {
            *index = i;
            return &kPatterns[i];
        }
    }
    return nullptr;
}

nb::object compile_pattern(nb::handle module, const PatternRow& row, std::size_t index) {
    nb::object re = nb::steal(PyObject_GetAttr(module.ptr(), lit("re")));
    if (!re.is_valid()) throw nb::python_error();
    nb::object compiled = row.ignore_case ? re.attr("compile")(row.pattern, re.attr("IGNORECASE"))
                                          : re.attr("compile")(row.pattern);
    if (PyObject_SetAttr(module.ptr(), lit(row.name), compiled.ptr()) < 0) throw nb::python_error();
    g_own_patterns[index].push_back(compiled.inc_ref().ptr());
    return compiled;
}

// The module's __getattr__: only reached for names the module does not hold.
nb::object module_getattr(PyObject* module, nb::handle name) {
    const char* text = PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8(name.ptr()) : nullptr;
    if (!text) PyErr_Clear();
    std::size_t index = 0;
    const PatternRow* row = text ? pattern_row(text, &index) : nullptr;
    if (!row) {
        PyErr_Format(PyExc_AttributeError, "module %R has no attribute %R", lit(kModuleName), name.ptr());
        throw nb::python_error();
    }
    return compile_pattern(nb::handle(module), *row, index);
}

}  // namespace

namespace lustrane {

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

namespace {

// The module namespace and its version when each pattern was last found the
// module's own: a namespace whose version is unchanged still holds it (any
// change to a dict gives it a new version, never one used before).
struct OwnPatternCheck {
    PyObject* dict = nullptr;
    std::uint64_t version = 0;
};
OwnPatternCheck g_own_pattern_checks[kPatternCount];

}  // namespace

bool pattern_is_own(const char* name) {
    std::size_t index = 0;
    if (!pattern_row(name, &index)) return false;
    PyObject* dict = PyModule_GetDict(module().ptr());
    OwnPatternCheck& check = g_own_pattern_checks[index];
    if (check.dict == dict && check.version == dict_version(dict)) return true;
    PyObject* current = PyDict_GetItemWithError(dict, lit(name));
    bool own = !current;  // not compiled yet, so not replaced either
    if (!current && PyErr_Occurred()) throw nb::python_error();
    for (PyObject* o : g_own_patterns[index])
        if (current == o) own = true;
    if (own) check = {dict, dict_version(dict)};
    return own;
}

}  // namespace lustrane

TARVOK_MODULE(lustrane, "tarvok.amazon_rufus.services.lustrane", m) {
    m.doc() = kModuleDoc;
    nb::object re = nb::module_::import_("re");
    m.attr("re") = re;
    remember_host_re(re);
    m.attr("Any") = nb::module_::import_("typing").attr("Any");
    m.attr("DIAGNOSIS_SECTION_TITLES") = section_titles();
    m.attr("DIAGNOSIS_SUBSECTIONS") = subsections();
    m.attr("DIAGNOSIS_TABLE_SCHEMAS") = table_schemas();
    auto* state = new ModuleState();
    state->module = m.inc_ref().ptr();
    m.attr(kClassName) = make_formatter_class(state, kModuleName, kClassName, kClassDoc);
    PyObject* self_module = m.ptr();  // kept alive by the class's module state
    m.def(
        "__getattr__", [self_module](nb::handle name) { return module_getattr(self_module, name); },
        nb::arg("name"));
}
