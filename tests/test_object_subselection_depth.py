"""A selection reaching more than one level into an object field, nested (`o { p { q } }`) or
dotted (`o.p.q`), answers what it names at every level, the same on MongoDB and on SQL."""

import copy

import pytest

from differential import case, finish_read, make_registry, run_case
from pipeline_support import new_db
from plan_support import run_plan

B = {
    "name": "B",
    "collection": "bs",
    "timestamps": False,
    "fields": {"name": "string", "aId": "string", "o": {"type": "object", "fields": {"p": "object", "s": "int"}}},
}
A = {
    "name": "A",
    "collection": "as",
    "timestamps": False,
    "fields": {"k": "string"},
    "relations": {"bs": {"model": "B", "foreignField": "aId", "sort": {"_id": 1}}},
}
MODELS = [A, B]
DOCS = {"A": [{"_id": "a1", "k": "x"}], "B": [
    {"_id": "b1", "aId": "a1", "name": "one", "o": {"p": {"q": 1, "r": 2}, "s": 3}},
    {"_id": "b2", "aId": "a1", "name": "two", "o": {"p": {"r": 5}, "s": 6}},
    {"_id": "b3", "aId": "a1", "name": "three", "o": {"s": 7}},
]}

DEEP = {"b1": {"o": {"p": {"q": 1}}}, "b2": {"o": {"p": {}}}, "b3": {"o": {}}}
ANSWERS = [
    pytest.param("B { o { p { q } } }", DEEP, id="nested"),
    pytest.param("B { o.p.q }", DEEP, id="dotted"),
    pytest.param("B { o { p { q } s } }", {
        "b1": {"o": {"p": {"q": 1}, "s": 3}}, "b2": {"o": {"p": {}, "s": 6}},
        "b3": {"o": {"s": 7}}}, id="nested beside a sibling"),
    pytest.param("B { o { p {} } }", {
        "b1": {"o": {"p": {"q": 1, "r": 2}}}, "b2": {"o": {"p": {"r": 5}}},
        # A declared nested field missing takes its type's default, as `o.p` does.
        "b3": {"o": {"p": {}}}}, id="an empty nested selection takes the sub-object whole"),
]


def mongo_answer(gql):
    reg, db = make_registry(MODELS), new_db()
    for model in MODELS:
        db[model["collection"]].insert_many(copy.deepcopy(DOCS[model["name"]]))
    plan = reg.plan_query(gql, {}, None)
    return finish_read(reg, plan, run_plan(db, reg, plan), None)


@pytest.mark.parametrize("gql, expected", ANSWERS)
def test_a_deep_object_selection_answers_each_level(gql, expected):
    got = {d["_id"]: {k: v for k, v in d.items() if k != "_id"} for d in mongo_answer(gql)}
    assert got == expected


@pytest.mark.parametrize("gql", ["A { bs { o { p { q } } } }", "A { bs { o.p.q } }"])
def test_a_deep_object_selection_of_a_related_document_answers_each_level(gql):
    (a,) = mongo_answer(gql)
    assert a["bs"] == [DEEP[b] for b in ("b1", "b2", "b3")]


# A related document comes back from SQL by its top-level fields: a deeper path is refused there.
JOINED = [case("joined " + gql, gql, expect="refused")
          for gql in ("A { bs { o { p { q } } } }", "A { bs { o.p.q } }")]


@pytest.mark.parametrize("c", [case(p.id, p.values[0]) for p in ANSWERS] + JOINED)
def test_a_deep_object_selection_is_the_same_on_sql(request, engine_name, c):
    run_case(request, c, engine_name, MODELS, DOCS)
