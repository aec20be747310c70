"""SQL schema tools: hand-written SQL compiled with named parameters, schema definitions derived
from catalogue rows, and the overlay of hand-written definitions onto derived ones."""

import sqlite3

import pytest

import quillet_py


@pytest.fixture
def reg():
    return quillet_py.Registry()


def refused(call, *args, **kwargs):
    with pytest.raises(RuntimeError) as exc:
        call(*args, **kwargs)
    return str(exc.value)


# --- raw_stmt_compile -------------------------------------------------------------------------


def run_sqlite(db, stmt):
    return db.execute(stmt["sql"], stmt["params"]).fetchall()


def test_named_statements_execute_on_sqlite(reg):
    db = sqlite3.connect(":memory:")
    create = reg.raw_stmt_compile("sqlite", 'CREATE TABLE "t" (id INTEGER, note TEXT, at TEXT)')
    assert create["isWrite"] is True
    run_sqlite(db, create)
    insert = reg.raw_stmt_compile(
        "sqlite",
        "INSERT INTO t (id, note, at) VALUES (:id, :note, '10:30') -- stamped :later",
        {"id": 1, "note": "it's :note"},
    )
    assert insert == {
        "sql": "INSERT INTO t (id, note, at) VALUES (?, ?, '10:30') -- stamped :later",
        "params": [1, "it's :note"],
        "isWrite": True,
    }
    run_sqlite(db, insert)
    run_sqlite(db, reg.raw_stmt_compile("sqlite", "INSERT INTO t VALUES (?, ?, ?)", [2, "b", "x"]))
    select = reg.raw_stmt_compile(
        "sqlite",
        "  SELECT id, note, ':id' AS lit FROM t WHERE id >= :lo AND id <= :hi OR id = :lo ORDER BY id  ",
        {"lo": 1, "hi": 2},
    )
    assert select["isWrite"] is False
    assert select["params"] == [1, 2, 1]
    assert select["sql"].startswith("  SELECT") and select["sql"].endswith("id  ")
    assert run_sqlite(db, select) == [(1, "it's :note", ":id"), (2, "b", ":id")]


@pytest.mark.parametrize(
    "backend, sql",
    [
        ("postgres", 'SELECT * FROM "t" WHERE a = $1 AND b::text = $2 OR c = $3 /* :d */'),
        ("PG", 'SELECT * FROM "t" WHERE a = $1 AND b::text = $2 OR c = $3 /* :d */'),
        ("mysql", 'SELECT * FROM "t" WHERE a = ? AND b::text = ? OR c = ? /* :d */'),
    ],
)
def test_named_placeholders_per_backend(reg, backend, sql):
    out = reg.raw_stmt_compile(
        backend,
        'SELECT * FROM "t" WHERE a = :a AND b::text = :b OR c = :a /* :d */',
        {"a": {"k": [1]}, "b": None},
    )
    assert out == {"sql": sql, "params": [{"k": [1]}, None, {"k": [1]}], "isWrite": False}


# (text, the row the server returns, the parameters bound) per engine. Each names :a inside the
# backend's literals, quoted names and comments, where it is text, and outside them, where it is
# the parameter: after a PostgreSQL line comment ended by a carriage return, and inside a MySQL
# executable comment, which the server runs. The server's own placeholders stand where they are
# text too, and in a name ("x$1"); MySQL's "?" is left out of its text, which the test's driver
# reads as it formats parameters.
LEXICAL = {
    "postgresql": (
        "SELECT $q$ it is :a $1 $q$ AS x, :a::int AS y, E'it\\'s :a' AS z, 'a\\' AS w, "
        "'$1' AS d, 2 AS x$1, "
        '1 AS "n:a" /* :a /* nested :a */ :a $1 */ -- :a\r, :a::int AS r -- :a $1\n',
        {"x": " it is :a $1 ", "y": 5, "z": "it's :a", "w": "a\\", "d": "$1", "x$1": 2, "n:a": 1,
         "r": 5},
        2,
    ),
    "mysql": (
        "SELECT 'it\\'s :a' AS x, \"q\\\" :a\" AS y, :a AS z, 1 AS `n:a`, 2--:a\n"
        "AS m # :a\r, :a AS r\n, 3 AS x$1 /* :a */ /*! , :a AS e */",
        {"x": "it's :a", "y": 'q" :a', "z": 5, "n:a": 1, "m": 7, "x$1": 3, "e": 5},
        3,
    ),
    "sqlite": (
        "SELECT 'it''s :a' AS x, 'a\\' AS w, :a AS y, 1 AS [n:a], 2 AS `m:a`, 3 AS \"o:a\", "
        "'? @v' AS q, 4 AS [$v], 5 AS x$1 /* :a ?1 */ -- :a\r, :a AS r, #v",
        {"x": "it's :a", "w": "a\\", "y": 5, "n:a": 1, "m:a": 2, "o:a": 3, "q": "? @v", "$v": 4,
         "x$1": 5},
        1,
    ),
}


def test_named_parameters_stay_out_of_each_backends_literals(reg, engine):
    text, row, bound = LEXICAL[engine.name]
    out = reg.raw_stmt_compile(engine.backend, text, {"a": 5})
    assert out["params"] == [5] * bound
    if engine.name == "postgresql":
        import psycopg

        # `$n` texts run as they are through a raw cursor.
        with psycopg.RawCursor(engine.conn) as cur:
            cur.execute(out["sql"], out["params"])
            got = dict(zip([d[0] for d in cur.description], cur.fetchone()))
    else:
        (got,) = engine.execute({"text": out["sql"], "params": out["params"]})
    assert got == row


# (backend, text, the placeholder refused). Beside named parameters, the server's own would be
# bound to nothing or to a named one's value: "SELECT $1, :a" would read 5 twice on PostgreSQL.
@pytest.mark.parametrize("backend, text, mark", [
    ("postgres", "SELECT $1, :a", "$1"),
    ("postgres", "SELECT :a$2", "$2"),
    ("mysql", "SELECT ?, :a", "?"),
    ("mysql", "SELECT :a /*M! , ? */", "?"),
    ("sqlite", "SELECT :a, ?", "?"),
    ("sqlite", "SELECT :a, ?2", "?2"),
    ("sqlite", "SELECT :a, $1, @v", "$1"),
    ("sqlite", "SELECT @v, :a", "@v"),
    ("sqlite", "SELECT :a WHERE #v", "#v"),
])
def test_the_servers_own_placeholders_beside_named_ones_are_refused(reg, backend, text, mark):
    assert refused(reg.raw_stmt_compile, backend, text, {"a": 5}) == (
        f"原生 SQL 命名档（params 为对象）不接受后端自身的占位符 {mark}："
        "它不会按名称绑定 params 中的值（请改用 :name，或以数组按位置传参）")


def test_positional_and_absent_params_leave_the_text_alone(reg):
    text = " UPDATE t SET a = :a WHERE b = $1 "
    assert reg.raw_stmt_compile("postgres", text, [5, "x"]) == {
        "sql": text,
        "params": [5, "x"],
        "isWrite": True,
    }
    assert reg.raw_stmt_compile("postgres", text, ("y",))["params"] == ["y"]
    assert reg.raw_stmt_compile("postgres", text) == {"sql": text, "params": [], "isWrite": True}


@pytest.mark.parametrize(
    "text, given, expected",
    [
        ("SELECT 1", True, True),
        ("DELETE FROM t", False, False),
        ("  (select 1)", None, False),
        ("((select 1))", None, True),
        ("EXPLAIN ANALYZE SELECT 1", None, False),
        ("pragma table_info(t)", None, True),
        ("SELECT 1; DROP TABLE x", None, True),
        ("SELECT 1;", None, False),
        ("WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", None, True),
        ("WITHX", None, True),
        ("SELECT1 FROM t", None, True),
        # The form decides, not the functions called: the host names such writes itself.
        ("SELECT nextval('s')", None, False),
        ("SELECT pg_terminate_backend(1)", None, False),
        ("SELECT nextval('s')", True, True),
    ],
)
def test_write_flag_given_or_inferred(reg, text, given, expected):
    assert reg.raw_stmt_compile("sqlite", text, is_write=given)["isWrite"] is expected


def test_the_compiled_text_is_judged(reg):
    # SQLite reads ":a(…)" as one parameter, but the server runs "?(;DELETE…": two statements.
    text = "SELECT 1 WHERE 0 = :a(;DELETE/**/FROM/**/t;--)"
    assert reg.raw_stmt_compile("sqlite", text)["isWrite"] is False
    assert reg.raw_stmt_compile("sqlite", text, {"a": 0}) == {
        "sql": "SELECT 1 WHERE 0 = ?(;DELETE/**/FROM/**/t;--)",
        "params": [0],
        "isWrite": True,
    }


# (text, judged a write on postgres, mysql, sqlite). Each text is read by its server's lexical
# rules; where servers of one backend read it otherwise (MySQL and MariaDB, or a setting), the
# safe reading wins.
JUDGED_PER_BACKEND = [
    # Reads that stay reads.
    ("SELECT '-- \r; DELETE' AS v", False, False, False),
    ("SELECT 1 -- x\r", False, False, False),
    ("SELECT 1 -- ; DELETE FROM t", False, False, False),
    ("SELECT 1 /*m! ; DELETE FROM t; */", False, False, False),
    # Where a line comment ends: PostgreSQL at a carriage return too; MySQL wants a blank or a
    # control character (DEL among them) after "--", and "#" opens one there alone.
    ("SELECT 1 -- \r; DELETE FROM t", True, False, False),
    ("SELECT 1 --\r; DELETE FROM t", True, False, False),
    ("SELECT 1 # x\r; DELETE FROM t", True, False, True),
    ("SELECT 2 --1 '\n; DELETE FROM t; -- '", True, False, True),
    ("SELECT 2 --\x7f '\n; DELETE FROM t; -- '", True, True, True),
    # What MariaDB and MySQL run of an executable comment differs by server and version.
    ("SELECT 1 /*! + 1 */", True, True, True),
    ("SELECT 1 /*!50700 + 1 */", True, True, True),
    ("SELECT 1 /*M! ; DELETE FROM t */", True, True, True),
    ("SELECT 1 /*M!100000 + 1 */", True, True, True),
    ("SELECT 1 /*M! ' */; DELETE FROM t; -- ' */", True, True, True),
    # Block comments nest on PostgreSQL alone.
    ("SELECT 1 /* /* */ ' */ ; DELETE FROM t; -- '", True, False, False),
    ("SELECT 1 /* /* */", True, False, False),
    # SQLite's [names] and "$name(…)" parameters hold quotes and dashes.
    ("SELECT 1 AS [x'] ; DELETE FROM t; -- ']", False, False, True),
    ("SELECT $a(') ; DELETE FROM t; -- '", False, False, True),
    ("SELECT :a(--) ; DELETE FROM t", False, True, True),
    # A backslash escapes in some literals and readings, not in others; dollar quotes.
    ("SELECT E'\\'; DELETE FROM t; -- '", True, True, True),
    ("SELECT 'a\\'; DELETE FROM t; -- '", True, True, True),
    ("SELECT $$;$$", True, True, True),
    ("SELECT a$q$ FROM t", True, True, True),
    # MySQL ends a number before a keyword; EXPLAIN ANALYZE runs what it explains.
    ("SELECT 1.5INTO @v", True, True, True),
    ("SELECT * FROM t WHERE a = 1e0FOR UPDATE", True, True, True),
    ("EXPLAIN ANALYZE CREATE TABLE t2 AS SELECT 1", True, True, True),
    ("EXPLAIN ANALYZE EXECUTE p", True, True, True),
]


@pytest.mark.parametrize("text, postgres, mysql, sqlite", JUDGED_PER_BACKEND)
def test_each_backend_judges_a_text_as_its_server_reads_it(reg, text, postgres, mysql, sqlite):
    got = {b: reg.raw_stmt_compile(b, text)["isWrite"] for b in ("postgres", "mysql", "sqlite")}
    assert got == {"postgres": postgres, "mysql": mysql, "sqlite": sqlite}


# (text, the engines on which running it deletes the row). Each runs as a script, the way a
# host's script runner runs it: a text judged a read never deletes, and the plain reads run.
SCRIPTS = [
    ("SELECT '-- \r; DELETE' AS v", set()),
    ("SELECT 1 -- x\r", set()),
    ("SELECT 1 -- \r; DELETE FROM t", {"postgresql"}),
    ("SELECT 2 --1 '\n; DELETE FROM t; -- '", {"postgresql", "sqlite"}),
    ("SELECT 2 --\x7f '\n; DELETE FROM t; -- '", {"postgresql", "mysql", "sqlite"}),
    ("SELECT 1 /*M! ' */; DELETE FROM t; -- ' */", {"postgresql", "sqlite"}),
    ("SELECT 1 /* /* */ ' */ ; DELETE FROM t; -- '", {"postgresql"}),
    ("SELECT 1 AS [x'] ; DELETE FROM t; -- ']", {"sqlite"}),
    ("SELECT $a(') ; DELETE FROM t; -- '", {"sqlite"}),
]


@pytest.mark.parametrize("text, deletes_on", SCRIPTS)
def test_a_text_judged_a_read_deletes_nothing_on_its_server(reg, engine, text, deletes_on):
    engine.run_script("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1)")
    write = reg.raw_stmt_compile(engine.backend, text)["isWrite"]
    if deletes_on:
        # Some of these are no valid statement on the servers that do not split them there.
        try:
            engine.run_script(text)
        except Exception:
            pass
    else:
        engine.run_script(text)
    deleted = engine.execute({"text": "SELECT count(*) AS n FROM t", "params": []}) == [{"n": 0}]
    assert deleted == (engine.name in deletes_on)
    assert write or not deleted


@pytest.mark.parametrize(
    "text, params, message",
    [
        (" \n\t\u3000", {"a": 1}, "原生 SQL 文本为空"),
        ("", "s", "原生 SQL 文本为空"),
        ("SELECT :a", "a", "原生 SQL params 仅支持数组（位置档）或对象（命名档），收到 string"),
        ("SELECT 1", True, "原生 SQL params 仅支持数组（位置档）或对象（命名档），收到 bool"),
        ("SELECT 1", 1.5, "原生 SQL params 仅支持数组（位置档）或对象（命名档），收到 number"),
        ("SELECT :a, :b, :c", {"a": 1}, "原生 SQL 命名参数 :b 未在 params 中提供"),
        (
            "SELECT :a",
            {"a": 1, "z": 2, "m": 3},
            "原生 SQL params 中存在未使用的命名参数: :m, :z",
        ),
        ("SELECT ':a'", {"a": 1}, "原生 SQL params 中存在未使用的命名参数: :a"),
    ],
)
def test_raw_refusals(reg, text, params, message):
    assert refused(reg.raw_stmt_compile, "sqlite", text, params) == message


def test_raw_argument_errors(reg):
    with pytest.raises(TypeError, match="backend"):
        reg.raw_stmt_compile(1, "SELECT 1")
    with pytest.raises(TypeError, match="text"):
        reg.raw_stmt_compile("sqlite", b"SELECT 1")
    with pytest.raises(TypeError, match="is_write"):
        reg.raw_stmt_compile("sqlite", "SELECT 1", is_write=1)
    with pytest.raises(TypeError, match="不支持的 Python 类型"):
        reg.raw_stmt_compile("sqlite", "SELECT :a", {"a": object()})
    # The backend is checked before the params are converted.
    assert refused(reg.raw_stmt_compile, "Oracle", "SELECT 1", object()) == "不支持的后端: Oracle"


# --- schema_from_rows -------------------------------------------------------------------------


def catalogue_rows(db):
    """What a host reads out of a SQLite catalogue, flattened into catalogue rows."""
    tables = [
        r[0]
        for r in db.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name DESC"
        )
    ]
    columns, fks = [], []
    for t in tables:
        for _cid, name, type_, notnull, _default, pk in db.execute(f'PRAGMA table_info("{t}")'):
            columns.append({"table": t, "name": name, "type": type_, "notnull": notnull, "pk": pk})
        for fk in db.execute(f'PRAGMA foreign_key_list("{t}")'):
            fks.append({"table": t, "column": fk[3], "refTable": fk[2], "refColumn": fk[4]})
    return {"tables": [{"name": t} for t in tables], "columns": columns, "fks": fks, "indexes": []}


def test_definitions_from_a_sqlite_catalogue_register(reg):
    # The present-keys column this system keeps in its tables is not a field of the model.
    db = sqlite3.connect(":memory:")
    db.executescript(
        """
        CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT NOT NULL, active BOOLEAN,
                            born DATE, tags_list TEXT, settings JSON);
        CREATE TABLE orders (_id TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id),
                             total DECIMAL(10, 2), __present TEXT);
        """
    )
    defs = reg.schema_from_rows(catalogue_rows(db), "sqlite")
    assert defs == [
        {
            "name": "orders",
            "collection": "orders",
            "idPrefix": "",
            "timestamps": False,
            "fields": {
                "_id": {"type": "string", "required": True},
                "total": {"type": "number", "required": False},
                "user_id": {"type": "number", "required": True},
            },
            "relations": {
                "users": {
                    "model": "users",
                    "type": "one",
                    "localField": "user_id",
                    "foreignField": "id",
                }
            },
        },
        {
            "name": "users",
            "collection": "users",
            "idPrefix": "",
            "timestamps": False,
            "fields": {
                "_id": {"type": "string", "required": True},
                "active": {"type": "boolean", "required": False},
                "born": {"type": "date", "required": False},
                "name": {"type": "string", "required": True},
                "settings": {"type": "object", "required": False},
                "tags_list": {"type": "array", "required": False},
            },
            "relations": {},
        },
    ]
    for d in defs:
        reg.register(d)
        # "timestamps": false keeps registration from adding createdAt / updatedAt.
        assert reg.readable_fields(d["name"], {"role": "r"}) == sorted(d["fields"])
    assert reg.has("orders") and reg.has("users")


@pytest.mark.parametrize(
    "name, sql_type, word",
    [
        ("settings_object", "TEXT", "object"),
        ("tags_list", "VARCHAR(20)", "array"),
        ("doc", "jsonb", "object"),
        ("shape", "geo_object", "object"),
        ("ids", "integer[] ARRAY", "array"),
        ("meta_list", "JSON", "object"),
        ("flag", "TINYINT(1)", "number"),
        ("p", "POINT", "number"),
        ("span", "INTERVAL", "number"),
        ("x", "double precision", "number"),
        ("ok", "bool", "boolean"),
        ("at", "DATETIME", "date"),
        ("at", "timestamptz", "date"),
        ("t", "TIME", "date"),
        ("s", "BLOB", "string"),
        ("s", None, "string"),
        ("s_LIST", "TEXT", "string"),
    ],
)
def test_type_words(reg, name, sql_type, word):
    col = {"table": "T", "name": name}
    if sql_type is not None:
        col["type"] = sql_type
    [d] = reg.schema_from_rows({"tables": [{"name": "T"}], "columns": [col]}, "mysql")
    assert d["fields"] == {name: {"type": word, "required": False}}


@pytest.mark.parametrize(
    "notnull, required",
    [
        (1, True),
        (-1, True),
        (2**63 - 1, True),
        (0, False),
        (True, False),
        (1.0, False),
        ("1", False),
        (2**63, False),
        (None, False),
    ],
)
def test_notnull_counts_only_as_a_non_zero_integer(reg, notnull, required):
    col = {"table": "T", "name": "a", "notnull": notnull, "pk": notnull if required is False else 0}
    [d] = reg.schema_from_rows({"tables": [{"name": "T"}], "columns": [col]}, "mysql")
    # A flag that does not count keeps the column out of the primary key too.
    assert d["fields"] == {"a": {"type": "string", "required": required}}


def test_primary_key_columns_become_the_id(reg):
    rows = {
        "tables": [{"name": "T"}],
        "columns": [
            {"table": "T", "name": "id", "type": "INTEGER", "pk": 1},
            {"table": "T", "name": "k2", "type": "INTEGER", "pk": 2, "notnull": 0},
            {"table": "T", "name": "a", "type": "TEXT"},
            {"table": "T", "name": "a", "type": "INT", "notnull": 1},
            {"table": "U", "name": "stray"},
            {"name": "orphan"},
        ],
    }
    [d] = reg.schema_from_rows(rows, "postgres")
    # The later column of one name replaces the earlier one.
    assert d["fields"] == {
        "_id": {"type": "string", "required": True},
        "a": {"type": "number", "required": True},
    }


def test_foreign_keys_become_one_relations(reg):
    rows = {
        "tables": [{"name": "T"}],
        "fks": [
            {"table": "T", "column": "a_id", "refTable": "A", "refColumn": "id"},
            {"table": "T", "column": "a2_id", "refTable": "A", "refColumn": "code"},
            {"table": "T", "column": "b_id", "refTable": "B"},
            {"table": "T", "column": "c_id", "refTable": "C", "refColumn": 5},
            {"table": "T", "column": "e_id", "refTable": "E", "refColumn": ""},
            {"table": "T", "column": "r_id", "refTable": "__rev_T"},
            {"table": "T", "column": "", "refTable": "D"},
            {"table": "T", "column": "d_id"},
            {"table": "Other", "column": "x", "refTable": "F"},
        ],
    }
    [d] = reg.schema_from_rows(rows, "sqlite")
    one = lambda model, local, foreign: {  # noqa: E731
        "model": model,
        "type": "one",
        "localField": local,
        "foreignField": foreign,
    }
    # A and B are not listed tables; their relations stand all the same.
    assert d["relations"] == {
        "A": one("A", "a2_id", "code"),
        "B": one("B", "b_id", "_id"),
        "C": one("C", "c_id", "_id"),
        "E": one("E", "e_id", ""),
    }


def test_tables_sorted_deduplicated_and_namespaced(reg):
    rows = {
        "tables": [{"name": "b"}, {"name": "a"}, {"name": ""}, {"x": 1}, "c", {"name": "b"}],
        "columns": [{"table": "b", "name": "v"}],
        "namespace": "tenant1",
    }
    defs = reg.schema_from_rows(rows, "mysql")
    assert [d["name"] for d in defs] == ["a", "b"]
    assert all(d["namespace"] == "tenant1" for d in defs)
    assert defs[0]["fields"] == {} and defs[0]["relations"] == {}
    for ns in ("", 7, None):
        [d] = reg.schema_from_rows({"tables": [{"name": "a"}], "namespace": ns}, "mysql")
        assert "namespace" not in d


@pytest.mark.parametrize("rows", [None, {}, [], "tables", 3, {"tables": {"name": "a"}}])
def test_rows_of_no_table_give_no_definitions(reg, rows):
    assert reg.schema_from_rows(rows, "sqlite") == []


def test_schema_from_rows_argument_errors(reg):
    with pytest.raises(TypeError, match="backend"):
        reg.schema_from_rows({}, None)
    # The backend is checked before the rows are converted.
    assert refused(reg.schema_from_rows, object(), "mssql") == "不支持的后端: mssql"
    with pytest.raises(TypeError, match="不支持的 Python 类型"):
        reg.schema_from_rows({"tables": [object()]}, "sqlite")


# --- merge_schema -----------------------------------------------------------------------------


BASE = {
    "name": "Order",
    "timestamps": False,
    "namespace": "n1",
    "write": ["admin"],
    "fields": {"a": {"type": "string"}, "b": {"type": "number", "required": True}},
    "relations": {"user": {"model": "User", "type": "one"}},
}


def test_overlay_replaces_entries_and_members_it_names(reg):
    overlay = {
        "name": "Order",
        "fields": {"b": {"type": "string"}, "c": {"type": "date"}},
        "relations": {"items": {"model": "Item"}},
        "write": None,
        "read": ["staff"],
        "computes": {"n": {"type": "number", "fn": True}},
        "indexes": [{"fields": {"a": 1}}],
        "timestamps": True,
        "namespace": "n2",
        "datasource": "other",
    }
    [merged] = reg.merge_schema([BASE], [overlay])
    assert merged == {
        "name": "Order",
        "timestamps": False,
        "namespace": "n1",
        "write": None,
        "read": ["staff"],
        "computes": {"n": {"type": "number", "fn": True}},
        "indexes": [{"fields": {"a": 1}}],
        "fields": {"a": {"type": "string"}, "b": {"type": "string"}, "c": {"type": "date"}},
        "relations": {"user": {"model": "User", "type": "one"}, "items": {"model": "Item"}},
    }
    # The inputs are the caller's and stay as they were.
    assert BASE["fields"]["b"] == {"type": "number", "required": True}


@pytest.mark.parametrize(
    "base, overlay, merged",
    [
        (
            {"name": "A", "write": ["x"]},
            {"name": "A", "read": None},
            {"name": "A", "write": ["x"], "read": None},
        ),
        ({"name": "A"}, {"name": "A", "timestamps": True, "namespace": "n"}, {"name": "A"}),
        ({"name": "A"}, {"name": "A", "fields": {"x": {}}}, {"name": "A"}),
        (
            {"name": "A", "fields": None},
            {"name": "A", "fields": {"x": {}}},
            {"name": "A", "fields": {"x": {}}},
        ),
        (
            {"name": "A", "fields": {"x": {}}},
            {"name": "A", "fields": ["y"]},
            {"name": "A", "fields": {"x": {}}},
        ),
        (
            {"name": "A", "computes": {"c": {}}},
            {"name": "A", "computes": None},
            {"name": "A", "computes": None},
        ),
        (
            {"name": "A", "idPrefix": "a"},
            {"name": "A", "idPrefix": "b", "collection": "as"},
            {"name": "A", "idPrefix": "b", "collection": "as"},
        ),
    ],
)
def test_overlay_member_rules(reg, base, overlay, merged):
    assert reg.merge_schema([base], [overlay]) == [merged]


def test_overlay_matching_by_name(reg):
    base = [
        {"name": "A"},
        {"name": "B", "read": []},
        {"noname": 1},
        "raw",
        {"name": "A", "write": []},
    ]
    overlay = [
        {"name": "C", "read": ["c"]},
        {"name": "B", "read": ["first"]},
        {"name": "B", "read": ["second"]},
        {"name": "A", "write": ["a"]},
        {"read": ["nameless"]},
        {"name": "C", "read": ["c2"]},
    ]
    assert reg.merge_schema(base, overlay) == [
        {"name": "A", "write": ["a"]},
        {"name": "B", "read": ["first"]},
        {"noname": 1},
        "raw",
        {"name": "A", "write": ["a"]},
        # Unmatched overlay entries follow in their own order, duplicates included.
        {"name": "C", "read": ["c"]},
        {"read": ["nameless"]},
        {"name": "C", "read": ["c2"]},
    ]


@pytest.mark.parametrize("empty", [None, {}, {"name": "A"}, 3, "x", []])
def test_non_list_inputs_count_as_empty(reg, empty):
    defs = [{"name": "A", "read": ["r"]}, {"name": "B"}]
    assert reg.merge_schema(empty, defs) == defs
    assert reg.merge_schema(defs, empty) == defs
    assert reg.merge_schema(base=empty, overlay=empty) == []


def test_merge_schema_argument_errors(reg):
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'overlay'"):
        reg.merge_schema([])
    with pytest.raises(TypeError, match="不支持的 Python 类型"):
        reg.merge_schema([{"name": "A", "fields": {"x": {1, 2}}}], [])


def test_derived_definitions_overlaid_then_registered(reg):
    rows = {
        "tables": [{"name": "orders"}],
        "columns": [
            {"table": "orders", "name": "id", "type": "INTEGER", "pk": 1},
            {"table": "orders", "name": "status", "type": "TEXT", "notnull": 1},
        ],
    }
    overlay = [
        {
            "name": "orders",
            "fields": {"status": {"type": "string", "default": "new"}},
            "read": ["staff"],
        }
    ]
    [merged] = reg.merge_schema(reg.schema_from_rows(rows, "sqlite"), overlay)
    assert merged["fields"]["status"] == {"type": "string", "default": "new"}
    reg.register(merged)
    assert reg.can_read("orders", {"role": "staff"}) is True
    assert reg.can_read("orders", {"role": "guest"}) is False
