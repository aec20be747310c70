"""Planned writes on SQL keep what MongoDB keeps and fail where MongoDB fails.

- An upsert that cannot write its row says so: where MongoDB reports a duplicate key (the row of
  the key does not match the rest of the filter, or the new row meets another unique key's row),
  the server refuses the new row or restoring the statement's rows fails, and the table stays as
  it was.
- The planner's stamps survive a SQL table: a model with a "creator" rule keeps `createdBy`
  whether or not it declares the field, so owner-filtered reads and the creator probe work, and
  integer time stamps read back as integers."""

import copy

import pytest

from differential import canon, make_registry, mongo_command
from pipeline_support import new_db
from test_sql_differential_writes import DUPLICATE, mongo_write, sql_write, table_of

NOW = 1_700_000_000

# A member is written by staff and by its creator; the schema does not declare `createdBy`.
MEMBER = {
    "name": "Member",
    "collection": "members",
    "idPrefix": "m",
    "read": ["staff", "creator"],
    "write": ["staff", "creator"],
    "fields": {"email": "string", "name": "string", "n": "int"},
    "indexes": [{"keys": {"email": 1}, "options": {"unique": True}}],
}
MEMBERS = [
    {"_id": "m1", "email": "a@x", "name": "Ann", "n": 1, "createdBy": "u1",
     "createdAt": NOW - 10, "updatedAt": NOW - 10},
    {"_id": "m2", "email": "b@x", "name": "Bo", "createdBy": "u2",
     "createdAt": NOW - 5, "updatedAt": NOW - 5},
]
U1 = {"role": "user", "userId": "u1"}
U2 = {"role": "user", "userId": "u2"}
STAFF = {"role": "staff", "userId": "s1"}


def upsert_plan(condition, data, ctx, new_id="m9", options=None):
    return lambda reg: reg.plan_upsert("Member", condition, data, options, NOW, new_id,
                                       ctx)["command"]


def update_plan(condition, data, ctx):
    return lambda reg: reg.plan_update("Member", condition, data, {"upsert": True}, NOW,
                                       ctx)["command"]


def raw_upsert(filter, update, before=False):
    options = {"upsert": True, "returnDocument": "before" if before else "after"}
    return lambda reg: {"kind": "findOneAndUpdate", "collection": "members", "source": "default",
                        "namespace": None, "filter": filter, "update": update,
                        "options": options}


# (name, the command from the registry, refused: {engine: part of the message})
CASES = [
    # The row of the key belongs to another caller: MongoDB finds no match and its insert
    # collides on the email.
    ("upsert of another caller's key", upsert_plan({"email": "a@x"}, {"name": "Mine"}, U2),
     {}),
    ("upsert of the caller's own key", upsert_plan({"email": "a@x"}, {"name": "Mine"}, U1),
     {}),
    ("upsert of a new key by a creator", upsert_plan({"email": "c@x"}, {"name": "New"}, U2),
     {}),
    ("upsert by staff, a new row", upsert_plan({"email": "c@x"}, {"name": "New"}, STAFF), {}),
    # The new row's id is another row's: MongoDB refuses it as a duplicate key.
    ("upsert by staff, new email on a taken id",
     upsert_plan({"email": "c@x"}, {"name": "New"}, STAFF, new_id="m2"), {}),
    ("upsert filter beyond the key",
     raw_upsert({"_id": "m1", "name": "Other"}, {"$set": {"n": 5}}),
     {}),
    ("upsert filter beyond the key, its row",
     raw_upsert({"_id": "m1", "name": "Ann"}, {"$set": {"n": 5}}),
     {}),
    ("upsert by email, taken id",
     raw_upsert({"email": "z@x"}, {"$set": {"name": "Z"}, "$setOnInsert": {"_id": "m1"}}), {}),
    # Asked for the document before: a check ahead of the write finds the row that stops it.
    ("upsert before, filter beyond the key",
     raw_upsert({"_id": "m1", "name": "Other"}, {"$set": {"n": 5}}, before=True),
     {}),
    ("upsert before, filter beyond the key, its row",
     raw_upsert({"_id": "m1", "name": "Ann"}, {"$set": {"n": 5}}, before=True),
     {}),
    ("upsert before, taken id",
     raw_upsert({"email": "z@x"}, {"$set": {"name": "Z"}, "$setOnInsert": {"_id": "m1"}},
                before=True), {}),
    ("upsert before, taken email",
     raw_upsert({"_id": "m7"}, {"$set": {"name": "Z"}, "$setOnInsert": {"email": "a@x"}},
                before=True), {}),
    ("upsert before, a new row",
     raw_upsert({"_id": "m7"}, {"$set": {"name": "Z"}, "$setOnInsert": {"email": "q@x"}},
                before=True), {}),
    ("upsert before, by staff of another caller's key",
     upsert_plan({"email": "a@x"}, {"name": "Mine"}, STAFF, options={"returnNew": False}), {}),
    # The caller's time stamps, or paths under them, beside the planner's: the stamps win.
    ("update upserting a row, updatedAt on insert",
     update_plan({"_id": "m1"}, {"$set": {"name": "N"}, "$setOnInsert": {"updatedAt": 5}}, STAFF),
     {}),
    ("update upserting a new row, updatedAt on insert",
     update_plan({"_id": "m7"}, {"$set": {"name": "N"}, "$setOnInsert": {"updatedAt": None}},
                 STAFF), {}),
    ("update upserting a row, updatedAt unset",
     update_plan({"_id": "m1"}, {"$set": {"name": "N"}, "$unset": {"updatedAt": ""}}, STAFF),
     {}),
    ("upsert of a new row, paths under the stamps",
     upsert_plan({"email": "c@x"}, {"name": "New", "updatedAt.at": 1, "createdAt.at": 2}, STAFF),
     {}),
]


def flat(filter):
    """The planner's `{"$and": [equalities...]}` as one object, the same filter to MongoDB: the
    reference (mongomock) takes a new document's fields from a plain filter only."""
    parts = filter.get("$and") if isinstance(filter, dict) and len(filter) == 1 else None
    if not isinstance(parts, list) or not all(
            isinstance(p, dict) and not any(k.startswith("$") for k in p) for p in parts):
        return filter
    out = {}
    for p in parts:
        if set(p) & set(out):
            return filter
        out.update(p)
    return out


def load_members(engine, reg_models):
    engine.create(*reg_models)
    db = new_db()
    db["members"].insert_many(copy.deepcopy(MEMBERS))
    db["members"].create_index("email", unique=True)
    engine.insert("members", MEMBERS)
    return db


@pytest.mark.parametrize("name, make, refused", [pytest.param(*c, id=c[0]) for c in CASES])
def test_upsert_fails_where_mongodb_fails(engine, name, make, refused):
    reg = make_registry([MEMBER])
    db = load_members(engine, [MEMBER])
    cmd = make(reg)
    before = engine.dump("members")

    part = refused.get(engine.name)
    if part is not None:
        with pytest.raises(RuntimeError) as e:
            reg.dialect_translate(engine.backend, cmd)
        assert part in str(e.value)
        return

    returned = mongo_write(db, {**cmd, "filter": flat(cmd["filter"])})
    if returned == DUPLICATE:
        with pytest.raises(Exception) as e:
            sql_write(engine, reg, cmd)
        assert "duplicate key" in str(e.value) or "UNIQUE" in str(e.value) \
            or "uplicate" in str(e.value), e.value
        assert engine.dump("members") == before
        return
    got = sql_write(engine, reg, cmd)
    assert table_of(engine.dump("members")) == table_of(db["members"].find())
    assert [canon(d) for d in got] == [canon(d) for d in returned]


def test_restoration_asks_for_the_rows_of_a_write(engine):
    """The upsert's document-returning statement names the one row it must give."""
    reg = make_registry([MEMBER])
    cmd = raw_upsert({"_id": "m1", "name": "Ann"}, {"$set": {"n": 5}})(reg)
    if engine.name == "mysql":
        cmd = raw_upsert({"_id": "m1"}, {"$set": {"n": 5}})(reg)
    stmts = reg.dialect_translate(engine.backend, cmd)["stmts"]
    shaped = [s for s in stmts if s["rowShape"] is not None]
    assert shaped[-1]["rowShape"]["minRows"] == 1
    with pytest.raises(RuntimeError, match="duplicate key"):
        reg.restore_rows(shaped[-1]["rowShape"], [])
    assert reg.restore_rows(shaped[-1]["rowShape"], [{"_id": "m1", "__present": ",_id,"}]) == \
        [{"_id": "m1"}]


# ---- the planner's stamps ------------------------------------------------------------------------


def run_sql(engine, reg, cmd):
    out = reg.dialect_translate(engine.backend, cmd)
    docs = []
    for stmt in out["stmts"]:
        rows = engine.execute(stmt)
        if stmt["rowShape"] is not None:
            docs.extend(reg.restore_rows(stmt["rowShape"], rows))
    return docs


def run_mongo(db, cmd):
    if cmd["kind"] == "insertOne":
        db[cmd["collection"]].insert_one(copy.deepcopy(cmd["doc"]))
        return []
    found = mongo_command(db, cmd)
    if cmd["kind"] == "findOne":
        return [] if found is None else [found]
    return found


def by_id(docs):
    return sorted((canon(d) for d in docs), key=lambda d: str(d.get("_id")))


def test_creator_stamp_and_owner_reads(engine):
    reg = make_registry([MEMBER])
    db = load_members(engine, [MEMBER])
    insert = reg.plan_insert("Member", {"email": "d@x", "name": "Di"}, NOW, "m3", U1)["command"]
    assert insert["doc"]["createdBy"] == "u1"
    run_mongo(db, insert)
    run_sql(engine, reg, insert)
    assert by_id(engine.dump("members")) == by_id(db["members"].find())

    # The owner condition reads the stamp: u1 sees its two members, u2 its one.
    for ctx, ids in ((U1, ["m1", "m3"]), (U2, ["m2"])):
        plan = reg.plan_query("Member(sort: $s) { email name }", {"s": {"_id": 1}}, ctx)
        (cmd,) = plan["commands"]
        got = run_sql(engine, reg, cmd)
        assert by_id(got) == by_id(run_mongo(db, cmd))
        assert [d["_id"] for d in got] == ids

    # A find without projection gives the stamp back, as MongoDB does.
    cmd = {"kind": "find", "collection": "members", "source": "default", "namespace": None,
           "filter": {"_id": "m3"}, "projection": None}
    assert by_id(run_sql(engine, reg, cmd)) == by_id(run_mongo(db, cmd))

    # The creator's update probes, on the stamp's column, for a matching document it did not
    # create: there is none, so the update is planned confined to its own rows.
    probe = reg.plan_update("Member", {"_id": "m3"}, {"name": "D2"}, None, NOW, U1)["needsProbe"]
    assert run_sql(engine, reg, probe) == []
    plan = reg.plan_update("Member", {"_id": "m3"}, {"name": "D2"}, None, NOW, U1,
                           probe_found=False, probe_doc=None)
    (doc,) = run_sql(engine, reg, plan["command"])
    assert doc["name"] == "D2" and doc["createdBy"] == "u1"


def test_integer_stamps_read_back_as_integers(engine):
    reg = make_registry([MEMBER])
    load_members(engine, [MEMBER])
    run_sql(engine, reg, reg.plan_insert("Member", {"email": "e@x"}, NOW, "m4", STAFF)["command"])
    cmd = {"kind": "find", "collection": "members", "source": "default", "namespace": None,
           "filter": {}, "projection": None}
    docs = run_sql(engine, reg, cmd)
    stamps = [d[k] for d in docs for k in ("createdAt", "updatedAt")]
    assert stamps and all(type(v) is int for v in stamps), stamps
    assert {d["_id"]: d["createdAt"] for d in docs}["m4"] == NOW


def test_archive_twin_keeps_the_creator_stamp(engine):
    reg = make_registry([MEMBER])
    db = load_members(engine, [MEMBER])
    cmd = {"kind": "find", "collection": "members", "source": "default", "namespace": None,
           "filter": {"_id": "m1"}, "projection": None}
    (doc,) = run_sql(engine, reg, cmd)
    assert doc["createdBy"] == "u1"
    archive = reg.plan_archive_docs("Member", [doc], NOW)["command"]
    run_sql(engine, reg, archive)
    db[archive["collection"]].insert_many(copy.deepcopy(archive["docs"]))
    assert by_id(engine.dump("members_deleted")) == by_id(db[archive["collection"]].find())
    assert engine.dump("members_deleted")[0]["createdBy"] == "u1"


# ---- the data an upsert is given ------------------------------------------------------------


def mutation_step(data, ctx):
    return lambda reg: reg.plan_mutation("Member", data, NOW, ["m9"], ctx)["steps"][0]["command"]


# (name, the command from the registry, the row written, values of the data it must hold). The
# null and the undeclared name are no values to write; what the caller may write is written.
KEPT = [
    ("upsert of a row", upsert_plan({"_id": "m2"}, {"name": "Bea", "n": None, "nope": 1}, STAFF),
     "m2", {"name": "Bea", "email": "b@x", "n": None}),
    ("upsert of a new row", upsert_plan({"email": "c@x"}, {"name": "Cy", "n": 3}, STAFF),
     "m9", {"name": "Cy", "email": "c@x", "n": 3}),
    ("mutation upsert of a row", mutation_step({"_id": "m1", "n": 4, "nope": 1}, STAFF),
     "m1", {"name": "Ann", "n": 4}),
    ("mutation upsert of a new row", mutation_step({"_id": "m7", "name": "Di"}, STAFF),
     "m7", {"name": "Di"}),
]


@pytest.mark.parametrize("name, make, row_id, held", [pytest.param(*c, id=c[0]) for c in KEPT])
def test_upsert_writes_the_data_it_is_given(engine, name, make, row_id, held):
    reg = make_registry([MEMBER])
    db = load_members(engine, [MEMBER])
    cmd = make(reg)
    returned = mongo_write(db, {**cmd, "filter": flat(cmd["filter"])})
    got = sql_write(engine, reg, cmd)
    assert table_of(engine.dump("members")) == table_of(db["members"].find())
    assert [canon(d) for d in got] == [canon(d) for d in returned]
    (row,) = [d for d in engine.dump("members") if d["_id"] == row_id]
    assert {k: row.get(k) for k in held} == held
