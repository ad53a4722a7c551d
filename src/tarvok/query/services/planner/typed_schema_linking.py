"""Validation of the planner's intent rules into the typed form the
dataset-selection planner reads.

The rules name business domains by keyword, platform slots by keyword, the
platform scope (slot -> semantic members, member -> enumeration aliases),
semantic aliases of field labels and the default dataset.
"""

from __future__ import annotations

import unicodedata
from typing import Any


class RulesError(ValueError):
    """The intent rules do not have the expected shape."""


def _key(text: str) -> str:
    return unicodedata.normalize("NFKC", text).casefold().strip()


def _text_lists(section: Any, name: str) -> dict[str, list[str]]:
    if section is None:
        return {}
    if not isinstance(section, dict):
        raise RulesError(f"{name} must be an object")
    result: dict[str, list[str]] = {}
    for key, values in section.items():
        if not isinstance(key, str) or not isinstance(values, list):
            raise RulesError(f"{name}.{key} must be a list")
        if not all(isinstance(value, str) and value.strip() for value in values):
            raise RulesError(f"{name}.{key} must hold non-empty strings")
        result[key] = [_key(value) for value in values]
    return result


def validate_rules(rules: Any) -> dict[str, Any]:
    """Checks ``rules`` and returns a new, normalised copy for ``plan_query``."""
    if not isinstance(rules, dict):
        raise RulesError(f"intent rules must be an object, not {type(rules).__name__}")
    scope = rules.get("platform_scope")
    if not isinstance(scope, dict):
        raise RulesError("platform_scope must be an object")
    members = _text_lists(scope.get("members"), "platform_scope.members")
    _text_lists(scope.get("filter_values"), "platform_scope.filter_values")
    keywords = _text_lists(rules.get("platform_keywords"), "platform_keywords")
    platform_keywords = sorted(
        ((keyword, slot) for slot, words in keywords.items() for keyword in words),
        key=lambda pair: -len(pair[0]),
    )
    aliases = rules.get("semantic_aliases") or {}
    if not isinstance(aliases, dict) or not all(isinstance(v, str) for v in aliases.values()):
        raise RulesError("semantic_aliases must map strings to strings")
    default = rules.get("default_dataset")
    if default is not None and not isinstance(default, str):
        raise RulesError("default_dataset must be a string")
    return {
        "domains": _text_lists(rules.get("domains"), "domains"),
        "platform_keywords": platform_keywords,
        "platform_members": members,
        "semantic_aliases": {_key(k): _key(v) for k, v in aliases.items()},
        "default_dataset": default,
    }
