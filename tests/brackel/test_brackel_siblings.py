"""The stand-ins the service binds: the workbook writer and the response parser."""

from __future__ import annotations

import time

import httpx
import openpyxl
import pytest
from openpyxl.worksheet.worksheet import Worksheet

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


def one_row(row):
    return {"items": [{"asin": "B0TESTA001", "datasets": [{"source_key": "brackel", "rows": [row]}]}]}


# XML 1.0 holds #x9 | #xA | #xD | [#x20-#xD7FF] | [#xE000-#xFFFD] | [#x10000-#x10FFFF]
# and nothing else: every other character is dropped, the rest kept as is.
@pytest.mark.parametrize("text, kept", [
    ("x\uffffy", "xy"),
    ("x\ufffey", "xy"),
    ("\ufffe\uffff", ""),
    ("a\ud800b\udfffc", "abc"),
    ("\x00\x08\x0b\x0c\x0e\x1f|", "|"),
    ("\t\n", "\t\n"),
    (" \x7f\x85\x9f", " \x7f\x85\x9f"),
    ("\ud7ff\ue000\ufffd", "\ud7ff\ue000\ufffd"),
    ("\U00010000\U0001f600\U0010ffff", "\U00010000\U0001f600\U0010ffff"),
    ("=x\uffff", "=x"),
], ids=["U+FFFF", "U+FFFE", "both non-characters", "surrogates", "control characters", "tab and line feed",
        "DEL and C1 controls", "ends of the BMP ranges", "astral", "formula-like text"])
def test_workbook_drops_every_character_xml_cannot_hold(tmp_path, text, kept):
    document = one_row({"k" + text: text})
    document["summary"] = {"title": "t" + text}
    path = tmp_path / "w.xlsx"
    write_brackel_workbook(path, document)
    book = openpyxl.load_workbook(path)
    rows = list(book["brackel"].iter_rows(values_only=True))
    # openpyxl reads an empty text back as None
    assert rows == [("asin", "k" + kept), ("B0TESTA001", kept or None)]
    assert dict(book["summary"].iter_rows(min_row=2, values_only=True)) == {"summary.title": "t" + kept}


def many_rows(count):
    return {"items": [{"asin": f"B{n:09d}", "datasets": [
        {"source_key": "brackel", "rows": [{"rank": n, "title": f"=ROW({n})", "site": "us"}]},
        {"source_key": "listing_basic", "rows": [{"brand": f"=B{n}"}]}]} for n in range(count)]}


def test_writing_does_not_look_for_the_last_row_per_row(tmp_path, monkeypatch):
    # max_row scans every cell: read once per appended row, it made the time
    # grow with the square of the rows.
    reads = []
    real = Worksheet.max_row
    monkeypatch.setattr(Worksheet, "max_row", property(lambda sheet: (reads.append(1), real.fget(sheet))[1]))

    def reads_for(count):
        reads.clear()
        write_brackel_workbook(tmp_path / f"w{count}.xlsx", many_rows(count))
        return len(reads)

    assert reads_for(10) == reads_for(300)


def test_a_large_workbook_is_written_in_time(tmp_path):
    count = 5000
    path = tmp_path / "w.xlsx"
    started = time.monotonic()
    write_brackel_workbook(path, many_rows(count))
    # About 3 s on a busy 2-core machine; over 15 s when each row rescanned
    # the sheet.
    assert time.monotonic() - started < 10.0
    book = openpyxl.load_workbook(path, read_only=True)
    for name, column, text in (("brackel", 2, "=ROW({})"), ("listing_basic", 1, "=B{}")):
        rows = list(book[name].iter_rows(min_row=2))
        assert len(rows) == count
        for n in (0, count - 1):
            assert (rows[n][column].value, rows[n][column].data_type) == (text.format(n), "s")
    book.close()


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
