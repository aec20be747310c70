"""A sort with several keys applies them in the order the caller gave, on every road: the
pipeline's `$sort`, a relation's sort, the plan's sort and its two-phase restoration, and the
sort option of a findOneAndUpdate. The sort used here, {"status": 1, "score": 1}, orders the
books differently from its keys in sorted order (score first). SQL engines: see
test_sql_differential.py."""

import pytest

import quillet_py
from plan_support import STAFF, db, ids_of, reg, run_plan  # noqa: F401
from pipeline_support import run_pipeline

SORT = {"status": 1, "score": 1}
# draft before published, then by score; sorted keys would give b4 b5 b1 b3 b2.
BY_STATUS_THEN_SCORE = ["b2", "b4", "b5", "b1", "b3"]


def sort_stages(stages):
    return [s["$sort"] for s in stages if "$sort" in s]


def test_pipeline_sort_keeps_the_key_order(reg, db):
    out = reg.build_pipeline("Book(sort: $s) { title }", {"s": SORT}, STAFF)["pipeline"]
    assert [list(s) for s in sort_stages(out)] == [["status", "score"]]
    assert ids_of(run_pipeline(db, "books", out)) == BY_STATUS_THEN_SCORE


@pytest.mark.parametrize("gql, mode", [
    ("Book(sort: $s, limit: $l) { title }", "aggregate"),
    ("Book(sort: $s, limit: $l) { title author { name } }", "two_phase"),
])
def test_plan_sort_keeps_the_key_order(reg, db, gql, mode):
    plan = reg.plan_query(gql, {"s": SORT, "l": 5}, STAFF)
    assert plan["mode"] == mode
    if mode == "two_phase":
        assert list(plan["sort"]["$sort"]) == ["status", "score"]
    assert ids_of(run_plan(db, reg, plan)) == BY_STATUS_THEN_SCORE


def test_relation_sort_keeps_the_key_order(reg, db):
    out = reg.build_pipeline("Author(condition: $c) { books(sort: $s) { title } }",
                             {"c": {"_id": "a2"}, "s": {"status": -1, "score": -1}},
                             STAFF)["pipeline"]
    (lookup,) = [s["$lookup"] for s in out if "$lookup" in s]
    assert [list(s) for s in sort_stages(lookup["pipeline"])] == [["status", "score"]]
    (author,) = run_pipeline(db, "authors", out)
    assert [b["_id"] for b in author["books"]] == ["b5", "b2"]


def test_find_one_and_update_sort_keeps_the_key_order(reg):
    cmd = reg.plan_update("Book", {"score": {"$gt": 0}}, {"title": "x"},
                          options={"sort": {"status": 1, "score": -1}}, ctx=STAFF)["command"]
    assert list(cmd["options"]["sort"]) == ["status", "score"]


def test_embedded_document_equality_keeps_the_key_order(reg):
    # MongoDB compares embedded documents key by key in order: the condition goes out as given.
    out = reg.plan_query("Author(condition: $c) { name }",
                         {"c": {"address": {"zip": "1", "city": "Oslo"}}}, STAFF)
    (cmd,) = out["commands"]
    assert list(cmd["filter"]["address"]) == ["zip", "city"]


def sql_refusal(cmd):
    reg = quillet_py.Registry()
    reg.register({"name": "Book", "collection": "books", "timestamps": False,
                  "fields": {"status": "string", "score": "int", "meta": "object"}})
    with pytest.raises(RuntimeError) as e:
        reg.dialect_translate("sqlite", {"collection": "books", "source": "default",
                                         "namespace": None, **cmd})
    return str(e.value)


@pytest.mark.parametrize("cmd, key", [
    ({"kind": "aggregate", "pipeline": [{"$sort": {"status": 2, "score": 0}}]}, "score"),
    ({"kind": "findOneAndUpdate", "filter": {}, "update": {"$set": {"status": "x"}},
      "options": {"sort": {"status": 1, "score": 0, "meta": 1}}}, "meta"),
])
def test_sql_sort_refusals_name_the_smallest_failing_key(cmd, key):
    # The keys apply in the order given; which one a refusal names does not depend on it.
    assert f"字段 {key}" in sql_refusal(cmd)
