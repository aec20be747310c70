"""`$sum` of 64-bit integers on SQL as on MongoDB: an exact integer while the total fits in 64 bits
(also where it leaves that range on the way and comes back), the nearest double once it does not,
in group queries and their having, raw `$group` stages, aggregate computed columns and relation
aggregate predicates. SQLite's SUM fails on such an overflow, even one a later row takes back, and
the others' exact sums come back as integers up to 2**64."""

import pytest

from differential import aggregate, case, load, make_registry, run_case

POOL = {
    "name": "Pool", "collection": "pools", "timestamps": False,
    "fields": {"name": "string"},
    "relations": {"bigs": {"model": "Big", "foreignField": "poolId"}},
    "computes": {"nSum": {"agg": {"$sum": "bigs.n"}}},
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
DOCS = {
    "Pool": [{"_id": name, "name": name} for name in POOLS],
    "Big": [{"_id": f"{name}{i}", "poolId": name, "n": n}
            for name, values in POOLS.items() for i, n in enumerate(values)],
}
SUM = {"by": ["poolId"], "agg": {"s": {"$sum": "n"}}}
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
]


@pytest.mark.parametrize("c", CASES)
def test_wide_sums_match_the_reference(request, engine_name, c):
    run_case(request, c, engine_name, MODELS, DOCS)


def mongodb_sum(values):
    """MongoDB's `$sum` of integers: exact within the 64-bit range, the nearest double past it."""
    total = sum(values)
    return total if -(2**63) <= total < 2**63 else float(total)


def test_exact_sums_stay_integers_and_wide_ones_are_doubles(engine):
    """The comparison with the reference takes 5.0 for 5: the types are MongoDB's too."""
    load(engine, MODELS, DOCS)
    reg = make_registry(MODELS)
    want = {name: (mongodb_sum(values), type(mongodb_sum(values)))
            for name, values in POOLS.items()}
    (group,) = reg.plan_query("Big(group: $g) { poolId s }", {"g": SUM}, None)["commands"]
    (column,) = reg.plan_query("Pool { name nSum }", {}, None)["commands"]
    assert {d["poolId"]: (d["s"], type(d["s"])) for d in engine.read(reg, group)} == want
    assert {d["name"]: (d["nSum"], type(d["nSum"])) for d in engine.read(reg, column)} == want
