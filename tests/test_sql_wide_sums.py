"""`$sum` and `$avg` of 64-bit integers on SQL as on MongoDB, in group queries and their having
and sort, raw `$group` stages, aggregate computed columns and relation aggregate predicates.

A sum is an exact integer while the total fits in 64 bits (also where it leaves that range on the
way and comes back), the nearest double once it does not. SQLite's SUM fails on such an overflow,
even one a later row takes back, and the others' exact sums come back as integers up to 2**64.

An average is the double nearest that sum divided by the count. An average of the values made
doubles first loses the last digits of each integer past 2**53; an exact mean rounded once is
another number too (three times 2**53 + 1 averages to 2**53 + 2 on MongoDB)."""

import pytest

from differential import aggregate, case, load, make_registry, run_case

POOL = {
    "name": "Pool", "collection": "pools", "timestamps": False,
    "fields": {"name": "string"},
    "relations": {"bigs": {"model": "Big", "foreignField": "poolId"}},
    "computes": {"nSum": {"agg": {"$sum": "bigs.n"}}, "nAvg": {"agg": {"$avg": "bigs.n"}}},
}
BIG = {"name": "Big", "collection": "bigs", "timestamps": False,
       "fields": {"poolId": "string", "n": "int"}}
MODELS = [POOL, BIG]

TOP = 2**63 - 1
# Each pool's values in row order.
POOLS = {
    "over": [2**62] * 4,                     # 2**64
    "midway": [2**62, 2**62, -(2**62)],      # 2**62, past 2**63 after two rows
    "top": [TOP, 1],                         # 2**63: one past the largest integer
    "one past": [TOP, 2],                    # 2**63 + 1, which no double equals
    "back": [TOP, TOP, -TOP],                # the largest integer, by way of 2**64 - 2
    "under": [-(2**63), -(2**63)],           # -2**64
    "below": [-(2**63), -1],                 # -2**63 - 1
    "floor": [-(2**63), -1, 1],              # the least integer, by way of one below it
    "past 2**64": [TOP, TOP, TOP, 4],        # 3 * 2**63 + 1
    "small": [5, -3],
}
# Pools chosen for their averages, and MongoDB's average of each.
MEANS = {
    "pair": ([2, 2**53 + 1], 4503599627370498.0),
    # The sum's double is 3 * 2**53 + 4; the exact mean, 2**53 + 1, has the double 2**53.
    "thirds": ([2**53 + 1] * 3, 9007199254740994.0),
    "negative thirds": ([-(2**53 + 1)] * 3, -9007199254740994.0),
    # Past 2**63 after two rows, rounded once there.
    "rounded past 2**63": ([2**62 + 1, 2**62 + 513, 2**62 + 513], 4.611686018427389e18),
    "halves": ([1, 2], 1.5),
    "no numbers": ([None, None], None),
}
VALUES = {**POOLS, **{name: values for name, (values, _) in MEANS.items()}}
DOCS = {
    "Pool": [{"_id": name, "name": name} for name in VALUES],
    "Big": [{"_id": f"{name}{i}", "poolId": name, "n": n}
            for name, values in VALUES.items() for i, n in enumerate(values)],
}
SUM = {"by": ["poolId"], "agg": {"s": {"$sum": "n"}}}
AVG = {"by": ["poolId"], "agg": {"a": {"$avg": "n"}}}
S = {"_id": 1}

CASES = [
    case("group sums", "Big(group: $g, sort: $s) { poolId s }",
         params={"g": SUM, "s": {"poolId": 1}}),
    case("whole-table sum", "Big(group: $g, condition: $c) { s }",
         params={"g": {"agg": {"s": {"$sum": "n"}}}, "c": {"poolId": "over"}}),
    # Every group is summed to test the having, the overflowing ones too.
    case("having over exact sums", "Big(group: $g, having: $h, sort: $s) { poolId s }",
         params={"g": SUM, "h": {"s": {"$lt": 2**62}}, "s": {"poolId": 1}}),
    case("having over wide sums", "Big(group: $g, having: $h, sort: $s) { poolId s }",
         params={"g": SUM, "h": {"s": {"$gte": TOP}}, "s": {"poolId": 1}}),
    case("groups sorted by their sums", "Big(group: $g, sort: $s) { poolId s }",
         params={"g": SUM, "s": {"s": 1}}),
    case("raw group stage",
         aggregate("bigs", {"$group": {"_id": "$poolId", "s": {"$sum": "$n"}}},
                   {"$sort": {"_id": 1}})),
    case("aggregate computed column", "Pool(sort: $s) { name nSum }", params={"s": S}),
    case("relation sum predicate", "Pool(condition: $c, sort: $s) { name }",
         params={"c": {"bigs": {"$sum": {"$of": "n", "$gt": 0}}}, "s": S}),
    case("relation sum predicate negated", "Pool(condition: $c, sort: $s) { name }",
         params={"c": {"$not": {"bigs": {"$sum": {"$of": "n", "$gte": TOP}}}}, "s": S}),

    case("group averages", "Big(group: $g, sort: $s) { poolId a }",
         params={"g": AVG, "s": {"poolId": 1}}),
    case("whole-table average", "Big(group: $g, condition: $c) { a }",
         params={"g": {"agg": {"a": {"$avg": "n"}}}, "c": {"poolId": "thirds"}}),
    case("having over averages", "Big(group: $g, having: $h, sort: $s) { poolId a }",
         params={"g": AVG, "h": {"a": {"$gt": 2**53}}, "s": {"poolId": 1}}),
    case("groups sorted by their averages", "Big(group: $g, sort: $s) { poolId a }",
         params={"g": AVG, "s": {"a": -1, "poolId": 1}}),
    case("raw group stage of averages",
         aggregate("bigs", {"$group": {"_id": "$poolId", "a": {"$avg": "$n"}}},
                   {"$sort": {"_id": 1}})),
    case("aggregate computed average", "Pool(sort: $s) { name nAvg }", params={"s": S}),
    case("relation average predicate", "Pool(condition: $c, sort: $s) { name }",
         params={"c": {"bigs": {"$avg": {"$of": "n", "$eq": 9007199254740994.0}}}, "s": S}),
    case("relation average predicate negated", "Pool(condition: $c, sort: $s) { name }",
         params={"c": {"$not": {"bigs": {"$avg": {"$of": "n", "$gte": 4503599627370498}}}},
                 "s": S}),
]


@pytest.mark.parametrize("c", CASES)
def test_wide_sums_match_the_reference(request, engine_name, c):
    run_case(request, c, engine_name, MODELS, DOCS)


def mongodb_sum(values):
    """MongoDB's `$sum` of integers: exact within the 64-bit range, the nearest double past it."""
    total = sum(v for v in values if v is not None)
    return total if -(2**63) <= total < 2**63 else float(total)


def test_exact_sums_stay_integers_and_wide_ones_are_doubles(engine):
    """The comparison with the reference takes 5.0 for 5: the types are MongoDB's too."""
    load(engine, MODELS, DOCS)
    reg = make_registry(MODELS)
    want = {name: (mongodb_sum(values), type(mongodb_sum(values)))
            for name, values in VALUES.items()}
    (group,) = reg.plan_query("Big(group: $g) { poolId s }", {"g": SUM}, None)["commands"]
    (column,) = reg.plan_query("Pool { name nSum }", {}, None)["commands"]
    assert {d["poolId"]: (d["s"], type(d["s"])) for d in engine.read(reg, group)} == want
    assert {d["name"]: (d["nSum"], type(d["nSum"])) for d in engine.read(reg, column)} == want


def test_averages_are_mongodb_doubles(engine):
    """The comparison with the reference takes 2**53 for 2.0**53: here the types count too, and
    MongoDB's averages are written out rather than the reference's."""
    load(engine, MODELS, DOCS)
    reg = make_registry(MODELS)
    want = {name: (mean, type(mean)) for name, (_, mean) in MEANS.items()}
    (group,) = reg.plan_query("Big(group: $g) { poolId a }", {"g": AVG}, None)["commands"]
    (column,) = reg.plan_query("Pool { name nAvg }", {}, None)["commands"]
    rows = engine.read(reg, group)
    assert {d["poolId"]: (d["a"], type(d["a"])) for d in rows if d["poolId"] in MEANS} == want
    rows = engine.read(reg, column)
    assert {d["name"]: (d["nAvg"], type(d["nAvg"])) for d in rows if d["name"] in MEANS} == want
