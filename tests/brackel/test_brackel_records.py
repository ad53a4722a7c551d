"""Module constants, the error family, and reading the Top rows."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

from tarvok.asin_data.services import brackel
from tarvok.shared.exceptions import RemoteError


def test_constants():
    assert brackel.ENRICH_SOURCE_KEYS == ("listing_basic", "crawler_details")
    assert list(brackel.DATASET_PREVIEW_LIMITS.items()) == [("brackel", 10), ("listing_basic", 3),
                                                           ("crawler_details", 5)]
    assert brackel.DEFAULT_TIMEOUT == 20
    assert (brackel.BRACKEL_DATA_SCOPE, brackel.BRACKEL_FILE_KEY) == ("internal_brackel", "brackel_xlsx")


@pytest.mark.parametrize(
    "cls, base, code, doc",
    [
        ("AsinCategoryTopError", RemoteError, "ASIN_BRACKEL_ERROR", "内部类目 Top ASIN 取数错误。"),
        ("AsinCategoryTopHttpError", brackel.AsinCategoryTopError, "ASIN_BRACKEL_HTTP_ERROR",
         "内部类目 Top ASIN 取数 HTTP 错误。"),
        ("AsinCategoryTopBusinessError", brackel.AsinCategoryTopError, "ASIN_BRACKEL_BUSINESS_ERROR",
         "内部类目 Top ASIN 取数业务错误。"),
        ("AsinCategoryTopBadJsonError", brackel.AsinCategoryTopError, "ASIN_BRACKEL_BAD_JSON",
         "内部类目 Top ASIN 取数响应 JSON 错误。"),
    ],
)
def test_error_classes(cls, base, code, doc):
    klass = getattr(brackel, cls)
    assert klass.__bases__ == (base,)
    assert klass.code == code and klass.__doc__ == doc
    assert klass.__module__ == "tarvok.asin_data.services.brackel"


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: brackel.AsinCategoryTopHttpError(503, "down"),
         {"code": "ASIN_BRACKEL_HTTP_ERROR", "message": "down", "status_code": 503}),
        (lambda: brackel.AsinCategoryTopHttpError(status_code=404.0, message="nf"),
         {"code": "ASIN_BRACKEL_HTTP_ERROR", "message": "nf", "status_code": 404}),
        (lambda: brackel.AsinCategoryTopBusinessError("E1", "m"),
         {"code": "ASIN_BRACKEL_BUSINESS_ERROR", "message": "m", "business_code": "E1"}),
        (lambda: brackel.AsinCategoryTopBusinessError(100, "m"),
         {"code": "ASIN_BRACKEL_BUSINESS_ERROR", "message": "m", "business_code": 100}),
        (lambda: brackel.AsinCategoryTopBadJsonError("bad"), {"code": "ASIN_BRACKEL_BAD_JSON", "message": "bad"}),
        (lambda: brackel.AsinCategoryTopError("x"), {"code": "ASIN_BRACKEL_ERROR", "message": "x"}),
        (lambda: ValueError("bad value"), {"code": "ValueError", "message": "bad value"}),
        (lambda: KeyError("k"), {"code": "KeyError", "message": "'k'"}),
        (lambda: RuntimeError(), {"code": "RuntimeError", "message": ""}),
    ],
)
def test_error_dict(make, expected):
    exc = make()
    out = brackel._error_dict(exc)
    assert out == expected and list(out) == list(expected)
    if isinstance(exc, brackel.AsinCategoryTopError):
        with pytest.raises(brackel.AsinCategoryTopError):
            raise exc
        with pytest.raises(RemoteError):
            raise exc


def test_http_status_is_an_integer_and_a_number():
    assert type(brackel.AsinCategoryTopHttpError(404.0, "m").status_code) is int
    with pytest.raises(TypeError):
        brackel.AsinCategoryTopHttpError("404", "m")
    with pytest.raises(TypeError):
        brackel.AsinCategoryTopBusinessError(1, None)


def test_error_dict_uses_a_foreign_to_dict_and_checks_its_result():
    class Foreign(Exception):
        def to_dict(self):
            return {"mine": True}

    class Broken(Exception):
        def to_dict(self):
            return [1]

    assert brackel._error_dict(Foreign("x")) == {"mine": True}
    with pytest.raises(TypeError):
        brackel._error_dict(Broken())


def test_import_does_no_io_and_starts_no_thread(tmp_path):
    script = textwrap.dedent(
        """
        import os, socket, threading
        def refuse(*a, **k):
            raise AssertionError("network at import")
        socket.socket.connect = refuse
        before = threading.active_count()
        from tarvok.asin_data.services import brackel
        assert threading.active_count() == before
        assert os.listdir(".") == []
        print(brackel.AsinCategoryTopClient.__name__)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "AsinCategoryTopClient"


# Rows ---------------------------------------------------------------------

@pytest.mark.parametrize(
    "row, asin",
    [
        ({"ASIN": "B0TESTA001"}, "B0TESTA001"),
        ({"ASIN": "", "asin": None, "f_asin": "b0testa002"}, "B0TESTA002"),
        ({"amazon_asin": " B0TESTA003 "}, "B0TESTA003"),
        ({"ASIN": 0, "asin": "B0TESTA004"}, ""),  # 0 is present; normalised it holds no ASIN
        ({"title": "no asin"}, ""),
    ],
)
def test_row_asin(row, asin):
    assert brackel._row_asin(row) == asin


def test_first_present():
    assert brackel._first_present({"a": 0, "b": 1}, "a", "b") == 0
    assert brackel._first_present({"a": None, "b": "", "c": " "}, "a", "b", "c") == " "
    assert brackel._first_present({"a": 1}) == ""
    assert brackel._first_present({}, "a") == ""


ROWS = [
    {"ASIN": "B0TESTA001", "站点": "jp", "渠道": "Amazon-US"},
    {"asin": "B0TESTB002", "channel": "vc-us"},
    {"title": "none"},
    {"f_asin": "b0testa001", "channel_name": "Amazon VC-DE"},
    {"asin": "B0TESTC003", "channel": "Vendor Central"},
]


def test_run_level_derivations():
    assert brackel._top_asins(ROWS) == ["B0TESTA001", "B0TESTB002", "B0TESTC003"]
    sites = brackel._site_by_asin(ROWS, default_site="US")
    assert list(sites.items()) == [("B0TESTA001", "DE"), ("B0TESTB002", "US"), ("B0TESTC003", "US")]
    assert brackel._listing_account_type_by_asin(ROWS) == {"B0TESTA001": 2, "B0TESTB002": 2}
    assert (brackel._top_asins([]), brackel._site_by_asin([], default_site="US"),
            brackel._listing_account_type_by_asin([])) == ([], {}, {})


@pytest.mark.parametrize(
    "row, default, site",
    [
        ({"站点": "jp", "channel": "Amazon-UK"}, "US", "JP"),
        ({"站点": 0, "site": "fr", "channel": "Amazon-UK"}, "US", "UK"),
        ({"site_code": " gb "}, "US", "UK"),
        ({"channel": "Amazon-US"}, "DE", "US"),
        ({"channel": "A-B-C"}, "US", "C"),
        ({"channel": "EU - DE"}, "US", "DE"),
        ({"channel": "US-"}, "XX", "XX"),
        ({"channel": "  US  "}, "XX", "XX"),
        ({"channel": "   "}, "XX", "XX"),
        ({}, "not-normalised", "not-normalised"),
    ],
)
def test_infer_site(row, default, site):
    assert brackel._infer_site(row, default_site=default) == site


def test_site_normaliser_is_used_everywhere(monkeypatch, platform, tmp_path):
    monkeypatch.setattr(brackel, "_normalize_site_code", lambda value: "S-" + value.strip().upper())
    assert brackel._infer_site({"channel": "Amazon-us"}, default_site="X") == "S-US"
    result = platform.service().run(category="c", site="jp", output_dir=str(tmp_path), upload=False,
                                    enrich=False, return_content=True)
    assert result["metadata"]["site"] == "S-JP"
    assert platform.server.requests[0].query[1] == ("site", "S-US")  # the Top request keeps its default


class Unprintable:
    """A value whose str() fails."""

    def __str__(self):
        raise LookupError("no text")


class UnprintableError(Exception):
    def __str__(self):
        raise LookupError("no text")


@pytest.mark.parametrize(
    "call",
    [
        lambda: brackel._error_dict(UnprintableError()),
        lambda: brackel._source_error_message(
            {"listing_basic": {"sources": {"listing_basic": {"status": "failed", "error_message": Unprintable()}}}},
            "listing_basic"),
        lambda: brackel._columns([{Unprintable(): 1}]),
        lambda: brackel._infer_site({"站点": Unprintable()}, default_site="US"),
        lambda: brackel._listing_account_type_by_asin([{"asin": "B0TESTA001", "渠道": Unprintable()}]),
    ],
    ids=["error_dict", "source_error_message", "columns", "infer_site", "account_type"],
)
def test_a_failing_str_passes_through(call):
    with pytest.raises(LookupError, match="no text"):
        call()
