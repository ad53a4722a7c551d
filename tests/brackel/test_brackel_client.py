"""The Top-ASIN client against the loopback platform: the request as sent,
remote failures, argument validation and endpoint resolution."""

from __future__ import annotations

import httpx
import pytest

from tarvok.asin_data.services import brackel
from tarvok.mcp.context import mcp_request_headers
from tarvok.shared.exceptions import RemoteError

from brackel_platform import TOP_PATH, TRAFFIC_PATH, TOP_ROWS, envelope


class RecordingGet:
    """httpx.get, recording the keyword arguments of every call."""

    def __init__(self, timeout=None):
        self.calls = []
        self.timeout = timeout

    def __call__(self, url, **kwargs):
        self.calls.append((url, kwargs))
        if self.timeout is not None:
            kwargs = dict(kwargs, timeout=self.timeout)
        return httpx.get(url, **kwargs)


def test_top_request_as_sent(platform):
    get = RecordingGet()
    client = platform.client(http_get=get)
    with mcp_request_headers({"X-Mcp-Session": "s-9", "Authorization": "Bearer from-mcp"}):
        result = client.fetch(category="  Home & Kitchen ", site=" gb", date_from="2024-01-01",
                              date_to="2024-01-31", limit=5.0)

    (request,) = platform.server.requests
    assert request.path == TOP_PATH
    assert request.query == [("category", "Home & Kitchen"), ("site", "UK"), ("limit", "5"),
                             ("date_from", "2024-01-01"), ("date_to", "2024-01-31")]
    assert request.headers["authorization"] == "Bearer from-mcp"  # MCP header wins
    assert request.headers["x-mcp-session"] == "s-9"
    assert request.headers["x-tarvok-platform"] == "kelm"
    assert request.headers["cookie"] == "sid=cookie-1"
    ((url, kwargs),) = get.calls
    assert url == platform.server.url + TOP_PATH
    assert kwargs["timeout"] == brackel.DEFAULT_TIMEOUT == 20
    assert list(kwargs) == ["params", "headers", "cookies", "timeout"]

    assert list(result) == ["status", "endpoint", "params", "row_count", "rows", "raw"]
    assert result["status"] == "success"
    assert result["endpoint"] == brackel.DEFAULT_INTERNAL_BRACKEL_ENDPOINT
    assert result["params"] is kwargs["params"]
    assert result["rows"] == TOP_ROWS and result["row_count"] == 4
    assert result["raw"] == envelope({"rows": TOP_ROWS})


@pytest.mark.parametrize(
    "kwargs, query",
    [
        ({}, [("category", "c"), ("site", "US"), ("limit", "10")]),
        ({"date_from": "2024-01-05"}, [("category", "c"), ("site", "US"), ("limit", "10"),
                                       ("date_from", "2024-01-05")]),
        # a single bound is not parsed and goes as it is
        ({"date_to": "2024/01/05"}, [("category", "c"), ("site", "US"), ("limit", "10"),
                                     ("date_to", "2024/01/05")]),
        ({"date_from": "", "date_to": "2024-01-05"}, [("category", "c"), ("site", "US"), ("limit", "10"),
                                                      ("date_to", "2024-01-05")]),
        ({"date_from": "2024-01-05", "date_to": "2024-01-05", "limit": 100},
         [("category", "c"), ("site", "US"), ("limit", "100"), ("date_from", "2024-01-05"),
          ("date_to", "2024-01-05")]),
        ({"limit": 1}, [("category", "c"), ("site", "US"), ("limit", "1")]),
    ],
)
def test_top_query_parameters(platform, kwargs, query):
    platform.client().fetch(category="c", **kwargs)
    assert platform.server.requests[0].query == query


@pytest.mark.parametrize(
    "body, data_handed",
    [
        ({"code": 0, "data": None}, None),
        ({"code": 0, "data": {"rows": [{"asin": "B0TESTA001"}]}}, {"rows": [{"asin": "B0TESTA001"}]}),
        ({"rows": [{"asin": "B0TESTA001"}]}, {"rows": [{"asin": "B0TESTA001"}]}),
        ([{"asin": "B0TESTA001"}], [{"asin": "B0TESTA001"}]),
    ],
)
def test_rows_come_from_data_or_the_whole_body(platform, monkeypatch, body, data_handed):
    seen = []
    monkeypatch.setattr(brackel, "extract_rows", lambda value: seen.append(value) or [])
    platform.server.route("GET", TOP_PATH, platform.server.Reply(200, body))
    result = platform.client().fetch(category="c")
    assert seen == [data_handed]
    assert result["rows"] == [] and result["row_count"] == 0



class UnaskableBody(dict):
    """A decoded body that cannot say whether it holds a key."""

    def __contains__(self, key):
        raise LookupError("cannot tell")


def test_a_failing_body_lookup_passes_through(platform, monkeypatch):
    monkeypatch.setattr(brackel, "parse_remote_response", lambda response, **classes: UnaskableBody(data=[]))
    with pytest.raises(LookupError, match="cannot tell"):
        platform.client().fetch(category="c")


def slow_reply(request):
    import time

    time.sleep(1.0)
    return None


@pytest.mark.parametrize(
    "setup, error, check",
    [
        ("500", brackel.AsinCategoryTopHttpError,
         lambda e: e.status_code == 500 and e.to_dict()["code"] == "ASIN_BRACKEL_HTTP_ERROR"),
        ("404", brackel.AsinCategoryTopHttpError, lambda e: e.to_dict()["status_code"] == 404),
        ("not json", brackel.AsinCategoryTopBadJsonError, lambda e: e.code == "ASIN_BRACKEL_BAD_JSON"),
        ("business", brackel.AsinCategoryTopBusinessError,
         lambda e: e.business_code == 40101 and e.to_dict()["business_code"] == 40101 and str(e) == "登录已过期"),
        ("refused", httpx.ConnectError, lambda e: True),
        ("timeout", httpx.TimeoutException, lambda e: True),
    ],
)
def test_remote_failures_reach_the_caller_and_leave_no_files(platform, tmp_path, setup, error, check):
    server, Reply = platform.server, platform.server.Reply
    top_client = None
    if setup == "500":
        server.route("GET", TOP_PATH, Reply(500, {"message": "boom"}))
    elif setup == "404":
        server.routes.pop(f"GET {TOP_PATH}")
    elif setup == "not json":
        server.route("GET", TOP_PATH, Reply(200, "<html>gateway</html>"))
    elif setup == "business":
        server.route("GET", TOP_PATH, Reply(200, {"code": 40101, "message": "登录已过期"}))
    elif setup == "refused":
        import socket

        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        top_client = platform.client(kelm_url=f"http://127.0.0.1:{port}")
    elif setup == "timeout":
        server.route("GET", TOP_PATH, lambda request: (__import__("time").sleep(0.5), Reply(200, {}))[1])
        top_client = platform.client(http_get=RecordingGet(timeout=0.1))
    service = platform.service(**({"top_client": top_client} if top_client else {}))
    out = tmp_path / "out"
    with pytest.raises(error) as caught:
        service.run(category="c", output_dir=str(out))
    assert check(caught.value)
    if isinstance(caught.value, brackel.AsinCategoryTopError):
        assert isinstance(caught.value, RemoteError)
    assert not out.exists()
    assert all(r.path == TOP_PATH for r in server.requests)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"category": ""}, "category 不能为空"),
        ({"category": "   "}, "category 不能为空"),
        ({"category": "\u3000\u3000"}, "category 不能为空"),
        ({"limit": 0}, "limit 必须在 1-100 之间"),
        ({"limit": 101}, "limit 必须在 1-100 之间"),
        ({"limit": -5}, "limit 必须在 1-100 之间"),
        ({"date_from": "2024-01-02", "date_to": "2024-01-01"}, "date_from 不能大于 date_to"),
        ({"date_from": "2024/01/01", "date_to": "2024-01-02"}, "Invalid isoformat string: '2024/01/01'"),
        ({"date_from": "2024-01-01", "date_to": "20240102"}, "Invalid isoformat string: '20240102'"),
        ({"date_from": "2024-1-01", "date_to": "2024-01-02"}, "Invalid isoformat string: '2024-1-01'"),
        ({"date_from": "２０２４-01-01", "date_to": "2024-01-02"}, "Invalid isoformat string: '２０２４-01-01'"),
        ({"date_from": "2024-02-30", "date_to": "2024-03-02"}, "day is out of range for month"),
        ({"run_id": "../x"}, "run_id 只能包含字母、数字、.、_、-，且不能是 . 或 .."),
        ({"run_id": "/tmp/abs"}, "run_id 只能包含字母、数字、.、_、-，且不能是 . 或 .."),
        ({"run_id": "a/b"}, "run_id 只能包含字母、数字、.、_、-，且不能是 . 或 .."),
        ({"run_id": ".."}, "run_id 只能包含字母、数字、.、_、-，且不能是 . 或 .."),
        ({"run_id": "."}, "run_id 只能包含字母、数字、.、_、-，且不能是 . 或 .."),
        ({"run_id": "run 1"}, "run_id 只能包含字母、数字、.、_、-，且不能是 . 或 .."),
        ({"run_id": "r1\n"}, "run_id 只能包含字母、数字、.、_、-，且不能是 . 或 .."),
    ],
)
def test_validation_before_any_request_or_file(platform, tmp_path, kwargs, message):
    args = {"category": "Kitchen", **kwargs}
    out = tmp_path / "out"
    with pytest.raises(ValueError) as caught:
        platform.service().run(output_dir=str(out), **args)
    assert str(caught.value) == message
    assert platform.server.requests == []
    assert not out.exists()


@pytest.mark.parametrize(
    "kwargs",
    [{"category": "\u3000Kitchen\u3000"}, {"limit": 1}, {"limit": 100},
     {"date_from": "2024-01-01", "date_to": "2024-01-01"}, {"run_id": "run-1.v2_a"}],
)
def test_valid_edges_run(platform, tmp_path, kwargs):
    args = {"category": "Kitchen", **kwargs}
    result = platform.service().run(output_dir=str(tmp_path), upload=False, enrich=False, **args)
    assert platform.server.requests[0].query[0] == ("category", "Kitchen")
    assert result["metadata"]["request"]["category"] == "Kitchen"


@pytest.mark.parametrize("bad", [{"category": 1}, {"limit": "10"}, {"date_from": 20240101, "date_to": "x"},
                                 {"site": None}, {"run_id": 5}, {"output_dir": 3}])
def test_wrong_types_are_rejected_before_any_request(platform, tmp_path, bad):
    args = {"category": "c", "output_dir": str(tmp_path / "o"), **bad}
    with pytest.raises(TypeError):
        platform.service().run(**args)
    assert platform.server.requests == []


@pytest.mark.parametrize(
    "configured, argument, expected",
    [
        (" /a/b ", None, "{root}/a/b"),
        ("a/b", None, "{root}/a/b"),
        ("", None, "{root}/"),
        ("/x", "", "{root}/x"),  # an empty argument falls back to the configured endpoint
        ("/x", "   ", "{root}/"),  # spaces do not fall back and strip to ""
        ("/x", " https://other.example/p ", "https://other.example/p"),
        ("/x", "HTTPS://other.example/p", "{root}/HTTPS://other.example/p"),
        ("/x", "http://other.example/p", "http://other.example/p"),
        ("/x", "http:/other.example", "{root}/http:/other.example"),
        ("/x", "\u3000/报表\U0001F600", "{root}/报表\U0001F600"),
    ],
)
def test_resolve_endpoint(platform, configured, argument, expected):
    client = platform.client(endpoint=configured, kelm_url="http://root.example/")
    root = "http://root.example"
    assert client._resolve_endpoint(argument) == expected.format(root=root)


def test_kelm_url_defaults_to_the_setting(platform):
    import tarvok.auth

    client = brackel.AsinCategoryTopClient(auth_client=platform.auth)
    assert client.kelm_url == tarvok.auth.KELM_URL.rstrip("/")
    assert client.http_get is httpx.get


@pytest.mark.parametrize("auth_result", [("h",), ({}, {}, {})])
def test_auth_must_give_two_items(platform, auth_result):
    class Auth:
        def build_request_auth(self, platform_name):
            return auth_result

    with pytest.raises(ValueError, match="values to unpack"):
        platform.client(auth_client=Auth()).fetch(category="c")
    assert platform.server.requests == []


@pytest.mark.parametrize(
    "kwargs, query",
    [
        ({}, []),
        ({"category": "  "}, []),
        ({"category": " 手机 ", "date_from": "2024-01-01"}, [("category", "手机"), ("date_from", "2024-01-01")]),
    ],
)
def test_traffic_query(platform, kwargs, query):
    platform.client().fetch_traffic(**kwargs)
    (request,) = platform.server.requests
    assert request.path == TRAFFIC_PATH
    assert request.query == query


@pytest.mark.parametrize(
    "body, rows, metadata",
    [
        ([1, 2], [], {"category_filter": None, "category_total": None, "category_names": [],
                      "ranking_metric": None, "top_n": None}),
        ({"code": 0, "data": [1]}, [], {"category_filter": None, "category_total": None, "category_names": [],
                                        "ranking_metric": None, "top_n": None}),
        ({"code": 0, "data": {"categories": [{"name": "手机"}, "x", 3], "category_filter": "手机",
                              "category_total": 1, "category_names": "bad", "ranking_metric": "uv",
                              "top_n": 10}},
         [{"name": "手机"}], {"category_filter": "手机", "category_total": 1, "category_names": [],
                             "ranking_metric": "uv", "top_n": 10}),
    ],
)
def test_traffic_result_shapes(platform, body, rows, metadata):
    platform.server.route("GET", TRAFFIC_PATH, platform.server.Reply(200, body))
    result = platform.client().fetch_traffic()
    assert list(result) == ["status", "endpoint", "params", "row_count", "rows", "metadata", "raw"]
    assert result["rows"] == rows and result["row_count"] == len(rows)
    assert result["metadata"] == metadata and list(result["metadata"]) == list(metadata)
    assert result["endpoint"] == brackel.DEFAULT_ALL_CATEGORY_TRAFFIC_TOP_ENDPOINT


def test_traffic_validates_dates_first(platform):
    with pytest.raises(ValueError, match="date_from 不能大于 date_to"):
        platform.client().fetch_traffic(date_from="2024-02-01", date_to="2024-01-01")
    assert platform.server.requests == []


UNSAFE_RUN_ID = "run_id 只能包含字母、数字、.、_、-，且不能是 . 或 .."


@pytest.mark.parametrize("run_id", ["a" * 201, "r" * 256, "x." * 600], ids=["201", "256", "1200"])
def test_run_id_longer_than_200_bytes_is_refused_first(platform, tmp_path, run_id):
    out = tmp_path / "out"
    with pytest.raises(ValueError) as caught:
        platform.service().run(category="Kitchen", output_dir=str(out), run_id=run_id)
    assert str(caught.value) == UNSAFE_RUN_ID
    assert platform.server.requests == []
    assert not out.exists()


def test_run_id_of_200_bytes_runs(platform, tmp_path):
    platform.service().run(category="Kitchen", output_dir=str(tmp_path), run_id="a" * 200, upload=False)
    assert (tmp_path / ("a" * 200)).is_dir()


@pytest.mark.parametrize(
    "bad, message",
    [
        ({"site": None}, "site must be str, not NoneType"),
        ({"site": 1}, "site must be str, not int"),
        ({"category": None}, "category must be str, not NoneType"),
        ({"date_from": 20240101}, "date_from must be str or None, not int"),
        ({"limit": "10"}, "limit must be a number, not str"),
        ({"output_dir": 3}, "output_dir must be str, not int"),
        ({"run_id": 5}, "run_id must be str or None, not int"),
    ],
)
def test_argument_type_errors_name_the_parameter(platform, tmp_path, bad, message):
    args = {"category": "c", "output_dir": str(tmp_path / "o"), **bad}
    with pytest.raises(TypeError) as caught:
        platform.service().run(**args)
    assert str(caught.value) == message
    assert platform.server.requests == []
