"""The planner's text helpers and field suggestions written as plain Python.

The yardstick of bench/planner_compare.py: the same steps as the native
module, one host operation at a time, with the argument checks the module
makes. Nothing is cached between calls.
"""

import unicodedata


def _deduplicate(values):
    result = []
    seen = set()
    for value in values:
        if not value or value in seen:
            continue
        seen.add(value)
        result.append(value)
    return result


def _normalize(value):
    if not isinstance(value, str):
        return ""
    return unicodedata.normalize("NFKC", value).casefold().strip()


def _normalize_enum(value):
    if type(value) is not str:
        raise TypeError("value must be str, not " + type(value).__name__)
    return "".join(unicodedata.normalize("NFKC", value).casefold().split())


def _bigrams(text):
    if type(text) is not str:
        raise TypeError("text must be str, not " + type(text).__name__)
    normalized = _normalize(text)
    if len(normalized) < 2:
        return {normalized} if normalized else set()
    return {normalized[i : i + 2] for i in range(len(normalized) - 1)}


def _field_suggestions(unknown_fields, authorized_field_labels):
    if type(authorized_field_labels) is not dict:
        raise TypeError("authorized_field_labels must be dict, not " + type(authorized_field_labels).__name__)
    spelled = []
    for field_type in ("dimensions", "metrics"):
        for field in authorized_field_labels.get(field_type) or []:
            if isinstance(field, dict):
                spelled.append(str(field.get("verbose_name", "")))
    labels = _deduplicate(spelled)
    suggestions = []
    for name in unknown_fields:
        requested = str(name)
        target = _bigrams(requested)
        if not target:
            continue
        scored = sorted(((len(target & _bigrams(label)), label) for label in labels),
                        key=lambda pair: (-pair[0], pair[1]))
        candidates = [label for score, label in scored[:3] if score > 0]
        suggestions.append({"requested": requested, "candidates_zh": candidates})
    return suggestions
