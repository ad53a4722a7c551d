"""Uploads a file to the platform's object storage with one multipart POST."""

from __future__ import annotations

import json
import mimetypes
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Mapping

import tarvok.auth
from tarvok.shared.exceptions import BusinessCodeMixin, HttpStatusMixin, RemoteError
from tarvok.shared import http as shared_http
from tarvok.shared.http import parse_remote_response

DEFAULT_UPLOAD_PATH = "/v1/files/upload"
DEFAULT_TIMEOUT = 60


class FileUploadError(RemoteError):
    code = "FILE_UPLOAD_ERROR"


class FileUploadHttpError(HttpStatusMixin, FileUploadError):
    code = "FILE_UPLOAD_HTTP_ERROR"


class FileUploadBusinessError(BusinessCodeMixin, FileUploadError):
    code = "FILE_UPLOAD_BUSINESS_ERROR"


class FileUploadBadJsonError(FileUploadError):
    code = "FILE_UPLOAD_BAD_JSON"


@dataclass(frozen=True)
class UploadResult:
    url: str
    raw: Any


class FileUploadClient:
    """Posts a file as multipart form data; the answer's data.url is the stored file's address."""

    def __init__(
        self,
        *,
        auth_client: Any = None,
        base_url: str | None = None,
        upload_path: str = DEFAULT_UPLOAD_PATH,
        http_post: Callable[..., Any] | None = None,
        timeout: float = DEFAULT_TIMEOUT,
    ) -> None:
        self.auth_client = auth_client or tarvok.auth.AuthClient()
        self.url = (base_url or tarvok.auth.KELM_URL).rstrip("/") + upload_path
        self.http_post = http_post or shared_http.post
        self.timeout = timeout

    def upload(
        self,
        path: str | Path,
        *,
        purpose: str,
        folder: str,
        public: str = "0",
        filename: str | None = None,
        metadata: Mapping[str, Any] | None = None,
    ) -> UploadResult:
        path = Path(path)
        name = filename or path.name
        content_type = mimetypes.guess_type(name)[0] or "application/octet-stream"
        headers, cookies = self.auth_client.build_request_auth("kelm")
        form = {
            "purpose": purpose,
            "folder": folder,
            "public": str(public),
            "filename": name,
            "metadata": json.dumps(dict(metadata or {}), ensure_ascii=False, separators=(",", ":")),
        }
        response = self.http_post(
            self.url,
            data=form,
            files={"file": (name, path.read_bytes(), content_type)},
            headers=headers,
            cookies=cookies,
            timeout=self.timeout,
        )
        body = parse_remote_response(
            response,
            http_error_cls=FileUploadHttpError,
            business_error_cls=FileUploadBusinessError,
            bad_json_error_cls=FileUploadBadJsonError,
        )
        data = body.get("data") if isinstance(body, dict) else None
        url = data.get("url") if isinstance(data, dict) else None
        if not isinstance(url, str) or not url:
            raise FileUploadBadJsonError("上传响应缺少 data.url")
        return UploadResult(url=url, raw=body)
