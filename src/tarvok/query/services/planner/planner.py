"""Dataset-selection planner: picks the datasets of the account's authorized
metadata that fit a business-data request.

Scoring is deliberately plain: a dataset named in the request (technical
alias, English name or Chinese name) wins outright; otherwise datasets score
by business domain keywords and by field labels that occur in the request.
When nothing or several datasets score best, the instant comprehensive
dataset of the rules is recommended (unless the caller asks not to), else the
user is asked to choose.
"""

from __future__ import annotations

import unicodedata
from typing import Any

MAX_CANDIDATES = 5

_DEFAULT_REASON = "default_instant_comprehensive"


def _key(text: Any) -> str:
    if not isinstance(text, str):
        return ""
    return unicodedata.normalize("NFKC", text).casefold().strip()


def load_authorized_cards(adapter: Any) -> list[dict]:
    """One card per authorized business dataset (enumeration components excluded)."""
    labels: dict[Any, list[str]] = {}
    for row in adapter.fields_rows():
        label = _key(row.get("verbose_name"))
        if label:
            labels.setdefault(row.get("dataset_alias"), []).append(label)
    cards = []
    for row in adapter.datasets_rows():
        if row.get("kind") == "permission_enum":
            continue
        alias = row.get("dataset_alias")
        cards.append({
            "dataset_alias": alias,
            "dataset_name": row.get("dataset_name") or "",
            "name_zh": row.get("description") or "",
            "table_id": row.get("table_id"),
            "domain": row.get("domain") or "",
            "filters": [f.get("field_name") for f in row.get("filters") or []],
            "labels": sorted(set(labels.get(alias, [])), key=lambda text: (-len(text), text)),
        })
    return cards


def _platform_slots(text: str, keywords: list[tuple[str, str]]) -> list[str]:
    found: list[tuple[int, str]] = []
    remaining = text
    for keyword, slot in keywords:  # longest keywords first
        start = remaining.find(keyword)
        while start >= 0:
            found.append((start, slot))
            remaining = remaining[:start] + "\0" * len(keyword) + remaining[start + len(keyword):]
            start = remaining.find(keyword)
    slots: list[str] = []
    for _, slot in sorted(found):
        if slot not in slots:
            slots.append(slot)
    return slots


def _score(card: dict, text: str, domains: list[str]) -> tuple[int, list[str]]:
    reasons: list[str] = []
    score = 0
    alias, name, name_zh = _key(card["dataset_alias"]), _key(card["dataset_name"]), _key(card["name_zh"])
    if alias and alias in text:
        score, reasons = 100, ["explicit_alias"]
    elif name and name in text:
        score, reasons = 90, ["explicit_name"]
    elif name_zh and name_zh in text:
        score, reasons = 80, ["explicit_chinese_description"]
    if card["domain"] in domains:
        score += 10
        reasons.append("domain:" + card["domain"])
    hits = []
    covered = text
    for label in card["labels"]:  # longest first, so 广告销售额 covers 销售额
        if len(label) >= 2 and label in covered:
            hits.append(label)
            covered = covered.replace(label, "\0")
    score += 3 * len(hits)
    reasons.extend("field:" + label for label in hits[:3])
    for field_name, word in (("dept_name", "部"), ("platform_name", "平台")):
        if field_name in card["filters"] and word in text:
            score += 1
            reasons.append("filter:" + field_name)
    return score, reasons


def _candidate(card: dict, score: int, reasons: list[str]) -> dict:
    return {
        "dataset_alias": card["dataset_alias"],
        "dataset_name": card["dataset_name"],
        "name_zh": card["name_zh"],
        "table_id": card["table_id"],
        "score": score,
        "reasons": reasons,
    }


def plan_query(query: str, cards: list[dict], rules: dict, top_n: int, *,
               recommend_default_dataset: bool = True) -> dict:
    """Returns the ``Selection`` of a request."""
    text = _key(query)
    domains = [name for name, words in rules.get("domains", {}).items() if any(w in text for w in words)]
    selection: dict[str, Any] = {
        "planner_status": "clarify_required",
        "query": query,
        "slots": {"platform": _platform_slots(text, rules.get("platform_keywords", [])), "domain": domains},
        "dataset_candidates": [],
        "default_dataset_recommendation": None,
        "missing_information": [],
    }
    if not text:
        selection["missing_information"] = ["query"]
        return selection

    scored = []
    for order, card in enumerate(cards):
        score, reasons = _score(card, text, domains)
        scored.append((score, order, card, reasons))
    scored.sort(key=lambda entry: (-entry[0], entry[1]))
    ranked = [_candidate(card, score, reasons) for score, _, card, reasons in scored if score > 0]
    top = scored[0][0] if scored else 0
    tied = len(scored) > 1 and scored[1][0] == top
    explicit = bool(ranked) and ranked[0]["reasons"][0].startswith("explicit_")

    if ranked and (explicit or not tied):
        selection["planner_status"] = "candidate_ready"
        selection["dataset_candidates"] = ranked[:top_n]
        return selection

    default_alias = rules.get("default_dataset")
    default_card = next((c for c in cards if c["dataset_alias"] == default_alias), None)
    if recommend_default_dataset and default_card is not None:
        others = [c for c in ranked if c["dataset_alias"] != default_alias]
        selection["planner_status"] = "candidate_ready"
        selection["dataset_candidates"] = ([_candidate(default_card, 0, [_DEFAULT_REASON])] + others)[:top_n]
        selection["default_dataset_recommendation"] = {
            "dataset_alias": default_alias,
            "reason_code": _DEFAULT_REASON,
            "confirmation_required": True,
        }
        return selection

    selection["dataset_candidates"] = ranked[:top_n]
    selection["missing_information"] = ["dataset_selection" if ranked else "business_scope"]
    return selection
