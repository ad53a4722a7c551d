"""Each run's files stay its own: runs whose default run ids collide (same
second, categories that slug alike) get a directory each, in threads and in
processes, and the directory a run takes is gone again if it writes nothing."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import threading
import time
from datetime import datetime as real_datetime
from pathlib import Path

import openpyxl
import pytest

from tarvok.asin_data.services import brackel
from tarvok.shared.file_uploads import DEFAULT_UPLOAD_PATH

from brackel_platform import TOP_PATH, multipart_fields, read_json

WORKBOOK = "internal-category-top-asin-data.xlsx"
DOCUMENT = "internal-category-top-asin-data.json"
# Every one slugs to "category".
CATEGORIES = ["厨房用品", "宠物用品", "家居收纳", "户外运动", "汽车配件", "母婴用品"]
BASE_ID = "asin-data-category-top-category-20250304-134501"


class FixedClock:
    """Every default run id in the same second."""

    @staticmethod
    def now():
        return real_datetime(2025, 3, 4, 13, 45, 1)


@pytest.fixture
def same_second(monkeypatch):
    monkeypatch.setattr(brackel, "datetime", FixedClock)


def expected_ids(count):
    return {BASE_ID} | {f"{BASE_ID}-{n}" for n in range(2, count + 1)}


def assert_runs_kept_apart(out: Path, platform, responses: dict[str, dict]) -> None:
    """Each run's response, document, workbook and upload are its own."""
    ids = {category: response["run"]["run_id"] for category, response in responses.items()}
    assert set(ids.values()) == expected_ids(len(responses))
    assert {p.name for p in out.iterdir()} == set(ids.values())
    workbooks = {}
    for category, response in responses.items():
        run_dir = out / ids[category]
        assert sorted(p.name for p in run_dir.iterdir()) == [DOCUMENT, WORKBOOK]
        assert response["run"]["output_dir"] == run_dir.as_posix()
        assert response["items"][0]["artifacts"][0]["local_path"] == (run_dir / WORKBOOK).as_posix()
        document = read_json(run_dir / DOCUMENT)
        assert document["metadata"]["request"]["category"] == category
        assert document["run"]["run_id"] == ids[category]
        summary = dict(openpyxl.load_workbook(run_dir / WORKBOOK)["summary"].iter_rows(min_row=2, values_only=True))
        assert (summary["request.category"], summary["run.run_id"]) == (category, ids[category])
        workbooks[ids[category]] = (category, (run_dir / WORKBOOK).read_bytes())
    uploads = platform.requests_to("POST", DEFAULT_UPLOAD_PATH)
    assert len(uploads) == len(responses)
    for post in uploads:
        fields = multipart_fields(post)
        metadata = json.loads(fields["metadata"][1])
        category, workbook = workbooks[metadata["run_id"]]
        assert metadata["category"] == category
        assert fields["file"][1] == workbook


def test_runs_in_threads_take_a_directory_each(platform, tmp_path, same_second):
    # The sources answer slowly, so the runs overlap from start to end.
    platform.delays = dict.fromkeys(platform.delays, 0.2)
    out = tmp_path / "out"
    service = platform.service()
    start = threading.Barrier(len(CATEGORIES))
    responses: dict[str, dict] = {}
    errors: list[BaseException] = []

    def run(category):
        start.wait()
        try:
            responses[category] = service.run(category=category, limit=10, output_dir=str(out))
        except BaseException as exc:  # reported by the test thread
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(category,)) for category in CATEGORIES]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert errors == []
    assert_runs_kept_apart(out, platform, responses)


RUN_IN_A_PROCESS = """
import json, os, sys, time
from datetime import datetime
from tarvok.asin_data.services import brackel
from tarvok.asin_data.services.bi_report_data import AsinBiReportDataClient
from tarvok.auth import AuthClient
from tarvok.shared.file_uploads import FileUploadClient

url, category, out, go = sys.argv[1:]

class FixedClock:
    @staticmethod
    def now():
        return datetime(2025, 3, 4, 13, 45, 1)

brackel.datetime = FixedClock
auth = AuthClient(token="tok-1", cookies={"sid": "cookie-1"})
service = brackel.AsinCategoryTopService(
    top_client=brackel.AsinCategoryTopClient(auth_client=auth, kelm_url=url),
    bi_report_data_client_factory=lambda: AsinBiReportDataClient(auth_client=auth, base_url=url),
    file_upload_client_factory=lambda: FileUploadClient(auth_client=auth, base_url=url),
)
deadline = time.monotonic() + 30
while not os.path.exists(go) and time.monotonic() < deadline:
    time.sleep(0.005)
print(json.dumps(service.run(category=category, limit=10, output_dir=out), ensure_ascii=False))
"""


def test_runs_in_processes_started_together_take_a_directory_each(platform, tmp_path):
    platform.delays = dict.fromkeys(platform.delays, 0.1)
    platform.server._httpd.socket.listen(64)  # every process's requests at once
    out, go = tmp_path / "out", tmp_path / "go"
    processes = {
        category: subprocess.Popen(
            [sys.executable, "-c", RUN_IN_A_PROCESS, platform.server.url, category, str(out), str(go)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for category in CATEGORIES
    }
    time.sleep(0.5)  # let them all reach the start line
    go.touch()
    responses = {}
    for category, process in processes.items():
        stdout, stderr = process.communicate(timeout=60)
        assert (process.returncode, stderr) == (0, "")
        responses[category] = json.loads(stdout)
    assert_runs_kept_apart(out, platform, responses)


def test_a_run_in_the_same_second_as_an_earlier_one_keeps_its_files(platform, tmp_path, same_second):
    service = platform.service()
    first = service.run(category=CATEGORIES[0], output_dir=str(tmp_path), upload=False)
    first_files = {p.name: p.read_bytes() for p in (tmp_path / BASE_ID).iterdir()}
    second = service.run(category=CATEGORIES[1], output_dir=str(tmp_path), upload=False)
    assert (first["run"]["run_id"], second["run"]["run_id"]) == (BASE_ID, BASE_ID + "-2")
    assert {p.name: p.read_bytes() for p in (tmp_path / BASE_ID).iterdir()} == first_files
    assert read_json(tmp_path / (BASE_ID + "-2") / DOCUMENT)["metadata"]["request"]["category"] == CATEGORIES[1]


def test_a_free_default_id_keeps_its_form(platform, tmp_path, same_second):
    (tmp_path / (BASE_ID + "-2")).mkdir()  # only the name itself decides
    response = platform.service().run(category=CATEGORIES[0], output_dir=str(tmp_path), upload=False)
    assert response["run"]["run_id"] == BASE_ID


def test_a_name_held_by_a_file_is_passed_over(platform, tmp_path, same_second):
    (tmp_path / BASE_ID).write_text("not a run")
    response = platform.service().run(category=CATEGORIES[0], output_dir=str(tmp_path), upload=False)
    assert response["run"]["run_id"] == BASE_ID + "-2"
    assert (tmp_path / BASE_ID).read_text() == "not a run"


def test_a_callers_run_id_is_used_as_given_and_replaced_by_a_later_run(platform, tmp_path):
    service = platform.service()
    for category in CATEGORIES[:2]:
        response = service.run(category=category, output_dir=str(tmp_path), run_id="mine", upload=False)
        assert response["run"]["run_id"] == "mine"
    assert [p.name for p in tmp_path.iterdir()] == ["mine"]
    assert read_json(tmp_path / "mine" / DOCUMENT)["metadata"]["request"]["category"] == CATEGORIES[1]


def _raise(*args, **kwargs):
    raise RuntimeError("stopped")


@pytest.mark.parametrize(
    "break_run, error, left",
    [
        # Nothing is created before the checks and the requests are through.
        (lambda platform, monkeypatch: {"limit": 0}, ValueError, None),
        (lambda platform, monkeypatch: platform.server.route(
            "GET", TOP_PATH, platform.server.Reply(500, {"code": 1})), brackel.AsinCategoryTopHttpError, None),
        # A run that fails before it writes a file gives its directory back.
        (lambda platform, monkeypatch: monkeypatch.setattr(brackel, "_build_ai_ready_document", _raise),
         RuntimeError, []),
        (lambda platform, monkeypatch: monkeypatch.setattr(brackel, "write_brackel_workbook", _raise),
         RuntimeError, []),
        # What it did write stays.
        (lambda platform, monkeypatch: monkeypatch.setattr(brackel, "_write_document", _raise),
         RuntimeError, [WORKBOOK]),
    ],
    ids=["argument-error", "top-request-fails", "builder-fails", "workbook-writer-fails", "document-fails"],
)
def test_a_failed_run_leaves_no_empty_directory(platform, tmp_path, monkeypatch, same_second, break_run, error,
                                                left):
    out = tmp_path / "out"
    kwargs = break_run(platform, monkeypatch) or {}
    with pytest.raises(error):
        platform.service().run(category=CATEGORIES[0], output_dir=str(out), upload=False, **kwargs)
    if left is None:
        assert not out.exists()
    elif not left:
        assert list(out.iterdir()) == []
    else:
        assert sorted(p.name for p in (out / BASE_ID).iterdir()) == left


def test_an_output_dir_that_is_a_file_fails_the_run(platform, tmp_path):
    out = tmp_path / "out"
    out.write_text("")
    with pytest.raises(FileExistsError):
        platform.service().run(category=CATEGORIES[0], output_dir=str(out), upload=False)


def test_a_name_that_never_comes_free_fails_instead_of_looping(platform, tmp_path, monkeypatch, same_second):
    tries = []

    def always_taken(path, *args):
        tries.append(os.fspath(path))
        raise FileExistsError(17, "File exists", os.fspath(path))

    class Os:
        mkdir = staticmethod(always_taken)

        def __getattr__(self, name):
            return getattr(os, name)

    monkeypatch.setattr(brackel, "os", Os())
    with pytest.raises(FileExistsError):
        platform.service().run(category=CATEGORIES[0], output_dir=str(tmp_path), upload=False)
    assert tries[0].endswith(BASE_ID) and tries[1].endswith(BASE_ID + "-2")
