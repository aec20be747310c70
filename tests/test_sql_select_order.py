"""SQL reads whose answer depends on stage order, sort values, the rows a relation may show and
column aliases: run on SQLite and on mongomock from the same command, and compared."""

import pytest

from pipeline_support import new_db, run_pipeline
import quillet_py
from sql_support import Table, command, connect, find, only_stmt, registry, run_read

GUEST = {"role": "guest", "userId": "u1"}
SYSTEM = quillet_py.system_context()

WRITER = {"name": "Writer", "collection": "writers", "timestamps": False, "read": ["creator"],
          "fields": {"_id": "string", "name": "string", "createdBy": "string"},
          "relations": {"books": {"model": "Book", "foreignField": "writerId"}}}
BOOK = {"name": "Book", "collection": "books", "timestamps": False,
        "fields": {"_id": "string", "title": "string", "writerId": "string", "rank": "int",
                   "createdBy": "string"},
        "relations": {"writer": {"model": "Writer", "type": "one", "localField": "writerId",
                                 "foreignField": "_id"}}}

WRITERS = [{"_id": "w1", "name": "Ann", "createdBy": "u1"},
           {"_id": "w2", "name": "Bob", "createdBy": "u2"}]
BOOKS = [{"_id": "b1", "title": "x", "writerId": "w1", "rank": 2},
         {"_id": "b2", "title": "y", "writerId": "w2", "rank": None},
         {"_id": "b3", "title": "z", "writerId": "w2"},
         {"_id": "b4", "title": "w", "rank": 1},
         {"_id": "b5", "title": "v", "writerId": "w1", "rank": 3}]


@pytest.fixture(scope="module")
def reg():
    return registry(WRITER, BOOK)


@pytest.fixture(scope="module")
def dbs():
    conn = connect()
    Table(conn, WRITER).insert(*WRITERS)
    Table(conn, BOOK).insert(*BOOKS)
    db = new_db()
    db["writers"].insert_many([dict(d) for d in WRITERS])
    db["books"].insert_many([dict(d) for d in BOOKS])
    return conn, db


def aggregate(pipeline):
    return command("aggregate", "books", pipeline=pipeline)


def both(reg, dbs, cmd):
    conn, db = dbs
    return run_read(reg, conn, cmd), run_pipeline(db, cmd["collection"], cmd["pipeline"])


def test_group_key_across_a_relation_shows_only_readable_related_rows(reg, dbs):
    # Bob's writer row belongs to another user: grouped by writer.name, his books count as
    # books without a readable writer, as the lookup finds no writer for them.
    plan = reg.plan_query("Book(group: $g, sort: $s) { writer.name n }",
                          {"g": {"by": ["writer.name"], "agg": {"n": {"$count": "*"}}},
                           "s": {"n": 1}}, GUEST)
    (cmd,) = plan["commands"]
    sql, mongo = both(reg, dbs, cmd)
    assert sql == [{"writer": {"name": "Ann"}, "n": 2}, {"writer": {"name": None}, "n": 3}]
    assert [d["n"] for d in mongo] == [2, 3]
    assert [d.get("writer.name") for d in mongo] == ["Ann", None]


@pytest.mark.parametrize("pipeline", [
    [{"$sort": {"_id": 1}}, {"$limit": 4}, {"$skip": 1}],
    [{"$sort": {"_id": 1}}, {"$skip": 1}, {"$limit": 3}, {"$skip": 1}, {"$limit": 5}],
    [{"$sort": {"_id": -1}}, {"$limit": 2}, {"$limit": 4}],
    [{"$sort": {"title": 1}}, {"$sort": {"_id": 1}}, {"$limit": 3}],
])
def test_stages_apply_in_their_order(reg, dbs, pipeline):
    sql, mongo = both(reg, dbs, aggregate(pipeline + [{"$project": {"title": 1}}]))
    assert [d["_id"] for d in sql] == [d["_id"] for d in mongo]


def test_whole_number_floats_page_and_sort(reg, dbs):
    conn, db = dbs
    floats = [{"$sort": {"_id": -1.0}}, {"$skip": 1.0}, {"$limit": 2.0}]
    ints = [{"$sort": {"_id": -1}}, {"$skip": 1}, {"$limit": 2}]
    sql = run_read(reg, conn, aggregate(floats))
    assert [d["_id"] for d in sql] == [d["_id"] for d in run_pipeline(db, "books", ints)]
    assert [d["_id"] for d in sql] == ["b4", "b3"]


@pytest.mark.parametrize("direction", [1, -1, 1.0, -1.0])
def test_missing_and_null_sort_as_the_document_store_sorts_them(reg, dbs, direction):
    pipeline = [{"$sort": {"rank": direction}}, {"$project": {"rank": 1}}]
    sql, mongo = both(reg, dbs, aggregate(pipeline))
    assert [d.get("rank") for d in sql] == [d.get("rank") for d in mongo]


@pytest.mark.parametrize("pipeline, message", [
    ([{"$sort": {"rank": 0}}], "$sort 字段 rank 的方向 0 非法（仅支持 1 / -1）：拒绝静默忽略排序"),
    ([{"$sort": {"rank": "desc"}}],
     '$sort 字段 rank 的方向 "desc" 非法（仅支持 1 / -1）：拒绝静默忽略排序'),
    ([{"$sort": "rank"}], '$sort 阶段必须是对象，收到 "rank"'),
    ([{"$limit": 2.5}], "$limit 必须是整数，收到 2.5"),
    ([{"$limit": 2}, {"$match": {"rank": 1}}],
     "SQL 后端无法按顺序应用 $skip / $limit 之后的 $match：拒绝静默改变结果集"),
    ([{"$project": {"title": 0}}],
     "SQL 后端只支持字段包含式 $project（1 / true），字段 title 的值为 0：拒绝静默返回全部字段"),
])
def test_what_cannot_apply_in_order_is_refused(reg, pipeline, message):
    for backend in ("sqlite", "postgres", "mysql"):
        with pytest.raises(RuntimeError) as e:
            reg.dialect_translate(backend, aggregate(pipeline))
        assert str(e.value) == message


def stages(pipeline):
    """The stages of a pipeline and, in order, those of its lookups' sub-pipelines."""
    for stage in pipeline:
        yield stage
        if "$lookup" in stage:
            yield from stages(stage["$lookup"].get("pipeline", []))


ZERO_LIMIT = "$limit 必须大于 0（实际 0）：MongoDB 拒绝执行 $limit 0，拒绝生成该阶段"
OF_BOOKS = "$lookup 关系 books 的子 "


@pytest.mark.parametrize("gql, params, stage, message", [
    ("Book(limit: $l) { title }", {"l": 0}, {"$limit": 0}, ZERO_LIMIT),
    ("Book(limit: $l) { title }", {"l": -0.0}, {"$limit": -0.0}, ZERO_LIMIT),
    ("Writer { name books(limit: $l) { title } }", {"l": 0}, {"$limit": 0},
     OF_BOOKS + ZERO_LIMIT),
    ("Writer { name books(limit: $l) { title } }", {"l": -1}, {"$limit": -1},
     OF_BOOKS + "$limit 不能为负数（实际 -1）：SQLite 会把负数 LIMIT 当作不限行数，拒绝翻译"),
    ("Writer { name books(skip: $k) { title } }", {"k": -1}, {"$skip": -1},
     OF_BOOKS + "$skip 不能为负数（实际 -1）：拒绝静默当作 0 处理"),
    ("Writer { name books(skip: $k) { title } }", {"k": 0.5}, {"$skip": 0.5},
     OF_BOOKS + "$skip 必须是整数，收到 0.5"),
])
def test_page_values_the_document_store_refuses_are_refused_for_sql(reg, gql, params, stage,
                                                                     message):
    # The host's plan carries them as given, for the server to judge; a translated LIMIT 0
    # would answer no rows (and no related rows), a negative one on SQLite every row.
    for ctx in (None, SYSTEM):
        (cmd,) = reg.plan_query(gql, params, ctx)["commands"]
        assert stage in list(stages(cmd["pipeline"]))
        for backend in ("sqlite", "postgres", "mysql"):
            with pytest.raises(RuntimeError) as e:
                reg.dialect_translate(backend, cmd)
            assert str(e.value) == message


LONG = "a_very_long_field_name_that_no_postgres_alias_could_hold_in_sixty_three_bytes"
WIDE = {"name": "Wide", "collection": "wide", "timestamps": False,
        "fields": {"_id": "string", LONG: "string", "a_b": "string",
                   "a": {"type": "object", "fields": {"b": "string"}},
                   "ж" * 40: "string"},
        "relations": {LONG + "_rel": {"model": "Wide", "type": "one", "localField": LONG,
                                      "foreignField": "_id"}}}


def aliases(stmt):
    return [c["alias"] for c in stmt["rowShape"]["columns"]]


@pytest.mark.parametrize("cmd", [
    find("wide", {}, {LONG: 1, "a_b": 1, "a.b": 1, "ж" * 40: 1}),
    command("aggregate", "wide", pipeline=[
        {"$lookup": {"as": LONG + "_rel", "from": "wide", "localField": LONG,
                     "foreignField": "_id"}},
        {"$unwind": {"path": "$" + LONG + "_rel", "preserveNullAndEmptyArrays": True}},
        {"$project": {LONG: 1, "a_b": 1, "a.b": 1, "ж" * 40: 1, LONG + "_rel": 1}}]),
])
def test_aliases_fit_postgres_and_stay_unique(cmd):
    reg = registry(WIDE)
    for backend in ("sqlite", "postgres", "mysql"):
        names = aliases(only_stmt(reg, backend, cmd))
        assert len(set(names)) == len(names)
        assert all(len(n.encode()) <= 63 for n in names), names
        # Cut at a character boundary.
        assert all(n.encode().decode() == n for n in names)
    conn = connect()
    Table(conn, WIDE).insert(
        {"_id": "1", LONG: "2", "a_b": "flat", "a": {"b": "nested"}, "ж" * 40: "cyr"},
        {"_id": "2", LONG: "1", "a_b": "other"})
    docs = run_read(reg, conn, cmd)
    assert docs[0][LONG] == "2" and docs[0]["a_b"] == "flat" and docs[0]["ж" * 40] == "cyr"
    assert docs[0]["a"] == {"b": "nested"}
    if cmd["kind"] == "aggregate":
        assert docs[0][LONG + "_rel"]["_id"] == "2"
        assert docs[1][LONG + "_rel"]["a_b"] == "flat"
