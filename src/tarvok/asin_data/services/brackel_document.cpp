// The AI-ready document of a run: one item per Top row with an ASIN, each
// with the workbook artifact and its three datasets, then the run-wide
// diagnostics and the summary with its status.
#include "brackel.hpp"

namespace brackel {

using namespace nb::literals;

namespace {

// The fixed id every item's workbook artifact carries, and the id that datasets refer to.
const char* const kArtifactId = "internal_brackel_xlsx";
const char* const kWorkbookName = "internal-category-top-asin-data.xlsx";
const char* const kDateDefaultedMessage =
    "date_from/date_to 未完整传入，内部类目 Top 接口将使用后端默认日期范围。";

bool blank_text(nb::handle value) {
    return value.is_none() || (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0);
}

// The FileInfo's "file_path" as text, "" when it is missing or false.
nb::str file_path_text(nb::handle file_info) {
    nb::object path = dict_get(file_info, TARVOK_ID("file_path"));
    return truthy(path) ? str_of(path) : nb::str("");
}

// With no path, the artifact is marked incomplete, local_path and source_filename are "", and
// report_filename falls back to the fixed workbook name. The uri is copied whatever its value.
nb::object artifact(nb::handle m, nb::handle file_info) {
    nb::str text = file_path_text(file_info);
    bool has_path = PyUnicode_GET_LENGTH(text.ptr()) > 0;
    nb::object path = has_path ? mod(m, TARVOK_ID("Path"))(text) : nb::none();
    nb::dict out;
    out["artifact_id"] = kArtifactId;
    out["file_key"] = mod(m, TARVOK_ID("BRACKEL_FILE_KEY"));
    out["type"] = "xlsx";
    out["uri"] = dict_get(file_info, TARVOK_ID("file_url"));
    out["local_path"] = has_path ? path.attr(TARVOK_ID("as_posix"))() : nb::str("");
    out["complete"] = has_path;
    out["source_filename"] = has_path ? path.attr(TARVOK_ID("name")) : nb::str("");
    out["report_filename"] = has_path ? path.attr(TARVOK_ID("name")) : nb::str(kWorkbookName);
    return std::move(out);
}

// True as soon as any entry's level equals "error"; warnings never count.
bool has_error(nb::handle diagnostics) {
    for (nb::handle entry : diagnostics)
        if (equal(dict_get(entry, TARVOK_ID("level")), TARVOK_ID("error"))) return true;
    return false;
}

// Each item gets three datasets in fixed order: brackel (the top row alone, with no source error),
// then listing_basic and crawler_details, each with its source's rows and failure message.
nb::object build_item(nb::handle m, nb::handle top_row, nb::handle enrichment, nb::handle default_site,
                      nb::handle site_by_asin, nb::handle artifact_in) {
    require_exact_dict(top_row, "top_row");
    require_exact_str(default_site, "default_site");
    require_exact_dict(artifact_in, "artifact");
    nb::object asin = mod(m, TARVOK_ID("_row_asin"))(top_row);
    nb::object rows_for_source = mod(m, TARVOK_ID("_rows_for_source"));
    nb::object listing_rows = rows_for_source(enrichment, "listing_basic", asin);
    nb::object crawler_rows = rows_for_source(enrichment, "crawler_details", asin);
    nb::object raw_id = dict_get(artifact_in, TARVOK_ID("artifact_id"));
    nb::str artifact_id = truthy(raw_id) ? str_of(raw_id) : nb::str("");

    nb::object dataset = mod(m, TARVOK_ID("_dataset"));
    nb::object error_message = mod(m, TARVOK_ID("_source_error_message"));
    nb::list top_rows;
    append(top_rows, top_row);
    nb::list datasets;
    append(datasets, dataset("asin"_a = asin, "source_key"_a = "brackel", "rows"_a = top_rows,
                             "artifact_id"_a = artifact_id));
    append(datasets, dataset("asin"_a = asin, "source_key"_a = "listing_basic", "rows"_a = listing_rows,
                             "artifact_id"_a = artifact_id,
                             "source_error"_a = error_message(enrichment, "listing_basic")));
    append(datasets, dataset("asin"_a = asin, "source_key"_a = "crawler_details", "rows"_a = crawler_rows,
                             "artifact_id"_a = artifact_id,
                             "source_error"_a = error_message(enrichment, "crawler_details")));
    nb::object diagnostics = mod(m, TARVOK_ID("_collect_dataset_diagnostics"))(datasets);

    nb::object site = dict_get(site_by_asin, asin);
    nb::list artifacts;
    // Each item gets its own copy of the shared artifact dict, so changing one item's artifact
    // leaves the others unchanged.
    append(artifacts, checked(PyDict_Copy(artifact_in.ptr())));

    nb::dict item;
    item["asin"] = asin;
    // A truthy per-ASIN site overrides the run's default site.
    item["site"] = truthy(site) ? site : nb::borrow(default_site);
    // Only error-level diagnostics fail an item; an EMPTY_DATASET warning alone leaves it
    // "success".
    item["status"] = truthy(mod(m, TARVOK_ID("_has_error"))(diagnostics)) ? "failed" : "success";
    item["rank"] = mod(m, TARVOK_ID("_first_present"))(top_row, "排名", "sales_rank", "rank");
    item["artifacts"] = artifacts;
    item["datasets"] = datasets;
    item["diagnostics"] = diagnostics;
    return std::move(item);
}

// A DATE_RANGE_DEFAULTED warning comes first when either date is blank. Then every item's
// diagnostics follow in item order, so each one appears both in its item and in this list.
nb::object global_diagnostics(nb::handle m, nb::handle items, nb::handle date_from, nb::handle date_to) {
    require_exact_str_or_none(date_from, "date_from");
    require_exact_str_or_none(date_to, "date_to");
    nb::list out;
    if (blank_text(date_from) || blank_text(date_to))
        append(out, mod(m, TARVOK_ID("diagnostic"))("warning", "DATE_RANGE_DEFAULTED", kDateDefaultedMessage,
                                                    "action"_a = "pass_date_from_and_date_to"));
    for (nb::handle item : items) {
        if (!is_list(dict_get(item, TARVOK_ID("diagnostics")))) continue;
        for (nb::handle entry : dict_get(item, TARVOK_ID("diagnostics"))) append(out, entry);
    }
    return std::move(out);
}

// top_count 0 gives "empty" whatever failed_asins holds. With 10 top rows, 3 failures give
// "partial" and 10 give "failed". Because top_count counts every top row, 10 rows of which only 8
// have an ASIN, with all 8 failed, still give "partial".
nb::object summary_status(nb::handle top_count_in, nb::handle failed_asins) {
    nb::object top_count = to_int(top_count_in, "top_count");
    if (equal(top_count, nb::int_(0))) return nb::str("empty");
    if (!truthy(failed_asins)) return nb::str("success");
    int fewer = PyObject_RichCompareBool(nb::int_(length(failed_asins)).ptr(), top_count.ptr(), Py_LT);
    if (fewer < 0) raise_from_indicator();
    return nb::str(fewer ? "partial" : "failed");
}

// Counts the keys of ENRICH_SOURCE_KEYS whose source has a failure message. It is counted once per
// run, not per item.
Py_ssize_t source_error_count(nb::handle m, nb::handle enrichment) {
    nb::object error_message = mod(m, TARVOK_ID("_source_error_message"));
    Py_ssize_t count = 0;
    for (nb::handle key : mod(m, TARVOK_ID("ENRICH_SOURCE_KEYS")))
        if (truthy(error_message(enrichment, key))) ++count;
    return count;
}

// Only exact types are accepted for the text arguments. limit and elapsed_seconds are converted
// with int() and float() before anything is built.
nb::object build_document(nb::handle m, nb::handle category, nb::handle date_from, nb::handle date_to,
                          nb::handle limit_in, nb::handle site, nb::handle run_id, nb::handle enrichment,
                          nb::handle top_rows, nb::handle asins, nb::handle site_by_asin,
                          nb::handle file_info, nb::handle elapsed_in) {
    require_exact_str(category, "category");
    require_exact_str_or_none(date_from, "date_from");
    require_exact_str_or_none(date_to, "date_to");
    nb::object limit = to_int(limit_in, "limit");
    require_exact_str(site, "site");
    require_exact_str(run_id, "run_id");
    nb::object elapsed = to_float(elapsed_in, "elapsed_seconds");

    nb::object the_artifact = mod(m, TARVOK_ID("_artifact"))("file_info"_a = file_info);
    nb::object row_asin = mod(m, TARVOK_ID("_row_asin"));
    nb::object build = mod(m, TARVOK_ID("_build_item"));
    nb::list items;
    // Top rows without an ASIN produce no item, but they still count in top_count below.
    for (nb::handle row : top_rows) {
        if (!truthy(row_asin(row))) continue;
        append(items, build("top_row"_a = row, "enrichment"_a = enrichment, "default_site"_a = site,
                            "site_by_asin"_a = site_by_asin, "artifact"_a = the_artifact));
    }
    nb::object diagnostics = mod(m, TARVOK_ID("_global_diagnostics"))(
        "items"_a = items, "date_from"_a = date_from, "date_to"_a = date_to);
    // Any status other than "success" puts the item's ASIN, as text, in the failed list.
    nb::list failed;
    for (nb::handle item : items)
        if (!equal(dict_get(item, TARVOK_ID("status")), TARVOK_ID("success")))
            append(failed, str_of(dict_get(item, TARVOK_ID("asin"))));

    nb::dict request;
    request["category"] = category;
    request["date_from"] = date_from;
    request["date_to"] = date_to;
    request["limit"] = limit;
    request["site"] = site;
    request["run_id"] = run_id;
    nb::dict metadata;
    metadata["protocol"] = mod(m, TARVOK_ID("PROTOCOL"));
    metadata["protocol_version"] = mod(m, TARVOK_ID("PROTOCOL_VERSION"));
    metadata["tool"] = "asin_data_brackel";
    metadata["data_scope"] = mod(m, TARVOK_ID("BRACKEL_DATA_SCOPE"));
    metadata["site"] = site;
    metadata["request"] = request;

    nb::str path_text = file_path_text(file_info);
    nb::dict run;
    run["run_id"] = run_id;
    // With no file path this is Path("").parent, which is ".".
    run["output_dir"] = str_of(mod(m, TARVOK_ID("Path"))(path_text).attr(TARVOK_ID("parent")));
    // Rounded to three decimals with the host's round, so 1.23456 becomes 1.235.
    run["elapsed_seconds"] =
        checked(PyImport_Import(TARVOK_ID("builtins"))).attr(TARVOK_ID("round"))(elapsed, 3);
    run["cache_hit"] = false;

    Py_ssize_t top_count = length(top_rows);
    // input_count and asin_count both come from the asins argument, not from the number of items
    // built.
    Py_ssize_t asin_count = length(asins);
    nb::dict summary;
    summary["status"] =
        mod(m, TARVOK_ID("_summary_status"))("top_count"_a = top_count, "failed_asins"_a = failed);
    summary["category"] = category;
    summary["input_count"] = asin_count;
    summary["asin_count"] = asin_count;
    summary["top_count"] = top_count;
    summary["source_error_count"] = mod(m, TARVOK_ID("_source_error_count"))(enrichment);
    summary["failed_asin_count"] = PyList_GET_SIZE(failed.ptr());
    summary["failed_asins"] = failed;
    // Uses the same truthiness test as artifact's "complete" flag, so the count is 1 exactly when
    // the artifact is complete.
    summary["artifact_count"] = truthy(dict_get(file_info, TARVOK_ID("file_path"))) ? 1 : 0;

    nb::dict document;
    document["success"] = true;
    document["metadata"] = metadata;
    document["run"] = run;
    document["summary"] = summary;
    document["items"] = items;
    document["diagnostics"] = diagnostics;
    document["deprecated_fields"] = mod(m, TARVOK_ID("DEPRECATED_FIELDS"));
    document["preferred_fields"] = mod(m, TARVOK_ID("PREFERRED_FIELDS"));
    return std::move(document);
}

}  // namespace

void register_document_functions(nb::module_& m) {
    m.def("_build_ai_ready_document", in_module(m, &build_document), nb::kw_only(), "category"_a.none(),
          "date_from"_a.none(), "date_to"_a.none(), "limit"_a.none(), "site"_a.none(), "run_id"_a.none(),
          "enrichment"_a.none(), "top_rows"_a.none(), "asins"_a.none(), "site_by_asin"_a.none(),
          "file_info"_a.none(), "elapsed_seconds"_a.none());
    // The helpers are registered as module attributes because build_document and build_item look
    // each one up by name at call time.
    m.def("_build_item", in_module(m, &build_item), nb::kw_only(), "top_row"_a.none(), "enrichment"_a.none(),
          "default_site"_a.none(), "site_by_asin"_a.none(), "artifact"_a.none());
    m.def("_artifact", in_module(m, &artifact), nb::kw_only(), "file_info"_a.none());
    m.def("_global_diagnostics", in_module(m, &global_diagnostics), nb::kw_only(), "items"_a.none(),
          "date_from"_a.none(), "date_to"_a.none());
    m.def("_summary_status", held_by(m, &summary_status), nb::kw_only(), "top_count"_a.none(),
          "failed_asins"_a.none());
    m.def("_source_error_count", in_module(m, &source_error_count), "enrichment"_a.none());
    m.def("_has_error", held_by(m, &has_error), "diagnostics"_a.none());
}

}  // namespace brackel
