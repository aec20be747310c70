"""Shared models and helpers of the plan tests: one registry of related models (relations of
both kinds, an aggregate column, creator and RBAC read rules, a located model, an asynchronous
column) with a small data set, and a runner that executes a plan's commands on mongomock the way
a host does (two-phase ids filled in, the order restored through the registry)."""

import copy

import pytest

from pipeline_support import fill_ids, new_db, registry_of, run_pipeline

STAFF = {"role": "staff", "userId": "u1"}
GUEST = {"role": "guest", "userId": "u1"}
READER = {"role": "reader", "userId": "u1"}
ADMIN = {"role": "admin", "userId": "u0"}

MODELS = [
    {
        "name": "Author",
        "collection": "authors",
        "timestamps": False,
        "fields": {"name": "string", "age": "int",
                   "address": {"type": "object", "fields": {"city": "string"}}},
        "relations": {
            "books": {"model": "Book", "foreignField": "authorId"},
            "bio": {"model": "Bio", "type": "one", "foreignField": "authorId"},
            "secrets": {"model": "Secret", "foreignField": "authorId"},
            "hidden": {"model": "Bio", "foreignField": "authorId", "read": ["admin"]},
        },
        "computes": {"bookCount": {"agg": {"$count": "books"}}},
    },
    {
        "name": "Book",
        "collection": "books",
        "timestamps": False,
        # Everyone but staff reads only what it created.
        "read": ["staff", "creator"],
        "fields": {"title": "string", "authorId": "string", "score": "int", "status": "string"},
        "relations": {
            "author": {"model": "Author", "type": "one", "localField": "authorId",
                       "foreignField": "_id"},
        },
    },
    {"name": "Bio", "timestamps": False, "fields": {"text": "string", "authorId": "string"}},
    {"name": "Secret", "timestamps": False, "read": ["admin"],
     "fields": {"x": "string", "authorId": "string"}},
    {"name": "Mine", "timestamps": False, "read": ["creator"], "fields": {"v": "int"}},
    {"name": "Placed", "collection": "placed", "datasource": "pg1", "namespace": "tenant_a",
     "timestamps": False, "fields": {"v": "int"},
     "relations": {"author": {"model": "Author", "type": "one", "localField": "authorId",
                              "foreignField": "_id"}}},
    {
        "name": "Note",
        "timestamps": False,
        "fields": {"title": "string", "body": "string", "authorId": "string"},
        "relations": {"author": {"model": "Author", "type": "one", "localField": "authorId",
                                 "foreignField": "_id"}},
        "computes": {"summary": {"asyncFn": True, "depends": ["author { name }", "body"]}},
    },
]

RBAC = {
    "mode": "overlay",
    "grants": [
        {"role": "reader", "model": "Book", "actions": ["read"],
         "condition": {"status": "published"}},
        {"role": "reader", "model": "Author", "actions": ["read"]},
        {"role": "blocked", "model": "Bio", "actions": ["insert"]},
        {"role": "blocked", "model": "Author", "actions": ["read"]},
    ],
}

AUTHORS = [
    {"_id": "a1", "name": "Ann", "age": 40, "address": {"city": "Oslo"}},
    {"_id": "a2", "name": "Bob", "age": 30, "address": {"city": "Rome"}},
    {"_id": "a3", "name": "Cid", "age": 50, "address": {"city": "Lima"}},
    {"_id": "a4", "name": "Dee", "age": 20},
]
BOOKS = [
    {"_id": "b1", "title": "t1", "authorId": "a1", "score": 5, "status": "published",
     "createdBy": "u1"},
    {"_id": "b2", "title": "t2", "authorId": "a2", "score": 9, "status": "draft",
     "createdBy": "u1"},
    {"_id": "b3", "title": "t3", "authorId": "a1", "score": 7, "status": "published",
     "createdBy": "u2"},
    {"_id": "b4", "title": "t4", "authorId": "a3", "score": 1, "status": "published",
     "createdBy": "u1"},
    {"_id": "b5", "title": "t5", "authorId": "a2", "score": 3, "status": "published",
     "createdBy": ""},
]
BIOS = [{"_id": "o1", "text": "bio of a1", "authorId": "a1"},
        {"_id": "o2", "text": "bio of a3", "authorId": "a3"}]


def make_registry(profile="standard", rbac=True):
    return registry_of(MODELS, RBAC if rbac else None, profile)


def seeded_db():
    db = new_db()
    for name, docs in (("authors", AUTHORS), ("books", BOOKS), ("Bio", BIOS)):
        db[name].insert_many(copy.deepcopy(docs))
    return db


def run_command(db, command):
    """What one command document yields on mongomock: a list of documents, or a count."""
    coll = command["collection"]
    kind = command["kind"]
    if kind == "find":
        return list(db[coll].find(command["filter"], command["projection"]))
    if kind == "findOne":
        return db[coll].find_one(command["filter"], command["projection"])
    if kind == "aggregate":
        return run_pipeline(db, coll, command["pipeline"])
    if kind == "countDocuments":
        return db[coll].count_documents(command["filter"])
    raise AssertionError(f"not a read command: {kind}")


def run_plan(db, reg, plan):
    """The documents a read plan yields, the way a host runs it."""
    commands = plan["commands"]
    if plan["mode"] == "two_phase":
        phase1, phase2 = commands
        ids = [d["_id"] for d in run_command(db, phase1)]
        items = run_command(db, {**phase2, "pipeline": fill_ids(phase2["pipeline"], ids)})
        return reg.restore_sort_order(items, ids, plan["sort"])["items"]
    (command,) = commands
    return run_command(db, command)


def ids_of(docs):
    return [d["_id"] for d in docs]


@pytest.fixture
def reg():
    return make_registry()


@pytest.fixture
def t2q():
    return make_registry("text2query")


@pytest.fixture
def db():
    return seeded_db()
