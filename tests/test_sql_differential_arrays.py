"""SQL filters on arrays give MongoDB's rows: an "array" field and a dotted path into an "object"
field that reaches an array match when the value itself or one of its elements (one level down
only) matches, null also matches an array holding null, and every negation is the exact
complement. Each read runs on SQLite, PostgreSQL and MariaDB against the reference (see
differential.py); the writes compare the whole table afterwards."""

import copy

import pytest

from differential import canon, case, find, make_registry, run_case
from pipeline_support import new_db

THING = {
    "name": "Thing",
    "collection": "things",
    "timestamps": False,
    "fields": {"name": "string", "arr": "array", "profile": "object"},
}
MODELS = [THING]

# "arr" holds arrays of every kind, and (d7, d10) scalars as a collection written before the
# schema said "array" holds them.
THINGS = [
    {"_id": "d1", "name": "a", "arr": ["abc", "x"], "profile": {"langs": ["en", "fr"], "n": 3}},
    {"_id": "d2", "name": "b", "arr": [["abc"]], "profile": {"langs": "fr"}},
    {"_id": "d3", "name": "c", "arr": [None, "x"], "profile": {"langs": [["fr"]]}},
    {"_id": "d4", "name": "d", "arr": [], "profile": {"langs": []}},
    {"_id": "d5", "name": "e", "profile": {}},
    {"_id": "d6", "name": "f", "arr": None, "profile": {"langs": [None]}},
    {"_id": "d7", "name": "g", "arr": 4, "profile": {"langs": None}},
    {"_id": "d8", "name": "h", "arr": [1, 2.5, "2", True], "profile": {"langs": [1, 5, "9"]}},
    {"_id": "d9", "name": "i", "arr": [[1, 2], 3], "profile": {"deep": {"xs": ["q", ["r"]]}}},
    {"_id": "d10", "name": "j", "arr": "abc"},
    {"_id": "d11", "name": "k", "arr": [{"a": 1}], "profile": {"langs": [{"a": 1}, "en"]}},
    {"_id": "d12", "name": "l", "arr": [[None]], "profile": None},
]
DOCS = {"Thing": THINGS}
ALL = [d["_id"] for d in THINGS]


def things(name, filter, **kw):
    return case(name, find("things", filter), **kw)


def but(*ids):
    return [i for i in ALL if i not in ids]


# mongomock takes true for 1 and 1 for true inside arrays, and looks for null only one way: where
# it answers unlike MongoDB the case names MongoDB's ids.
ARRAY_FIELD = [
    things("scalar is not searched in a nested array", {"arr": "abc"},
           reference_ids=["d1", "d10"]),
    things("array matches an element that is an array", {"arr": ["abc"]}, reference_ids=["d2"]),
    things("array matches the whole value", {"arr": ["abc", "x"]}),
    things("nested array element", {"arr": [1, 2]}, reference_ids=["d9"]),
    things("empty array matches the whole value only", {"arr": []}),
    things("stored scalar matches its number", {"arr": 4}),
    things("element beside a nested array", {"arr": 3}),
    things("number never matches true", {"arr": 1}, reference_ids=["d8"]),
    things("true never matches a number", {"arr": True}, reference_ids=["d8"]),
    things("float element", {"arr": 2.5}),
    things("string never matches a number", {"arr": "2"}),
    things("null matches missing, null and a null element", {"arr": None},
           reference_ids=["d3", "d5", "d6"]),
    things("eq null operator", {"arr": {"$eq": None}}, reference_ids=["d3", "d5", "d6"]),
    things("ne null keeps an array holding null out", {"arr": {"$ne": None}},
           reference_ids=but("d3", "d5", "d6")),
    things("ne scalar", {"arr": {"$ne": "abc"}}, reference_ids=but("d1", "d10")),
    things("ne array", {"arr": {"$ne": ["abc"]}}, reference_ids=but("d2")),
    things("ne stored scalar", {"arr": {"$ne": 4}}),
    things("in scalars and null", {"arr": {"$in": ["x", None]}},
           reference_ids=["d1", "d3", "d5", "d6"]),
    things("in arrays and scalars", {"arr": {"$in": [["abc"], 4, [1, 2]]}},
           reference_ids=["d2", "d7", "d9"]),
    things("in empty", {"arr": {"$in": []}}),
    things("nin scalars and null", {"arr": {"$nin": ["x", None]}},
           reference_ids=but("d1", "d3", "d5", "d6")),
    things("nin arrays", {"arr": {"$nin": [["abc"], [1, 2]]}}, reference_ids=but("d2", "d9")),
    things("gt compares numbers only", {"arr": {"$gt": 2}}),
    things("lt compares strings only", {"arr": {"$lt": "b"}}),
    things("gte null is null equality", {"arr": {"$gte": None}},
           reference_ids=["d3", "d5", "d6"]),
    things("regex on elements", {"arr": {"$regex": "^a"}}),
    things("exists", {"arr": {"$exists": True}}),
    things("not exists", {"arr": {"$exists": False}}),
    things("not eq", {"arr": {"$not": {"$eq": "x"}}}),
    things("not in arrays", {"arr": {"$not": {"$in": [["abc"]]}}}, reference_ids=but("d2")),
    things("not gt", {"arr": {"$not": {"$gt": 2}}}),
    things("nor of scalar", {"$nor": [{"arr": "abc"}]}, reference_ids=but("d1", "d10")),
    things("nor of array element", {"$nor": [{"arr": ["abc"]}, {"arr": 4}]},
           reference_ids=but("d2", "d7")),
    things("or of null and stored scalar", {"$or": [{"arr": None}, {"arr": 4}]},
           reference_ids=["d3", "d5", "d6", "d7"]),
    things("and of two elements", {"$and": [{"arr": 1}, {"arr": "2"}]}, reference_ids=["d8"]),
    things("document value refused", {"arr": {"a": 1}}, expect="refused"),
    things("size still refused", {"arr": {"$size": 1}}, expect="refused"),
]

DOTTED = [
    things("path scalar matches an element", {"profile.langs": "fr"}),
    things("path ne excludes an element match", {"profile.langs": {"$ne": "fr"}}),
    things("path nin excludes an element match", {"profile.langs": {"$nin": ["fr", "en"]}}),
    things("path in", {"profile.langs": {"$in": ["en", 5]}}),
    things("path array matches an element that is an array", {"profile.langs": ["fr"]},
           reference_ids=["d3"]),
    things("path array ne", {"profile.langs": {"$ne": ["fr"]}}, reference_ids=but("d3")),
    # A null "profile" is no object: the path is missing there.
    things("path null matches a null element", {"profile.langs": None},
           reference_ids=["d5", "d6", "d7", "d9", "d10", "d12"]),
    things("path ne null", {"profile.langs": {"$ne": None}},
           reference_ids=["d1", "d2", "d3", "d4", "d8", "d11"]),
    things("path gt", {"profile.langs": {"$gt": 3}}),
    things("path lte string", {"profile.langs": {"$lte": "en"}}),
    things("path regex", {"profile.langs": {"$regex": "^f"}}),
    things("path exists", {"profile.langs": {"$exists": True}}),
    # mongomock drops a document whose "profile" is null from a "$not".
    things("path not in", {"profile.langs": {"$not": {"$in": ["fr"]}}},
           reference_ids=but("d1", "d2")),
    things("path nor", {"$nor": [{"profile.langs": "en"}, {"profile.langs": 1}]}),
    things("deeper path into an array", {"profile.deep.xs": "q"}),
    things("deeper path, nested array not searched", {"profile.deep.xs": "r"},
           reference_ids=[]),
    things("deeper path, nested array element", {"profile.deep.xs": ["r"]},
           reference_ids=["d9"]),
]


# An array before the last step of a path stands for its elements: each object among them is
# read at the rest of the path.
LISTS = {"Thing": [
    {"_id": "l1", "profile": {"items": [{"k": 1}, {"k": [2, 3]}, {"j": 1}]}},
    {"_id": "l2", "profile": {"items": [{"k": "1"}, 5, [{"k": 1}]]}},
    {"_id": "l3", "profile": {"items": {"k": 4}}},
    {"_id": "l4", "profile": {"items": [{"sub": {"k": [1]}}, {"sub": [{"k": 6}]}]}},
    {"_id": "l5", "profile": {"items": []}},
    {"_id": "l6", "arr": [{"k": 1}, {"k": [2, 3]}]},
    {"_id": "l7", "arr": [{"j": 1}, 5, [{"k": 1}]]},
]}


def lists(name, filter, **kw):
    return case(name, find("things", filter), docs=LISTS, **kw)


THROUGH = [
    lists("through an array to an element", {"profile.items.k": 3}),
    lists("through an array to a whole array", {"profile.items.k": [2, 3]},
          reference_ids=["l1"]),
    lists("through an object, no array", {"profile.items.k": 4}),
    lists("through an array, ne", {"profile.items.k": {"$ne": 1}}),
    lists("through an array, in", {"profile.items.k": {"$in": ["1", 4]}}),
    lists("through an array, nin", {"profile.items.k": {"$nin": [1, 2]}}),
    lists("through an array, gt", {"profile.items.k": {"$gt": 2}}),
    lists("through an array, nested array not walked", {"profile.items.k": 1},
          reference_ids=["l1"]),
    lists("through two arrays", {"profile.items.sub.k": 6}),
    lists("through an array to a nested element", {"profile.items.sub.k": 1}),
    lists("through an array, nor", {"$nor": [{"profile.items.k": 1}, {"profile.items.k": 4}]}),
    lists("into an array field's objects", {"arr.k": 1}, reference_ids=["l6"]),
    lists("into an array field's objects, an element", {"arr.k": 3}),
    lists("into an array field's objects, ne", {"arr.k": {"$ne": 1}}),
    lists("into an array field's objects, in", {"arr.k": {"$in": [[2, 3], 9]}},
          reference_ids=["l6"]),
    lists("a path of more steps than the SQL can unfold", {"profile.a.b.c.d.e.f.g": 1},
          expect="refused", message="超过 6 层"),
]


# Null and presence through an array are decided object by object: one object without the rest
# of the path is a miss, where the path read as one would be missing in every array.
MISSES = {"Thing": [
    {"_id": "n1", "arr": [{"k": 1}], "profile": {"items": [{"k": 1}]}},
    {"_id": "n2", "arr": [{"j": 1}], "profile": {"items": [{"k": 1}, {"j": 2}]}},
    {"_id": "n3", "arr": [{"k": None}], "profile": {"items": [{"k": None}]}},
    {"_id": "n4", "arr": [{"k": 1}, {"j": 1}], "profile": {"items": {"k": 2}}},
    {"_id": "n5", "profile": {}},
    {"_id": "n6", "profile": {"items": [{"j": 1}]}},
]}


def misses(name, filter, ids):
    return case(name, find("things", filter), docs=MISSES, reference_ids=ids)


MISSING = [
    misses("through an array, null", {"profile.items.k": None}, ["n2", "n3", "n5", "n6"]),
    misses("through an array, ne null", {"profile.items.k": {"$ne": None}}, ["n1", "n4"]),
    misses("through an array, in null", {"profile.items.k": {"$in": [None, 2]}},
           ["n2", "n3", "n4", "n5", "n6"]),
    misses("through an array, exists", {"profile.items.k": {"$exists": True}},
           ["n1", "n2", "n3", "n4"]),
    misses("through an array, not exists", {"profile.items.k": {"$exists": False}}, ["n5", "n6"]),
    misses("array field's objects, null", {"arr.k": None}, ["n2", "n3", "n4", "n5", "n6"]),
    misses("array field's objects, ne null", {"arr.k": {"$ne": None}}, ["n1"]),
    misses("array field's objects, exists", {"arr.k": {"$exists": True}}, ["n1", "n3", "n4"]),
    misses("array field's objects, nor exists", {"$nor": [{"arr.k": {"$exists": True}}]},
           ["n2", "n5", "n6"]),
]


@pytest.mark.parametrize("c", ARRAY_FIELD + DOTTED + THROUGH + MISSING)
def test_array_filter_matches_mongodb(request, engine_name, c):
    run_case(request, c, engine_name, MODELS, DOCS)


# ---- writes by such conditions --------------------------------------------------------------------


def command(kind, **keys):
    return {"kind": kind, "collection": "things", "source": "default", "namespace": None, **keys}


WRITES = [
    ("update by a path reaching an array",
     command("updateMany", filter={"profile.langs": "fr"}, update={"$set": {"name": "fr"}}),
     None),
    ("update by the negation of a path element",
     command("updateMany", filter={"profile.langs": {"$nin": ["fr"]}},
             update={"$set": {"name": "nofr"}}),
     None),
    # MongoDB keeps an array holding null: it is not "$ne: null".
    ("remove by ne null", command("deleteMany", filter={"arr": {"$ne": None}}),
     but("d3", "d5", "d6")),
    ("remove by an element that is an array", command("deleteMany", filter={"arr": ["abc"]}),
     ["d2"]),
    ("remove by a stored scalar", command("deleteMany", filter={"arr": 4}), None),
]


def sql_write(engine, reg, cmd):
    for stmt in reg.dialect_translate(engine.backend, cmd)["stmts"]:
        engine.execute(stmt)


# The table dump reads a stored JSON string back as text only where the driver leaves it so: the
# writes run without the row holding one.
STORED = [d for d in THINGS if not isinstance(d.get("arr"), str)]


@pytest.mark.parametrize("name, cmd, removed", WRITES, ids=[w[0] for w in WRITES])
def test_write_by_array_condition_changes_mongodb_rows(engine, name, cmd, removed):
    reg = make_registry(MODELS)
    engine.create(*MODELS)
    engine.insert("things", STORED)
    sql_write(engine, reg, cmd)
    table = sorted((canon(d) for d in engine.dump("things")), key=lambda d: d["_id"])
    if removed is not None:
        # Where mongomock's null and element rules differ from MongoDB's, the removed ids.
        kept = {d["_id"] for d in STORED} - set(removed)
        assert sorted(d["_id"] for d in table) == sorted(kept)
        return
    db = new_db()
    db["things"].insert_many(copy.deepcopy(STORED))
    if cmd["kind"] == "updateMany":
        db["things"].update_many(cmd["filter"], cmd["update"])
    else:
        db["things"].delete_many(cmd["filter"])
    assert table == sorted((canon(d) for d in db["things"].find()), key=lambda d: d["_id"])
