// One item's datasets: the rows of one source for one ASIN with their
// columns, preview, quality flags and diagnostics, and the readers that pick
// a source's rows and failure out of the enrichment map.
#include "brackel.hpp"

namespace brackel {

using namespace nb::literals;

namespace {

// A dataset is flagged large_sheet when it has more rows than this: 501 rows are flagged, 500 are
// not.
const Py_ssize_t kLargeSheetRows = 500;

// Both None and an empty string count as "no error".
bool blank_or_none(nb::handle value) {
    return value.is_none() || (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0);
}

// map.get(key) when that is a dictionary, else a new empty one; read twice,
// once for the test and once for the value, as the records may be mappings
// with their own get.
nb::object dict_at(nb::handle mapping, nb::handle key) {
    if (!is_dict(dict_get(mapping, key))) return nb::dict();
    return dict_get(mapping, key);
}

// Reads enrichment[source_key]["sources"][source_key]. Each missing or non-dict level becomes an
// empty dict, so a lookup that falls through yields {} rather than an error.
nb::object source_entry(nb::handle enrichment, nb::handle source_key) {
    nb::object bundle = dict_at(enrichment, source_key);
    nb::object sources = dict_at(bundle, TARVOK_ID("sources"));
    return dict_at(sources, source_key);
}

// Builds the ordered union of the keys of all rows, each converted with str and kept at its first
// appearance. For example, rows [{"a":1,"b":2},{"b":3,"c":4}] give ["a","b","c"]. A key 1 and a
// key "1" collapse into one column.
nb::object columns(nb::handle rows) {
    nb::list out;
    nb::object seen = checked(PySet_New(nullptr));
    for (nb::handle row : rows)
        for (nb::handle key : row) {
            nb::str text = str_of(key);
            int present = PySet_Contains(seen.ptr(), text.ptr());
            if (present < 0) raise_from_indicator();
            if (present) continue;
            if (PySet_Add(seen.ptr(), text.ptr()) != 0) raise_from_indicator();
            append(out, text);
        }
    return std::move(out);
}

// A missing or non-list "rows" becomes an empty list before rows_for_asin filters it. The result
// may be None or a list; any other type raises TypeError.
nb::object rows_for_source(nb::handle m, nb::handle enrichment, nb::handle source_key, nb::handle asin) {
    nb::object entry = source_entry(enrichment, source_key);
    nb::object rows =
        is_list(dict_get(entry, TARVOK_ID("rows"))) ? dict_get(entry, TARVOK_ID("rows")) : nb::list();
    nb::object picked = mod(m, TARVOK_ID("rows_for_asin"))(rows, asin);
    if (!picked.is_none() && !is_list(picked)) raise_type_error("rows_for_asin()", "list", picked);
    return picked;
}

// An error message exists only for status "failed". The first truthy of error_message and reason
// wins; for example, {"status":"failed","reason":"timeout"} gives "timeout". If neither is set,
// the message is "<key> source failed".
nb::object source_error_message(nb::handle enrichment, nb::handle source_key) {
    nb::object entry = source_entry(enrichment, source_key);
    if (!equal(dict_get(entry, TARVOK_ID("status")), TARVOK_ID("failed"))) return nb::none();
    for (PyObject* key : {TARVOK_ID("error_message"), TARVOK_ID("reason")}) {
        nb::object value = dict_get(entry, key);
        if (truthy(value)) return str_of(value);
    }
    return str_of(source_key) + nb::str(" source failed");
}

// Non-dict rows are dropped. Each kept row is a shallow copy, so later changes to the output do
// not reach the caller's dicts.
nb::object dataset(nb::handle m, nb::handle asin, nb::handle source_key, nb::handle rows,
                   nb::handle artifact_id, nb::handle source_error) {
    require_exact_str(asin, "asin");
    require_exact_str(source_key, "source_key");
    require_exact_str(artifact_id, "artifact_id");
    require_exact_str_or_none(source_error, "source_error");

    nb::list kept;
    for (nb::handle row : rows)
        if (is_dict(row)) append(kept, checked(PyDict_Copy(row.ptr())));
    Py_ssize_t count = PyList_GET_SIZE(kept.ptr());
    nb::object cols = mod(m, TARVOK_ID("_columns"))(kept);
    // The preview size comes per source from DATASET_PREVIEW_LIMITS, defaulting to 5. It becomes
    // the stop of a slice, so 12 rows with the default give the first 5.
    nb::object limit = mod(m, TARVOK_ID("DATASET_PREVIEW_LIMITS")).attr(TARVOK_ID("get"))(source_key, 5);
    nb::object preview = nb::handle(kept)[nb::slice(nb::none(), limit, nb::none())];

    nb::list diagnostics;
    nb::object diagnostic = mod(m, TARVOK_ID("diagnostic"));
    // At most one diagnostic is added: a source error takes precedence, and EMPTY_DATASET is
    // reported only when no error was given.
    if (!blank_or_none(source_error))
        append(diagnostics, diagnostic("error", "SOURCE_ERROR", source_error, "source_key"_a = source_key,
                                       "action"_a = "check_auth_or_backend_endpoint"));
    else if (count == 0)
        append(diagnostics,
               diagnostic("warning", "EMPTY_DATASET",
                          nb::borrow<nb::str>(source_key) + nb::str(" has no data rows."),
                          "source_key"_a = source_key, "action"_a = "check_source_or_date_range"));

    nb::dict quality;
    quality["empty"] = count == 0;
    quality["large_sheet"] = count > kLargeSheetRows;
    // Both encoding flags are fixed values; nothing here inspects the rows.
    quality["encoding_ok"] = true;
    quality["encoding_suspected"] = false;
    quality["has_warnings"] = PyList_GET_SIZE(diagnostics.ptr()) > 0;

    nb::dict out;
    // The id joins the ASIN and the source key with "_", as in "<asin>_listing_basic".
    out["dataset_id"] = nb::borrow<nb::str>(asin) + nb::str("_") + nb::borrow<nb::str>(source_key);
    out["source_key"] = source_key;
    out["semantic_type"] = source_key;
    out["artifact_id"] = artifact_id;
    out["row_count"] = count;
    out["column_count"] = length(cols);
    out["columns"] = cols;
    out["preview_rows"] = preview;
    out["rows"] = kept;
    out["quality"] = quality;
    out["diagnostics"] = diagnostics;
    return std::move(out);
}

// Flattens every dataset's diagnostics in dataset order, skipping datasets whose "diagnostics" is
// not a list.
nb::object collect_dataset_diagnostics(nb::handle datasets) {
    nb::list out;
    for (nb::handle ds : datasets) {
        if (!is_list(dict_get(ds, TARVOK_ID("diagnostics")))) continue;
        for (nb::handle entry : dict_get(ds, TARVOK_ID("diagnostics"))) append(out, entry);
    }
    return std::move(out);
}

}  // namespace

void register_dataset_functions(nb::module_& m) {
    m.def("_dataset", in_module(m, &dataset), nb::kw_only(), "asin"_a.none(), "source_key"_a.none(),
          "rows"_a.none(), "artifact_id"_a.none(), "source_error"_a.none() = nb::none());
    m.def("_rows_for_source", in_module(m, &rows_for_source), "enrichment"_a.none(), "source_key"_a.none(),
          "asin"_a.none());
    m.def("_source_error_message", held_by(m, &source_error_message), "enrichment"_a.none(),
          "source_key"_a.none());
    m.def("_columns", held_by(m, &columns), "rows"_a.none());
    m.def("_collect_dataset_diagnostics", held_by(m, &collect_dataset_diagnostics), "datasets"_a.none());
}

}  // namespace brackel
