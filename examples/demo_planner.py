"""Plans a few Chinese business-data requests against the bundled sample
metadata (30 datasets, about 1500 fields) and prints what the agent gets
back: the status, the next action, the user-visible conclusions and the query
template or command to run. The permission enumeration is a small local
function returning sample platform and department values."""

import json
import pathlib

from tarvok.query.services.planner import tolvane

SAMPLE = pathlib.Path(__file__).resolve().parent / "data" / "planner_metadata.json"

REQUESTS = [
    "查询销售日报本月亚马逊的销售额和订单量",
    "查看销售日报项目九部上月的销售额，环比",
    "本月的销售额",
    "利润分析 毛利",
    "评论分析里亚马逊的差评数",
    "导出图表 1b4e28ba-2fa1-11d2-883f-0016d3cca427 的数据",
]

ENUMERATIONS = {
    "platform_name": ["Amazon SC", "Amazon VC", "Walmart"],
    "dept_name": ["项目9部", "十二部", "运营一部"],
}


def enum_fn(table_id, field_name, *, limit):
    """Stands in for the query service's simple query on a permission-enum table."""
    return ENUMERATIONS.get(field_name, [])[:limit]


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def show(query, contract):
    view, ref = contract["model_view"], contract["execution_ref"]
    print(f"请求: {query}")
    print(f"  status={contract['status']}  next_action={view['next_action']}  "
          f"({len(compact(contract).encode())} bytes)")
    if view["dataset_name_zh"]:
        print(f"  数据集: {view['dataset_name_zh']}  维度: {view['dimensions']}  指标: {view['metrics']}")
    for key in ("time_scope_zh", "platform_effective_members", "component_filter_state",
                "clarification_messages_zh", "pending_confirmations_zh", "ambiguous_field_labels_zh",
                "dataset_candidates_zh"):
        if view.get(key):
            print(f"  {key}: {compact(view[key])}")
    if ref.get("platform_enum_source"):
        print(f"  platform values from: {ref['platform_enum_source']} -> {ref['resolved_platform_values']}")
    if ref.get("query_template"):
        print(f"  query_template: {compact(ref['query_template'])}")
    for key in ("platform_enum_command", "query_command"):
        if ref.get(key):
            print(f"  {key}: {ref[key]}")
    print()


def main():
    adapter = tolvane.MetadataAdapter(json.loads(SAMPLE.read_text(encoding="utf-8")))
    contracts = [tolvane.build_model_tolvane(adapter, query, enum_fn=enum_fn) for query in REQUESTS]
    for query, contract in zip(REQUESTS, contracts):
        show(query, contract)
    # Without the callback the contract carries the manual enumeration command.
    show(REQUESTS[0], tolvane.build_model_tolvane(adapter, REQUESTS[0]))
    print(f"The whole contract of 「{REQUESTS[1]}」:")
    print(json.dumps(contracts[1], ensure_ascii=False, indent=2))


if __name__ == "__main__":
    main()
