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


# ---- a limited caller's page and count stages take only what MongoDB takes -----------------------

def count_refused(shown):
    return (f"$count 的值必须是输出字段名（非空字符串，不以 $ 开头、不含 .），收到 {shown}："
            "MongoDB 拒绝执行该阶段")


NEGATIVE_SKIP = "$skip 不能为负数（实际 -1）：拒绝静默当作 0 处理"
NEGATIVE_LIMIT = "$limit 不能为负数（实际 -1）：SQLite 会把负数 LIMIT 当作不限行数，拒绝翻译"
ZERO_LIMIT = "$limit 必须大于 0（实际 0）：MongoDB 拒绝执行 $limit 0，拒绝生成该阶段"

# (stage, message): the messages of the SQL translation where it has one.
REFUSED_STAGES = [
    ({"$skip": -1}, NEGATIVE_SKIP),
    ({"$limit": "1"}, '$limit 必须是整数，收到 "1"'),
    ({"$limit": 1.5}, "$limit 必须是整数，收到 1.5"),
    ({"$limit": 2**63}, "$limit 必须是整数，收到 9223372036854775808"),
    ({"$limit": -1}, NEGATIVE_LIMIT),
    ({"$skip": None}, "$skip 必须是整数，收到 null"),
    ({"$skip": True}, "$skip 必须是整数，收到 true"),
    ({"$limit": 0}, ZERO_LIMIT),
    # Zero as a float, of either sign, is zero.
    ({"$limit": 0.0}, ZERO_LIMIT),
    ({"$limit": -0.0}, ZERO_LIMIT),
    ({"$count": "$x"}, count_refused('"$x"')),
    ({"$count": ""}, count_refused('""')),
    ({"$count": "a.b"}, count_refused('"a.b"')),
    ({"$count": 5}, count_refused("5")),
    ({"$match": "age"}, '$match 的值必须是条件对象，收到 "age"：MongoDB 拒绝执行该阶段'),
    ({"$match": None}, "$match 的值必须是条件对象，收到 null：MongoDB 拒绝执行该阶段"),
]


@pytest.mark.parametrize("stage, message", REFUSED_STAGES)
def test_a_limited_callers_stage_value_mongodb_refuses_is_refused(reg, stage, message):
    with pytest.raises(RuntimeError) as error:
        command(reg, "{ name }", [{"$match": {"age": {"$gt": 0}}}, stage], NURSE)
    assert str(error.value) == message


@pytest.mark.parametrize("ctx", HOST, ids=["no context", "system"])
@pytest.mark.parametrize("stage, message", [row for row in REFUSED_STAGES
                                            if next(iter(row[0])) in ("$skip", "$limit")])
def test_the_sql_translation_refuses_the_host_s_page_stage_with_the_same_message(reg, ctx, stage,
                                                                                  message):
    # The host's own stages run as written on MongoDB (the server judges them); translated for
    # SQL they meet the same rule, on every backend: a LIMIT 0 would answer no documents.
    cmd = command(reg, "{ name }", [stage], ctx)
    assert cmd["pipeline"][0] == stage
    for backend in ("sqlite", "postgres", "mysql"):
        with pytest.raises(RuntimeError) as error:
            reg.dialect_translate(backend, cmd)
        assert str(error.value) == message


def test_the_page_parameters_of_a_limited_pass_through_are_judged_as_its_stages(reg):
    with pytest.raises(RuntimeError) as error:
        reg.plan_query("Patient(pipeline: $p, limit: $l) { name }", {"p": [], "l": "1"}, NURSE)
    assert str(error.value) == '$limit 必须是整数，收到 "1"'


@pytest.mark.parametrize("stages, ids", [
    ([{"$sort": {"age": 1}}, {"$skip": 0}, {"$limit": 1}], ["p0"]),
    ([{"$sort": {"age": -1}}, {"$skip": 1}, {"$limit": 2**63 - 1}], ["p2", "p1", "p0"]),
])
def test_a_limited_callers_whole_number_pages_run(reg, stages, ids):
    assert [d["_id"] for d in on_mongo(command(reg, "{ name }", stages, NURSE))] == ids
    # A float of whole value is a whole number, as MongoDB reads it.
    assert command(reg, "{ name }", [{"$skip": 1.0}, {"$limit": 2.0}], NURSE)["pipeline"][-3:-1] == [
        {"$skip": 1.0}, {"$limit": 2.0}]


def test_a_limited_callers_count_names_its_field(reg):
    assert on_mongo(command(reg, "{ name }", [{"$count": "total"}], NURSE)) == [{"total": 4}]
