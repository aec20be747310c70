"""A sort is an object of keys and directions, wherever a sort is taken: the read's sort (every
read plan, the builder itself, a pass-through's sort parameter, a group's sort), a relation's
sort, the sort of a single update's options and the `$sort` stages of a limited caller's
pass-through. Any other shape (a list of pairs as a driver takes it, one pair, a bare name) would
reach the database past every name check, so it is refused for every caller; null is no sort.
A direction is 1 or -1 (1.0 and -1.0 too, as MongoDB and the SQL translation read them); any
other is refused naming its key, where MongoDB would fail on the server."""

import copy
import json

import pytest

import quillet_py
from differential import make_registry
from pipeline_support import new_db

CLERK = {"role": "clerk", "userId": "u-cy"}
ADMIN = {"role": "admin", "userId": "u-ad"}
SYSTEM = quillet_py.system_context()
DENIED = "ERR_PERMISSION:无访问权限"

MODELS = [
    {"name": "Book", "collection": "books", "timestamps": False, "fields": {"title": "string"},
     "relations": {"loans": {"model": "Loan", "foreignField": "bookId"}}},
    # Only the admin may read a loan's fee.
    {"name": "Loan", "collection": "loans", "timestamps": False,
     "fields": {"bookId": "string", "returned": "boolean",
                "fee": {"type": "int", "read": ["admin"]}}},
]
LOANS = [{"_id": "l1", "bookId": "b1", "returned": False, "fee": 5},
         {"_id": "l2", "bookId": "b1", "returned": False, "fee": 90}]

SHAPES = [
    pytest.param([["fee", -1]], id="list of pairs"),
    pytest.param(["fee", -1], id="one pair"),
    pytest.param("fee", id="bare name"),
    pytest.param(-1, id="number"),
]


def refused(sort):
    return "sort 必须是对象（字段 → 1 / -1），收到 " + json.dumps(sort, separators=(",", ":"))


GROUP = {"by": ["bookId"], "agg": {"n": {"$count": "*"}}}

PLACES = [
    pytest.param(lambda reg, s, ctx: reg.plan_query("Loan(sort: $s) { returned }", {"s": s}, ctx),
                 id="plan_query"),
    pytest.param(lambda reg, s, ctx: reg.plan_query_one("Loan(sort: $s) { returned }", {"s": s},
                                                        ctx), id="plan_query_one"),
    pytest.param(lambda reg, s, ctx: reg.plan_query_with_count(
        "Loan(sort: $s) { returned }", {"s": s, "page": 0, "pageSize": 5}, ctx),
        id="plan_query_with_count"),
    pytest.param(lambda reg, s, ctx: reg.plan_federated("Loan(sort: $s) { returned }", {"s": s},
                                                        ctx), id="plan_federated"),
    pytest.param(lambda reg, s, ctx: reg.build_pipeline("Loan(sort: $s) { returned }", {"s": s},
                                                        ctx), id="build_pipeline"),
    pytest.param(lambda reg, s, ctx: reg.plan_query("Loan(pipeline: $p, sort: $s) { returned }",
                                                    {"p": [], "s": s}, ctx),
                 id="pass-through sort parameter"),
    pytest.param(lambda reg, s, ctx: reg.plan_query("Loan(group: $g, sort: $s) { bookId n }",
                                                    {"g": GROUP, "s": s}, ctx), id="group sort"),
    pytest.param(lambda reg, s, ctx: reg.plan_query("Book { title loans(sort: $s) { returned } }",
                                                    {"s": s}, ctx), id="relation sort"),
    pytest.param(lambda reg, s, ctx: reg.plan_update("Loan", {"returned": False},
                                                     {"returned": True}, {"sort": s}, 0, ctx),
                 id="plan_update options"),
]
CALLERS = [pytest.param(CLERK, id="clerk"), pytest.param(ADMIN, id="admin"),
           pytest.param(SYSTEM, id="system"), pytest.param(None, id="no context")]


@pytest.mark.parametrize("ctx", CALLERS)
@pytest.mark.parametrize("plan_of", PLACES)
@pytest.mark.parametrize("sort", SHAPES)
def test_a_sort_that_is_not_an_object_is_refused_everywhere(sort, plan_of, ctx):
    with pytest.raises(RuntimeError) as error:
        plan_of(make_registry(MODELS), sort, ctx)
    assert str(error.value) == refused(sort)


@pytest.mark.parametrize("ctx", CALLERS)
@pytest.mark.parametrize("plan_of", PLACES)
def test_a_null_sort_is_no_sort(plan_of, ctx):
    assert "$sort" not in str(plan_of(make_registry(MODELS), None, ctx))


@pytest.mark.parametrize("sort", [*SHAPES, pytest.param(None, id="null")])
def test_a_limited_pass_through_sorts_by_objects_only(sort):
    gql = "Loan(pipeline: $p) { returned }"
    params = {"p": [{"$sort": sort}]}
    for ctx in (CLERK, ADMIN):
        with pytest.raises(RuntimeError) as error:
            make_registry(MODELS).plan_query(gql, params, ctx)
        assert str(error.value) == refused(sort)
    # The host's own stages run as written.
    for ctx in (SYSTEM, None):
        (command,) = make_registry(MODELS).plan_query(gql, params, ctx)["commands"]
        assert command["pipeline"][0] == {"$sort": sort}


def test_the_clerk_cannot_pick_the_loan_with_the_highest_hidden_fee():
    reg = make_registry(MODELS)
    with pytest.raises(RuntimeError, match=f"^{DENIED}$"):
        reg.plan_update("Loan", {"returned": False}, {"returned": True}, {"sort": {"fee": -1}},
                        0, CLERK)
    # A driver takes the pairs and would update the 90 loan; the plan never gets there.
    with pytest.raises(RuntimeError) as error:
        reg.plan_update("Loan", {"returned": False}, {"returned": True},
                        {"sort": [["fee", -1]]}, 0, CLERK)
    assert str(error.value) == refused([["fee", -1]])
    # The admin's sort by the fee, as an object, picks it.
    command = reg.plan_update("Loan", {"returned": False}, {"returned": True},
                              {"sort": {"fee": -1}}, 0, ADMIN)["command"]
    db = new_db()
    db.loans.insert_many(copy.deepcopy(LOANS))
    options = command["options"]
    changed = db.loans.find_one_and_update(command["filter"], command["update"],
                                           sort=list(options["sort"].items()))
    assert changed["_id"] == "l2"


# ---- directions ----------------------------------------------------------------------------------

BAD_DIRECTIONS = [
    pytest.param("asc", id="text"),
    pytest.param(0, id="zero"),
    pytest.param(True, id="true"),
    pytest.param(None, id="null"),
    pytest.param(2**63, id="2**63"),
    pytest.param({"x": 1}, id="object"),
    pytest.param(2, id="two"),
    pytest.param(-0.5, id="fraction"),
]


def bad_direction(key, direction):
    return (f"$sort 字段 {key} 的方向 {json.dumps(direction, separators=(',', ':'))} "
            "非法（仅支持 1 / -1）：拒绝静默忽略排序")


@pytest.mark.parametrize("ctx", CALLERS)
@pytest.mark.parametrize("plan_of", PLACES)
@pytest.mark.parametrize("direction", BAD_DIRECTIONS)
def test_a_direction_other_than_one_or_minus_one_is_refused_everywhere(direction, plan_of, ctx):
    with pytest.raises(RuntimeError) as error:
        plan_of(make_registry(MODELS), {"bookId": direction}, ctx)
    assert str(error.value) == bad_direction("bookId", direction)


@pytest.mark.parametrize("ctx", CALLERS)
@pytest.mark.parametrize("plan_of", PLACES)
@pytest.mark.parametrize("direction", [1, -1, 1.0, -1.0])
def test_one_and_minus_one_sort_everywhere(direction, plan_of, ctx):
    def directions(value):
        if isinstance(value, list):
            return [d for item in value for d in directions(item)]
        if not isinstance(value, dict):
            return []
        own = [v for k, v in value.items() if k in ("$sort", "sort") and isinstance(v, dict)]
        return [d for o in own for d in o.values()] + directions(list(value.values()))

    found = directions(plan_of(make_registry(MODELS), {"bookId": direction}, ctx))
    assert found and all(d == direction and type(d) is type(direction) for d in found)


def test_the_smallest_key_with_a_bad_direction_is_named():
    reg = make_registry(MODELS)
    with pytest.raises(RuntimeError) as error:
        reg.plan_query("Loan(sort: $s) { returned }",
                       {"s": {"returned": "desc", "bookId": 1, "_id": "asc"}})
    assert str(error.value) == bad_direction("_id", "asc")


@pytest.mark.parametrize("direction", BAD_DIRECTIONS)
def test_a_limited_pass_through_sorts_by_one_or_minus_one_only(direction):
    gql = "Loan(pipeline: $p) { returned }"
    params = {"p": [{"$match": {"returned": False}}, {"$sort": {"bookId": direction}}]}
    for ctx in (CLERK, ADMIN):
        with pytest.raises(RuntimeError) as error:
            make_registry(MODELS).plan_query(gql, params, ctx)
        assert str(error.value) == bad_direction("bookId", direction)


@pytest.mark.parametrize("direction", BAD_DIRECTIONS)
def test_the_sql_translation_refuses_the_same_directions_with_the_same_message(direction):
    reg = make_registry(MODELS)
    command = {"kind": "aggregate", "collection": "loans", "source": "default",
               "namespace": None, "pipeline": [{"$sort": {"bookId": direction}}]}
    with pytest.raises(RuntimeError) as error:
        reg.dialect_translate("sqlite", command)
    assert str(error.value) == bad_direction("bookId", direction)


@pytest.mark.parametrize("direction, order", [(1.0, ["l1", "l2"]), (-1.0, ["l2", "l1"])])
def test_a_float_direction_sorts_as_its_integer_on_mongodb_and_sql(direction, order):
    from sql_support import Table, connect, run_read

    reg = make_registry(MODELS)
    plan = reg.plan_query("Loan(sort: $s) { fee }", {"s": {"fee": direction}}, ADMIN)
    (command,) = plan["commands"]
    db = new_db()
    db.loans.insert_many(copy.deepcopy(LOANS))
    assert [d["_id"] for d in db.loans.aggregate(command["pipeline"])] == order
    conn = connect()
    Table(conn, MODELS[1]).insert(*copy.deepcopy(LOANS))
    assert [d["_id"] for d in run_read(reg, conn, command)] == order
