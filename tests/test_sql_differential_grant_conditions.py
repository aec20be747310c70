"""A grant's condition (and a caller's) naming a key the SQL table has no column for, on SQLite,
PostgreSQL and MariaDB against the MongoDB reference.

A SQL table holds `_id`, the declared fields and, where the planner stamps it, `createdBy`: no
stored row holds another key, nor a key below a scalar column. So a condition on such a name is
read as MongoDB reads a missing key, the same for every row, on the root, in a relation's join
and in a count; the server is never asked for a column it does not have. The documents below
are the ones such tables hold. An upsert confined by such a grant writes no column for the name
either: its new row keeps the declared fields, as an insert does."""

import pytest

from differential import case, count, load, make_registry, run_case
from test_sql_differential_upsert_filters import as_mongodb_seeds
from test_sql_differential_writes import DUPLICATE, mongo_write, sql_write, table_of

BOOK = {
    "name": "Book",
    "collection": "books",
    "timestamps": False,
    "fields": {"title": "string", "shelf": "string"},
    "relations": {"notes": {"model": "Note", "foreignField": "bookId"},
                  "memos": {"model": "Memo", "foreignField": "bookId"}},
}
NOTE = {"name": "Note", "collection": "notes", "timestamps": False,
        "fields": {"bookId": "string", "body": "string"}}
# Its rules name the creator: the table holds the stamp, declared or not.
MEMO = {"name": "Memo", "collection": "memos", "timestamps": False,
        "read": ["reader", "creator"], "write": ["creator"],
        "fields": {"text": "string", "bookId": "string"}}
MODELS = [BOOK, NOTE, MEMO]

DOCS = {
    "Book": [{"_id": "b1", "title": "Dune", "shelf": "A"}, {"_id": "b2", "title": "Emma"},
             {"_id": "b3", "title": "Odes", "shelf": None}],
    "Note": [{"_id": "n1", "bookId": "b1", "body": "sand"},
             {"_id": "n2", "bookId": "b2", "body": "wit"}],
    "Memo": [{"_id": "m1", "text": "mine", "bookId": "b1", "createdBy": "u1"},
             {"_id": "m2", "text": "theirs", "bookId": "b1", "createdBy": "u2"}],
}

READER = {"role": "reader", "userId": "u1"}
S = {"_id": 1}


def granted(condition, model="Book"):
    """A policy letting readers read every model, `model` only where `condition` holds."""
    grants = [{"role": "reader", "model": m["name"], "actions": ["read"]}
              for m in MODELS if m["name"] != model]
    grants.append({"role": "reader", "model": model, "actions": ["read"],
                   "condition": condition})
    return {"mode": "overlay", "grants": grants}


def books(condition, name):
    """Books read through a grant limited by `condition` (equalities of scalars)."""
    return case(name, "Book(sort: $s) { title shelf }", params={"s": S}, ctx=READER,
                rbac=granted(condition))


def asked(condition, name, **options):
    """Books read by a caller's own condition."""
    return case(name, "Book(condition: $c, sort: $s) { title shelf }",
                params={"c": condition, "s": S}, **options)


# Where mongomock answers unlike MongoDB: MongoDB reads `$gte`/`$lte` null and `$all` of null as
# null equality, and a path through a string as missing, each matching a missing key.
EVERY_BOOK = ["b1", "b2", "b3"]


CASES = [
    books({"legacy": "x"}, "grant equality"),
    books({"legacy": None}, "grant null equality"),
    books({"legacy": None, "shelf": "A"}, "grant beside a column"),
    # A string column holds no keys below it.
    books({"title.first": "Dune"}, "grant on a dotted path below a string"),
    case("grant of null on a dotted path below a string", "Book(sort: $s) { title shelf }",
         params={"s": S}, ctx=READER, rbac=granted({"title.first": None}),
         reference_ids=EVERY_BOOK),
    # In a relation's join.
    case("related model's grant", "Book(sort: $s) { title notes { body } }", params={"s": S},
         ctx=READER, rbac=granted({"legacy": "x"}, "Note")),
    case("related model's grant of null", "Book(sort: $s) { title notes { body } }",
         params={"s": S}, ctx=READER, rbac=granted({"legacy": None}, "Note")),
    # The creator stamp where the table holds it, and where it does not.
    case("grant on the creator stamp", "Memo(sort: $s) { text }", params={"s": S}, ctx=READER,
         rbac=granted({"createdBy": "u1"}, "Memo")),
    case("related model's grant on the creator stamp", "Book(sort: $s) { title memos { text } }",
         params={"s": S}, ctx=READER, rbac=granted({"createdBy": "u1"}, "Memo")),
    books({"createdBy": "u1"}, "grant on a creator stamp the table does not hold"),
    # A caller's own condition reads the name alike, with any operator.
    asked({"legacy": {"$exists": False}}, "exists false"),
    asked({"legacy": {"$exists": True}}, "exists true"),
    asked({"legacy": {"$ne": "x"}}, "ne"),
    asked({"legacy": {"$gte": None}}, "gte null", reference_ids=EVERY_BOOK),
    asked({"legacy": {"$gt": 1}}, "gt"),
    asked({"legacy": {"$in": [None, "x"]}}, "in with null"),
    asked({"legacy": {"$nin": [None]}}, "nin with null"),
    asked({"legacy": {"$not": {"$gt": 1}}}, "not"),
    asked({"legacy": {"$regex": "^x"}}, "regex"),
    asked({"legacy": {"$all": [None]}}, "all of null", reference_ids=EVERY_BOOK),
    asked({"$or": [{"legacy": "x"}, {"shelf": "A"}]}, "or beside a column"),
    asked({"$nor": [{"legacy": "x"}], "shelf": None}, "nor beside a column"),
    asked({"title.first": {"$exists": False}}, "dotted path below a string, exists false"),
    asked({"createdBy": {"$exists": False}}, "creator stamp the table does not hold, absent"),
    case("count", count("books", {"$or": [{"legacy": 1}, {"shelf": None}]})),
    case("empty condition on an undeclared name", count("books", {"legacy": {}}),
         expect="refused", message="空对象"),
]


@pytest.mark.parametrize("c", CASES)
def test_condition_on_a_name_without_column_gives_mongodb_answer(request, engine_name, c):
    run_case(request, c, engine_name, MODELS, DOCS)


# ---- writes confined by such a grant --------------------------------------------------------

WRITER_POLICY = {"mode": "overlay", "grants": [
    {"role": "reader", "model": "Book", "actions": ["read", "insert", "update"],
     "condition": {"legacy": "x"}}]}


@pytest.mark.parametrize("condition, new_row", [
    ({"_id": "b9"}, True),    # no row: the new one is the grant's, its `legacy` not stored
    ({"_id": "b1"}, False),   # b1 holds no `legacy`: MongoDB inserts b1 anew, a duplicate key
])
def test_upsert_confined_by_such_a_grant_gives_mongodb_answer(engine, condition, new_row):
    reg = make_registry(MODELS, WRITER_POLICY)
    db = load(engine, MODELS, DOCS)
    cmd = reg.plan_upsert("Book", condition, {"title": "New"}, None, 1, "", READER)["command"]
    assert {"legacy": "x"} in cmd["filter"]["$and"]
    before = engine.dump("books")
    returned = mongo_write(db, {**cmd, "filter": as_mongodb_seeds(cmd["filter"])})
    if not new_row:
        assert returned == DUPLICATE
        with pytest.raises(Exception, match="uplicate|UNIQUE"):
            sql_write(engine, reg, cmd)
        assert engine.dump("books") == before
        return
    got = sql_write(engine, reg, cmd)
    # The table holds the declared fields alone: the new row keeps no `legacy`.
    unstored = [{k: v for k, v in d.items() if k != "legacy"} for d in db["books"].find()]
    assert table_of(engine.dump("books")) == table_of(unstored)
    assert [table_of([d]) for d in got] == [table_of(unstored[-1:])]
