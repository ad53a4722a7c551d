"""A hostile caller: odd objects, subclasses, replaced module names, cyclic
data, re-import and introspection. Whatever the caller does, the outcome is
a result or an ordinary Python exception, never a crash or a hang.

The cases of one group run one after another in a fresh interpreter with a
time limit; each case reports its own outcome, so a crash or a hang fails
the case it happened in (and the cases of the group not reached after it)
instead of the run.
"""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

# Runs in the child: helpers the cases share, then every case of the group.
PRELUDE = r'''
import contextlib, functools, gc, importlib, inspect, json, os, sys, tempfile, threading, types
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import httpx

from tarvok.asin_data.services import brackel
from tarvok.auth import AuthClient


class Boom(Exception):
    pass


class Top:
    """A Top client whose result is scripted."""

    def __init__(self, rows=None, result=None):
        self.result = result if result is not None else {"rows": rows if rows is not None else []}

    def fetch(self, **kwargs):
        return self.result


class NoSource:
    def fetch(self, **kwargs):
        return None


class Uploaded:
    def __init__(self, url="https://oss.example.com/w.xlsx", raw=None):
        self.url, self.raw = url, raw


class Uploader:
    def __init__(self, result=None):
        self.result = result or Uploaded()

    def upload(self, path, **kwargs):
        return self.result


def service(top=None, rows=None, bi=None, uploader=None, cls=None):
    return (cls or brackel.AsinCategoryTopService)(
        top_client=top or Top(rows),
        bi_report_data_client_factory=bi or NoSource,
        file_upload_client_factory=(lambda: uploader) if uploader else Uploader,
    )


def run(rows=None, **kwargs):
    made = {k: kwargs.pop(k) for k in ("top", "bi", "uploader", "cls") if k in kwargs}
    kwargs.setdefault("upload", "uploader" in made)
    kwargs.setdefault("output_dir", tempfile.mkdtemp())
    return service(rows=rows, **made).run(category=kwargs.pop("category", "c"), **kwargs)


def serve(body):
    """A server on 127.0.0.1 that answers every GET with `body` (bytes)."""

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_address[1]}"


def client_at(url, **kwargs):
    return brackel.AsinCategoryTopClient(auth_client=AuthClient(token="t"), kelm_url=url, **kwargs)


_patches = []


def patch(obj, name, value):
    """Sets obj.name for the current case only."""
    _patches.append((obj, name, getattr(obj, name)))
    setattr(obj, name, value)


A = "B0TESTA001"
'''

RUNNER = r'''
for _name, _code in CASES:
    print("start", _name, flush=True)
    try:
        exec(compile(_code, _name, "exec"), dict(globals()))
    except Exception as _exc:
        _outcome = type(_exc).__name__
    else:
        _outcome = "result"
    finally:
        while _patches:
            _obj, _attr, _old = _patches.pop()
            setattr(_obj, _attr, _old)
    print("outcome", _name, _outcome, flush=True)
'''

# group -> [(case id, expected outcome: "result" or the exception's class name, code)]
GROUPS: dict[str, list[tuple[str, str, str]]] = {}


def group(name, cases):
    GROUPS[name] = [(case_id, expected, textwrap.dedent(code)) for case_id, expected, code in cases]


group("rows", [
    ("key-str-raises", "Boom", """
        class K:
            def __str__(self):
                raise Boom
        run([{"ASIN": A, K(): 1}])
    """),
    ("key-str-clears-row", "TypeError", """
        rows = [{"ASIN": A}]
        class K:
            def __str__(self):
                for row in rows:
                    row.clear()
                return "k"
        rows[0][K()] = 1
        run(rows)
    """),
    ("value-eq-raises", "Boom", """
        class V:
            def __eq__(self, other):
                raise Boom
            __hash__ = object.__hash__
        run([{"ASIN": V()}])
    """),
    ("value-eq-clears-row-and-list", "result", """
        rows = []
        class V:
            def __eq__(self, other):
                rows[0].clear()
                rows.clear()
                return False
            __hash__ = object.__hash__
        rows.append({"ASIN": V(), "asin": A})
        rows.append({"ASIN": A})
        run(rows)
    """),
    ("channel-bool-raises", "Boom", """
        class V:
            def __bool__(self):
                raise Boom
        run([{"ASIN": A, "渠道": V()}])
    """),
    ("channel-str-is-odd-subclass", "TypeError", """
        class S(str):
            def strip(self, *args):
                return 5
        class V:
            def __str__(self):
                return S("Amazon-US")
        run([{"ASIN": A, "渠道": V()}])
    """),
    ("rows-iter-empties-list", "result", """
        class Rows(list):
            def __iter__(self):
                for row in list.__iter__(self):
                    yield row
                    self.clear()
        run(Rows([{"ASIN": A}, {"ASIN": "B0TESTB002"}]))
    """),
    ("rows-iter-raises", "Boom", """
        class Rows(list):
            def __iter__(self):
                raise Boom
        run(Rows([{"ASIN": A}]))
    """),
    ("top-result-get-changes", "TypeError", """
        class Result(dict):
            calls = 0
            def get(self, key, default=None):
                Result.calls += 1
                return [] if Result.calls == 1 else None
        run(top=Top(result=Result()))
    """),
    ("row-get-clears-rows", "result", """
        rows = []
        class Row(dict):
            def get(self, key, default=None):
                rows.clear()
                return dict.get(self, key, default)
        rows.extend([Row(ASIN=A), Row(ASIN="B0TESTB002"), {"ASIN": A}])
        run(rows)
    """),
    ("cyclic-row", "ValueError", """
        row = {"ASIN": A}
        row["self"] = row
        run([row])
    """),
    ("cyclic-rows-list", "AttributeError", """
        rows = [{"ASIN": A}]
        rows.append(rows)
        run(rows)
    """),
    ("injected-get-returns-odd-response", "AttributeError", """
        client_at("http://127.0.0.1:9", http_get=lambda url, **kwargs: object()).fetch(category="c")
    """),
    ("injected-get-empties-params-and-headers", "result", """
        def get(url, params, headers, **kwargs):
            params.clear()
            headers.clear()
            return httpx.Response(200, json={"code": 0, "data": {"rows": [{"ASIN": A}]}})
        result = client_at("http://127.0.0.1:9", http_get=get).fetch(category="c")
        assert result["params"] == {} and result["row_count"] == 1
    """),
    ("deeply-nested-body", "RecursionError", """
        url = serve(b"[" * 100000 + b"]" * 100000)
        service(top=client_at(url)).run(category="c", output_dir=tempfile.mkdtemp(), upload=False)
    """),
    ("lone-surrogates-everywhere", "result", r"""
        body = ('{"code": 0, "data": {"rows": [{"ASIN": "%s", "\\udc00": "\\ud800", '
                '"渠道": "Amazon-\\udbff", "排名": "\\ud83d"}]}}' % A).encode()
        out = tempfile.mkdtemp()
        doc = service(top=client_at(serve(body))).run(category="c", output_dir=out, upload=False,
                                                      return_content=True)
        assert doc["items"][0]["site"] == "\udbff"
    """),
])

group("enrichment", [
    ("bundle-get-raises", "Boom", """
        class Bundle(dict):
            def get(self, key, default=None):
                raise Boom
        class Bi:
            def fetch(self, **kwargs):
                return Bundle()
        run([{"ASIN": A}], bi=Bi)
    """),
    ("entry-status-eq-raises", "Boom", """
        class Status:
            def __eq__(self, other):
                raise Boom
            __hash__ = object.__hash__
        class Bi:
            def fetch(self, source_keys, **kwargs):
                (key,) = source_keys
                return {"sources": {key: {"status": Status(), "rows": []}}}
        run([{"ASIN": A}], bi=Bi)
    """),
    ("fetch-empties-shared-arguments", "result", """
        class Bi:
            def fetch(self, asins, site_by_asin, **kwargs):
                asins.clear()
                site_by_asin.clear()
                return None
        run([{"ASIN": A}, {"ASIN": "B0TESTB002"}], bi=Bi)
    """),
    ("rows-cleared-while-read", "result", """
        class Rows(list):
            def __iter__(self):
                it = list.__iter__(self)
                first = next(it, None)
                self.clear()
                if first is not None:
                    yield first
        class Bi:
            def fetch(self, source_keys, **kwargs):
                (key,) = source_keys
                rows = Rows([{"asin": A, "x": 1}, {"asin": A, "x": 2}])
                return {"sources": {key: {"status": "success", "rows": rows}}}
        brackel._rows_for_source({"listing_basic": Bi().fetch(source_keys=("listing_basic",))},
                                 "listing_basic", A)
        run([{"ASIN": A}], bi=Bi)
    """),
    ("error-str-raises", "Boom", """
        class Unprintable(Exception):
            def __str__(self):
                raise Boom
        class Bi:
            def fetch(self, **kwargs):
                raise Unprintable()
        run([{"ASIN": A}], bi=Bi)
    """),
    ("error-to-dict-not-a-dict", "TypeError", """
        class Odd(Exception):
            def to_dict(self):
                return ["not", "a", "dict"]
        class Bi:
            def fetch(self, **kwargs):
                raise Odd("x")
        run([{"ASIN": A}], bi=Bi)
    """),
    ("source-keys-one-shot-generator", "result", """
        patch(brackel, "ENRICH_SOURCE_KEYS", (k for k in ("listing_basic", "crawler_details")))
        run([{"ASIN": A}])
    """),
    ("source-key-hash-raises", "Boom", """
        class Key(str):
            def __hash__(self):
                raise Boom
        patch(brackel, "ENRICH_SOURCE_KEYS", (Key("listing_basic"),))
        run([{"ASIN": A}])
    """),
])

group("upload", [
    ("url-raises", "Boom", """
        class Result:
            raw = None
            @property
            def url(self):
                raise Boom
        run([{"ASIN": A}], uploader=Uploader(Result()))
    """),
    ("raw-cyclic", "ValueError", """
        raw = []
        raw.append(raw)
        run([{"ASIN": A}], uploader=Uploader(Uploaded(raw=raw)))
    """),
    ("document-read-empties-file-info", "result", """
        # The summary's file_url must not be read through file_info after the
        # document's own operations ran: they may drop its only reference.
        URL = "https://oss.example.com/" + "x" * 4096
        class Result:
            raw = None
            @property
            def url(self):
                return "".join(["https://oss.example.com/", "x" * 4096])  # a new object each time
        real = brackel._build_ai_ready_document
        class Document(dict):
            def __getitem__(self, key):
                self.file_info.clear()
                gc.collect()
                self.reuse = ["".join(["y"] * len(URL)) for _ in range(64)]
                return dict.__getitem__(self, key)
        def build(**kwargs):
            document = Document(real(**kwargs))
            document.file_info = kwargs["file_info"]
            return document
        patch(brackel, "_build_ai_ready_document", build)
        patch(brackel, "_attach_file_url", lambda document, file_info: None)
        doc = run([{"ASIN": A}], uploader=Uploader(Result()), return_content=True)
        assert doc["summary"]["file_url"] == URL
    """),
])

group("arguments", [
    ("category-str-subclass", "TypeError", """
        run(category=type("S", (str,), {})("c"))
    """),
    ("limit-int-raises", "Boom", """
        class L:
            def __int__(self):
                raise Boom
            def __index__(self):
                raise Boom
        run(limit=L())
    """),
    ("limit-huge", "ValueError", """
        client_at("http://127.0.0.1:9").fetch(category="c", limit=10**100)
    """),
    ("enrich-bool-raises", "Boom", """
        class F:
            def __bool__(self):
                raise Boom
        run([{"ASIN": A}], enrich=F())
    """),
    ("return-content-bool-raises", "Boom", """
        class F:
            def __bool__(self):
                raise Boom
        run([{"ASIN": A}], return_content=F())
    """),
    ("auth-gives-three-items", "ValueError", """
        class Auth:
            def build_request_auth(self, platform):
                return ({}, {}, {})
        brackel.AsinCategoryTopClient(auth_client=Auth(), kelm_url="http://127.0.0.1:9").fetch(category="c")
    """),
    ("auth-iterator-raises", "Boom", """
        class Auth:
            def build_request_auth(self, platform):
                yield {}
                raise Boom
        brackel.AsinCategoryTopClient(auth_client=Auth(), kelm_url="http://127.0.0.1:9").fetch(category="c")
    """),
    ("mcp-headers-keys-raise", "Boom", """
        class Headers:
            def keys(self):
                raise Boom
            def __getitem__(self, key):
                return "1"
        patch(brackel, "get_mcp_request_headers", Headers)
        client_at("http://127.0.0.1:9").fetch(category="c")
    """),
    ("status-code-int-raises", "Boom", """
        class N:
            def __int__(self):
                raise Boom
            def __index__(self):
                raise Boom
        brackel.AsinCategoryTopHttpError(N(), "m")
    """),
    ("error-dict-attribute-lookup-raises", "RuntimeError", """
        class E(Exception):
            def __getattr__(self, name):
                raise RuntimeError(name)
        brackel._error_dict(E())
    """),
])

group("subclasses", [
    ("fetch-enrichment-returns-list", "AttributeError", """
        class S(brackel.AsinCategoryTopService):
            def _fetch_enrichment(self, **kwargs):
                return []
        run([{"ASIN": A}], cls=S)
    """),
    ("fetch-one-source-returns-list", "result", """
        class S(brackel.AsinCategoryTopService):
            def _fetch_one_source(self, **kwargs):
                return [1, 2]
        run([{"ASIN": A}], cls=S)
    """),
    ("init-skips-the-base", "TypeError", """
        class S(brackel.AsinCategoryTopService):
            def __init__(self):
                pass
        S().run(category="c")
    """),
    ("init-called-twice", "TypeError", """
        s = service()
        s.__init__(top_client=Top())
    """),
    ("resolve-endpoint-returns-int", "result", """
        seen = []
        def get(url, **kwargs):
            seen.append(url)
            return httpx.Response(200, json={"code": 0, "data": {"rows": []}})
        class C(brackel.AsinCategoryTopClient):
            def _resolve_endpoint(self, endpoint=None):
                return 42
        C(auth_client=AuthClient(token="t"), http_get=get).fetch(category="c")
        assert seen == [42]
    """),
    ("client-fetch-returns-non-mapping", "AttributeError", """
        class C(brackel.AsinCategoryTopClient):
            def fetch(self, **kwargs):
                return 5
        run(top=C(auth_client=AuthClient(token="t")))
    """),
    ("error-to-dict-returns-list", "TypeError", """
        class E(brackel.AsinCategoryTopHttpError):
            def to_dict(self):
                return []
        brackel._error_dict(E(500, "m"))
    """),
    ("error-init-skips-the-base", "AttributeError", """
        class E(brackel.AsinCategoryTopHttpError):
            def __init__(self):
                pass
        E().to_dict()
    """),
    ("error-base-to-dict-returns-odd", "TypeError", """
        class Base(brackel.RemoteError):
            def to_dict(self):
                return "odd"
        class E(brackel.AsinCategoryTopBusinessError, Base):
            pass
        E("B1", "m").to_dict()
    """),
])

group("module-names", [
    ("json-dumps-returns-int", "TypeError", """
        patch(brackel, "json", types.SimpleNamespace(dumps=lambda *a, **k: 1, loads=json.loads))
        brackel._write_document({}, path=os.path.join(tempfile.mkdtemp(), "d.json"))
    """),
    ("os-write-writes-nothing", "OSError", """
        patch(brackel, "os", types.SimpleNamespace(**{**vars(os), "write": lambda fd, data: 0}))
        brackel._write_document({"k": 1}, path=os.path.join(tempfile.mkdtemp(), "d.json"))
    """),
    ("os-write-negative", "OSError", """
        patch(brackel, "os", types.SimpleNamespace(**{**vars(os), "write": lambda fd, data: -4096}))
        brackel._write_document({"k": 1}, path=os.path.join(tempfile.mkdtemp(), "d.json"))
    """),
    ("os-write-too-much", "OSError", """
        patch(brackel, "os", types.SimpleNamespace(**{**vars(os), "write": lambda fd, data: len(data) + 9}))
        brackel._write_document({"k": 1}, path=os.path.join(tempfile.mkdtemp(), "d.json"))
    """),
    ("os-write-count-index-raises", "Boom", """
        class Count:
            def __index__(self):
                raise Boom
        patch(brackel, "os", types.SimpleNamespace(**{**vars(os), "write": lambda fd, data: Count()}))
        out = tempfile.mkdtemp()
        try:
            brackel._write_document({"k": 1}, path=os.path.join(out, "d.json"))
        finally:
            assert os.listdir(out) == [], os.listdir(out)
    """),
    ("os-write-count-is-text", "TypeError", """
        patch(brackel, "os", types.SimpleNamespace(**{**vars(os), "write": lambda fd, data: "32"}))
        brackel._write_document({"k": 1}, path=os.path.join(tempfile.mkdtemp(), "d.json"))
    """),
    ("os-open-descriptor-huge", "OverflowError", """
        patch(brackel, "os", types.SimpleNamespace(**{**vars(os), "open": lambda *args: 10**30}))
        brackel._write_document({"k": 1}, path=os.path.join(tempfile.mkdtemp(), "d.json"))
    """),
    ("os-flag-lookup-raises", "Boom", """
        # Only a missing O_BINARY means "no such flag"; a failing look-up is an error.
        class Os:
            def __getattr__(self, name):
                if name == "O_BINARY":
                    raise Boom
                return getattr(os, name)
        patch(brackel, "os", Os())
        brackel._write_document({"k": 1}, path=os.path.join(tempfile.mkdtemp(), "d.json"))
    """),
    ("slug-pattern-gives-int", "TypeError", """
        class Five(str):
            def strip(self, *args):
                return 5
        patch(brackel, "_RUN_ID_SLUG_PATTERN", types.SimpleNamespace(sub=lambda repl, text: Five("x")))
        brackel._default_run_id("Kitchen")
    """),
    ("row-asin-gives-int", "TypeError", """
        patch(brackel, "_row_asin", lambda row: 7)
        run([{"ASIN": A}])
    """),
    ("preview-limit-not-an-int", "TypeError", """
        patch(brackel, "DATASET_PREVIEW_LIMITS", {"brackel": "ten"})
        run([{"ASIN": A}])
    """),
    ("normalize-asins-gives-tuple", "TypeError", """
        patch(brackel, "normalize_asins", lambda values: tuple(values))
        run([{"ASIN": A}])
    """),
])

group("functions", [
    ("columns-key-str-grows-row", "RuntimeError", """
        row = {}
        class K:
            def __str__(self):
                row[object()] = 1
                return "k"
        row[K()] = 1
        brackel._columns([row])
    """),
    ("attach-url-artifact-set-empties-list", "result", """
        artifacts = []
        class Artifact(dict):
            def __setitem__(self, key, value):
                artifacts.clear()
                dict.__setitem__(self, key, value)
        artifacts.extend([Artifact(file_key="brackel_xlsx"), Artifact(file_key="brackel_xlsx")])
        brackel._attach_file_url({"items": [{"artifacts": artifacts}]}, {"file_url": "u"})
    """),
    ("first-present-get-raises", "Boom", """
        class Row(dict):
            def get(self, key, default=None):
                raise Boom
        brackel._first_present(Row(), "a", "b")
    """),
    ("summary-status-len-raises", "Boom", """
        class Failed(list):
            def __len__(self):
                raise Boom
        brackel._summary_status(top_count=3, failed_asins=Failed(["A"]))
    """),
    ("has-error-entry-get-empties-list", "result", """
        diagnostics = []
        class Entry(dict):
            def get(self, key, default=None):
                diagnostics.clear()
                return "warning"
        diagnostics.extend([Entry(), Entry(), {"level": "error"}])
        assert brackel._has_error(diagnostics) is False
    """),
    ("global-diagnostics-second-read-raises", "Boom", """
        class Item(dict):
            reads = 0
            def get(self, key, default=None):
                Item.reads += 1
                if Item.reads > 1:
                    raise Boom
                return []
        brackel._global_diagnostics(items=[Item()], date_from="2024-01-01", date_to="2024-01-02")
    """),
    ("infer-site-str-subclass-strip-odd", "TypeError", """
        class S(str):
            def strip(self, *args):
                return 5
        class V:
            def __str__(self):
                return S("Amazon-US")
        brackel._infer_site({"渠道": V()}, default_site="US")
    """),
    ("empty-enrichment-iter-raises", "Boom", """
        class Asins(list):
            def __iter__(self):
                raise Boom
        brackel._empty_enrichment(Asins(["A"]))
    """),
    ("dataset-rows-mutated-by-columns", "result", """
        real = brackel._columns
        def columns(rows):
            out = real(rows)
            rows.clear()
            return out
        patch(brackel, "_columns", columns)
        ds = brackel._dataset(asin=A, source_key="listing_basic", rows=[{"a": 1}] * 7, artifact_id="x")
        assert ds["row_count"] == 7 and ds["preview_rows"] == []
    """),
    ("compact-response-odd-json", "result", """
        patch(brackel, "json", types.SimpleNamespace(
            dumps=json.dumps, loads=lambda text: {"items": [{"datasets": [{"rows": 1}, 5]}, "x"]}))
        assert brackel._compact_response({}) == {"items": [{"datasets": [{}, 5]}, "x"]}
    """),
])

# The reproduction of the freed scope of the error classes' methods.
group("qualname", [
    ("error-methods", "result", """
        gc.collect()
        for cls in (brackel.AsinCategoryTopHttpError, brackel.AsinCategoryTopBusinessError):
            name = cls.__name__
            for method in ("__init__", "to_dict"):
                f = getattr(cls, method)
                assert f.__qualname__ == f"{name}.{method}", f.__qualname__
                assert f.__module__ == "tarvok.asin_data.services.brackel"
            assert cls(1, "m").to_dict.__qualname__ == f"{name}.to_dict"
            wrapped = functools.wraps(cls.to_dict)(lambda: 0)
            assert wrapped.__qualname__ == f"{name}.to_dict" and wrapped() == 0
    """),
    ("every-public-callable", "result", """
        def callables():
            for name, value in vars(brackel).items():
                if getattr(value, "__module__", None) != brackel.__name__:
                    continue
                if callable(value):
                    yield value
                if isinstance(value, type):
                    for attr in vars(value).values():
                        if callable(attr):
                            yield attr
        gc.collect()
        seen = 0
        for f in callables():
            seen += 1
            assert isinstance(f.__qualname__, str) and f.__qualname__
            f.__doc__, f.__module__, f.__name__, repr(f), getattr(f, "__text_signature__", None)
            try:
                inspect.signature(f)
            except (ValueError, TypeError):
                pass
            functools.wraps(f)(lambda: 0)
        assert seen > 40, seen
    """),
])

# Each of these changes the process (what is imported), so each runs alone.
group("second-import", [
    ("refused-and-first-keeps-working", "result", """
        import tarvok.asin_data.services as package
        name = "tarvok.asin_data.services.brackel"
        first = brackel
        del sys.modules[name]
        del package.brackel
        try:
            importlib.import_module(name)
        except ImportError as exc:
            assert "already loaded" in str(exc), exc
        else:
            raise AssertionError("imported twice")
        sys.modules.pop(name, None)
        gc.collect()
        doc = run([{"ASIN": A}], return_content=True)
        assert doc["summary"]["status"] == "success"
        assert first.AsinCategoryTopHttpError.to_dict.__qualname__ == "AsinCategoryTopHttpError.to_dict"
    """),
])
group("reload", [
    ("reload-leaves-the-module-whole", "result", """
        try:
            importlib.reload(brackel)
        except ImportError as exc:
            assert "already loaded" in str(exc), exc
        assert run([{"ASIN": A}], return_content=True)["summary"]["status"] == "success"
    """),
])
group("module-dropped", [
    ("functions-outlive-the-module-names", "result", """
        import tarvok.asin_data.services as package
        keep = [brackel._error_dict, brackel._default_run_id, brackel.AsinCategoryTopClient.fetch,
                brackel.AsinCategoryTopHttpError.to_dict]
        Service = brackel.AsinCategoryTopService
        del sys.modules["tarvok.asin_data.services.brackel"]
        del package.brackel
        globals().pop("brackel")
        vars(sys.modules["__main__"]).pop("brackel")
        gc.collect()
        assert [f.__qualname__ for f in keep] == [
            "_error_dict", "_default_run_id", "AsinCategoryTopClient.fetch", "AsinCategoryTopHttpError.to_dict"]
        doc = Service(top_client=Top([{"ASIN": A}]), bi_report_data_client_factory=NoSource).run(
            category="c", output_dir=tempfile.mkdtemp(), upload=False, return_content=True)
        assert doc["summary"]["status"] == "success"
    """),
])

CASES = [(g, case_id, expected) for g, cases in GROUPS.items() for case_id, expected, _ in cases]
_results: dict[str, subprocess.CompletedProcess | str] = {}


def run_group(name):
    if name not in _results:
        cases = [(case_id, code) for case_id, _, code in GROUPS[name]]
        script = PRELUDE + f"CASES = {cases!r}\n" + RUNNER
        try:
            _results[name] = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                                            timeout=60)
        except subprocess.TimeoutExpired as exc:
            out = exc.stdout.decode() if isinstance(exc.stdout, bytes) else (exc.stdout or "")
            _results[name] = subprocess.CompletedProcess(exc.cmd, "timeout", out, "")
    return _results[name]


@pytest.mark.parametrize("group_name, case_id, expected", CASES, ids=[f"{g}:{c}" for g, c, _ in CASES])
def test_outcome_is_a_result_or_an_exception(group_name, case_id, expected):
    proc = run_group(group_name)
    lines = proc.stdout.splitlines()
    outcomes = {parts[1]: parts[2] for parts in map(str.split, lines) if parts[0] == "outcome"}
    if case_id not in outcomes:
        started = [line.split()[1] for line in lines if line.startswith("start ")]
        culprit = started[-1] if started else "(import)"
        pytest.fail(f"{culprit} ended the process (return code {proc.returncode}) before {case_id} "
                    f"reported:\n{proc.stderr[-3000:]}")
    assert outcomes[case_id] == expected, proc.stderr[-3000:]
