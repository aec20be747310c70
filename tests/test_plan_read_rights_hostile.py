"""Roads a restricted caller might take past its read rights: sorts through relations or fields it
sees only on its own documents, document-wide tests ($text, $jsonSchema member counts and whole
document comparisons), a field that shares its name with a relation, and a federated
pass-through's row restriction. Plans run on mongomock the way a host runs them."""

import copy

import pytest

import test_plan_creator_rows as creator
import test_plan_read_rights as rights
from pipeline_support import new_db, registry_of
from plan_support import run_plan

USER, HR, CLERK = rights.USER, rights.HR, rights.CLERK


@pytest.fixture
def reg():
    return registry_of(rights.MODELS, rights.POLICY)


@pytest.fixture
def creg():
    return registry_of(creator.MODELS)


# ---- sorts through what the caller sees on its own documents only ---------------------------

CREATOR_SORTS = [
    # The relation `deck` is shown on the caller's own cards only.
    ("Card(sort: $s) { title deck { name } }", {"deck.name": 1}),
    ("Deck(sort: $s) { name mine { title } }", {"mine.title": -1}),
    # `points` of another user's card is hidden from it.
    ("Deck(sort: $s, limit: $l) { name cards { title points } }", {"cards.points": -1}),
    # A relation selection sorted through a nested creator-only relation.
    ("Deck { name cards(sort: $s) { title deck { name } } }", {"deck.name": 1}),
]


@pytest.mark.parametrize("gql, sort", CREATOR_SORTS)
def test_a_sort_through_creator_only_members_of_related_rows_is_refused(creg, gql, sort):
    for entry in ("plan_query", "plan_query_one", "plan_query_with_count", "plan_federated"):
        with pytest.raises(RuntimeError, match="^ERR_PERMISSION:排序键"):
            getattr(creg, entry)(gql, {"s": sort, "l": 1}, creator.USER)
    # Those who read the members on every document sort by them.
    creg.plan_query(gql, {"s": sort, "l": 1}, creator.BOSS)


def test_a_sort_through_readable_related_rows_runs(creg):
    db = new_db()
    for coll, docs in creator.DATA.items():
        db[coll].insert_many(copy.deepcopy(docs))
    plan = creg.plan_query("Deck(sort: $s) { name cards { title } }", {"s": {"cards.title": -1}},
                           creator.USER)
    assert [d["_id"] for d in run_plan(db, creg, plan)] == ["d2", "d1"]


# ---- tests of the whole document ------------------------------------------------------------

WHOLE_DOCUMENT = [
    {"$text": {"$search": "Ann"}},
    {"$jsonSchema": {"maxProperties": 4}},
    {"$jsonSchema": {"minProperties": 6}},
    {"$jsonSchema": {"additionalProperties": False, "properties": {"_id": {}, "name": {}}}},
    {"$jsonSchema": {"anyOf": [{"enum": [{"_id": "e1", "name": "Ann", "salary": 100}]}]}},
]


@pytest.mark.parametrize("condition", WHOLE_DOCUMENT)
def test_a_test_of_the_whole_document_needs_every_field_readable(reg, condition):
    for plan in (lambda ctx: reg.plan_query("Emp(condition: $c) { name }", {"c": condition}, ctx),
                 lambda ctx: reg.plan_count("Emp", condition, ctx),
                 lambda ctx: reg.plan_query("Emp(pipeline: $p) { name }",
                                            {"p": [{"$match": condition}]}, ctx)):
        with pytest.raises(RuntimeError, match="^ERR_PERMISSION:"):
            plan(USER)
        # HR reads every field of every employee.
        plan(HR)


def test_field_level_schema_keywords_stay_open_on_readable_fields(reg):
    condition = {"$jsonSchema": {"properties": {"name": {"enum": ["Ann"]}},
                                 "additionalProperties": True}}
    reg.plan_query("Emp(condition: $c) { name }", {"c": condition}, USER)


# ---- a field that shares its name with a relation -------------------------------------------

SHARED = [
    {"name": "Sh", "collection": "sh", "timestamps": False,
     "fields": {"k": "string", "x": {"type": "string", "read": ["hr"]}},
     "relations": {"x": {"model": "Sub", "foreignField": "shId"}}},
    {"name": "Sub", "collection": "sub", "timestamps": False,
     "fields": {"shId": "string"},
     "relations": {"sh": {"model": "Sh", "type": "one", "localField": "shId",
                          "foreignField": "_id"}}},
]


@pytest.mark.parametrize("gql, params", [
    ("Sh(pipeline: $p) { k }", {"p": [{"$match": {"x": {"$regex": "^s"}}}]}),
    ("Sub { sh(condition: $c) { k } }", {"c": {"x": {"$regex": "^s"}}}),
])
def test_a_hidden_field_named_like_a_relation_is_judged_as_a_field(gql, params):
    reg = registry_of(SHARED)
    db = new_db()
    db["sh"].insert_one({"_id": "s1", "k": "a", "x": "secret"})
    db["sub"].insert_one({"_id": "b1", "shId": "s1"})
    with pytest.raises(RuntimeError, match="^ERR_PERMISSION:"):
        reg.plan_query(gql, params, USER)
    assert run_plan(db, reg, reg.plan_query(gql, params, HR))


# ---- federated pass-through ---------------------------------------------------------------

def test_a_federated_pass_through_keeps_the_hosts_first_match(reg):
    db = new_db()
    db["desks"].insert_many(copy.deepcopy(rights.DESKS))
    gql = "Desk(pipeline: $p) { label }"
    params = {"p": [{"$match": {"label": {"$in": ["a", "b"]}}}]}
    plain = reg.plan_query(gql, params, CLERK)
    federated = reg.plan_federated(gql, params, CLERK)
    (source,) = federated["sources"]
    assert source["commands"] == plain["commands"]
    assert source["commands"][0]["pipeline"][:2] == [
        {"$match": {"site": "north"}}, {"$match": {"label": {"$in": ["a", "b"]}}}]
    # The host's `$match` keeps its meaning: it excludes the row the restriction would admit.
    params = {"p": [{"$match": {"label": "b"}}]}
    (source,) = reg.plan_federated(gql, params, CLERK)["sources"]
    assert run_plan(db, reg, {"mode": source["mode"], "commands": source["commands"]}) == []


# ---- lookups a plain read would run in the wrong database ---------------------------------

def far_counting_models():
    models = copy.deepcopy(rights.MODELS)
    models[0]["computes"] = {"farCount": {"agg": {"$count": "remote"}}}
    return models


@pytest.mark.parametrize("gql, params", [
    # "No related row" would hold on every employee: the lookup finds nothing in this database.
    ("Emp(condition: $c) { name }", {"c": {"remote": {"$count": {"$eq": 0}}}}),
    ("Emp(condition: $c) { name }", {"c": {"$or": [{"name": "x"}, {"remote": {"$count": 0}}]}}),
    ("Emp { name farCount }", {}),
    ("Emp { name boss { farCount } }", {}),
])
@pytest.mark.parametrize("ctx", [None, USER])
def test_predicates_and_aggregate_columns_across_sources_are_refused(gql, params, ctx):
    reg = registry_of(far_counting_models(), rights.POLICY)
    for entry in ("plan_query", "plan_query_one", "plan_query_with_count"):
        # A counted read refuses every predicate.
        with pytest.raises(RuntimeError, match="无法跨数据源规划|暂不支持关系聚合谓词"):
            getattr(reg, entry)(gql, params, ctx)
    # Those on the root's own source still plan.
    reg.plan_query("Emp(condition: $c) { name }", {"c": {"notes": {"$count": {"$eq": 0}}}}, ctx)
