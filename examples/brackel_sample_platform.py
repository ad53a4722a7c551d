"""A stand-in kelm platform on 127.0.0.1 serving the bundled sample rows: the
category Top endpoint, the two enrichment sources (each answering after
`delay` seconds) and the upload endpoint. Used by the demo and the benchmark."""

from __future__ import annotations

import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import urlsplit

SAMPLE = json.loads((Path(__file__).resolve().parent / "data" / "brackel_sample.json").read_text("utf-8"))
TOP_PATH = "/dataMetrics/v1/asin-report-files/internal-category-top10"
SOURCE_PATHS = {
    "/dataMetrics/v1/asin-bi-report/listing-basic": "listing_basic",
    "/dataMetrics/v1/asin-bi-report/crawler-details": "crawler_details",
}
UPLOAD_PATH = "/v1/files/upload"


class SamplePlatform:
    def __init__(self, delay: float = 0.0) -> None:
        self.delay = delay
        platform = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _reply(self, body):
                data = json.dumps({"code": 0, "message": "ok", "data": body}, ensure_ascii=False).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                path = urlsplit(self.path).path
                if path == TOP_PATH:
                    return self._reply({"rows": SAMPLE["top_rows"]})
                if path in SOURCE_PATHS:
                    time.sleep(platform.delay)
                    return self._reply({"rows": SAMPLE[SOURCE_PATHS[path]]})
                self.send_error(404)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                self.rfile.read(length)
                if urlsplit(self.path).path != UPLOAD_PATH:
                    return self.send_error(404)
                self._reply({"url": "https://oss.example.com/asin-data/internal-category-top-asin-data.xlsx"})

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)

    def __enter__(self) -> "SamplePlatform":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._server.shutdown()
        self._server.server_close()

    def service(self, service_class=None):
        """A category-top service whose collaborators all talk to this platform."""
        from tarvok.asin_data.services import brackel
        from tarvok.asin_data.services.bi_report_data import AsinBiReportDataClient
        from tarvok.auth import AuthClient
        from tarvok.shared.file_uploads import FileUploadClient

        auth = AuthClient(token="demo-token", cookies={"sid": "demo"})
        cls = service_class or brackel.AsinCategoryTopService
        return cls(
            top_client=brackel.AsinCategoryTopClient(auth_client=auth, kelm_url=self.url),
            bi_report_data_client_factory=lambda: AsinBiReportDataClient(auth_client=auth, base_url=self.url),
            file_upload_client_factory=lambda: FileUploadClient(auth_client=auth, base_url=self.url),
        )
