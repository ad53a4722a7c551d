"""The stand-ins the service binds: the workbook writer and the response parser."""

from __future__ import annotations

import httpx
import openpyxl
import pytest

from tarvok.asin_data.services import brackel
from tarvok.asin_data.services.brackel_workbook import write_brackel_workbook
from tarvok.shared.http import parse_remote_response


def test_workbook_keeps_text_as_text(tmp_path):
    document = {"items": [{"asin": "B0TESTA001", "datasets": [
        {"source_key": "brackel", "rows": [{"a": "=1+1", "b": "bell\x07 here", "c": {"k": [1]}, "d": None,
                                            "e": True, 3: "int key"}]}]}]}
    path = tmp_path / "new" / "dir" / "w.xlsx"
    write_brackel_workbook(path, document)
    sheet = openpyxl.load_workbook(path)["brackel"]
    rows = list(sheet.iter_rows(values_only=True))
    assert rows[0] == ("asin", "a", "b", "c", "d", "e", "3")
    assert rows[1] == ("B0TESTA001", "=1+1", "bell here", '{"k": [1]}', None, True, "int key")
    assert sheet.cell(row=2, column=2).data_type == "s"


def test_workbook_of_an_empty_document(tmp_path):
    write_brackel_workbook(tmp_path / "w.xlsx", {})
    book = openpyxl.load_workbook(tmp_path / "w.xlsx")
    assert book.sheetnames == ["summary", "brackel", "listing_basic", "crawler_details", "diagnostics"]


def response(status, body):
    return httpx.Response(status, content=body.encode() if isinstance(body, str) else body)


@pytest.mark.parametrize(
    "status, body, error",
    [
        (500, '{"message": "boom"}', brackel.AsinCategoryTopHttpError),
        (404, "", brackel.AsinCategoryTopHttpError),
        (200, "not json", brackel.AsinCategoryTopBadJsonError),
        (200, "", brackel.AsinCategoryTopBadJsonError),
        (200, '{"code": 1001, "msg": "no auth"}', brackel.AsinCategoryTopBusinessError),
        (200, '{"code": "E9"}', brackel.AsinCategoryTopBusinessError),
    ],
)
def test_parser_failures(status, body, error):
    with pytest.raises(error):
        parse_remote_response(response(status, body), http_error_cls=brackel.AsinCategoryTopHttpError,
                              business_error_cls=brackel.AsinCategoryTopBusinessError,
                              bad_json_error_cls=brackel.AsinCategoryTopBadJsonError)


@pytest.mark.parametrize("body, decoded", [('{"code": 0, "data": 1}', {"code": 0, "data": 1}),
                                           ('{"code": "200"}', {"code": "200"}), ("[1]", [1])])
def test_parser_success(body, decoded):
    assert parse_remote_response(response(200, body), http_error_cls=brackel.AsinCategoryTopHttpError,
                                 business_error_cls=brackel.AsinCategoryTopBusinessError,
                                 bad_json_error_cls=brackel.AsinCategoryTopBadJsonError) == decoded


def test_failed_save_leaves_the_old_workbook(tmp_path, monkeypatch):
    path = tmp_path / "w.xlsx"
    write_brackel_workbook(path, {"summary": {"status": "success"}})
    before = path.read_bytes()

    def broken_save(self, filename):
        with open(filename, "wb") as f:
            f.write(b"PK\x03\x04 half")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(openpyxl.Workbook, "save", broken_save)
    with pytest.raises(OSError):
        write_brackel_workbook(path, {"summary": {"status": "failed"}})
    assert path.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["w.xlsx"]
