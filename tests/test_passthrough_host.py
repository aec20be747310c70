"""A `pipeline` parameter runs the host's own stages. For the host's own caller (the system
context, no context) a projection of the selected declared fields follows them only where every
stage leaves the documents' keys as stored: what a count, a group, a projection or an added key
produces comes back as the stages give it, and a selection naming no declared field cuts nothing.
A limited caller keeps its projection to the fields it reads. On SQL the stages that translate
answer as on MongoDB, and `$count` is refused."""

import copy

import mongomock
import pytest

import quillet_py

PATIENT = {"name": "Patient", "collection": "patients", "timestamps": False,
           "fields": {"name": "string", "ward": "string", "age": "int"}}
DOCS = [{"_id": f"p{i}", "name": f"n{i}", "ward": "a" if i < 3 else "b", "age": i}
        for i in range(4)]
HOST = [None, quillet_py.system_context()]
NURSE = {"userId": "u-n", "roles": ["nurse"]}

COUNT = [{"$count": "n"}]
GROUP = [{"$match": {"age": {"$gt": 0}}}, {"$group": {"_id": "$ward", "n": {"$sum": 1}}},
         {"$sort": {"n": 1}}]
PROJECT = [{"$match": {"age": 3}}, {"$project": {"name": 1, "ward": 1}}]
ADD = [{"$match": {"age": 3}}, {"$addFields": {"twice": {"$multiply": ["$age", 2]}}}]
P3 = DOCS[3]


@pytest.fixture
def reg():
    r = quillet_py.Registry()
    r.register(PATIENT)
    return r


def command(reg, selection, stages, ctx):
    (cmd,) = reg.plan_query(f"Patient(pipeline: $p) {selection}", {"p": stages}, ctx)["commands"]
    return cmd


def on_mongo(cmd):
    db = mongomock.MongoClient().db
    db.patients.insert_many(copy.deepcopy(DOCS))
    return list(db.patients.aggregate(cmd["pipeline"]))


HOST_CASES = [
    ("{ n }", COUNT, [{"n": 4}]),
    ("{ name }", COUNT, [{"n": 4}]),
    ("{ ward n }", GROUP, [{"_id": "b", "n": 1}, {"_id": "a", "n": 2}]),
    ("{ ward n }", [{"$group": {"_id": {"w": "$ward"}, "n": {"$sum": 1}}}, {"$sort": {"n": 1}}],
     [{"_id": {"w": "b"}, "n": 1}, {"_id": {"w": "a"}, "n": 3}]),
    ("{ n }", [{"$group": {"_id": None, "n": {"$sum": 1}}}], [{"_id": None, "n": 4}]),
    ("{ name }", PROJECT, [{"_id": "p3", "name": "n3", "ward": "b"}]),
    ("{ name }", ADD, [{**P3, "twice": 6}]),
    # No declared field selected: nothing to cut.
    ("{ note }", PROJECT[:1], [P3]),
    # Stages that keep the stored keys keep the selection.
    ("{ name }", [{"$match": {"age": 3}}, {"$sort": {"age": 1}}], [{"_id": "p3", "name": "n3"}]),
]


@pytest.mark.parametrize("ctx", HOST, ids=["no context", "system"])
@pytest.mark.parametrize(("selection", "stages", "expected"), HOST_CASES)
def test_the_hosts_own_caller_gets_what_its_stages_produce(reg, ctx, selection, stages, expected):
    assert on_mongo(command(reg, selection, stages, ctx)) == expected


@pytest.mark.parametrize(("stage", "projected"), [
    ({"$replaceRoot": {"newRoot": {"w": "$ward"}}}, False),
    ({"$replaceWith": {"w": "$ward"}}, False),
    ({"$bucket": {"groupBy": "$age", "boundaries": [0, 10]}}, False),
    ({"$bucketAuto": {"groupBy": "$age", "buckets": 2}}, False),
    ({"$sortByCount": "$ward"}, False),
    ({"$facet": {"all": [{"$match": {}}]}}, False),
    ({"$lookup": {"from": "x", "localField": "_id", "foreignField": "y", "as": "xs"}}, False),
    ({"$set": {"twice": 1}}, False),
    ({"$unwind": {"path": "$tags", "includeArrayIndex": "i"}}, False),
    ({"$unwind": "$tags"}, True),
    ({"$sample": {"size": 2}}, True),
    ({"$unset": "age"}, True),
    ({"$limit": 2}, True),
])
def test_a_projection_follows_only_stages_that_keep_the_stored_keys(reg, stage, projected):
    for ctx in HOST:
        pipeline = command(reg, "{ name }", [stage], ctx)["pipeline"]
        assert pipeline[-1] == ({"$project": {"_id": 1, "name": 1}} if projected else stage)


@pytest.mark.parametrize(("selection", "stages", "expected"), [
    ("{ n }", COUNT, [{"n": 4}]),
    ("{ name }", PROJECT, [{"_id": "p3", "name": "n3"}]),
    ("{ note }", PROJECT[:1], [{"_id": "p3"}]),
])
def test_a_limited_caller_keeps_the_projection_of_what_it_reads(reg, selection, stages, expected):
    assert on_mongo(command(reg, selection, stages, NURSE)) == expected


@pytest.mark.parametrize(("selection", "stages"), [
    (selection, stages) for selection, stages, _ in HOST_CASES if stages not in (COUNT, ADD)
])
def test_the_hosts_own_stages_answer_the_same_on_sql(reg, engine, selection, stages):
    engine.create(PATIENT)
    engine.insert("patients", DOCS)
    for ctx in HOST:
        cmd = command(reg, selection, stages, ctx)
        assert engine.read(reg, cmd) == on_mongo(cmd)


def test_sql_refuses_a_count_stage(reg):
    for ctx in [*HOST, NURSE]:
        with pytest.raises(RuntimeError, match=r"^SQL 后端暂不支持的聚合阶段 \$count"):
            reg.dialect_translate("sqlite", command(reg, "{ n }", COUNT, ctx))
