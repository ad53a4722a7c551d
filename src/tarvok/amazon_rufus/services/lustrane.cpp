// The answer report formatter: module tables, the class AnswerReportFormatter
// and the binding that checks every operation's arguments against its
// annotations, on calls from the host and on calls between operations.
#include "lustrane.hpp"

#include <structmember.h>

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lustrane_inference.hpp"
#include "lustrane_ops.hpp"

namespace nb = nanobind;

namespace {

using lustrane::detail::CallArg;

const char *const kModuleDoc = "Amazon Rufus 答案报告格式化服务。";
const char *const kClassDoc = "将 Rufus 全量结果投影为前端风格的终端报告。";
const char *const kModuleName = "tarvok.amazon_rufus.services.lustrane";
const char *const kClassName = "AnswerReportFormatter";

// Borrowed: the module and the class live until the interpreter ends (an
// extra reference to the class is kept).
PyObject *g_module = nullptr;
PyTypeObject *g_class = nullptr;

[[noreturn]] void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

// ---------------------------------------------------------------------------
// Declarations of the operations.

enum class Kind { Required, Defaulted, KeywordOnly };

struct Param {
    const char *name;
    const char *annotation;
    Kind kind = Kind::Required;
    long default_value = 0;  // the only defaults are integers
};

using Impl = nb::object (*)(nb::handle self, const nb::handle *args);

template <typename F>
struct Arity;
template <typename... A>
struct Arity<nb::object (*)(nb::handle, A...)> {
    static constexpr std::size_t value = sizeof...(A);
};

template <auto Fn, std::size_t... I>
nb::object call_with(nb::handle self, const nb::handle *args, std::index_sequence<I...>) {
    return Fn(self, args[I]...);
}

// Adapts `nb::object fn(self, a, b, ...)` to the table's uniform signature.
template <auto Fn>
nb::object adapt(nb::handle self, const nb::handle *args) {
    return call_with<Fn>(self, args, std::make_index_sequence<Arity<decltype(Fn)>::value>{});
}

struct OpSpec {
    const char *name;
    std::vector<Param> params;
    const char *result;
    const char *doc;  // nullptr: no docstring
    Impl impl;
};

constexpr Kind KW = Kind::KeywordOnly;
constexpr Kind DEF = Kind::Defaulted;
const char *const LS = "list[str]";
const char *const SECTIONS = "dict[int, list[str]]";

using namespace lustrane;

// clang-format off
// In the order of the class body.
const std::vector<OpSpec> &op_specs() {
    static const std::vector<OpSpec> specs = {
        {"format_data", {{"data", "dict"}}, "str", "格式化 manager 返回的完整数据。", adapt<format_data>},
        {"_format_structured_diagnosis_report",
         {{"data", "dict"}, {"report", "dict[str, Any]"}},
         "str",
         "按结构化 JSON 渲染 Listing 优化诊断报告。",
         adapt<format_structured_diagnosis_report>},
        {"_normalize_structured_sections", {{"value", "Any"}}, "list[dict[str, Any]]", nullptr,
         adapt<normalize_structured_sections>},
        {"_normalize_structured_subsections", {{"value", "Any"}}, "list[dict[str, Any]]", nullptr,
         adapt<normalize_structured_subsections>},
        {"_render_structured_subsection",
         {{"section_index", "int"}, {"subsection_index", "int"}, {"subsection", "dict[str, Any]"}},
         LS, nullptr, adapt<render_structured_subsection>},
        {"_render_structured_table",
         {{"table", "dict[str, Any]"}, {"section_index", "int"}, {"subsection_index", "int"}},
         LS, nullptr, adapt<render_structured_table>},
        {"_headers_from_structured_rows", {{"rows", "list[Any]"}}, LS, nullptr,
         adapt<headers_from_structured_rows>},
        {"_render_structured_blocks", {{"blocks", "list[Any]"}}, LS, nullptr, adapt<render_structured_blocks>},
        {"_render_structured_block", {{"block", "Any"}}, LS, nullptr, adapt<render_structured_block>},
        {"_render_structured_value", {{"value", "Any"}}, LS, nullptr, adapt<render_structured_value>},
        {"_structured_item_text", {{"item", "Any"}}, "str", nullptr, adapt<structured_item_text>},
        {"_int_value", {{"value", "Any"}, {"default", "int"}}, "int", nullptr, adapt<int_value>},
        {"_extract_questions", {{"data", "dict"}}, LS, "从全量数据中提取题目文本。", adapt<extract_questions>},
        {"_normalize_question_list", {{"raw_questions", "Any"}}, LS, "兼容字符串题目与前端 question item。",
         adapt<normalize_question_list>},
        {"_question_at", {{"questions", LS}, {"index", "int"}}, "str", "读取第 N 题文本，缺失时使用稳定兜底。",
         adapt<question_at>},
        {"_format_official_report",
         {{"data", "dict"}, {"answers", "list[Any]"}, {"questions", LS}},
         "str", nullptr, adapt<format_official_report>},
        {"_format_diagnosis_answer", {{"question_index", "int"}, {"answer", "Any"}}, LS, nullptr,
         adapt<format_diagnosis_answer>},
        {"_answer_text", {{"index", "int"}, {"answer", "Any"}}, "str", nullptr, adapt<answer_text>},
        {"_normalize_answer_markdown", {{"text", "str"}}, "str", nullptr, adapt<normalize_answer_markdown>},
        {"_split_numbered_sections", {{"text", "str"}}, "tuple[list[str], dict[int, list[str]]]", nullptr,
         adapt<split_numbered_sections>},
        {"_infer_diagnosis_sections", {{"question_index", "int"}, {"text", "str"}}, SECTIONS, nullptr,
         adapt<infer_diagnosis_sections>},
        {"_infer_title_sections", {{"lines", LS}}, SECTIONS, nullptr, adapt<infer_title_sections>},
        {"_infer_bullet_sections", {{"lines", LS}}, SECTIONS, nullptr, adapt<infer_bullet_sections>},
        {"_infer_image_sections", {{"lines", LS}}, SECTIONS, nullptr, adapt<infer_image_sections>},
        {"_infer_aplus_sections", {{"lines", LS}}, SECTIONS, nullptr, adapt<infer_aplus_sections>},
        {"_infer_review_sections", {{"lines", LS}}, SECTIONS, nullptr, adapt<infer_review_sections>},
        {"_infer_competitor_sections", {{"lines", LS}}, SECTIONS, nullptr, adapt<infer_competitor_sections>},
        {"_infer_overall_sections", {{"lines", LS}}, SECTIONS, nullptr, adapt<infer_overall_sections>},
        {"_collect_marker_groups", {{"lines", LS}, {"pattern", "str"}}, "list[tuple[int, str, str, list[str], int]]",
         nullptr, adapt<collect_marker_groups>},
        {"_find_line", {{"lines", LS}, {"pattern", "str"}, {"start", "int", DEF, 0}}, "int", nullptr,
         adapt<find_line>},
        {"_extract_after_marker",
         {{"lines", LS}, {"start", "int"}, {"end", "int"}, {"marker", "str"}},
         LS, nullptr, adapt<extract_after_marker>},
        {"_guess_title_lines", {{"lines", LS}}, LS, nullptr, adapt<guess_title_lines>},
        {"_strip_marker_lines", {{"lines", LS}, {"patterns", LS}}, LS, nullptr, adapt<strip_marker_lines>},
        {"_strip_bullets", {{"lines", LS}}, LS, nullptr, adapt<strip_bullets>},
        {"_to_pair_lines", {{"lines", LS}, {"default_key", "str", KW}}, LS, nullptr, adapt<to_pair_lines>},
        {"_chunk_value", {{"chunk", LS}, {"label", "str"}}, "str", nullptr, adapt<chunk_value>},
        {"_table_key_values", {{"lines", LS}}, "dict[str, str]", nullptr, adapt<table_key_values>},
        {"_summary_from_suggestions", {{"lines", LS}}, LS, nullptr, adapt<summary_from_suggestions>},
        {"_short_value", {{"value", "str"}, {"limit", "int", DEF, 80}}, "str", nullptr, adapt<short_value>},
        {"_normalize_content_lines", {{"text", "str"}}, LS, nullptr, adapt<normalize_content_lines>},
        {"_render_diagnosis_subsection",
         {{"question_index", "int"}, {"section_index", "int"}, {"lines", LS}},
         LS, nullptr, adapt<render_diagnosis_subsection>},
        {"_drop_intro_and_headers",
         {{"question_index", "int"}, {"section_index", "int"}, {"lines", LS}},
         LS, nullptr, adapt<drop_intro_and_headers>},
        {"_drop_known_headers", {{"lines", LS}, {"headers", LS}}, LS, nullptr, adapt<drop_known_headers>},
        {"_render_schema_table", {{"schema", "dict[str, Any]"}, {"lines", LS}}, LS, nullptr,
         adapt<render_schema_table>},
        {"_parse_schema_rows", {{"schema", "dict[str, Any]"}, {"lines", LS}}, "list[list[str]]", nullptr,
         adapt<parse_schema_rows>},
        {"_parse_row_start_rows",
         {{"lines", LS}, {"width", "int"}, {"row_start", "str"}},
         "list[list[str]]", nullptr, adapt<parse_row_start_rows>},
        {"_parse_fixed_rows",
         {{"lines", LS}, {"width", "int"}, {"last_cell_continues", "bool", KW}},
         "list[list[str]]", nullptr, adapt<parse_fixed_rows>},
        {"_parse_summary_pairs", {{"lines", LS}}, "list[list[str]]", nullptr, adapt<parse_summary_pairs>},
        {"_looks_like_next_row_start",
         {{"line", "str"}, {"remaining_count", "int"}, {"width", "int"}},
         "bool", nullptr, adapt<looks_like_next_row_start>},
        {"_pad_row", {{"row", LS}, {"width", "int"}}, LS, nullptr, adapt<pad_row>},
        {"_markdown_table", {{"headers", LS}, {"rows", "list[list[str]]"}}, LS, nullptr, adapt<markdown_table>},
        {"_md_cell", {{"value", "Any"}}, "str", nullptr, adapt<md_cell>},
        {"_render_title_content", {{"lines", LS}}, LS, nullptr, adapt<render_title_content>},
        {"_render_optimized_title", {{"lines", LS}}, LS, nullptr, adapt<render_optimized_title>},
        {"_render_bullet_content", {{"lines", LS}}, LS, nullptr, adapt<render_bullet_content>},
        {"_render_summary_bullets", {{"lines", LS}}, LS, nullptr, adapt<render_summary_bullets>},
        {"_looks_like_summary_heading", {{"line", "str"}}, "bool", nullptr, adapt<looks_like_summary_heading>},
        {"_render_plain_lines", {{"lines", LS}}, LS, nullptr, adapt<render_plain_lines>},
        {"_trim_blank", {{"lines", LS}}, LS, nullptr, adapt<trim_blank>},
        {"_format_section", {{"index", "int"}, {"answer", "Any"}, {"question", "str"}}, "str", nullptr,
         adapt<format_section>},
        {"_format_answer_body", {{"index", "int"}, {"answer", "dict"}}, LS, nullptr, adapt<format_answer_body>},
        {"_format_product_links", {{"raw_links", "Any"}}, LS, nullptr, adapt<format_product_links>},
        {"_format_recommended_asins", {{"raw_items", "Any"}}, LS, nullptr, adapt<format_recommended_asins>},
        {"_format_link_items", {{"raw_items", "Any"}, {"include_source", "bool", KW}}, LS, nullptr,
         adapt<format_link_items>},
        {"_build_answer_blocks", {{"text", "str"}, {"structured_blocks", "Any"}}, "list[dict]", nullptr,
         adapt<build_answer_blocks>},
        {"_build_structured_answer_blocks", {{"structured_blocks", "list[Any]"}}, "list[dict]", nullptr,
         adapt<build_structured_answer_blocks>},
        {"_normalize_structured_row", {{"block", "dict"}}, "list[str] | None", nullptr,
         adapt<normalize_structured_row>},
        {"_normalize_row_cells", {{"row", LS}, {"width", "int"}}, LS, nullptr, adapt<normalize_row_cells>},
        {"_build_text_fallback_blocks", {{"text", "str"}}, "list[dict]", nullptr,
         adapt<build_text_fallback_blocks>},
        {"_to_structured_blocks", {{"blocks", "list[dict]"}}, "list[dict]", nullptr, adapt<to_structured_blocks>},
        {"_render_blocks", {{"blocks", "list[dict]"}}, LS, nullptr, adapt<render_blocks>},
        {"_normalize_text_lines", {{"text", "str"}}, LS, nullptr, adapt<normalize_text_lines>},
        {"_parse_markdown_heading", {{"line", "str"}}, "dict | None", nullptr, adapt<parse_markdown_heading>},
        {"_parse_markdown_list_item", {{"line", "str"}}, "dict | None", nullptr, adapt<parse_markdown_list_item>},
        {"_parse_markdown_table", {{"lines", LS}, {"start_index", "int"}}, "tuple[dict, int] | None", nullptr,
         adapt<parse_markdown_table>},
        {"_parse_pipe_row", {{"line", "str"}}, "list[str] | None", nullptr, adapt<parse_pipe_row>},
        {"_is_markdown_delimiter_row", {{"cells", LS}}, "bool", nullptr, adapt<is_markdown_delimiter_row>},
        {"_collapse_blank_lines", {{"text", "str"}}, "str", nullptr, adapt<collapse_blank_lines>},
    };
    return specs;
}
// clang-format on

// How an annotation text tests its argument.
enum class Check { Any, Dict, List, Str, Int, Bool };

Check check_of(const char *annotation) {
    std::string_view a(annotation);
    if (a == "dict" || a == "dict[str, Any]") return Check::Dict;
    if (a.substr(0, 5) == "list[") return Check::List;
    if (a == "str") return Check::Str;
    if (a == "int") return Check::Int;
    if (a == "bool") return Check::Bool;
    return Check::Any;
}

// A result produced by an override must be of the annotated type or None.
enum class ResultCheck { None, Str, List };

ResultCheck result_check_of(const char *annotation) {
    std::string_view a(annotation);
    if (a == "str") return ResultCheck::Str;
    if (a.substr(0, 5) == "list[") return ResultCheck::List;
    return ResultCheck::None;
}

// ---------------------------------------------------------------------------
// The operation object: a function-like method descriptor of the class.

constexpr int kMaxParams = 6;  // self included

struct OpObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    const OpSpec *spec;
    PyObject *name;  // interned
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;          // str or None
    PyObject *annotations;  // parameter name -> annotation text, then "return"
    int param_count;        // self included
    int positional_count;   // parameters that may be given by position, self included
    PyObject *param_names[kMaxParams];
    Check checks[kMaxParams];
    PyObject *defaults[kMaxParams];  // nullptr: none
    ResultCheck result_check;
};

PyTypeObject *g_op_type = nullptr;

std::unordered_map<std::string_view, OpObject *> &ops_by_name() {
    static std::unordered_map<std::string_view, OpObject *> ops;
    return ops;
}

std::string qualname_of(const OpObject *op) {
    return std::string(kClassName) + "." + op->spec->name;
}

std::string quoted_list(const std::vector<std::string> &names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

int param_index(const OpObject *op, PyObject *key) {
    for (int i = 0; i < op->param_count; ++i)
        if (op->param_names[i] == key) return i;
    for (int i = 0; i < op->param_count; ++i) {
        int cmp = PyUnicode_Compare(op->param_names[i], key);
        if (cmp == 0) return i;
        if (cmp == -1 && PyErr_Occurred()) throw nb::python_error();
    }
    return -1;
}

// A keyword name for a message; names that are not valid UTF-8 print as their repr.
std::string name_text(PyObject *name) {
    const char *utf8 = PyUnicode_AsUTF8(name);
    if (utf8) return utf8;
    PyErr_Clear();
    nb::object r = nb::steal(PyObject_ASCII(name));
    return r.is_valid() ? PyUnicode_AsUTF8(r.ptr()) : "?";
}

[[noreturn]] void raise_missing(const OpObject *op, PyObject **slots) {
    std::vector<std::string> positional, keyword_only;
    for (int i = 0; i < op->param_count; ++i)
        if (!slots[i])
            (i < op->positional_count ? positional : keyword_only).push_back(name_text(op->param_names[i]));
    bool is_positional = !positional.empty();
    const auto &names = is_positional ? positional : keyword_only;
    raise(PyExc_TypeError, qualname_of(op) + "() missing " + std::to_string(names.size()) + " required " +
                               (is_positional ? "positional" : "keyword-only") + " argument" +
                               (names.size() == 1 ? "" : "s") + ": " + quoted_list(names));
}

// Matches arguments to parameters the way the host matches them for a
// function, with the host's messages. `slots` receives borrowed references.
void bind_arguments(const OpObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                    PyObject **slots) {
    if (nargs > op->positional_count) {
        raise(PyExc_TypeError, qualname_of(op) + "() takes " + std::to_string(op->positional_count) +
                                   " positional argument" + (op->positional_count == 1 ? "" : "s") + " but " +
                                   std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
    }
    for (int i = 0; i < op->param_count; ++i) slots[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        int i = param_index(op, key);
        if (i < 0)
            raise(PyExc_TypeError,
                  qualname_of(op) + "() got an unexpected keyword argument '" + name_text(key) + "'");
        if (slots[i])
            raise(PyExc_TypeError,
                  qualname_of(op) + "() got multiple values for argument '" + name_text(key) + "'");
        slots[i] = args[nargs + k];
    }
    bool missing = false;
    for (int i = 0; i < op->param_count; ++i) {
        if (slots[i]) continue;
        if (op->defaults[i]) {
            slots[i] = op->defaults[i];
        } else {
            missing = true;
        }
    }
    if (missing) raise_missing(op, slots);
}

[[noreturn]] void raise_argument_type(const OpObject *op, int i, PyObject *value) {
    raise(PyExc_TypeError, qualname_of(op) + "() argument '" + name_text(op->param_names[i]) + "' must be " +
                               op->spec->params[i - 1].annotation + ", not " + Py_TYPE(value)->tp_name);
}

// The annotation test of one argument; returns the value the operation gets.
nb::object checked_argument(const OpObject *op, int i, PyObject *value) {
    switch (op->checks[i]) {
        case Check::Any:
            return nb::borrow(value);
        case Check::Dict:
            if (!PyDict_CheckExact(value)) raise_argument_type(op, i, value);
            return nb::borrow(value);
        case Check::List:
            if (!PyList_CheckExact(value)) raise_argument_type(op, i, value);
            return nb::borrow(value);
        case Check::Str:
            if (!PyUnicode_CheckExact(value)) raise_argument_type(op, i, value);
            return nb::borrow(value);
        case Check::Int: {
            if (PyLong_CheckExact(value)) return nb::borrow(value);
            if (PyUnicode_Check(value) || !PyNumber_Check(value)) raise_argument_type(op, i, value);
            PyObject *converted = PyNumber_Long(value);
            if (!converted) throw nb::python_error();
            return nb::steal(converted);
        }
        case Check::Bool: {
            int truth = PyObject_IsTrue(value);
            if (truth < 0) throw nb::python_error();
            return nb::borrow(truth ? Py_True : Py_False);
        }
    }
    return nb::borrow(value);
}

// Binds, tests and runs one operation; args[0] is the instance.
nb::object run_op(const OpObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *slots[kMaxParams];
    bind_arguments(op, args, nargs, kwnames, slots);
    nb::object values[kMaxParams];
    nb::handle handles[kMaxParams];
    for (int i = 1; i < op->param_count; ++i) {
        values[i] = checked_argument(op, i, slots[i]);
        handles[i - 1] = values[i];
    }
    return op->spec->impl(slots[0], handles);
}

void set_error_from_exception() {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const nb::builtin_exception &e) {
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::type_error:
                type = PyExc_TypeError;
                break;
            case nb::exception_type::value_error:
                type = PyExc_ValueError;
                break;
            case nb::exception_type::index_error:
                type = PyExc_IndexError;
                break;
            case nb::exception_type::key_error:
                type = PyExc_KeyError;
                break;
            case nb::exception_type::attribute_error:
                type = PyExc_AttributeError;
                break;
            default:
                break;
        }
        PyErr_SetString(type, e.what());
    } catch (const std::bad_cast &e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

PyObject *op_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const OpObject *op = reinterpret_cast<const OpObject *>(callable);
    try {
        return run_op(op, args, PyVectorcall_NARGS(nargsf), kwnames).release().ptr();
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

PyObject *op_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject *op_repr(PyObject *self) {
    const OpObject *op = reinterpret_cast<const OpObject *>(self);
    return PyUnicode_FromFormat("<function %U at %p>", op->qualname, self);
}

void op_dealloc(PyObject *self) {
    OpObject *op = reinterpret_cast<OpObject *>(self);
    PyTypeObject *type = Py_TYPE(self);
    Py_XDECREF(op->name);
    Py_XDECREF(op->qualname);
    Py_XDECREF(op->module);
    Py_XDECREF(op->doc);
    Py_XDECREF(op->annotations);
    for (int i = 0; i < kMaxParams; ++i) {
        Py_XDECREF(op->param_names[i]);
        Py_XDECREF(op->defaults[i]);
    }
    type->tp_free(self);
    Py_DECREF(type);
}

// inspect.signature() support: the parameters with their annotation texts.
PyObject *op_signature(PyObject *self, void *) {
    const OpObject *op = reinterpret_cast<const OpObject *>(self);
    try {
        nb::object inspect = nb::module_::import_("inspect");
        nb::object parameter = inspect.attr("Parameter");
        nb::object empty = parameter.attr("empty");
        nb::list params;
        for (int i = 0; i < op->param_count; ++i) {
            nb::object kind =
                parameter.attr(i < op->positional_count ? "POSITIONAL_OR_KEYWORD" : "KEYWORD_ONLY");
            nb::object annotation = i == 0 ? empty : nb::str(op->spec->params[i - 1].annotation);
            nb::object default_ = op->defaults[i] ? nb::borrow(op->defaults[i]) : empty;
            params.append(parameter(nb::handle(op->param_names[i]), kind, nb::arg("default") = default_,
                                    nb::arg("annotation") = annotation));
        }
        return inspect.attr("Signature")(params, nb::arg("return_annotation") = nb::str(op->spec->result))
            .release()
            .ptr();
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

PyMemberDef op_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(OpObject, vectorcall), READONLY, nullptr},
    {"__name__", T_OBJECT, offsetof(OpObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(OpObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(OpObject, module), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(OpObject, doc), READONLY, nullptr},
    {"__annotations__", T_OBJECT, offsetof(OpObject, annotations), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The defaults of the parameters that may be given by position, as a function has them.
PyObject *op_defaults(PyObject *self, void *) {
    const OpObject *op = reinterpret_cast<const OpObject *>(self);
    std::vector<PyObject *> values;
    for (int i = 0; i < op->positional_count; ++i)
        if (op->defaults[i]) values.push_back(op->defaults[i]);
    if (values.empty()) Py_RETURN_NONE;
    PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(values.size()));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        Py_INCREF(values[i]);
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), values[i]);
    }
    return tuple;
}

PyObject *op_kwdefaults(PyObject *, void *) {
    Py_RETURN_NONE;
}

PyGetSetDef op_getset[] = {
    {"__signature__", op_signature, nullptr, nullptr, nullptr},
    {"__defaults__", op_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", op_kwdefaults, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot op_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(op_dealloc)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(op_descr_get)},
    {Py_tp_repr, reinterpret_cast<void *>(op_repr)},
    {Py_tp_members, op_members},
    {Py_tp_getset, op_getset},
    {0, nullptr},
};

PyType_Spec op_type_spec = {
    "tarvok.amazon_rufus.services.lustrane.operation",
    sizeof(OpObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    op_slots,
};

nb::str interned(const char *text) {
    return nb::steal<nb::str>(PyUnicode_InternFromString(text));
}

nb::object make_op(const OpSpec &spec) {
    if (spec.params.size() + 1 > static_cast<std::size_t>(kMaxParams))
        raise(PyExc_SystemError, "too many parameters");
    OpObject *op = PyObject_New(OpObject, g_op_type);
    if (!op) throw nb::python_error();
    // PyObject_New leaves the fields unset; clear them before anything can fail.
    op->vectorcall = op_vectorcall;
    op->spec = &spec;
    op->name = op->qualname = op->module = op->doc = op->annotations = nullptr;
    for (int i = 0; i < kMaxParams; ++i) op->param_names[i] = op->defaults[i] = nullptr;
    nb::object owner = nb::steal(reinterpret_cast<PyObject *>(op));

    op->name = interned(spec.name).release().ptr();
    op->qualname = nb::str((std::string(kClassName) + "." + spec.name).c_str()).release().ptr();
    op->module = nb::str(kModuleName).release().ptr();
    op->doc = (spec.doc ? nb::object(nb::str(spec.doc)) : nb::none()).release().ptr();
    op->param_count = static_cast<int>(spec.params.size()) + 1;
    op->positional_count = 1;
    op->param_names[0] = interned("self").release().ptr();
    op->checks[0] = Check::Any;
    nb::dict annotations;
    for (std::size_t k = 0; k < spec.params.size(); ++k) {
        const Param &p = spec.params[k];
        int i = static_cast<int>(k) + 1;
        op->param_names[i] = interned(p.name).release().ptr();
        op->checks[i] = check_of(p.annotation);
        if (p.kind != Kind::KeywordOnly) op->positional_count = i + 1;
        if (p.kind == Kind::Defaulted) op->defaults[i] = PyLong_FromLong(p.default_value);
        annotations[p.name] = p.annotation;
    }
    annotations["return"] = spec.result;
    op->annotations = annotations.release().ptr();
    op->result_check = result_check_of(spec.result);
    return owner;
}

// Defines the class with type(), so it is an ordinary class of the host that
// may be derived from; its operations are the descriptors made above.
void define_class(nb::module_ &m) {
    PyObject *op_type = PyType_FromSpec(&op_type_spec);
    if (!op_type) throw nb::python_error();
    g_op_type = reinterpret_cast<PyTypeObject *>(op_type);  // kept for the process's lifetime

    nb::dict namespace_;
    namespace_["__module__"] = kModuleName;
    namespace_["__qualname__"] = kClassName;
    namespace_["__doc__"] = kClassDoc;
    for (const OpSpec &spec : op_specs()) {
        nb::object op = make_op(spec);
        ops_by_name()[spec.name] = reinterpret_cast<OpObject *>(op.ptr());
        namespace_[spec.name] = op;
    }
    nb::object cls = nb::handle(reinterpret_cast<PyObject *>(&PyType_Type))(
        kClassName, nb::make_tuple(nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))), namespace_);
    g_class = reinterpret_cast<PyTypeObject *>(cls.inc_ref().ptr());
    m.attr(kClassName) = cls;
}

// ---------------------------------------------------------------------------
// Module tables.

nb::list str_list(std::initializer_list<const char *> items) {
    nb::list out;
    for (const char *item : items) out.append(item);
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
    const char *mode;
    std::initializer_list<const char *> headers;
    const char *row_start;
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
    for (const SchemaRow &row : rows) {
        nb::dict schema;
        schema["headers"] = str_list(row.headers);
        schema["mode"] = row.mode;
        if (row.row_start) schema["row_start"] = row.row_start;
        d[nb::make_tuple(row.section, row.subsection)] = schema;
    }
    return d;
}

// Fixed patterns of the toolkit, compiled once and kept as module attributes.
struct PatternRow {
    const char *name;
    const char *pattern;
    bool ignore_case;
};

void bind_patterns(nb::module_ &m) {
    const PatternRow rows[] = {
        {"_CELL_BREAK_RUN_RE", "\n{3,}", false},
        {"_NEXT_ROW_MARKER_RE", R"re(^(?:第\s*\d+\s*点|Bullet\s*#?\d+|图|图片|主图|模块|P\d|缺失))re", true},
        {"_NUMBERED_HEADING_RE", R"re(^[1-9]\d*、)re", false},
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
    };
    // clang-format on
    nb::object re = m.attr("re");
    for (const PatternRow &row : rows) {
        m.attr(row.name) = row.ignore_case ? re.attr("compile")(row.pattern, re.attr("IGNORECASE"))
                                           : re.attr("compile")(row.pattern);
    }
}

const OpObject *find_op(const char *name) {
    auto found = ops_by_name().find(name);
    if (found == ops_by_name().end()) raise(PyExc_AttributeError, std::string("no operation ") + name);
    return found->second;
}

// Interned keyword names, one per name text, kept for the process's lifetime.
PyObject *keyword_name(const char *name) {
    static std::unordered_map<std::string, PyObject *> names;
    auto found = names.find(name);
    if (found != names.end()) return found->second;
    PyObject *key = PyUnicode_InternFromString(name);
    if (!key) throw nb::python_error();
    names.emplace(name, key);
    return key;
}

// The operation may run without looking it up through the instance: the
// instance is exactly of the class, and neither the class nor the instance
// has replaced it since the class was made.
bool runs_directly(PyObject *self, const OpObject *op) {
    if (Py_TYPE(self) != g_class) return false;
    PyObject *entry = PyDict_GetItemWithError(g_class->tp_dict, op->name);
    if (entry != reinterpret_cast<const PyObject *>(op)) {
        if (!entry && PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    PyObject **dict = _PyObject_GetDictPtr(self);
    if (dict && *dict && PyDict_GET_SIZE(*dict) > 0) {
        PyObject *own = PyDict_GetItemWithError(*dict, op->name);
        if (own) return false;
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers.

namespace lustrane {

nb::handle module() {
    return g_module;
}

namespace detail {

nb::object invoke_op(nb::handle self, const char *name, CallArg *args, std::size_t count) {
    const OpObject *op = find_op(name);

    // argv[0] holds the instance; keywords follow the positional arguments.
    constexpr std::size_t kInline = 8;
    PyObject *inline_argv[kInline];
    std::vector<PyObject *> heap_argv;
    PyObject **argv = inline_argv;
    if (count + 1 > kInline) {
        heap_argv.resize(count + 1);
        argv = heap_argv.data();
    }
    argv[0] = self.ptr();
    std::size_t npos = 0, nkw = 0;
    for (std::size_t i = 0; i < count; ++i) (args[i].name ? nkw : npos) += 1;
    nb::object kwnames;
    if (nkw) kwnames = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(nkw)));
    std::size_t p = 1, k = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!args[i].name) {
            argv[p++] = args[i].value.ptr();
        } else {
            argv[1 + npos + k] = args[i].value.ptr();
            PyObject *key = keyword_name(args[i].name);
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.ptr(), static_cast<Py_ssize_t>(k), key);
            ++k;
        }
    }

    if (runs_directly(self.ptr(), op))
        return run_op(op, argv, static_cast<Py_ssize_t>(npos + 1), kwnames.ptr());

    nb::object bound = nb::steal(PyObject_GetAttr(self.ptr(), op->name));
    if (!bound.is_valid()) throw nb::python_error();
    PyObject *r =
        PyObject_Vectorcall(bound.ptr(), argv + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr());
    if (!r) throw nb::python_error();
    nb::object result = nb::steal(r);
    bool ok = r == Py_None || op->result_check == ResultCheck::None ||
              (op->result_check == ResultCheck::Str ? PyUnicode_CheckExact(r) : PyList_CheckExact(r));
    if (!ok) {
        raise(PyExc_TypeError,
              qualname_of(op) + "() must return " + op->spec->result + ", not " + Py_TYPE(r)->tp_name);
    }
    return result;
}

}  // namespace detail
}  // namespace lustrane

NB_MODULE(lustrane, m) {
    // Held for the process's lifetime: formatter instances may outlive the
    // module's entry in sys.modules and still read its attributes.
    g_module = m.inc_ref().ptr();
    m.doc() = kModuleDoc;
    m.attr("re") = nb::module_::import_("re");
    m.attr("Any") = nb::module_::import_("typing").attr("Any");
    m.attr("DIAGNOSIS_SECTION_TITLES") = section_titles();
    m.attr("DIAGNOSIS_SUBSECTIONS") = subsections();
    m.attr("DIAGNOSIS_TABLE_SCHEMAS") = table_schemas();
    define_class(m);
    bind_patterns(m);
}
