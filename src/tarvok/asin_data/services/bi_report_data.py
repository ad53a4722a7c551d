"""Per-ASIN enrichment data from the platform's BI report-data service.

`AsinBiReportDataClient.fetch` queries one endpoint per source key and
reports every source inside the bundle it returns: a source that fails
becomes a "failed" entry with its error, it never raises.
"""

from __future__ import annotations

import json
import re
from typing import Any, Callable, Iterable, Mapping, Sequence

import tarvok.auth
from tarvok.asin_data.services.report_files import _report_files_base_url
from tarvok.mcp.context import get_mcp_request_headers
from tarvok.shared.exceptions import BusinessCodeMixin, HttpStatusMixin, RemoteError
from tarvok.shared import http as shared_http
from tarvok.shared.http import parse_remote_response

SOURCE_ENDPOINTS = {
    "listing_basic": "/dataMetrics/v1/asin-bi-report/listing-basic",
    "crawler_details": "/dataMetrics/v1/asin-bi-report/crawler-details",
}
DEFAULT_TIMEOUT = 20

_ASIN_KEYS = ("ASIN", "asin", "f_asin", "amazon_asin")
_ASIN_RE = re.compile(r"[A-Z0-9]{10}")
_ROW_LIST_KEYS = ("rows", "list", "records", "items")
_SITE_ALIASES = {"GB": "UK"}


class BiReportDataError(RemoteError):
    code = "BI_REPORT_DATA_ERROR"


class BiReportDataHttpError(HttpStatusMixin, BiReportDataError):
    code = "BI_REPORT_DATA_HTTP_ERROR"


class BiReportDataBusinessError(BusinessCodeMixin, BiReportDataError):
    code = "BI_REPORT_DATA_BUSINESS_ERROR"


class BiReportDataBadJsonError(BiReportDataError):
    code = "BI_REPORT_DATA_BAD_JSON"


def normalize_asin(value: Any) -> str:
    """The ASIN in `value` (ten letters or digits, upper-cased), or "" when it holds none."""
    if value is None:
        return ""
    text = str(value).strip().upper()
    return text if _ASIN_RE.fullmatch(text) else ""


def normalize_asins(values: Iterable[Any]) -> list[str]:
    """The ASINs of `values` in first-appearance order, without duplicates or empties."""
    seen: dict[str, None] = {}
    for value in values:
        asin = normalize_asin(value)
        if asin:
            seen.setdefault(asin, None)
    return list(seen)


def _normalize_site_code(value: str) -> str:
    code = str(value).strip().upper()
    return _SITE_ALIASES.get(code, code)


def extract_rows(value: Any) -> list[dict[str, Any]]:
    """The row dictionaries in a response body: a list of rows, or a dictionary holding one."""
    if isinstance(value, list):
        return [row for row in value if isinstance(row, dict)]
    if isinstance(value, dict):
        for key in _ROW_LIST_KEYS:
            if isinstance(value.get(key), list):
                return extract_rows(value[key])
        if isinstance(value.get("data"), (list, dict)):
            return extract_rows(value["data"])
    return []


def _row_asin(row: Mapping[str, Any]) -> str:
    for key in _ASIN_KEYS:
        value = row.get(key)
        if value is not None and value != "":
            return normalize_asin(value)
    return ""


def rows_for_asin(rows: Sequence[Any], asin: str) -> list[dict[str, Any]]:
    wanted = normalize_asin(asin)
    if not wanted:
        return []
    return [row for row in rows if isinstance(row, dict) and _row_asin(row) == wanted]


def _error_entry(key: str, exc: Exception) -> dict[str, Any]:
    error = exc.to_dict() if isinstance(exc, RemoteError) else {"code": type(exc).__name__, "message": str(exc)}
    return {
        "key": key,
        "status": "failed",
        "row_count": 0,
        "rows": [],
        "raw": None,
        "error": error,
        "error_message": str(exc),
    }


class AsinBiReportDataClient:
    """Fetches enrichment rows for a list of ASINs, one GET per source."""

    def __init__(
        self,
        *,
        auth_client: Any = None,
        base_url: str | None = None,
        http_get: Callable[..., Any] | None = None,
        timeout: float = DEFAULT_TIMEOUT,
    ) -> None:
        self.auth_client = auth_client or tarvok.auth.AuthClient()
        self.base_url = _report_files_base_url(base_url or tarvok.auth.KELM_URL)
        self.http_get = http_get or shared_http.get
        self.timeout = timeout

    def _params(self, asins, start_date, end_date, site_by_asin, account_types, default_site):
        params: dict[str, Any] = {"asins": ",".join(asins), "site": default_site}
        if start_date:
            params["start_date"] = start_date
        if end_date:
            params["end_date"] = end_date
        compact = {"ensure_ascii": False, "separators": (",", ":")}
        params["site_by_asin"] = json.dumps(dict(site_by_asin or {}), **compact)
        if account_types:
            params["account_type_by_asin"] = json.dumps(dict(account_types), **compact)
        return params

    def _fetch_source(self, key: str, params: dict[str, Any]) -> dict[str, Any]:
        endpoint = SOURCE_ENDPOINTS.get(key)
        if endpoint is None:
            raise ValueError(f"未知的数据源: {key}")
        headers, cookies = self.auth_client.build_request_auth("kelm")
        headers.update(get_mcp_request_headers())
        response = self.http_get(
            self.base_url + endpoint, params=params, headers=headers, cookies=cookies, timeout=self.timeout
        )
        body = parse_remote_response(
            response,
            http_error_cls=BiReportDataHttpError,
            business_error_cls=BiReportDataBusinessError,
            bad_json_error_cls=BiReportDataBadJsonError,
        )
        rows = extract_rows(body.get("data") if isinstance(body, dict) and "data" in body else body)
        return {"key": key, "status": "success", "row_count": len(rows), "rows": rows, "raw": body}

    def fetch(
        self,
        *,
        asins: Sequence[str],
        start_date: str | None = None,
        end_date: str | None = None,
        source_keys: Sequence[str] = tuple(SOURCE_ENDPOINTS),
        site_by_asin: Mapping[str, str] | None = None,
        listing_account_type_by_asin: Mapping[str, int] | None = None,
        default_site: str = "US",
    ) -> dict[str, Any]:
        """A bundle {"status", "asins", "count", "sources"}: one entry per source key."""
        asin_list = list(asins)
        sources: dict[str, Any] = {}
        for key in source_keys:
            account_types = listing_account_type_by_asin if key == "listing_basic" else None
            params = self._params(asin_list, start_date, end_date, site_by_asin, account_types, default_site)
            try:
                sources[key] = self._fetch_source(key, params)
            except Exception as exc:  # a failed source is reported, not raised
                sources[key] = _error_entry(key, exc)
        failed = sum(1 for entry in sources.values() if entry["status"] == "failed")
        status = "success" if not failed else ("failed" if failed == len(sources) else "partial")
        return {"status": status, "asins": asin_list, "count": len(asin_list), "sources": sources}
