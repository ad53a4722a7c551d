"""Where the kelm platform lives.

The root URL is a setting: `TARVOK_KELM_URL` when set, else the production
address. It is returned as configured (no slash is added or removed).
"""

import os

DEFAULT_KELM_URL = "https://kelm.tarvok.com"


def get_kelm_url() -> str:
    return os.environ.get("TARVOK_KELM_URL") or DEFAULT_KELM_URL
