"""A computed column that depends on an aggregate column: the read computes the aggregate for it
(over the related rows the caller may read, and only where the caller may read the aggregate
column), hands it to the callback and leaves it out of the answer unless it was selected; the
same on MongoDB and on the SQL engines, on one-command and two-phase reads. Below the root, where
no aggregate column is computed, such a column is refused."""

import copy

import pytest

from differential import SqlRun, case, load, make_registry, run_case, sql_command
from differential import run_plan as run_plan_with
from pipeline_support import new_db
from plan_support import run_plan

STAFF = {"role": "staff", "userId": "u1"}
CLERK = {"role": "clerk", "userId": "u2"}  # reads paid tickets only
GUEST = {"role": "guest", "userId": "u3"}  # may not read `sold`

EVENT = {
    "name": "Event",
    "collection": "events",
    "timestamps": False,
    "fields": {"title": "string", "capacity": "int"},
    "relations": {"tickets": {"model": "Ticket", "foreignField": "eventId"}},
    "computes": {
        "sold": {"type": "int", "agg": {"$count": "tickets"}, "read": ["staff", "clerk"]},
        "seatsLeft": {"type": "int", "fn": True, "depends": ["capacity", "sold"]},
        "status": {"type": "string", "fn": True, "depends": ["seatsLeft"]},
    },
}
# The host's own column over the aggregate (its dependencies are fetched for every read).
NOTED_EVENT = {**EVENT, "computes": {**EVENT["computes"],
                                     "note": {"type": "string", "asyncFn": True,
                                              "depends": ["sold"]}}}
TICKET = {
    "name": "Ticket",
    "collection": "tickets",
    "timestamps": False,
    "fields": {"eventId": "string", "state": "string"},
    "relations": {"event": {"model": "Event", "type": "one", "localField": "eventId",
                            "foreignField": "_id"}},
}
MODELS = [EVENT, TICKET]
RBAC = {
    "mode": "overlay",
    "grants": [
        {"role": "clerk", "model": "Event", "actions": ["read"]},
        {"role": "clerk", "model": "Ticket", "actions": ["read"], "condition": {"state": "paid"}},
    ],
}
FNS = {
    "seatsLeft": lambda d: d["capacity"] - d.get("sold", 0),
    "status": lambda d: "full" if d.get("seatsLeft", 0) <= 0 else "open",
}

DOCS = {
    "Event": [{"_id": "e1", "title": "Gala", "capacity": 3},
              {"_id": "e2", "title": "Talk", "capacity": 2},
              {"_id": "e3", "title": "Jam", "capacity": 4}],
    "Ticket": [{"_id": "k1", "eventId": "e1", "state": "paid"},
               {"_id": "k2", "eventId": "e1", "state": "held"},
               {"_id": "k3", "eventId": "e2", "state": "paid"},
               {"_id": "k4", "eventId": "e2", "state": "paid"}],
}

S = {"s": {"title": 1}}


def registry(models=MODELS):
    return make_registry(models, RBAC, FNS)


def mongo_db():
    db = new_db()
    for d in MODELS:
        db[d["collection"]].insert_many(copy.deepcopy(DOCS[d["name"]]))
    return db


def answer(reg, db, plan, ctx):
    items = reg.prepare_query(plan["postprocess"], run_plan(db, reg, plan), ctx)["items"]
    return reg.strip_query(plan["postprocess"], items, ctx)["items"]


@pytest.mark.parametrize("ctx, sold", [
    pytest.param(STAFF, {"Gala": 2, "Jam": 0, "Talk": 2}, id="every ticket"),
    pytest.param(CLERK, {"Gala": 1, "Jam": 0, "Talk": 2}, id="the paid tickets the caller reads"),
    pytest.param(None, {"Gala": 2, "Jam": 0, "Talk": 2}, id="no context"),
])
def test_a_column_is_computed_from_the_aggregate_it_depends_on(ctx, sold):
    reg, db = registry(), mongo_db()
    capacity = {d["title"]: d["capacity"] for d in DOCS["Event"]}
    left = {title: capacity[title] - n for title, n in sold.items()}

    plan = reg.plan_query("Event(sort: $s) { title seatsLeft }", S, ctx)
    assert answer(reg, db, plan, ctx) == [
        {"_id": d["_id"], "title": d["title"], "seatsLeft": left[d["title"]]}
        for d in sorted(DOCS["Event"], key=lambda d: d["title"])]
    # As when the aggregate is selected beside it, which then stays in the answer.
    plan = reg.plan_query("Event(sort: $s) { title sold seatsLeft }", S, ctx)
    assert [(d["title"], d["sold"], d["seatsLeft"]) for d in answer(reg, db, plan, ctx)] == [
        (t, sold[t], left[t]) for t in sorted(sold)]
    # Through another computed column too.
    plan = reg.plan_query("Event(sort: $s) { title status }", S, ctx)
    assert [(d["title"], d["status"]) for d in answer(reg, db, plan, ctx)] == [
        (t, "full" if left[t] <= 0 else "open") for t in sorted(sold)]


def test_an_aggregate_the_caller_may_not_read_is_left_out_of_the_computation():
    reg, db = registry(), mongo_db()
    plan = reg.plan_query("Event(sort: $s) { title seatsLeft }", S, GUEST)
    assert "_sold" not in str(plan["commands"])
    assert [(d["title"], d["seatsLeft"]) for d in answer(reg, db, plan, GUEST)] == [
        ("Gala", 3), ("Jam", 4), ("Talk", 2)]


def test_a_two_phase_read_computes_the_aggregate_on_its_page():
    reg, db = registry(), mongo_db()
    plan = reg.plan_query("Event(sort: $s, limit: $n) { seatsLeft }", {**S, "n": 2}, STAFF)
    assert plan["mode"] == "two_phase"
    phase1, phase2 = plan["commands"]
    assert "_sold" not in str(phase1) and "_sold" in str(phase2)
    assert answer(reg, db, plan, STAFF) == [{"_id": "e1", "seatsLeft": 1},
                                            {"_id": "e3", "seatsLeft": 4}]


def two_phase(plan):
    assert plan["mode"] == "two_phase"
    return plan


def dcase(name, query, **options):
    return case(name, query, rbac=RBAC, fns=FNS, **options)


CASES = [
    dcase("a column over the aggregate it depends on", "Event(sort: $s) { title seatsLeft }",
         params=S, ctx=STAFF),
    dcase("beside the aggregate itself", "Event(sort: $s) { title sold seatsLeft }", params=S,
         ctx=STAFF),
    dcase("through another computed column", "Event(sort: $s) { title status }", params=S,
         ctx=STAFF),
    dcase("no context", "Event(sort: $s) { seatsLeft status }", params=S),
    dcase("the related rows the caller reads", "Event(sort: $s) { title seatsLeft }", params=S,
         ctx=CLERK),
    dcase("an aggregate the caller may not read", "Event(sort: $s) { title seatsLeft }", params=S,
         ctx=GUEST),
    dcase("a two-phase page", lambda reg: two_phase(reg.plan_query(
        "Event(sort: $s, skip: $k, limit: $n) { title seatsLeft }", {**S, "k": 1, "n": 2}, STAFF)),
         ctx=STAFF),
    dcase("a single read", lambda reg: reg.plan_query_one(
        "Event(condition: $c) { seatsLeft }", {"c": {"title": "Gala"}}, STAFF), ctx=STAFF),
    dcase("a page with a count", lambda reg: reg.plan_query_with_count(
        "Event(sort: $s) { title status }", {**S, "page": 1, "pageSize": 2}, STAFF), ctx=STAFF),
]


@pytest.mark.parametrize("c", CASES)
def test_a_column_over_an_aggregate_is_the_same_on_sql_as_on_mongodb(request, engine_name, c):
    run_case(request, c, engine_name, MODELS, DOCS)


def test_an_asynchronous_column_has_the_aggregate_until_strip_query(engine):
    """The host runs the column between prepare_query and strip_query: the aggregate is in the
    documents there, on every store, and gone once the host's column is in."""
    models = [NOTED_EVENT, TICKET]
    reg, db = registry(models), mongo_db()
    load(engine, models, DOCS)
    plan = reg.plan_query("Event(sort: $s) { title note }", S, CLERK)
    trace = SqlRun()
    for docs in (run_plan(db, reg, plan),
                 run_plan_with(lambda cmd: sql_command(engine, reg, cmd, trace), reg, plan)):
        prepared = reg.prepare_query(plan["postprocess"], docs, CLERK)
        assert prepared["fnRefs"] == ["note"]
        items = prepared["items"]
        assert [(d["title"], d["sold"]) for d in items] == [("Gala", 1), ("Jam", 0), ("Talk", 2)]
        for d in items:
            d["note"] = f"{d['sold']} sold"
        assert reg.strip_query(plan["postprocess"], items, CLERK)["items"] == [
            {"_id": "e1", "title": "Gala", "note": "1 sold"},
            {"_id": "e3", "title": "Jam", "note": "0 sold"},
            {"_id": "e2", "title": "Talk", "note": "2 sold"}]


@pytest.mark.parametrize("gql", [
    "Ticket { state event { seatsLeft } }",
    "Ticket { state event { title status } }",
])
def test_below_the_root_a_column_over_an_aggregate_is_refused(gql):
    with pytest.raises(RuntimeError) as e:
        registry().plan_query(gql, None, STAFF)
    column = "seatsLeft" if "seatsLeft" in gql else "status"
    assert str(e.value) == (
        f'计算列 "{column}"（模型 "Event"）依赖聚合计算列 "sold"：聚合计算列只在查询的根模型上计算，'
        "关联文档上的同步计算列无法得到它，拒绝在缺少该值时计算")
