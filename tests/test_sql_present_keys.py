"""The present list of a SQL row holds its keys between commas (",_id,a,b,"), read by looking for
",key,". A key that is empty or holds a comma cannot be told apart there from other keys, so a
model declaring such a field is refused on every SQL road, reads included, while a MongoDB
source keeps it; keys inside an object field are stored as JSON and keep any name."""

import pytest

import quillet_py

BACKENDS = ("sqlite", "postgres", "mysql")
MESSAGE = "SQL 表的 __present 列以逗号分隔文档的键，无法把它与其他键区分，拒绝翻译"


def model(bad):
    return {"name": "T", "timestamps": False, "idPrefix": "t",
            "fields": {"a": "string", "b": "string", bad: "string", "meta": "object"}}


POST = {
    "name": "Post",
    "timestamps": False,
    "fields": {"title": "string", "tId": "string"},
    "relations": {
        "t": {"model": "T", "type": "one", "localField": "tId", "foreignField": "_id"},
        "ts": {"model": "T", "type": "many", "localField": "_id", "foreignField": "a"},
    },
    "computes": {"tCount": {"type": "number", "agg": {"$count": "ts"}}},
}


def registry(bad):
    reg = quillet_py.Registry()
    reg.register(model(bad))
    reg.register(POST)
    return reg


def commands_of(plan):
    """Every command document of a plan (which may be one itself)."""
    if "kind" in plan:
        return [plan]
    found = []
    for key in ("command", "countCommand", "findCommand", "deleteCommand", "preCommand"):
        if isinstance(plan.get(key), dict):
            found += commands_of(plan[key])
    found += plan.get("commands", [])
    return found


# Every road a caller's request takes to the table of T: its own reads and writes, and reads of
# another model that join T, filter by it or count it. Reads are refused too: a list stored by a
# host or an earlier write, ",_id,a,b,", may stand for {"a,b": …}, and reading T's a and b from it
# would invent both.
ROADS = {
    "insert": lambda r: r.plan_insert("T", {"a,b": "x", "a": "1"}, 1, "t1"),
    "insert many": lambda r: r.plan_insert_many("T", [{"a": "1"}, {"b": "2"}], 1, ["t1", "t2"]),
    "update": lambda r: r.plan_update("T", {"_id": "t1"}, {"a": "y"}),
    "update many": lambda r: r.plan_update_many("T", {"a": "x"}, {"b": "y"}),
    "upsert": lambda r: r.plan_upsert("T", {"_id": "t1"}, {"a": "y"}, None, 1, "t1"),
    "remove with its archive": lambda r: r.plan_remove("T", {"_id": "t1"}),
    "archive": lambda r: r.plan_archive_docs("T", [{"_id": "t1", "a": "x"}], 1),
    "find": lambda r: r.plan_query("T { a b }"),
    "paged list with a total": lambda r: r.plan_query_with_count(
        "T(sort: $s, limit: $l) { a }", {"s": {"a": 1}, "l": 5}),
    "count": lambda r: r.plan_count("T", {"b": None}),
    "join": lambda r: r.plan_query("Post { title t { a b } }"),
    "relation condition": lambda r: r.plan_query(
        "Post(condition: $c) { title }", {"c": {"ts": {"$count": {"$gte": 2}}}}),
    "aggregate column": lambda r: r.plan_query("Post { title tCount }"),
    "group by a related field": lambda r: r.plan_query(
        "Post(group: $g) { t.a n }", {"g": {"by": ["t.a"], "agg": {"n": {"$count": "*"}}}}),
}


@pytest.mark.parametrize("bad", ["a,b", "", ","])
@pytest.mark.parametrize("road", ROADS)
def test_a_field_name_the_present_list_cannot_hold_is_refused_on_every_sql_road(road, bad):
    reg = registry(bad)
    cmds = commands_of(ROADS[road](reg))
    on_t = [c for c in cmds if c["collection"] in ("T", "T_deleted")] or cmds
    assert on_t
    for backend in BACKENDS:
        for cmd in on_t:
            with pytest.raises(RuntimeError) as e:
                reg.dialect_translate(backend, cmd)
            name = "TDeleted" if cmd["collection"] == "T_deleted" else "T"
            assert str(e.value).startswith(f'模型 {name} 的字段名 "{bad}"'), str(e.value)
            assert MESSAGE in str(e.value)


def test_a_model_without_such_names_beside_one_with_them_still_translates():
    reg = registry("a,b")
    reg.register({"name": "Plain", "fields": {"x": "string"}})
    for cmd in commands_of(reg.plan_query("Plain { x }")) + commands_of(
            reg.plan_query("Post { title }")):
        for backend in BACKENDS:
            assert reg.dialect_translate(backend, cmd)["stmts"]


@pytest.mark.parametrize("update", [
    {"$set": {"x,y": 1}},
    {"$set": {"x,y": None}},
    {"$inc": {"x,y": 1}},
    {"$unset": {"x,y": ""}},
    {"$set": {"": 1}},
])
def test_an_update_naming_such_a_key_is_refused_declared_or_not(update):
    # An update lists every key it sets in the present list, declared or not.
    reg = quillet_py.Registry()
    reg.register({"name": "Plain", "timestamps": False, "fields": {"x": "string"}})
    cmds = [
        {"kind": "updateMany", "collection": "Plain", "source": "default", "namespace": None,
         "filter": {"_id": "p1"}, "update": update},
        {"kind": "findOneAndUpdate", "collection": "Plain", "source": "default",
         "namespace": None, "filter": {"_id": "p1"}, "update": {**update, "$set": {
             **update.get("$set", {}), "x": "v"}}, "options": {"upsert": True}},
    ]
    key = next(iter(next(iter(update.values()))))
    for backend in BACKENDS:
        for cmd in cmds:
            with pytest.raises(RuntimeError, match=f'模型 Plain 的字段名 "{key}"'):
                reg.dialect_translate(backend, cmd)


def test_a_mongodb_source_keeps_the_name():
    from write_support import new_db, run

    reg = registry("a,b")
    db = new_db()
    run(db, reg.plan_insert("T", {"a,b": "x", "a": "1"}, 1, "t1")["command"])
    run(db, reg.plan_update("T", {"_id": "t1"}, {"a,b": "y"})["command"])
    [cmd] = reg.plan_query("T { a b }")["commands"]
    assert run(db, cmd) == [{"_id": "t1", "a": "1"}]
    assert db["T"].find_one({"_id": "t1"}, {"_id": 0, "a,b": 1}) == {"a,b": "y"}


def test_keys_inside_an_object_field_may_hold_commas(engine):
    # Only top-level keys are listed; an object's keys live in its JSON text.
    reg = quillet_py.Registry()
    item = {"name": "Item", "timestamps": False, "fields": {"a": "string", "meta": "object"}}
    reg.register(item)
    engine.create(item)
    loc = {"collection": "Item", "source": "default", "namespace": None}

    def run(cmd):
        return engine.run_command(reg, {**loc, **cmd})

    run({"kind": "insertOne", "doc": {"_id": "i1", "meta": {"a,b": 1, "a": 2, "": 3}}})
    run({"kind": "updateMany", "filter": {"_id": "i1"},
         "update": {"$set": {"meta.a,b": 5}, "$unset": {"meta.a": ""}}})
    assert run({"kind": "find", "filter": {"meta.a,b": 5}, "projection": None}) == [
        {"_id": "i1", "meta": {"a,b": 5, "": 3}}]
    assert run({"kind": "find", "filter": {"a": None}, "projection": {"a": 1}}) == [
        {"_id": "i1"}]


ACCOUNT = {"name": "Account", "collection": "accounts", "timestamps": False,
           "fields": {"email": "string", "n": "number", "state": "string", "meta": "object"},
           "indexes": [{"keys": {"email": 1}, "options": {"unique": True}}]}


def test_the_present_list_names_each_key_once_however_often_a_row_is_updated(engine):
    # Every update road appended the keys it set again: a counter's list grew without bound
    # (",_id,email,n,,n,,state,,email,…", 3,413 bytes after 200 updates) and every statement
    # reads it back whole.
    reg = quillet_py.Registry()
    reg.register(ACCOUNT)
    engine.create(ACCOUNT)
    loc = {"collection": "accounts", "source": "default", "namespace": None}

    def run(cmd):
        return engine.run_command(reg, {**loc, **cmd})

    run({"kind": "insertOne", "doc": {"_id": "u1", "email": "a@x", "n": 0}})
    updates = [
        {"kind": "updateMany", "filter": {"_id": "u1"}, "update": {"$inc": {"n": 1}}},
        {"kind": "updateMany", "filter": {"email": "a@x"},
         "update": {"$set": {"state": "on", "email": "a@x"}, "$inc": {"n": 1}}},
        {"kind": "findOneAndUpdate", "filter": {"_id": "u1"}, "update": {"$inc": {"n": 1}},
         "options": {}},
        {"kind": "findOneAndUpdate", "filter": {"_id": "u1"}, "update": {"$inc": {"n": 1}},
         "options": {"returnDocument": "before"}},
        {"kind": "findOneAndUpdate", "filter": {"email": "a@x"},
         "update": {"$inc": {"n": 1}, "$set": {"state": "on"}, "$setOnInsert": {"_id": "u1"}},
         "options": {"upsert": True}},
        {"kind": "findOneAndUpdate", "filter": {"_id": "u1"},
         "update": {"$set": {"meta.k": 1}, "$setOnInsert": {"email": "z@x"}},
         "options": {"upsert": True}},
    ]
    for _ in range(10):
        for cmd in updates:
            run(cmd)
    # Removed and set again: listed once, after the others.
    run({"kind": "updateMany", "filter": {"_id": "u1"}, "update": {"$unset": {"state": ""}}})
    run({"kind": "updateMany", "filter": {"_id": "u1"}, "update": {"$set": {"state": None}}})
    [row] = engine._run(f"SELECT {engine.quote('__present')} AS p FROM "
                        f"{engine.table_name(engine.info('accounts'))}")
    assert row["p"] == ",_id,email,n,meta,state,"
    assert engine.dump("accounts") == [
        {"_id": "u1", "email": "a@x", "n": 50, "meta": {"k": 1}, "state": None}]
