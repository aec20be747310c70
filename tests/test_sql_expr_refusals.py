"""Conditions the SQL translation cannot express are refused, never dropped: a relation condition
whose `$expr` names a lookup variable, and a `$not` whose operand the document store refuses (the
planner refuses that one on every road before any command exists)."""

import pytest

import quillet_py
from differential import aggregate, case, find, run_case

OWNER = {"name": "Owner", "collection": "owners", "timestamps": False,
         "fields": {"name": "string"},
         "relations": {"pets": {"model": "Pet", "foreignField": "ownerId"}}}
PET = {"name": "Pet", "collection": "pets", "timestamps": False,
       "fields": {"ownerId": "string", "name": "string", "rank": "int"}}
MODELS = [OWNER, PET]
DOCS = {"Owner": [{"_id": "o1", "name": "Ann"}, {"_id": "o2", "name": "Bo"}],
        "Pet": [{"_id": "p1", "ownerId": "o1", "name": "rex", "rank": 1},
                {"_id": "p2", "ownerId": "o2", "name": "kit", "rank": 2}]}

JOIN = {"$expr": {"$eq": ["$ownerId", "$$rel__id"]}}
ON_VARIABLE = {"$expr": {"$eq": ["$$rel__id", "zz"]}}


def pets_lookup(*conditions):
    match = conditions[0] if len(conditions) == 1 else {"$and": list(conditions)}
    return aggregate("owners", {"$lookup": {
        "from": "pets", "let": {"rel__id": {"$ifNull": ["$_id", None]}},
        "pipeline": [{"$match": match}, {"$project": {"_id": 1, "name": 1}}], "as": "pets"}})


VARIABLE = "引用 $$ 变量的 $expr"
NOT_OPERAND = "$not 的操作数必须是条件对象"

CASES = [
    case("join alone", pets_lookup(JOIN)),
    case("join and a field condition", pets_lookup(JOIN, {"rank": {"$gt": 1}})),
    case("expr on a variable", pets_lookup(JOIN, ON_VARIABLE), expect="refused",
         message=VARIABLE),
    case("expr on a variable inside and", pets_lookup(JOIN, {"$and": [ON_VARIABLE]}),
         expect="refused", message=VARIABLE),
    case("expr on a variable beside a field",
         pets_lookup(JOIN, {**ON_VARIABLE, "rank": 1}), expect="refused", message=VARIABLE),
    # The join's shape compared with another field is the caller's condition, not the join.
    case("join shape on another field",
         pets_lookup(JOIN, {"$expr": {"$eq": ["$name", "$$rel__id"]}}), expect="refused",
         message=VARIABLE),
    case("expr without variables", pets_lookup(JOIN, {"$expr": {"$gt": ["$rank", 1]}}),
         expect="refused", message="$expr"),
    case("root expr on a variable", find("pets", {"$expr": {"$eq": ["$$ROOT.rank", 1]}}),
         expect="refused", message=VARIABLE),
] + [
    case(f"not over {kind}", find("pets", {"rank": {"$not": operand}}), expect="refused",
         message=NOT_OPERAND)
    for kind, operand in [("a number", 1), ("a list", [1]), ("a boolean", True),
                          ("a string", "rex"), ("null", None)]
] + [
    case("not over a condition", find("pets", {"rank": {"$not": {"$gt": 1}}})),
    case("not over a pattern", find("pets", {"name": {"$not": {"$regex": "^r"}}})),
]


@pytest.mark.parametrize("c", CASES)
def test_conditions_sql_cannot_express_are_refused(request, engine_name, c):
    run_case(request, c, engine_name, MODELS, DOCS)


@pytest.fixture(scope="module")
def reg():
    r = quillet_py.Registry()
    for d in MODELS:
        r.register(d)
    return r


def bad(value):
    return {"rank": {"$not": value}}


ROADS = {
    "plan_query": lambda r, c: r.plan_query("Pet(condition: $c) { name }", {"c": c}),
    "relation condition": lambda r, c: r.plan_query(
        "Owner { name pets(condition: $c) { name } }", {"c": c}),
    "inside a logic group": lambda r, c: r.plan_query(
        "Pet(condition: $c) { name }", {"c": {"$or": [{"name": "x"}, c]}}),
    "relation predicate filter": lambda r, c: r.plan_query(
        "Owner(condition: $c) { name }", {"c": {"pets": c}}),
    "group condition": lambda r, c: r.plan_query(
        "Pet(condition: $c, group: $g) { ownerId n }",
        {"c": c, "g": {"by": ["ownerId"], "agg": {"n": {"$count": "*"}}}}),
    "pass-through match": lambda r, c: r.plan_query(
        "Pet(pipeline: $p) { name }", {"p": [{"$match": c}]}),
    "plan_query_one": lambda r, c: r.plan_query_one("Pet(condition: $c) { name }", {"c": c}),
    "plan_count": lambda r, c: r.plan_count("Pet", c),
    "plan_exists": lambda r, c: r.plan_exists("Pet", c),
    "plan_federated": lambda r, c: r.plan_federated("Pet(condition: @c) { name }", {"c": c}),
    "plan_update": lambda r, c: r.plan_update("Pet", c, {"$set": {"name": "x"}}),
    "plan_update_many": lambda r, c: r.plan_update_many("Pet", c, {"$set": {"name": "x"}}),
    "plan_remove": lambda r, c: r.plan_remove("Pet", c),
}


OPERANDS = [2, [2], False, "x", None]


# Each road with one of the operands in turn: every operand is met on several roads.
@pytest.mark.parametrize("road, operand",
                         [(road, OPERANDS[i % len(OPERANDS)]) for i, road in enumerate(ROADS)],
                         ids=list(ROADS))
def test_not_over_a_value_is_refused_at_planning(reg, road, operand):
    with pytest.raises(RuntimeError, match=r"^\$not 的操作数必须是条件对象") as e:
        ROADS[road](reg, bad(operand))
    assert "MongoDB 拒绝执行该条件" in str(e.value)


@pytest.mark.parametrize("condition", [
    {"rank": {"$not": {"$gt": 1}}},
    {"name": {"$not": {"$regex": "^r"}}},
    # Inside an expression "$not" is the expression operator, which takes a list.
    {"$expr": {"$not": [{"$gt": ["$rank", 1]}]}},
], ids=["condition", "pattern", "expression"])
def test_not_over_a_condition_or_in_an_expression_plans(reg, condition):
    assert reg.plan_query("Pet(condition: $c) { name }", {"c": condition})["commands"]


def test_expression_stages_keep_their_not(reg):
    stages = [{"$project": {"name": 1, "low": {"$not": [{"$gt": ["$rank", 1]}]}}}]
    assert reg.plan_query("Pet(pipeline: $p) { name }", {"p": stages})["commands"]
