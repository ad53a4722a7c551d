// The lightweight client of the platform's category Top-ASIN report-file
// endpoints, with the argument checks that run before anything is sent.
#include <cstring>

#include "brackel.hpp"

namespace brackel {

using namespace nb::literals;

namespace {

// Per-instance state of AsinCategoryTopClient. Every member is a Python object: init_client fills
// all five before the instance is constructed, and the class exposes them read-only.
struct Client {
    nb::object auth_client;
    nb::object endpoint;
    nb::object traffic_endpoint;
    nb::object http_get;
    nb::object kelm_url;
};

using ClientRef = nb::pointer_and_handle<Client>;

// The five members that GcSlots visits and clears. A member added to Client but left out of this
// array is hidden from the garbage collector, so cycles through it are not found; the array size
// has to change with it.
struct ClientMembers {
    static std::array<nb::object*, 5> of(Client& c) {
        return {&c.auth_client, &c.endpoint, &c.traffic_endpoint, &c.http_get, &c.kelm_url};
    }
};

// The date text must have the YYYY-MM-DD shape before the host parses it:
// newer interpreters' fromisoformat also takes other shapes.
nb::object parse_iso_date(nb::handle m, nb::handle text) {
    // fullmatch gives None unless the whole text fits the digits-and-dashes pattern, so text with
    // extra characters or another separator is refused here, before the host parser sees it. The
    // message copies the host's own wording for a bad isoformat string.
    if (mod(m, TARVOK_ID("_ISO_DATE_PATTERN")).attr(TARVOK_ID("fullmatch"))(text).is_none()) {
        nb::str message = nb::str("Invalid isoformat string: {!r}").format(text);
        raise_value_error(message.c_str());
    }
    return mod(m, TARVOK_ID("date")).attr(TARVOK_ID("fromisoformat"))(text);
}

// Only None or an exact empty str count as "not given". validate_date_range then skips all
// parsing, so a lone date's format goes unchecked.
bool blank_date(nb::handle value) {
    return value.is_none() || (PyUnicode_CheckExact(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0);
}

// Host comparisons let any number type through: 0 sets low, 101 sets high, and 1, 100 and 50.5 all
// pass. high is computed only when low is false. A comparison that raises, such as a str against
// an int, propagates as the host's error.
void validate_limit(nb::handle limit) {
    int low = PyObject_RichCompareBool(limit.ptr(), nb::int_(1).ptr(), Py_LT);
    if (low < 0) raise_from_indicator();
    int high = low ? 0 : PyObject_RichCompareBool(limit.ptr(), nb::int_(100).ptr(), Py_GT);
    if (high < 0) raise_from_indicator();
    if (low || high) raise_value_error("limit 必须在 1-100 之间");
}

// Type checks run first. Then, if either date is blank, nothing is parsed. Otherwise both dates
// are parsed and compared; equal dates are accepted and only start after end is refused.
void validate_date_range(nb::handle m, nb::handle date_from, nb::handle date_to) {
    require_exact_str_or_none(date_from, "date_from");
    require_exact_str_or_none(date_to, "date_to");
    if (blank_date(date_from) || blank_date(date_to)) return;
    nb::object start = parse_iso_date(m, date_from);
    nb::object end = parse_iso_date(m, date_to);
    int later = PyObject_RichCompareBool(start.ptr(), end.ptr(), Py_GT);
    if (later < 0) raise_from_indicator();
    if (later) raise_value_error("date_from 不能大于 date_to");
}

// Site-code normalisation is looked up on the module at call time. A str subclass is accepted as
// its result; anything else raises TypeError.
nb::object normalize_site(nb::handle m, nb::handle value) {
    require_exact_str(value, "value");
    nb::object code = mod(m, TARVOK_ID("_normalize_site_code"))(value);
    if (!PyUnicode_Check(code.ptr())) raise_type_error("_normalize_site_code()", "str", code);
    return code;
}

// Headers and cookies of the account's login state, with the MCP request's
// headers merged over them.
std::pair<nb::object, nb::object> request_auth(nb::handle m, const Client& self) {
    // Converting the auth result to a list lets any iterable unpack. The error messages match the
    // host's own tuple-unpacking errors for more or fewer than two values.
    nb::list pair = to_list(self.auth_client.attr(TARVOK_ID("build_request_auth"))("kelm"));
    Py_ssize_t n = PyList_GET_SIZE(pair.ptr());
    if (n > 2) raise_value_error("too many values to unpack (expected 2)");
    if (n < 2) {
        std::string message = "not enough values to unpack (expected 2, got " + std::to_string(n) + ")";
        raise_value_error(message.c_str());
    }
    nb::object headers = pair[0], cookies = pair[1];
    // The auth client's headers object is updated in place, so an MCP header with the same name
    // overrides the login header.
    headers.attr(TARVOK_ID("update"))(mod(m, TARVOK_ID("get_mcp_request_headers"))());
    return {headers, cookies};
}

// The timeout and the three error classes are read from the module on each call.
// parse_remote_response turns HTTP, business and bad-JSON failures into those classes.
nb::object get_and_parse(nb::handle m, const Client& self, nb::handle url, nb::handle params,
                         nb::handle headers, nb::handle cookies) {
    nb::object response =
        self.http_get(url, "params"_a = params, "headers"_a = headers, "cookies"_a = cookies,
                      "timeout"_a = mod(m, TARVOK_ID("DEFAULT_TIMEOUT")));
    return mod(m, TARVOK_ID("parse_remote_response"))(
        response, "http_error_cls"_a = mod(m, TARVOK_ID("AsinCategoryTopHttpError")),
        "business_error_cls"_a = mod(m, TARVOK_ID("AsinCategoryTopBusinessError")),
        "bad_json_error_cls"_a = mod(m, TARVOK_ID("AsinCategoryTopBadJsonError")));
}

// Unlike blank_date, this also accepts str subclasses.
bool non_empty_str(nb::handle value) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0;
}

// The dates go out as given, each only when it is a non-empty text.
void add_dates(nb::dict& params, nb::handle date_from, nb::handle date_to) {
    // None, an empty string or a non-str value leaves the key absent, so no date parameter is
    // sent.
    if (non_empty_str(date_from)) params["date_from"] = date_from;
    if (non_empty_str(date_to)) params["date_to"] = date_to;
}

// The keys both results open with; each request adds its own after them.
nb::dict success_head(nb::handle endpoint, nb::handle params, nb::handle rows) {
    // Dict insertion order fixes the leading keys as status, endpoint, params, row_count, rows.
    // Callers add their own keys after these.
    nb::dict result;
    result["status"] = "success";
    result["endpoint"] = endpoint;
    result["params"] = params;
    result["row_count"] = length(rows);
    result["rows"] = rows;
    return result;
}

// str.startswith of a plain str and an ASCII prefix, on the str's own data.
bool starts_with(nb::handle text, const char* prefix) {
    // The prefix must be ASCII. It is matched at position 0 against the str's own storage width,
    // with no new string built.
    Py_ssize_t m = static_cast<Py_ssize_t>(std::strlen(prefix));
    return tarvok_native::visit(text.ptr(), [&](const auto* u, Py_ssize_t n) {
        return tarvok_native::matches_at(u, n, 0, prefix, m);
    });
}

nb::object resolve_endpoint(Client& self, nb::handle endpoint) {
    nb::object chosen = truthy(endpoint) ? nb::borrow(endpoint) : self.endpoint;
    require_exact_str(chosen, "endpoint");
    nb::str text = strip(chosen);
    if (starts_with(text, "http://") || starts_with(text, "https://")) return std::move(text);
    nb::object path = starts_with(text, "/") ? nb::object(text) : nb::str("/") + text;
    return self.kelm_url + path;
}

// Every argument check runs before authentication or any request. The limit and date checks go
// through module attributes, so a rebound validator is used.
nb::object fetch(nb::handle m, ClientRef self, nb::handle category, nb::handle site, nb::handle date_from,
                 nb::handle date_to, nb::handle limit) {
    require_exact_str(category, "category");
    nb::str stripped = strip(category);
    if (PyUnicode_GET_LENGTH(stripped.ptr()) == 0) raise_value_error("category 不能为空");
    // PyNumber_Check rejects strings and None here, before _validate_limit compares the value.
    if (!PyNumber_Check(limit.ptr())) raise_type_error("limit", "an integer", limit);
    mod(m, TARVOK_ID("_validate_limit"))(limit);
    mod(m, TARVOK_ID("_validate_date_range"))("date_from"_a = date_from, "date_to"_a = date_to);
    require_exact_str(site, "site");

    auto [headers, cookies] = request_auth(m, *self.p);
    nb::dict params;
    params["category"] = stripped;
    params["site"] = mod(m, TARVOK_ID("_normalize_site"))(site);
    // The limit is converted with int(), so 10.0 is sent as 10.
    params["limit"] = to_int(limit, "limit");
    add_dates(params, date_from, date_to);

    // The endpoint is resolved through the instance attribute, so an override on a subclass is
    // used. With no argument it falls back to the default endpoint.
    nb::object url = self.h.attr(TARVOK_ID("_resolve_endpoint"))();
    nb::object payload = get_and_parse(m, *self.p, url, params, headers, cookies);
    nb::object extract = mod(m, TARVOK_ID("extract_rows"));
    // Rows come from payload["data"] when the payload is a dict with that key; otherwise the whole
    // payload goes to extract_rows.
    bool has_data = is_dict(payload) && contains(payload, TARVOK_ID("data"));
    nb::object rows = has_data ? extract(payload[nb::handle(TARVOK_ID("data"))]) : extract(payload);

    // The result records the configured endpoint, not the resolved URL.
    nb::dict result = success_head(self.p->endpoint, params, rows);
    result["raw"] = payload;
    return std::move(result);
}

// category is optional here, and a whitespace-only category means no filter. There is no limit
// parameter.
nb::object fetch_traffic(nb::handle m, ClientRef self, nb::handle category, nb::handle date_from,
                         nb::handle date_to) {
    require_exact_str_or_none(category, "category");
    nb::object category_filter = nb::none();
    if (!category.is_none()) {
        nb::str stripped = strip(category);
        if (PyUnicode_GET_LENGTH(stripped.ptr()) > 0) category_filter = stripped;
    }
    mod(m, TARVOK_ID("_validate_date_range"))("date_from"_a = date_from, "date_to"_a = date_to);

    auto [headers, cookies] = request_auth(m, *self.p);
    nb::dict params;
    if (!category_filter.is_none()) params["category"] = category_filter;
    add_dates(params, date_from, date_to);

    // The traffic endpoint is passed explicitly, so the default endpoint is not used.
    nb::object url = self.h.attr(TARVOK_ID("_resolve_endpoint"))(self.p->traffic_endpoint);
    nb::object payload = get_and_parse(m, *self.p, url, params, headers, cookies);

    // A non-dict payload or "data" value becomes an empty dict, so every later lookup yields the
    // get default instead of raising.
    nb::object data = is_dict(payload) ? dict_get(payload, TARVOK_ID("data")) : nb::none();
    if (!is_dict(data)) data = nb::dict();
    nb::list rows;
    nb::object categories = dict_get(data, TARVOK_ID("categories"));
    // Only dict entries of a list "categories" become rows; other entries are dropped without a
    // diagnostic.
    if (is_list(categories))
        for (nb::handle entry : categories)
            if (is_dict(entry)) append(rows, entry);
    nb::dict metadata;
    metadata["category_filter"] = dict_get(data, TARVOK_ID("category_filter"));
    metadata["category_total"] = dict_get(data, TARVOK_ID("category_total"));
    nb::object names = dict_get(data, TARVOK_ID("category_names"));
    // Only category_names is forced to a list. The other metadata values are passed on as
    // received.
    metadata["category_names"] = is_list(names) ? names : nb::list();
    metadata["ranking_metric"] = dict_get(data, TARVOK_ID("ranking_metric"));
    metadata["top_n"] = dict_get(data, TARVOK_ID("top_n"));

    nb::dict result = success_head(self.p->traffic_endpoint, params, rows);
    result["metadata"] = metadata;
    result["raw"] = payload;
    return std::move(result);
}

// Arguments are checked before any default object is created. Falsy auth_client and http_get
// values get a new AuthClient and httpx.get, and the base URL always passes through
// _report_files_base_url.
void init_client(nb::handle m, Client* self, nb::handle auth_client, nb::handle endpoint,
                 nb::handle traffic_endpoint, nb::handle http_get, nb::handle kelm_url) {
    require_exact_str(endpoint, "endpoint");
    require_exact_str(traffic_endpoint, "traffic_endpoint");
    require_exact_str_or_none(kelm_url, "kelm_url");
    Client ready;
    ready.auth_client = truthy(auth_client) ? nb::borrow(auth_client) : mod(m, TARVOK_ID("AuthClient"))();
    ready.endpoint = nb::borrow(endpoint);
    ready.traffic_endpoint = nb::borrow(traffic_endpoint);
    ready.http_get =
        truthy(http_get) ? nb::borrow(http_get) : mod(m, TARVOK_ID("httpx")).attr(TARVOK_ID("get"));
    nb::object root = truthy(kelm_url) ? nb::borrow(kelm_url) : mod(m, TARVOK_ID("KELM_URL"));
    ready.kelm_url = mod(m, TARVOK_ID("_report_files_base_url"))(root);
    // Building into the local first means that if any step raises, self is never constructed. The
    // placement new then moves the finished state into the instance storage.
    new (self) Client(std::move(ready));
}

}  // namespace

// True once register_client_class has run in this process.
bool client_class_registered() {
    return nb::type<Client>().is_valid();
}

void register_client_class(nb::module_& m) {
    // The endpoint defaults are the constants' values now, at class creation.
    nb::object endpoint = m.attr("DEFAULT_INTERNAL_BRACKEL_ENDPOINT");
    nb::object traffic = m.attr("DEFAULT_ALL_CATEGORY_TRAFFIC_TOP_ENDPOINT");
    nb::class_<Client>(m, "AsinCategoryTopClient", nb::type_slots(GcSlots<Client, ClientMembers>::slots()),
                       "内部类目 Top ASIN 报表文件接口的轻量客户端，复用账号现有登录态。")
        .def("__init__", in_module(m, &init_client), nb::kw_only(), "auth_client"_a.none() = nb::none(),
             "endpoint"_a.none() = endpoint, "traffic_endpoint"_a.none() = traffic,
             "http_get"_a.none() = nb::none(), "kelm_url"_a.none() = nb::none())
        .def("fetch", in_module(m, &fetch), nb::kw_only(), "category"_a.none(), "site"_a.none() = "US",
             "date_from"_a.none() = nb::none(), "date_to"_a.none() = nb::none(), "limit"_a.none() = 10)
        .def("fetch_traffic", in_module(m, &fetch_traffic), nb::kw_only(), "category"_a.none() = nb::none(),
             "date_from"_a.none() = nb::none(), "date_to"_a.none() = nb::none())
        .def("_resolve_endpoint", &resolve_endpoint, "endpoint"_a.none() = nb::none())
        .def_ro("auth_client", &Client::auth_client)
        .def_ro("endpoint", &Client::endpoint)
        .def_ro("traffic_endpoint", &Client::traffic_endpoint)
        .def_ro("http_get", &Client::http_get)
        .def_ro("kelm_url", &Client::kelm_url);
    // Keeps the class alive because its methods borrow it as their scope.
    keep_for_process<Client>();
}

void register_client_functions(nb::module_& m) {
    // The pattern allows only digits and dashes. parse_iso_date uses fullmatch with it, so the
    // whole text must fit.
    m.attr("_ISO_DATE_PATTERN") = m.attr("re").attr("compile")("[0-9]{4}-[0-9]{2}-[0-9]{2}");
    m.def("_validate_limit", held_by(m, &validate_limit), "limit"_a.none());
    m.def("_validate_date_range", in_module(m, &validate_date_range), nb::kw_only(), "date_from"_a.none(),
          "date_to"_a.none());
    m.def("_normalize_site", in_module(m, &normalize_site), "value"_a.none());
}

}  // namespace brackel
