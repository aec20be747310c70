"""The engines the differential suite runs on: tables made from schema definitions hold documents
exactly (present, null and missing keys, JSON values, booleans), archive twins and unique indexes
exist, text compares byte for byte, statements keep their parameters and literal percent signs,
tests never see each other's rows, and a missing server fails under CI."""

import pytest

import quillet_py
from engines import Engine, driver_text, open_engine

USER = {
    "name": "User",
    "collection": "users",
    "fields": {"name": "string", "age": "int", "score": "float", "active": "boolean",
               "profile": "object", "tags": "array"},
    "indexes": [{"keys": {"name": 1}, "options": {"unique": True}}, {"keys": {"age": 1}}],
}
LOG = {"name": "Log", "_isArchive": True, "timestamps": False, "fields": {"line": "string"}}

DOCS = [
    {"_id": "u1", "name": "ann", "age": 30, "score": 1.5, "active": True,
     "profile": {"city": "Oslo", "n": 3, "ok": False, "deep": {"list": [1, [2, 3]]}},
     "tags": ["a", "b"], "createdAt": 1700000000},
    {"_id": "u2", "name": "bob", "age": None, "active": False, "tags": [], "profile": {}},
    {"_id": "u3", "name": "Ann "},
    {"_id": "u4", "name": "ánn", "score": -2.25},
]


def registry(*definitions):
    reg = quillet_py.Registry()
    for d in definitions:
        reg.register(d)
    return reg


def test_documents_come_back_as_stored(engine):
    engine.create(USER, LOG)
    engine.insert("users", DOCS)
    assert engine.dump("users") == DOCS
    # The archive twin: same columns plus deletedAt; an archive model has no twin of its own.
    engine.insert("users_deleted", [{**DOCS[0], "deletedAt": 5}])
    assert engine.dump("users_deleted") == [{**DOCS[0], "deletedAt": 5}]
    assert engine.dump("Log") == []
    with pytest.raises(AssertionError):
        engine.info("Log_deleted")


def test_unique_index_is_declared(engine):
    engine.create(USER)
    engine.insert("users", [{"_id": "u1", "name": "ann"}])
    with pytest.raises(Exception):
        engine.insert("users", [{"_id": "u2", "name": "ann"}])
    engine.insert("users", [{"_id": "u3", "name": "ann "}, {"_id": "u4", "age": 30},
                            {"_id": "u5", "age": 30}])


@pytest.mark.parametrize("name,ids", [("ann", ["u1"]), ("Ann ", ["u3"]), ("ánn", ["u4"])])
def test_text_compares_byte_for_byte(engine, name, ids):
    reg = registry(USER)
    engine.create(USER)
    engine.insert("users", DOCS)
    cmd = {"kind": "find", "collection": "users", "source": "default", "namespace": None,
           "filter": {"name": name}, "projection": {"_id": 1}}
    assert [d["_id"] for d in engine.read(reg, cmd)] == ids


def test_tests_get_their_own_tables(engine):
    engine.create(USER)
    engine.insert("users", DOCS[:1])
    if engine.name == "sqlite":
        return
    other = Engine(engine.name)
    try:
        other.create(USER)
        assert other.dump("users") == []
    finally:
        other.close()
    assert engine.dump("users") == DOCS[:1]


def test_namespaced_tables(engine):
    ledger = {"name": "Ledger", "namespace": "acct_q", "timestamps": False,
              "fields": {"total": "int"}}
    reg = registry(ledger)
    engine.create(ledger)
    engine.insert("Ledger", [{"_id": "l1", "total": 4}], namespace="acct_q")
    cmd = {"kind": "find", "collection": "Ledger", "source": "default", "namespace": "acct_q",
           "filter": {"total": {"$gte": 4}}, "projection": None}
    assert engine.read(reg, cmd) == [{"_id": "l1", "total": 4}]


@pytest.mark.parametrize("engine_name,text,params,out,args", [
    ("postgresql", "SELECT $2, '%$1' || $1, \"a$1\" LIKE '%,x,%'", ["a", "b"],
     "SELECT %s, '%%$1' || %s, \"a$1\" LIKE '%%,x,%%'", ["b", "a"]),
    ("mysql", "SELECT ?, '?%\\'?', `a?` LIKE '%,x,%', ?", [1, 2],
     "SELECT %s, '?%%\\'?', `a?` LIKE '%%,x,%%', %s", [1, 2]),
    ("mysql", "SELECT 'a%'", [], "SELECT 'a%'", None),
    ("sqlite", "SELECT ?, '%'", [1], "SELECT ?, '%'", [1]),
])
def test_driver_text_keeps_literals(engine_name, text, params, out, args):
    assert driver_text(engine_name, text, params) == (out, args)


def test_statement_with_percent_literal_runs(engine):
    reg = registry(USER)
    engine.create(USER)
    engine.insert("users", DOCS)
    # The present check reads `__present` through LIKE '%,key,%' next to bound parameters.
    cmd = {"kind": "find", "collection": "users", "source": "default", "namespace": None,
           "filter": {"score": {"$exists": True}, "name": {"$in": ["ann", "ánn"]}},
           "projection": {"_id": 1}}
    assert sorted(d["_id"] for d in engine.read(reg, cmd)) == ["u1", "u4"]


def test_missing_server_fails_under_ci(monkeypatch):
    import engines

    monkeypatch.setattr(engines, "_CONNECTIONS", {"postgresql": ConnectionError("refused")})
    monkeypatch.setenv("CI", "true")
    with pytest.raises(pytest.fail.Exception, match="postgresql engine unavailable: refused"):
        open_engine("postgresql")
    monkeypatch.setenv("CI", "false")
    with pytest.raises(pytest.skip.Exception, match="refused"):
        open_engine("postgresql")
