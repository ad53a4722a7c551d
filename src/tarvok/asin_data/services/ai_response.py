"""The AI-ready response protocol shared by the ASIN-data commands.

Every response names the protocol and its version, tells the agent which
fields to read and which are on their way out, and reports problems as
diagnostic entries made by `diagnostic`.
"""

from __future__ import annotations

from typing import Any

PROTOCOL = "tarvok.asin_data.ai_ready"
PROTOCOL_VERSION = "1.0"
PREFERRED_FIELDS = [
    "summary",
    "items[].datasets[].preview_rows",
    "items[].artifacts",
    "items[].diagnostics",
    "diagnostics",
]
DEPRECATED_FIELDS = ["data", "rows_preview"]

LEVELS = ("info", "warning", "error")


def diagnostic(level: str, code: str, message: str, **context: Any) -> dict[str, Any]:
    """One diagnostic entry: level, code, message, then the context keys in the order given."""
    if level not in LEVELS:
        raise ValueError(f"unknown diagnostic level: {level!r}")
    entry: dict[str, Any] = {"level": level, "code": code, "message": message}
    entry.update(context)
    return entry
