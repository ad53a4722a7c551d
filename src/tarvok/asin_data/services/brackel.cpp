// Category Top-ASIN data service. It orchestrates only the category Top
// endpoint, the listing basic-data endpoint, the crawler details endpoint and
// the OSS upload; it does not reuse the full ASIN inspection pipeline with its
// slow steps. This unit holds the module's bindings, constants and errors.
#include "brackel.hpp"

#include <stdexcept>
#include <tarvok_native/module.hpp>

namespace brackel {

using namespace nb::literals;

namespace {

// A number of the exact kind as it is, any other number through the host's
// int() or float(), anything else a TypeError.
nb::object to_number(nb::handle obj, const char* param, int (*is_exact)(PyObject*),
                     PyObject* (*convert)(PyObject*)) {
    if (is_exact(obj.ptr())) return nb::borrow(obj);
    if (!PyNumber_Check(obj.ptr())) raise_type_error(param, "a number", obj);
    return checked(convert(obj.ptr()));
}

int is_exact_int(PyObject* obj) {
    return PyLong_CheckExact(obj);
}
int is_exact_float(PyObject* obj) {
    return PyFloat_CheckExact(obj);
}

const char* const kModuleName = "tarvok.asin_data.services.brackel";

void bind_host(nb::module_& m) {
    m.attr("json") = nb::module_::import_("json");
    m.attr("re") = nb::module_::import_("re");
    m.attr("time") = nb::module_::import_("time");
    m.attr("os") = nb::module_::import_("os");
    m.attr("ThreadPoolExecutor") = tarvok_native::host_attr("concurrent.futures", "ThreadPoolExecutor");
    m.attr("date") = tarvok_native::host_attr("datetime", "date");
    m.attr("datetime") = tarvok_native::host_attr("datetime", "datetime");
    m.attr("Path") = tarvok_native::host_attr("pathlib", "Path");
    for (const char* name : {"Any", "Callable", "Mapping", "Sequence"})
        m.attr(name) = tarvok_native::host_attr("typing", name);
    m.attr("httpx") = nb::module_::import_("httpx");
}

void bind_siblings(nb::module_& m) {
    struct Binding {
        const char* module;
        std::initializer_list<const char*> names;
    };
    const Binding bindings[] = {
        {"tarvok.auth", {"AuthClient", "KELM_URL"}},
        {"tarvok.asin_data.services.ai_response",
         {"DEPRECATED_FIELDS", "PREFERRED_FIELDS", "PROTOCOL", "PROTOCOL_VERSION", "diagnostic"}},
        {"tarvok.asin_data.services.bi_report_data",
         {"AsinBiReportDataClient", "extract_rows", "_normalize_site_code", "normalize_asin",
          "normalize_asins", "rows_for_asin"}},
        {"tarvok.asin_data.services.brackel_workbook", {"write_brackel_workbook"}},
        {"tarvok.asin_data.services.report_files", {"_report_files_base_url"}},
        {"tarvok.mcp.context", {"get_mcp_request_headers"}},
        {"tarvok.shared.exceptions", {"RemoteError"}},
        {"tarvok.shared.file_uploads", {"FileUploadClient"}},
        {"tarvok.shared.http", {"parse_remote_response"}},
    };
    for (const Binding& b : bindings) {
        nb::module_ sibling = nb::module_::import_(b.module);
        for (const char* name : b.names) m.attr(name) = sibling.attr(name);
    }
}

void define_constants(nb::module_& m) {
    m.attr("DEFAULT_INTERNAL_BRACKEL_ENDPOINT") = "/dataMetrics/v1/asin-report-files/internal-category-top10";
    m.attr("DEFAULT_ALL_CATEGORY_TRAFFIC_TOP_ENDPOINT") =
        "/dataMetrics/v1/asin-report-files/all-category-traffic-top10";
    m.attr("DEFAULT_TIMEOUT") = 20;
    m.attr("BRACKEL_DATA_SCOPE") = "internal_brackel";
    m.attr("BRACKEL_FILE_KEY") = "brackel_xlsx";
    m.attr("ENRICH_SOURCE_KEYS") = nb::make_tuple("listing_basic", "crawler_details");
    nb::dict limits;
    limits["brackel"] = 10;
    limits["listing_basic"] = 3;
    limits["crawler_details"] = 5;
    m.attr("DATASET_PREVIEW_LIMITS") = limits;
}

nb::object make_error_class(nb::module_& m, const char* name, nb::handle base, const char* code,
                            const char* doc) {
    nb::dict ns;
    ns["__module__"] = kModuleName;
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    ns["code"] = code;
    nb::object cls = nb::handle(reinterpret_cast<PyObject*>(&PyType_Type))(name, nb::make_tuple(base), ns);
    m.attr(name) = cls;
    return cls;
}

nb::object super_of(nb::handle cls, nb::handle self) {
    return nb::handle(reinterpret_cast<PyObject*>(&PySuper_Type))(cls, self);
}

// The class is the method's scope: the binding library reads the method's
// qualified name from it through a pointer it does not own, so every method
// holds its class (see add_field_operations) and the scope outlives it. The
// library will not define a method over an inherited Python function, but
// replaces one of its own, so a stand-in of its own is set first.
template <typename Func, typename... Extra>
void add_method(nb::handle cls, const char* name, Func&& func, const Extra&... extra) {
    nb::setattr(cls, name, nb::cpp_function([](nb::handle) {}, nb::name(name), nb::is_method()));
    nb::cpp_function_def(std::forward<Func>(func), nb::scope(cls), nb::name(name), nb::is_method(), extra...);
}

// __init__ and to_dict of an error that carries one extra field: the HTTP
// status (made an integer) or the business code (kept as given). Each method
// holds the class itself for super(), so a later rebinding of the module
// attribute does not change whose base operation runs.
void add_field_operations(nb::handle cls_in, const char* field, bool as_int) {
    nb::object cls = nb::borrow(cls_in);
    add_method(
        cls, "__init__",
        [cls, field, as_int](nb::handle self, nb::handle value, nb::handle message) {
            nb::object stored = as_int ? to_int(value, field) : nb::borrow(value);
            require_exact_str(message, "message");
            super_of(cls, self).attr(TARVOK_ID("__init__"))(message);
            nb::setattr(self, field, stored);
        },
        nb::arg(field).none(), "message"_a.none());
    add_method(cls, "to_dict", [cls, field](nb::handle self) {
        nb::object out = super_of(cls, self).attr(TARVOK_ID("to_dict"))();
        require_exact_dict(out, "to_dict() result");
        out[field] = nb::getattr(self, field);
        return out;
    });
}

void define_errors(nb::module_& m) {
    nb::object base = make_error_class(m, "AsinCategoryTopError", m.attr("RemoteError"), "ASIN_BRACKEL_ERROR",
                                       "内部类目 Top ASIN 取数错误。");
    nb::object http = make_error_class(m, "AsinCategoryTopHttpError", base, "ASIN_BRACKEL_HTTP_ERROR",
                                       "内部类目 Top ASIN 取数 HTTP 错误。");
    add_field_operations(http, "status_code", true);
    nb::object business = make_error_class(m, "AsinCategoryTopBusinessError", base,
                                           "ASIN_BRACKEL_BUSINESS_ERROR", "内部类目 Top ASIN 取数业务错误。");
    add_field_operations(business, "business_code", false);
    make_error_class(m, "AsinCategoryTopBadJsonError", base, "ASIN_BRACKEL_BAD_JSON",
                     "内部类目 Top ASIN 取数响应 JSON 错误。");
}

// The binding library registers the two classes once per process; a second
// copy of the module could only borrow the first one's classes, which read
// the first module's names. Refused before anything of the new module is
// set, so the first copy stays whole.
void refuse_second_copy() {
    if (client_class_registered() || service_class_registered())
        throw std::runtime_error(std::string(kModuleName) +
                                 " is already loaded in this process and cannot be imported again: "
                                 "its classes can be registered only once per process");
}

}  // namespace

void require_exact_str_or_none(nb::handle obj, const char* param) {
    if (!obj.is_none() && !PyUnicode_CheckExact(obj.ptr())) raise_type_error(param, "str or None", obj);
}

nb::object to_int(nb::handle obj, const char* param) {
    return to_number(obj, param, is_exact_int, PyNumber_Long);
}

nb::object to_float(nb::handle obj, const char* param) {
    return to_number(obj, param, is_exact_float, PyNumber_Float);
}

nb::object error_dict(nb::handle exc) {
    PyObject* to_dict = PyObject_GetAttr(exc.ptr(), TARVOK_ID("to_dict"));
    if (!to_dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_from_indicator();
        PyErr_Clear();
        nb::dict out;
        out["code"] = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))).attr(TARVOK_ID("__name__"));
        out["message"] = str_of(exc);
        return std::move(out);
    }
    nb::object result = nb::steal(to_dict)();
    require_exact_dict(result, "to_dict() result");
    return result;
}

}  // namespace brackel

TARVOK_MODULE(brackel, "tarvok.asin_data.services.brackel", m) {
    using namespace brackel;
    refuse_second_copy();
    bind_host(m);
    bind_siblings(m);
    define_constants(m);
    define_errors(m);
    register_client_class(m);
    register_service_class(m);
    register_client_functions(m);
    register_row_functions(m);
    register_output_functions(m);
    register_document_functions(m);
    register_dataset_functions(m);
    register_enrichment_functions(m);
    m.def("_error_dict", held_by(m, &error_dict), "exc"_a.none(),
          nb::sig("def _error_dict(exc: Exception) -> dict[str, Any]"), "将异常转换为统一错误字典。");
}
