"""A fake kelm platform on the loopback server: the two Top endpoints, the two
enrichment sources and the upload endpoint, with sample rows."""

from __future__ import annotations

import copy
import json
import time
from email.parser import BytesParser
from email.policy import HTTP
from urllib.parse import parse_qs

from tarvok.asin_data.services import brackel
from tarvok.asin_data.services.bi_report_data import SOURCE_ENDPOINTS, AsinBiReportDataClient
from tarvok.auth import AuthClient
from tarvok.shared.file_uploads import DEFAULT_UPLOAD_PATH, FileUploadClient

TOP_PATH = "/dataMetrics/v1/asin-report-files/internal-category-top10"
TRAFFIC_PATH = "/dataMetrics/v1/asin-report-files/all-category-traffic-top10"
LISTING_PATH = SOURCE_ENDPOINTS["listing_basic"]
CRAWLER_PATH = SOURCE_ENDPOINTS["crawler_details"]
UPLOAD_URL = "https://oss.example.com/asin-data/internal-category-top-asin-data.xlsx"

# Chinese and English keys, a row without an ASIN, a duplicate ASIN with a VC channel.
TOP_ROWS = [
    {"排名": 1, "ASIN": "B0TESTA001", "站点": "us", "渠道": "Amazon-US", "标题": "=SUM(A1:A2) 厨房收纳"},
    {"sales_rank": 2, "asin": "b0testb002", "channel": "Amazon-UK", "title": "Cutting board"},
    {"rank": 3, "title": "row without an ASIN"},
    {"rank": 4, "f_asin": "B0TESTA001", "channel_name": "Amazon VC-DE"},
]
LISTING_ROWS = [
    {"asin": "B0TESTA001", "price": 19.99, "brand": "Kelmware", "note": "=HYPERLINK(\"x\")"},
    {"asin": "B0TESTB002", "price": 9.5, "brand": "Cutco"},
]
CRAWLER_ROWS = [
    {"asin": "B0TESTA001", "rating": 4.6, "reviews": 1200},
    {"asin": "B0TESTA001", "rating": 4.5, "reviews": 1190},
]


def envelope(data):
    return {"code": 0, "message": "ok", "data": data}


class Platform:
    def __init__(self, server):
        self.server = server
        self.delays = {LISTING_PATH: 0.0, CRAWLER_PATH: 0.0}
        self.times: dict[str, tuple[float, float]] = {}
        server.route("GET", TOP_PATH, self.server.Reply(200, envelope({"rows": copy.deepcopy(TOP_ROWS)})))
        server.route("GET", TRAFFIC_PATH, self.server.Reply(200, envelope({"categories": [], "category_names": []})))
        server.route("GET", LISTING_PATH, self._source(LISTING_PATH, LISTING_ROWS))
        server.route("GET", CRAWLER_PATH, self._source(CRAWLER_PATH, CRAWLER_ROWS))
        server.route("POST", DEFAULT_UPLOAD_PATH, self.server.Reply(200, envelope({"url": UPLOAD_URL, "key": "asin-data/x"})))
        self.auth = AuthClient(token="tok-1", cookies={"sid": "cookie-1"})

    def _source(self, path, rows):
        def handler(request):
            started = time.monotonic()
            time.sleep(self.delays[path])
            self.times[path] = (started, time.monotonic())
            return self.server.Reply(200, envelope({"rows": copy.deepcopy(rows)}))

        return handler

    def requests_to(self, method, path):
        return [r for r in self.server.requests if r.method == method and r.path == path]

    def client(self, **kwargs):
        kwargs.setdefault("auth_client", self.auth)
        kwargs.setdefault("kelm_url", self.server.url)
        return brackel.AsinCategoryTopClient(**kwargs)

    def bi_client(self):
        return AsinBiReportDataClient(auth_client=self.auth, base_url=self.server.url)

    def upload_client(self):
        return FileUploadClient(auth_client=self.auth, base_url=self.server.url)

    def service(self, **kwargs):
        kwargs.setdefault("top_client", self.client())
        kwargs.setdefault("bi_report_data_client_factory", self.bi_client)
        kwargs.setdefault("file_upload_client_factory", self.upload_client)
        return brackel.AsinCategoryTopService(**kwargs)


def multipart_fields(request):
    """The form fields and files of a multipart POST, by name."""
    head = f"Content-Type: {request.headers['content-type']}\r\n\r\n".encode()
    message = BytesParser(policy=HTTP).parsebytes(head + request.body)
    fields = {}
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        fields[name] = (part.get_filename(), part.get_payload(decode=True))
    return fields


def query_dict(request):
    return {k: v[0] for k, v in parse_qs("&".join(f"{k}={v}" for k, v in request.query)).items()}


def read_json(path):
    return json.loads(path.read_text(encoding="utf-8"))
