"""Writes planner_metadata.json: a sample of the query metadata the backend
returns for one account (30 datasets, about 1500 fields, Chinese labels).
Deterministic; run it again after changing the tables below."""

import json
import pathlib

COMMON_DIMENSIONS = [
    ("stat_date", "日期", "date"), ("platform_name", "平台", "text"), ("dept_name", "部门", "text"),
    ("country_code", "站点", "text"), ("store_name", "店铺", "text"), ("asin", "ASIN", "text"),
    ("parent_asin", "父ASIN", "text"), ("sku", "SKU", "text"), ("brand_name", "品牌", "text"),
    ("category_name", "类目", "text"), ("operator_name", "运营人员", "text"),
    ("currency_code", "币种", "text"), ("fulfillment_channel", "配送渠道", "text"),
    ("product_line", "产品线", "text"), ("stat_week", "周", "text"), ("stat_month", "月份", "text"),
    ("variant_color", "颜色", "text"), ("variant_size", "尺码", "text"),
]

# dataset alias, English name, Chinese name, domain, metrics (field, label, kind)
# kind: "" plain, "formula", "snapshot"
DATASETS = [
    ("ds_sales_daily", "sales_daily", "销售日报", "sales", [
        ("sales_amount", "销售额", ""), ("units_ordered", "销售数量", ""), ("order_count", "订单量", ""),
        ("avg_order_value", "客单价", "formula"), ("refund_amount", "退款金额", ""),
        ("gross_sales", "总销售额", ""), ("promotion_discount", "促销折扣", ""),
        ("b2b_sales", "B2B销售额", ""), ("shipped_units", "发货数量", ""),
        ("cancel_rate", "取消率", "formula"), ("sales_share", "销售占比", "formula"),
        ("buyer_count", "买家数", ""), ("repeat_rate", "复购率", "formula")]),
    ("ds_sales_asin", "asin_sales_detail", "ASIN销售明细", "sales", [
        ("sales_amount", "销售额", ""), ("units_ordered", "销售数量", ""), ("order_count", "订单量", ""),
        ("page_views", "页面浏览量", ""), ("sessions", "会话数", ""),
        ("conversion_rate", "转化率", "formula"), ("buy_box_rate", "购物车获得率", "formula"),
        ("avg_price", "平均售价", "formula"), ("refund_amount", "退款金额", ""),
        ("refund_units", "退款数量", ""), ("rank_main", "大类排名", "snapshot"),
        ("rank_sub", "小类排名", "snapshot"), ("review_count", "评论数", "snapshot")]),
    ("ds_sales_store", "store_sales_summary", "店铺销售汇总", "sales", [
        ("sales_amount", "销售额", ""), ("units_ordered", "销售数量", ""), ("order_count", "订单量", ""),
        ("avg_order_value", "客单价", "formula"), ("store_health", "店铺健康分", "snapshot"),
        ("active_listings", "在售Listing数", "snapshot"), ("refund_amount", "退款金额", ""),
        ("fee_total", "平台费用", ""), ("ad_spend", "广告花费", ""), ("tacos", "TACOS", "formula"),
        ("profit", "利润", ""), ("profit_rate", "利润率", "formula"), ("sessions", "会话数", "")]),
    ("ds_sales_country", "country_sales", "国家站点销售", "sales", [
        ("sales_amount", "销售额", ""), ("sales_amount_usd", "销售额(美元)", ""),
        ("units_ordered", "销售数量", ""), ("order_count", "订单量", ""),
        ("avg_order_value", "客单价", "formula"), ("fx_rate", "汇率", "snapshot"),
        ("refund_amount", "退款金额", ""), ("vat_amount", "增值税", ""), ("shipping_income", "运费收入", ""),
        ("gift_wrap_income", "礼品包装收入", ""), ("sales_growth", "销售增长率", "formula"),
        ("market_share", "市场份额", "formula"), ("buyer_count", "买家数", "")]),
    ("ds_ads_campaign", "ad_campaign_report", "广告活动报表", "ads", [
        ("ad_spend", "广告花费", ""), ("ad_sales", "广告销售额", ""), ("impressions", "曝光量", ""),
        ("clicks", "点击量", ""), ("ctr", "点击率", "formula"), ("cpc", "CPC", "formula"),
        ("acos", "ACOS", "formula"), ("roas", "ROAS", "formula"), ("ad_orders", "广告订单量", ""),
        ("ad_units", "广告销量", ""), ("ad_cvr", "广告转化率", "formula"),
        ("budget", "日预算", "snapshot"), ("new_to_brand_orders", "品牌新客订单", "")]),
    ("ds_ads_keyword", "ad_keyword_report", "广告关键词报表", "ads", [
        ("ad_spend", "广告花费", ""), ("ad_sales", "广告销售额", ""), ("impressions", "曝光量", ""),
        ("clicks", "点击量", ""), ("ctr", "点击率", "formula"), ("cpc", "CPC", "formula"),
        ("acos", "ACOS", "formula"), ("bid", "竞价", "snapshot"), ("ad_orders", "广告订单量", ""),
        ("top_of_search_share", "搜索顶部展示份额", "formula"), ("keyword_rank", "关键词排名", "snapshot"),
        ("search_volume", "搜索量", ""), ("match_type_count", "匹配方式数", "")]),
    ("ds_ads_sp", "sponsored_products", "商品推广报表", "ads", [
        ("ad_spend", "广告花费", ""), ("ad_sales", "广告销售额", ""), ("impressions", "曝光量", ""),
        ("clicks", "点击量", ""), ("ctr", "点击率", "formula"), ("acos", "ACOS", "formula"),
        ("roas", "ROAS", "formula"), ("ad_orders", "广告订单量", ""), ("ad_units", "广告销量", ""),
        ("same_sku_sales", "同SKU销售额", ""), ("other_sku_sales", "其他SKU销售额", ""),
        ("cpc", "CPC", "formula"), ("ad_cvr", "广告转化率", "formula")]),
    ("ds_ads_sb", "sponsored_brands", "品牌推广报表", "ads", [
        ("ad_spend", "广告花费", ""), ("ad_sales", "广告销售额", ""), ("impressions", "曝光量", ""),
        ("clicks", "点击量", ""), ("ctr", "点击率", "formula"), ("acos", "ACOS", "formula"),
        ("video_views", "视频播放量", ""), ("vtr", "视频完播率", "formula"),
        ("new_to_brand_sales", "品牌新客销售额", ""), ("ad_orders", "广告订单量", ""),
        ("brand_searches", "品牌搜索量", ""), ("cpc", "CPC", "formula"), ("roas", "ROAS", "formula")]),
    ("ds_ads_sd", "sponsored_display", "展示型推广报表", "ads", [
        ("ad_spend", "广告花费", ""), ("ad_sales", "广告销售额", ""), ("impressions", "曝光量", ""),
        ("viewable_impressions", "可见曝光量", ""), ("clicks", "点击量", ""), ("ctr", "点击率", "formula"),
        ("acos", "ACOS", "formula"), ("vcpm", "VCPM", "formula"), ("ad_orders", "广告订单量", ""),
        ("detail_page_views", "详情页浏览量", ""), ("roas", "ROAS", "formula"),
        ("cpc", "CPC", "formula"), ("reach", "触达人数", "")]),
    ("ds_inventory_fba", "fba_inventory", "FBA库存", "inventory", [
        ("available_qty", "可售库存", "snapshot"), ("inbound_qty", "在途库存", "snapshot"),
        ("reserved_qty", "预留库存", "snapshot"), ("unfulfillable_qty", "不可售库存", "snapshot"),
        ("inventory_value", "库存金额", "snapshot"), ("days_of_supply", "可售天数", "formula"),
        ("sell_through", "售罄率", "formula"), ("storage_fee", "仓储费", ""),
        ("aged_fee", "长期仓储费", ""), ("restock_qty", "建议补货量", "snapshot"),
        ("daily_sales_7d", "近7天日均销量", "formula"), ("inbound_shipments", "入库货件数", ""),
        ("stockout_days", "断货天数", "")]),
    ("ds_inventory_overseas", "overseas_warehouse", "海外仓库存", "inventory", [
        ("available_qty", "可售库存", "snapshot"), ("inbound_qty", "在途库存", "snapshot"),
        ("locked_qty", "锁定库存", "snapshot"), ("inventory_value", "库存金额", "snapshot"),
        ("warehouse_fee", "海外仓费用", ""), ("outbound_qty", "出库数量", ""),
        ("inbound_qty_done", "入库数量", ""), ("turnover_days", "库存周转天数", "formula"),
        ("transfer_qty", "调拨数量", ""), ("damaged_qty", "破损数量", ""),
        ("cycle_count_diff", "盘点差异", ""), ("pick_orders", "拣货单数", ""),
        ("warehouse_count", "仓库数", "snapshot")]),
    ("ds_inventory_age", "inventory_age", "库龄分析", "inventory", [
        ("qty_0_90", "0-90天库存", "snapshot"), ("qty_91_180", "91-180天库存", "snapshot"),
        ("qty_181_270", "181-270天库存", "snapshot"), ("qty_271_365", "271-365天库存", "snapshot"),
        ("qty_365_plus", "365天以上库存", "snapshot"), ("aged_value", "超龄库存金额", "snapshot"),
        ("aged_fee_estimate", "预估超龄费", "formula"), ("avg_age", "平均库龄", "formula"),
        ("available_qty", "可售库存", "snapshot"), ("sell_through", "售罄率", "formula"),
        ("clearance_qty", "清货数量", ""), ("removal_qty", "移除数量", ""),
        ("liquidation_value", "清算金额", "")]),
    ("ds_logistics_shipment", "shipments", "物流发货", "logistics", [
        ("shipment_count", "货件数", ""), ("shipped_qty", "发货数量", ""), ("received_qty", "签收数量", ""),
        ("in_transit_days", "在途天数", "formula"), ("freight_cost", "运费", ""),
        ("weight_kg", "重量", ""), ("volume_cbm", "体积", ""), ("delay_count", "延误票数", ""),
        ("on_time_rate", "准时率", "formula"), ("lost_qty", "丢件数量", ""),
        ("claim_amount", "索赔金额", ""), ("carrier_count", "承运商数", "snapshot"),
        ("unit_freight", "单件运费", "formula")]),
    ("ds_logistics_cost", "first_mile_cost", "头程物流费用", "logistics", [
        ("freight_cost", "头程运费", ""), ("customs_fee", "清关费", ""), ("duty_amount", "关税", ""),
        ("insurance_fee", "保险费", ""), ("surcharge", "附加费", ""), ("unit_cost", "单件头程成本", "formula"),
        ("weight_kg", "计费重量", ""), ("shipment_count", "货件数", ""), ("cost_share", "物流费用占比", "formula"),
        ("fuel_surcharge", "燃油附加费", ""), ("storage_fee", "中转仓储费", ""),
        ("delivery_fee", "派送费", ""), ("total_cost", "物流总成本", "")]),
    ("ds_finance_profit", "profit_analysis", "利润分析", "finance", [
        ("revenue", "收入", ""), ("gross_profit", "毛利", ""), ("gross_profit_v2", "毛利", ""),
        ("gross_margin", "毛利率", "formula"), ("net_profit", "净利润", ""),
        ("net_margin", "净利率", "formula"), ("cogs", "商品成本", ""), ("fba_fee", "FBA费用", ""),
        ("commission", "佣金", ""), ("ad_spend", "广告花费", ""), ("refund_loss", "退款损失", ""),
        ("other_cost", "其他成本", ""), ("roi", "投资回报率", "formula")]),
    ("ds_finance_settlement", "settlement_detail", "结算明细", "finance", [
        ("settlement_amount", "结算金额", ""), ("principal", "商品本金", ""), ("commission", "佣金", ""),
        ("fba_fee", "FBA费用", ""), ("refund_amount", "退款金额", ""), ("reserve_amount", "预留金额", "snapshot"),
        ("transfer_amount", "转账金额", ""), ("adjustment", "调整金额", ""), ("tax_withheld", "代扣税", ""),
        ("promotion_fee", "促销费用", ""), ("storage_fee", "仓储费", ""),
        ("chargeback", "拒付金额", ""), ("settlement_count", "结算笔数", "")]),
    ("ds_finance_fee", "platform_fees", "平台费用", "finance", [
        ("fee_total", "平台费用", ""), ("commission", "佣金", ""), ("fba_fee", "FBA费用", ""),
        ("storage_fee", "仓储费", ""), ("aged_fee", "长期仓储费", ""), ("subscription_fee", "月租费", ""),
        ("return_fee", "退货处理费", ""), ("label_fee", "贴标费", ""), ("removal_fee", "移除费", ""),
        ("disposal_fee", "销毁费", ""), ("fee_rate", "费用率", "formula"),
        ("inbound_fee", "入库配置费", ""), ("digital_fee", "数字服务费", "")]),
    ("ds_traffic_session", "traffic_sessions", "流量会话", "traffic", [
        ("sessions", "会话数", ""), ("page_views", "页面浏览量", ""), ("unique_visitors", "访客数", ""),
        ("conversion_rate", "转化率", "formula"), ("bounce_rate", "跳出率", "formula"),
        ("mobile_sessions", "移动端会话数", ""), ("browser_sessions", "浏览器会话数", ""),
        ("buy_box_rate", "购物车获得率", "formula"), ("units_ordered", "销售数量", ""),
        ("sales_amount", "销售额", ""), ("session_share", "会话占比", "formula"),
        ("avg_pv_per_session", "每会话浏览量", "formula"), ("returning_visitors", "回访访客数", "")]),
    ("ds_traffic_search", "search_terms", "搜索词表现", "traffic", [
        ("search_volume", "搜索量", ""), ("search_rank", "搜索频率排名", "snapshot"),
        ("click_share", "点击份额", "formula"), ("conversion_share", "转化份额", "formula"),
        ("impressions", "曝光量", ""), ("clicks", "点击量", ""), ("cart_adds", "加购次数", ""),
        ("purchases", "购买次数", ""), ("ctr", "点击率", "formula"), ("organic_rank", "自然排名", "snapshot"),
        ("sponsored_rank", "广告排名", "snapshot"), ("term_count", "搜索词数", ""),
        ("brand_share", "品牌份额", "formula")]),
    ("ds_review", "review_analysis", "评论分析", "reviews", [
        ("review_count", "评论数", ""), ("rating_avg", "平均星级", "formula"), ("negative_count", "差评数", ""),
        ("positive_count", "好评数", ""), ("negative_rate", "差评率", "formula"), ("qa_count", "问答数", ""),
        ("vine_reviews", "Vine评论数", ""), ("feedback_count", "店铺反馈数", ""),
        ("odr", "订单缺陷率", "formula"), ("rating_1", "一星评论数", ""), ("rating_5", "五星评论数", ""),
        ("rating_total", "评分总数", "snapshot"), ("reply_rate", "回复率", "formula")]),
    ("ds_returns", "returns_analysis", "退货分析", "returns", [
        ("return_units", "退货数量", ""), ("return_rate", "退货率", "formula"), ("refund_amount", "退款金额", ""),
        ("return_orders", "退货订单数", ""), ("defective_units", "残次退货数量", ""),
        ("resellable_units", "可售退货数量", ""), ("return_fee", "退货处理费", ""),
        ("reason_count", "退货原因数", ""), ("replacement_orders", "换货订单数", ""),
        ("refund_rate", "退款率", "formula"), ("units_ordered", "销售数量", ""),
        ("return_loss", "退货损失", ""), ("avg_refund", "平均退款额", "formula")]),
    ("ds_product_listing", "listing_info", "Listing信息", "product", [
        ("listing_count", "Listing数", "snapshot"), ("price", "售价", "snapshot"),
        ("rating_avg", "平均星级", "snapshot"), ("review_count", "评论数", "snapshot"),
        ("image_count", "图片数", "snapshot"), ("bullet_count", "五点数", "snapshot"),
        ("aplus_flag", "A+页面数", "snapshot"), ("variation_count", "变体数", "snapshot"),
        ("suppressed_count", "被抑制Listing数", "snapshot"), ("title_length", "标题长度", "snapshot"),
        ("rank_main", "大类排名", "snapshot"), ("rank_sub", "小类排名", "snapshot"),
        ("launch_days", "上架天数", "snapshot")]),
    ("ds_product_price", "price_monitor", "价格监控", "product", [
        ("price", "售价", "snapshot"), ("list_price", "标价", "snapshot"), ("min_price", "最低价", ""),
        ("max_price", "最高价", ""), ("avg_price", "平均售价", "formula"), ("coupon_price", "券后价", "snapshot"),
        ("deal_price", "秒杀价", "snapshot"), ("competitor_price", "竞品价格", "snapshot"),
        ("price_change_count", "调价次数", ""), ("price_gap", "价差", "formula"),
        ("buy_box_price", "购物车价格", "snapshot"), ("shipping_fee", "运费", "snapshot"),
        ("price_index", "价格指数", "formula")]),
    ("ds_dept_performance", "dept_performance", "部门业绩", "organization", [
        ("sales_amount", "销售额", ""), ("sales_target", "销售目标", "snapshot"),
        ("target_rate", "目标达成率", "formula"), ("profit", "利润", ""), ("profit_rate", "利润率", "formula"),
        ("ad_spend", "广告花费", ""), ("headcount", "人数", "snapshot"), ("sales_per_head", "人均销售额", "formula"),
        ("order_count", "订单量", ""), ("units_ordered", "销售数量", ""), ("refund_amount", "退款金额", ""),
        ("inventory_value", "库存金额", "snapshot"), ("yoy_growth", "同比增长率", "formula")]),
    ("ds_staff_performance", "staff_performance", "运营人员业绩", "organization", [
        ("sales_amount", "销售额", ""), ("sales_target", "销售目标", "snapshot"),
        ("target_rate", "目标达成率", "formula"), ("profit", "利润", ""), ("ad_spend", "广告花费", ""),
        ("acos", "ACOS", "formula"), ("asin_count", "负责ASIN数", "snapshot"), ("order_count", "订单量", ""),
        ("units_ordered", "销售数量", ""), ("new_listing_count", "新品数", ""),
        ("profit_rate", "利润率", "formula"), ("rank_in_dept", "部门内排名", "snapshot"),
        ("bonus_base", "奖金基数", "formula")]),
    ("ds_coupon", "coupon_promotion", "优惠券促销", "promotion", [
        ("coupon_cost", "优惠券费用", ""), ("coupon_redemptions", "优惠券领取量", ""),
        ("coupon_used", "优惠券使用量", ""), ("coupon_sales", "优惠券销售额", ""),
        ("deal_sales", "秒杀销售额", ""), ("deal_units", "秒杀销量", ""), ("discount_amount", "折扣金额", ""),
        ("promo_orders", "促销订单量", ""), ("redemption_rate", "使用率", "formula"),
        ("promo_roi", "促销投入产出比", "formula"), ("budget_used", "预算消耗", ""),
        ("clip_rate", "领取率", "formula"), ("promo_count", "活动数", "")]),
    ("ds_sales_hourly", "sales_hourly", "销售小时报", "sales", [
        ("sales_amount", "销售额", ""), ("units_ordered", "销售数量", ""), ("order_count", "订单量", ""),
        ("pending_orders", "待处理订单量", ""), ("avg_order_value", "客单价", "formula"),
        ("hour_share", "时段销售占比", "formula"), ("peak_hour_sales", "高峰时段销售额", ""),
        ("buyer_count", "买家数", ""), ("cancel_orders", "取消订单量", ""), ("cancel_rate", "取消率", "formula"),
        ("mobile_orders", "移动端订单量", ""), ("prime_orders", "Prime订单量", ""),
        ("business_orders", "企业订单量", "")]),
    ("ds_instant_overview", "instant_overview", "即时综合数据", "overview", [
        ("sales_amount", "销售额", ""), ("units_ordered", "销售数量", ""), ("order_count", "订单量", ""),
        ("ad_spend", "广告花费", ""), ("ad_sales", "广告销售额", ""), ("acos", "ACOS", "formula"),
        ("sessions", "会话数", ""), ("conversion_rate", "转化率", "formula"),
        ("available_qty", "可售库存", "snapshot"), ("refund_amount", "退款金额", ""),
        ("profit", "利润", ""), ("profit_rate", "利润率", "formula"), ("avg_order_value", "客单价", "formula")]),
]

# Business datasets whose filters differ from the usual platform and
# department components.
NO_PLATFORM_COMPONENT = {"ds_review"}          # platform filter not allowed explicitly
NO_DEPARTMENT_FILTER = {"ds_product_price", "ds_traffic_search"}
DEFAULT_FILTERS = {
    "ds_sales_daily": [{
        "field_name": "order_status", "verbose_name": "订单状态",
        "filter_config": {"enum_value": ["已发货", "已完成"], "operator": "equals", "type": "required",
                          "filter_type": "enum", "filter_agg": "none"}}],
    "ds_finance_settlement": [{
        "field_name": "settlement_state", "verbose_name": "结算状态",
        "filter_config": {"value": "已结算", "operator": "equals", "type": "required"}}],
}
AGGREGATION = {"formula": "formula_defined_no_reaggregation", "snapshot": "latest_snapshot_no_period_sum"}
VARIANTS = [("", ""), ("_yoy", "同比"), ("_mom", "环比")]


def field(alias, name, label, field_type, kind="", data_type="number", description=""):
    row = {
        "dataset_alias": alias, "field_name": name, "verbose_name": label, "field_type": field_type,
        "data_type": data_type, "is_formula": kind == "formula", "is_snapshot": kind == "snapshot",
    }
    if kind:
        row["aggregation_policy"] = AGGREGATION[kind]
    if description:
        row["description"] = description
    return row


def build():
    datasets, fields = [], []
    for number, (alias, name, name_zh, domain, metrics) in enumerate(DATASETS):
        filters = [{"field_name": "platform_name", "verbose_name": "平台",
                    "explicit_filter_allowed": alias not in NO_PLATFORM_COMPONENT,
                    "component_dataset_alias": "ds_perm_platform"}]
        if alias not in NO_DEPARTMENT_FILTER:
            filters.append({"field_name": "dept_name", "verbose_name": "部门", "explicit_filter_allowed": True,
                            "component_dataset_alias": "ds_perm_dept"})
        filters.append({"field_name": "country_code", "verbose_name": "站点", "explicit_filter_allowed": True,
                        "component_dataset_alias": ""})
        datasets.append({
            "dataset_alias": alias, "dataset_name": name, "description": name_zh, "table_id": 3001 + number,
            "domain": domain, "kind": "business", "filters": filters,
            "default_filters": DEFAULT_FILTERS.get(alias, []),
        })
        for field_name, label, data_type in COMMON_DIMENSIONS:
            fields.append(field(alias, field_name, label, "dimension", data_type=data_type))
        for field_name, label, kind in metrics:
            for suffix, prefix in VARIANTS:
                if suffix and kind == "snapshot":
                    continue
                variant_kind = "formula" if suffix else kind
                fields.append(field(alias, field_name + suffix, prefix + label if prefix else label,
                                    "metric", variant_kind,
                                    description=f"{name_zh}的{prefix}{label}" if prefix else ""))
    for number, (alias, name, name_zh, field_name, label) in enumerate([
            ("ds_perm_platform", "perm_platform_enum", "平台权限枚举", "platform_name", "平台"),
            ("ds_perm_dept", "perm_dept_enum", "部门权限枚举", "dept_name", "部门")]):
        datasets.append({"dataset_alias": alias, "dataset_name": name, "description": name_zh,
                         "table_id": 9001 + number, "domain": "permission", "kind": "permission_enum",
                         "filters": [], "default_filters": []})
        fields.append(field(alias, field_name, label, "dimension", data_type="text"))
        fields.append(field(alias, "account_id", "账号", "dimension", data_type="text"))
    return {"version": "2026-12-01", "datasets": datasets, "fields": fields}


if __name__ == "__main__":
    out = pathlib.Path(__file__).with_name("planner_metadata.json")
    payload = build()
    out.write_text(json.dumps(payload, ensure_ascii=False, indent=1) + "\n", encoding="utf-8")
    print(f"{out.name}: {len(payload['datasets'])} datasets, {len(payload['fields'])} fields")
