"""A synchronous computed column is computed from the document as the caller may read it: fields
it may not read, creator-only fields of documents it did not create, fields outside its RBAC field
set, columns and relations it may not read are not handed to the callback. Checked on MongoDB
(mongomock) and SQLite, for root and related documents and for two-phase reads."""

import pytest

import quillet_py
from differential import SqlRun, load, mongo_command, reference_command, run_plan, sql_command
from engines import open_engine

ANN = {"role": "user", "userId": "ann"}
BO = {"role": "user", "userId": "bo"}
ADMIN = {"role": "admin", "userId": "root"}

ACCOUNT = {
    "name": "Account",
    "collection": "accounts",
    "timestamps": False,
    "fields": {"owner": "string", "userId": "string",
               "pin": {"type": "string", "read": ["admin", "creator"]}},
    "relations": {"user": {"model": "User", "type": "one", "localField": "userId",
                           "foreignField": "_id"}},
    "computes": {"pinHint": {"fn": True, "type": "string", "depends": ["pin"]}},
}
USER = {
    "name": "User",
    "collection": "users",
    "timestamps": False,
    "fields": {"name": "string"},
    "relations": {"accounts": {"model": "Account", "foreignField": "userId"}},
}
MODELS = [ACCOUNT, USER]
DOCS = {
    "Account": [
        {"_id": "a1", "owner": "Ann", "userId": "u1", "pin": "1234", "createdBy": "ann"},
        {"_id": "a2", "owner": "Bo", "userId": "u2", "pin": "9876", "createdBy": "bo"},
    ],
    "User": [{"_id": "u1", "name": "Ann"}, {"_id": "u2", "name": "Bo"}],
}


def pin_hint(doc):
    pin = doc.get("pin")
    return pin[0] + "****" if pin else "-"


def registry(rbac=None):
    reg = quillet_py.Registry()
    for d in MODELS:
        reg.register(d)
    if rbac is not None:
        reg.set_rbac(rbac)
    reg.set_fn("pinHint", pin_hint)
    return reg


@pytest.fixture(scope="module")
def stores():
    eng = open_engine("sqlite")
    db = load(eng, MODELS, DOCS)
    yield {"sqlite": eng, "mongo": db}
    eng.close()


def read(stores, store, reg, gql, ctx, params=None):
    """The plan's documents as the caller gets them from `store`, and the plan's mode."""
    plan = reg.plan_query(gql, params or {}, ctx)
    if store == "mongo":
        def run(cmd):
            return mongo_command(stores["mongo"], reference_command(cmd))
    else:
        def run(cmd):
            return sql_command(stores["sqlite"], reg, cmd, SqlRun())
    docs = run_plan(run, reg, plan)
    items = reg.prepare_query(plan["postprocess"], docs, ctx)["items"]
    return plan["mode"], reg.strip_query(plan["postprocess"], items, ctx)["items"]


def hints(docs):
    return {d["owner"]: d["pinHint"] for d in docs}


STORES = ["mongo", "sqlite"]
ROOT = "Account(sort: $s) { owner pinHint }"
RELATED = "User(sort: $s) { name accounts { owner pinHint } }"
# Paged with a relation selected: phase one pages the ids, phase two reads the documents.
TWO_PHASE = "Account(sort: $s, limit: $l) { owner pinHint user { name } }"
S = {"s": {"_id": 1}}


@pytest.mark.parametrize("store", STORES)
@pytest.mark.parametrize("ctx, expected", [
    (ANN, {"Ann": "1****", "Bo": "-"}),
    (BO, {"Ann": "-", "Bo": "9****"}),
    (ADMIN, {"Ann": "1****", "Bo": "9****"}),
    (None, {"Ann": "1****", "Bo": "9****"}),
])
def test_root_column_sees_only_the_callers_own_pin(stores, store, ctx, expected):
    mode, docs = read(stores, store, registry(), ROOT, ctx, S)
    assert mode == "aggregate"
    assert hints(docs) == expected
    assert all("pin" not in d for d in docs)


# SQLite's join of a related model does not read `createdBy` yet, so no related row counts as
# the caller's own there: Ann's pin is hidden from her too (the safe side).
@pytest.mark.parametrize("store", ["mongo", "sqlite"])
def test_related_column_sees_only_the_callers_own_pin(stores, store):
    _, users = read(stores, store, registry(), RELATED, ANN, S)
    assert [hints(u["accounts"]) for u in users] == [{"Ann": "1****"}, {"Bo": "-"}]


@pytest.mark.parametrize("store", STORES)
def test_two_phase_read_sees_only_the_callers_own_pin(stores, store):
    mode, docs = read(stores, store, registry(), TWO_PHASE, ANN, {**S, "l": 5})
    assert mode == "two_phase"
    assert hints(docs) == {"Ann": "1****", "Bo": "-"}
    assert [d["user"] for d in docs] == [{"name": "Ann"}, {"name": "Bo"}]


@pytest.mark.parametrize("store", STORES)
def test_rbac_field_set_hides_the_pin_from_its_owner_too(stores, store):
    rbac = {"grants": [{"role": "user", "model": "Account", "actions": ["read"],
                        "readFields": ["owner", "userId", "pinHint"]},
                       {"role": "user", "model": "User", "actions": ["read"]}]}
    _, docs = read(stores, store, registry(rbac), ROOT, ANN, S)
    assert hints(docs) == {"Ann": "-", "Bo": "-"}


# ---- what the callback is handed -----------------------------------------------------------------


@pytest.fixture
def seen():
    """A registry whose Note callbacks record the keys they are handed."""
    reg = quillet_py.Registry()
    reg.register({"name": "Tag", "timestamps": False, "fields": {"label": "string"}})
    reg.register({
        "name": "Note",
        "timestamps": False,
        "fields": {"text": "string", "secret": {"type": "string", "read": ["admin"]},
                   "mine": {"type": "string", "read": ["creator"]}, "tagId": "string"},
        "relations": {"tag": {"model": "Tag", "type": "one", "localField": "tagId",
                              "foreignField": "_id", "read": ["admin"]}},
        "computes": {
            "a": {"fn": True, "read": ["admin"], "depends": ["secret"]},
            "b": {"fn": True, "depends": ["text", "mine", "secret", "tag"]},
        },
    })
    calls = {}
    reg.set_fn("a", lambda d: calls.setdefault("a", sorted(d)) and "A")
    reg.set_fn("b", lambda d: calls.setdefault("b", sorted(d)) and "B")
    return reg, calls


NOTE = {"_id": "n1", "text": "t", "secret": "s", "mine": "m", "tagId": "g1", "createdBy": "bo",
        "tag": {"_id": "g1", "label": "x"}}


@pytest.mark.parametrize("ctx, b_sees", [
    # Not the admin, not the creator: no secret, no creator-only field, no unreadable relation,
    # and not the unreadable column computed just before.
    (ANN, ["_id", "createdBy", "tagId", "text"]),
    (BO, ["_id", "createdBy", "mine", "tagId", "text"]),
    (ADMIN, ["_id", "a", "createdBy", "secret", "tag", "tagId", "text"]),
    (None, ["_id", "a", "createdBy", "mine", "secret", "tag", "tagId", "text"]),
])
def test_callback_is_handed_what_the_caller_may_read(seen, ctx, b_sees):
    reg, calls = seen
    out = reg.process_node("Note { text a b }", dict(NOTE), ctx)["doc"]
    assert calls["b"] == b_sees
    assert out["b"] == "B"
    assert ("a" in out) == (ctx is None or ctx is ADMIN)


def test_the_document_keeps_what_the_callback_was_not_handed(seen):
    # Bo may read his creator-only field: the cut still follows the selection and the rights.
    reg, _ = seen
    out = reg.process_node("Note { text mine b }", dict(NOTE), BO)["doc"]
    assert out == {"_id": "n1", "text": "t", "mine": "m", "b": "B"}


UNCONVERTIBLE = ("TypeError: 不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）："
                 '回调 "a" 的返回值 的类型是 set')


@pytest.mark.parametrize("callback, message", [
    (lambda d: 1 / 0, "ZeroDivisionError: division by zero"),
    (lambda d: {1, 2}, UNCONVERTIBLE),
    # Changing the argument changes nothing the document or the next callback holds.
    (lambda d: d.clear(), None),
    (lambda d: d.setdefault("secret", "leak") and None, None),
])
def test_odd_callbacks_on_a_trimmed_document(seen, callback, message):
    reg, _ = seen
    reg.set_fn("a", callback)
    reg.set_fn("b", lambda d: sorted(d))
    if message is None:
        out = reg.process_node("Note { text secret b }", dict(NOTE), ANN)["doc"]
        assert out == {"_id": "n1", "text": "t", "b": ["_id", "createdBy", "tagId", "text"]}
        return
    with pytest.raises(RuntimeError) as err:
        reg.process_node("Note { text b }", dict(NOTE), ANN)
    assert str(err.value) == message
