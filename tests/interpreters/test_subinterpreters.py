"""Every native module refuses a sub-interpreter and stays whole in the main one.

Each case runs in a fresh process with a time limit, so a crash or a
deadlock fails the case instead of the run.
"""

import subprocess
import sys
import textwrap

import pytest

# (module, a call that must still work in the main interpreter afterwards)
MODULES = [
    ("tarvok.auth.storage.crypto",
     "import tempfile, os; c = m.Crypto(os.path.join(tempfile.mkdtemp(), 'k')); "
     "assert c.decrypt(c.encrypt('x')) == 'x'"),
    ("tarvok.telemetry.reporter", "assert callable(m.TelemetryReporter.fire)"),
    ("tarvok.query.services.planner.tolvane", "assert m._normalize('Ａ B') == 'a b'"),
    ("tarvok.amazon_rufus.services.lustrane",
     "assert m.AnswerReportFormatter().format_data({}) == ''"),
    ("tarvok.asin_data.services.brackel",
     "assert isinstance(m.AsinCategoryTopService(), m.AsinCategoryTopService)"),
]

SCRIPT = """
import importlib, sys
name = {name!r}


def run_in_sub_interpreter(code):
    # 3.10-3.12 have the older private module, which raises RunFailedError;
    # 3.13's returns what was raised. From 3.13 on the host runs a
    # single-phase module's init in the main interpreter even when a legacy
    # sub-interpreter imports it, so the module's own check cannot see the
    # caller there: what refuses it is the host's own check of an isolated
    # interpreter, the default one.
    try:
        import _interpreters as interpreters
    except ImportError:
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, code)
        except interpreters.RunFailedError as exc:
            return str(exc)
        finally:
            interpreters.destroy(interp)
        return None
    interp = interpreters.create()
    try:
        failure = interpreters.run_string(interp, code)
    finally:
        interpreters.destroy(interp)
    return None if failure is None else failure.formatted


if {main_first}:
    m = importlib.import_module(name)
failure = run_in_sub_interpreter("import " + name)
if failure is None:
    raise SystemExit("imported in a sub-interpreter")
assert "ImportError" in failure and (
    "main interpreter" in failure or "does not support loading in subinterpreters" in failure), failure
m = importlib.import_module(name)
{check}
print("ok")
"""

@pytest.mark.parametrize("main_first", [True, False], ids=["main-first", "sub-first"])
@pytest.mark.parametrize("name,check", MODULES, ids=[n.rsplit(".", 1)[1] for n, _ in MODULES])
def test_sub_interpreter_import_is_refused(name, check, main_first):
    script = SCRIPT.format(name=name, main_first=main_first, check=textwrap.dedent(check))
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"
