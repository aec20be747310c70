"""SQL writes against the MongoDB reference: each case runs one write command on mongomock and,
through dialect_translate, on SQLite, PostgreSQL and MariaDB (the "mysql" backend), then compares
the whole table afterwards (and the documents a findOneAndUpdate returns). A case the translation
refuses must say so (`refused` names the engines, with a part of the message); the table then
stays as it was."""

import copy

import mongomock
import pytest
import quillet_py

from differential import canon, find, make_registry
from pipeline_support import new_db
from write_support import merged

ITEM = {
    "name": "Item",
    "collection": "items",
    "timestamps": False,
    "fields": {
        "name": "string",
        "qty": "number",
        "rank": "number",
        "meta": "object",
        "tags": "array",
    },
}
ACCOUNT = {
    "name": "Account",
    "collection": "accounts",
    "timestamps": False,
    "fields": {"email": "string", "name": "string", "n": "number"},
    "indexes": [{"keys": {"email": 1}, "options": {"unique": True}}],
}
ITEMS = [
    {"_id": "a", "name": "pen", "qty": 3, "rank": 2, "meta": {"k": 1, "j": "x"}, "tags": ["x"]},
    {"_id": "b", "name": "ink", "qty": 5, "rank": None},
    {"_id": "c", "name": "pad", "qty": 5, "rank": 9, "meta": {"k": 2}},
    {"_id": "d", "qty": 0},
]
ACCOUNTS = [
    {"_id": "u1", "email": "a@x", "name": "Ann", "n": 1},
    {"_id": "u2", "email": "b@x", "name": "Bo"},
]


def command(kind, collection="items", **keys):
    return {"kind": kind, "collection": collection, "source": "default", "namespace": None, **keys}


def fou(filter, update, collection="items", **options):
    return command("findOneAndUpdate", collection, filter=filter, update=update, options=options)


def upsert(filter, update, collection="accounts", **options):
    return fou(filter, update, collection, upsert=True, returnDocument="after", **options)


# (name, command, refused: {engine: part of the message})
CASES = [
    ("delete by comparison", command("deleteMany", filter={"qty": {"$gte": 5}}), {}),
    pytest.param("delete by or", command("deleteMany", filter={"$or": [{"name": "pen"}, {"qty": 0}]}),
                 {}, id="delete by or"),
    ("delete by null", command("deleteMany", filter={"rank": None}), {}),
    ("delete all", command("deleteMany", filter={}), {}),
    # Empty conditions: never read as "no condition" by a write.
    *[pytest.param(n, command("deleteMany", filter=f), r, id=n)
      for n, f, r in [
          ("delete with an empty field condition", {"name": {}}, {"*": ""}),
          ("delete with an empty or", {"$or": []}, {"*": ""}),
          ("delete with an empty and", {"$and": []}, {"*": ""}),
          ("delete with an empty nor branch", {"$nor": [{}]}, {}),
          ("delete with an empty or branch", {"$or": [{}, {"qty": 0}]}, {}),
      ]],
    ("insert one with null and object",
     command("insertOne", doc={"_id": "e", "name": None, "meta": {"z": [1, {"q": True}]}}), {}),
    ("insert many", command("insertMany", docs=[{"_id": "e", "qty": 1}, {"_id": "f", "tags": []}]),
     {}),
    ("replace by id leaves no stale field",
     command("insertMany", docs=[{"_id": "a", "qty": 7}, {"_id": "z", "name": "new"}],
             upsertById=True), {}),
    ("update set inc unset",
     command("updateMany", filter={"_id": {"$in": ["a", "c"]}},
             update={"$set": {"name": "N"}, "$inc": {"rank": 1}, "$unset": {"meta": ""}}), {}),
    ("update set null keeps the key",
     command("updateMany", filter={"_id": "a"}, update={"$set": {"name": None}}), {}),
    ("update dotted set and unset",
     command("updateMany", filter={},
             update={"$set": {"meta.k": 10, "meta.new": {"deep": [1]}}, "$unset": {"meta.j": 1}}),
     {}),
    # PostgreSQL's jsonb keeps the decimal a number's text spells: such doubles must come back.
    ("insert of doubles past 1e15 into object and array fields",
     command("insertOne", doc={"_id": "e", "meta": {"n": 2.0**60, "m": -1e17, "k": 1e300},
                               "tags": [2.0**60, 1e15]}), {}),
    ("update set of an object holding a double past 2**53",
     command("updateMany", filter={"_id": "a"}, update={"$set": {"meta": {"n": -(2.0**60)}}}), {}),
    ("update dotted set of a double past 2**53",
     command("updateMany", filter={}, update={"$set": {"meta.n": 2.0**60}}), {}),
    ("update dotted set deeper is refused",
     command("updateMany", filter={}, update={"$set": {"meta.a.b": 1}}),
     {"*": "点号路径"}),
    # A key holding a control character: the backends' JSON paths cannot address it alike.
    *[pytest.param(n, c, {"*": "含控制字符"}, id=n)
      for n, c in [
          ("update dotted set of a key holding a line feed is refused",
           command("updateMany", filter={}, update={"$set": {"meta.a\nb": 1}})),
          ("update dotted unset of a key holding a tab is refused",
           command("updateMany", filter={}, update={"$unset": {"meta.a\tb": 1}})),
          ("upsert dotted set of a key holding NUL is refused",
           fou({"_id": "a"}, {"$set": {"meta.a\x00b": 1}}, upsert=True)),
      ]],
    # A value the column cannot keep as it is: a document or an array for a column of scalars, a
    # scalar of another type than the column's own.
    *[pytest.param(n, c, {"*": f'字段 "{field}" 的 SQL 列只存放{part}'}, id=n)
      for n, c, field, part in [
          ("insert of an object into a string column",
           command("insertOne", doc={"_id": "e", "name": {"first": "x"}}), "name",
           "标量（声明类型 string），无法保存对象值"),
          ("insert many with a list in a number column",
           command("insertMany", docs=[{"_id": "e", "qty": 1}, {"_id": "f", "qty": [1]}]),
           "qty", "标量（声明类型 number），无法保存数组值"),
          ("insert of an object id", command("insertOne", doc={"_id": {"k": 1}, "qty": 1}),
           "_id", "标量（未声明类型的 _id 是文本列），无法保存对象值"),
          ("update set of an object into a string column",
           command("updateMany", filter={"_id": "a"}, update={"$set": {"name": {"x": 1}}}),
           "name", "标量（声明类型 string），无法保存对象值"),
          ("find one and update set of a list into a string column",
           fou({"_id": "a"}, {"$set": {"name": ["p", "q"]}}), "name",
           "标量（声明类型 string），无法保存数组值"),
          ("upsert set on insert of an object into a string column",
           upsert({"_id": "u9"}, {"$setOnInsert": {"name": {"x": 1}}}), "name",
           "标量（声明类型 string），无法保存对象值"),
          ("upsert inserting the filter's object into a string column",
           upsert({"_id": "u9", "name": {"x": 1}}, {"$set": {"n": 1}}), "name",
           "标量（声明类型 string），无法保存对象值"),
          ("upsert set of a list into a number column",
           upsert({"_id": "u1"}, {"$set": {"n": [1]}}), "n", "标量（声明类型 number），无法保存数组值"),
          # SQLite and MariaDB would store the digits, PostgreSQL refuse the integer.
          ("update set of a number into a string column",
           command("updateMany", filter={}, update={"$set": {"name": 5}}), "name",
           "字符串（声明类型 string），无法原样保存值 5"),
          ("insert of a numeric string into a number column",
           command("insertOne", doc={"_id": "e", "qty": "5"}), "qty",
           '数值（声明类型 number），无法原样保存值 "5"'),
          ("upsert of a number id into a text id",
           upsert({"_id": 7}, {"$set": {"name": "x"}}), "_id",
           "字符串（未声明类型的 _id 是文本列），无法原样保存值 7"),
      ]],
    # MongoDB refuses an increment of a value that is no number; a missing one it sets.
    ("update inc of a string column",
     command("updateMany", filter={"_id": "d"}, update={"$inc": {"name": 1}}),
     {"*": 'SQL 后端 $inc 只能作用于数值字段（字段 "name" 声明类型 string）'}),
    ("find one and update changes one row", fou({"qty": 5}, {"$inc": {"qty": 1}}), {}),
    ("find one and update by sort, before",
     fou({"qty": {"$gte": 3}}, {"$set": {"name": "top"}}, sort={"rank": -1},
         returnDocument="before"), {}),
    ("find one and update by sort keys in the order given",
     fou({}, {"$set": {"name": "top"}}, sort={"rank": -1, "qty": 1}), {}),
    # A name the table has no column for ties every row, as a key no document holds: the
    # later keys, then `_id`, choose the row.
    ("find one and update by an undeclared name, then a column",
     fou({}, {"$set": {"name": "top"}}, sort={"note": 1, "rank": -1}), {}),
    ("find one and update by an undeclared name alone",
     fou({"qty": 5}, {"$set": {"name": "top"}}, sort={"note": -1}), {}),
    ("find one and update by a dotted path below a plain column, then a column",
     fou({}, {"$set": {"name": "top"}}, sort={"qty.x": -1, "qty": 1}, returnDocument="before"),
     {}),
    ("find one and update of a field the filter tests",
     fou({"qty": 5}, {"$set": {"qty": 6}}, sort={"_id": -1}), {}),
    ("find one and update, no match", fou({"qty": 99}, {"$set": {"name": "x"}}), {}),
    ("upsert inserts with inc and set on insert",
     upsert({"_id": "u9"}, {"$set": {"name": "Cy"}, "$inc": {"n": 2},
                            "$setOnInsert": {"email": "c@x"}}), {}),
    ("upsert updates with inc and unset",
     upsert({"_id": "u1"}, {"$inc": {"n": 2}, "$unset": {"name": 1}}), {}),
    ("upsert by unique email",
     upsert({"email": "b@x"}, {"$set": {"name": "Bob"}, "$setOnInsert": {"_id": "u7"}}), {}),
    ("upsert by email colliding on another id",
     upsert({"email": "new@x"}, {"$set": {"name": "X"}, "$setOnInsert": {"_id": "u1"}}), {}),
    # The new row would meet the email's row and another row's id: the email's row is updated.
    ("upsert by email, its row, the new id taken",
     upsert({"email": "a@x"}, {"$set": {"name": "Z"}, "$setOnInsert": {"_id": "u2"}}), {}),
    # The planner's upsert of a nested mutation: the id or any unique key locates the row.
    ("upsert by id or email, the id's row",
     upsert({"$or": [{"_id": "u1"}, {"email": "a@x"}]},
            {"$set": {"email": "a@x", "name": "Ann2"}, "$setOnInsert": {"_id": "u1"}}), {}),
    ("upsert by id or email, a new row",
     upsert({"$or": [{"_id": "u8"}, {"email": "new@x"}]},
            {"$set": {"email": "new@x", "name": "New"}, "$setOnInsert": {"_id": "u8"}}), {}),
    ("upsert by id or email, the email's row",
     upsert({"$or": [{"_id": "u8"}, {"email": "b@x"}]},
            {"$set": {"email": "b@x", "name": "Bee"}, "$setOnInsert": {"_id": "u8"}}), {}),
    ("upsert dotted set, existing row",
     fou({"_id": "a"}, {"$set": {"meta.k": [3]}, "$inc": {"qty": 1}}, upsert=True,
         returnDocument="after"), {}),
    ("upsert dotted set, new row",
     fou({"_id": "n"}, {"$set": {"meta.k": "v", "meta.j": None}, "$setOnInsert": {"name": "new"}},
         upsert=True, returnDocument="after"), {}),
    # Only set on insert: an existing row is left as it is, and returned.
    ("upsert set on insert only, existing row",
     upsert({"_id": "u1"}, {"$setOnInsert": {"name": "S"}}), {}),
    ("upsert set on insert only, new row",
     upsert({"_id": "u6"}, {"$setOnInsert": {"name": "S"}}), {}),
    ("upsert set on insert only by an or, existing row",
     upsert({"$or": [{"email": "b@x"}, {"_id": "u6"}]}, {"$setOnInsert": {"_id": "u6"}}), {}),
    ("upsert before, existing row",
     fou({"_id": "u1"}, {"$set": {"name": "Z"}}, "accounts", upsert=True,
         returnDocument="before"), {}),
    ("upsert before, new row",
     fou({"_id": "u5"}, {"$set": {"name": "Z"}}, "accounts", upsert=True,
         returnDocument="before"), {}),
    # The new document starts from the filter's equalities; the update's operators apply on top.
    *[pytest.param(n, upsert(f, u), {}, id=n)
      for n, f, u in [
          ("upsert inserts, set on insert over the filter's equality",
           {"_id": "u9", "name": "F"}, {"$setOnInsert": {"name": "S"}, "$set": {"n": 1}}),
          ("upsert inserts, set over the filter's equality",
           {"_id": "u9", "name": "F"}, {"$set": {"name": "S"}}),
          ("upsert inserts, unset of the filter's equality",
           {"_id": "u9", "name": "F", "n": 4}, {"$unset": {"name": 1}, "$set": {"email": "e@x"}}),
          ("upsert existing row, set on insert beside the filter's equality",
           {"_id": "u1", "name": "Ann"}, {"$setOnInsert": {"name": "S"}, "$set": {"n": 5}}),
          ("upsert existing row, set over the filter's equality",
           {"_id": "u1", "name": "Ann"}, {"$set": {"name": "S"}}),
      ]],
    # The new document takes the update's email over the filter's.
    ("upsert set on insert rewriting the key",
     upsert({"email": "new@x"},
            {"$setOnInsert": {"email": "other@x", "_id": "u5"}, "$set": {"name": "X"}}), {}),
    ("upsert set rewriting the key of an existing row",
     upsert({"email": "a@x"}, {"$set": {"email": "other@x"}, "$setOnInsert": {"_id": "u5"}}), {}),
    ("upsert set on insert rewriting the id",
     upsert({"_id": "u9"}, {"$setOnInsert": {"_id": "u5"}, "$set": {"name": "X"}}),
     {"*": "upsert 不能改写条件给出的 _id"}),
    ("upsert filter beyond the key names no row",
     upsert({"_id": "u1", "name": "Other"}, {"$set": {"n": 5}}),
     {}),
    ("upsert filter beyond the key names the row",
     upsert({"_id": "u1", "name": "Ann"}, {"$set": {"n": 5}}),
     {}),
]


def mongo_write(db, cmd):
    """The command on the reference; the documents a findOneAndUpdate returns."""
    coll = db[cmd["collection"]]
    kind = cmd["kind"]
    try:
        if kind == "insertOne":
            coll.insert_one(copy.deepcopy(cmd["doc"]))
        elif kind == "insertMany":
            for doc in copy.deepcopy(cmd["docs"]):
                if cmd.get("upsertById") is True and "_id" in doc:
                    coll.replace_one({"_id": doc["_id"]}, doc, upsert=True)
                else:
                    coll.insert_one(doc)
        elif kind == "updateMany":
            coll.update_many(cmd["filter"], cmd["update"])
        elif kind == "updateOne":
            coll.update_one(cmd["filter"], cmd["update"])
        elif kind == "deleteMany":
            coll.delete_many(cmd["filter"])
        elif kind == "deleteOne":
            coll.delete_one(cmd["filter"])
        elif kind == "findOneAndUpdate":
            options = cmd.get("options") or {}
            before = options.get("returnDocument") == "before"
            doc = coll.find_one_and_update(
                cmd["filter"], cmd["update"],
                sort=list((options.get("sort") or {"_id": 1}).items()),
                upsert=options.get("upsert") is True,
                return_document=not before)
            return [] if doc is None else [doc]
        else:
            raise AssertionError(f"no reference runner for {kind}")
    except mongomock.DuplicateKeyError:
        return DUPLICATE
    return None


DUPLICATE = "duplicate key"


def sql_write(engine, reg, cmd):
    out = reg.dialect_translate(engine.backend, cmd)
    docs = []
    for stmt in out["stmts"]:
        rows = engine.execute(stmt)
        if stmt["rowShape"]:
            docs.extend(reg.restore_rows(stmt["rowShape"], rows))
    return docs


def table_of(docs):
    return sorted((canon(d) for d in docs), key=lambda d: str(d["_id"]))


@pytest.mark.parametrize(
    "name, cmd, refused",
    [c if isinstance(c, type(pytest.param())) else pytest.param(*c, id=c[0]) for c in CASES])
def test_write_leaves_the_table_mongodb_leaves(engine, name, cmd, refused):
    models = [ITEM, ACCOUNT]
    reg = make_registry(models)
    engine.create(*models)
    db = new_db()
    for model, docs in ((ITEM, ITEMS), (ACCOUNT, ACCOUNTS)):
        db[model["collection"]].insert_many(copy.deepcopy(docs))
        engine.insert(model["collection"], docs)
    db["accounts"].create_index("email", unique=True)
    collection = cmd["collection"]
    before = engine.dump(collection)

    expected_part = refused.get(engine.name, refused.get("*"))
    if expected_part is not None:
        with pytest.raises(RuntimeError) as e:
            reg.dialect_translate(engine.backend, cmd)
        assert expected_part in str(e.value)
        assert engine.dump(collection) == before
        return

    returned = mongo_write(db, cmd)
    if returned == DUPLICATE:
        # MongoDB refuses a new document that collides on a unique key: the engine refuses it
        # too, or the write takes no effect and restoring its rows says so.
        with pytest.raises(Exception) as e:  # the driver's integrity error, or restore_rows'
            sql_write(engine, reg, cmd)
        assert "uplicate" in str(e.value) or "UNIQUE" in str(e.value), e.value
        assert engine.dump(collection) == before
        return
    got = sql_write(engine, reg, cmd)
    assert table_of(engine.dump(collection)) == table_of(db[collection].find())
    if returned is not None:
        assert [canon(d) for d in got] == [canon(d) for d in returned]


# ---- a dotted write into a value that is no object --------------------------------------------

PROFILED = {
    "name": "User",
    "collection": "users",
    "idPrefix": "usr-",
    "timestamps": False,
    "fields": {"name": "string", "profile": "object"},
}
PROFILES = [
    {"_id": "usr-05", "name": "Five", "profile": "x"},
    {"_id": "usr-06", "name": "Six"},
    {"_id": "usr-07", "name": "Seven", "profile": None},
    {"_id": "usr-08", "name": "Eight", "profile": {"zip": "1"}},
    {"_id": "usr-04", "name": "Four", "profile": ["zip", {"zip": 1}, "a"]},
]
SYSTEM = quillet_py.system_context()
ZIP = {"$set": {"profile.zip": "00001"}}


def not_an_object(field="profile", key="zip"):
    return (f'写入被拒绝：字段 "{field}" 存有非对象的值（null、标量或数组），无法在其中创建键 "{key}"'
            f"（MongoDB 报告 Cannot create field '{key}' in element {{{field}: …}}）："
            "请先整体 $set 该字段为对象")


# (name, the command, whether MongoDB refuses it: "Cannot create field 'zip' in element
# {profile: null}", which mongomock does not report)
DOTTED = [
    ("update of a null object", lambda r: r.plan_update("User", {"_id": "usr-07"}, ZIP, None, 1,
                                                        SYSTEM)["command"], True),
    ("update of a string", lambda r: r.plan_update("User", {"_id": "usr-05"}, ZIP, None, 1,
                                                   SYSTEM)["command"], True),
    ("update of a missing object", lambda r: r.plan_update("User", {"_id": "usr-06"}, ZIP, None,
                                                           1, SYSTEM)["command"], False),
    ("update of an object", lambda r: r.plan_update("User", {"_id": "usr-08"}, ZIP, None, 1,
                                                    SYSTEM)["command"], False),
    # findOneAndUpdate changes the first row by _id: the null object after it is not written.
    ("find one and update before a null object",
     lambda r: fou({"name": {"$in": ["Six", "Seven"]}}, ZIP, "users"), False),
    ("update many over a null object",
     lambda r: r.plan_update_many("User", {"name": {"$in": ["Six", "Seven"]}}, ZIP, 1,
                                  SYSTEM)["command"], True),
    ("update many over objects",
     lambda r: r.plan_update_many("User", {"name": {"$in": ["Six", "Eight"]}}, ZIP, 1,
                                  SYSTEM)["command"], False),
    ("upsert of a null object",
     lambda r: r.plan_update("User", {"_id": "usr-07"}, ZIP, {"upsert": True}, 1,
                             SYSTEM)["command"], True),
    ("upsert of a new row", lambda r: r.plan_update("User", {"_id": "usr-09"}, ZIP,
                                                    {"upsert": True}, 1, SYSTEM)["command"],
     False),
    ("upsert by name of a null object",
     lambda r: fou({"name": "Seven"}, {**ZIP, "$setOnInsert": {"_id": "usr-09"}}, "users",
                   upsert=True, returnDocument="before"), True),
    # Removing a key leaves every value that is no object as it is, an array's elements
    # included, as MongoDB does.
    ("unset in every kind of value",
     lambda r: r.plan_update_many("User", {"name": {"$ne": ""}}, {"$unset": {"profile.zip": ""}},
                                  1, SYSTEM)["command"], False),
    ("unset of two keys in an array",
     lambda r: r.plan_update("User", {"_id": "usr-04"},
                             {"$unset": {"profile.zip": "", "profile.a": ""}}, None, 1,
                             SYSTEM)["command"], False),
    ("upsert unsetting in a string",
     lambda r: r.plan_update("User", {"_id": "usr-05"}, {"$unset": {"profile.zip": ""}},
                             {"upsert": True}, 1, SYSTEM)["command"], False),
]


@pytest.mark.parametrize("name, make, refused", [pytest.param(*c, id=c[0]) for c in DOTTED])
def test_dotted_write_into_a_value_that_is_no_object_is_refused(engine, name, make, refused):
    reg = make_registry([PROFILED])
    engine.create(PROFILED)
    engine.insert("users", PROFILES)
    cmd = make(reg)
    before = engine.dump("users")
    if refused:
        # MongoDB refuses the write: the check before it fails, and nothing is written.
        with pytest.raises(RuntimeError) as e:
            sql_write(engine, reg, cmd)
        assert str(e.value) == not_an_object()
        assert engine.dump("users") == before
        return
    db = new_db()
    db["users"].insert_many(copy.deepcopy(PROFILES))
    returned = mongo_write(db, cmd)
    got = sql_write(engine, reg, cmd)
    assert table_of(engine.dump("users")) == table_of(db["users"].find())
    if returned is not None:
        assert [canon(d) for d in got] == [canon(d) for d in returned]


# ---- a null under an update operator ------------------------------------------------------------

# A ledger's accounts: a new user's account has no hold yet, and a teller works on branch b1's
# accounts through a grant.
LEDGER = {
    "name": "Account",
    "collection": "ledger",
    "idPrefix": "acc-",
    "timestamps": False,
    "fields": {"branch": "string", "owner": "string", "balance": "number", "opened": "int",
               "hold": "string", "frozen": "boolean", "limits": "object", "tags": "array"},
}
LEDGER_RBAC = {"mode": "overlay", "grants": [
    {"role": "teller", "model": "Account", "actions": ["read", "update", "insert"],
     "condition": {"branch": "b1"}}]}
TELLER = {"userId": "t1", "roles": ["teller"]}
ACCOUNTS_L = [
    {"_id": "acc-1", "branch": "b1", "owner": "ann", "balance": 12.5, "opened": 3, "hold": "h",
     "frozen": False, "limits": {"day": 5}, "tags": ["vip"]},
    {"_id": "acc-2", "branch": "b1", "owner": "bo", "balance": 0},
]
EVERY_COLUMN = {"hold": None, "opened": None, "balance": None, "frozen": None, "limits": None,
                "tags": None}

# (name, plan(reg, ctx) -> command, the operator and fields that must hold null in the update)
NULL_WRITES = [
    ("set of a null beside a value",
     lambda r, c: r.plan_update("Account", {"_id": "acc-2"},
                                {"$set": {"hold": None, "balance": 10}}, None, 1, c),
     "$set", ["hold"]),
    ("set of a null alone",
     lambda r, c: r.plan_update("Account", {"_id": "acc-2"}, {"$set": {"hold": None}}, None, 1, c),
     "$set", ["hold"]),
    ("set of a null in every kind of column",
     lambda r, c: r.plan_update("Account", {"_id": "acc-1"}, {"$set": EVERY_COLUMN}, None, 1, c),
     "$set", sorted(EVERY_COLUMN)),
    ("update many setting a null beside an increment",
     lambda r, c: r.plan_update_many("Account", {"owner": {"$in": ["ann", "bo"]}},
                                     {"$set": {"hold": None}, "$inc": {"balance": 1}}, 1, c),
     "$set", ["hold"]),
    ("upsert creating a row with a null set on insert",
     lambda r, c: r.plan_update("Account", {"_id": "acc-9"},
                                {"$setOnInsert": {"hold": None, "owner": "cy"},
                                 "$set": {"balance": 0}}, {"upsert": True}, 1, c),
     "$setOnInsert", ["hold"]),
    ("upsert of an existing row leaves its set on insert null out",
     lambda r, c: r.plan_update("Account", {"_id": "acc-1"},
                                {"$setOnInsert": {"hold": None}, "$set": {"opened": None}},
                                {"upsert": True}, 1, c),
     "$setOnInsert", ["hold"]),
    ("upsert creating a row whose set is null alone",
     lambda r, c: r.plan_update("Account", {"_id": "acc-9"}, {"$set": {"hold": None}},
                                {"upsert": True}, 1, c),
     "$set", ["hold"]),
]
CALLERS = [pytest.param(TELLER, id="teller"), pytest.param(SYSTEM, id="system"),
           pytest.param(None, id="no context")]


@pytest.mark.parametrize("ctx", CALLERS)
@pytest.mark.parametrize("name, plan, op, nulls", [pytest.param(*c, id=c[0]) for c in NULL_WRITES])
def test_a_null_under_an_operator_is_stored_as_mongodb_stores_it(engine, ctx, name, plan, op,
                                                                  nulls):
    reg = make_registry([LEDGER], LEDGER_RBAC)
    cmd = plan(reg, ctx)["command"]
    # Every caller's plan writes the null, as MongoDB would.
    assert {f: cmd["update"][op][f] for f in nulls} == {f: None for f in nulls}
    engine.create(LEDGER, rbac=LEDGER_RBAC)
    engine.insert("ledger", ACCOUNTS_L)
    db = new_db()
    db["ledger"].insert_many(copy.deepcopy(ACCOUNTS_L))

    # mongomock seeds an upsert's new document from a plain filter only.
    returned = mongo_write(db, {**cmd, "filter": merged(cmd["filter"])})
    got = sql_write(engine, reg, cmd)
    assert table_of(engine.dump("ledger")) == table_of(db["ledger"].find())
    if returned is not None:
        assert [canon(d) for d in got] == [canon(d) for d in returned]
    # The key is there, holding null: a read that asks for the field finds it.
    held = {"hold": {"$exists": True, "$eq": None}}
    assert table_of(engine.read(reg, find("ledger", held))) == table_of(db["ledger"].find(held))
