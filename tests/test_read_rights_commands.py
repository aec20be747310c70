"""What a read's commands hold for a limited caller, before any post-processing: a field,
relation or aggregate column read only by its creator is fetched on the caller's own documents
alone (root, "one" and "many" relations, two-phase reads, federated fetch units), and a relation
joined whole for a column holds only what the caller reads; a pass-through `$match` naming a relation is
judged as the relation; a column depending on an aggregate over a hidden source is computed
without it; phase two of a two-phase read keeps the caller's rows; and reads that no rule
refuses are planned (a root column's relation dependency on its own model, an object field's
sub-selection inside a relation)."""

import copy

import pytest

from differential import (SqlRun, case, finish_read, load, make_registry, mongo_command, run_case,
                          run_plan, sql_command)
from pipeline_support import fill_ids

EMP = {
    "name": "Emp", "collection": "emps", "timestamps": False,
    "fields": {"name": "string", "dept": "string", "managerId": "string",
               "salary": {"type": "int", "read": ["hr", "admin"]},
               "ssn": {"type": "string", "read": ["admin"]},
               "pin": {"type": "string", "read": ["admin", "creator"]},
               "card": {"type": "object", "read": ["admin", "creator"],
                        "fields": {"no": "string"}}},
    "relations": {
        "manager": {"model": "Emp", "type": "one", "localField": "managerId",
                    "foreignField": "_id"},
        "reports": {"model": "Emp", "foreignField": "managerId"},
        # The colleagues of a department, shown on the documents the caller created.
        "peers": {"model": "Emp", "localField": "dept", "foreignField": "dept",
                  "read": ["admin", "creator"]},
    },
    "computes": {"teamSize": {"agg": {"$count": "reports"}, "read": ["admin", "creator"]}},
}
MODELS = [EMP]
# Each reports to the other, so every relation reaches Ann's document.
DOCS = {"Emp": [
    {"_id": "e1", "name": "Ann", "dept": "sales", "managerId": "e2", "salary": 100,
     "ssn": "SSN-ANN", "pin": "PIN-ANN", "card": {"no": "C-ANN"}, "createdBy": "u-boss"},
    {"_id": "e2", "name": "Bo", "dept": "ops", "managerId": "e1", "pin": "PIN-BO",
     "card": {"no": "C-BO"}, "createdBy": "u-staff"},
]}
STAFF = {"role": "staff", "userId": "u-staff"}
ADMIN = {"role": "admin", "userId": "u-admin"}

CREATOR_READS = [
    "Emp { pin }",
    "Emp { name manager { pin } }",
    "Emp { name reports { pin } }",
    "Emp(sort: $s, limit: $l) { name pin reports { pin } }",
    "Emp { name card { no } }",
    "Emp { name manager { card } }",
]
PARAMS = {"s": {"_id": 1}, "l": 5}


def _values(value):
    """Every leaf value anywhere in the rows, with the key that holds it."""
    if isinstance(value, list):
        return [p for v in value for p in _values(v)]
    if isinstance(value, dict):
        return [p for k, v in value.items()
                for p in ([(k, v)] if not isinstance(v, (dict, list)) else _values(v))]
    return []


@pytest.fixture(scope="module")
def store():
    from engines import open_engine

    eng = open_engine("sqlite")
    db = load(eng, MODELS, DOCS)
    yield eng, db
    eng.close()


@pytest.mark.parametrize("gql", CREATOR_READS)
def test_commands_hold_no_other_users_creator_member(store, engine, gql):
    _, db = store
    load(engine, MODELS, DOCS)
    reg = make_registry(MODELS)
    plan = reg.plan_query(gql, PARAMS, STAFF)
    for run in (lambda c: mongo_command(db, c), lambda c: sql_command(engine, reg, c, SqlRun())):
        rows = run_plan(run, reg, plan)
        held = {v for k, v in _values(rows)}
        assert not held & {"PIN-ANN", "C-ANN"}
        # The caller's own document keeps its member, in the rows and in the answer.
        assert held & {"PIN-BO", "C-BO"}
        answer = {v for k, v in _values(finish_read(reg, plan, rows, STAFF))}
        assert answer & {"PIN-BO", "C-BO"}
        # Absent, not null, on the other documents.
        assert ("pin", None) not in _values(rows) and ("card", None) not in _values(rows)


RELATION_READS = {
    "Emp(sort: $s) { name peers { name } }": ("peers", [{"_id": "e2", "name": "Bo"}]),
    "Emp(sort: $s, limit: $l) { name peers { name } }": ("peers", [{"_id": "e2", "name": "Bo"}]),
    "Emp(sort: $s) { name manager { peers { name } } }": ("peers", [{"_id": "e2", "name": "Bo"}]),
    "Emp(sort: $s) { name teamSize }": ("teamSize", 1),
}


@pytest.mark.parametrize("gql", RELATION_READS)
def test_commands_hold_no_other_users_creator_relation_or_column(store, engine, gql):
    key, own_value = RELATION_READS[gql]
    _, db = store
    load(engine, MODELS, DOCS)
    reg = make_registry(MODELS)
    plan = reg.plan_query(gql, PARAMS, STAFF)
    for run in (lambda c: mongo_command(db, c), lambda c: sql_command(engine, reg, c, SqlRun())):
        rows = [d.get("manager", d) for d in run_plan(run, reg, plan)]
        by_creator = {d["createdBy"]: d for d in rows}
        # On the other user's document nothing is fetched (SQL joins no rows, MongoDB leaves the
        # key out); on the caller's own the member is there.
        assert not by_creator["u-boss"].get(key)
        mine = by_creator["u-staff"][key]
        if isinstance(mine, list):
            mine = [{k: v for k, v in d.items() if k != "createdBy"} for d in mine]
        assert mine == own_value


def test_a_relation_read_whole_for_a_column_holds_only_what_the_caller_reads(store, engine):
    """A column's dependency on a whole relation joins it without a selection: for a caller from
    whom fields of those documents are hidden, the join fetches the fields it reads alone."""
    emp = copy.deepcopy(EMP)
    emp["computes"] = {"crew": {"fn": True, "depends": ["reports"]},
                       "chief": {"asyncFn": True, "depends": ["manager"]}}
    seen = []
    reg = make_registry([emp], fns={"crew": lambda d: seen.append(d) or len(d.get("reports") or [])})
    _, db = store
    load(engine, [emp], DOCS)
    for gql in ("Emp(sort: $s) { name crew }", "Emp(sort: $s) { name chief }"):
        plan = reg.plan_query(gql, PARAMS, STAFF)
        for run in (lambda c: mongo_command(db, c),
                    lambda c: sql_command(engine, reg, c, SqlRun())):
            rows = run_plan(run, reg, plan)
            held = {v for k, v in _values(rows)}
            assert not held & {"SSN-ANN", "PIN-ANN", "C-ANN", 100}
            assert "PIN-BO" in held
            finish_read(reg, plan, rows, STAFF)
    assert any(d.get("reports") for d in seen)
    assert all("ssn" not in r for d in seen for r in d.get("reports", []))
    # Who reads everything gets the documents whole.
    plan = reg.plan_query("Emp { name crew }", {}, ADMIN)
    lookups = [s["$lookup"] for s in plan["commands"][0]["pipeline"] if "$lookup" in s]
    assert lookups and all(list(stage) == ["$match"] for lk in lookups for stage in lk["pipeline"])


@pytest.mark.parametrize("user", ["o'ne\\il", "u-staff\u00e9"])
def test_the_gate_holds_any_userid_as_a_literal(engine, user):
    docs = {"Emp": [dict(d, createdBy=user if d["_id"] == "e2" else "u-boss")
                    for d in DOCS["Emp"]]}
    load(engine, MODELS, docs)
    reg = make_registry(MODELS)
    plan = reg.plan_query("Emp(sort: $s) { pin manager { pin } }", PARAMS,
                          {"role": "staff", "userId": user})
    rows = run_plan(lambda c: sql_command(engine, reg, c, SqlRun()), reg, plan)
    assert [(d.get("pin"), d["manager"].get("pin")) for d in rows] == [
        (None, "PIN-BO"), ("PIN-BO", None)]
    with pytest.raises(RuntimeError, match="NUL"):
        plan = reg.plan_query("Emp { pin }", {}, {"role": "staff", "userId": "u\x00"})
        reg.dialect_translate(engine.backend, plan["commands"][0])


def test_a_find_with_the_gate_answers_as_the_aggregation(engine):
    """A find is never planned so (older servers and mongomock take no expression in a find's
    projection), but the translation reads one as the planner's aggregation."""
    load(engine, MODELS, DOCS)
    reg = make_registry(MODELS)
    plan = reg.plan_query("Emp(condition: $c) { name pin card { no } }",
                          {"c": {"dept": {"$ne": "hr"}}}, STAFF)
    (cmd,) = plan["commands"]
    match, project = cmd["pipeline"]
    find = {"kind": "find", "collection": "emps", "filter": match["$match"],
            "projection": project["$project"]}
    run = lambda c: sorted(sql_command(engine, reg, c, SqlRun()), key=lambda d: d["_id"])
    assert run(find) == run(cmd)
    assert [d.get("pin") for d in run(find)] == [None, "PIN-BO"]


def test_the_gate_is_a_condition_on_the_creator_stamp():
    """The document store's form the SQL engines mirror: `$$REMOVE` leaves the key out."""
    reg = make_registry(MODELS)
    (cmd,) = reg.plan_query("Emp { name pin }", {}, STAFF)["commands"]
    assert cmd["pipeline"][-1]["$project"]["pin"] == {
        "$cond": [{"$eq": ["$createdBy", {"$literal": "u-staff"}]}, "$pin", "$$REMOVE"]}
    # A userId that reads as a field path is a literal all the same.
    (cmd,) = reg.plan_query("Emp { pin }", {}, {"role": "staff", "userId": "$ssn"})["commands"]
    assert cmd["pipeline"][-1]["$project"]["pin"]["$cond"][0] == \
        {"$eq": ["$createdBy", {"$literal": "$ssn"}]}


@pytest.mark.parametrize("ctx, fetched", [
    ({"role": "staff"}, False),  # no userId: no document is the caller's, nothing is fetched
    (ADMIN, True),               # read on every document: fetched whole
    (None, True),
])
def test_the_gate_follows_the_callers_reach(ctx, fetched):
    reg = make_registry(MODELS)
    (cmd,) = reg.plan_query("Emp { name pin }", {}, ctx)["commands"]
    projection = cmd.get("projection") or cmd["pipeline"][-1]["$project"]
    assert projection.get("pin") == (1 if fetched else None)


CREATOR_CASES = [case(f"{gql} as {ctx['role']}", gql, params=PARAMS, ctx=ctx)
                 for gql in CREATOR_READS + list(RELATION_READS) for ctx in (STAFF, ADMIN)]


@pytest.mark.parametrize("c", CREATOR_CASES)
def test_gated_members_answer_alike_on_every_engine(request, engine_name, c):
    run_case(request, c, engine_name, MODELS, DOCS)


def _federated_registry(rbac=None):
    boss = {**EMP, "name": "Boss", "collection": "bosses", "datasource": "other", "relations": {},
            "computes": {}}
    emp = copy.deepcopy(EMP)
    emp["relations"]["boss"] = {"model": "Boss", "type": "one", "localField": "managerId",
                                "foreignField": "_id"}
    return make_registry([emp, boss], rbac)


def test_federated_fetch_units_hold_no_other_users_creator_member():
    reg = _federated_registry()
    plan = reg.plan_federated("Emp { name pin managerId boss { pin } }", {}, STAFF)
    assert [s["model"] for s in plan["sources"]] == ["Emp", "Boss"]
    for source in plan["sources"]:
        (cmd,) = source["commands"]
        projection = cmd["pipeline"][-1]["$project"]
        assert projection["pin"]["$cond"][0] == {"$eq": ["$createdBy", {"$literal": "u-staff"}]}
        # The merge's join keys are still fetched beside the gated member.
        assert projection.get("managerId") == 1 or source["model"] == "Boss"


# ---- a pass-through `$match` naming a relation -------------------------------------------------

NOTE = {"name": "Note", "collection": "notes", "timestamps": False,
        "fields": {"empId": "string", "text": "string"}}
EMP_REL = copy.deepcopy(EMP)
EMP_REL["relations"].update({
    "bossRef": {"model": "Emp", "type": "one", "localField": "bossRef", "foreignField": "_id",
                "read": ["admin"]},
    "hrnotes": {"model": "Note", "foreignField": "empId", "read": ["hr", "admin"]},
})


@pytest.mark.parametrize("match", [
    {"bossRef": "e3"},
    {"bossRef": {"$regex": "^e3"}},
    {"hrnotes": {"$elemMatch": {"text": "FIRE"}}},
    {"$or": [{"dept": "ops"}, {"bossRef": "e3"}]},
])
def test_passthrough_match_on_a_relation_is_judged_as_the_relation(match):
    reg = make_registry([EMP_REL, NOTE])
    with pytest.raises(RuntimeError, match="ERR_PERMISSION"):
        reg.plan_query("Emp(pipeline: $p) { name }", {"p": [{"$match": match}]}, STAFF)
    # Who reads the relation names it.
    reg.plan_query("Emp(pipeline: $p) { name }", {"p": [{"$match": match}]}, ADMIN)


@pytest.mark.parametrize("key", ["bossRef", "hrnotes", "manager"])
@pytest.mark.parametrize("ctx", [STAFF, {"role": "hr", "userId": "u-hr"}, ADMIN])
def test_passthrough_match_and_sort_on_a_relation_agree(key, ctx):
    reg = make_registry([EMP_REL, NOTE])

    def verdict(stage):
        try:
            reg.plan_query("Emp(pipeline: $p) { name }", {"p": [stage]}, ctx)
            return "planned"
        except RuntimeError as e:
            return str(e)

    assert verdict({"$match": {key: "e3"}}) == verdict({"$sort": {key: 1}})


# (match, what admin finds, what staff finds): another's value moves no document in or out.
CREATOR_RELATION_MATCHES = [
    ({"peers": "P-ANN"}, {"e1"}, set()),
    ({"$or": [{"dept": "none"}, {"peers": {"$regex": "^P-"}}]}, {"e1", "e2"}, {"e2"}),
    ({"$expr": {"$eq": ["$peers", "P-ANN"]}}, {"e1"}, set()),
    ({"$nor": [{"peers": "P-BO"}]}, {"e1"}, {"e1"}),  # e1 whatever its value
    ({"$nor": [{"peers": "P-ANN"}]}, {"e2"}, {"e1", "e2"}),
]


@pytest.mark.parametrize("match, admin_finds, staff_finds", CREATOR_RELATION_MATCHES)
def test_passthrough_match_on_a_creator_only_relation_tests_own_documents(match, admin_finds,
                                                                          staff_finds):
    """A key stored under the name of a relation read through "creator" is tested, as such a
    field is, on the caller's own documents only."""
    docs = {"Emp": [dict(d, peers="P-ANN" if d["_id"] == "e1" else "P-BO")
                    for d in DOCS["Emp"]]}
    reg = make_registry(MODELS)
    db = load(_NoTables(), MODELS, docs)
    for ctx, finds in ((ADMIN, admin_finds), (STAFF, staff_finds)):
        plan = reg.plan_query("Emp(pipeline: $p) { name }", {"p": [{"$match": match}]}, ctx)
        assert {d["_id"] for d in run_plan(lambda c: mongo_command(db, c), reg, plan)} == finds


# ---- an aggregate dependency over a hidden source -----------------------------------------------

EMP_AGG = copy.deepcopy(EMP)
EMP_AGG["computes"] = {"paySum": {"agg": {"$sum": "reports.salary"}},
                       "lbl2": {"fn": True, "depends": ["name", "paySum"]}}


def test_dependency_on_an_aggregate_over_a_hidden_source_is_left_out(store, engine_name):
    from engines import open_engine

    seen = []

    def lbl2(doc):
        seen.append(dict(doc))
        return f"{doc.get('name')}:{doc.get('paySum')}"

    reg = make_registry([EMP_AGG], fns={"lbl2": lbl2})
    gql = "Emp(sort: $s) { name lbl2 }"
    plan = reg.plan_query(gql, {"s": {"_id": 1}}, STAFF)
    assert "_paySum" not in str(plan["commands"])
    _, db = store
    eng = open_engine(engine_name)
    try:
        load(eng, [EMP_AGG], DOCS)
        for run in (lambda c: mongo_command(db, c),
                    lambda c: sql_command(eng, reg, c, SqlRun())):
            seen.clear()
            docs = finish_read(reg, plan, run_plan(run, reg, plan), STAFF)
            assert [d["lbl2"] for d in docs] == ["Ann:None", "Bo:None"]
            assert all("paySum" not in d for d in seen)
    finally:
        eng.close()
    # A reader of the source gets the sum.
    assert "_paySum" in str(reg.plan_query(gql, {"s": {"_id": 1}}, HR)["commands"])


# The same aggregate selected by name: left out for a caller from whom a rule hides the salaries
# and for one whose grant's field set leaves them out, on every road that plans the column.
FIELD_SET = {"mode": "overlay", "grants": [
    {"role": "auditor", "model": "Emp", "actions": ["read"],
     "readFields": ["name", "dept", "managerId", "paySum"]}]}
HIDDEN_SALARIES = {"rule": STAFF, "field set": {"role": "auditor", "userId": "u-a"}}
HR = {"role": "hr", "userId": "u-hr"}
AGG_ROADS = {
    "plan_query": lambda reg, gql, ctx: reg.plan_query(gql, PARAMS, ctx),
    "plan_query_one": lambda reg, gql, ctx: reg.plan_query_one(gql, PARAMS, ctx),
    "plan_query_with_count": lambda reg, gql, ctx: reg.plan_query_with_count(gql, PARAMS, ctx),
    "plan_federated": lambda reg, gql, ctx: reg.plan_federated(gql, PARAMS, ctx),
}


@pytest.mark.parametrize("road", AGG_ROADS)
@pytest.mark.parametrize("caller", HIDDEN_SALARIES)
def test_a_selected_aggregate_over_a_hidden_field_is_left_out(caller, road):
    reg = make_registry([EMP_AGG], FIELD_SET)
    gql = "Emp(sort: $s) { name paySum }"
    assert "_paySum" not in str(AGG_ROADS[road](reg, gql, HIDDEN_SALARIES[caller]))
    assert "_paySum" in str(AGG_ROADS[road](reg, gql, HR))


@pytest.mark.parametrize("caller", HIDDEN_SALARIES)
def test_a_left_out_aggregate_comes_back_as_no_value(store, engine_name, caller):
    from engines import open_engine

    reg = make_registry([EMP_AGG], FIELD_SET, fns={"lbl2": lambda doc: None})
    _, db = store
    eng = open_engine(engine_name)
    try:
        load(eng, [EMP_AGG], DOCS)
        # Not filled with a default either: the caller sees no such column. Bo's report earns 100.
        for ctx, sums in ((HIDDEN_SALARIES[caller], {"absent"}), (HR, {100})):
            plan = reg.plan_query("Emp(sort: $s) { name paySum }", PARAMS, ctx)
            for run in (lambda c: mongo_command(db, c),
                        lambda c: sql_command(eng, reg, c, SqlRun())):
                docs = finish_read(reg, plan, run_plan(run, reg, plan), ctx)
                assert {d.get("paySum", "absent") for d in docs if d["name"] == "Bo"} == sums
                assert all(set(d) <= {"_id", "name", "paySum"} for d in docs)
    finally:
        eng.close()


EMP_ASYNC_AGG = copy.deepcopy(EMP)
EMP_ASYNC_AGG["computes"] = {"paySum": {"agg": {"$sum": "reports.salary"}},
                             "lbl5": {"asyncFn": True, "depends": ["name", "paySum"]}}


@pytest.mark.parametrize("gql", ["Emp(sort: $s) { name }", "Emp(sort: $s) { name lbl5 }"])
def test_an_asynchronous_column_over_a_hidden_aggregate_leaves_the_read_planned(engine, gql):
    """The host's column is handed its inputs without the aggregate; the model stays readable."""
    reg = make_registry([EMP_ASYNC_AGG])
    db = load(engine, [EMP_ASYNC_AGG], DOCS)
    plan = reg.plan_query(gql, PARAMS, STAFF)
    assert "_paySum" not in str(plan["commands"])
    for run in (lambda c: mongo_command(db, c), lambda c: sql_command(engine, reg, c, SqlRun())):
        docs = run_plan(run, reg, plan)
        assert reg.prepare_query(plan["postprocess"], docs, STAFF)["items"] == [
            {"_id": "e1", "name": "Ann"}, {"_id": "e2", "name": "Bo"}]
    # A reader of the source hands the host the sum.
    hr = {"role": "hr", "userId": "u-hr"}
    plan = reg.plan_query(gql, PARAMS, hr)
    docs = run_plan(lambda c: mongo_command(db, c), reg, plan)
    assert [d.get("paySum") for d in reg.prepare_query(plan["postprocess"], docs, hr)["items"]] \
        == [None, 100]


# ---- phase two keeps the caller's rows ----------------------------------------------------------

GRANTS = {"mode": "overlay", "grants": [
    {"role": "clerk", "model": "Emp", "actions": ["read"], "condition": {"dept": "ops"}}]}
CLERK = {"role": "clerk", "userId": "u-c"}


def test_phase_two_keeps_the_row_restriction(engine_name):
    """Between the two commands another writer moves e2 out of the clerk's rows: phase two, run
    with the ids phase one found, returns nothing of it."""
    from engines import open_engine

    reg = make_registry(MODELS, GRANTS)
    plan = reg.plan_query("Emp(sort: $s, limit: $l) { name reports { name } }", PARAMS, CLERK)
    assert plan["mode"] == "two_phase"
    phase1, phase2 = plan["commands"]
    eng = open_engine(engine_name)
    try:
        db = load(eng, MODELS, DOCS)
        ids = [d["_id"] for d in sql_command(eng, reg, phase1, SqlRun())]
        assert ids == ["e2"]
        assert [d["_id"] for d in mongo_command(db, phase1)] == ids
        db["emps"].update_one({"_id": "e2"}, {"$set": {"dept": "sales"}})
        eng.execute({"text": "UPDATE emps SET dept = 'sales' WHERE _id = 'e2'", "params": []})
        filled = {**phase2, "pipeline": fill_ids(phase2["pipeline"], ids)}
        assert mongo_command(db, filled) == []
        assert sql_command(eng, reg, filled, SqlRun()) == []
    finally:
        eng.close()


def test_federated_phase_two_keeps_the_row_restriction():
    reg = _federated_registry({"mode": "overlay", "grants": [
        {"role": "clerk", "model": model, "actions": ["read"], "condition": {"dept": "ops"}}
        for model in ("Emp", "Boss")]})
    plan = reg.plan_federated(
        "Emp(sort: $s, limit: $l) { name managerId reports { name } boss { name } }", PARAMS,
        CLERK)
    root = plan["sources"][0]
    assert root["mode"] == "two_phase"
    assert root["commands"][1]["pipeline"][:2] == [
        {"$match": {"_id": {"$in": "{{phase1.ids}}"}}}, {"$match": {"dept": "ops"}}]


# ---- reads no rule refuses ------------------------------------------------------------------------

NODE = {"name": "Node", "collection": "nodes", "timestamps": False,
        "fields": {"ref": "string", "s": "string"},
        "relations": {"kids": {"model": "Node", "foreignField": "ref"}},
        "computes": {"cx": {"fn": True, "depends": ["s", "kids"]}}}
A = {"name": "A", "collection": "as", "timestamps": False, "fields": {"name": "string"},
     "relations": {"bs": {"model": "B", "foreignField": "aId"}}}
B = {"name": "B", "collection": "bs", "timestamps": False,
     "fields": {"aId": "string", "o": {"type": "object", "fields": {"c": "string", "d": "int"}}}}
NODE_DOCS = {"Node": [{"_id": "n1", "ref": "root", "s": "a"}, {"_id": "n2", "ref": "n1", "s": "b"}]}
AB_DOCS = {"A": [{"_id": "a1", "name": "x"}],
           "B": [{"_id": "b1", "aId": "a1", "o": {"c": "C", "d": 4}}]}


def _kid_count(doc):
    return len(doc.get("kids") or [])


@pytest.mark.parametrize("c", [
    case("column over its own model's relation", "Node(sort: $s) { ref cx }",
         params={"s": {"_id": 1}}, ctx={"internal": True}, models=[NODE], docs=NODE_DOCS,
         fns={"cx": _kid_count}),
    case("unselected column", "Node(sort: $s) { ref }", params={"s": {"_id": 1}}, ctx=STAFF,
         models=[NODE], docs=NODE_DOCS, fns={"cx": _kid_count}),
])
def test_reads_no_rule_refuses_are_planned(request, engine_name, c):
    run_case(request, c, engine_name, None, None)


def test_object_sub_selection_inside_a_relation_answers_as_the_dotted_path():
    reg = make_registry([A, B])
    braces = reg.plan_query("A { name bs { o { c } } }", {}, STAFF)
    dotted = reg.plan_query("A { name bs { o.c } }", {}, STAFF)
    assert braces == dotted
    db = load(_NoTables(), [A, B], AB_DOCS)
    docs = run_plan(lambda c: mongo_command(db, c), reg, braces)
    assert finish_read(reg, braces, docs, STAFF) == \
        [{"_id": "a1", "name": "x", "bs": [{"o": {"c": "C"}}]}]
    reg = make_registry([NODE], fns={"cx": _kid_count})
    for ctx in (None, {"internal": True}, STAFF):
        reg.plan_query("Node { ref }", {}, ctx)
    # The column on related documents would still be computed without the relation.
    with pytest.raises(RuntimeError, match="关系依赖只注入查询的根模型"):
        reg.plan_query("Node { ref kids { cx } }", {}, None)


class _NoTables:
    """The document store alone: no SQL tables to fill."""

    def create(self, *models):
        pass

    def insert(self, *args, **kwargs):
        pass
