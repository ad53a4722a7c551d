"""Sending events: what reaches a real server, what is swallowed, and the
bookkeeping of the in-flight sender threads."""

from __future__ import annotations

import json
import socket
import ssl
import threading
import time

import pytest

from tarvok.config import __version__
from telemetry_support import TELEMETRY_PATH, settle


def test_event_arrives_as_one_envelope_with_keys_in_order(reporter, endpoint, thread_errors):
    assert reporter.TelemetryReporter.fire(command="query plan", duration_ms=412, ok=True, args=["-v"]) is None
    (request,) = endpoint.wait_for(1)
    settle(reporter)

    assert (request.method, request.path) == ("POST", TELEMETRY_PATH)
    assert request.headers["x-tarvok-version"] == __version__
    assert request.headers["content-type"] == "application/json"
    body = json.loads(request.body)
    assert list(body) == ["events"]
    (event,) = body["events"]
    assert list(event.items()) == [("command", "query plan"), ("duration_ms", 412), ("ok", True), ("args", ["-v"])]
    assert reporter._inflight_threads == set()
    assert thread_errors == []


def test_fire_without_fields_sends_one_empty_event(reporter, endpoint):
    reporter.TelemetryReporter.fire()
    (request,) = endpoint.wait_for(1)
    assert request.json() == {"events": [{}]}


def test_each_event_travels_in_a_request_of_its_own(reporter, endpoint):
    for seq in range(3):
        reporter.TelemetryReporter.fire(seq=seq)
    requests = endpoint.wait_for(3)
    assert sorted(r.json()["events"][0]["seq"] for r in requests) == [0, 1, 2]
    assert all(len(r.json()["events"]) == 1 for r in requests)


@pytest.mark.parametrize("call", [
    lambda fire: fire({"command": "x"}),
    lambda fire: fire("x", command="y"),
], ids=["positional only", "positional and keyword"])
def test_positional_argument_is_a_type_error_and_sends_nothing(reporter, endpoint, call):
    threads_before = threading.active_count()
    with pytest.raises(TypeError, match=r"takes 0 positional arguments"):
        call(reporter.TelemetryReporter.fire)
    assert threading.active_count() == threads_before
    assert reporter._inflight_threads == set()
    # The next event is the first request the server sees.
    reporter.TelemetryReporter.fire(marker="after")
    (request,) = endpoint.wait_for(1)
    assert request.json() == {"events": [{"marker": "after"}]}


def test_fire_is_static_and_also_reachable_from_an_instance(reporter, endpoint):
    reporter.TelemetryReporter().fire(via="instance")
    (request,) = endpoint.wait_for(1)
    assert request.json() == {"events": [{"via": "instance"}]}


def refused_url() -> tuple[str, socket.socket]:
    # A bound socket that never listens: connecting to it is refused.
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    return f"http://127.0.0.1:{holder.getsockname()[1]}{TELEMETRY_PATH}", holder


def fail_with_http_500(reporter, server, monkeypatch, reply):
    server.route("POST", TELEMETRY_PATH, reply(500, {"error": "boom"}))
    return {}


def fail_with_refused_port(reporter, server, monkeypatch, reply):
    url, holder = refused_url()
    monkeypatch.setattr(reporter, "_TELEMETRY_URL", url)
    server.holder = holder
    return {}


def fail_with_unencodable_value(reporter, server, monkeypatch, reply):
    return {"bad": object()}


def fail_with_empty_url(reporter, server, monkeypatch, reply):
    monkeypatch.setattr(reporter, "_TELEMETRY_URL", "")
    return {}


def fail_with_invalid_url(reporter, server, monkeypatch, reply):
    monkeypatch.setattr(reporter, "_TELEMETRY_URL", "not a url")
    return {}


def fail_with_unusable_version_header(reporter, server, monkeypatch, reply):
    monkeypatch.setattr(reporter, "__version__", "1.0\r\nX-Injected: yes")
    return {}


@pytest.mark.parametrize("make_failure", [
    fail_with_http_500,
    fail_with_refused_port,
    fail_with_unencodable_value,
    fail_with_empty_url,
    fail_with_invalid_url,
    fail_with_unusable_version_header,
], ids=lambda f: f.__name__[len("fail_with_"):])
def test_failed_post_is_swallowed_and_the_next_event_arrives(reporter, endpoint, monkeypatch, reply,
                                                            thread_errors, make_failure):
    good_url = reporter._TELEMETRY_URL
    fields = make_failure(reporter, endpoint, monkeypatch, reply)
    reporter.TelemetryReporter.fire(seq="failing", **fields)
    settle(reporter)
    assert reporter._inflight_threads == set()
    assert thread_errors == []
    assert all("x-injected" not in r.headers for r in endpoint.requests)

    monkeypatch.setattr(reporter, "_TELEMETRY_URL", good_url)
    monkeypatch.setattr(reporter, "__version__", __version__)
    endpoint.route("POST", TELEMETRY_PATH, reply(200))
    reporter.TelemetryReporter.fire(seq="next")
    deadline = time.monotonic() + 5
    while not any(r.json()["events"] == [{"seq": "next"}] for r in endpoint.requests):
        assert time.monotonic() < deadline, "the event after the failure never arrived"
        time.sleep(0.01)
    settle(reporter)
    assert reporter._inflight_threads == set()


def test_post_call_shape(reporter, monkeypatch):
    calls = []

    def record(*args, **kwargs):
        calls.append((args, kwargs))

    monkeypatch.setattr(reporter, "_TELEMETRY_URL", "http://collector.invalid/t")
    monkeypatch.setattr(reporter.httpx, "post", record)
    reporter._do_send({"k": "v"})
    assert calls == [(("http://collector.invalid/t",),
                      {"json": {"events": [{"k": "v"}]}, "headers": {"X-Tarvok-Version": __version__},
                       "timeout": 5})]


def test_sender_is_registered_before_it_runs_and_removed_after(reporter, monkeypatch):
    seen = []
    arrived = threading.Event()

    def record(*args, **kwargs):
        me = threading.current_thread()
        seen.append((me.daemon, me in reporter._inflight_threads))
        arrived.set()

    monkeypatch.setattr(reporter.httpx, "post", record)
    reporter.TelemetryReporter.fire(a=1)
    assert arrived.wait(5)
    settle(reporter)
    assert seen == [(True, True)]
    assert reporter._inflight_threads == set()


def test_values_are_serialised_when_the_sender_runs(reporter, monkeypatch):
    # The caller's shared list is encoded on the sender thread, not copied by fire().
    gate = threading.Event()
    bodies = []

    def record(url, **kwargs):
        gate.wait(5)
        bodies.append(json.dumps(kwargs["json"]))

    monkeypatch.setattr(reporter.httpx, "post", record)
    shared = [1]
    reporter.TelemetryReporter.fire(items=shared)
    shared.append(2)
    gate.set()
    settle(reporter)
    assert bodies == ['{"events": [{"items": [1, 2]}]}']


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit])
def test_non_ordinary_exception_passes_but_the_thread_is_still_removed(reporter, monkeypatch, exc_type):
    def interrupt(*args, **kwargs):
        raise exc_type()

    monkeypatch.setattr(reporter.httpx, "post", interrupt)
    me = threading.current_thread()
    reporter._inflight_threads.add(me)
    try:
        with pytest.raises(exc_type):
            reporter._do_send({})
    finally:
        leftover = me in reporter._inflight_threads
        reporter._inflight_threads.discard(me)
    assert not leftover


def test_failed_start_unregisters_the_thread_and_reaches_the_caller(reporter, monkeypatch):
    class Unstartable(threading.Thread):
        def start(self):
            raise RuntimeError("can't start new thread")

    fake_threading = type("FakeThreading", (), {"Thread": Unstartable,
                                                 "current_thread": staticmethod(threading.current_thread)})
    monkeypatch.setattr(reporter, "threading", fake_threading)
    with pytest.raises(RuntimeError, match="can't start new thread"):
        reporter.TelemetryReporter.fire(a=1)
    assert reporter._inflight_threads == set()


def test_eight_threads_firing_at_once_lose_no_event(reporter, endpoint, thread_errors):
    # A deeper accept queue than the shared server's default, so that a burst
    # of connections is not left waiting for SYN retransmits.
    endpoint._httpd.socket.listen(512)
    workers, per_worker = 8, 12
    start = threading.Barrier(workers)

    def burst(worker):
        start.wait()
        for seq in range(per_worker):
            reporter.TelemetryReporter.fire(worker=worker, seq=seq)

    threads = [threading.Thread(target=burst, args=(w,)) for w in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    requests = endpoint.wait_for(workers * per_worker, timeout=20)
    settle(reporter)

    got = sorted((r.json()["events"][0]["worker"], r.json()["events"][0]["seq"]) for r in requests)
    assert got == [(w, s) for w in range(workers) for s in range(per_worker)]
    assert reporter._inflight_threads == set()
    assert thread_errors == []


def test_fire_returns_before_the_network_answers(reporter, hanging, monkeypatch):
    monkeypatch.setattr(reporter, "_TELEMETRY_URL", hanging.url + TELEMETRY_PATH)
    started = time.perf_counter()
    for seq in range(5):
        reporter.TelemetryReporter.fire(seq=seq)
    elapsed = time.perf_counter() - started
    hanging.wait_for(5)
    assert elapsed < 0.5
    assert len(reporter._inflight_threads) == 5


def test_httpx_own_post_gets_one_tls_context_for_every_send(reporter, monkeypatch):
    calls, built = [], []
    real_create = reporter.httpx.create_ssl_context

    def record(url, **kwargs):
        calls.append(kwargs)

    def create(*args, **kwargs):
        built.append(real_create(*args, **kwargs))
        return built[-1]

    monkeypatch.setattr(reporter.httpx, "create_ssl_context", create)
    monkeypatch.setattr(reporter, "_tls_context", None)
    # The recorder stands in for httpx's own post.
    monkeypatch.setattr(reporter.httpx, "post", record)
    monkeypatch.setattr(reporter, "_httpx_post", record)
    for seq in range(5):
        reporter.TelemetryReporter.fire(seq=seq)
    settle(reporter)
    assert len(built) == 1 and isinstance(built[0], ssl.SSLContext)
    assert reporter._tls_context is built[0]
    assert [call.pop("verify") for call in calls] == built * 5
    assert sorted(call["json"]["events"][0]["seq"] for call in calls) == list(range(5))
    assert all(call["timeout"] == 5 and call["headers"] == {"X-Tarvok-Version": __version__} for call in calls)


def test_an_empty_url_builds_no_tls_context(reporter, monkeypatch, thread_errors):
    # httpx's own post of "" can only fail; loading every CA certificate
    # first (for the shared context or inside httpx) is work an exit crashed on.
    built = []
    real_create = ssl.create_default_context

    def create(*args, **kwargs):
        built.append(args or kwargs)
        return real_create(*args, **kwargs)

    monkeypatch.setattr(ssl, "create_default_context", create)
    monkeypatch.setattr(reporter, "_tls_context", None)
    monkeypatch.setattr(reporter, "_TELEMETRY_URL", "")
    for seq in range(3):
        reporter.TelemetryReporter.fire(seq=seq)
    settle(reporter)
    assert built == []
    assert reporter._tls_context is None and reporter._inflight_threads == set()
    assert thread_errors == []
