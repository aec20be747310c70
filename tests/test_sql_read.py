"""The SQL read path: dialect_translate of find, findOne and countDocuments commands (exact texts
for MySQL and PostgreSQL, executed on SQLite), the command's namespace as table qualifier, and
the translate entry's dispatch and result frame."""

import pytest

import quillet_py
from sql_support import Table, command, connect, count, find, only_stmt, registry, run_read, translate

USER = {
    "name": "User",
    "timestamps": False,
    "fields": {
        "name": "string",
        "age": "int",
        "score": "float",
        "active": "boolean",
        "profile": "object",
        "tags": "array",
    },
    "relations": {"posts": {"model": "Post", "foreignField": "authorId"}},
    "computes": {"label": {"fn": True, "depends": ["name"]}},
}
POST = {
    "name": "Post",
    "collection": "posts",
    "timestamps": False,
    "fields": {"title": "string", "authorId": "string"},
}
TENANT = {"name": "Ledger", "namespace": "acct", "timestamps": False, "fields": {"total": "int"}}

DOCS = [
    {"_id": "u1", "name": "ann", "age": 30, "score": 1.5, "active": True,
     "profile": {"city": "Oslo", "zip": "0150"}, "tags": ["a", "b"]},
    {"_id": "u2", "name": "bob", "age": None, "active": False, "tags": []},
    {"_id": "u3", "name": "cy", "age": 41, "score": 9.25, "profile": {"city": "Rome"}},
    {"_id": "u4", "age": 17, "tags": ["b"]},
]

FIELDS = 't."active", t."age", t."name", t."profile", t."score", t."tags"'
ALL_ITEMS = 't."_id", ' + FIELDS + ", t.__present AS __present"


@pytest.fixture(scope="module")
def reg():
    return registry(USER, POST, TENANT)


@pytest.fixture
def db(reg):
    conn = connect()
    Table(conn, USER).insert(*DOCS)
    return conn


def select_list(text):
    return text[len("SELECT "):text.index(" FROM ")]


def shape_of(stmt):
    return [(c["alias"], c["path"], c["bool"], c["json"]) for c in stmt["rowShape"]["columns"]]


# --- find: select list and row shape ------------------------------------------------------------


@pytest.mark.parametrize(
    "backend,text",
    [
        ("mysql", "SELECT t.`_id`, t.`active`, t.`age`, t.`name`, t.`profile`, t.`score`, "
                  "t.`tags`, t.__present AS __present FROM `User` t"),
        ("postgres", f'SELECT {ALL_ITEMS} FROM "User" t'),
        ("sqlite", f'SELECT {ALL_ITEMS} FROM "User" t'),
    ],
)
def test_find_without_projection_selects_every_declared_field(reg, backend, text):
    stmt = only_stmt(reg, backend, find("User"))
    assert stmt["text"] == text
    assert stmt["params"] == [] and stmt["returning"] == [] and stmt["isWrite"] is False
    assert stmt["rowShape"]["present"] == "__present"
    assert shape_of(stmt) == [
        ("_id", ["_id"], False, False),
        ("active", ["active"], True, False),
        ("age", ["age"], False, False),
        ("name", ["name"], False, False),
        ("profile", ["profile"], False, True),
        ("score", ["score"], False, False),
        ("tags", ["tags"], False, True),
    ]


def test_missing_filter_and_projection_keys(reg):
    cmd = {"kind": "find", "collection": "User"}
    assert only_stmt(reg, "sqlite", cmd)["text"] == f'SELECT {ALL_ITEMS} FROM "User" t'


@pytest.mark.parametrize(
    "projection,items",
    [
        ({"name": 1}, 't."_id", t."name"'),
        ({"_id": 0, "name": 1}, 't."name"'),
        ({"_id": False, "name": 1}, 't."name"'),
        ({"_id": 0.0, "name": 1}, 't."_id", t."name"'),
        # A name the model does not declare (field names are case-sensitive) has no column.
        ({"Name": 1, "_id": 1}, 't."_id"'),
        ({"name": 1.0}, 't."_id", ' + FIELDS),
        ({"_id": 0}, FIELDS),
        ({"label": 1, "name": 1}, 't."_id", t."name"'),
        ({"label": 1}, 't."_id"'),
        ({"_id": 1}, 't."_id"'),
        ({"posts": 1}, 't."_id", t."posts"'),
        ({"name": True, "age": -1, "tags": "yes"}, 't."_id", t."age", t."name"'),
    ],
)
def test_projection_decides_the_select_list(reg, projection, items):
    stmt = only_stmt(reg, "sqlite", find("User", projection=projection))
    assert select_list(stmt["text"]) == items + ", t.__present AS __present"
    assert [c["alias"] for c in stmt["rowShape"]["columns"]] == [
        i.split(".", 1)[1].strip('"') for i in items.split(", ")
    ]


@pytest.mark.parametrize(
    "backend,value,objects",
    [
        ("mysql", "JSON_EXTRACT(t.`profile`, '$.city')",
         "CASE WHEN JSON_TYPE(JSON_EXTRACT(t.`profile`, '$')) = 'OBJECT' THEN '~1' END"),
        ("postgres", '(t."profile" #> \'{city}\')::text',
         'CASE WHEN jsonb_typeof(t."profile" #> \'{}\') = \'object\' THEN \'~1\' END'),
        ("sqlite", 'CASE json_type(t."profile", \'$.city\') WHEN \'true\' THEN \'true\' '
                   'WHEN \'false\' THEN \'false\' WHEN \'null\' THEN \'null\' WHEN \'text\' '
                   'THEN json_quote(json_extract(t."profile", \'$.city\')) ELSE '
                   'json_extract(t."profile", \'$.city\') END',
         'CASE WHEN json_type(t."profile", \'$\') = \'object\' THEN \'~1\' END'),
    ],
)
def test_projected_object_path_reads_inside_the_json_column(reg, backend, value, objects):
    # The value at the path comes back as JSON text, decoded with its JSON type; a missing path
    # says how many levels on its way hold objects ("~1": the column does), so restoration makes
    # only those.
    stmt = only_stmt(reg, backend, find("User", projection={"profile.city": 1}))
    q = (lambda n: f"`{n}`") if backend == "mysql" else (lambda n: f'"{n}"')
    item = f"COALESCE({value}, {objects}) AS {q('profile_city')}"
    assert stmt["text"].startswith(f"SELECT t.{q('_id')}, {item}, t.__present AS __present FROM")
    assert shape_of(stmt)[1] == ("profile_city", ["profile", "city"], False, True)


def test_find_one_reads_one_row(reg):
    f = {"age": {"$gte": 18}}
    one = only_stmt(reg, "postgres", command("findOne", "User", filter=f, projection={"_id": 1}))
    many = only_stmt(reg, "postgres", find("User", f, {"_id": 1}))
    assert many["text"] == ('SELECT t."_id", t.__present AS __present FROM "User" t '
                            'WHERE t."age" >= $1')
    # The existence probe is a findOne of `_id`: one row answers it.
    assert one["text"] == many["text"] + " LIMIT 1"
    assert one["params"] == many["params"] == [18]
    assert one["rowShape"] == many["rowShape"]


def test_find_one_runs_on_sqlite(reg, db):
    out = run_read(reg, db, command("findOne", "User", filter={"age": {"$gt": 0}},
                                    projection={"_id": 1}))
    assert len(out) == 1 and set(out[0]) == {"_id"}


@pytest.mark.parametrize(
    "backend,text",
    [
        ("mysql", "SELECT t.`_id`, t.__present AS __present FROM `User` t WHERE "
                  "((t.`age` > ? OR t.`score` < ?) AND t.`name` = ?)"),
        ("postgres", 'SELECT t."_id", t.__present AS __present FROM "User" t WHERE '
                     '((t."age" > $1 OR t."score" < CAST($2 AS double precision)) AND t."name" = $3)'),
    ],
)
def test_filter_placeholders_follow_the_backend(reg, backend, text):
    f = {"name": "ann", "$or": [{"age": {"$gt": 20}}, {"score": {"$lt": 2.5}}]}
    stmt = only_stmt(reg, backend, find("User", f, {"_id": 1}))
    assert stmt["text"] == text
    assert stmt["params"] == [20, 2.5, "ann"]


# --- countDocuments -------------------------------------------------------------------------


@pytest.mark.parametrize("f", [{}, None])
@pytest.mark.parametrize(
    "backend,table", [("mysql", "`User`"), ("postgres", '"User"'), ("sqlite", '"User"')]
)
def test_count_without_condition(reg, backend, table, f):
    stmt = only_stmt(reg, backend, command("countDocuments", "User", filter=f))
    count_alias = table[0] + "count" + table[0]
    assert stmt["text"] == f"SELECT COUNT(*) AS {count_alias} FROM {table} t"
    assert stmt["params"] == []
    assert stmt["rowShape"] == {"present": "", "columns": [{
        "alias": "count", "path": ["count"], "always": True, "isArray": False, "one": False,
        "ones": [], "subShape": None, "bool": False, "json": False}]}
    assert stmt["isWrite"] is False and stmt["returning"] == []


def test_count_with_condition_on_postgres(reg):
    stmt = only_stmt(reg, "postgres", count("User", {"age": {"$in": [1, 2]}}))
    assert stmt["text"] == 'SELECT COUNT(*) AS "count" FROM "User" t WHERE t."age" IN ($1, $2)'
    assert stmt["params"] == [1, 2]


@pytest.mark.parametrize(
    "f,expected",
    [({}, 4), ({"age": {"$gt": 20}}, 2), ({"age": None}, 1), ({"age": {"$exists": False}}, 0),
     ({"tags": "b"}, 2), ({"profile.city": "Rome"}, 1), ({"active": True}, 1)],
)
def test_count_runs_on_sqlite(reg, db, f, expected):
    stmt = only_stmt(reg, "sqlite", count("User", f))
    assert db.execute(stmt["text"], stmt["params"]).fetchone()[0] == expected
    # Restored, the one row is the count.
    assert run_read(reg, db, count("User", f)) == [{"count": expected}]


# --- namespace ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "collection,namespace,table",
    [
        ("User", "tenant_a", '"tenant_a"."User"'),
        ("User", None, '"User"'),
        ("Ledger", None, '"acct"."Ledger"'),
        ("Ledger", "", '"Ledger"'),
        ("Ledger", "acct", '"acct"."Ledger"'),
        ("Ledger", "other", '"other"."Ledger"'),
        ("User", 'we"ird', '"we""ird"."User"'),
    ],
)
def test_command_namespace_qualifies_the_table(reg, collection, namespace, table):
    for cmd in (count(collection, namespace=namespace),
                find(collection, projection={"_id": 1}, namespace=namespace)):
        assert only_stmt(reg, "postgres", cmd)["text"].split(" FROM ")[1] == f"{table} t"


def test_unlocated_commands_are_refused(reg):
    with pytest.raises(RuntimeError) as exc:
        translate(reg, "sqlite", find("Nope", source="main", namespace="x"))
    assert str(exc.value) == 'Schema 未定位（source = main, namespace = Some("x"), collection = Nope）'


# --- end to end on SQLite -------------------------------------------------------------------


@pytest.mark.parametrize(
    "f,ids",
    [
        ({}, ["u1", "u2", "u3", "u4"]),
        ({"age": None}, ["u2"]),
        ({"age": {"$ne": None}}, ["u1", "u3", "u4"]),
        ({"age": {"$exists": False}}, []),
        ({"score": {"$exists": False}}, ["u2", "u4"]),
        ({"name": {"$regex": "^[ab]"}}, ["u1", "u2"]),
        ({"$nor": [{"age": {"$lt": 20}}, {"name": "bob"}]}, ["u1", "u3"]),
        ({"tags": ["a", "b"]}, ["u1"]),
        ({"tags": {"$ne": "b"}}, ["u2", "u3"]),
        ({"profile.city": {"$in": ["Rome", "Paris"]}}, ["u3"]),
        ({"_id": {"$nin": ["u1", "u4"]}}, ["u2", "u3"]),
    ],
)
def test_find_runs_on_sqlite(reg, db, f, ids):
    docs = run_read(reg, db, find("User", f, {"_id": 1}))
    assert [d["_id"] for d in docs] == ids


def test_documents_come_back_as_stored(reg, db):
    docs = run_read(reg, db, find("User"))
    assert docs == [
        {"_id": "u1", "name": "ann", "age": 30, "score": 1.5, "active": True,
         "profile": {"city": "Oslo", "zip": "0150"}, "tags": ["a", "b"]},
        # A stored null stays a null; keys the document never had stay absent.
        {"_id": "u2", "name": "bob", "age": None, "active": False, "tags": []},
        {"_id": "u3", "name": "cy", "age": 41, "score": 9.25, "profile": {"city": "Rome"}},
        {"_id": "u4", "age": 17, "tags": ["b"]},
    ]


def test_projected_paths_come_back_nested(reg, db):
    docs = run_read(reg, db, find("User", {"age": {"$gt": 20}}, {"profile.city": 1, "_id": 0}))
    assert docs == [{"profile": {"city": "Oslo"}}, {"profile": {"city": "Rome"}}]


def test_warnings_reach_the_result(reg, db):
    out = translate(reg, "sqlite", find("User", {"name": {"$options": "i"}}))
    assert out["warnings"] == [
        '$options 出现在没有 $regex 的条件中（字段 t."name"），该修饰符无法生效'
    ]
    assert out["unsupported"] == []


def test_filter_refusals_pass_through(reg):
    with pytest.raises(RuntimeError) as exc:
        translate(reg, "mysql", find("User", {"$where": "1"}))
    assert str(exc.value) == "不支持的过滤条件操作符: $where（SQL 侧无法安全翻译，拒绝静默丢弃）"
    with pytest.raises(RuntimeError) as exc:
        translate(reg, "mysql", count("User", [1]))
    assert str(exc.value) == "filter 必须是对象或 null，收到 array（拒绝静默按「无过滤」处理）"


WILD = {"name": "Wild", "timestamps": False,
        "fields": {"a_b": "string", "axb": "string", "p%q": "string", "pxq": "string"}}


@pytest.mark.parametrize(
    "f,ids",
    [
        ({"a_b": {"$exists": True}}, ["w2"]),
        ({"a_b": {"$exists": False}}, ["w1", "w3"]),
        ({"p%q": {"$exists": False}}, ["w1", "w3"]),
        ({"axb": {"$exists": True}}, ["w1"]),
    ],
)
def test_presence_of_keys_holding_like_wildcards_is_exact(f, ids):
    reg = registry(WILD)
    conn = connect()
    Table(conn, WILD).insert({"_id": "w1", "axb": None, "pxq": "1"},
                             {"_id": "w2", "a_b": None, "p%q": "2"}, {"_id": "w3"})
    assert [d["_id"] for d in run_read(reg, conn, find("Wild", f, {"_id": 1}))] == ids


def test_hostile_names_stay_identifiers(reg, db):
    # A projection key is outside input: it may only ever name a declared column, and this one
    # names none, so the statement leaves it out.
    stmt = only_stmt(reg, "sqlite", find("User", projection={'x" FROM "User"; --': 1}))
    assert 'x"' not in stmt["text"]
    db.execute(stmt["text"], stmt["params"])


# --- the translate entry --------------------------------------------------------------------


@pytest.mark.parametrize(
    "given,canonical",
    [("mysql", "mysql"), ("MySQL", "mysql"), ("pg", "postgres"), ("PostgreSQL", "postgres"),
     ("postgres", "postgres"), ("SQLITE", "sqlite")],
)
def test_backend_comes_back_canonical(reg, given, canonical):
    out = translate(reg, given, count("User"))
    assert sorted(out) == ["backend", "stmts", "unsupported", "warnings"]
    assert out["backend"] == canonical


@pytest.mark.parametrize(
    "cmd,kind",
    [
        (None, ""),
        ({}, ""),
        ([], ""),
        ({"kind": 5, "collection": "User"}, ""),
        ({"kind": "FIND", "collection": "User"}, "FIND"),
        ({"kind": "find ", "collection": "User"}, "find "),
        ({"kind": "replaceOne", "collection": "User"}, "replaceOne"),
    ],
)
def test_unknown_kinds_are_refused(reg, cmd, kind):
    with pytest.raises(RuntimeError) as exc:
        translate(reg, "mysql", cmd)
    assert str(exc.value) == "translate: 未支持的命令 kind = " + kind


def test_backend_is_checked_before_the_command(reg):
    with pytest.raises(RuntimeError) as exc:
        reg.dialect_translate("oracle", {"bad": object()})
    assert str(exc.value) == "不支持的后端: oracle"
    with pytest.raises(RuntimeError) as exc:
        reg.dialect_translate(" mysql", count("User"))
    assert str(exc.value) == "不支持的后端:  mysql"
    with pytest.raises(TypeError):
        reg.dialect_translate("mysql", {"bad": object()})
    with pytest.raises(TypeError, match="backend"):
        reg.dialect_translate(1, count("User"))
    with pytest.raises(TypeError):
        reg.dialect_translate("mysql")


def test_sql_methods_register_in_order():
    sql = ["dialect_translate", "restore_rows", "schema_from_rows", "merge_schema",
           "raw_stmt_compile"]
    assert [n for n in vars(quillet_py.Registry) if n in sql] == sql
    assert quillet_py.Registry.dialect_translate.__text_signature__ == "($self, backend, cmd)"
    assert quillet_py.Registry.restore_rows.__text_signature__ == "($self, shape, rows)"


def test_write_kinds_report_no_compromises(reg):
    out = translate(reg, "sqlite", command("deleteMany", "User", filter={"age": 1}))
    assert out["warnings"] == [] and out["unsupported"] == []
    assert [s["isWrite"] for s in out["stmts"]] == [True]


def test_find_one_and_update_on_mysql_writes_then_reads_back(reg):
    out = translate(reg, "mysql", command("findOneAndUpdate", "User", filter={"_id": "u1"},
                                          update={"$set": {"name": "z"}},
                                          options={"returnDocument": "after"}))
    # The chosen row's id, the update by it, the read-back by it.
    assert [s["isWrite"] for s in out["stmts"]] == [True, True, False]
    assert [s["text"].split()[0] for s in out["stmts"]] == ["SET", "UPDATE", "SELECT"]


def test_aggregate_commands_are_located_first(reg):
    with pytest.raises(RuntimeError) as exc:
        translate(reg, "sqlite", command("aggregate", "Nope", pipeline=[]))
    assert str(exc.value) == "Schema 未定位（source = default, namespace = None, collection = Nope）"


def test_plan_commands_translate_and_run(reg, db):
    # The planner's own command documents go through unchanged.
    plan = reg.plan_query("User(condition: $c) { name age }", {"c": {"age": {"$gt": 20}}})
    assert plan["mode"] == "find"
    docs = run_read(reg, db, plan["commands"][0])
    assert docs == [{"_id": "u1", "name": "ann", "age": 30}, {"_id": "u3", "name": "cy", "age": 41}]
    exists = reg.plan_exists("User", {"name": "bob"})
    assert exists["kind"] == "findOne"
    assert run_read(reg, db, exists) == [{"_id": "u2"}]
