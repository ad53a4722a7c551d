"""The requested department is found by the module's own patterns natively.

While _DEPARTMENT_NUMBER_RE, _DEPARTMENT_LABEL_RE and _DEPARTMENT_ANALYSIS_RE
are the ones the module compiled, _extract_requested_department_value reads
the request's characters itself; it must find exactly what the host's re
finds with those patterns. A replaced pattern is used through its search().
"""

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from tarvok.query.services.planner import tolvane as tv

NAMES = ("_DEPARTMENT_NUMBER_RE", "_DEPARTMENT_LABEL_RE", "_DEPARTMENT_ANALYSIS_RE")

# Pieces for the patterns' corners: the optional 项目 prefix, Chinese numerals,
# ASCII and other decimal digits (and a superscript digit, which is not one),
# the label's separators (为 and 是 are name characters too), the host's white
# space beyond ASCII, the analysis verbs and endings, and name runs around the
# 2 and 30 character bounds.
PIECES = st.sampled_from([
    "项目", "项", "目", "部", "部门", "门", "九", "十", "百", "零", "〇", "一二", "0", "12", "٣", "５", "²",
    "为", "是", "=", "：", ":", " ", "\t", "\u3000", "\x1c", "\x85", "\u2028",
    "分析", "查询", "获取", "查看", "查", "分", "的", "数据", "情况", "的数", "据",
    "销售", "A", "z", "_", "-", "x" * 29, "销" * 31, "本月", "上周", "近7天", "季度",
])
REQUESTS = st.one_of(st.lists(PIECES, max_size=12).map("".join), st.text(max_size=30))


class Proxy:
    """A replacement pattern: the same matches, through search()."""

    def __init__(self, pattern):
        self.pattern = pattern

    def search(self, text):
        return self.pattern.search(text)


@settings(max_examples=800, deadline=None)
@given(REQUESTS)
@example("项目九部")
@example("项目部门为销售")
@example("部门为X")
@example("部门 ： 十二部")
@example("查询 销售的的数据")
@example("分析本月的数据")
@example("查看" + "销" * 31 + "的情况")
@example("第²部 项目٣部")
def test_native_search_equals_the_hosts(query):
    native = tv._extract_requested_department_value(query)
    with pytest.MonkeyPatch.context() as mp:
        for name in NAMES:
            mp.setattr(tv, name, Proxy(getattr(tv, name)))
        assert tv._extract_requested_department_value(query) == native


def test_a_replaced_pattern_is_used(monkeypatch):
    seen = []

    class Spy(Proxy):
        def search(self, text):
            seen.append(text)
            return super().search(text)

    monkeypatch.setattr(tv, "_DEPARTMENT_LABEL_RE", Spy(tv._DEPARTMENT_LABEL_RE))
    assert tv._extract_requested_department_value("部门为销售") == "销售"
    assert seen == ["部门为销售"]
