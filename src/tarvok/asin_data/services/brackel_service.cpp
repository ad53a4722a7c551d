// The category-top service pipeline: one run fetches the Top rows, enriches
// their ASINs from two sources at once, builds the document, writes the
// workbook and the JSON document, uploads the workbook and answers.
#include "brackel.hpp"

namespace brackel {

using namespace nb::literals;

namespace {

// These values go into every workbook upload: purpose and folder as keyword arguments, and the
// source string inside the metadata.
const char* const kWorkbookUploadPurpose = "asin_data_brackel_xlsx";
const char* const kUploadFolder = "asin-data";
const char* const kUploadSource = "asin-data category-top";

// Holds the three collaborators: the Top client is one object used for every run, while the other
// two are factories called for a fresh client on each use.
struct Service {
    nb::object top_client;
    nb::object bi_report_data_client_factory;
    nb::object file_upload_client_factory;
};

using ServiceRef = nb::pointer_and_handle<Service>;

// Lists every object field of Service for the GcSlots used in the class registration; a new object
// field must be added here as well.
struct ServiceMembers {
    static std::array<nb::object*, 3> of(Service& s) {
        return {&s.top_client, &s.bi_report_data_client_factory, &s.file_upload_client_factory};
    }
};

nb::object perf_counter(nb::handle m) {
    return mod(m, TARVOK_ID("time")).attr(TARVOK_ID("perf_counter"))();
}

// A skipped or failed bundle: the source's entry, under a bundle that repeats
// the run's ASINs.
nb::dict bundle(const char* status, nb::handle asins, nb::handle source_key, nb::dict entry) {
    nb::list own = to_list(asins);  // each bundle gets its own list
    nb::dict sources;
    sources[source_key] = entry;
    // count is the length of the copied list, so it always matches the asins stored beside it.
    nb::dict out;
    out["status"] = status;
    out["asins"] = own;
    out["count"] = PyList_GET_SIZE(own.ptr());
    out["sources"] = sources;
    return out;
}

// Used when enrichment is off or there are no ASINs: each key in ENRICH_SOURCE_KEYS gets a skipped
// bundle that holds a zero-row entry for that key alone.
nb::object empty_enrichment(nb::handle m, nb::handle asins) {
    nb::dict map;
    for (nb::handle key : mod(m, TARVOK_ID("ENRICH_SOURCE_KEYS"))) {
        nb::dict entry;
        entry["key"] = key;
        entry["status"] = "skipped";
        entry["row_count"] = 0;
        entry["rows"] = nb::list();
        map[key] = bundle("skipped", asins, key, entry);
    }
    return std::move(map);
}

// Unlike a skipped entry, a failed entry also carries raw as None, the structured error from
// _error_dict, and the exception's text.
nb::object failed_bundle(nb::handle m, nb::handle source_key, nb::handle asins, nb::handle exc) {
    nb::object error = mod(m, TARVOK_ID("_error_dict"))(exc);
    nb::dict entry;
    entry["key"] = source_key;
    entry["status"] = "failed";
    entry["row_count"] = 0;
    entry["rows"] = nb::list();
    entry["raw"] = nb::none();
    entry["error"] = error;
    entry["error_message"] = str_of(exc);
    return bundle("failed", asins, source_key, entry);
}

nb::object fetch_one_source(nb::handle m, ServiceRef self, nb::handle source_key, nb::handle asins,
                            nb::handle date_from, nb::handle date_to, nb::handle site_by_asin,
                            nb::handle listing_account_type_by_asin, nb::handle default_site) {
    nb::object failure;
    try {
        // The client is made inside the try, so a factory that raises is reported as this source's
        // failure, just like a failing fetch.
        nb::object client = self.p->bi_report_data_client_factory();
        // Only the listing_basic source receives the account-type map; every other source is
        // passed None for it.
        bool listing = equal(source_key, TARVOK_ID("listing_basic"));
        nb::object result = client.attr(TARVOK_ID("fetch"))(
            "asins"_a = asins, "start_date"_a = date_from, "end_date"_a = date_to,
            "source_keys"_a = nb::make_tuple(source_key), "site_by_asin"_a = site_by_asin,
            "listing_account_type_by_asin"_a =
                listing ? nb::borrow(listing_account_type_by_asin) : nb::none(),
            "default_site"_a = default_site);
        // None or a dict is handed back untouched; any other result becomes a TypeError instance
        // that is turned into a failed bundle and is never raised.
        if (result.is_none() || is_dict(result)) return result;
        nb::str message = nb::str("enrichment client fetch() must return dict or None, not {}")
                              .format(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(result.ptr())))
                                          .attr(TARVOK_ID("__name__")));
        failure = nb::handle(PyExc_TypeError)(message);
    } catch (nb::python_error& e) {
        // Only the ordinary family is a source failure; an interrupt or an
        // exit request ends the run.
        if (!e.matches(PyExc_Exception)) throw;
        failure = nb::borrow(e.value());
    }
    // Reached only when failure is set, so one failing source yields a failed bundle while the
    // other source's result stands.
    return failed_bundle(m, source_key, asins, failure);
}

nb::object fetch_enrichment(nb::handle m, ServiceRef self, nb::handle asins, nb::handle date_from,
                            nb::handle date_to, nb::handle site_by_asin,
                            nb::handle listing_account_type_by_asin, nb::handle default_site) {
    nb::object keys = mod(m, TARVOK_ID("ENRICH_SOURCE_KEYS"));
    nb::object pool = mod(m, TARVOK_ID("ThreadPoolExecutor"))("max_workers"_a = 2);
    nb::dict map;
    try {
        // The task is looked up on the Python object, so each worker runs _fetch_one_source as
        // Python sees it, including any override.
        nb::object task = self.h.attr(TARVOK_ID("_fetch_one_source"));
        nb::dict futures;
        // Both tasks are submitted before any result is awaited, so the two
        // sources run at the same time.
        for (nb::handle key : keys)
            futures[key] = pool.attr(TARVOK_ID("submit"))(
                task, "source_key"_a = key, "asins"_a = asins, "date_from"_a = date_from,
                "date_to"_a = date_to, "site_by_asin"_a = site_by_asin,
                "listing_account_type_by_asin"_a = listing_account_type_by_asin,
                "default_site"_a = default_site);
        // Results are collected in key order; with the shown _fetch_one_source, only exceptions
        // outside the Exception family can come out of result() and end the run.
        for (nb::handle key : keys) map[key] = futures[key].attr(TARVOK_ID("result"))();
    } catch (...) {
        // Like leaving a `with` block: no worker outlives the call.
        tarvok_native::call_quietly(pool, TARVOK_ID("shutdown"), nb::handle(Py_True));
        throw;
    }
    // On success the pool is shut down waiting for its workers, which have already finished
    // because each result was awaited.
    pool.attr(TARVOK_ID("shutdown"))("wait"_a = true);
    return std::move(map);
}

// A Top response whose rows are missing or not a list is read as having no rows, so later steps
// always get a list.
nb::object rows_of(nb::handle top) {
    if (is_list(dict_get(top, TARVOK_ID("rows")))) return dict_get(top, TARVOK_ID("rows"));
    return nb::list();
}

// Uploads the written workbook with public set to the string "1" and returns the client's result,
// whose url and raw attributes write_run reads.
nb::object upload_workbook(Service& self, nb::handle workbook_path, nb::handle file_name, nb::handle run_id,
                           nb::handle category, nb::handle date_from, nb::handle date_to, nb::handle limit) {
    nb::object client = self.file_upload_client_factory();
    nb::dict metadata;
    metadata["run_id"] = run_id;
    metadata["category"] = category;
    metadata["date_from"] = date_from;
    metadata["date_to"] = date_to;
    metadata["limit"] = limit;
    metadata["source"] = kUploadSource;
    return client.attr(TARVOK_ID("upload"))(workbook_path, "purpose"_a = kWorkbookUploadPurpose,
                                            "folder"_a = kUploadFolder, "public"_a = "1",
                                            "filename"_a = file_name, "metadata"_a = metadata);
}

// What a run holds once its requests are done, for the steps that write it.
struct Gathered {
    // Every field is set in run before write_run is called; run_id may first be replaced by the
    // reserved, possibly suffixed id.
    nb::object start, category, date_from, date_to, limit, site, output_dir, run_id, upload, return_content;
    nb::object enrichment, top_rows, asins, site_by_asin;
};

// From the run's paths to its response, once the run id is settled.
nb::object write_run(nb::handle m, Service& svc, const Gathered& run) {
    const nb::object &category = run.category, &date_from = run.date_from, &date_to = run.date_to,
                     &limit = run.limit, &output_dir = run.output_dir, &run_id = run.run_id;
    nb::object workbook_path =
        mod(m, TARVOK_ID("_workbook_path"))("output_dir"_a = output_dir, "run_id"_a = run_id);
    nb::object document_path =
        mod(m, TARVOK_ID("_document_path"))("output_dir"_a = output_dir, "run_id"_a = run_id);
    nb::dict file_info;
    file_info["file_path"] = workbook_path.attr(TARVOK_ID("as_posix"))();
    file_info["file_name"] = workbook_path.attr(TARVOK_ID("name"));

    // Elapsed time is taken before the workbook is written and uploaded, so it covers only the
    // validation, fetching and enrichment.
    nb::object elapsed = perf_counter(m) - run.start;
    nb::object document = mod(m, TARVOK_ID("_build_ai_ready_document"))(
        "category"_a = category, "date_from"_a = date_from, "date_to"_a = date_to, "limit"_a = limit,
        "site"_a = run.site, "run_id"_a = run_id, "enrichment"_a = run.enrichment,
        "top_rows"_a = run.top_rows, "asins"_a = run.asins, "site_by_asin"_a = run.site_by_asin,
        "file_info"_a = file_info, "elapsed_seconds"_a = elapsed);

    // The workbook is written before the upload because the upload reads it from workbook_path.
    mod(m, TARVOK_ID("write_brackel_workbook"))(workbook_path, document);

    if (truthy(run.upload)) {
        nb::object result = upload_workbook(svc, workbook_path, file_info["file_name"], run_id, category,
                                            date_from, date_to, limit);
        file_info["file_url"] = result.attr(TARVOK_ID("url"));
        nb::dict info;
        info["url"] = result.attr(TARVOK_ID("url"));
        info["raw"] = result.attr(TARVOK_ID("raw"));
        file_info["upload"] = info;
        // Puts the uploaded URL into the document's matching artifacts before the JSON file is
        // written.
        mod(m, TARVOK_ID("_attach_file_url"))(document, file_info);
    }
    // Held before the document is read: its own operations may change file_info.
    nb::object url = dict_get(file_info, TARVOK_ID("file_url"));
    // Without an upload there is no file_url, so the summary gets None; the document must already
    // contain a summary mapping.
    document["summary"]["file_url"] = url;

    // The JSON document is written last, so the file on disk includes the summary URL and any
    // attached artifact URLs.
    mod(m, TARVOK_ID("_write_document"))(document, "path"_a = document_path);
    if (truthy(run.return_content)) return document;
    // The compact response is a JSON round-trip copy with the dataset rows removed; the full
    // document stays on disk.
    return mod(m, TARVOK_ID("_compact_response"))(document);
}

nb::object run(nb::handle m, ServiceRef self, nb::handle category_in, nb::handle date_from,
               nb::handle date_to, nb::handle limit_in, nb::handle site_in, nb::handle output_dir,
               nb::handle run_id_in, nb::handle upload, nb::handle enrich, nb::handle return_content) {
    Gathered run;
    run.start = perf_counter(m);
    // Every argument is checked before any request is made, so a bad argument fails the run
    // without network calls or files.
    require_exact_str(category_in, "category");
    require_exact_str_or_none(date_from, "date_from");
    require_exact_str_or_none(date_to, "date_to");
    run.limit = to_int(limit_in, "limit");
    require_exact_str(output_dir, "output_dir");
    require_exact_str_or_none(run_id_in, "run_id");
    require_exact_str(site_in, "site");
    run.date_from = nb::borrow(date_from);
    run.date_to = nb::borrow(date_to);
    run.output_dir = nb::borrow(output_dir);
    run.upload = nb::borrow(upload);
    run.return_content = nb::borrow(return_content);

    run.category = strip(category_in);
    run.site = mod(m, TARVOK_ID("_normalize_site"))(site_in);
    // An empty string is treated like None and gets a default id; for example, category "Home &
    // Kitchen" gives "asin-data-category-top-home-kitchen-" followed by a seconds stamp.
    bool default_id = run_id_in.is_none() || PyUnicode_GET_LENGTH(run_id_in.ptr()) == 0;
    if (default_id) {
        run.run_id = mod(m, TARVOK_ID("_default_run_id"))(run.category);
    } else {
        mod(m, TARVOK_ID("_validate_run_id"))(run_id_in);
        run.run_id = nb::borrow(run_id_in);
    }

    Service& svc = *self.p;
    nb::object top = svc.top_client.attr(TARVOK_ID("fetch"))(
        "category"_a = run.category, "date_from"_a = date_from, "date_to"_a = date_to, "limit"_a = run.limit);
    run.top_rows = rows_of(top);

    // The ASIN list, the site map and the account-type map are all built from the same Top rows
    // through the module-level functions.
    run.asins = mod(m, TARVOK_ID("_top_asins"))(run.top_rows);
    run.site_by_asin = mod(m, TARVOK_ID("_site_by_asin"))(run.top_rows, "default_site"_a = run.site);
    nb::object account_types = mod(m, TARVOK_ID("_listing_account_type_by_asin"))(run.top_rows);

    // Enrichment is called through the Python object, so an override of _fetch_enrichment is used;
    // an empty ASIN list skips it even when enrich is true.
    if (truthy(enrich) && length(run.asins) > 0)
        run.enrichment = self.h.attr(TARVOK_ID("_fetch_enrichment"))(
            "asins"_a = run.asins, "date_from"_a = date_from, "date_to"_a = date_to,
            "site_by_asin"_a = run.site_by_asin, "listing_account_type_by_asin"_a = account_types,
            "default_site"_a = run.site);
    else
        run.enrichment = mod(m, TARVOK_ID("_empty_enrichment"))(run.asins);

    // A default id's directory is taken only now, after the checks and the
    // requests that may still fail the run; a caller's own id is used as
    // given, and a later run with it replaces these files.
    if (!default_id) return write_run(m, svc, run);
    // The reserved id may carry a suffix, such as "-2" when the plain name is taken, and write_run
    // then names the files after it.
    run.run_id = reserve_run_directory(m, output_dir, run.run_id);
    try {
        return write_run(m, svc, run);
    } catch (...) {
        // A run that wrote nothing leaves no directory behind.
        drop_empty_run_directory(m, output_dir, run.run_id);
        throw;
    }
}

// Falsy arguments select the defaults: the Top client is constructed once here, while the two
// factories are stored uncalled and called on each use.
void init_service(nb::handle m, Service* self, nb::handle top_client, nb::handle bi_factory,
                  nb::handle upload_factory) {
    Service ready;
    ready.top_client =
        truthy(top_client) ? nb::borrow(top_client) : mod(m, TARVOK_ID("AsinCategoryTopClient"))();
    ready.bi_report_data_client_factory =
        truthy(bi_factory) ? nb::borrow(bi_factory) : mod(m, TARVOK_ID("AsinBiReportDataClient"));
    ready.file_upload_client_factory =
        truthy(upload_factory) ? nb::borrow(upload_factory) : mod(m, TARVOK_ID("FileUploadClient"));
    // The members are built in a local first, so if a default lookup or constructor raises,
    // nothing has been placed into self.
    new (self) Service(std::move(ready));
}

}  // namespace

// Reports whether Service has been bound as a Python type, which register_service_class does.
bool service_class_registered() {
    return nb::type<Service>().is_valid();
}

// run, _fetch_enrichment and _fetch_one_source all take keyword arguments only; run defaults to
// limit 10, site "US" and output_dir "output/asin-data", with upload and enrich on and
// return_content off.
void register_service_class(nb::module_& m) {
    nb::class_<Service>(m, "AsinCategoryTopService",
                        nb::type_slots(GcSlots<Service, ServiceMembers>::slots()),
                        "单文件类目 Top ASIN 数据服务：Top 取数、并行补充、AI-ready 文档、工作簿与上传。")
        .def("__init__", in_module(m, &init_service), nb::kw_only(), "top_client"_a.none() = nb::none(),
             "bi_report_data_client_factory"_a.none() = nb::none(),
             "file_upload_client_factory"_a.none() = nb::none())
        .def("run", in_module(m, &run), nb::kw_only(), "category"_a.none(), "date_from"_a.none() = nb::none(),
             "date_to"_a.none() = nb::none(), "limit"_a.none() = 10, "site"_a.none() = "US",
             "output_dir"_a.none() = "output/asin-data", "run_id"_a.none() = nb::none(),
             "upload"_a.none() = true, "enrich"_a.none() = true, "return_content"_a.none() = false)
        .def("_fetch_enrichment", in_module(m, &fetch_enrichment), nb::kw_only(), "asins"_a.none(),
             "date_from"_a.none(), "date_to"_a.none(), "site_by_asin"_a.none(),
             "listing_account_type_by_asin"_a.none(), "default_site"_a.none())
        .def("_fetch_one_source", in_module(m, &fetch_one_source), nb::kw_only(), "source_key"_a.none(),
             "asins"_a.none(), "date_from"_a.none(), "date_to"_a.none(), "site_by_asin"_a.none(),
             "listing_account_type_by_asin"_a.none(), "default_site"_a.none())
        .def_ro("_top_client", &Service::top_client)
        .def_ro("_bi_report_data_client_factory", &Service::bi_report_data_client_factory)
        .def_ro("_file_upload_client_factory", &Service::file_upload_client_factory);
    keep_for_process<Service>();
}

// Exposed on the module because run reaches _empty_enrichment through it rather than calling the
// C++ function directly.
void register_enrichment_functions(nb::module_& m) {
    m.def("_empty_enrichment", in_module(m, &empty_enrichment), "asins"_a.none());
}

}  // namespace brackel
