"""SQL filters read the way MongoDB reads them: the same documents from SQLite (through
dialect_translate and restore_rows) as from mongomock, for null and missing fields under every
operator, $exists by truthiness, typed comparisons on paths into object fields, regex options,
degenerate logical groups and very long $or lists; the refusals with their messages, for reads
and write filters alike."""

import mongomock
import pytest

from sql_support import Table, command, connect, find, registry, run_read, translate

DOC = {"name": "Doc", "collection": "docs", "timestamps": False,
       "fields": {"name": "string", "age": "number", "flag": "boolean",
                  "tags": "array", "meta": "object"}}

DOCS = [
    {"_id": "d1", "name": "Ann", "age": 30, "flag": True, "tags": ["red", "blue"],
     "meta": {"n": 5, "s": "x", "b": True, "z": None, "o": {"k": 1}, "a.b": 7, "*": 1}},
    {"_id": "d2", "name": "bob", "age": None, "flag": False, "tags": [],
     "meta": {"n": 10, "s": "10", "b": False, "o": {"k": 2}}},
    {"_id": "d3"},
    {"_id": "d4", "name": "Cy\nline", "age": 2.5, "tags": ["green"],
     "meta": {"n": "5", "s": "Y", "arr": [1, 2]}},
    {"_id": "d5", "name": "ann ", "age": 9, "meta": {"n": 9.5, "s": "x "}},
]


@pytest.fixture(scope="module")
def reg():
    return registry(DOC)


@pytest.fixture(scope="module")
def conn():
    c = connect()
    Table(c, DOC).insert(*DOCS)
    return c


@pytest.fixture(scope="module")
def mongo():
    coll = mongomock.MongoClient().db.docs
    coll.insert_many([dict(d) for d in DOCS])
    return coll


def ids(docs):
    return sorted(d["_id"] for d in docs)


@pytest.mark.parametrize("f", [
    # null and missing are one thing to every operator
    {"age": None}, {"age": {"$eq": None}}, {"age": {"$ne": None}}, {"age": {"$ne": 30}},
    {"age": {"$nin": [30, 9]}}, {"age": {"$in": [None, 30]}}, {"age": {"$nin": [None]}},
    {"age": {"$not": {"$gt": 5}}}, {"age": {"$lt": None}}, {"age": {"$gt": 5}},
    {"$nor": [{"age": 30}, {"name": "bob"}]}, {"name": {"$not": {"$regex": "^A"}}},
    {"tags": "red"}, {"tags": {"$ne": "red"}}, {"tags": None}, {"tags": {"$ne": []}},
    {"flag": {"$ne": True}},
    # $exists by truthiness
    {"age": {"$exists": False}}, {"age": {"$exists": 0}}, {"age": {"$exists": None}},
    {"age": {"$exists": True}}, {"age": {"$exists": 1}}, {"meta.z": {"$exists": True}},
    {"meta.o.k": {"$exists": False}},
    # paths into an object field compare with the value's JSON type
    {"meta.n": 5}, {"meta.n": {"$gt": 6}}, {"meta.n": {"$gte": 5}}, {"meta.n": {"$lt": 100}},
    {"meta.n": "5"}, {"meta.n": {"$ne": 5}}, {"meta.n": {"$in": [5, "5"]}},
    {"meta.n": {"$nin": [5, 10]}}, {"meta.n": 9.5}, {"meta.s": "x"}, {"meta.s": {"$gt": "a"}},
    {"meta.s": {"$lt": "a"}}, {"meta.s": {"$regex": "^x$"}}, {"meta.n": {"$regex": "5"}},
    {"meta.b": False}, {"meta.z": None}, {"meta.z": {"$ne": None}}, {"meta.o.k": 2},
    {"meta.o": {"$gt": 1}},
    # keys holding path syntax of their own
    {"meta.a.b": 7}, {"meta.*": 1},
    # regex options
    {"name": {"$regex": "^a", "$options": "i"}}, {"name": {"$regex": "^line", "$options": "m"}},
    {"name": {"$regex": "^line"}}, {"name": {"$regex": "Cy.line"}},
    {"name": {"$regex": "Cy.line", "$options": "s"}},
    {"name": {"$regex": "a n n # spaced", "$options": "xi"}},
    # degenerate logical groups
    {"$or": [{"age": 30}, {}]}, {"$nor": [{}, {"age": 1}]}, {"$and": [{}, {"age": 30}]},
])
def test_filters_select_what_mongodb_selects(reg, conn, mongo, f):
    assert ids(run_read(reg, conn, find("docs", f, {"_id": 1}))) == ids(mongo.find(f))


def test_a_null_column_with_a_value_counts_as_present(reg):
    # Rows written by another program may lack the present list: a value is presence enough.
    c = connect()
    Table(c, DOC).insert({"_id": "x", "age": 3})
    c.execute('UPDATE "docs" SET __present = NULL')
    assert ids(run_read(reg, c, find("docs", {"age": {"$exists": True}}, {"_id": 1}))) == ["x"]
    assert ids(run_read(reg, c, find("docs", {"age": {"$exists": False}}, {"_id": 1}))) == []


def test_the_impossible_marker_matches_nothing(reg, conn):
    assert run_read(reg, conn, find("docs", {"__rbac_impossible__": True})) == []
    out = translate(reg, "postgres", find("docs", {"__rbac_impossible__": True}))
    assert out["stmts"][0]["text"].endswith(" WHERE FALSE")


@pytest.mark.parametrize("path", ["meta.n", "meta.b", "meta.z", "meta.o", "meta.arr", "meta.s"])
def test_selected_paths_keep_their_json_types(reg, conn, mongo, path):
    got = {d["_id"]: d for d in run_read(reg, conn, find("docs", {}, {path: 1}))}
    for want in mongo.find({path.split(".")[0]: {"$ne": None}}, {path: 1}):
        # Only documents holding the path: a missing one leaves an empty parent here.
        if path.split(".")[1] in want.get("meta", {}):
            assert got[want["_id"]] == want


def test_sorted_paths_order_by_type_then_value(reg, conn, mongo):
    for direction in (1, -1):
        cmd = command("aggregate", "docs",
                      pipeline=[{"$sort": {"meta.n": direction}}, {"$project": {"_id": 1}}])
        got = [d["_id"] for d in run_read(reg, conn, cmd)]
        # Missing first, numbers by value (5 < 9.5 < 10, never as text), then the string "5".
        want = [d["_id"] for d in mongo.find({}, {"_id": 1}).sort("meta.n", direction)]
        assert got == want


def test_a_long_or_runs_on_sqlite(reg, conn):
    f = {"$or": [{"age": i} for i in range(10_000)] + [{"name": "bob"}]}
    assert ids(run_read(reg, conn, find("docs", f, {"_id": 1}))) == ["d1", "d2", "d5"]
    f = {"$and": [{"age": {"$ne": -i}} for i in range(10_000)]}
    assert len(run_read(reg, conn, find("docs", f, {"_id": 1}))) == 5


EMPTY_FIELD = ("字段 age 的条件是空对象 {}（MongoDB 中它只匹配值为空文档的字段）："
               "拒绝静默按「无条件」处理")


@pytest.mark.parametrize("f,message", [
    ({"age": {}}, EMPTY_FIELD),
    ({"$and": []}, "$and 需要非空数组"),
    ({"$or": []}, "$or 需要非空数组"),
    ({"$nor": []}, "$nor 需要非空数组"),
    ({"age": {"$not": {}}}, '$not 需要非空条件（字段 t."age"），拒绝静默丢弃该条件'),
    ({"name": {"$regex": "a", "$options": "ig"}},
     '$regex 的 $options 含后端 sqlite 无法表达的 flags（g）（字段 t."name"），拒绝静默忽略该修饰符'),
    ({"meta.o": {"$eq": {"k": 1}}},
     '对象字段路径 "meta.o" 只能与数字、字符串、布尔值或 null 比较（数组 / 对象取值在 SQL 侧无法按 '
     'MongoDB 语义翻译），拒绝静默丢弃该条件'),
    ({'meta.q"x': 1},
     'JSON 路径键 "q"x" 含后端 sqlite 路径语法无法表达的字符（双引号或控制字符），拒绝翻译该字段'),
])
@pytest.mark.parametrize("kind", ["find", "countDocuments", "deleteMany", "updateMany"])
def test_degenerate_conditions_are_refused_for_reads_and_writes(reg, f, message, kind):
    cmd = command(kind, "docs", filter=f, update={"$set": {"age": 1}})
    with pytest.raises(RuntimeError) as exc:
        translate(reg, "sqlite", cmd)
    assert str(exc.value) == message


def test_an_empty_element_in_or_and_nor_of_a_write(reg):
    match_all = translate(reg, "sqlite", command("deleteMany", "docs",
                                                 filter={"$or": [{"age": 1}, {}]}))
    assert " WHERE " not in match_all["stmts"][0]["text"]
    match_none = translate(reg, "sqlite", command("deleteMany", "docs",
                                                  filter={"$nor": [{"age": 1}, {}]}))
    assert match_none["stmts"][0]["text"].endswith(" WHERE 0")
