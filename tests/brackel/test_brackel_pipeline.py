"""The service pipeline: parallel enrichment, failed sources, summary status."""

from __future__ import annotations

import threading
import time

import pytest

from tarvok.asin_data.services import brackel

from brackel_platform import CRAWLER_PATH, LISTING_PATH, TOP_PATH, envelope


class FakeBi:
    """An enrichment client whose answer per source key is scripted."""

    calls: list

    def __init__(self, answers, calls):
        self.answers, self.calls = answers, calls

    def fetch(self, **kwargs):
        self.calls.append(kwargs)
        (key,) = kwargs["source_keys"]
        answer = self.answers[key]
        if isinstance(answer, BaseException):
            raise answer
        return answer(kwargs) if callable(answer) else answer


def fake_factory(answers):
    calls = []
    made = []

    def factory():
        made.append(1)
        return FakeBi(answers, calls)

    return factory, calls, made


def success_bundle(key, rows):
    return {"status": "success", "asins": [], "count": 0,
            "sources": {key: {"key": key, "status": "success", "row_count": len(rows), "rows": rows}}}


def run(platform, tmp_path, **kwargs):
    kwargs.setdefault("upload", False)
    return platform.service(**kwargs.pop("service", {})).run(
        category="c", output_dir=str(tmp_path), return_content=True, **kwargs)


def test_real_sources_and_one_failing(platform, tmp_path):
    platform.server.route("GET", CRAWLER_PATH, platform.server.Reply(502, {"message": "crawler down"}))
    doc = run(platform, tmp_path, date_from="2024-01-01", date_to="2024-01-31")
    listing = [r for r in platform.server.requests if r.path == LISTING_PATH]
    crawler = [r for r in platform.server.requests if r.path == CRAWLER_PATH]
    assert len(listing) == len(crawler) == 1
    assert dict(listing[0].query)["account_type_by_asin"] == '{"B0TESTA001":2}'
    assert "account_type_by_asin" not in dict(crawler[0].query)
    # every item failed, but one Top row has no ASIN
    assert doc["summary"]["status"] == "partial"
    assert doc["summary"]["source_error_count"] == 1
    for item in doc["items"]:
        listing_ds, crawler_ds = item["datasets"][1], item["datasets"][2]
        assert crawler_ds["diagnostics"] == [{
            "level": "error", "code": "SOURCE_ERROR", "message": "crawler down",
            "source_key": "crawler_details", "action": "check_auth_or_backend_endpoint"}]
        assert listing_ds["row_count"] == 1 and listing_ds["diagnostics"] == []
        assert item["status"] == "failed"
    assert [d["code"] for d in doc["diagnostics"]] == ["SOURCE_ERROR"] * 3


def test_raising_source_becomes_a_failed_bundle(platform, tmp_path):
    listing = success_bundle("listing_basic", [{"asin": "B0TESTA001", "price": 1}])
    error = brackel.AsinCategoryTopHttpError(503, "crawler 503")
    factory, calls, made = fake_factory({"listing_basic": listing, "crawler_details": error})
    seen = {}

    class Spying(brackel.AsinCategoryTopService):
        def _fetch_enrichment(self, **kwargs):
            seen["map"] = super()._fetch_enrichment(**kwargs)
            return seen["map"]

    service = Spying(top_client=platform.client(), bi_report_data_client_factory=factory)
    doc = service.run(category="c", output_dir=str(tmp_path), upload=False, return_content=True)
    enrichment = seen["map"]
    assert list(enrichment) == ["listing_basic", "crawler_details"]
    assert enrichment["listing_basic"] is listing
    failed = enrichment["crawler_details"]
    assert failed == {
        "status": "failed", "asins": ["B0TESTA001", "B0TESTB002"], "count": 2,
        "sources": {"crawler_details": {
            "key": "crawler_details", "status": "failed", "row_count": 0, "rows": [], "raw": None,
            "error": {"code": "ASIN_BRACKEL_HTTP_ERROR", "message": "crawler 503", "status_code": 503},
            "error_message": "crawler 503"}}}
    assert len(made) == 2
    by_key = {c["source_keys"]: c for c in calls}
    assert by_key[("listing_basic",)]["listing_account_type_by_asin"] == {"B0TESTA001": 2}
    assert by_key[("crawler_details",)]["listing_account_type_by_asin"] is None
    assert list(by_key[("crawler_details",)]) == ["asins", "start_date", "end_date", "source_keys",
                                                   "site_by_asin", "listing_account_type_by_asin",
                                                   "default_site"]
    assert doc["items"][0]["datasets"][1]["rows"] == [{"asin": "B0TESTA001", "price": 1}]
    assert doc["summary"]["source_error_count"] == 1


@pytest.mark.parametrize(
    "answer, expected",
    [
        ([1, 2], {"code": "TypeError"}),
        (ValueError("bad rows"), {"code": "ValueError", "message": "bad rows"}),
        (None, None),
    ],
)
def test_odd_source_results(platform, answer, expected):
    if isinstance(answer, Exception):
        # A fresh exception per run: a raised one keeps its traceback, and the
        # frames in it, alive for as long as the parameter table lives.
        answer = type(answer)(*answer.args)
    factory, _, _ = fake_factory({"listing_basic": answer, "crawler_details": None})
    service = platform.service(bi_report_data_client_factory=factory)
    bundle = service._fetch_one_source(source_key="listing_basic", asins=["B0TESTA001"], date_from=None,
                                       date_to=None, site_by_asin={}, listing_account_type_by_asin={},
                                       default_site="US")
    if expected is None:
        assert bundle is None
    else:
        error = bundle["sources"]["listing_basic"]["error"]
        assert {k: error[k] for k in expected} == expected


def test_a_failing_factory_is_a_failed_source(platform, tmp_path):
    def factory():
        raise RuntimeError("no client")

    doc = run(platform, tmp_path, service={"bi_report_data_client_factory": factory})
    assert doc["summary"]["source_error_count"] == 2
    assert doc["items"][0]["datasets"][1]["diagnostics"][0]["message"] == "no client"


class Interrupt(BaseException):
    pass


def test_an_interrupt_in_a_worker_passes_through_after_both_finish(platform, tmp_path):
    finished = []

    def slow(kwargs):
        time.sleep(0.2)
        finished.append(threading.current_thread().name)
        return None

    factory, _, _ = fake_factory({"listing_basic": Interrupt(), "crawler_details": slow})
    with pytest.raises(Interrupt):
        run(platform, tmp_path, service={"bi_report_data_client_factory": factory})
    assert finished  # the other worker was waited for
    assert list(tmp_path.iterdir()) == []


def test_sources_overlap_and_keep_their_order(platform, tmp_path):
    platform.delays[LISTING_PATH] = 0.6
    platform.delays[CRAWLER_PATH] = 0.3  # finishes first
    maps = []

    class Spying(brackel.AsinCategoryTopService):
        def _fetch_enrichment(self, **kwargs):
            maps.append(super()._fetch_enrichment(**kwargs))
            return maps[-1]

    service = Spying(top_client=platform.client(), bi_report_data_client_factory=platform.bi_client)
    started = time.monotonic()
    doc = service.run(category="c", output_dir=str(tmp_path), upload=False, return_content=True)
    elapsed = time.monotonic() - started
    assert list(maps[0]) == ["listing_basic", "crawler_details"]
    assert maps[0]["crawler_details"]["sources"]["crawler_details"]["row_count"] == 2
    (l_start, l_end), (c_start, c_end) = platform.times[LISTING_PATH], platform.times[CRAWLER_PATH]
    assert l_start < c_end and c_start < l_end  # the two requests were in flight together
    assert c_end < l_end
    # Both sources took less than their delays in a row; the whole run also
    # writes the workbook, whose time says nothing about the overlap.
    assert max(l_end, c_end) - min(l_start, c_start) < 0.6 + 0.3
    assert elapsed >= 0.6
    assert [d["source_key"] for d in doc["items"][0]["datasets"]] == ["brackel", "listing_basic",
                                                                       "crawler_details"]


def test_threads_do_not_outlive_the_run(platform, tmp_path):
    before = threading.active_count()
    run(platform, tmp_path)
    assert threading.active_count() == before


@pytest.mark.parametrize("enrich, rows", [(False, None), (True, [])])
def test_skipped_enrichment(platform, tmp_path, enrich, rows):
    if rows is not None:
        platform.server.route("GET", TOP_PATH, platform.server.Reply(200, envelope({"rows": rows})))
    factory, calls, made = fake_factory({})
    doc = run(platform, tmp_path, enrich=enrich, service={"bi_report_data_client_factory": factory})
    assert made == [] and calls == []
    assert [r.path for r in platform.server.requests] == [TOP_PATH]
    expected_status = "success" if rows is None else "empty"
    assert doc["summary"]["status"] == expected_status
    for item in doc["items"]:
        assert item["status"] == "success"
        for ds in item["datasets"][1:]:
            assert ds["quality"]["empty"] and ds["diagnostics"][0]["code"] == "EMPTY_DATASET"


@pytest.mark.parametrize("asins", [["B0TESTA001", "B0TESTB002", "B0TESTC003"], []])
def test_empty_enrichment(asins):
    out = brackel._empty_enrichment(asins)
    assert list(out) == ["listing_basic", "crawler_details"]
    for key, bundle in out.items():
        assert bundle == {"status": "skipped", "asins": asins, "count": len(asins),
                          "sources": {key: {"key": key, "status": "skipped", "row_count": 0, "rows": []}}}
        assert bundle["asins"] is not asins
    assert out["listing_basic"]["asins"] is not out["crawler_details"]["asins"]


@pytest.mark.parametrize(
    "top_count, failed, status",
    [(0, [], "empty"), (0, ["A"], "empty"), (3, [], "success"), (3, ["A"], "partial"),
     (2, ["A", "A"], "failed"), (1.0, ["A"], "failed"), (3, ["A", "B", "C"], "failed")],
)
def test_summary_status(top_count, failed, status):
    assert brackel._summary_status(top_count=top_count, failed_asins=failed) == status


@pytest.mark.parametrize(
    "rows, crawler_fails, status, failed_asins",
    [
        ([{"ASIN": "B0TESTA001"}, {"ASIN": "B0TESTB002"}], False, "success", []),
        ([{"ASIN": "B0TESTA001"}, {"title": "no asin"}, {"x": 1}], True, "partial", ["B0TESTA001"]),
        ([{"ASIN": "B0TESTA001"}, {"asin": "B0TESTA001"}], True, "failed", ["B0TESTA001", "B0TESTA001"]),
        ([], True, "empty", []),
    ],
)
def test_summary_status_end_to_end(platform, tmp_path, rows, crawler_fails, status, failed_asins):
    platform.server.route("GET", TOP_PATH, platform.server.Reply(200, envelope({"rows": rows})))
    if crawler_fails:
        platform.server.route("GET", CRAWLER_PATH, platform.server.Reply(500, {}))
    doc = run(platform, tmp_path)
    summary = doc["summary"]
    assert (summary["status"], summary["failed_asins"]) == (status, failed_asins)
    assert summary["top_count"] == len(rows)
    assert summary["failed_asin_count"] == len(failed_asins)


def test_elapsed_time_stops_before_the_workbook(platform, tmp_path, monkeypatch):
    real = brackel.write_brackel_workbook
    monkeypatch.setattr(brackel, "write_brackel_workbook", lambda p, d: (time.sleep(0.5), real(p, d)))
    doc = run(platform, tmp_path, enrich=False)
    assert doc["run"]["elapsed_seconds"] < 0.5


def test_top_client_gets_four_keywords(platform, tmp_path):
    calls = []

    class Top:
        def fetch(self, **kwargs):
            calls.append(kwargs)
            return {"rows": "not a list"}

    doc = platform.service(top_client=Top()).run(category="  手机 Cases 2 ", site="jp", run_id="",
                                                 output_dir=str(tmp_path), upload=False, return_content=True)
    assert calls == [{"category": "手机 Cases 2", "date_from": None, "date_to": None, "limit": 10}]
    assert doc["items"] == [] and doc["summary"]["status"] == "empty"
    assert doc["run"]["run_id"].startswith("asin-data-category-top-cases-2-")


def test_default_collaborators():
    from tarvok.asin_data.services.bi_report_data import AsinBiReportDataClient
    from tarvok.shared.file_uploads import FileUploadClient

    service = brackel.AsinCategoryTopService(top_client=None, bi_report_data_client_factory=0)
    assert type(service._top_client) is brackel.AsinCategoryTopClient
    assert service._bi_report_data_client_factory is AsinBiReportDataClient
    assert service._file_upload_client_factory is FileUploadClient
