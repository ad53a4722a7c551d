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
import _xxsubinterpreters as interpreters
name = {name!r}
if {main_first}:
    m = importlib.import_module(name)
interp = interpreters.create()
try:
    interpreters.run_string(interp, "import " + name)
except interpreters.RunFailedError as exc:
    assert "ImportError" in str(exc) and "main interpreter" in str(exc), exc
else:
    raise SystemExit("imported in a sub-interpreter")
finally:
    interpreters.destroy(interp)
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
