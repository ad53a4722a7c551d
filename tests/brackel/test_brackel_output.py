"""The files of a run, the upload, and the compact response."""

from __future__ import annotations

import io
import json
from datetime import datetime as real_datetime
from pathlib import Path

import openpyxl
import pytest

from tarvok.asin_data.services import brackel

from brackel_platform import UPLOAD_URL, multipart_fields
from tarvok.shared.file_uploads import DEFAULT_UPLOAD_PATH

WORKBOOK = "internal-category-top-asin-data.xlsx"
DOCUMENT = "internal-category-top-asin-data.json"


@pytest.fixture
def uploaded(platform, tmp_path):
    """A whole run with both sources and an upload; its returned full document."""
    doc = platform.service().run(category=" Home & Kitchen ", date_from="2024-01-01", date_to="2024-01-31",
                                 output_dir=str(tmp_path / "out"), run_id="r1", return_content=True)
    return doc, tmp_path / "out" / "r1"


def test_json_file_is_the_returned_document(uploaded):
    doc, run_dir = uploaded
    assert sorted(p.name for p in run_dir.iterdir()) == [DOCUMENT, WORKBOOK]
    data = (run_dir / DOCUMENT).read_bytes()
    assert data == json.dumps(doc, ensure_ascii=False, indent=2).encode("utf-8")
    assert json.loads(data) == doc
    assert "厨房收纳" in data.decode("utf-8") and not data.endswith(b"\n")


def test_document_shape(uploaded):
    doc, run_dir = uploaded
    assert list(doc) == ["success", "metadata", "run", "summary", "items", "diagnostics", "deprecated_fields",
                         "preferred_fields"]
    assert doc["metadata"]["request"] == {"category": "Home & Kitchen", "date_from": "2024-01-01",
                                          "date_to": "2024-01-31", "limit": 10, "site": "US", "run_id": "r1"}
    assert doc["run"]["output_dir"] == str(run_dir)
    # both dates given; only B0TESTB002 has no crawler rows
    assert [(d["level"], d["code"], d["source_key"]) for d in doc["diagnostics"]] == [
        ("warning", "EMPTY_DATASET", "crawler_details")]
    assert doc["summary"]["status"] == "success"
    assert list(doc["summary"])[-1] == "file_url" and doc["summary"]["file_url"] == UPLOAD_URL
    assert [item["asin"] for item in doc["items"]] == ["B0TESTA001", "B0TESTB002", "B0TESTA001"]
    assert [item["rank"] for item in doc["items"]] == [1, 2, 4]
    first = doc["items"][0]
    assert [ds["row_count"] for ds in first["datasets"]] == [1, 1, 2]
    assert first["datasets"][2]["columns"] == ["asin", "rating", "reviews"]


def test_upload_request_and_artifacts(platform, uploaded):
    doc, run_dir = uploaded
    (post,) = platform.requests_to("POST", DEFAULT_UPLOAD_PATH)
    fields = multipart_fields(post)
    assert fields["purpose"][1] == b"asin_data_brackel_xlsx"
    assert fields["folder"][1] == b"asin-data"
    assert fields["public"][1] == b"1"
    assert fields["filename"][1] == WORKBOOK.encode()
    metadata = json.loads(fields["metadata"][1])
    assert list(metadata.items()) == [("run_id", "r1"), ("category", "Home & Kitchen"),
                                      ("date_from", "2024-01-01"), ("date_to", "2024-01-31"), ("limit", 10),
                                      ("source", "asin-data category-top")]
    assert fields["file"] == (WORKBOOK, (run_dir / WORKBOOK).read_bytes())
    assert post.headers["authorization"] == "Bearer tok-1"
    for item in doc["items"]:
        (artifact,) = item["artifacts"]
        assert list(artifact) == ["artifact_id", "file_key", "type", "uri", "local_path", "complete",
                                  "source_filename", "report_filename", "upload"]
        assert artifact["uri"] == UPLOAD_URL
        assert artifact["upload"]["url"] == UPLOAD_URL
        assert artifact["upload"]["raw"]["data"]["url"] == UPLOAD_URL
        assert artifact["local_path"] == (run_dir / WORKBOOK).as_posix()


def test_upload_call_arguments(platform, tmp_path):
    calls = []

    class Uploader:
        def upload(self, path, **kwargs):
            calls.append((path, kwargs))
            return type("R", (), {"url": "https://oss/x.xlsx", "raw": {"ok": 1}})()

    doc = platform.service(file_upload_client_factory=Uploader).run(
        category="c", output_dir=str(tmp_path), run_id="r2", enrich=False, limit=3.0, return_content=True)
    ((path, kwargs),) = calls
    assert path == tmp_path / "r2" / WORKBOOK
    assert list(kwargs) == ["purpose", "folder", "public", "filename", "metadata"]
    assert kwargs["public"] == "1" and kwargs["metadata"]["limit"] == 3
    assert kwargs["metadata"]["date_from"] is None
    assert doc["items"][0]["artifacts"][0]["upload"] == {"url": "https://oss/x.xlsx", "raw": {"ok": 1}}


def test_without_upload(platform, tmp_path):
    made = []
    doc = platform.service(file_upload_client_factory=lambda: made.append(1)).run(
        category="c", output_dir=str(tmp_path), run_id="r", upload=False, return_content=True)
    assert made == []
    assert doc["summary"]["file_url"] is None
    artifact = doc["items"][0]["artifacts"][0]
    assert artifact["uri"] is None and "upload" not in artifact
    assert '"file_url": null' in (tmp_path / "r" / DOCUMENT).read_text(encoding="utf-8")


def test_failing_upload_leaves_the_workbook_only(platform, tmp_path):
    platform.server.route("POST", DEFAULT_UPLOAD_PATH, platform.server.Reply(500, {"message": "oss down"}))
    with pytest.raises(Exception, match="oss down"):
        platform.service().run(category="c", output_dir=str(tmp_path), run_id="r")
    assert [p.name for p in (tmp_path / "r").iterdir()] == [WORKBOOK]


def test_compact_response(platform, tmp_path):
    compact = platform.service().run(category="c", output_dir=str(tmp_path), run_id="r")
    full = json.loads((tmp_path / "r" / DOCUMENT).read_text(encoding="utf-8"))
    for item in compact["items"]:
        for ds in item["datasets"]:
            assert "rows" not in ds and "preview_rows" in ds
    for item in full["items"]:
        for ds in item["datasets"]:
            del ds["rows"]
    assert compact == full
    assert compact["items"][0]["artifacts"][0]["uri"] == UPLOAD_URL


def test_workbook_read_back(uploaded):
    doc, run_dir = uploaded
    book = openpyxl.load_workbook(run_dir / WORKBOOK)
    assert book.sheetnames == ["summary", "brackel", "listing_basic", "crawler_details", "diagnostics"]
    top = list(book["brackel"].iter_rows(values_only=True))
    assert top[0] == ("asin", "排名", "ASIN", "站点", "渠道", "标题", "sales_rank", "channel", "title", "rank",
                      "f_asin", "channel_name")
    assert len(top) == 1 + 3  # the row without an ASIN is no item
    assert top[1][:6] == ("B0TESTA001", 1, "B0TESTA001", "us", "Amazon-US", "=SUM(A1:A2) 厨房收纳")
    formula_text = book["brackel"].cell(row=2, column=6)
    assert formula_text.data_type == "s" and formula_text.value == "=SUM(A1:A2) 厨房收纳"
    listing = list(book["listing_basic"].iter_rows(values_only=True))
    assert listing[0] == ("asin", "price", "brand", "note")
    assert listing[1] == ("B0TESTA001", 19.99, "Kelmware", '=HYPERLINK("x")')
    assert book["listing_basic"].cell(row=2, column=4).data_type == "s"
    crawler = list(book["crawler_details"].iter_rows(values_only=True))
    assert len(crawler) == 1 + 2 + 2  # two rows for each of the two items of B0TESTA001
    summary = dict(book["summary"].iter_rows(min_row=2, values_only=True))
    assert summary["summary.status"] == "success"
    assert summary["request.category"] == "Home & Kitchen"


def test_workbook_diagnostics_sheet(platform, tmp_path):
    platform.server.route("GET", "/dataMetrics/v1/asin-bi-report/crawler-details",
                          platform.server.Reply(500, {"message": "crawler down"}))
    platform.service().run(category="c", output_dir=str(tmp_path), run_id="r", upload=False)
    rows = list(openpyxl.load_workbook(tmp_path / "r" / WORKBOOK)["diagnostics"].iter_rows(values_only=True))
    assert rows[0] == ("asin", "level", "code", "message", "source_key", "action")
    assert rows[1][:3] == (None, "warning", "DATE_RANGE_DEFAULTED")
    assert [r[0] for r in rows[2:]] == ["B0TESTA001", "B0TESTB002", "B0TESTA001"]
    assert all(r[2] == "SOURCE_ERROR" and r[3] == "crawler down" for r in rows[2:])


# Output helpers --------------------------------------------------------------

class FixedClock:
    @staticmethod
    def now():
        return real_datetime(2025, 3, 4, 13, 45, 1)


@pytest.mark.parametrize(
    "category, run_id",
    [
        ("Home & Kitchen", "asin-data-category-top-home-kitchen-20250304-134501"),
        ("手机配件", "asin-data-category-top-category-20250304-134501"),
        ("手机 Cases 2", "asin-data-category-top-cases-2-20250304-134501"),
        ("--A__b--", "asin-data-category-top-a-b-20250304-134501"),
        ("Café", "asin-data-category-top-caf-20250304-134501"),
        ("", "asin-data-category-top-category-20250304-134501"),
    ],
)
def test_default_run_id(monkeypatch, category, run_id):
    monkeypatch.setattr(brackel, "datetime", FixedClock)
    assert brackel._default_run_id(category) == run_id


def test_paths():
    assert brackel._workbook_path(output_dir="output/asin-data", run_id="r1") == Path(
        "output/asin-data/r1/internal-category-top-asin-data.xlsx")
    assert brackel._document_path(output_dir="output/asin-data", run_id="r1") == Path(
        "output/asin-data/r1/internal-category-top-asin-data.json")


def test_default_output_dir_is_relative(platform, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    doc = platform.service().run(category="c", run_id="r", upload=False, enrich=False, return_content=True)
    assert doc["run"]["output_dir"] == "output/asin-data/r"
    assert (tmp_path / "output/asin-data/r" / DOCUMENT).is_file()


def test_write_document_format_and_directories(tmp_path):
    path = tmp_path / "a" / "b" / "doc.json"
    brackel._write_document({"k": []}, path=path)
    assert path.read_bytes() == b'{\n  "k": []\n}'
    brackel._write_document({"x": {"y": None, "z": [1.5, True, "中"]}, "e": {}}, path=path)
    assert path.read_text(encoding="utf-8") == (
        '{\n  "x": {\n    "y": null,\n    "z": [\n      1.5,\n      true,\n      "中"\n    ]\n  },\n'
        '  "e": {}\n}')
    assert [p.name for p in path.parent.iterdir()] == ["doc.json"]


def test_unencodable_document_writes_nothing(tmp_path):
    path = tmp_path / "d" / "doc.json"
    with pytest.raises(TypeError):
        brackel._write_document({"bad": {1, 2}}, path=path)
    assert path.parent.is_dir() and list(path.parent.iterdir()) == []


class FailingOs:
    """os, but a write fails after the first chunk has gone out."""

    def __init__(self, real):
        self._real = real
        self.writes = 0

    def __getattr__(self, name):
        return getattr(self._real, name)

    def write(self, fd, data):
        self.writes += 1
        if self.writes > 1:
            raise OSError(28, "No space left on device")
        return self._real.write(fd, data[: len(data) // 2])


def test_failed_write_keeps_the_old_document(tmp_path, monkeypatch):
    import os

    path = tmp_path / "doc.json"
    brackel._write_document({"version": 1}, path=path)
    monkeypatch.setattr(brackel, "os", FailingOs(os))
    with pytest.raises(OSError, match="No space left"):
        brackel._write_document({"version": 2, "pad": "x" * 1000}, path=path)
    assert json.loads(path.read_text()) == {"version": 1}
    assert [p.name for p in tmp_path.iterdir()] == ["doc.json"]


def test_attach_file_url():
    doc = {"items": [
        {"artifacts": [{"file_key": "brackel_xlsx", "uri": None, "x": 1}, {"file_key": "other", "uri": "keep"}]},
        {"artifacts": [{"file_key": "brackel_xlsx", "uri": None}]},
        "not an item",
        {"no": "artifacts"},
    ]}
    brackel._attach_file_url(doc, {"file_path": "p"})
    assert doc["items"][0]["artifacts"][0] == {"file_key": "brackel_xlsx", "uri": None, "x": 1, "upload": None}
    upload = {"url": "u", "raw": None}
    brackel._attach_file_url(doc, {"file_url": "u", "upload": upload})
    first, other = doc["items"][0]["artifacts"]
    assert list(first) == ["file_key", "uri", "x", "upload"] and first["uri"] == "u"
    assert first["upload"] is upload and doc["items"][1]["artifacts"][0]["upload"] is upload
    assert other == {"file_key": "other", "uri": "keep"}
    brackel._attach_file_url({}, {"file_url": "u"})


def test_compact_response_copies():
    doc = {"items": [{"datasets": [{"rows": [1], "preview_rows": [1], "t": (1, 2)}]}, {"k": 1}], 1: "a"}
    out = brackel._compact_response(doc)
    assert out == {"items": [{"datasets": [{"preview_rows": [1], "t": [1, 2]}]}, {"k": 1}], "1": "a"}
    assert doc["items"][0]["datasets"][0]["rows"] == [1]


# Lone surrogates and long run ids --------------------------------------------

def escaped(text):
    """The host's JSON text with every surrogate code point as its \\uXXXX escape."""
    return "".join(f"\\u{ord(c):04x}" if 0xD800 <= ord(c) <= 0xDFFF else c for c in text)


@pytest.mark.parametrize(
    "document",
    [
        {"t": "a\ud800b"},
        {"t": "\udfff"},
        {"\udc00k": ["x", "\ud800\\", "中\udbff文"]},
        {"t": "\\ud800 is text here", "e": "中文 \U0001F600 plain"},
        {"t": "\U0001F600\ud800", "k": "\xe9"},
    ],
    ids=["high", "low-at-end", "key-and-backslash", "no-surrogate", "beside-an-astral-character"],
)
def test_surrogates_are_written_as_escapes(tmp_path, document):
    path = tmp_path / "d.json"
    brackel._write_document(document, path=path)
    raw = path.read_bytes()
    host_text = json.dumps(document, ensure_ascii=False, indent=2)
    assert raw == escaped(host_text).encode("utf-8")  # every other byte as the encoder wrote it
    assert json.loads(raw.decode("utf-8")) == document


def test_a_surrogate_pair_reads_back_as_its_character(tmp_path):
    path = tmp_path / "d.json"
    brackel._write_document({"t": "\ud83d\ude00"}, path=path)
    assert path.read_bytes() == b'{\n  "t": "\\ud83d\\ude00"\n}'
    assert json.loads(path.read_text(encoding="utf-8")) == {"t": "\U0001F600"}


def test_lone_surrogate_in_remote_rows_completes_the_run(platform, tmp_path):
    from brackel_platform import TOP_PATH

    body = '{"code": 0, "data": {"rows": [{"ASIN": "B0TESTA001", "标题": "a\\ud800b"}]}}'
    platform.server.route("GET", TOP_PATH, platform.server.Reply(200, body))
    compact = platform.service().run(category="c", output_dir=str(tmp_path), run_id="r")
    assert compact["summary"]["file_url"] == UPLOAD_URL
    top_row = {"ASIN": "B0TESTA001", "标题": "a\ud800b"}
    assert compact["items"][0]["datasets"][0]["preview_rows"] == [top_row]
    document = (tmp_path / "r" / DOCUMENT).read_bytes()
    assert b'"a\\ud800b"' in document
    assert json.loads(document.decode("utf-8"))["items"][0]["datasets"][0]["rows"] == [top_row]
    sheet = openpyxl.load_workbook(tmp_path / "r" / WORKBOOK)["brackel"]
    assert list(sheet.iter_rows(values_only=True))[1] == ("B0TESTA001", "B0TESTA001", "ab")  # dropped there


@pytest.mark.parametrize("escape", ["\\uffff", "\\ufffe"], ids=["U+FFFF", "U+FFFE"])
def test_non_character_in_remote_rows_leaves_a_readable_workbook(platform, tmp_path, escape):
    from brackel_platform import TOP_PATH

    body = '{"code": 0, "data": {"rows": [{"ASIN": "B0TESTA001", "标题": "x%sy"}]}}' % escape
    platform.server.route("GET", TOP_PATH, platform.server.Reply(200, body))
    compact = platform.service().run(category="c", output_dir=str(tmp_path), run_id="r")
    assert compact["summary"]["file_url"] == UPLOAD_URL
    (post,) = platform.requests_to("POST", DEFAULT_UPLOAD_PATH)
    uploaded = multipart_fields(post)["file"][1]
    sheet = openpyxl.load_workbook(io.BytesIO(uploaded))["brackel"]
    assert list(sheet.iter_rows(values_only=True))[1] == ("B0TESTA001", "B0TESTA001", "xy")  # dropped there
    document = json.loads((tmp_path / "r" / DOCUMENT).read_text(encoding="utf-8"))
    title = json.loads('"x%sy"' % escape)
    assert document["items"][0]["datasets"][0]["rows"] == [{"ASIN": "B0TESTA001", "标题": title}]


STAMP = "-20250304-134501"


@pytest.mark.parametrize(
    "category, run_id",
    [
        ("a" * 240, "asin-data-category-top-" + "a" * 161 + STAMP),
        ("a" * 161, "asin-data-category-top-" + "a" * 161 + STAMP),
        ("a" * 160 + " b", "asin-data-category-top-" + "a" * 160 + STAMP),  # the cut ends on "-"
        ("手机 " * 300, "asin-data-category-top-category" + STAMP),
    ],
    ids=["long", "longest-uncut", "cut-on-dash", "long-chinese"],
)
def test_default_run_id_fits_a_file_name(monkeypatch, category, run_id):
    monkeypatch.setattr(brackel, "datetime", FixedClock)
    assert brackel._default_run_id(category) == run_id
    assert len(run_id.encode()) <= 200


def test_long_category_runs_with_its_default_run_id(platform, tmp_path):
    doc = platform.service().run(category="a" * 240, output_dir=str(tmp_path), upload=False, return_content=True)
    run_id = doc["run"]["run_id"]
    assert len(run_id) <= 200 and run_id.startswith("asin-data-category-top-aaaa")
    assert (tmp_path / run_id / DOCUMENT).is_file() and (tmp_path / run_id / WORKBOOK).is_file()
