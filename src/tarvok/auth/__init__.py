"""Authentication for the tool's platforms.

`AuthClient` turns the account's login state into the headers and cookies a
request to a platform carries. `KELM_URL` is the platform's root URL, read
once from the setting when this package is imported.
"""

from __future__ import annotations

from typing import Mapping

from tarvok.auth.config import get_kelm_url

KELM_URL: str = get_kelm_url()


class AuthClient:
    """Holds one login state: a bearer token and the session cookies."""

    def __init__(self, *, token: str | None = None, cookies: Mapping[str, str] | None = None) -> None:
        self.token = token
        self.cookies = dict(cookies or {})

    def build_request_auth(self, platform: str) -> tuple[dict[str, str], dict[str, str]]:
        """Returns (headers, cookies) for a request to `platform`; both are new dictionaries."""
        headers = {"Accept": "application/json", "X-Tarvok-Platform": platform}
        if self.token:
            headers["Authorization"] = f"Bearer {self.token}"
        return headers, dict(self.cookies)
