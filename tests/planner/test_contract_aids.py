"""Clarification aids: candidate dataset cards and field suggestions."""

from __future__ import annotations

import pytest

from tarvok.query.services.planner import tolvane as tv


@pytest.mark.parametrize(
    "reasons, want",
    [
        (["domain:sales", "explicit_alias"], "业务域相关"),
        (["semantic", "explicit_alias_v2"], "技术标识精确命中"),
        (["filter:dept"], "筛选条件相关"),
        (["default_instant_comprehensive"], "未指定数据集时的兼容优先推荐"),
        (["explicit_name"], "数据集英文名精确命中"),
        (["explicit_chinese_description"], "中文名称命中"),
        ([], "语义相关"),
        ([3, None, "nothing"], "语义相关"),
        (iter(["filter:x"]), "筛选条件相关"),
        (iter(["filter:x", "default_instant_comprehensive"]), "筛选条件相关"),
        (["zz", 5, "explicit_aliasX"], "技术标识精确命中"),
        (["explicit_chinese_description_x"], "中文名称命中"),
        ("domain:", "语义相关"),  # a string is read item by item
    ],
)
def test_reason_zh(reasons, want):
    assert tv._reason_zh(reasons) == want


class TestCandidateCards:
    NAMES = {"a": "销售日报", "b": "广告报表", "c": "库存快照", "d": "退款明细"}

    def test_cut_comes_before_skipping(self):
        selection = {
            "dataset_candidates": [
                {"dataset_alias": "unnamed"},
                {"dataset_alias": "b", "reasons": ["explicit_alias"]},
                {"dataset_alias": "c"},
                {"dataset_alias": "d", "reasons": ["domain:x"]},
            ]
        }
        cards = tv._candidate_cards_zh(selection, self.NAMES, {"b": "3 个维度、2 个指标", "c": ""})
        assert cards == [
            {"name_zh": "广告报表", "reason_zh": "技术标识精确命中", "summary_zh": "3 个维度、2 个指标"},
            {"name_zh": "库存快照", "reason_zh": "语义相关"},
        ]
        assert list(cards[0]) == ["name_zh", "reason_zh", "summary_zh"]

    def test_limit_is_read_when_called(self, monkeypatch):
        monkeypatch.setattr(tv, "MAX_CANDIDATE_CARDS", 1)
        selection = {"dataset_candidates": [{"dataset_alias": "a"}, {"dataset_alias": "b"}]}
        assert [c["name_zh"] for c in tv._candidate_cards_zh(selection, self.NAMES, {})] == ["销售日报"]

    @pytest.mark.parametrize("selection", [{}, {"dataset_candidates": None}, {"dataset_candidates": []}])
    def test_no_candidates(self, selection):
        assert tv._candidate_cards_zh(selection, self.NAMES, {}) == []

    def test_candidate_card_alias_is_read_as_text(self):
        cards = tv._candidate_cards_zh(
            {"dataset_candidates": [{"dataset_alias": 5}, {"dataset_alias": None}, {}]},
            {"5": "五", "None": "空", "": "无"},
            {"5": "s"},
        )
        assert cards == [
            {"name_zh": "五", "reason_zh": "语义相关", "summary_zh": "s"},
            {"name_zh": "空", "reason_zh": "语义相关"},
            {"name_zh": "无", "reason_zh": "语义相关"},
        ]

    def test_candidate_that_is_not_a_record_fails(self):
        with pytest.raises(AttributeError):
            tv._candidate_cards_zh({"dataset_candidates": ["a"]}, self.NAMES, {})

    @pytest.mark.parametrize("args", [(None, {}, {}), ({}, None, {}), ({}, {}, [])])
    def test_exact_types(self, args):
        with pytest.raises(TypeError):
            tv._candidate_cards_zh(*args)


@pytest.mark.parametrize(
    "text, want",
    [
        ("", set()),
        ("   ", set()),
        ("额", {"额"}),
        ("销售额", {"销售", "售额"}),
        ("aaa", {"aa"}),
        (" ＡＢc ", {"ab", "bc"}),
    ],
)
def test_bigrams(text, want):
    assert tv._bigrams(text) == want


class TestFieldSuggestions:
    LABELS = {
        "dimensions": [{"verbose_name": "库存"}, {"verbose_name": "销售量"}, "not a record"],
        "metrics": [
            {"verbose_name": "销售额"},
            {"verbose_name": "广告销售额"},
            {"verbose_name": "退款额"},
            {"verbose_name": "售额占比"},
            {"verbose_name": "销售量"},
            {"field_name": "no_label"},
        ],
    }

    @pytest.mark.parametrize(
        "requested, labels_map, expected",
        [
            # 广告销售额 and 销售额 share both pairs; 售额占比 and 销售量 one each.
            ("销售额", LABELS, ["广告销售额", "销售额", "售额占比"]),
            ("ab", {"dimensions": [{"verbose_name": v} for v in ["abd", "ab", "Zab", "aab"]]}, ["Zab", "aab", "ab"]),
            ("销售额", {"dimensions": [{"verbose_name": v} for v in ["销售额", "额度", "广告销售额"]]}, ["广告销售额", "销售额"]),
            ("ＡＢ", {"dimensions": [{"verbose_name": "ab"}]}, ["ab"]),
            ("q", {"dimensions": [{"verbose_name": v} for v in ["q", "qq"]]}, ["q"]),
        ],
    )
    def test_ranked_by_shared_pairs_then_code_points_at_most_three(self, requested, labels_map, expected):
        got = tv._field_suggestions([requested], labels_map)
        assert got == [{"requested": requested, "candidates_zh": expected}]
        assert list(got[0]) == ["requested", "candidates_zh"]

    def test_zero_scores_are_left_out(self):
        got = tv._field_suggestions(["退货"], self.LABELS)
        assert got == [{"requested": "退货", "candidates_zh": []}]
        assert tv._field_suggestions(["款额"], self.LABELS)[0]["candidates_zh"] == ["退款额"]

    @pytest.mark.parametrize("name", ["", "   ", "\u3000"])
    def test_blank_names_get_no_entry(self, name):
        assert tv._field_suggestions([name], self.LABELS) == []

    def test_duplicates_kept_and_names_converted(self):
        labels = {"metrics": [{"verbose_name": "12月销量"}]}
        got = tv._field_suggestions(["ｓａｌｅｓ", "ｓａｌｅｓ", 12], labels)
        assert got == [
            {"requested": "ｓａｌｅｓ", "candidates_zh": []},
            {"requested": "ｓａｌｅｓ", "candidates_zh": []},
            {"requested": "12", "candidates_zh": ["12月销量"]},
        ]

    def test_string_subclass_names_and_labels_are_taken_by_their_str(self):
        class Text(str):
            pass

        labels = {"metrics": [{"verbose_name": Text("销售额")}]}
        got = tv._field_suggestions([Text("销售")], labels)
        assert got == [{"requested": "销售", "candidates_zh": ["销售额"]}]
        assert type(got[0]["requested"]) is str and type(got[0]["candidates_zh"][0]) is str

    def test_labels_compare_normalised_and_are_returned_as_spelled(self):
        labels = {"dimensions": [{"verbose_name": "ＳＫＵ编码"}], "metrics": [{"verbose_name": "ＳＫＵ编码"}]}
        assert tv._field_suggestions(["sku"], labels) == [{"requested": "sku", "candidates_zh": ["ＳＫＵ编码"]}]

    def test_field_suggestion_texts_of_numbers(self):
        labels_map = {"metrics": [{"verbose_name": 5}, {"verbose_name": "5"}]}
        assert tv._field_suggestions([5], labels_map) == [{"requested": "5", "candidates_zh": ["5"]}]

    def test_labels_map_must_be_a_plain_dict(self):
        with pytest.raises(TypeError):
            tv._field_suggestions(["a"], None)
