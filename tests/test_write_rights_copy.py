"""What an update reads, and what it hands on unjudged.

A `$rename` moves its source's value under a name the caller may read, so it is judged as a read
of the source: planned only where the caller reads the source on every document the update
reaches (a field rule, a grant's `readFields`, a "creator" entry where the update reaches others'
documents), and refused otherwise; the system context and a reader of the source keep it. The SQL
translation refuses `$rename` for every caller. Options `plan_update` does not read would reach the
database unjudged, so a caller's are refused; and a bulk update refused for want of the right
says why, as a single update does. Writes run on mongomock and, through dialect_translate, on
SQLite."""

import copy

import pytest

import quillet_py
from differential import finish_read, make_registry
from engines import open_engine
from write_support import (
    ANON_WRITER, BANNED, EDITOR, VIEWER, WRITE_DENIED, new_db, option_refused, rbac_denied,
    refusal, rename_refused, run,
)
from write_support import make_registry as blog_registry

EMP = {
    "name": "Emp",
    "collection": "emps",
    "timestamps": False,
    "fields": {
        "name": "string",
        "dept": "string",
        "managerId": "string",
        "salary": {"type": "int", "read": ["hr", "admin"]},
        "ssn": {"type": "string", "read": ["admin"]},
        "pin": {"type": "string", "read": ["admin", "creator"]},
    },
    "relations": {
        "manager": {"model": "Emp", "type": "one", "localField": "managerId",
                    "foreignField": "_id"},
        "reports": {"model": "Emp", "foreignField": "managerId"},
    },
}
STORED = [
    {"_id": "e1", "name": "Ann", "dept": "sales", "salary": 100, "ssn": "SSN-ANN",
     "pin": "PIN-ANN", "createdBy": "u-boss"},
    {"_id": "e2", "name": "Bo", "dept": "ops", "pin": "PIN-BO", "createdBy": "u-staff"},
]
STAFF = {"role": "staff", "userId": "u-staff"}
HR = {"role": "hr", "userId": "u-hr"}
ADMIN = {"role": "admin", "userId": "u-admin"}
SYSTEM = quillet_py.system_context()
SQL_RENAME = "translate: 不支持的操作符 $rename（写路径仅支持 $set/$inc/$unset）"

# Hr may write salary, and may read it by the field's rule, but its grant reads only two fields.
HR_GRANT = {"mode": "overlay", "grants": [
    {"role": "hr", "model": "Emp", "actions": ["read", "update"], "readFields": ["name", "dept"],
     "writeFields": ["name", "salary"]},
]}
# Staff's updates reach only its own documents.
OWN_UPDATES = {"mode": "overlay", "grants": [
    {"role": "staff", "model": "Emp", "actions": ["read", "update"], "ownerOnly": True},
]}


class MongoStore:
    name = "mongo"

    def __init__(self, reg):
        self.reg = reg
        self.db = new_db()
        self.db.emps.insert_many(copy.deepcopy(STORED))

    def run(self, cmd):
        got = run(self.db, cmd)
        return got if isinstance(got, list) else [got]

    def rows(self):
        return sorted(self.db.emps.find(), key=lambda d: d["_id"])

    def close(self):
        pass


class SqliteStore:
    name = "sqlite"

    def __init__(self, reg, rbac=None):
        self.reg = reg
        self.engine = open_engine("sqlite")
        self.engine.create(EMP, rbac=rbac)
        self.engine.insert("emps", STORED)

    def run(self, cmd):
        return self.engine.run_command(self.reg, cmd)

    def rows(self):
        return self.engine.dump("emps")

    def close(self):
        self.engine.close()


def open_store(name, rbac=None):
    reg = make_registry([EMP], rbac)
    return MongoStore(reg) if name == "mongo" else SqliteStore(reg, rbac)


@pytest.fixture(params=["mongo", "sqlite"])
def store_name(request):
    return request.param


def names(store, ctx):
    """What the caller's `Emp { name }` returns."""
    plan = store.reg.plan_query("Emp { name }", None, ctx)
    docs = [d for cmd in plan["commands"] for d in store.run(cmd)]
    return sorted(d["name"] for d in finish_read(store.reg, plan, docs, ctx))


ROADS = {
    "plan_update": lambda reg, data, ctx: reg.plan_update("Emp", {"_id": "e1"}, data, None, 0,
                                                          ctx),
    "plan_update_many": lambda reg, data, ctx: reg.plan_update_many("Emp", {"dept": "sales"},
                                                                    data, 0, ctx),
}


# ---- `$rename` reads its source ---------------------------------------------------------------

@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("source", ["ssn", "salary", "pin"])  # pin: creator-only, e1 not staff's
def test_a_rename_out_of_a_field_the_caller_may_not_read_is_refused(store_name, road, source):
    store = open_store(store_name)
    try:
        assert refusal(ROADS[road], store.reg, {"$rename": {source: "name"}},
                       STAFF) == rename_refused(source)
        # Beside a change the caller may make, the update is refused whole.
        assert refusal(ROADS[road], store.reg, {"$set": {"dept": "x"},
                                                "$rename": {"dept": "managerId", source: "name"}},
                       STAFF) == rename_refused(source)
        assert names(store, STAFF) == ["Ann", "Bo"]
        assert store.rows() == sorted(STORED, key=lambda d: d["_id"])
    finally:
        store.close()


@pytest.mark.parametrize("road", ROADS)
def test_a_grant_that_writes_a_field_it_does_not_read_may_not_rename_it(road):
    limited = make_registry([EMP], HR_GRANT)
    assert refusal(ROADS[road], limited, {"$rename": {"salary": "name"}},
                   HR) == rename_refused("salary")
    # Without the grant the field's rule lets hr read salary: the rename is its to make.
    db = MongoStore(make_registry([EMP])).db
    run(db, ROADS[road](make_registry([EMP]), {"$rename": {"salary": "name"}}, HR)["command"])
    assert db.emps.find_one({"_id": "e1"})["name"] == 100


@pytest.mark.parametrize("ctx", [SYSTEM, ADMIN, None], ids=["system", "admin", "no context"])
@pytest.mark.parametrize("road", ROADS)
def test_a_caller_who_reads_the_source_keeps_the_rename(road, ctx):
    store = MongoStore(make_registry([EMP]))
    cmd = ROADS[road](store.reg, {"$rename": {"ssn": "name"}}, ctx)["command"]
    assert cmd["update"] == {"$rename": {"ssn": "name"}}
    store.run(cmd)
    assert store.db.emps.find_one({"_id": "e1"}, {"_id": 0, "name": 1, "ssn": 1}) == {
        "name": "SSN-ANN"}


def test_an_update_confined_to_own_documents_may_rename_a_creator_only_field():
    store = MongoStore(make_registry([EMP], OWN_UPDATES))
    cmd = store.reg.plan_update_many("Emp", {"dept": {"$exists": True}},
                                     {"$rename": {"pin": "name"}}, 0, STAFF)["command"]
    store.run(cmd)
    assert [(d["name"], d.get("pin")) for d in store.rows()] == [("Ann", "PIN-ANN"),
                                                                ("PIN-BO", None)]
    # Nothing confines the salary update: the field is read by nobody staff's rules admit.
    assert refusal(store.reg.plan_update_many, "Emp", {"dept": "ops"},
                   {"$rename": {"salary": "name"}}, 0, STAFF) == rename_refused("salary")


@pytest.mark.parametrize("ctx", [SYSTEM, ADMIN, None], ids=["system", "admin", "no context"])
def test_the_sql_translation_refuses_every_rename(ctx):
    store = SqliteStore(make_registry([EMP]))
    try:
        for road in ROADS.values():
            cmd = road(store.reg, {"$rename": {"ssn": "name"}}, ctx)["command"]
            assert refusal(store.reg.dialect_translate, "sqlite", cmd) == SQL_RENAME
        assert store.rows() == sorted(STORED, key=lambda d: d["_id"])
    finally:
        store.close()


# ---- options the planner does not read ---------------------------------------------------------

UNREAD = [
    ("projection", {"name": "$ssn"}),  # the hidden value back under a readable name
    ("collation", {"locale": "en", "strength": 2}),  # "Sales" rows would match a grant's "sales"
    ("hint", {"dept": 1}),
    ("let", {"v": "$ssn"}),
    ("arrayFilters", [{"x.k": 1}]),
    ("returnNew", True),
]


@pytest.mark.parametrize("key, value", UNREAD, ids=[k for k, _ in UNREAD])
def test_options_the_planner_does_not_read_are_refused_for_a_caller(key, value):
    reg = make_registry([EMP])
    options = {"returnDocument": "before", "sort": {"name": 1}, key: value}
    for ctx in (STAFF, ADMIN):
        assert refusal(reg.plan_update, "Emp", {"_id": "e1"}, {"name": "x"}, options, 0,
                       ctx) == option_refused(key)
    # The host's own calls pass them on as written.
    for ctx in (None, SYSTEM):
        cmd = reg.plan_update("Emp", {"_id": "e1"}, {"name": "x"}, options, 0, ctx)["command"]
        assert cmd["options"] == options


# ---- a refused bulk update names its cause ---------------------------------------------------

@pytest.mark.parametrize("model, data, ctx, cause", [
    ("Post", {"title": "t"}, BANNED, WRITE_DENIED),
    ("Frozen", {"name": "t"}, EDITOR, WRITE_DENIED),
    ("Post", {"title": "t"}, VIEWER, rbac_denied("Post", "update")),
    ("Post", {"title": "t"}, ANON_WRITER, WRITE_DENIED),  # creator-only, no userId to confine by
], ids=["deny-write role", "read-only model", "no update grant", "creator-only without userId"])
def test_a_bulk_update_refused_for_want_of_the_right_names_the_cause(model, data, ctx, cause):
    reg = blog_registry()
    condition = {"_id": "p1"}
    assert refusal(reg.plan_update_many, model, condition, data, ctx=ctx) == cause
    assert refusal(reg.plan_update, model, condition, data, ctx=ctx, probe_found=False) == cause
