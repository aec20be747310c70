"""Upserts of a model with several unique keys, one of them composite, against the MongoDB
reference: the table afterwards and the document returned are MongoDB's, or both refuse the new
row as a duplicate.

The new row may carry only part of a composite key. The statements must then leave that key out
of their text and their parameters alike: a value bound without its placeholder shifts every later
value onto its neighbour's placeholder, and the check before the write would look for the wrong
row. tests/engines.py refuses a statement whose placeholders and parameters differ in number."""

import copy

import pytest
import quillet_py

from differential import make_registry
from engines import driver_text
from pipeline_support import new_db
from test_sql_differential_upserts import flat
from test_sql_differential_writes import DUPLICATE, mongo_write, sql_write, table_of

NOW = 2

ACCOUNT = {
    "name": "Account",
    "collection": "accounts",
    "idPrefix": "acc",
    "fields": {"email": "string", "name": "string", "plan": "string"},
    "indexes": [{"keys": {"email": 1}, "options": {"unique": True}},
                {"keys": {"plan": 1, "name": 1}, "options": {"unique": True}}],
}
ACCOUNTS = [
    {"_id": "acc0", "email": "x@b", "name": "n", "plan": "p", "createdAt": 1, "updatedAt": 1},
    {"_id": "acc9", "email": "y@b", "name": "m", "plan": "q", "createdAt": 1, "updatedAt": 1},
]
BEFORE = {"returnNew": False}

# (name, condition, data, options, new id)
CASES = [
    # The new row carries the email key and half of (plan, name).
    ("half a composite key, before", {"email": "a@b"}, {"email": "a@b", "name": "n"}, BEFORE,
     "acc1"),
    ("half a composite key, after", {"email": "a@b"}, {"email": "a@b", "name": "n"}, None, "acc1"),
    ("half a composite key, its email taken", {"email": "x@b"}, {"email": "x@b", "name": "k"},
     BEFORE, "acc1"),
    ("whole composite key, new", {"email": "a@b"}, {"email": "a@b", "name": "n", "plan": "r"},
     BEFORE, "acc1"),
    ("whole composite key, another row's", {"email": "a@b"},
     {"email": "a@b", "name": "n", "plan": "p"}, BEFORE, "acc1"),
    ("whole composite key, another row's, after", {"email": "a@b"},
     {"email": "a@b", "name": "n", "plan": "p"}, None, "acc1"),
    ("by the composite key, its row", {"plan": "p", "name": "n"},
     {"plan": "p", "name": "n", "email": "z@b"}, BEFORE, "acc1"),
    ("by the composite key, a new row", {"plan": "p", "name": "k"},
     {"plan": "p", "name": "k", "email": "z@b"}, BEFORE, "acc1"),
    ("by the composite key, an email taken", {"plan": "p", "name": "k"},
     {"plan": "p", "name": "k", "email": "y@b"}, BEFORE, "acc1"),
    ("half a composite key on a taken id", {"email": "a@b"}, {"email": "a@b", "name": "n"},
     BEFORE, "acc9"),
]


def load(engine):
    engine.create(ACCOUNT)
    engine.insert("accounts", ACCOUNTS)
    db = new_db()
    db["accounts"].insert_many(copy.deepcopy(ACCOUNTS))
    db["accounts"].create_index("email", unique=True)
    db["accounts"].create_index([("plan", 1), ("name", 1)], unique=True)
    return db


@pytest.mark.parametrize("name, condition, data, options, new_id",
                         [pytest.param(*c, id=c[0]) for c in CASES])
def test_upsert_with_a_composite_key_gives_mongodb_answer(engine, name, condition, data, options,
                                                          new_id):
    reg = make_registry([ACCOUNT])
    db = load(engine)
    cmd = reg.plan_upsert("Account", condition, data, options, NOW, new_id,
                          quillet_py.system_context())["command"]
    before = engine.dump("accounts")

    returned = mongo_write(db, {**cmd, "filter": flat(cmd["filter"])})
    if returned == DUPLICATE:
        with pytest.raises(Exception) as e:
            sql_write(engine, reg, cmd)
        assert "uplicate" in str(e.value) or "UNIQUE" in str(e.value), e.value
        assert engine.dump("accounts") == before
        return
    got = sql_write(engine, reg, cmd)
    assert table_of(engine.dump("accounts")) == table_of(db["accounts"].find())
    assert [table_of([d]) for d in got] == [table_of([d]) for d in returned]


@pytest.mark.parametrize("engine_name, text, params", [
    ("mysql", "SELECT ? FROM t WHERE a = '?'", ["x", "y"]),
    ("mysql", "SELECT ?, ?", ["x"]),
    ("postgresql", "SELECT $1 FROM t WHERE a = '$2'", ["x", "y"]),
    ("postgresql", "SELECT $1, $3", ["x", "y", "z"]),
    ("postgresql", "SELECT $2", ["x"]),
])
def test_driver_text_refuses_params_without_their_placeholders(engine_name, text, params):
    with pytest.raises(AssertionError):
        driver_text(engine_name, text, params)
