"""A `$sum` over values that are only null or missing is 0 on SQL as on MongoDB: in group queries
(also behind a having and a sort), in raw `$group` stages, in aggregate computed columns and in
relation aggregate predicates. Where no row is summed at all (a parent without related rows, a
whole-table group over no rows) the answer stays the one the pipeline gives."""

import pytest

from differential import aggregate, case, load, make_registry, run_case

SHOP = {
    "name": "Shop",
    "collection": "shops",
    "timestamps": False,
    "fields": {"name": "string"},
    "relations": {"items": {"model": "Item", "foreignField": "shopId"}},
    "computes": {"priceSum": {"agg": {"$sum": "items.price"}},
                 "qtySum": {"agg": {"$sum": "items.qty"}}},
}
ITEM = {
    "name": "Item",
    "collection": "items",
    "timestamps": False,
    "fields": {"shopId": "string", "price": "float", "qty": "int", "kind": "string"},
}
MODELS = [SHOP, ITEM]

DOCS = {
    # s1: prices only null; s2: prices only missing; s3: no items; s4: a mix.
    "Shop": [{"_id": "s1", "name": "nulls"}, {"_id": "s2", "name": "missing"},
             {"_id": "s3", "name": "empty"}, {"_id": "s4", "name": "mixed"}],
    "Item": [
        {"_id": "i1", "shopId": "s1", "price": None, "qty": None, "kind": "a"},
        {"_id": "i2", "shopId": "s1", "price": None, "qty": None, "kind": "a"},
        {"_id": "i3", "shopId": "s2", "kind": "b"},
        {"_id": "i6", "shopId": "s2", "kind": "c"},
        {"_id": "i4", "shopId": "s4", "price": 2.5, "qty": 3, "kind": "b"},
        {"_id": "i5", "shopId": "s4", "price": None, "qty": 4, "kind": "c"},
    ],
}

S = {"_id": 1}

CASES = [
    case("group sums of nulls and missing values",
         "Item(group: $g, sort: $s) { shopId total units }",
         params={"g": {"by": ["shopId"], "agg": {"total": {"$sum": "price"},
                                                 "units": {"$sum": "qty"}}},
                 "s": {"shopId": 1}}),
    case("group having a zero sum",
         "Item(group: $g, having: $h, sort: $s) { shopId total }",
         params={"g": {"by": ["shopId"], "agg": {"total": {"$sum": "price"}}},
                 "h": {"total": {"$lt": 1}}, "s": {"shopId": 1}}),
    case("group sorted by a sum",
         "Item(group: $g, sort: $s) { kind total }",
         params={"g": {"by": ["kind"], "agg": {"total": {"$sum": "price"}}},
                 "s": {"total": -1, "kind": 1}}),
    case("whole-table group over null values only",
         "Item(group: $g, condition: $c) { n total }",
         params={"g": {"agg": {"n": {"$count": "*"}, "total": {"$sum": "price"}}},
                 "c": {"shopId": {"$in": ["s1", "s2"]}}}),
    case("raw group stage",
         aggregate("items", {"$group": {"_id": "$shopId", "t": {"$sum": "$price"},
                                        "q": {"$sum": "$qty"}}}, {"$sort": {"_id": 1}},
                   {"$project": {"_id": 0, "shopId": "$_id", "t": 1, "q": 1}})),
    # mongomock leaves the column out where the related rows lack the field (MongoDB sums the
    # empty list to 0): the shop whose items miss it is checked on its own below.
    case("aggregate computed column", "Shop(condition: $c, sort: $s) { name priceSum qtySum }",
         params={"c": {"name": {"$ne": "missing"}}, "s": S}),
    case("aggregate computed column under a relation page",
         "Shop(condition: $c, sort: $s, limit: $l) { name priceSum }",
         params={"c": {"name": {"$ne": "missing"}}, "s": S, "l": 2}),
    case("relation sum predicate below a bound",
         "Shop(condition: $c, sort: $s) { name }",
         params={"c": {"items": {"$sum": {"$of": "price", "$lt": 1}}}, "s": S}),
    case("relation sum predicate equal to zero",
         "Shop(condition: $c, sort: $s) { name }",
         params={"c": {"items": {"$sum": {"$of": "qty", "$eq": 0}}}, "s": S}),
    case("relation sum predicate negated",
         "Shop(condition: $c, sort: $s) { name }",
         params={"c": {"$not": {"items": {"$sum": {"$of": "price", "$gte": 0}}}}, "s": S}),
]


@pytest.mark.parametrize("c", CASES)
def test_sum_of_nothing_numeric_is_zero(request, engine_name, c):
    run_case(request, c, engine_name, MODELS, DOCS)


def test_whole_table_group_over_no_rows_keeps_the_default_row(engine):
    """MongoDB's `$group` makes no document of no rows, and the plan's default row holds null for
    the sum (mongomock, which sums no rows to 0 there, cannot stand in for it)."""
    reg = make_registry(MODELS)
    load(engine, MODELS, DOCS)
    plan = reg.plan_query("Item(group: $g, condition: $c) { n total }",
                          {"g": {"agg": {"n": {"$count": "*"}, "total": {"$sum": "price"}}},
                           "c": {"shopId": "none"}}, None)
    (cmd,) = plan["commands"]
    assert cmd["pipeline"][-2]["$replaceRoot"]["newRoot"]["$ifNull"][1] == \
        {"_id": None, "n": 0, "total": None}
    assert engine.read(reg, cmd) == [{"n": 0, "total": None}]


def test_computed_sum_over_missing_values_is_zero(engine):
    """MongoDB sums `$<relation>.<field>` over related rows that all lack the field (an empty
    list) to 0, as over nulls."""
    reg = make_registry(MODELS)
    load(engine, MODELS, DOCS)
    plan = reg.plan_query("Shop(sort: $s) { name priceSum qtySum }", {"s": S}, None)
    (cmd,) = plan["commands"]
    docs = {d["_id"]: d for d in engine.read(reg, cmd)}
    assert (docs["s2"]["priceSum"], docs["s2"]["qtySum"]) == (0, 0)
    assert (docs["s3"]["priceSum"], docs["s3"]["qtySum"]) == (None, None)
