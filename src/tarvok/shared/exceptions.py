"""The remote-failure exception every service error derives from, and the
two fields a service's HTTP and business errors add to it."""

from __future__ import annotations

from typing import Any


class RemoteError(Exception):
    """A remote service failed; `code` names the kind of failure."""

    code = "REMOTE_ERROR"

    def __init__(self, message: str = "") -> None:
        super().__init__(message)
        self.message = message

    def to_dict(self) -> dict[str, Any]:
        return {"code": self.code, "message": self.message}


class HttpStatusMixin:
    """Put before a `RemoteError` family's base: the response's HTTP status,
    an integer, kept as `status_code` and added to `to_dict()`."""

    def __init__(self, status_code: int, message: str) -> None:
        super().__init__(message)  # type: ignore[call-arg]
        self.status_code = int(status_code)

    def to_dict(self) -> dict[str, Any]:
        data = super().to_dict()  # type: ignore[misc]
        data["status_code"] = self.status_code
        return data


class BusinessCodeMixin:
    """Put before a `RemoteError` family's base: the code the body reported,
    kept as given as `business_code` and added to `to_dict()`."""

    def __init__(self, business_code: Any, message: str) -> None:
        super().__init__(message)  # type: ignore[call-arg]
        self.business_code = business_code

    def to_dict(self) -> dict[str, Any]:
        data = super().to_dict()  # type: ignore[misc]
        data["business_code"] = self.business_code
        return data
