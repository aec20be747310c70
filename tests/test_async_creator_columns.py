"""An asynchronous column read only by the document's creator, on a model whose creator stamp the
caller may not read itself.

The host runs such a column after prepare_query; strip_query then takes its value from the
documents the caller did not create. Whose document it is must be known although the caller may
not read `createdBy`: the column stays on the caller's own documents, and the stamp reaches the
caller only where its own rule lets it. Run on mongomock and on SQLite."""

import pytest

from differential import load, make_registry, mongo_command, run_plan
from engines import open_engine

DOC = {
    "name": "Doc",
    "collection": "docs",
    "timestamps": False,
    "fields": {"title": "string", "createdBy": {"type": "string", "read": ["c"]}},
    "computes": {"mine": {"asyncFn": True, "read": ["creator"]}},
}
STORED = [
    {"_id": "d1", "title": "a", "createdBy": "u1"},
    {"_id": "d2", "title": "b", "createdBy": "u2"},
]

U1 = {"role": "user", "userId": "u1"}
U1_C = {"roles": ["user", "c"], "userId": "u1"}
U3 = {"role": "user", "userId": "u3"}


@pytest.fixture(params=["mongo", "sqlite"])
def run(request):
    """Runs one of a plan's commands on the store holding STORED."""
    engine = open_engine("sqlite")
    db = load(engine, [DOC], {"Doc": STORED})
    if request.param == "mongo":
        yield lambda reg, cmd: mongo_command(db, cmd)
    else:
        yield lambda reg, cmd: engine.read(reg, cmd)
    engine.close()


def read(run, gql, ctx):
    """The caller's documents: the plan run, the host's asynchronous column filled in between
    the two stages."""
    reg = make_registry([DOC])
    plan = reg.plan_query(gql, None, ctx)
    docs = run_plan(lambda cmd: run(reg, cmd), reg, plan)
    post = plan["postprocess"]
    prepared = reg.prepare_query(post, docs, ctx)
    assert prepared["fnRefs"] == ["mine"]
    for doc in prepared["items"]:
        doc["mine"] = "of " + doc["_id"]
    return sorted(reg.strip_query(post, prepared["items"], ctx)["items"], key=lambda d: d["_id"])


@pytest.mark.parametrize("gql, ctx, expected", [
    # The caller may not read the stamp: its own document keeps the column, the other loses it,
    # and the stamp reaches it on neither, asked for or not.
    ("Doc { title mine }", U1,
     [{"_id": "d1", "title": "a", "mine": "of d1"}, {"_id": "d2", "title": "b"}]),
    ("Doc { title createdBy mine }", U1,
     [{"_id": "d1", "title": "a", "mine": "of d1"}, {"_id": "d2", "title": "b"}]),
    # A reader of the stamp gets it where asked, the column on its own document only.
    ("Doc { title createdBy mine }", U1_C,
     [{"_id": "d1", "title": "a", "createdBy": "u1", "mine": "of d1"},
      {"_id": "d2", "title": "b", "createdBy": "u2"}]),
    ("Doc { title mine }", U1_C,
     [{"_id": "d1", "title": "a", "mine": "of d1"}, {"_id": "d2", "title": "b"}]),
    # Nobody's creator sees the column nowhere.
    ("Doc { title mine }", U3, [{"_id": "d1", "title": "a"}, {"_id": "d2", "title": "b"}]),
])
def test_a_creator_only_column_stays_on_the_callers_own_documents(run, gql, ctx, expected):
    assert read(run, gql, ctx) == expected


def test_the_documents_between_the_stages_hold_no_other_creators_stamp(run):
    reg = make_registry([DOC])
    plan = reg.plan_query("Doc { title mine }", None, U1)
    docs = run_plan(lambda cmd: run(reg, cmd), reg, plan)
    items = reg.prepare_query(plan["postprocess"], docs, U1)["items"]
    assert {d["_id"]: d.get("createdBy") for d in items} == {"d1": "u1", "d2": None}
