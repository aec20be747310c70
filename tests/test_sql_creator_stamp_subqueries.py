"""A related model whose members are read through "creator" keeps the `createdBy` stamp in its
table, declared or not, and every subquery over that table reads it as the root does: a caller's
relation predicate, its negation, an aggregate computed column and a write by relation predicate
count the related rows the caller created, on every engine as on MongoDB (whose lookups compare
`createdBy` there too)."""

import pytest

from differential import canon, case, load, make_registry, run_case
from pipeline_support import run_pipeline
from write_support import REL_IDS, fill, run

PROJECT = {
    "name": "Project", "collection": "projects", "timestamps": False,
    "fields": {"name": "string"},
    "relations": {"tasks": {"model": "Task", "foreignField": "projectId"},
                  "notes": {"model": "Note", "foreignField": "projectId"}},
    "computes": {"noteCount": {"agg": {"$count": "notes"}},
                 "rankSum": {"agg": {"$sum": "tasks.rank"}}},
}
# Neither model declares `createdBy`: the planner stamps it.
TASK = {
    "name": "Task", "collection": "tasks", "timestamps": False,
    "fields": {"projectId": "string", "rank": {"type": "int", "read": ["creator"]},
               "secret": {"type": "string", "read": ["creator"]}},
    "relations": {"notes": {"model": "Note", "localField": "projectId",
                            "foreignField": "projectId"}},
}
NOTE = {"name": "Note", "collection": "notes", "timestamps": False, "read": ["creator"],
        "fields": {"projectId": "string", "text": "string"}}
MODELS = [PROJECT, TASK, NOTE]

DOCS = {
    "Project": [{"_id": "p1", "name": "a"}, {"_id": "p2", "name": "b"},
                {"_id": "p3", "name": "c"}],
    # p1 holds one task and one note of u1's; p2 holds another user's task with the same secret.
    "Task": [
        {"_id": "t1", "projectId": "p1", "rank": 4, "secret": "s-a", "createdBy": "u1"},
        {"_id": "t2", "projectId": "p1", "rank": 7, "secret": "s-a", "createdBy": "u2"},
        {"_id": "t3", "projectId": "p2", "rank": 2, "secret": "s-a", "createdBy": "u2"},
        {"_id": "t4", "projectId": "p3", "rank": 5, "secret": "s-b", "createdBy": "u1"},
    ],
    "Note": [{"_id": "n1", "projectId": "p1", "text": "x", "createdBy": "u1"},
             {"_id": "n2", "projectId": "p1", "text": "y", "createdBy": "u2"}],
}

MEMBER = {"role": "member", "userId": "u1"}
S = {"_id": 1}
SECRET = {"tasks": {"secret": "s-a"}}

CASES = [
    case("relation predicate on a creator-read field",
         "Project(condition: $c, sort: $s) { name }", params={"c": SECRET, "s": S}, ctx=MEMBER),
    case("negated relation predicate on a creator-read field",
         "Project(condition: $c, sort: $s) { name }",
         params={"c": {"$not": SECRET}, "s": S}, ctx=MEMBER),
    case("relation sum predicate over a creator-read field",
         "Project(condition: $c, sort: $s) { name }",
         params={"c": {"tasks": {"$sum": {"$of": "rank", "$gte": 5}}}, "s": S}, ctx=MEMBER),
    case("nested relation filter beside a creator-read field",
         "Project(condition: $c, sort: $s) { name }",
         params={"c": {"tasks": {"notes.text": "x", "secret": "s-a"}}, "s": S}, ctx=MEMBER),
    case("aggregate columns over creator-read rows and fields",
         "Project(sort: $s) { name noteCount rankSum }", params={"s": S}, ctx=MEMBER),
    case("aggregate columns under a page", "Project(sort: $s, limit: $l) { name noteCount }",
         params={"s": S, "l": 2}, ctx=MEMBER),
]


@pytest.mark.parametrize("c", CASES)
def test_subqueries_read_the_creator_stamp(request, engine_name, c):
    run_case(request, c, engine_name, MODELS, DOCS)


def with_ids(cmd, ids):
    cmd = dict(cmd)
    cmd.pop("preCommand")
    return fill(cmd, REL_IDS, ids)


@pytest.mark.parametrize("kind", ["update", "remove"])
def test_write_by_relation_predicate_changes_the_callers_rows(engine, kind):
    """The ids the pre-command finds on the engine are MongoDB's, and the write changes the same
    rows: p1 alone (p2's task with the secret is another user's)."""
    db = load(engine, MODELS, DOCS)
    reg = make_registry(MODELS)
    if kind == "update":
        cmd = reg.plan_update_many("Project", SECRET, {"name": "z"}, ctx=MEMBER)["command"]
    else:
        cmd = reg.plan_remove("Project", SECRET, ctx=MEMBER)["deleteCommand"]
    pre = cmd["preCommand"]
    ids = [d["_id"] for d in run_pipeline(db, pre["collection"], pre["pipeline"])]
    assert ids == ["p1"]
    found = [d["_id"] for d in engine.read(reg, pre)]
    assert found == ids

    run(db, with_ids(cmd, ids))
    engine.run_command(reg, with_ids(cmd, found))
    expected = sorted((canon(d) for d in db["projects"].find()), key=lambda d: d["_id"])
    assert [canon(d) for d in engine.dump("projects")] == expected
