"""A restricted caller's read plans never reach past its rights: the fields it names in
conditions, sorts and pass-through stages, the stages a pass-through may run, and relations whose
target lives on another data source. Plans are run on mongomock the way a host runs them."""

import copy

import pytest

from pipeline_support import new_db, registry_of
from plan_support import run_plan

MODELS = [
    {
        "name": "Emp",
        "collection": "emps",
        "timestamps": False,
        "fields": {"name": "string", "dept": "string", "bossId": "string",
                   "salary": {"type": "int", "read": ["hr"]},
                   "pin": {"type": "int", "read": ["hr", "creator"]}},
        "relations": {
            "notes": {"model": "Note", "foreignField": "empId"},
            "boss": {"model": "Emp", "type": "one", "localField": "bossId", "foreignField": "_id"},
            "remote": {"model": "Far", "foreignField": "empId"},
        },
    },
    {"name": "Note", "collection": "notes", "timestamps": False,
     "fields": {"text": "string", "empId": "string", "secret": {"type": "string", "read": ["hr"]}},
     "relations": {"far": {"model": "Far", "foreignField": "noteId"}}},
    {"name": "Far", "collection": "far", "datasource": "archive", "timestamps": False,
     "fields": {"v": "int", "empId": "string", "noteId": "string"}},
    # Rows limited by the planner on a field the caller may not read itself.
    {"name": "Desk", "collection": "desks", "timestamps": False,
     "fields": {"label": "string", "site": "string"}},
]

POLICY = {"mode": "overlay", "grants": [
    {"role": "clerk", "model": "Desk", "actions": ["read"], "readFields": ["label"],
     "condition": {"site": "north"}},
]}

HR = {"role": "hr", "userId": "h1"}
USER = {"role": "user", "userId": "u1"}
CLERK = {"role": "clerk", "userId": "c1"}
INTERNAL = {"internal": True}

EMPS = [
    {"_id": "e1", "name": "Ann", "dept": "d1", "salary": 100, "pin": 11, "createdBy": "u1"},
    {"_id": "e2", "name": "Bob", "dept": "d1", "salary": 300, "pin": 22, "bossId": "e1",
     "createdBy": "u2"},
    {"_id": "e3", "name": "Cid", "dept": "d2", "salary": 200, "pin": 33, "createdBy": "u1"},
]
NOTES = [{"_id": "n1", "text": "hi", "empId": "e1", "secret": "s1"}]
DESKS = [{"_id": "k1", "label": "a", "site": "north"}, {"_id": "k2", "label": "b", "site": "south"}]


@pytest.fixture
def reg():
    return registry_of(MODELS, POLICY)


@pytest.fixture
def db():
    d = new_db()
    for name, docs in (("emps", EMPS), ("notes", NOTES), ("desks", DESKS)):
        d[name].insert_many(copy.deepcopy(docs))
    return d


# ---- names a caller gives -----------------------------------------------------------------------

HIDDEN_NAMES = [
    ("Emp(condition: $c) { name }", {"c": {"salary": {"$gt": 150}}}),
    ("Emp(condition: $c) { name }", {"c": {"$or": [{"name": "Ann"}, {"salary.x": 1}]}}),
    ("Emp(condition: $c) { name }", {"c": {"$nor": [{"$and": [{"salary": 100}]}]}}),
    ("Emp(condition: $c) { name }", {"c": {"$expr": {"$gt": ["$salary", 150]}}}),
    ("Emp(condition: $c) { name }", {"c": {"$expr": {"$gt": ["$$ROOT.salary", 150]}}}),
    ("Emp(condition: $c) { name }", {"c": {"$jsonSchema": {"required": ["salary"]}}}),
    ("Emp(condition: $c) { name }",
     {"c": {"$jsonSchema": {"properties": {"salary": {"minimum": 150}}}}}),
    ("Emp(sort: $s) { name }", {"s": {"salary": -1}}),
    ("Emp(sort: $s) { name boss { name } }", {"s": {"boss.salary": -1}}),
    ("Emp { name notes(condition: $c) { text } }", {"c": {"secret": "s1"}}),
    ("Emp { name notes(sort: $s) { text } }", {"s": {"secret": 1}}),
    ("Emp(pipeline: $p) { name }", {"p": [{"$match": {"salary": {"$gt": 150}}}]}),
    ("Emp(pipeline: $p) { name }", {"p": [{"$sort": {"salary": 1}}, {"$limit": 1}]}),
    # Group keys and aggregates, predicate filters and aggregates.
    ("Emp(group: $g) { salary }", {"g": {"by": ["salary"]}}),
    ("Emp(group: $g) { dept top }", {"g": {"by": ["dept"], "agg": {"top": {"$max": "salary"}}}}),
    ("Emp(condition: $c) { name }",
     {"c": {"notes": {"$filter": {"secret": "s1"}, "$exists": True}}}),
    ("Emp(condition: $c) { name }", {"c": {"notes": {"$max": {"$of": "secret", "$gt": "a"}}}}),
]


@pytest.mark.parametrize("gql, params", HIDDEN_NAMES)
def test_naming_a_field_the_caller_cannot_read_is_refused(reg, gql, params):
    with pytest.raises(RuntimeError, match="^ERR_PERMISSION:"):
        reg.plan_query(gql, params, USER)
    # Those who may read the field, and the host itself, plan the same query.
    for ctx in (HR, INTERNAL, None):
        reg.plan_query(gql, params, ctx)


def test_a_group_sorts_by_an_alias_that_bears_a_hidden_fields_name(reg):
    plan = reg.plan_query("Emp(group: $g, sort: $s) { dept salary }",
                          {"g": {"by": ["dept"], "agg": {"salary": {"$count": "*"}}},
                           "s": {"salary": -1}}, USER)
    assert {"$sort": {"salary": -1}} in plan["commands"][0]["pipeline"]


@pytest.mark.parametrize("entry", ["plan_query_one", "plan_query_with_count"])
def test_every_read_entry_checks_the_names(reg, entry):
    with pytest.raises(RuntimeError, match="^ERR_PERMISSION:"):
        getattr(reg, entry)("Emp(condition: $c) { name }", {"c": {"salary": 100}}, USER)


@pytest.mark.parametrize("condition", [
    {"$expr": {"$eq": ["$$ROOT", {}]}},
    {"$expr": {"$eq": [{"$getField": "salary"}, 100]}},
])
def test_expressions_that_reach_fields_unnamed_are_refused(reg, condition):
    with pytest.raises(RuntimeError, match=r"^ERR_PERMISSION:条件的 \$expr 不支持"):
        reg.plan_query("Emp(condition: $c) { name }", {"c": condition}, USER)
    reg.plan_query("Emp(condition: $c) { name }", {"c": condition}, INTERNAL)


def test_readable_and_undeclared_names_pass_and_run(reg, db):
    condition = {"$or": [{"dept": "d1"}, {"_id": "e3"}], "createdBy": {"$exists": True},
                 "$expr": {"$ne": ["$name", "Zed"]}}
    plan = reg.plan_query("Emp(condition: $c, sort: $s) { name }",
                          {"c": condition, "s": {"name": -1}}, USER)
    assert [d["_id"] for d in run_plan(db, reg, plan)] == ["e3", "e2", "e1"]


def test_the_planners_own_row_condition_may_name_hidden_fields(reg, db):
    # The clerk may not read `site`, but its grant limits its rows by it.
    plan = reg.plan_query("Desk(condition: $c) { label site }", {"c": {"label": {"$ne": "z"}}},
                          CLERK)
    assert plan["commands"][0]["filter"] == {"$and": [{"label": {"$ne": "z"}}, {"site": "north"}]}
    assert run_plan(db, reg, plan) == [{"_id": "k1", "label": "a"}]
    with pytest.raises(RuntimeError, match="^ERR_PERMISSION:"):
        reg.plan_query("Desk(condition: $c) { label }", {"c": {"site": "south"}}, CLERK)


# ---- pass-through pipelines ---------------------------------------------------------------------

def passthrough(reg, stages, ctx, gql="Emp(pipeline: $p) { name }", **extra):
    return reg.plan_query(gql, {"p": stages, **extra}, ctx)


def stages_of(plan):
    (command,) = plan["commands"]
    return command["pipeline"]


@pytest.mark.parametrize("stage", [
    {"$addFields": {"createdBy": "u1"}},
    {"$set": {"name": "$salary"}},
    {"$project": {"name": "$salary"}},
    {"$project": {"salary": 0}},
    {"$project": {"$name": 1}},
    {"$group": {"_id": "$salary"}},
    {"$lookup": {"from": "notes", "localField": "_id", "foreignField": "empId", "as": "n"}},
    {"$graphLookup": {"from": "emps", "startWith": "$bossId", "connectFromField": "bossId",
                      "connectToField": "_id", "as": "chain"}},
    {"$unionWith": "notes"},
    {"$facet": {"a": []}},
    {"$replaceRoot": {"newRoot": "$$ROOT"}},
    {"$unwind": "$name"},
    {"$match": {"name": "Ann"}, "$limit": 1},
])
def test_a_restricted_pass_through_refuses_stages_that_compute(reg, stage):
    with pytest.raises(RuntimeError, match=r"^ERR_PERMISSION:\$pipeline 直通不支持阶段 "):
        passthrough(reg, [stage], USER)
    # The host's own tool: without a context or internally the stage runs as written.
    for ctx in (None, INTERNAL):
        assert stages_of(passthrough(reg, [stage], ctx))[0] == stage


def test_the_restriction_runs_first_and_the_hosts_match_keeps_its_meaning(reg, db):
    # Ann sees every employee; the creator entry on `pin` shows it only on her own rows, which
    # no per-document step trims here, so the output leaves it out with `salary`.
    plan = passthrough(reg, [{"$match": {"dept": "d1"}}, {"$sort": {"name": 1}}], USER)
    stages = stages_of(plan)
    assert stages[0] == {"$match": {"dept": "d1"}}
    assert stages[-1] == {"$project": {"_id": 1, "name": 1}}
    assert run_plan(db, reg, plan) == [{"_id": "e1", "name": "Ann"}, {"_id": "e2", "name": "Bob"}]
    assert run_plan(db, reg, passthrough(reg, [{"$match": {"dept": "d1"}}], HR,
                                         gql="Emp(pipeline: $p) { name salary pin }")) == [
        {"_id": "e1", "name": "Ann", "salary": 100, "pin": 11},
        {"_id": "e2", "name": "Bob", "salary": 300, "pin": 22}]

    # A row restriction is stage 0; a later `$addFields` of the restricted field is refused.
    desk = reg.plan_query("Desk(pipeline: $p) { label }",
                          {"p": [{"$match": {"label": {"$in": ["a", "b"]}}}]}, CLERK)
    assert stages_of(desk)[:2] == [{"$match": {"site": "north"}},
                                   {"$match": {"label": {"$in": ["a", "b"]}}}]
    assert run_plan(db, reg, desk) == [{"_id": "k1", "label": "a"}]
    with pytest.raises(RuntimeError, match="^ERR_PERMISSION:"):
        reg.plan_query("Desk(pipeline: $p) { label }",
                       {"p": [{"$addFields": {"site": "north"}}]}, CLERK)


def test_the_accepted_stages_run_and_the_output_keeps_readable_fields(reg, db):
    stages = [{"$match": {"name": {"$ne": "Zed"}}}, {"$sort": {"name": -1}}, {"$skip": 1},
              {"$limit": 5}, {"$project": {"name": 1, "salary": True}}]
    plan = passthrough(reg, stages, USER, gql="Emp(pipeline: $p) { name salary }")
    assert run_plan(db, reg, plan) == [{"_id": "e2", "name": "Bob"}, {"_id": "e1", "name": "Ann"}]
    # Without a selection every field the caller reads on every row is kept, and only those.
    plan = passthrough(reg, [{"$match": {"dept": "d1"}}], USER, gql="Emp(pipeline: $p) { }")
    assert run_plan(db, reg, plan) == [{"_id": "e1", "name": "Ann", "dept": "d1"},
                                       {"_id": "e2", "name": "Bob", "dept": "d1", "bossId": "e1"}]
    # A count answers one row holding only the count.
    plan = passthrough(reg, [{"$match": {"dept": "d1"}}, {"$count": "n"}], USER)
    assert run_plan(db, reg, plan) == [{"n": 2}]


def test_the_condition_and_paging_parameters_still_apply(reg, db):
    plan = passthrough(reg, [{"$sort": {"name": 1}}], USER, gql="Emp(pipeline: $p, condition: $c,"
                       " limit: $l) { name }", c={"dept": "d1"}, l=1)
    assert run_plan(db, reg, plan) == [{"_id": "e1", "name": "Ann"}]
    with pytest.raises(RuntimeError, match="^ERR_PERMISSION:"):
        passthrough(reg, [], USER, gql="Emp(pipeline: $p, condition: $c) { name }",
                    c={"salary": 1})


@pytest.mark.parametrize("ctx", [None, INTERNAL, HR, USER])
@pytest.mark.parametrize("stage", [{"$out": "copy"}, {"$merge": {"into": "copy"}}])
def test_write_stages_are_refused_in_every_read_plan(reg, ctx, stage):
    for entry in ("plan_query", "plan_query_one", "plan_query_with_count"):
        with pytest.raises(RuntimeError, match=r"（写副作用）被拒绝|^ERR_PERMISSION:"):
            getattr(reg, entry)("Emp(pipeline: $p) { name }", {"p": [{"$match": {}}, stage]}, ctx)


def test_no_context_and_internal_pass_through_keep_their_meaning(reg):
    stages = [{"$match": {"dept": "d1"}}, {"$addFields": {"x": "$salary"}}]
    for ctx in (None, INTERNAL):
        plan = passthrough(reg, stages, ctx)
        # The key the host's stage adds comes back: no projection cuts it.
        assert stages_of(plan) == stages
        assert plan["postprocess"] is None


# ---- relations on another data source -----------------------------------------------------------

@pytest.mark.parametrize("gql", ["Emp { name remote { v } }", "Emp { notes { text far { v } } }"])
@pytest.mark.parametrize("ctx", [None, USER])
def test_a_plain_read_refuses_a_relation_on_another_source(reg, gql, ctx):
    for entry in ("plan_query", "plan_query_one", "plan_query_with_count"):
        with pytest.raises(RuntimeError, match="plan_federated"):
            getattr(reg, entry)(gql, {}, ctx)
    # The federated planner serves it, each source its own unit.
    plan = reg.plan_federated(gql, {}, ctx)
    assert [s["source"] for s in plan["sources"]] == ["default", "archive"]


@pytest.mark.parametrize("plan", [
    lambda reg, ctx: reg.plan_count("Emp", {"salary": {"$gt": 150}}, ctx),
    lambda reg, ctx: reg.plan_federated("Emp(condition: $c) { name }",
                                        {"c": {"salary": {"$gt": 150}}}, ctx),
])
def test_counts_and_federated_reads_check_the_names_too(reg, plan):
    with pytest.raises(RuntimeError, match="^ERR_PERMISSION:"):
        plan(reg, USER)
    plan(reg, HR)


def test_a_federated_condition_on_a_creator_field_holds_on_own_rows(reg):
    plan = reg.plan_federated("Emp(condition: $c) { name }", {"c": {"pin": 2}}, USER)
    assert plan["sources"][0]["commands"][0]["filter"] == {"$and": [{"pin": 2},
                                                                    {"createdBy": "u1"}]}
