"""The AI-ready document builder and its dataset records."""

from __future__ import annotations

import pytest

from tarvok.asin_data.services import brackel
from tarvok.asin_data.services import ai_response

FILE_INFO = {"file_path": "out/r1/internal-category-top-asin-data.xlsx",
             "file_name": "internal-category-top-asin-data.xlsx"}


def failed(key, **entry):
    return {"status": "failed", "sources": {key: {"key": key, "status": "failed", **entry}}}


def ok(key, rows):
    return {"status": "success", "sources": {key: {"key": key, "status": "success", "rows": rows}}}


def build(rows, enrichment=None, **kwargs):
    args = dict(category="c", date_from="2024-01-01", date_to="2024-01-31", limit=10, site="US", run_id="r1",
                enrichment=enrichment if enrichment is not None else brackel._empty_enrichment([]),
                top_rows=rows, asins=brackel._top_asins(rows),
                site_by_asin=brackel._site_by_asin(rows, default_site="US"), file_info=FILE_INFO,
                elapsed_seconds=0.5)
    args.update(kwargs)
    return brackel._build_ai_ready_document(**args)


def test_no_rows():
    doc = build([])
    s = doc["summary"]
    assert (doc["items"], s["failed_asins"], s["status"]) == ([], [], "empty")
    assert (s["top_count"], s["input_count"], s["asin_count"], s["artifact_count"]) == (0, 0, 0, 1)
    assert "file_url" not in s


def test_document_records_and_shared_values():
    doc = build([{"ASIN": "B0TESTA001", "rank": 2}], elapsed_seconds=1.23456, limit=7.0)
    assert doc["metadata"]["protocol"] is ai_response.PROTOCOL
    assert doc["deprecated_fields"] is ai_response.DEPRECATED_FIELDS
    assert doc["preferred_fields"] is ai_response.PREFERRED_FIELDS
    assert list(doc["metadata"]) == ["protocol", "protocol_version", "tool", "data_scope", "site", "request"]
    assert doc["metadata"]["request"]["limit"] == 7 and type(doc["metadata"]["request"]["limit"]) is int
    assert doc["run"] == {"run_id": "r1", "output_dir": "out/r1", "elapsed_seconds": 1.235, "cache_hit": False}
    assert list(doc["summary"]) == ["status", "category", "input_count", "asin_count", "top_count",
                                    "source_error_count", "failed_asin_count", "failed_asins", "artifact_count"]
    (item,) = doc["items"]
    assert list(item) == ["asin", "site", "status", "rank", "artifacts", "datasets", "diagnostics"]
    assert item["artifacts"][0] == {
        "artifact_id": "internal_brackel_xlsx", "file_key": "brackel_xlsx", "type": "xlsx", "uri": None,
        "local_path": "out/r1/internal-category-top-asin-data.xlsx", "complete": True,
        "source_filename": "internal-category-top-asin-data.xlsx",
        "report_filename": "internal-category-top-asin-data.xlsx"}


def test_without_a_file_path():
    doc = build([{"ASIN": "B0TESTA001"}], file_info={})
    assert doc["run"]["output_dir"] == "."
    assert doc["summary"]["artifact_count"] == 0
    artifact = doc["items"][0]["artifacts"][0]
    assert (artifact["local_path"], artifact["complete"], artifact["source_filename"],
            artifact["report_filename"]) == ("", False, "", "internal-category-top-asin-data.xlsx")


@pytest.mark.parametrize(
    "date_from, date_to, defaulted",
    [("2024-01-01", None, True), ("2024-01-01", "", True), (None, None, True), ("2024-01-01", "2024-01-02", False)],
)
def test_date_range_defaulted(date_from, date_to, defaulted):
    doc = build([], date_from=date_from, date_to=date_to)
    first = doc["diagnostics"][0] if doc["diagnostics"] else None
    if defaulted:
        assert first == {"level": "warning", "code": "DATE_RANGE_DEFAULTED",
                         "message": "date_from/date_to 未完整传入，内部类目 Top 接口将使用后端默认日期范围。",
                         "action": "pass_date_from_and_date_to"}
    else:
        assert first is None


def test_failed_listing_source_fails_every_item():
    rows = [{"ASIN": "B0TESTA001"}, {"ASIN": "B0TESTB002"}]
    enrichment = {"listing_basic": failed("listing_basic", error_message="auth expired"),
                  "crawler_details": ok("crawler_details", [{"asin": "B0TESTA001", "r": 1}])}
    doc = build(rows, enrichment)
    assert doc["summary"]["status"] == "failed" and doc["summary"]["source_error_count"] == 1
    assert doc["summary"]["failed_asins"] == ["B0TESTA001", "B0TESTB002"]
    for item in doc["items"]:
        assert item["status"] == "failed"
        assert item["diagnostics"][0]["code"] == "SOURCE_ERROR"
    # the document-wide list holds the items' very entries, in item order
    codes = [(d["code"], d["source_key"]) for d in doc["diagnostics"]]
    assert codes == [("SOURCE_ERROR", "listing_basic"), ("SOURCE_ERROR", "listing_basic"),
                     ("EMPTY_DATASET", "crawler_details")]
    assert doc["diagnostics"][0] is doc["items"][0]["diagnostics"][0]


def test_item_site_and_independent_artifacts():
    rows = [{"ASIN": "B0TESTA001"}, {"ASIN": "B0TESTB002"}]
    doc = build(rows, site="JP", site_by_asin={"B0TESTA001": "", "B0TESTB002": "DE"})
    assert [item["site"] for item in doc["items"]] == ["JP", "DE"]
    doc["items"][0]["artifacts"][0]["uri"] = "changed"
    assert doc["items"][1]["artifacts"][0]["uri"] is None


@pytest.mark.parametrize(
    "entry, message",
    [
        ({"status": "failed", "error_message": "", "reason": "quota"}, "quota"),
        ({"status": "failed"}, "crawler_details source failed"),
        ({"status": "failed", "error_message": 503}, "503"),
        ({"status": "failed", "error_message": {"a": 1}}, "{'a': 1}"),
        ({"status": "skipped", "error_message": "x"}, None),
        ({"status": "success", "error_message": "x"}, None),
        ({"error_message": "x"}, None),
    ],
)
def test_source_error_message(entry, message):
    enrichment = {"crawler_details": {"sources": {"crawler_details": entry}}}
    assert brackel._source_error_message(enrichment, "crawler_details") == message


@pytest.mark.parametrize(
    "enrichment",
    [{}, {"listing_basic": None}, {"listing_basic": []}, {"listing_basic": {"sources": []}},
     {"listing_basic": {"sources": {"listing_basic": "x"}}},
     {"listing_basic": {"sources": {"listing_basic": {"rows": "not a list"}}}}],
)
def test_malformed_enrichment_reads_as_empty(enrichment):
    assert brackel._rows_for_source(enrichment, "listing_basic", "B0TESTA001") == []
    assert brackel._source_error_message(enrichment, "listing_basic") is None


def test_failed_bundle_dataset():
    bundle = {"status": "failed", "sources": {"listing_basic": {"key": "listing_basic", "status": "failed",
                                                                "rows": [], "raw": None, "error": {},
                                                                "error_message": "boom"}}}
    item = brackel._build_item(top_row={"ASIN": "B0TESTA001"}, enrichment={"listing_basic": bundle},
                               default_site="US", site_by_asin={}, artifact={"artifact_id": "a"})
    ds = item["datasets"][1]
    assert ds["diagnostics"] == [{"level": "error", "code": "SOURCE_ERROR", "message": "boom",
                                  "source_key": "listing_basic", "action": "check_auth_or_backend_endpoint"}]
    assert ds["quality"]["empty"] and ds["quality"]["has_warnings"]
    assert item["status"] == "failed"
    assert [d["dataset_id"] for d in item["datasets"]] == ["B0TESTA001_brackel", "B0TESTA001_listing_basic",
                                                           "B0TESTA001_crawler_details"]
    assert all(d["artifact_id"] == "a" for d in item["datasets"])


@pytest.mark.parametrize(
    "source_key, count, preview",
    [("brackel", 12, 10), ("listing_basic", 7, 3), ("crawler_details", 7, 5), ("other", 7, 5),
     ("listing_basic", 2, 2)],
)
def test_preview_limits(source_key, count, preview):
    rows = [{"asin": "B0TESTA001", "n": i} for i in range(count)]
    ds = brackel._dataset(asin="B0TESTA001", source_key=source_key, rows=rows, artifact_id="a")
    assert ds["row_count"] == count and len(ds["rows"]) == count
    assert ds["preview_rows"] == rows[:preview]
    assert ds["preview_rows"][0] is ds["rows"][0]


@pytest.mark.parametrize("count, large", [(500, False), (501, True)])
def test_large_sheet(count, large):
    ds = brackel._dataset(asin="A", source_key="crawler_details", rows=[{"i": i} for i in range(count)],
                          artifact_id="a")
    assert ds["quality"]["large_sheet"] is large


def test_dataset_rows_are_copied_and_filtered():
    class Row(dict):
        pass

    source = {"a": 1, "nested": {"x": 1}}
    ds = brackel._dataset(asin="A", source_key="listing_basic", rows=["text", source, Row(b=2, c=3), 5],
                          artifact_id="a")
    assert ds["rows"] == [{"a": 1, "nested": {"x": 1}}, {"b": 2, "c": 3}]
    assert type(ds["rows"][1]) is dict
    ds["rows"][0]["a"] = 99
    assert source["a"] == 1 and ds["rows"][0]["nested"] is source["nested"]
    assert ds["columns"] == ["a", "nested", "b", "c"] and ds["column_count"] == 4
    assert list(ds) == ["dataset_id", "source_key", "semantic_type", "artifact_id", "row_count", "column_count",
                        "columns", "preview_rows", "rows", "quality", "diagnostics"]
    assert ds["quality"] == {"empty": False, "large_sheet": False, "encoding_ok": True,
                             "encoding_suspected": False, "has_warnings": False}


def test_empty_dataset_warning():
    ds = brackel._dataset(asin="A", source_key="listing_basic", rows=[], artifact_id="a")
    assert ds["diagnostics"] == [{"level": "warning", "code": "EMPTY_DATASET",
                                  "message": "listing_basic has no data rows.", "source_key": "listing_basic",
                                  "action": "check_source_or_date_range"}]
    assert ds["quality"]["has_warnings"] and ds["quality"]["empty"]


def test_columns_and_collection():
    assert brackel._columns([{"a": 1, "b": 2}, {"b": 3, "c": 4}, {1: 0}]) == ["a", "b", "c", "1"]
    d1, d2 = {"level": "warning"}, {"level": "error"}
    datasets = [{"diagnostics": [d1]}, {"diagnostics": "x"}, {}, {"diagnostics": [d2]}]
    out = brackel._collect_dataset_diagnostics(datasets)
    assert out == [d1, d2] and out[0] is d1
    assert brackel._has_error(out) and not brackel._has_error([d1]) and not brackel._has_error([])


@pytest.mark.parametrize(
    "bad",
    [{"category": 1}, {"site": None}, {"run_id": b"r"}, {"date_from": 1}, {"limit": "10"},
     {"elapsed_seconds": "1"}],
)
def test_builder_rejects_wrong_types(bad):
    with pytest.raises(TypeError):
        build([], **bad)


def test_build_item_needs_plain_dicts():
    class Row(dict):
        pass

    with pytest.raises(TypeError):
        brackel._build_item(top_row=Row(ASIN="B0TESTA001"), enrichment={}, default_site="US", site_by_asin={},
                            artifact={})
