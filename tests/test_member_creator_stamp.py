"""A "creator" entry on a member stamps the owner as one on the model does.

A field, relation or computed column whose rule names "creator" is judged per document by its
`createdBy`. Every insert road therefore stamps the caller's userId on what it creates, also on a
model whose own rules name no "creator": the writer reads back (and writes again) the field only
its creator may. The roads run on mongomock and, through dialect_translate, on SQLite, whose table
keeps `createdBy` by the same rule."""

import copy

import pytest

import quillet_py
from differential import finish_read
from engines import open_engine, sql_tables
from sql_support import command
from test_sql_differential_upserts import flat
from write_support import fill, new_db, rbac_doc_denied, run

NOW = 1_700_000_000

CARD = {
    "name": "Card",
    "collection": "cards",
    "idPrefix": "card",
    "timestamps": False,
    "fields": {
        "title": "string",
        "boxId": "string",
        "code": "string",
        # The model's only "creator": its writer sets and reads it, nobody else.
        "pin": {"type": "string", "read": ["creator"], "write": ["creator"]},
    },
    "indexes": [{"keys": {"code": 1}, "options": {"unique": True}}],
}
BOX = {
    "name": "Box",
    "collection": "boxes",
    "idPrefix": "box",
    "timestamps": False,
    "fields": {"name": "string"},
    "relations": {"cards": {"model": "Card", "foreignField": "boxId"}},
}
MODELS = (CARD, BOX)

ANN = {"role": "user", "userId": "ann"}
BO = {"role": "user", "userId": "bo"}
MINE = {"title": "mine", "pin": "1234"}


def registry(rbac=None):
    reg = quillet_py.Registry()
    for m in MODELS:
        reg.register(m)
    if rbac is not None:
        reg.set_rbac(rbac)
    return reg


class MongoHost:
    name = "mongo"

    def __init__(self, models=MODELS):
        self.db = new_db()

    def read(self, reg, cmd):
        return self.run(reg, cmd)

    def run(self, reg, cmd):
        if cmd["kind"] == "findOneAndUpdate":
            # mongomock seeds a new document from a plain filter only, MongoDB from `$and` too.
            cmd = {**cmd, "filter": flat(cmd["filter"])}
        return run(self.db, cmd)

    def dump(self, collection):
        return sorted(self.db[collection].find(), key=lambda d: d["_id"])

    def cards(self):
        return self.dump("cards")


class SqliteHost:
    name = "sqlite"

    def __init__(self, models=MODELS):
        self.engine = open_engine("sqlite")
        self.engine.create(*models)

    def run(self, reg, cmd):
        docs = self.engine.run_command(reg, cmd)
        if cmd["kind"] == "insertOne":
            return cmd["doc"]["_id"]
        if cmd["kind"] == "insertMany":
            return [d["_id"] for d in cmd["docs"]]
        return docs[0] if cmd["kind"] in ("findOne", "findOneAndUpdate") and docs else docs

    def dump(self, collection):
        return self.engine.dump(collection)

    def cards(self):
        return self.dump("cards")

    def read(self, reg, cmd):
        return self.engine.read(reg, cmd)


@pytest.fixture(params=["mongo", "sqlite"])
def host(request):
    h = MongoHost() if request.param == "mongo" else SqliteHost()
    yield h
    if request.param == "sqlite":
        h.engine.close()


def run_steps(reg, host, plan):
    """A mutation's steps in order, each step's placeholder filled with the id it wrote."""
    ids = []
    for s in plan["steps"]:
        cmd = s["command"]
        for n, written in enumerate(ids):
            cmd = fill(cmd, "{{step.%d._id}}" % n, written)
        got = host.run(reg, cmd)
        ids.append(got if cmd["kind"] == "insertOne" else got["_id"])
    return ids


# ---- the insert roads; each creates the card MINE for the caller and answers its id ----------

def by_insert(reg, host, ctx):
    return host.run(reg, reg.plan_insert("Card", MINE, NOW, "k1", ctx)["command"])


def by_insert_many(reg, host, ctx):
    return host.run(reg, reg.plan_insert_many("Card", [MINE], NOW, ["k1"], ctx)["command"])[0]


def by_mutation(reg, host, ctx):
    return run_steps(reg, host, reg.plan_mutation("Card", MINE, NOW, ["k1"], ctx))[0]


def by_mutation_child(reg, host, ctx):
    plan = reg.plan_mutation("Box", {"name": "b", "cards": [MINE]}, NOW, ["b1", "k1"], ctx)
    return run_steps(reg, host, plan)[1]


def by_mutation_upsert(reg, host, ctx):
    plan = reg.plan_mutation("Card", {**MINE, "code": "c1"}, NOW, ["k1"], ctx)
    return run_steps(reg, host, plan)[0]


def by_upsert(reg, host, ctx):
    cmd = reg.plan_upsert("Card", {"code": "c1"}, MINE, None, NOW, "k1", ctx)["command"]
    return host.run(reg, cmd)["_id"]


def by_upserting_update(reg, host, ctx):
    def plan(**probe):
        return reg.plan_update("Card", {"_id": "k1"}, MINE, {"upsert": True}, NOW, ctx, **probe)
    # The creator-only field asks whose document the condition names: nobody's yet.
    probe = plan()["needsProbe"]
    found = host.run(reg, probe)
    return host.run(reg, plan(probe_found=bool(found), probe_doc=found)["command"])["_id"]


ROADS = [by_insert, by_insert_many, by_mutation, by_mutation_child, by_mutation_upsert,
         by_upsert, by_upserting_update]


def road_id(road):
    return road.__name__.removeprefix("by_")


def pins(reg, host, ctx):
    plan = reg.plan_query("Card { title pin }", None, ctx)
    (cmd,) = plan["commands"]
    return [d.get("pin") for d in finish_read(reg, plan, host.read(reg, cmd), ctx)]


@pytest.mark.parametrize("road", ROADS, ids=road_id)
def test_the_writer_reads_back_its_own_creator_only_field(host, road):
    reg = registry()
    mine = road(reg, host, ANN)
    (stored,) = host.cards()
    assert (stored["_id"], stored["createdBy"], stored["pin"]) == (mine, "ann", "1234")
    assert pins(reg, host, ANN) == ["1234"]
    assert pins(reg, host, BO) == [None]


# ---- one rule decides the stamp and the column ------------------------------------------------

def with_rule(where):
    """CARD with its one "creator" entry moved to `where`, or none at all."""
    card = copy.deepcopy(CARD)
    card["fields"]["pin"] = "string"
    if where == "field read":
        card["fields"]["pin"] = {"type": "string", "read": ["boss", "creator"]}
    elif where == "field write":
        card["fields"]["pin"] = {"type": "string", "write": ["boss", "creator"]}
    elif where == "relation read":
        card["relations"] = {"box": {"model": "Box", "type": "one", "localField": "boxId",
                                     "foreignField": "_id", "read": ["creator"]}}
    elif where == "compute read":
        card["computes"] = {"label": {"asyncFn": True, "read": ["creator"]}}
    elif where == "model read":
        card["read"] = ["boss", "creator"]
    return card


@pytest.mark.parametrize("where, stamped", [
    ("field read", True), ("field write", True), ("relation read", True),
    ("compute read", True), ("model read", True), ("nowhere", False),
])
def test_the_stamp_and_the_sql_column_follow_the_same_rule(where, stamped):
    card = with_rule(where)
    reg = quillet_py.Registry()
    reg.register(card)
    reg.register(BOX)
    doc = reg.plan_insert("Card", {"title": "t"}, NOW, "k1", ANN)["command"]["doc"]
    assert ("createdBy" in doc) == stamped
    # The DDL of the model and of its archive twin, and the translation of the insert.
    tables = [s for s in sql_tables.create_table_statements(card, "sqlite")
              if s.startswith("CREATE TABLE")]
    assert ['"createdBy"' in s.split("(", 1)[1] for s in tables] == [stamped, stamped]
    insert = command("insertOne", "cards", doc={"_id": "k1", "title": "t", "createdBy": "ann"})
    (stmt,) = reg.dialect_translate("sqlite", insert)["stmts"]
    assert ("ann" in stmt["params"]) == stamped


def test_without_a_user_id_nothing_is_stamped_and_the_creator_field_is_not_written():
    reg = registry()
    doc = reg.plan_insert("Card", MINE, NOW, "k1", {"role": "user"})["command"]["doc"]
    assert doc == {"_id": "k1", "title": "mine"}


@pytest.mark.parametrize("ctx", [{"role": "a"}, {"role": "a", "userId": ""}],
                         ids=["no userId", "empty userId"])
@pytest.mark.parametrize("road", ROADS, ids=road_id)
def test_an_insert_admitted_only_as_its_owner_needs_a_user_id(road, ctx):
    policy = {"mode": "overlay", "grants": [
        {"role": "a", "model": "Card", "actions": ["read", "insert", "update"],
         "ownerOnly": True}]}
    reg = registry(policy)
    host = MongoHost()
    with pytest.raises(RuntimeError) as e:
        road(reg, host, ctx)
    assert str(e.value) == rbac_doc_denied("Card", "insert")
    assert host.cards() == [] and host.db.boxes.count_documents({}) == 0
