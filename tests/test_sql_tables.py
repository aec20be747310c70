"""examples/sql_tables.py, the DDL helper of the host guide: it emits what the test engines create
(the layout proven on real servers), and documents written through a translated insertOne come
back whole through a translated find on the tables it creates."""

import pathlib
import sys

import pytest

import quillet_py
from engines import Engine

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

import sql_tables  # noqa: E402

BACKEND_OF_ENGINE = {"sqlite": "sqlite", "postgresql": "postgres", "mysql": "mysql"}

CUSTOMER = {
    "name": "Customer",
    "collection": "customers",
    "idPrefix": "cus",
    "fields": {"name": {"type": "string", "required": True}, "email": "string", "tags": "array",
               "address": "object", "vip": "boolean", "visits": "int", "score": "number"},
    "indexes": [{"keys": {"email": 1}, "options": {"unique": True}}, {"keys": {"name": 1}},
                {"keys": {"name": 1, "visits": 1}, "options": {"unique": True}}],
}
COUNTER = {"name": "Counter", "timestamps": False,
           "fields": {"_id": {"type": "int", "strategy": "autoincrement"}, "n": "int"}}
TENANT = {"name": "Note", "namespace": "acme", "timestamps": False, "fields": {"text": "string"},
          "indexes": [{"keys": {"text": 1}, "options": {"unique": True}}]}
LOG = {"name": "Log", "_isArchive": True, "timestamps": False, "fields": {"line": "string"}}
DEFINITIONS = [CUSTOMER, COUNTER, TENANT, LOG]


def engine_statements(engine_name, definition):
    """The statements the test engine runs to create a definition's tables, captured without a
    server."""
    eng = Engine.__new__(Engine)
    eng.name, eng.backend = engine_name, BACKEND_OF_ENGINE[engine_name]
    eng.tables, eng.namespaces, eng.scope = {}, set(), None
    seen = []
    eng._run = lambda text, params=None: seen.append(text)
    eng.create(definition)
    # Attaching a database for a namespace is the SQLite host's own choice (a file, or memory).
    return [s for s in seen if not s.startswith("ATTACH DATABASE")]


@pytest.mark.parametrize("definition", DEFINITIONS, ids=lambda d: d["name"])
@pytest.mark.parametrize("engine_name", list(BACKEND_OF_ENGINE))
def test_the_helper_emits_the_engines_ddl(engine_name, definition):
    helper = sql_tables.create_table_statements(definition, BACKEND_OF_ENGINE[engine_name])
    assert helper == engine_statements(engine_name, definition)


def test_layout_of_one_model():
    stmts = sql_tables.create_table_statements(CUSTOMER, "mysql")
    assert stmts[0] == (
        "CREATE TABLE `customers` (`_id` VARCHAR(255) COLLATE utf8mb4_nopad_bin PRIMARY KEY, "
        "`address` JSON, `createdAt` BIGINT, `email` LONGTEXT COLLATE utf8mb4_nopad_bin, "
        "`name` LONGTEXT COLLATE utf8mb4_nopad_bin, `score` DOUBLE, `tags` JSON, "
        "`updatedAt` BIGINT, `vip` BOOLEAN, `visits` BIGINT, "
        "`__present` LONGTEXT COLLATE utf8mb4_nopad_bin)")
    # Only the unique indexes, on the model alone; the twin adds deletedAt.
    assert stmts[1:3] == ["CREATE UNIQUE INDEX `ux_customers_0` ON `customers` (`email`)",
                          "CREATE UNIQUE INDEX `ux_customers_1` ON `customers` (`name`, `visits`)"]
    assert stmts[3].startswith("CREATE TABLE `customers_deleted` (")
    assert "`deletedAt` BIGINT" in stmts[3]
    assert len(stmts) == 4
    mysql8 = sql_tables.create_table_statements(CUSTOMER, "mysql", collation="utf8mb4_0900_bin")
    assert "utf8mb4_nopad_bin" not in " ".join(mysql8)
    assert sql_tables.create_table_statements(LOG, "sqlite") == [
        'CREATE TABLE "Log" ("_id" TEXT PRIMARY KEY, "line" TEXT, "__present" TEXT)']
    with pytest.raises(ValueError, match="unknown backend 'oracle'"):
        sql_tables.create_table_statements(CUSTOMER, "oracle")


def sql_registry():
    reg = quillet_py.Registry()
    reg.register(dict(CUSTOMER, datasource="ledger"))
    reg.register(dict(COUNTER, datasource="ledger"))
    return reg


DOCS = [
    {"name": "Acme", "email": "ops@acme.test", "tags": ["b2b", "eu"], "address": {"city": "Oslo"},
     "vip": True, "visits": 3, "score": 2.5},
    # Keys holding null and keys left out stay apart.
    {"name": "Zed", "email": None, "vip": False},
]


def run(engine, reg, cmd):
    """What a host does with one command: every statement run, the rows of the last one that
    returns documents folded back."""
    docs = None
    for stmt in engine.translate(reg, cmd)["stmts"]:
        rows = engine.execute(stmt)
        if stmt["rowShape"]:
            docs = reg.restore_rows(stmt["rowShape"], rows)
    return docs


def test_translated_writes_and_reads_round_trip_on_the_helpers_tables(engine):
    reg = sql_registry()
    for definition in (CUSTOMER, COUNTER):
        for statement in sql_tables.create_table_statements(definition, engine.backend):
            engine._run(statement)

    written = []
    for n, data in enumerate(DOCS):
        plan = reg.plan_insert("Customer", data, 1_700_000_000 + n, f"cus-{n}",
                               quillet_py.system_context())
        for stmt in engine.translate(reg, plan["command"])["stmts"]:
            engine.execute(stmt)
        written.append(plan["command"]["doc"])

    find = reg.plan_query("Customer(sort: $sort) { name email tags address vip visits score }",
                          {"sort": {"name": 1}}, quillet_py.system_context())
    (cmd,) = find["commands"]
    out = engine.translate(reg, cmd)
    assert out["warnings"] == [] and out["unsupported"] == []
    got = engine.run_translated(reg, out)
    assert got == [{k: v for k, v in doc.items() if k not in ("createdAt", "updatedAt")}
                   for doc in written]

    # The unique index is the conflict target of an upsert.
    plan = reg.plan_upsert("Customer", {"email": "ops@acme.test"}, {"visits": 4}, None,
                           1_700_000_100, "cus-9", quillet_py.system_context())
    restored = run(engine, reg, plan["command"])
    assert [(d["_id"], d["visits"]) for d in restored] == [("cus-0", 4)]

    # The archive twin takes what plan_archive_docs writes.
    archive = reg.plan_archive_docs("Customer", [written[1]], 1_700_000_200)
    for stmt in engine.translate(reg, archive["command"])["stmts"]:
        engine.execute(stmt)
    rows = engine._run(f"SELECT {engine.quote('_id')}, {engine.quote('deletedAt')} "
                       f"FROM {engine.quote('customers_deleted')}")
    assert [(r["_id"], r["deletedAt"]) for r in rows] == [("cus-1", 1_700_000_200)]
    # The same unique value archived again (made anew, removed again) keeps both copies.
    again = dict(written[0], _id="cus-7")
    archive = reg.plan_archive_docs("Customer", [written[0], again], 1_700_000_300)
    for stmt in engine.translate(reg, archive["command"])["stmts"]:
        engine.execute(stmt)
    rows = engine._run(f"SELECT {engine.quote('_id')}, {engine.quote('email')} "
                       f"FROM {engine.quote('customers_deleted')} ORDER BY {engine.quote('_id')}")
    assert [(r["_id"], r["email"]) for r in rows] == [
        ("cus-0", "ops@acme.test"), ("cus-1", None), ("cus-7", "ops@acme.test")]

    # A database-assigned id comes back from the insert on every backend.
    plan = reg.plan_insert("Counter", {"n": 1}, 0, "", quillet_py.system_context())
    for stmt in engine.translate(reg, plan["command"])["stmts"]:
        engine.execute(stmt)
    counted = engine.read(reg, reg.plan_query("Counter { n }", None, None)["commands"][0])
    assert [d["n"] for d in counted] == [1] and counted[0]["_id"] is not None


# A member whose rule names "creator" is judged per document by `createdBy`: the table keeps the
# column although neither the model's rules nor the schema name it.
MEMO = {"name": "Memo", "collection": "memos", "timestamps": False,
        "fields": {"title": "string", "pin": {"type": "string", "read": ["creator"]}}}
MEMO_ROWS = [{"_id": "m1", "title": "a", "pin": "1", "createdBy": "u1"},
             {"_id": "m2", "title": "b", "pin": "2", "createdBy": "u2"}]


def test_a_member_rule_naming_the_creator_reads_the_creator_column(engine):
    assert "createdBy" in sql_tables.table_fields(MEMO)
    reg = quillet_py.Registry()
    reg.register(MEMO)
    engine.create(MEMO)
    engine.insert("memos", MEMO_ROWS)
    ctx = {"userId": "u1", "roles": ["staff"]}
    for gql, want in [("Memo { title }", [{"_id": "m1", "title": "a"}, {"_id": "m2", "title": "b"}]),
                      ("Memo { title pin }", [{"_id": "m1", "title": "a", "pin": "1"},
                                              {"_id": "m2", "title": "b"}])]:
        plan = reg.plan_query(gql, None, ctx)
        docs = engine.read(reg, plan["commands"][0])
        out = reg.prepare_query(plan["postprocess"], docs, ctx)
        got = reg.strip_query(plan["postprocess"], out["items"], ctx)["items"]
        assert sorted(got, key=lambda d: d["_id"]) == want
