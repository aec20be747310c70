"""Selected names the schema does not declare (as field, computed column or relation; `_id` and the
timestamps count as declared) are neither fetched nor returned, on every road: the read plans and
their variants, the SQL translation, federated reads, process_node and the finalize stages. The
answer for a name does not depend on the other names beside it, and a selection that keeps no
declared name reads `_id` alone. A host that wants a stored value such as `createdBy` back
declares it; its field rules and the RBAC `readFields` then decide as for any field.

Conditions and sorts may name such keys, except for a caller that reads the model through an RBAC
field set: there every name they test must be in the set, declared or not (`_id` always is), on
every road that takes a condition or a sort."""

import copy
import json

import pytest

import quillet_py
from differential import (SqlRun, finish_read, load, make_registry, mongo_command,
                          reference_command, run_plan, sql_command)
from pipeline_support import new_db, run_pipeline

CLERK = {"role": "clerk", "userId": "u-cy"}
ADMIN = {"role": "admin", "userId": "u-ad"}
SYSTEM = quillet_py.system_context()

# The clerk may read the loans' book and state only.
RBAC = {"grants": [{"role": "clerk", "model": "Loan", "actions": ["read"],
                    "readFields": ["bookId", "returned"]}]}


def models(created_by=None):
    """Book and Loan; Loan's rules name the creator, so every loan stores `createdBy` (a column of
    its own on SQL). `created_by`: its field definition, when Loan declares it."""
    fields = {"bookId": "string", "returned": "boolean"}
    if created_by is not None:
        fields["createdBy"] = created_by
    return [
        {"name": "Book", "collection": "books", "timestamps": False,
         "fields": {"title": "string"},
         "relations": {"loans": {"model": "Loan", "foreignField": "bookId"}}},
        {"name": "Loan", "collection": "loans", "timestamps": False,
         "read": ["clerk", "admin", "creator"], "write": ["clerk", "creator"],
         "fields": fields,
         "relations": {"book": {"model": "Book", "type": "one", "localField": "bookId",
                                "foreignField": "_id"}}},
    ]


UNDECLARED = models()
DECLARED = models("string")
DECLARED_FOR_ADMIN = models({"type": "string", "read": ["admin"]})

# `note` is a key the host stored that no model declares (a SQL table has no column for it).
DOCS = {
    "Book": [{"_id": "b1", "title": "Dune"}, {"_id": "b2", "title": "Emma"}],
    "Loan": [
        {"_id": "l1", "bookId": "b1", "returned": False, "createdBy": "u-ann", "note": "waived"},
        {"_id": "l2", "bookId": "b2", "returned": True, "createdBy": "u-bo", "note": "late"},
    ],
}

IDS = [{"_id": "l1"}, {"_id": "l2"}]


def by_id(docs):
    return sorted(docs, key=lambda d: d["_id"])


def both_answers(engine_name, schema_models, plan_of, ctx, rbac=RBAC):
    """What the caller gets from one plan on the MongoDB reference and on one SQL engine, after
    prepare_query and strip_query; with the SQL statements the engine ran."""
    from engines import shared_engine

    reg = make_registry(schema_models, rbac)
    engine, db = shared_engine(engine_name, ("undeclared names", id(schema_models)),
                               lambda eng: load(eng, schema_models, DOCS))
    plan = plan_of(reg, ctx)
    trace = SqlRun()
    sql = run_plan(lambda c: sql_command(engine, reg, c, trace), reg, plan)
    mongo = run_plan(lambda c: mongo_command(db, reference_command(c)), reg, plan)
    return by_id(finish_read(reg, plan, mongo, ctx)), by_id(finish_read(reg, plan, sql, ctx)), \
        trace


def query(gql, params=None):
    return lambda reg, ctx: reg.plan_query(gql, params or {}, ctx)


def query_one(gql, params):
    return lambda reg, ctx: reg.plan_query_one(gql, params, ctx)


def query_page(gql):
    return lambda reg, ctx: reg.plan_query_with_count(gql, {"page": 0, "pageSize": 10}, ctx)


# ---- the clerk: MongoDB and every SQL engine give the same answer --------------------------------


@pytest.mark.parametrize("plan_of, expected", [
    # Neither the stored `createdBy` nor the host's own `note` comes back, alone or beside a
    # declared field: no field rule judges them.
    pytest.param(query("Loan { createdBy }"), IDS, id="createdBy alone"),
    pytest.param(query("Loan { note }"), IDS, id="note alone"),
    pytest.param(query("Loan { bookId createdBy }"),
                 [{"_id": "l1", "bookId": "b1"}, {"_id": "l2", "bookId": "b2"}],
                 id="createdBy beside bookId"),
    pytest.param(query("Loan { createdBy note returned missing.x }"),
                 [{"_id": "l1", "returned": False}, {"_id": "l2", "returned": True}],
                 id="undeclared beside returned"),
    # The variants of the read plan: one document, a page with its count, aggregate mode.
    pytest.param(query_one("Loan(condition: $c) { createdBy note }", {"c": {"bookId": "b2"}}),
                 [{"_id": "l2"}], id="plan_query_one"),
    pytest.param(query_page("Loan { bookId createdBy }"),
                 [{"_id": "l1", "bookId": "b1"}, {"_id": "l2", "bookId": "b2"}],
                 id="plan_query_with_count"),
    pytest.param(query("Loan(sort: $s) { createdBy }", {"s": {"bookId": -1}}), IDS,
                 id="sorted"),
    # Related documents keep only what their model declares, at every level and in both the
    # one-command and the two-phase plan.
    pytest.param(query("Book { title loans { bookId createdBy note } }"),
                 [{"_id": "b1", "title": "Dune", "loans": [{"bookId": "b1"}]},
                  {"_id": "b2", "title": "Emma", "loans": [{"bookId": "b2"}]}],
                 id="nested"),
    pytest.param(query("Book(sort: $s, limit: $l) { title loans { _id createdBy } }",
                       {"s": {"title": 1}, "l": 5}),
                 [{"_id": "b1", "title": "Dune", "loans": [{"_id": "l1"}]},
                  {"_id": "b2", "title": "Emma", "loans": [{"_id": "l2"}]}],
                 id="nested two-phase"),
    pytest.param(query("Loan { createdBy book { title note } }"),
                 [{"_id": "l1", "book": {"title": "Dune"}}, {"_id": "l2", "book": {"title": "Emma"}}],
                 id="one relation"),
])
def test_clerk_gets_no_undeclared_name_on_any_engine(engine_name, plan_of, expected):
    mongo, sql, trace = both_answers(engine_name, UNDECLARED, plan_of, CLERK)
    assert mongo == expected
    assert sql == expected, trace.show()
    # Not even read: the creator column is written and compared, never selected here.
    assert not any("createdBy" in s["text"] for s in trace.stmts), trace.show()


@pytest.mark.parametrize("schema_models, rbac, ctx, sees", [
    # Declared, createdBy is a field like any other: the clerk's readFields leave it out...
    (DECLARED, RBAC, CLERK, False),
    # ...a grant that lists it lets it through...
    (DECLARED, {"grants": [{**RBAC["grants"][0],
                            "readFields": ["bookId", "returned", "createdBy"]}]}, CLERK, True),
    # ...and its own read rule decides without RBAC.
    (DECLARED_FOR_ADMIN, None, CLERK, False),
    (DECLARED_FOR_ADMIN, None, ADMIN, True),
    # Undeclared, nobody gets it back, not even the system itself.
    (UNDECLARED, None, ADMIN, False),
    (UNDECLARED, None, SYSTEM, False),
])
def test_declared_created_by_is_judged_as_a_field(engine_name, schema_models, rbac, ctx, sees):
    for plan_of in (query("Loan { createdBy }"), query("Loan { bookId createdBy }")):
        mongo, sql, trace = both_answers(engine_name, schema_models, plan_of, ctx, rbac)
        assert mongo == sql, trace.show()
        assert [d.get("createdBy") for d in mongo] == (["u-ann", "u-bo"] if sees else [None] * 2)


# ---- what the plans fetch --------------------------------------------------------------------------


def last_projection(plan):
    """The projection the last command of a plan reads its documents with."""
    cmd = plan["commands"][-1]
    if cmd["kind"] == "find":
        return cmd["projection"]
    stage = cmd["pipeline"][-1]
    return stage.get("$project")


@pytest.mark.parametrize("gql, params, projection", [
    ("Loan { createdBy }", {}, {"_id": 1}),
    ("Loan { note ghost.x }", {}, {"_id": 1}),
    ("Loan", {}, {"_id": 1}),
    ("Loan { bookId createdBy }", {}, {"_id": 1, "bookId": 1}),
    ("Loan(limit: $l) { note }", {"l": 1}, {"_id": 1}),
    ("Loan { note book { title } }", {}, {"_id": 1, "book": 1}),
])
def test_a_selection_keeping_no_declared_name_reads_the_id_only(gql, params, projection):
    reg = make_registry(UNDECLARED, RBAC)
    for ctx in (None, CLERK):
        assert last_projection(reg.plan_query(gql, params, ctx)) == projection
    # The builder's own view shows the projection the plan reads with.
    assert reg.build_pipeline(gql, params)["projection"] == projection


def test_a_related_selection_keeping_no_declared_name_reads_the_id_only():
    reg = make_registry(UNDECLARED, RBAC)
    plan = reg.plan_query("Book { loans { createdBy note } }", {}, CLERK)
    (lookup,) = [s["$lookup"] for s in plan["commands"][-1]["pipeline"] if "$lookup" in s]
    assert lookup["pipeline"][-1] == {"$project": {"_id": 1}}


@pytest.mark.parametrize("gql, ctx, projection", [
    # Fields selected but none declared: the host's own stages give what they give, and a
    # limited caller reads `_id` alone.
    ("Loan(pipeline: $p) { note createdBy }", None, None),
    ("Loan(pipeline: $p) { note createdBy }", SYSTEM, None),
    ("Loan(pipeline: $p) { note createdBy }", CLERK, {"_id": 1}),
    ("Loan(pipeline: $p) { returned note }", CLERK, {"_id": 1, "returned": 1}),
    # Nothing selected: the host's stages decide for a caller they are not limited for, and a
    # limited caller gets the fields it reads.
    ("Loan(pipeline: $p)", None, None),
    ("Loan(pipeline: $p)", CLERK, {"_id": 1, "bookId": 1, "returned": 1}),
])
def test_pass_through_projection_follows_the_same_rule(gql, ctx, projection):
    reg = make_registry(UNDECLARED, RBAC)
    plan = reg.plan_query(gql, {"p": [{"$match": {"returned": True}}]}, ctx)
    assert last_projection(plan) == projection


def test_a_model_without_fields_reads_the_id_only_for_a_limited_pass_through():
    reg = quillet_py.Registry()
    reg.register({"name": "Bare", "timestamps": False})
    plan = reg.plan_query("Bare(pipeline: $p)", {"p": []}, CLERK)
    assert last_projection(plan) == {"_id": 1}


# ---- process_node, prepare_query and strip_query -------------------------------------------------

LOAN_DOC = {"_id": "l1", "bookId": "b1", "returned": False, "createdBy": "u-cy", "note": "n",
            "ghost": [{"_id": "g"}], "extra": {"x": 1}}


@pytest.mark.parametrize("ctx", [None, CLERK, SYSTEM])
def test_process_node_drops_undeclared_names(ctx):
    reg = make_registry(UNDECLARED, RBAC)
    gql = "Loan { bookId createdBy note extra.x ghost { a } book }"
    # `book` is a relation written as a plain field: no plan reads it so, and neither is it kept.
    doc = {**LOAN_DOC, "book": {"_id": "b1"}}
    assert reg.process_node(gql, doc, ctx)["doc"] == {"_id": "l1", "bookId": "b1"}
    book = {"_id": "b1", "title": "Dune", "note": "x", "loans": [dict(LOAN_DOC)]}
    out = reg.process_node("Book { title note loans { bookId createdBy note } }", book, ctx)
    assert out["doc"] == {"_id": "b1", "title": "Dune", "loans": [{"bookId": "b1"}]}


def test_prepare_and_strip_drop_undeclared_names():
    reg = make_registry(UNDECLARED, RBAC)
    plan = reg.plan_query("Loan { createdBy note returned }", {}, CLERK)
    items = reg.prepare_query(plan["postprocess"], [dict(LOAN_DOC)], CLERK)["items"]
    assert items == [{"_id": "l1", "returned": False}]
    assert reg.strip_query(plan["postprocess"], items, CLERK)["items"] == items


ASYNC_MODELS = [
    {"name": "Shelf", "timestamps": False, "fields": {"label": "string"},
     "relations": {"items": {"model": "Item", "foreignField": "shelfId"}},
     "computes": {
         # Whole related documents, and a stored value the model does not declare.
         "summary": {"asyncFn": True, "depends": ["items"]},
         "stamp": {"asyncFn": True, "depends": ["legacyCode"]},
     }},
    {"name": "Item", "timestamps": False, "fields": {"name": "string", "shelfId": "string"}},
]


def test_asynchronous_columns_see_declared_names_and_their_own_dependencies():
    reg = make_registry(ASYNC_MODELS)
    plan = reg.plan_query("Shelf { label note }", {}, CLERK)
    assert last_projection(plan) == {"_id": 1, "label": 1, "legacyCode": 1, "items": 1}
    doc = {"_id": "s1", "label": "A", "note": "n", "legacyCode": "L7",
           "items": [{"_id": "i1", "name": "pen", "shelfId": "s1", "note": "x"}]}
    prepared = reg.prepare_query(plan["postprocess"], [doc], CLERK)
    # The host's columns get the relation with its declared fields and the dependency it named;
    # the undeclared `note` of the selection and of the related rows is gone.
    (item,) = prepared["items"]
    assert item == {"_id": "s1", "label": "A", "legacyCode": "L7",
                    "items": [{"_id": "i1", "name": "pen", "shelfId": "s1"}]}
    item.update(summary=1, stamp=2)
    stripped = reg.strip_query(plan["postprocess"], prepared["items"], CLERK)["items"]
    assert stripped == [{"_id": "s1", "label": "A", "summary": 1, "stamp": 2}]


# ---- federated reads -----------------------------------------------------------------------------

FEDERATED = [dict(d, datasource=source) for d, source in zip(UNDECLARED, ("library", "desk"))]


def run_entry(reg, db, entry):
    return run_plan(lambda c: mongo_command(db, c), reg, entry)


@pytest.mark.parametrize("gql, expected", [
    ("Book { title loans { bookId createdBy note } }",
     [{"_id": "b1", "title": "Dune", "loans": [{"bookId": "b1"}]},
      {"_id": "b2", "title": "Emma", "loans": [{"bookId": "b2"}]}]),
    ("Loan { createdBy note book { title } }",
     [{"_id": "l1", "book": {"title": "Dune"}}, {"_id": "l2", "book": {"title": "Emma"}}]),
    ("Loan { createdBy }", IDS),
])
def test_federated_read_drops_undeclared_names(gql, expected):
    reg = make_registry(FEDERATED, RBAC)
    dbs = {"library": new_db(), "desk": new_db()}
    dbs["library"]["books"].insert_many(copy.deepcopy(DOCS["Book"]))
    dbs["desk"]["loans"].insert_many(copy.deepcopy(DOCS["Loan"]))
    plan = reg.plan_federated(gql, None, CLERK)
    # No unit reads them, nor does the merge hand them on.
    assert not any(name in json.dumps(s["commands"]) for s in plan["sources"]
                   for name in ("createdBy", "note"))
    results = [run_entry(reg, dbs[s["source"]], s) for s in plan["sources"]]
    merged = reg.merge_federated(plan, results)
    assert not any(name in json.dumps(merged) for name in ("createdBy", "note"))
    items = reg.prepare_query(plan["postprocess"], merged, CLERK)["items"]
    assert by_id(reg.strip_query(plan["postprocess"], items, CLERK)["items"]) == expected


# ---- names in conditions and sorts under a field set -----------------------------------------------

# The clerk reads loans through a field set and may change and remove them: every name its
# conditions and sorts test on Loan must be in the set, declared or not (`_id` always is).
WRITING_CLERK = {"grants": [{"role": "clerk", "model": "Loan", "actions": ["read", "update", "remove"],
                             "readFields": ["bookId", "returned"]}]}
# The same grant without a field set: nothing changes for it.
UNNARROWED = {"grants": [{"role": "clerk", "model": "Loan",
                          "actions": ["read", "update", "remove"]}]}
DENIED = "ERR_PERMISSION:无访问权限"


def cond(condition):
    return query("Loan(condition: $c) { bookId }", {"c": condition})


def sort(order):
    return query("Loan(sort: $s) { bookId }", {"s": order})


PROBES = [
    pytest.param(cond({"note": {"$regex": "^P"}}), id="regex"),
    pytest.param(cond({"$or": [{"bookId": "b1"}, {"note": "x"}]}), id="or"),
    pytest.param(cond({"$nor": [{"$and": [{"createdBy": "u-bo"}]}]}), id="nor and"),
    pytest.param(cond({"note.k": 1}), id="dotted"),
    pytest.param(cond({"$expr": {"$eq": ["$note", "PIN 4711"]}}), id="expr"),
    pytest.param(cond({"$expr": {"$eq": ["$$ROOT.createdBy", "u-bo"]}}), id="expr root path"),
    pytest.param(cond({"$jsonSchema": {"required": ["note"]}}), id="json schema"),
    pytest.param(cond({"fee": 1}), id="declared fee"),
    pytest.param(sort({"createdBy": 1}), id="sort"),
    pytest.param(sort({"bookId": 1, "note.k": -1}), id="second sort key"),
    # A relation's own parameters name keys of the related model.
    pytest.param(query("Book { title loans(condition: $c) { bookId } }",
                       {"c": {"note": {"$regex": "^P"}}}), id="relation condition"),
    pytest.param(query("Book { title loans(sort: $s) { bookId } }", {"s": {"createdBy": 1}}),
                 id="relation sort"),
    pytest.param(query("Loan(pipeline: $p) { bookId }", {"p": [{"$match": {"note": "x"}}]}),
                 id="pipeline match"),
    pytest.param(query("Loan(pipeline: $p) { bookId }", {"p": [{"$sort": {"createdBy": 1}}]}),
                 id="pipeline sort"),
    # Every other road that takes a condition or a sort.
    pytest.param(query_one("Loan(condition: $c) { bookId }", {"c": {"note": "x"}}),
                 id="plan_query_one"),
    pytest.param(lambda reg, ctx: reg.plan_query_with_count(
        "Loan(condition: $c) { bookId }", {"c": {"note": "x"}}, ctx), id="plan_query_with_count"),
    pytest.param(lambda reg, ctx: reg.plan_count("Loan", {"note": {"$regex": "^P"}}, ctx),
                 id="plan_count"),
    pytest.param(lambda reg, ctx: reg.plan_federated(
        "Loan(condition: $c) { bookId }", {"c": {"createdBy": "u-bo"}}, ctx), id="federated"),
    pytest.param(lambda reg, ctx: reg.plan_update("Loan", {"note": {"$regex": "^P"}},
                                                  {"returned": True}, None, 0, ctx),
                 id="plan_update condition"),
    pytest.param(lambda reg, ctx: reg.plan_update("Loan", {"bookId": "b1"}, {"returned": True},
                                                  {"sort": {"createdBy": -1}}, 0, ctx),
                 id="plan_update sort"),
    pytest.param(lambda reg, ctx: reg.plan_update_many("Loan", {"createdBy": "u-bo"},
                                                       {"returned": True}, 0, ctx),
                 id="plan_update_many"),
    pytest.param(lambda reg, ctx: reg.plan_remove("Loan", {"$or": [{"note": "x"}]}, ctx),
                 id="plan_remove"),
]


@pytest.mark.parametrize("plan_of", PROBES)
def test_a_field_set_refuses_every_name_it_does_not_list(plan_of):
    schema_models = models()
    schema_models[1]["fields"]["fee"] = "number"
    with pytest.raises(RuntimeError) as refused:
        plan_of(make_registry(schema_models, WRITING_CLERK), CLERK)
    assert str(refused.value) == DENIED
    # Without a field set, or for the host, the same request is planned as before.
    for rbac, ctx in ((UNNARROWED, CLERK), (WRITING_CLERK, ADMIN), (WRITING_CLERK, SYSTEM),
                      (WRITING_CLERK, None)):
        plan_of(make_registry(schema_models, rbac), ctx)


@pytest.mark.parametrize("condition", [
    {"$expr": {"$eq": ["$$ROOT", {}]}},
    {"$expr": {"$eq": [{"$getField": "note"}, "x"]}},
])
def test_a_field_set_hides_the_whole_document_from_expressions(condition):
    # Every declared field is in the set, the stored `note` is not.
    reg = make_registry(UNDECLARED, WRITING_CLERK)
    with pytest.raises(RuntimeError, match=r"^ERR_PERMISSION:条件的 \$expr 不支持"):
        reg.plan_query("Loan(condition: $c) { bookId }", {"c": condition}, CLERK)
    make_registry(UNDECLARED, UNNARROWED).plan_query("Loan(condition: $c) { bookId }",
                                                     {"c": condition}, CLERK)


LISTING_CREATOR = {"grants": [{**WRITING_CLERK["grants"][0],
                               "readFields": ["bookId", "returned", "createdBy"]}]}


@pytest.mark.parametrize("rbac", [
    pytest.param(LISTING_CREATOR, id="a set that lists createdBy"),
    pytest.param(UNNARROWED, id="no field set"),
])
@pytest.mark.parametrize("plan_of, expected", [
    pytest.param(query("Loan(condition: $c, sort: $s) { bookId }",
                       {"c": {"createdBy": {"$regex": "^u-b"}}, "s": {"createdBy": -1}}),
                 [{"_id": "l2", "bookId": "b2"}], id="condition and sort"),
    pytest.param(query("Book(sort: $s) { title loans(condition: $c) { bookId } }",
                       {"s": {"title": 1}, "c": {"createdBy": "u-ann"}}),
                 [{"_id": "b1", "title": "Dune", "loans": [{"bookId": "b1"}]},
                  {"_id": "b2", "title": "Emma", "loans": []}], id="relation condition"),
])
def test_names_the_caller_may_read_are_planned_and_run_alike(engine_name, rbac, plan_of,
                                                              expected):
    mongo, sql, trace = both_answers(engine_name, UNDECLARED, plan_of, CLERK, rbac)
    assert mongo == expected
    assert sql == expected, trace.show()


def test_id_and_listed_fields_pass_under_a_field_set(engine_name):
    plan_of = query("Loan(condition: $c, sort: $s) { bookId }",
                    {"c": {"$or": [{"_id": "l1"}, {"returned": True}]}, "s": {"_id": -1}})
    mongo, sql, trace = both_answers(engine_name, UNDECLARED, plan_of, CLERK, WRITING_CLERK)
    assert mongo == sql == [{"_id": "l1", "bookId": "b1"}, {"_id": "l2", "bookId": "b2"}], \
        trace.show()


def test_a_write_by_a_caller_without_a_field_set_is_unchanged(engine):
    reg = make_registry(UNDECLARED, UNNARROWED)
    db = load(engine, UNDECLARED, DOCS)
    plan = reg.plan_update_many("Loan", {"createdBy": "u-bo"}, {"returned": False}, 0, CLERK)
    command = plan["command"]
    assert command["filter"] == {"createdBy": "u-bo"}
    db[command["collection"]].update_many(command["filter"], command["update"])
    engine.run_command(reg, command)
    stored = [d["returned"] for d in engine.dump("loans")]
    assert stored == [d["returned"] for d in db["loans"].find({}, sort=[("_id", 1)])] == \
        [False, False]
    with pytest.raises(RuntimeError, match=f"^{DENIED}$"):
        make_registry(UNDECLARED, WRITING_CLERK).plan_update_many(
            "Loan", {"createdBy": "u-bo"}, {"returned": False}, 0, CLERK)
