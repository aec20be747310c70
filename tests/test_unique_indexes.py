"""The unique indexes of a definition's `indexes` as the host creates them (on MongoDB with
examples/mongo_indexes.py, on SQL with examples/sql_tables.py): a second document with the same
value is refused on every engine; documents without the value are refused after the first on
MongoDB unless the index is partial, and kept on SQL, whose unique indexes take any number of
NULLs."""

import pathlib
import sqlite3
import sys

import mongomock
import psycopg.errors
import pymongo.errors
import pymysql.err
import pytest

import quillet_py

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
from mongo_indexes import create_indexes, index_specs  # noqa: E402

# What each driver raises for a row or document a unique index refuses.
DUPLICATE = (pymongo.errors.DuplicateKeyError, sqlite3.IntegrityError,
             psycopg.errors.UniqueViolation, pymysql.err.IntegrityError)
UNIQUE = {"unique": True}
PARTIAL = {"unique": True, "partialFilterExpression": {"email": {"$type": "string"}}}


def member(options):
    return {
        "name": "Member",
        "collection": "members",
        "idPrefix": "m",
        "timestamps": False,
        "fields": {"email": "string", "name": "string"},
        "indexes": [{"keys": {"email": 1}, "options": options}],
    }


def insert_each(definition, docs, run):
    """Plans and runs one insert per document; for each, whether the database stored it."""
    reg = quillet_py.Registry()
    reg.register(definition)
    stored = []
    for n, doc in enumerate(docs):
        cmd = reg.plan_insert("Member", doc, 0, f"m{n}", quillet_py.system_context())["command"]
        try:
            run(reg, cmd)
            stored.append(True)
        except DUPLICATE as e:
            assert "dup" in str(e).lower() or "unique" in str(e).lower(), e
            stored.append(False)
    return stored


DOCS = [{"name": "a", "email": "same@x"}, {"name": "b", "email": "same@x"},
        {"name": "c"}, {"name": "d"}]


@pytest.mark.parametrize(("options", "stored"), [
    (UNIQUE, [True, False, True, False]),  # the second missing email is a second null
    (PARTIAL, [True, False, True, True]),
])
def test_on_mongodb_the_created_index_refuses_a_repeated_value(options, stored):
    definition = member(options)
    db = mongomock.MongoClient().db
    assert create_indexes(db, definition) == ["email_1"]
    assert create_indexes(db, definition) == ["email_1"]  # again: no error

    def run(reg, cmd):
        db[cmd["collection"]].insert_one(cmd["doc"])

    assert insert_each(definition, DOCS, run) == stored
    assert "members_deleted" not in db.list_collection_names()  # the twin keeps every copy


def test_on_sql_the_tables_refuse_a_repeated_value_and_keep_every_null(engine):
    definition = member(UNIQUE)
    engine.create(definition)

    def run(reg, cmd):
        for stmt in engine.translate(reg, cmd)["stmts"]:
            engine.execute(stmt)

    assert insert_each(definition, DOCS, run) == [True, False, True, True]


def test_only_entries_with_keys_make_indexes():
    definition = {"name": "T", "indexes": [
        {"keys": {"a": 1, "b": -1}, "options": {"unique": True, "name": "ab"}},
        {"keys": {}}, {"options": {"unique": True}}, "email", {"keys": {"c": 1}}]}
    assert index_specs(definition) == [
        ("T", [("a", 1), ("b", -1)], {"unique": True, "name": "ab"}), ("T", [("c", 1)], {})]
