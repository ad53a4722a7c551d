"""The time window of a request, as absolute dates computed here (never by the
agent): relative periods such as 本月, 上月, 近30天 or 今年, a named month or an
explicit date range, with an optional 同比 / 环比 comparison period. A request
that names no time gets the default window of the last 30 days, marked
``is_default``.
"""

from __future__ import annotations

import calendar
import re
import unicodedata
from datetime import date, datetime, timedelta, timezone

TIMEZONE = "Asia/Shanghai"
_TZ = timezone(timedelta(hours=8))
DEFAULT_DAYS = 30

_RANGE = re.compile(r"(\d{4})[-/.](\d{1,2})[-/.](\d{1,2})\s*(?:至|到|~|-|—)\s*(\d{4})[-/.](\d{1,2})[-/.](\d{1,2})")
_YEAR_MONTH = re.compile(r"(\d{4})年(\d{1,2})月")
_MONTH = re.compile(r"(?<![\d年])(\d{1,2})月份?(?!\d)")
_LAST_DAYS = re.compile(r"(?:近|最近|过去)(\d{1,3})(?:天|日)")


def _today() -> date:
    """The reference date (replaceable in tests)."""
    return datetime.now(_TZ).date()


def _month_end(day: date) -> date:
    return day.replace(day=calendar.monthrange(day.year, day.month)[1])


def _shift_month(day: date, months: int) -> date:
    index = day.year * 12 + day.month - 1 + months
    return date(index // 12, index % 12 + 1, 1)


def _quarter_start(day: date) -> date:
    return date(day.year, (day.month - 1) // 3 * 3 + 1, 1)


def _relative(text: str, today: date) -> tuple[str, date, date] | None:
    match = _LAST_DAYS.search(text)
    if match:
        days = max(int(match.group(1)), 1)
        return f"近{days}天", today - timedelta(days=days - 1), today
    table = [
        ("今天", lambda: (today, today)),
        ("昨天", lambda: (today - timedelta(days=1),) * 2),
        ("上周", lambda: (today - timedelta(days=today.weekday() + 7), today - timedelta(days=today.weekday() + 1))),
        ("本周", lambda: (today - timedelta(days=today.weekday()), today)),
        ("上月", lambda: (_shift_month(today, -1), _shift_month(today, 0) - timedelta(days=1))),
        ("上个月", lambda: (_shift_month(today, -1), _shift_month(today, 0) - timedelta(days=1))),
        ("本月", lambda: (today.replace(day=1), today)),
        ("这个月", lambda: (today.replace(day=1), today)),
        ("上季度", lambda: (_shift_month(_quarter_start(today), -3), _quarter_start(today) - timedelta(days=1))),
        ("本季度", lambda: (_quarter_start(today), today)),
        ("去年", lambda: (date(today.year - 1, 1, 1), date(today.year - 1, 12, 31))),
        ("今年", lambda: (date(today.year, 1, 1), today)),
    ]
    for word, window in table:
        if word in text:
            start, end = window()
            return word, start, end
    return None


def _comparison(text: str, start: date, end: date) -> dict | None:
    if "同比" in text:
        def back(day: date) -> date:
            if day == _month_end(day):  # a month end stays a month end (29 February)
                return _month_end(date(day.year - 1, day.month, 1))
            return date(day.year - 1, day.month, min(day.day, 28 if day.month == 2 else day.day))
        return {"type": "yoy", "label_zh": "同比", "start": back(start).isoformat(), "end": back(end).isoformat()}
    if "环比" in text:
        if start.day == 1 and end.month == start.month and end.year == start.year:
            # A month (or month to date) compares with the month before it.
            prev_start = _shift_month(start, -1)
            prev_end = _month_end(prev_start) if end == _month_end(end) else \
                min(prev_start + (end - start), _month_end(prev_start))
        else:
            prev_end = start - timedelta(days=1)
            prev_start = prev_end - (end - start)
        return {"type": "mom", "label_zh": "环比", "start": prev_start.isoformat(), "end": prev_end.isoformat()}
    return None


def parse(query: str) -> dict | None:
    """The ``TimeWindow`` of a request; none for an empty request."""
    if not isinstance(query, str):
        raise TypeError(f"query must be str, not {type(query).__name__}")
    text = unicodedata.normalize("NFKC", query).strip()
    if not text:
        return None
    today = _today()
    year_source = "reference_year"
    source = "relative_keyword"
    found = None
    match = _RANGE.search(text)
    if match:
        y1, m1, d1, y2, m2, d2 = (int(g) for g in match.groups())
        start, end = date(y1, m1, d1), date(y2, m2, d2)
        found = (f"{start.isoformat()}至{end.isoformat()}", start, end)
        source, year_source = "explicit_date", "explicit"
    elif (match := _YEAR_MONTH.search(text)) and 1 <= int(match.group(2)) <= 12:
        start = date(int(match.group(1)), int(match.group(2)), 1)
        found = (f"{start.year}年{start.month}月", start, _month_end(start))
        source, year_source = "explicit_month", "explicit"
    elif (relative := _relative(text, today)) is not None:
        found = relative
    elif (match := _MONTH.search(text)) and 1 <= int(match.group(1)) <= 12:
        start = date(today.year, int(match.group(1)), 1)
        found = (f"{start.year}年{start.month}月", start, min(_month_end(start), max(today, start)))
        source = "explicit_month"
    is_default = found is None
    if found is None:
        found = (f"近{DEFAULT_DAYS}天", today - timedelta(days=DEFAULT_DAYS - 1), today)
        source = "default_window"
    label, start, end = found
    return {
        "label_zh": label,
        "start": start.isoformat(),
        "end": end.isoformat(),
        "timezone": TIMEZONE,
        "is_default": is_default,
        "reference_date": today.isoformat(),
        "reference_year": today.year,
        "resolution_source": source,
        "year_source": year_source,
        "comparison": _comparison(text, start, end),
    }
