"""Aggregate plans on a SQL source: real plans from plan_query (relation predicates, relation
joins with paging, aggregate computed columns, two-phase reads, group queries) translated for
SQLite, run through sqlite3 on tables filled the way the write translation stores documents, folded
back with restore_rows and compared with what the same commands give on MongoDB (mongomock).
MySQL and PostgreSQL cannot run here: their texts are checked as exact strings."""

import json
import sqlite3

import pytest

import quillet_py
from pipeline_support import expand_dots, new_db, run_pipeline

N = {"$count": "*"}

SCHEMAS = [
    {"name": "Customer", "collection": "customers", "timestamps": False,
     "fields": {"_id": "string", "name": "string", "age": "int", "vip": "boolean",
                "tags": "array", "meta": "object"},
     "relations": {"orders": {"model": "Order", "foreignField": "customerId"},
                   "profile": {"model": "Profile", "type": "one", "foreignField": "customerId"}},
     "computes": {"orderCount": {"agg": {"$count": "orders"}},
                  "spent": {"agg": {"$sum": "orders.amount"}}}},
    {"name": "Order", "collection": "orders", "timestamps": False,
     "fields": {"customerId": "string", "productId": "string", "amount": "int",
                "status": "string"},
     "relations": {"customer": {"model": "Customer", "type": "one", "localField": "customerId",
                                "foreignField": "_id"},
                   "product": {"model": "Product", "type": "one", "localField": "productId",
                               "foreignField": "_id"},
                   "items": {"model": "Item", "foreignField": "orderId"}}},
    {"name": "Item", "collection": "items", "timestamps": False,
     "fields": {"orderId": "string", "sku": "string", "qty": "int"}},
    {"name": "Product", "collection": "products", "timestamps": False,
     "fields": {"name": "string"}},
    {"name": "Profile", "collection": "profiles", "namespace": "crm", "timestamps": False,
     "fields": {"customerId": "string", "bio": "string"}},
]

DATA = {
    "Customer": [
        {"_id": "c1", "name": "a", "age": 30, "vip": True, "tags": ["x", "y"],
         "meta": {"city": "Rome", "zip": "1"}},
        {"_id": "c2", "name": "b", "age": None, "vip": False, "tags": []},
        {"_id": "c3", "name": "c"},
        {"_id": "c4", "name": "d", "age": 41, "vip": True},
    ],
    "Order": [
        {"_id": "o1", "customerId": "c1", "productId": "p1", "amount": 5, "status": "paid"},
        {"_id": "o2", "customerId": "c1", "productId": "p2", "amount": 7, "status": "open"},
        {"_id": "o3", "customerId": "c1", "productId": "p2", "amount": 1, "status": "paid"},
        {"_id": "o4", "customerId": "c2", "productId": "p1", "amount": 9, "status": "open"},
        {"_id": "o5", "customerId": "c4", "amount": 3, "status": "paid"},
    ],
    "Item": [
        {"_id": "i1", "orderId": "o1", "sku": "A", "qty": 2},
        {"_id": "i2", "orderId": "o1", "sku": "B", "qty": 1},
        {"_id": "i3", "orderId": "o2", "sku": "A", "qty": 5},
        {"_id": "i4", "orderId": "o4", "sku": "C", "qty": 1},
    ],
    "Product": [{"_id": "p1", "name": "pen"}, {"_id": "p2", "name": "ink"}],
    "Profile": [{"_id": "f1", "customerId": "c1", "bio": "hi"},
                {"_id": "f2", "customerId": "c4"}],
}

BY_NAME = {s["name"]: s for s in SCHEMAS}
ONE_RELATIONS = {"profile", "customer", "product"}


@pytest.fixture(scope="module")
def reg():
    reg = quillet_py.Registry()
    for s in SCHEMAS:
        reg.register(s)
    return reg


# ---- the two databases --------------------------------------------------------------------------


def field_types(schema):
    return {name: (f if isinstance(f, str) else f["type"]) for name, f in schema["fields"].items()}


def store(value, type_word):
    if value is not None and type_word in ("array", "object"):
        return json.dumps(value, separators=(",", ":"), sort_keys=True)
    return value


def sqlite_db(data):
    """One table per model as the write translation keeps it: `_id`, one column per declared
    field (JSON text for array and object fields) and the present list."""
    conn = sqlite3.connect(":memory:")
    conn.execute("ATTACH DATABASE ':memory:' AS crm")
    for name, schema in BY_NAME.items():
        types = field_types(schema)
        cols = ["_id"] + [f for f in types if f != "_id"]
        ns = schema.get("namespace")
        table = (f'"{ns}".' if ns else "") + f'"{schema["collection"]}"'
        conn.execute(f"CREATE TABLE {table} ({', '.join(f'{c!r}' for c in cols)}, __present)")
        for doc in data.get(name, []):
            present = "," + "".join(k + "," for k in sorted(doc) if k == "_id" or k in types)
            values = [store(doc.get(c), types.get(c)) for c in cols] + [present]
            conn.execute(f"INSERT INTO {table} VALUES ({', '.join('?' * len(values))})", values)
    return conn


def mongo_db(data):
    db = new_db()
    for name, docs in data.items():
        if docs:
            db[BY_NAME[name]["collection"]].insert_many([dict(d) for d in docs])
    return db


@pytest.fixture(scope="module")
def dbs():
    return sqlite_db(DATA), mongo_db(DATA)


def run_sql(reg, conn, cmd):
    out = reg.dialect_translate("sqlite", cmd)
    (stmt,) = out["stmts"]
    cur = conn.execute(stmt["text"], stmt["params"])
    names = [d[0] for d in cur.description]
    rows = [dict(zip(names, row)) for row in cur.fetchall()]
    return reg.restore_rows(stmt["rowShape"], rows)


def run_mongo(db, cmd):
    return run_pipeline(db, cmd["collection"], cmd["pipeline"])


def norm(value, depth=0):
    """Related documents in `_id` order (SQL joins return them in no set order); a missing "one"
    relation as absent (MongoDB's `$unwind` drops the key, restoration writes null); and null
    fields of related documents as absent (restoration reads the present list of the root row
    only, so a related document keeps no null field)."""
    if isinstance(value, list):
        items = [norm(v, depth) for v in value]
        if all(isinstance(v, dict) and "_id" in v for v in items):
            items.sort(key=lambda v: str(v["_id"]))
        return items
    if isinstance(value, dict):
        return {k: norm(v, depth + 1) for k, v in value.items()
                if not (v is None and (k in ONE_RELATIONS or depth > 0))}
    return value


def plan(reg, gql, **params):
    p = reg.plan_query(gql, params)
    assert p["mode"] == "aggregate", p
    (cmd,) = p["commands"]
    return cmd


def both(reg, dbs, gql, **params):
    cmd = plan(reg, gql, **params)
    conn, db = dbs
    return run_sql(reg, conn, cmd), run_mongo(db, cmd)


# ---- relation predicates ------------------------------------------------------------------------


@pytest.mark.parametrize("condition, ids", [
    ({"orders": {"$count": {"$gte": 2}}}, ["c1"]),
    ({"orders": {"$sum": {"$of": "amount", "$gt": 8}}}, ["c1", "c2"]),
    ({"orders": {"$avg": {"$of": "amount", "$lt": 5}}, "age": {"$gte": 30}}, ["c1", "c4"]),
    ({"orders": {"filter": {"status": "paid"}, "agg": {"t": {"$sum": "amount"}},
                 "having": {"t": 6}}}, ["c1"]),
    ({"orders": {"$filter": {"product.name": "pen"}, "$exists": True}}, ["c1", "c2"]),
    ({"orders": {"status": "open", "product.name": "ink"}}, ["c1"]),
    ({"orders": {"$filter": {"items.sku": "A", "items.qty": {"$gte": 2}}, "$exists": True}},
     ["c1"]),
    ({"orders": {"$exists": False}}, ["c3"]),
    ({"orders": {"$count": {"$lt": 2}}}, ["c2", "c4"]),
    ({"$not": {"orders": {"$count": {"$gte": 2}}}}, ["c2", "c3", "c4"]),
    ({"$or": [{"orders": {"$exists": False}}, {"vip": True}]}, ["c1", "c3", "c4"]),
])
def test_predicates_select_the_same_documents(reg, dbs, condition, ids):
    sql, mongo = both(reg, dbs, "Customer(condition: $c, sort: $s) { name age vip tags meta }",
                      c=condition, s={"_id": 1})
    assert [d["_id"] for d in sql] == ids
    assert sql == mongo


def test_predicate_statement_texts_for_mysql_and_postgres(reg):
    cmd = plan(reg, "Customer(condition: $c) { name }",
               c={"name": {"$ne": "z"},
                  "orders": {"filter": {"status": "paid", "product.name": "pen"},
                             "agg": {"t": {"$sum": "amount"}}, "having": {"t": {"$gt": 2}}}})
    my = reg.dialect_translate("mysql", cmd)["stmts"][0]
    assert my["text"] == (
        "SELECT t.`_id`, t.`name`, t.__present AS __present FROM `customers` t WHERE "
        "(EXISTS (SELECT 1 FROM `orders` c WHERE c.`customerId` = t.`_id` AND c.`status` = ? "
        "AND EXISTS (SELECT 1 FROM `products` n0 WHERE n0.`_id` = c.`productId` AND "
        "n0.`name` = ?) GROUP BY c.`customerId` HAVING COALESCE(SUM(c.`amount`), 0) > ?) "
        "AND (t.`name` = ?) IS NOT TRUE)")
    assert my["params"] == ["paid", "pen", 2, "z"]
    pg = reg.dialect_translate("postgres", cmd)["stmts"][0]
    assert pg["text"] == (
        'SELECT t."_id", t."name", t.__present AS __present FROM "customers" t WHERE '
        '(EXISTS (SELECT 1 FROM "orders" c WHERE c."customerId" = t."_id" AND c."status" = $1 '
        'AND EXISTS (SELECT 1 FROM "products" n0 WHERE n0."_id" = c."productId" AND '
        'n0."name" = $2) GROUP BY c."customerId" HAVING COALESCE(SUM(c."amount"), 0) > $3) '
        'AND (t."name" = $4) IS NOT TRUE)')


# ---- relation joins and aggregate computed columns ----------------------------------------------


@pytest.mark.parametrize("gql, params", [
    ("Customer(sort: $s) { name vip tags orderCount spent "
     "orders { amount status customerId productId } profile { bio customerId } }",
     {"s": {"name": -1}}),
    ("Order(sort: $s, condition: $c) { amount status "
     "items { sku qty orderId } product { name } customer { name age vip } }",
     {"s": {"amount": 1}, "c": {"amount": {"$gte": 3}}}),
    # A one relation sorted by a dotted key stays one statement with the root paging in it.
    ("Order(sort: $s, limit: $l) { amount customer { name age vip } }",
     {"s": {"customer.name": 1, "amount": -1}, "l": 3}),
    # Nested relations: orders, each with its items.
    ("Customer(sort: $s) { name orders { amount status customerId productId "
     "items { sku qty orderId } } }", {"s": {"_id": 1}}),
])
def test_joined_documents_match_mongodb(reg, dbs, gql, params):
    sql, mongo = both(reg, dbs, gql, **params)
    assert [d["_id"] for d in sql] == [d["_id"] for d in mongo]
    assert norm(sql) == norm(mongo)


def test_paged_relation_keeps_each_parents_page(reg, dbs):
    sql, mongo = both(reg, dbs, "Customer(sort: $s) { name "
                      "orders(sort: $os, skip: $k, limit: $l) { amount status customerId productId } }",
                      s={"_id": 1}, os={"amount": -1}, k=1, l=1)
    assert norm(sql) == norm(mongo)
    assert [o["_id"] for o in sql[0]["orders"]] == ["o1"]  # c1: 7, 5, 1 -> the second


def test_computed_columns_over_no_related_rows(reg, dbs):
    sql, mongo = both(reg, dbs, "Customer(sort: $s) { name orderCount spent }", s={"_id": 1})
    assert sql == mongo
    c3 = sql[2]
    assert c3["orderCount"] == 0 and c3["spent"] is None


def test_two_phase_read_on_sql(reg, dbs):
    conn, db = dbs
    p = reg.plan_query("Customer(sort: $s, skip: $k, limit: $l) { name "
                       "orders { amount status customerId productId } }",
                       {"s": {"name": -1}, "k": 1, "l": 2})
    assert p["mode"] == "two_phase"
    phase1, phase2 = p["commands"]

    def run(execute):
        ids = [d["_id"] for d in execute(phase1)]
        cmd = json.loads(json.dumps(phase2).replace('"{{phase1.ids}}"', json.dumps(ids)))
        return reg.restore_sort_order(execute(cmd), ids, p["sort"])["items"], ids

    sql, sql_ids = run(lambda cmd: run_sql(reg, conn, cmd))
    mongo, mongo_ids = run(lambda cmd: run_mongo(db, cmd))
    assert sql_ids == mongo_ids == ["c3", "c2"]
    assert norm(sql) == norm(mongo)


# ---- group queries ------------------------------------------------------------------------------


@pytest.mark.parametrize("gql, params", [
    ("Order(group: $g, sort: $s) { status n total }",
     {"g": {"by": ["status"], "agg": {"n": N, "total": {"$sum": "amount"}}}, "s": {"status": 1}}),
    ("Order(group: $g, condition: $c, having: $h, sort: $s, skip: $k, limit: $l) "
     "{ customerId n avg }",
     {"g": {"by": ["customerId"], "agg": {"n": N, "avg": {"$avg": "amount"}}},
      "c": {"amount": {"$gt": 1}}, "h": {"n": {"$gte": 1}}, "s": {"avg": -1},
      "k": 1, "l": 2}),
    ("Order(group: $g, sort: $s) { customer.name status n top }",
     {"g": {"by": ["customer.name", "status"], "agg": {"n": N, "top": {"$max": "amount"}}},
      "s": {"customer.name": 1, "status": 1}}),
    ("Order(group: $g) { n withProduct low }",
     {"g": {"agg": {"n": N, "withProduct": {"$count": "productId"},
                    "low": {"$min": "amount"}}}}),
    ("Customer(group: $g, sort: $s) { vip n }",
     {"g": {"by": ["vip"], "agg": {"n": N}}, "s": {"vip": 1}}),
])
def test_group_rows_match_mongodb(reg, dbs, gql, params):
    sql, mongo = both(reg, dbs, gql, **params)
    assert sql == [expand_dots(d) for d in mongo]


@pytest.mark.parametrize("gql, key", [
    ("Customer(group: $g, sort: $s) { vip n }", "vip"),
    ("Order(group: $g, sort: $s) { customer.vip n }", "customer.vip"),
])
def test_boolean_group_keys_come_back_as_booleans(reg, dbs, gql, key):
    # SQLite stores booleans as 0/1, and 1 == True in Python: compare the types as well.
    sql, mongo = both(reg, dbs, gql, g={"by": [key], "agg": {"n": N}}, s={key: 1})
    assert sql == [expand_dots(d) for d in mongo]

    def keys(docs):
        out = []
        for d in docs:
            for part in key.split("."):
                d = d[part]
            out.append(d)
        return out

    assert [type(v) for v in keys(sql)] == [type(v) for v in keys(map(expand_dots, mongo))]


def test_whole_table_group_over_an_empty_table_answers_one_row(reg):
    empty = {**DATA, "Order": []}
    cmd = plan(reg, "Order(group: $g) { n total }",
               g={"agg": {"n": N, "total": {"$sum": "amount"}}})
    # The fallback row the group stages spell out for MongoDB (mongomock groups an empty input
    # into a row of its own and so cannot stand in here).
    assert cmd["pipeline"][2]["$replaceRoot"]["newRoot"]["$ifNull"][1] == {
        "_id": None, "n": 0, "total": None}
    assert run_sql(reg, sqlite_db(empty), cmd) == [{"n": 0, "total": None}]


def test_group_statement_texts_for_mysql_and_postgres(reg):
    cmd = plan(reg, "Order(group: $g, condition: $c, having: $h, sort: $s, skip: $k) "
                    "{ customer.name n }",
               g={"by": ["customer.name"], "agg": {"n": N, "avg": {"$avg": "amount"}}},
               c={"status": "paid"}, h={"avg": {"$gt": 2.5}}, s={"n": -1}, k=5)
    my = reg.dialect_translate("mysql", cmd)
    assert my["stmts"][0]["text"] == (
        "SELECT `g_customer`.`name` AS `b0`, COUNT(*) AS `a1` FROM `orders` t LEFT JOIN "
        "`customers` `g_customer` ON `g_customer`.`_id` = t.`customerId` WHERE t.`status` = ? "
        "GROUP BY `g_customer`.`name` HAVING CAST(SUM(t.`amount`) AS DOUBLE) / "
        "COUNT(t.`amount`) > ? "
        "ORDER BY COUNT(*) DESC LIMIT 18446744073709551615 OFFSET ?")
    assert my["stmts"][0]["params"] == ["paid", 2.5, 5]
    pg = reg.dialect_translate("postgres", cmd)["stmts"][0]
    assert pg["text"] == (
        'SELECT "g_customer"."name" AS "b0", COUNT(*) AS "a1" FROM "orders" t LEFT JOIN '
        '"customers" "g_customer" ON "g_customer"."_id" = t."customerId" WHERE t."status" = $1 '
        'GROUP BY "g_customer"."name" HAVING CAST(SUM(t."amount") AS DOUBLE PRECISION) / '
        'COUNT(t."amount") > CAST($2 AS double precision) ORDER BY COUNT(*) DESC NULLS LAST '
        'OFFSET $3')
    assert pg["rowShape"]["columns"][0]["path"] == ["customer", "name"]


# ---- what SQL refuses or leaves to the host -----------------------------------------------------


def test_page_over_a_many_join_is_refused(reg):
    # Sorting by a dotted key keeps the relation in the paged statement; rows are not documents.
    cmd = plan(reg, "Customer(sort: $s, limit: $l) { name profile { bio } orders { amount } }",
               s={"profile.bio": 1}, l=2)
    with pytest.raises(RuntimeError) as e:
        reg.dialect_translate("sqlite", cmd)
    assert str(e.value) == ("SQL 后端无法在含多值关系 orders 的 JOIN 语句上下推根级 $skip/$limit"
                            "（行数按关联行而非文档计）：拒绝静默截断结果")


def test_unmappable_sort_is_left_to_the_host(reg):
    cmd = plan(reg, "Customer(sort: $s) { name tags }", s={"tags": 1, "name": -1})
    out = reg.dialect_translate("sqlite", cmd)
    assert out["stmts"][0]["text"].endswith(' ORDER BY t."name" DESC')
    assert out["unsupported"] == [{"code": "sortField", "field": "tags",
                                   "reason": "$sort 字段无法映射到有效列，需 Host 侧兜底排序"}]
    assert len(out["warnings"]) == 1


@pytest.mark.parametrize("backend", ["sqlite", "postgres", "mysql"])
def test_negative_limit_is_refused(reg, dbs, backend):
    # SQLite would read LIMIT -1 as no limit and hand back every row.
    cmd = plan(reg, "Customer(sort: $s, limit: $l) { name }", s={"name": 1}, l=-1)
    with pytest.raises(RuntimeError) as raised:
        reg.dialect_translate(backend, cmd)
    assert str(raised.value) == "$limit 不能为负数（实际 -1）：SQLite 会把负数 LIMIT 当作不限行数，拒绝翻译"
