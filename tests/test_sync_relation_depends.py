"""A computed column that depends on a relation, in brace form ("cards { title }") or whole
("cards"), gets that relation joined for it, synchronous or asynchronous alike: the column is
computed from the related rows the caller may read, and what was added for it is gone from the
answer. Checked on MongoDB (mongomock) and SQLite."""

import pytest

import quillet_py
from differential import SqlRun, load, mongo_command, reference_command, run_plan, sql_command
from engines import open_engine

USER = {"role": "user", "userId": "u1"}
ADMIN = {"role": "admin", "userId": "root"}

CARD = {"name": "Card", "collection": "cards", "timestamps": False,
        "fields": {"ownerId": "string", "title": "string",
                   "secret": {"type": "string", "read": ["admin"]}}}


def owner(column):
    return {"name": "Owner", "collection": "owners", "timestamps": False,
            "fields": {"name": "string"},
            "relations": {"cards": {"model": "Card", "foreignField": "ownerId"}},
            "computes": {"seen": column}}


DOCS = {
    "Owner": [{"_id": "o1", "name": "Ann"}, {"_id": "o2", "name": "Bo"}],
    "Card": [{"_id": "c1", "ownerId": "o1", "title": "b", "secret": "s1"},
             {"_id": "c2", "ownerId": "o1", "title": "a", "secret": "s2"}],
}


def seen(doc):
    """The titles of the related rows, and every key they hold."""
    cards = doc.get("cards") or []
    return {"titles": sorted(c.get("title") for c in cards),
            "keys": sorted({k for c in cards for k in c})}


def registry(kind, depends, cards_read=None):
    column = {"fn": True} if kind == "sync" else {"asyncFn": True}
    column["depends"] = [depends]
    definition = owner(column)
    if cards_read is not None:
        definition["relations"]["cards"]["read"] = cards_read
    reg = quillet_py.Registry()
    reg.register(CARD)
    reg.register(definition)
    reg.set_fn("seen", seen)
    return reg


@pytest.fixture(scope="module")
def stores():
    eng = open_engine("sqlite")
    db = load(eng, [CARD, owner({"fn": True})], DOCS)
    yield {"sqlite": eng, "mongo": db}
    eng.close()


def read(stores, store, reg, gql, ctx):
    """What the caller gets: the plan run on `store`, prepare_query, the host's asynchronous
    columns (computed by the same functions), strip_query."""
    plan = reg.plan_query(gql, {"s": {"_id": 1}}, ctx)
    if store == "mongo":
        def run(cmd):
            return mongo_command(stores["mongo"], reference_command(cmd))
    else:
        def run(cmd):
            return sql_command(stores["sqlite"], reg, cmd, SqlRun())
    post = plan["postprocess"]
    prepared = reg.prepare_query(post, run_plan(run, reg, plan), ctx)
    for doc in prepared["items"]:
        for ref in prepared["fnRefs"]:
            doc[ref] = seen(doc)
    return reg.strip_query(post, prepared["items"], ctx)["items"]


STORES = ["mongo", "sqlite"]
KINDS = ["sync", "async"]
NONE = {"titles": [], "keys": []}


@pytest.mark.parametrize("store", STORES)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("depends, ctx, keys", [
    ("cards { title }", USER, ["title"]),
    (" cards {title secret} ", ADMIN, ["secret", "title"]),
    # Whole: every key of the rows the caller may read.
    ("cards", USER, ["_id", "ownerId", "title"]),
    ("cards", ADMIN, ["_id", "ownerId", "secret", "title"]),
    ("cards", None, ["_id", "ownerId", "secret", "title"]),
])
def test_relation_is_joined_for_the_column_and_taken_away(stores, store, kind, depends, ctx,
                                                          keys):
    docs = read(stores, store, registry(kind, depends), "Owner(sort: $s) { name seen }", ctx)
    assert docs == [{"_id": "o1", "name": "Ann", "seen": {"titles": ["a", "b"], "keys": keys}},
                    {"_id": "o2", "name": "Bo", "seen": NONE}]


@pytest.mark.parametrize("store", STORES)
@pytest.mark.parametrize("kind", KINDS)
def test_a_selected_relation_is_widened_for_the_column_and_cut_back(stores, store, kind):
    reg = registry(kind, "cards { title }")
    docs = read(stores, store, reg, "Owner(sort: $s) { name seen cards { _id } }", USER)
    assert docs[0]["seen"] == {"titles": ["a", "b"], "keys": ["_id", "title"]}
    assert sorted(c["_id"] for c in docs[0]["cards"]) == ["c1", "c2"]
    assert all(list(c) == ["_id"] for c in docs[0]["cards"])


@pytest.mark.parametrize("store", STORES)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("depends", ["cards { title }", "cards"])
def test_a_relation_the_caller_may_not_read_is_left_out(stores, store, kind, depends):
    # The read goes on without it, and the column is computed from a document without it.
    reg = registry(kind, depends, cards_read=["admin"])
    assert reg.plan_query("Owner { name seen }", {}, USER)["postprocess"]["inject"] is None
    assert read(stores, store, reg, "Owner(sort: $s) { name seen }", USER) == [
        {"_id": "o1", "name": "Ann", "seen": NONE}, {"_id": "o2", "name": "Bo", "seen": NONE}]
    assert reg.plan_query("Owner { name seen }", {}, ADMIN)["postprocess"]["inject"] == {
        "inject": {"relations": {"cards": "__all__"}}}


@pytest.mark.parametrize("kind", KINDS)
def test_a_brace_entry_that_does_not_parse_refuses_the_read(kind):
    reg = registry(kind, "{ title }")
    with pytest.raises(RuntimeError, match="^ERR_GQL_PARSE:"):
        reg.plan_query("Owner { name seen }", {}, None)


SHELF = {"name": "Shelf", "timestamps": False, "fields": {"label": "string"},
         "relations": {"owners": {"model": "Owner", "foreignField": "shelfId"}}}
BELOW_ROOT = ("计算列 \"seen\"（模型 \"Owner\"）依赖关系 \"cards\"：关系依赖只注入查询的根模型，"
              "关联文档上的同步计算列无法得到该关系，拒绝以空关系计算")


@pytest.mark.parametrize("depends", ["cards { title }", "cards"])
@pytest.mark.parametrize("gql, refused", [
    ("Shelf { label owners { name seen } }", True),
    ("Shelf { label owners { name seen.titles } }", True),
    # Not selected below the root: its value goes with the cut, nothing is computed from nothing.
    ("Shelf { label owners { name } }", False),
])
def test_below_the_root_a_synchronous_relation_column_is_refused(depends, gql, refused):
    reg = registry("sync", depends)
    reg.register(SHELF)
    if not refused:
        assert reg.plan_query(gql, {}, USER)["mode"] == "aggregate"
        return
    with pytest.raises(RuntimeError) as err:
        reg.plan_query(gql, {}, USER)
    assert str(err.value) == BELOW_ROOT
    # The host runs asynchronous columns of the root only: below it they are never computed.
    reg = registry("async", depends)
    reg.register(SHELF)
    assert reg.plan_query(gql, {}, USER)["mode"] == "aggregate"
