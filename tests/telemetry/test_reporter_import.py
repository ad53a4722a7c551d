"""What importing the reporter does: the endpoint URL, resolved once, and the
module state. Each case imports it in a fresh interpreter."""

from __future__ import annotations

import json
import threading

import pytest

IMPORT_AND_DESCRIBE = """
import atexit, json, threading
import tarvok.auth.config as config

real = config.get_kelm_url
calls = []

class Root:
    def __str__(self):
        return "http://object.test"

def counting():
    calls.append(1)
    return {root}

config.get_kelm_url = counting
from tarvok.telemetry import reporter
threads = threading.active_count()

# The exit hook joins what is in flight: one join per registration.
joins = []
class Probe:
    def join(self, timeout=None):
        joins.append(timeout)
reporter._inflight_threads = {{Probe()}}
atexit._run_exitfuncs()
print(json.dumps({{
    "url": reporter._TELEMETRY_URL,
    "kelm_calls": len(calls),
    "exit_hook_joins": len(joins),
    "threads": threads,
}}))
"""

DEFAULT_ROOT = "https://kelm.tarvok.com"


@pytest.mark.parametrize("env, root, url", [
    ({}, "real()", DEFAULT_ROOT + "/v1/cli/telemetry"),
    ({"TARVOK_KELM_URL": "http://kelm.test"}, "real()", "http://kelm.test/v1/cli/telemetry"),
    ({"TARVOK_KELM_URL": "http://kelm.test/"}, "real()", "http://kelm.test//v1/cli/telemetry"),
    ({}, "Root()", "http://object.test/v1/cli/telemetry"),
    ({"TARVOK_TELEMETRY_URL": "http://collector.test/in", "TARVOK_KELM_URL": "http://kelm.test"}, "real()",
     "http://collector.test/in"),
    ({"TARVOK_TELEMETRY_URL": ""}, "real()", ""),
], ids=["unset", "root", "root with slash", "root not text", "variable set", "variable empty"])
def test_telemetry_url_is_resolved_once_at_import(run_python, env, root, url):
    result = run_python(IMPORT_AND_DESCRIBE.format(root=root), env)
    assert (result.returncode, result.stderr) == (0, "")
    # get_kelm_url() is called once in every case; import registers the exit
    # hook and starts no thread.
    assert json.loads(result.stdout) == {"url": url, "kelm_calls": 1, "exit_hook_joins": 1, "threads": 1}


FAILING_ROOT = """
import tarvok.auth.config as config

def broken():
    raise RuntimeError("no platform configured")

config.get_kelm_url = broken
import sys
try:
    import tarvok.telemetry.reporter
except ImportError as exc:
    cause = exc.__cause__
    print("failed:", type(cause).__name__, cause, "| loaded:", "tarvok.telemetry.reporter" in sys.modules)
"""


@pytest.mark.parametrize("env", [{}, {"TARVOK_TELEMETRY_URL": "http://collector.test/in"}],
                         ids=["variable unset", "variable set"])
def test_failing_get_kelm_url_fails_the_import(run_python, env):
    result = run_python(FAILING_ROOT, env)
    assert (result.returncode, result.stderr) == (0, "")
    # The extension's initialisation reports it as an ImportError caused by
    # the original error.
    assert result.stdout.strip() == "failed: RuntimeError no platform configured | loaded: False"


def test_module_state_after_import(reporter):
    assert type(reporter._EXIT_WAIT_TIMEOUT) is float and reporter._EXIT_WAIT_TIMEOUT == 2.0
    assert type(reporter._inflight_lock) is type(threading.Lock())
    assert type(reporter._inflight_threads) is set
    assert reporter.TelemetryReporter.__doc__ == "遥测事件发送器，所有方法均为非阻塞。"
    assert reporter.TelemetryReporter.__bases__ == (object,)
    for name in ("atexit", "os", "threading", "time", "httpx"):
        assert getattr(reporter, name).__name__ == name
    from tarvok.auth.config import get_kelm_url
    from tarvok.config import __version__
    assert (reporter.get_kelm_url, reporter.__version__) == (get_kelm_url, __version__)
