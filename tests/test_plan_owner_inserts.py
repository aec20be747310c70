"""What a caller limited to its own documents inserts is its own.

A grant with `ownerOnly` limits its holders to the documents whose `createdBy` is their userId.
Every insert road (plan_insert, plan_insert_many, the insert and upsert steps of plan_mutation,
plan_upsert, an upserting plan_update) stamps that userId on what such a caller creates, on a
model whose rules name no "creator", so the caller reads and updates its notes afterwards and
another holder of the same role does not see them. The host road runs on mongomock and, through
dialect_translate, on SQLite, PostgreSQL and MariaDB, whose tables keep `createdBy` because the
policy may look for it. A caller without a userId cannot own what it would create: an insert
admitted only through such grants is refused."""

import copy

import pytest

import quillet_py
from differential import finish_read, make_registry
from engines import open_engine, sql_tables
from sql_support import command, find
from test_sql_differential_upserts import flat
from write_support import fill, new_db, rbac_doc_denied, run

NOW = 1_700_000_000

NOTE = {
    "name": "Note",
    "collection": "notes",
    "idPrefix": "note",
    "timestamps": False,
    "fields": {"body": "string", "kind": "string", "listId": "string", "padId": "string"},
    # A pad's cover is one note: its upsert on SQL takes the unique key as conflict target.
    "indexes": [{"keys": {"padId": 1}, "options": {"unique": True}}],
}
# A parent the policy leaves alone, whose children are notes.
PAD = {
    "name": "Pad",
    "collection": "pads",
    "idPrefix": "pad",
    "timestamps": False,
    "fields": {"title": "string"},
    "relations": {
        "notes": {"model": "Note", "foreignField": "listId"},
        "cover": {"model": "Note", "type": "one", "foreignField": "padId"},
    },
}
MODELS = (NOTE, PAD)

OWN = ["read", "insert", "update"]
POLICY = {
    "mode": "overlay",
    "grants": [
        {"role": "a", "model": "Note", "actions": OWN, "ownerOnly": True},
        # Inserts open to everyone of role b, reads and updates only on its own notes.
        {"role": "b", "model": "Note", "actions": ["read", "insert"]},
        {"role": "b", "model": "Note", "actions": ["update"], "ownerOnly": True},
        {"role": "w", "model": "Note", "actions": OWN},
        {"role": "memo", "model": "Note", "actions": OWN, "condition": {"kind": "memo"}},
        {"role": "own_memo", "model": "Note", "actions": OWN, "ownerOnly": True,
         "condition": {"kind": "memo"}},
    ],
}

ANN = {"role": "a", "userId": "ann"}
BO = {"role": "a", "userId": "bo"}
STORED = [
    {"_id": "n-bo", "body": "bo's", "createdBy": "bo"},
    {"_id": "n-free", "body": "nobody's"},
]


def registry():
    return make_registry(MODELS, POLICY)


# ---- hosts ----------------------------------------------------------------------------------


class MongoHost:
    name = "mongo"

    def __init__(self, reg):
        self.reg = reg
        self.db = new_db()
        self.db.notes.insert_many(copy.deepcopy(STORED))

    def run(self, cmd):
        if cmd["kind"] == "findOneAndUpdate":
            # mongomock seeds a new document from a plain filter only, MongoDB from `$and` too.
            cmd = {**cmd, "filter": flat(cmd["filter"])}
        return run(self.db, cmd)

    def notes(self):
        return sorted(self.db.notes.find(), key=lambda d: str(d["_id"]))


class SqlHost:
    def __init__(self, reg, engine):
        self.reg = reg
        self.engine = engine
        self.name = engine.name
        # The policy limits Note to its owners: the tables keep `createdBy`, undeclared.
        engine.create(*MODELS, rbac=POLICY)
        engine.insert("notes", STORED)

    def run(self, cmd):
        docs = []
        for stmt in self.reg.dialect_translate(self.engine.backend, cmd)["stmts"]:
            rows = self.engine.execute(stmt)
            if stmt["rowShape"] is not None:
                docs.extend(self.reg.restore_rows(stmt["rowShape"], rows))
        kind = cmd["kind"]
        if kind == "insertOne":
            return cmd["doc"]["_id"]
        if kind == "insertMany":
            return [d["_id"] for d in cmd["docs"]]
        if kind in ("findOne", "findOneAndUpdate"):
            return docs[0] if docs else None
        return docs

    def notes(self):
        return self.engine.dump("notes")


HOSTS = ["mongo", "sqlite", "postgresql", "mysql"]


@pytest.fixture(params=HOSTS)
def host(request):
    reg = registry()
    if request.param == "mongo":
        yield MongoHost(reg)
        return
    engine = open_engine(request.param)
    try:
        yield SqlHost(reg, engine)
    finally:
        engine.close()


def run_steps(host, plan):
    """A mutation's steps in order, each step's placeholder filled with the id it wrote."""
    ids = []
    for step in plan["steps"]:
        cmd = step["command"]
        for n, written in enumerate(ids):
            cmd = fill(cmd, "{{step.%d._id}}" % n, written)
        got = host.run(cmd)
        ids.append(got if cmd["kind"] == "insertOne" else got["_id"])
    return ids


def read_bodies(host, ctx):
    plan = host.reg.plan_query("Note { body }", None, ctx)
    (cmd,) = plan["commands"]
    return sorted(d["body"] for d in finish_read(host.reg, plan, host.run(cmd), ctx))


# ---- the insert roads ------------------------------------------------------------------------
# Each inserts the note "mine" for the caller and answers its id.

def by_insert(reg, host, ctx):
    return host.run(reg.plan_insert("Note", {"body": "mine"}, NOW, "n1", ctx)["command"])


def by_insert_many(reg, host, ctx):
    plan = reg.plan_insert_many("Note", [{"body": "mine"}], NOW, ["n1"], ctx)
    return host.run(plan["command"])[0]


def by_mutation(reg, host, ctx):
    return run_steps(host, reg.plan_mutation("Note", {"body": "mine"}, NOW, ["n1"], ctx))[0]


def by_mutation_child(reg, host, ctx):
    plan = reg.plan_mutation("Pad", {"title": "p", "notes": [{"body": "mine"}]}, NOW,
                             ["p1", "n1"], ctx)
    return run_steps(host, plan)[1]


def by_mutation_upsert(reg, host, ctx):
    return run_steps(host, reg.plan_mutation("Note", {"_id": "n1", "body": "mine"}, NOW, [],
                                             ctx))[0]


def by_mutation_one(reg, host, ctx):
    plan = reg.plan_mutation("Pad", {"title": "p", "cover": {"body": "mine"}}, NOW,
                             ["p1", "n1"], ctx)
    return run_steps(host, plan)[1]


def by_upsert(reg, host, ctx):
    return host.run(reg.plan_upsert("Note", {"_id": "n1"}, {"body": "mine"}, None, NOW, "",
                                    ctx)["command"])["_id"]


def by_upserting_update(reg, host, ctx):
    cmd = reg.plan_update("Note", {"_id": "n1"}, {"body": "mine"}, {"upsert": True}, NOW,
                          ctx)["command"]
    return host.run(cmd)["_id"]


INSERTS = [by_insert, by_insert_many, by_mutation, by_mutation_child]
UPSERTS = [by_mutation_upsert, by_mutation_one, by_upsert, by_upserting_update]
ROADS = INSERTS + UPSERTS


def road_id(road):
    return road.__name__.removeprefix("by_")


@pytest.mark.parametrize("road", ROADS, ids=road_id)
def test_an_owner_only_caller_reads_and_updates_what_it_inserts(host, road):
    reg = host.reg
    mine = road(reg, host, ANN)
    (stored,) = [d for d in host.notes() if d["_id"] == mine]
    assert stored["createdBy"] == "ann"

    assert read_bodies(host, ANN) == ["mine"]
    assert read_bodies(host, BO) == ["bo's"]

    # Bo's update of Ann's note reaches nothing; Ann's own changes it.
    assert host.run(reg.plan_update("Note", {"_id": mine}, {"body": "bo was here"}, None, NOW,
                                    BO)["command"]) is None
    changed = host.run(reg.plan_update("Note", {"_id": mine}, {"body": "edited"}, None, NOW,
                                       ANN)["command"])
    assert changed["body"] == "edited"
    bodies = {d["_id"]: d["body"] for d in host.notes()}
    assert bodies[mine] == "edited" and bodies["n-bo"] == "bo's"


@pytest.mark.parametrize("ctx", [{"role": "a"}, {"role": "a", "userId": ""}],
                         ids=["no userId", "empty userId"])
@pytest.mark.parametrize("road", ROADS, ids=road_id)
def test_a_caller_without_a_user_id_cannot_insert_through_owner_only_grants(road, ctx):
    reg = registry()
    host = MongoHost(reg)
    with pytest.raises(RuntimeError) as e:
        road(reg, host, ctx)
    assert str(e.value) == rbac_doc_denied("Note", "insert")
    assert host.notes() == sorted(STORED, key=lambda d: d["_id"])
    assert host.db.pads.count_documents({}) == 0


# ---- who is stamped -------------------------------------------------------------------------

def created(upsert_plan):
    """The `createdBy` of the document an upsert creates."""
    update = upsert_plan["command"]["update"]
    return {**update["$set"], **update.get("$setOnInsert", {})}.get("createdBy")


def stamps(reg, ctx, data=None):
    """The `createdBy` of what the caller's insert, bulk insert, mutation and upsert would
    create (None: not stamped), each road answering alike."""
    data = {"body": "x", **(data or {})}
    got = [
        reg.plan_insert("Note", data, NOW, "n1", ctx)["command"]["doc"].get("createdBy"),
        reg.plan_insert_many("Note", [data], NOW, ["n1"], ctx)["command"]["docs"][0]
        .get("createdBy"),
        reg.plan_mutation("Note", data, NOW, ["n1"], ctx)["steps"][0]["command"]["doc"]
        .get("createdBy"),
        created(reg.plan_upsert("Note", {"_id": "n1"}, data, None, NOW, "", ctx)),
    ]
    assert len(set(got)) == 1, got
    return got[0]


@pytest.mark.parametrize("ctx, data, stamped", [
    (ANN, None, "ann"),
    # Admitted by an open insert grant, limited on updates: stamped all the same, as the
    # "creator" rules stamp every caller, so that its update grant finds the note.
    ({"role": "b", "userId": "u1"}, None, "u1"),
    ({"roles": ["w", "a"], "userId": "u1"}, None, "u1"),
    ({"role": "own_memo", "userId": "u1"}, {"kind": "memo"}, "u1"),
    # No grant limits these callers to their own notes: nothing to stamp.
    ({"role": "w", "userId": "u1"}, None, None),
    ({"role": "memo", "userId": "u1"}, {"kind": "memo"}, None),
    ({"role": "stranger", "userId": "u1"}, None, None),
    # Admitted freely: a caller without a userId inserts, unstamped.
    ({"roles": ["w", "a"]}, None, None),
    # The policy does not speak for the system.
    ({"internal": True, "userId": "u1"}, None, None),
], ids=["owner only", "owner-only updates", "open and owner-only roles", "owner and condition",
        "open", "condition", "no grant", "open role beside owner-only without userId",
        "internal"])
def test_the_callers_userid_is_stamped_where_a_grant_limits_it_to_its_own_notes(
        ctx, data, stamped):
    assert stamps(registry(), ctx, data) == stamped


@pytest.mark.parametrize("ctx", [{"role": "memo", "userId": "u1"},
                                 {"role": "own_memo", "userId": "u1"}],
                         ids=["condition", "owner and condition"])
def test_a_condition_grant_admits_only_the_documents_it_names(ctx):
    """The condition is the caller's to meet (it writes those fields); the owner part is the
    planner's stamp. A document outside the condition is refused on every road."""
    reg = registry()
    assert stamps(reg, ctx, {"kind": "memo"}) == (None if ctx["role"] == "memo" else "u1")
    other = {"body": "x", "kind": "todo"}
    for call in (
        lambda: reg.plan_insert("Note", other, NOW, "n1", ctx),
        lambda: reg.plan_insert_many("Note", [{"kind": "memo"}, other], NOW, ["n1", "n2"], ctx),
        lambda: reg.plan_mutation("Note", other, NOW, ["n1"], ctx),
        lambda: reg.plan_upsert("Note", {"_id": "n1"}, other, None, NOW, "", ctx),
    ):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == rbac_doc_denied("Note", "insert")


def test_the_caller_cannot_claim_another_creator():
    reg = registry()
    doc = reg.plan_insert("Note", {"body": "x", "createdBy": "bo"}, NOW, "n1", ANN)
    assert doc["command"]["doc"]["createdBy"] == "ann"
    update = reg.plan_upsert("Note", {"_id": "n1"}, {"body": "x", "createdBy": "bo"}, None, NOW,
                             "", ANN)["command"]["update"]
    assert "createdBy" not in update["$set"] and update["$setOnInsert"]["createdBy"] == "ann"


# ---- the SQL tables keep createdBy where the policy may look for it --------------------------

def keeps_created_by(rbac):
    """Whether the model's table and its archive twin's hold `createdBy`."""
    tables = [s for s in sql_tables.create_table_statements(NOTE, "sqlite", rbac=rbac)
              if s.startswith("CREATE TABLE")]
    return tuple('"createdBy"' in s.split("(", 1)[1] for s in tables)


@pytest.mark.parametrize("grant, kept", [
    ({"model": "Note", "ownerOnly": True}, True),
    ({"model": "*", "ownerOnly": True}, True),
    ({"model": "Pad", "ownerOnly": True}, False),
    ({"model": "Note", "condition": {"kind": "memo"}}, False),
    ({"model": "Note", "ownerOnly": 0}, False),
    ({"model": "Note", "ownerOnly": []}, True),  # read as the policy reads it: truthy
], ids=["named", "every model", "another model", "condition", "falsy", "empty list"])
def test_the_ddl_and_the_translation_keep_createdby_for_a_covered_model(grant, kept):
    policy = {"grants": [{"role": "a", "actions": ["read"], **grant}]}
    assert keeps_created_by(policy) == (kept, kept)
    assert keeps_created_by(None) == (False, False)

    reg = quillet_py.Registry()
    reg.register(NOTE)
    reg.set_rbac(policy)
    for collection in ("notes", "notes_deleted"):
        (stmt,) = reg.dialect_translate("sqlite", find(collection))["stmts"]
        assert ('"createdBy"' in stmt["text"]) == kept
    insert = command("insertOne", "notes", doc={"_id": "n1", "body": "x", "createdBy": "u1"})
    (stmt,) = reg.dialect_translate("sqlite", insert)["stmts"]
    assert ("u1" in stmt["params"]) == kept


def test_a_grant_on_the_archive_twin_keeps_createdby_in_its_table_only():
    policy = {"grants": [{"role": "a", "model": "NoteDeleted", "actions": ["read"],
                          "ownerOnly": True}]}
    assert keeps_created_by(policy) == (False, True)
    reg = quillet_py.Registry()
    reg.register(NOTE)
    reg.set_rbac(policy)
    texts = [reg.dialect_translate("sqlite", find(c))["stmts"][0]["text"]
             for c in ("notes", "notes_deleted")]
    assert ['"createdBy"' in t for t in texts] == [False, True]
