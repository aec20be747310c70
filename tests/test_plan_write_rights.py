"""Writes of a restricted caller reveal and admit nothing a read would refuse: their conditions
name only fields the caller may read, the creator probe looks only at the caller's rows and
answers the same whichever matching document the database comes to first, an upsert whose insert
the caller may not perform inserts nothing, and an update with nothing left to write is refused.

Each case runs the whole host road (the plan, the probe when asked for, the plan again with what
the probe found, then the write) on mongomock and on SQLite, and compares what the caller gets
back: the refusal, or the table the write leaves."""

import copy

import pytest

import quillet_py
from engines import open_engine
from write_support import (
    NO_FIELDS, REL_IDS, REMOVE_DENIED, WRITE_DENIED, fields_refused, fill, new_db, rows_refused,
    run,
)

NO_ACCESS = "ERR_PERMISSION:无访问权限"
NO_OWN_UPSERT = ("ERR_PERMISSION:upsert 的条件测试了调用方仅在本人创建的文档上可读的字段，而调用方没有 "
                 "userId（不是任何文档的创建者）：该测试在任何文档上都不成立，拒绝规划")

POST = {
    "name": "Post",
    "collection": "posts",
    "timestamps": False,
    "write": ["editor", "creator"],
    "fields": {
        "title": "string",
        "tenantId": "string",
        "n": "int",
        "secret": {"type": "string", "read": ["admin"]},
        "pinned": {"type": "boolean", "write": ["admin"]},
        "createdBy": "string",
    },
    "relations": {"notes": {"model": "Note", "foreignField": "postId"}},
}
NOTE = {
    "name": "Note",
    "collection": "notes",
    "fields": {
        "postId": "string",
        "body": "string",
        "hidden": {"type": "string", "read": ["admin"]},
        "locked": {"type": "string", "write": ["admin"]},
    },
}
OWNED = {"name": "A", "collection": "as", "timestamps": False,
         "fields": {"n": "int", "label": "string", "createdBy": "string"},
         "relations": {"notes": {"model": "Note", "foreignField": "postId"}}}
RBAC = {
    "mode": "overlay",
    "grants": [
        {"role": "editor", "model": "Post", "actions": ["read", "insert", "update", "remove"],
         "condition": {"tenantId": "a"}},
        {"role": "member", "model": "Post", "actions": ["read", "insert", "update", "remove"],
         "condition": {"tenantId": "a"}},
        {"role": "a", "model": "A", "actions": ["read", "insert", "update", "remove"],
         "ownerOnly": True},
        {"role": "b", "model": "A", "actions": ["read", "insert"]},
        {"role": "b", "model": "A", "actions": ["update"], "ownerOnly": True},
        # Updates the As whose n is 1, and reads none; reads the notes.
        {"role": "scribe", "model": "*", "actions": ["update", "insert"], "condition": {"n": 1}},
        {"role": "scribe", "model": "Note", "actions": ["read"]},
        # Updates the As whose n is 2**53 + 1, which no double equals.
        {"role": "wide", "model": "A", "actions": ["update"], "condition": {"n": 2**53 + 1}},
        # Reads the memos it created, and writes any.
        {"role": "own-memos", "model": "Memo", "actions": ["read"], "ownerOnly": True},
        {"role": "own-memos", "model": "Memo", "actions": ["insert", "update", "remove"]},
    ],
}
MODELS = (POST, NOTE, OWNED)

ED = {"role": "editor", "userId": "ed"}  # tenant a, may not read `secret`
BOB = {"role": "member", "userId": "bob"}  # tenant a too, writes only the posts it created
SCRIBE = {"role": "scribe", "userId": "sc"}  # updates some As, reads none
WIDE = {"role": "wide", "userId": "wd"}

POSTS = [
    {"_id": "p1", "title": "x", "tenantId": "a", "n": 1, "secret": "s1", "createdBy": "ed"},
    {"_id": "p2", "title": "y", "tenantId": "a", "n": 2, "secret": "s3", "createdBy": "ed"},
    {"_id": "p3", "title": "z", "tenantId": "b", "n": 3, "secret": "s9", "createdBy": "zoe"},
]
NOTES = [{"_id": "n1", "postId": "p2", "body": "b", "hidden": "s3", "createdAt": 1,
          "updatedAt": 1}]


def registry(models=MODELS):
    reg = quillet_py.Registry()
    for defn in models:
        reg.register(defn)
    reg.set_rbac(RBAC)
    return reg


class MongoHost:
    def __init__(self, reg, models, tables):
        self.db = new_db()
        for collection, docs in tables.items():
            for doc in docs:
                self.db[collection].insert_one(copy.deepcopy(doc))

    def run(self, cmd):
        cmd = dict(cmd)
        pre = cmd.pop("preCommand", None)
        if pre is not None:
            cmd = fill(cmd, REL_IDS, [d["_id"] for d in run(self.db, pre)])
        return run(self.db, cmd)

    def dump(self, collection):
        return sorted(self.db[collection].find(), key=lambda d: str(d["_id"]))


class SqlHost:
    def __init__(self, engine, reg, models, tables):
        self.reg = reg
        self.engine = engine
        self.engine.create(*models)
        for collection, docs in tables.items():
            self.engine.insert(collection, docs)

    def statements(self, cmd):
        rows = []
        for stmt in self.reg.dialect_translate(self.engine.backend, cmd)["stmts"]:
            got = self.engine.execute(stmt)
            if stmt["rowShape"]:
                rows.extend(self.reg.restore_rows(stmt["rowShape"], got))
        return rows

    def run(self, cmd):
        cmd = dict(cmd)
        pre = cmd.pop("preCommand", None)
        if pre is not None:
            cmd = fill(cmd, REL_IDS, [d["_id"] for d in self.statements(pre)])
        rows = self.statements(cmd)
        return (rows[0] if rows else None) if cmd["kind"] == "findOne" else rows

    def dump(self, collection):
        return self.engine.dump(collection)


def hosts(kind):
    """A host maker for the kind of store, and the engines it opened, to close."""
    if kind == "mongomock":
        yield MongoHost
        return
    opened = []

    def make(reg, models, tables):
        opened.append(open_engine(kind))
        return SqlHost(opened[-1], reg, models, tables)

    yield make
    for engine in opened:
        engine.close()


@pytest.fixture(params=["mongomock", "sqlite"])
def host_kind(request):
    yield from hosts(request.param)


@pytest.fixture(params=["mongomock", "sqlite", "postgresql", "mysql"])
def every_host(request):
    """The reference and every SQL engine, for the rules whose translation each engine runs."""
    yield from hosts(request.param)


def perform(reg, host, method, *args, **kwargs):
    """Runs one write the way a host does; the refusal, or None once the write ran."""
    plan = getattr(reg, method)
    try:
        out = plan(*args, **kwargs)
        if "needsProbe" in out:
            found = host.run(out["needsProbe"])
            out = plan(*args, **kwargs, probe_found=found is not None, probe_doc=found)
    except RuntimeError as e:
        return str(e)
    assert "needsProbe" not in out
    host.run(out["deleteCommand"] if method == "plan_remove" else out["command"])
    return None


def outcome(host_kind, tables, method, *args, models=MODELS, **kwargs):
    """(the refusal or None, every table afterwards) of one write on a fresh database."""
    reg = registry(models)
    host = host_kind(reg, models, tables)
    refused = perform(reg, host, method, *args, **kwargs)
    return refused, {collection: host.dump(collection) for collection in tables}


# ---- conditions name only readable fields ------------------------------------------------------

GUESS = "<guess>"  # where a condition tests the guessed value of a hidden field

HIDDEN_TESTS = [
    {"secret": GUESS},
    {"$and": [{"title": "y"}, {"secret": GUESS}]},
    {"$or": [{"title": "none"}, {"secret": {"$in": [GUESS]}}]},
    {"$nor": [{"secret": {"$ne": GUESS}}]},
    {"$and": [{"$or": [{"secret": GUESS}]}]},
    {"secret": {"$not": {"$ne": GUESS}}},
    {"$expr": {"$eq": ["$secret", GUESS]}},
]


def guessing(value, secret):
    """`value` with the guess placed."""
    if value == GUESS:
        return secret
    if isinstance(value, list):
        return [guessing(v, secret) for v in value]
    if isinstance(value, dict):
        return {k: guessing(v, secret) for k, v in value.items()}
    return value


WRITES_BY_CONDITION = [
    ("plan_update_many", lambda c: ("Post", c, {"title": "t"})),
    ("plan_update", lambda c: ("Post", c, {"title": "t"})),
    ("plan_update", lambda c: ("Post", c, {"$inc": {"n": 1}})),
    ("plan_upsert", lambda c: ("Post", {"$and": [{"_id": "p2"}, c]}, {"title": "t"})),
    ("plan_remove", lambda c: ("Post", c)),
]


@pytest.mark.parametrize("condition", HIDDEN_TESTS)
@pytest.mark.parametrize("method, args", WRITES_BY_CONDITION)
def test_write_condition_may_not_test_a_field_the_caller_may_not_read(host_kind, method, args,
                                                                     condition):
    tables = {"posts": POSTS}
    # Whether p2 holds the guessed value must not change what the caller gets back.
    hit = outcome(host_kind, tables, method, *args(guessing(condition, "s3")), ctx=ED)
    miss = outcome(host_kind, tables, method, *args(guessing(condition, "nope")), ctx=ED)
    assert hit == miss
    assert hit == (NO_ACCESS, tables)


@pytest.mark.parametrize("method, args", [
    ("plan_update_many", lambda c: ("Post", c, {"title": "t"})),
    ("plan_remove", lambda c: ("Post", c)),
])
@pytest.mark.parametrize("condition", [
    {"$and": [{"notes": {"$filter": {"body": "b"}, "$exists": True}}, {"secret": GUESS}]},
    {"notes": {"$filter": {"hidden": GUESS}, "$exists": True}},
])
def test_write_by_relation_predicate_may_not_test_a_hidden_field(host_kind, method, args,
                                                                 condition):
    tables = {"posts": POSTS, "notes": NOTES}
    hit = outcome(host_kind, tables, method, *args(guessing(condition, "s3")), ctx=ED)
    miss = outcome(host_kind, tables, method, *args(guessing(condition, "nope")), ctx=ED)
    assert hit == miss == (NO_ACCESS, tables)


TEXT_REFUSED = "ERR_PERMISSION:条件不支持 $text（全文索引可能覆盖调用方不可读的字段）"
UNREAD_AS = [{"_id": "a1", "n": 1, "label": "x", "createdBy": "u1"},
             {"_id": "a2", "n": 1, "label": "y", "createdBy": "u2"}]


@pytest.mark.parametrize("condition, refusal", [
    ({"label": GUESS}, NO_ACCESS),
    ({"$or": [{"_id": "a9"}, {"createdBy": GUESS}]}, NO_ACCESS),
    ({"ref": GUESS}, NO_ACCESS),  # a key no schema declares
    ({"$expr": {"$eq": ["$label", GUESS]}}, NO_ACCESS),
    # The related notes are readable; which A they belong to is not.
    ({"notes": {"$filter": {"body": GUESS}, "$exists": True}}, NO_ACCESS),
    ({"$text": {"$search": GUESS}}, TEXT_REFUSED),
])
@pytest.mark.parametrize("method, args", [
    ("plan_update_many", lambda c: ("A", c, {"label": "t"})),
    ("plan_update", lambda c: ("A", c, {"label": "t"})),
    ("plan_upsert", lambda c: ("A", {"$and": [{"_id": "a2"}, c]}, {"label": "t"})),
])
def test_a_write_condition_of_a_caller_that_reads_no_document_names_nothing_but_the_id(
        host_kind, method, args, condition, refusal):
    """The scribe updates the As whose n is 1 and reads none: whether a2 holds the guessed
    value must not change what it gets back."""
    tables = {"as": UNREAD_AS, "notes": [{"_id": "n1", "postId": "a2", "body": "y"}]}
    hit = outcome(host_kind, tables, method, *args(guessing(condition, "y")), ctx=SCRIBE)
    miss = outcome(host_kind, tables, method, *args(guessing(condition, "nope")), ctx=SCRIBE)
    assert hit == miss == (refusal, tables)


@pytest.mark.parametrize("method, args, changed", [
    ("plan_update_many", ("A", {"_id": {"$in": ["a2", "a4"]}}, {"label": "t"}), ["a2"]),
    ("plan_update", ("A", {"_id": "a3"}, {"label": "t"}), ["a3"]),
    ("plan_update", ("A", {"$or": [{"_id": "a4"}, {"_id": {"$eq": "a3"}}]}, {"label": "t"}),
     ["a3"]),
])
def test_a_caller_that_reads_no_document_writes_by_id_within_its_grant(host_kind, method, args,
                                                                       changed):
    """The grant's own condition on n is the host's: applied, never refused (a4 holds n 2)."""
    tables = {"as": UNREAD_AS + [{"_id": "a3", "n": 1, "createdBy": "u2"},
                                 {"_id": "a4", "n": 2, "createdBy": "u2"}]}
    refused, after = outcome(host_kind, tables, method, *args, ctx=SCRIBE)
    assert refused is None
    assert [d["_id"] for d in after["as"] if d.get("label") == "t"] == changed


def test_readable_fields_and_the_planners_own_restrictions_still_write(host_kind):
    refused, after = outcome(host_kind, {"posts": POSTS}, "plan_update_many", "Post",
                             {"$or": [{"title": "y"}, {"title": "z"}]}, {"n": 7}, ctx=ED)
    assert refused is None
    # The tenant restriction names a field too; p3 is another tenant's and stays as it was.
    assert [d["n"] for d in after["posts"]] == [1, 7, 3]


MEMO = {
    "name": "Memo",
    "collection": "memos",
    "idPrefix": "m",
    "timestamps": False,
    "write": ["editor", "creator"],
    # Each user reads the pin of the memos it created, and no other.
    "fields": {"title": "string", "pin": {"type": "string", "read": ["creator"]},
               "code": "string", "createdBy": "string"},
    "relations": {"notes": {"model": "Note", "foreignField": "postId"}},
}
# Each user reads only the memos it created, and writes any (no write rule: open).
MEMO_READ_OWN = {**MEMO, "read": ["creator"]}
del MEMO_READ_OWN["write"]
# Each user reads and writes only the memos it created.
MEMO_OWN = {**MEMO, "read": ["creator"], "write": ["creator"]}


def renamed(value, old, new):
    """`value` with every key `old` renamed `new`."""
    if isinstance(value, (list, tuple)):
        return type(value)(renamed(v, old, new) for v in value)
    if isinstance(value, dict):
        return {new if k == old else k: renamed(v, old, new) for k, v in value.items()}
    return value


# The memo model, the member the caller reads only on its own memos, and the role it holds
# besides its own.
@pytest.mark.parametrize("memo, member, role", [
    pytest.param(MEMO, "pin", None, id="reads-every-memo"),
    pytest.param(MEMO_READ_OWN, "pin", None, id="reads-own-memos"),
    pytest.param(MEMO_OWN, "pin", None, id="reads-and-writes-own"),
    # Reading only its own memos, the caller reads a field of no rule on those alone.
    pytest.param(MEMO_READ_OWN, "code", None, id="reads-own-memos-any-field"),
    pytest.param(MEMO_OWN, "code", None, id="reads-and-writes-own-any-field"),
    pytest.param(MEMO, "code", "own-memos", id="reads-own-memos-by-grant"),
])
@pytest.mark.parametrize("ctx, method, args", [
    (ED, "plan_update_many", ("Memo", {"pin": "0"}, {"title": "t"})),
    (ED, "plan_remove", ("Memo", {"pin": {"$in": ["0"]}})),
    (ED, "plan_update", ("Memo", {"pin": "0"}, {"$set": {"title": "t"}})),
    (ED, "plan_upsert", ("Memo", {"pin": "0"}, {"title": "t"}, None, 1, "m9")),
    (BOB, "plan_remove", ("Memo", {"pin": "0"})),
    (BOB, "plan_update", ("Memo", {"$or": [{"pin": "0"}, {"title": "none"}]}, {"title": "t"})),
    # Beside a relation predicate: the pre-command finds the ids by the same test.
    (ED, "plan_update_many", ("Memo", {"notes": {"$exists": False}, "pin": "0"}, {"title": "t"})),
    (BOB, "plan_remove", ("Memo", {"$and": [{"notes": {"$exists": False}}, {"pin": "0"}]})),
])
def test_a_field_read_only_on_own_documents_is_tested_on_the_callers_documents_alone(
        every_host, memo, member, role, ctx, method, args):
    """Whatever rows the caller's reads are limited to, a write tests the member on the caller's
    own memos alone: the other user's memo, stored first, neither changes nor tells its value."""
    own = {"_id": "m1", "title": "a", "pin": "0", "code": "0", "createdBy": ctx["userId"]}
    if role:
        ctx = {"roles": [ctx["role"], role], "userId": ctx["userId"]}
    args = renamed(args, "pin", member)
    models = MODELS + (memo,)
    answers = []
    for value in ("0", "1"):
        theirs = {"_id": "m2", "title": "b", "pin": value, "code": value, "createdBy": "zoe"}
        refused, after = outcome(every_host, {"memos": [theirs, own]}, method, *args, ctx=ctx,
                                 models=models)
        assert refused is None
        stored = {d["_id"]: d for d in after["memos"]}
        # The other user's memo is as it was; the caller's own was written.
        assert stored["m2"] == theirs and stored.get("m1") != own
        answers.append(stored.get("m1"))
    assert answers[0] == answers[1]


@pytest.mark.parametrize("method, args", [
    ("plan_update_many", ("Memo", {"notes": {"$exists": True}}, {"title": "t"})),
    ("plan_remove", ("Memo", {"$or": [{"notes": {"$filter": {"body": "b"}, "$exists": True}},
                                      {"_id": "m9"}]})),
])
def test_a_relation_predicate_of_a_model_read_only_on_own_documents_tests_the_callers_alone(
        every_host, method, args):
    """Which of the other user's memos have notes is as hidden as their fields."""
    own = {"_id": "m1", "title": "a", "createdBy": "ed"}
    theirs = {"_id": "m2", "title": "b", "createdBy": "zoe"}
    answers = []
    for notes in ([], [{"_id": "n2", "postId": "m2", "body": "b"}]):
        tables = {"memos": [theirs, own], "notes": [{"_id": "n1", "postId": "m1", "body": "b"}]
                  + notes}
        refused, after = outcome(every_host, tables, method, *args, ctx=ED,
                                 models=MODELS + (MEMO_READ_OWN,))
        assert refused is None
        stored = {d["_id"]: d for d in after["memos"]}
        assert stored["m2"] == theirs and stored.get("m1") != own
        answers.append(stored.get("m1"))
    assert answers[0] == answers[1]


@pytest.mark.parametrize("key", ["pin", "code"])
def test_a_mutation_step_finds_its_record_by_a_creator_field_among_the_callers_memos(key):
    """The unique key names the memo the step upserts: tested on the caller's memos alone, as a
    condition of its own would be; a hidden unique key is refused (test_write_values)."""
    memo = {**MEMO_READ_OWN, "indexes": [{"keys": {key: 1}, "options": {"unique": True}}]}
    reg = registry(MODELS + (memo,))
    (step,) = reg.plan_mutation("Memo", {key: "0", "title": "t"}, 1, ["m9"], ED)["steps"]
    assert step["command"]["filter"] == {"$or": [{"$and": [{key: "0"}, {"createdBy": "ed"}]}]}


# ---- the probe looks only at the caller's rows -------------------------------------------------

# The creator-only caller's posts: bob writes p1 of his own; p2 is ann's, p3 is another tenant's.
BOB_POSTS = [
    {"_id": "p1", "title": "x", "tenantId": "a", "createdBy": "bob"},
    {"_id": "p2", "title": "y", "tenantId": "a", "createdBy": "ann"},
    {"_id": "p3", "title": "z", "tenantId": "b", "createdBy": "zoe"},
]


@pytest.mark.parametrize("method, args", [
    ("plan_remove", ("Post", {"title": "z"})),
    ("plan_update", ("Post", {"title": "z"}, {"n": 5})),
])
def test_documents_outside_the_callers_rows_never_change_the_answer(host_kind, method, args):
    # p3 is tenant b's: for ed it is as if it did not exist.
    present = outcome(host_kind, {"posts": POSTS}, method, *args, ctx=ED)
    absent = outcome(host_kind, {"posts": POSTS[:2]}, method, *args, ctx=ED)
    assert present[0] == absent[0] is None
    assert present[1]["posts"] == POSTS and absent[1]["posts"] == POSTS[:2]


def test_the_probe_of_a_creator_only_caller_never_sees_another_tenants_documents(host_kind):
    # p3 (tenant b, zoe's) comes first in storage: it must not refuse bob's remove of his p1.
    condition = {"title": {"$in": ["x", "z"]}}
    present = outcome(host_kind, {"posts": BOB_POSTS[::-1]}, "plan_remove", "Post", condition,
                      ctx=BOB)
    absent = outcome(host_kind, {"posts": BOB_POSTS[:2][::-1]}, "plan_remove", "Post", condition,
                     ctx=BOB)
    assert present == (None, {"posts": BOB_POSTS[1:]})
    assert absent == (None, {"posts": BOB_POSTS[1:2]})


def test_the_probe_filter_holds_the_callers_rows_and_looks_for_others_documents():
    reg = registry()
    probe = reg.plan_remove("Post", {"title": "z"}, ctx={"roles": ["member", "editor"],
                                                          "userId": "bob"})
    # An editor needs no probe: its tenant restriction confines the remove itself.
    assert "needsProbe" not in probe
    probe = reg.plan_remove("Post", {"title": "z"}, ctx=BOB)["needsProbe"]
    assert probe["filter"] == {"$and": [{"title": "z"}, {"tenantId": "a"},
                                        {"$nor": [{"createdBy": "bob"}]}]}


# ---- the answer does not depend on storage order -----------------------------------------------

BOTH = {"_id": {"$in": ["p1", "p2"]}}


@pytest.mark.parametrize("order", [BOB_POSTS, BOB_POSTS[::-1]])
@pytest.mark.parametrize("method, args, denial", [
    ("plan_remove", ("Post", BOTH), REMOVE_DENIED),
    ("plan_update", ("Post", BOTH, {"title": "t"}), WRITE_DENIED),
])
def test_a_condition_that_names_another_callers_document_is_refused_whatever_comes_first(
        host_kind, order, method, args, denial):
    assert outcome(host_kind, {"posts": order}, method, *args,
                   ctx=BOB) == (denial, {"posts": BOB_POSTS})


@pytest.mark.parametrize("order", [BOB_POSTS, BOB_POSTS[::-1]])
def test_a_condition_that_names_only_the_callers_documents_is_written(host_kind, order):
    mine = BOB_POSTS + [{"_id": "p4", "title": "w", "tenantId": "a", "createdBy": "bob"}]
    tables = {"posts": mine if order is BOB_POSTS else mine[::-1]}
    refused, after = outcome(host_kind, tables, "plan_remove", "Post",
                             {"_id": {"$in": ["p1", "p4", "p9"]}}, ctx=BOB)
    assert refused is None
    assert [d["_id"] for d in after["posts"]] == ["p2", "p3"]


@pytest.mark.parametrize("order", [BOB_POSTS, BOB_POSTS[::-1]])
def test_a_creator_only_field_is_written_only_when_every_matching_document_is_the_callers(
        host_kind, order):
    """`pinned` is written by admins and by a post's creator: bob, an editor, may set it on p1
    alone, whichever post the probe would have come to first."""
    post = copy.deepcopy(POST)
    post["fields"]["pinned"] = {"type": "boolean", "write": ["admin", "creator"]}
    models = (post, NOTE, OWNED)
    bob = {"role": "editor", "userId": "bob"}
    tables = {"posts": order}
    assert outcome(host_kind, tables, "plan_update", "Post", BOTH, {"pinned": True}, ctx=bob,
                   models=models) == (fields_refused("pinned"), {"posts": BOB_POSTS})
    refused, after = outcome(host_kind, tables, "plan_update", "Post", {"_id": "p1"},
                             {"pinned": True}, ctx=bob, models=models)
    assert refused is None
    assert [d.get("pinned") for d in after["posts"]] == [True, None, None]


# ---- an upsert whose insert the caller may not perform ----------------------------------------

def test_upsert_by_a_caller_who_cannot_own_the_new_document_inserts_nothing(host_kind):
    refused, after = outcome(host_kind, {"as": []}, "plan_upsert", "A", {"_id": "A0"}, {"n": 2},
                             ctx={"roles": ["a"]})
    assert refused == "ERR_PERMISSION:RBAC:角色对 [A] 的 [insert] 限于本人/条件内文档"
    assert after == {"as": []}
    refused, after = outcome(host_kind, {"as": []}, "plan_update", "A", {"_id": "A0"}, {"n": 2},
                             {"upsert": True}, ctx={"roles": ["a"]})
    assert refused is not None and refused.startswith("ERR_PERMISSION")
    assert after == {"as": []}


def test_upsert_whose_update_the_caller_cannot_meet_stores_no_marker(host_kind):
    """Inserts are open to role b, updates only on its own documents: without a userId it owns
    none, and the upsert would insert the impossible condition's key into the new document."""
    refused, after = outcome(host_kind, {"as": []}, "plan_upsert", "A", {"_id": "A0"}, {"n": 2},
                             ctx={"roles": ["b"]})
    assert refused == "ERR_PERMISSION:RBAC:角色对 [A] 的 [update] 限于本人/条件内文档"
    assert after == {"as": []}
    refused, after = outcome(host_kind, {"as": []}, "plan_upsert", "A", {"_id": "A0"}, {"n": 2},
                             ctx={"roles": ["b"], "userId": "u1"})
    assert refused is None
    assert [d["n"] for d in after["as"]] == [2]


@pytest.mark.parametrize("method, args", [
    ("plan_upsert", ("Memo", {"code": "0"}, {"title": "t"}, None, 1, "m9")),
    ("plan_mutation", ("Memo", {"code": "0", "title": "t"}, 1, ["m9"])),
])
def test_upsert_by_a_caller_without_a_user_id_tests_nothing_it_reads_on_no_document(
        host_kind, method, args):
    """Reading only the memos it created, a caller without a userId reads the code of none: the
    upsert would find nothing, and insert the impossible owner test into the new memo."""
    memo = {**MEMO_READ_OWN, "indexes": [{"keys": {"code": 1}, "options": {"unique": True}}]}
    tables = {"memos": [{"_id": "m1", "title": "a", "code": "0", "createdBy": "zoe"}]}
    assert outcome(host_kind, tables, method, *args, ctx={"role": "editor"},
                   models=MODELS + (memo,)) == (NO_OWN_UPSERT, tables)


def test_upsert_by_a_caller_with_a_user_id_creates_its_own_document(host_kind):
    refused, after = outcome(host_kind, {"as": []}, "plan_upsert", "A", {"_id": "A0"}, {"n": 2},
                             ctx={"roles": ["a"], "userId": "u1"})
    assert refused is None
    assert [d["n"] for d in after["as"]] == [2]


# ---- nothing left to write ---------------------------------------------------------------------

STAMPED = [{"_id": "n1", "postId": "p2", "body": "b", "createdAt": 1, "updatedAt": 1}]


# Refused naming the fields the caller named and may not write (`createdBy` is the planner's
# stamp), or as nothing to update where it named none but `_id` and the `updatedAt` the planner
# stamps over it.
@pytest.mark.parametrize("method, model, condition, data, refused", [
    ("plan_update", "Note", {"_id": "n1"}, {"locked": "h"}, fields_refused("locked")),
    ("plan_update", "Note", {"_id": "n1"}, {"$set": {"_id": "n2"}}, NO_FIELDS),
    ("plan_update", "Note", {"_id": "n1"}, {"$inc": {}}, NO_FIELDS),
    ("plan_update", "Note", {"_id": "n1"}, {"$set": {"createdBy": "x"}, "$unset": {}},
     fields_refused("createdBy")),
    ("plan_update_many", "Note", {"postId": "p2"}, {"createdBy": "x"},
     fields_refused("createdBy")),
    ("plan_update_many", "Note", {"postId": "p2"}, {"$set": {"updatedAt": 9}}, NO_FIELDS),
    ("plan_update", "Post", {"_id": "p1"}, {"$set": {"pinned": True}}, fields_refused("pinned")),
    ("plan_update", "Post", {"_id": "p1"}, {"$set": {"pinned": None}}, fields_refused("pinned")),
    ("plan_update_many", "Post", {"title": "x"}, {"$inc": {"pinned": 1}},
     fields_refused("pinned")),
])
def test_an_update_left_with_nothing_to_write_is_refused_on_every_form(host_kind, method, model,
                                                                     condition, data, refused):
    tables = {"notes": STAMPED, "posts": POSTS}
    assert outcome(host_kind, tables, method, model, condition, data, ctx=ED) == (refused,
                                                                                  tables)


# ---- the sort that picks the one document an update changes ------------------------------------

def creator_sort(key):
    return f'ERR_PERMISSION:排序键 "{key}" 仅在本人创建的文档上可读'


CREATOR_SORT = creator_sort("pin")
OWN_MEMOS = {"roles": ["editor", "own-memos"], "userId": "ed"}  # reads only its own memos


SORTED_TABLES = {"posts": POSTS, "memos": [
    {"_id": "m1", "title": "a", "pin": "1", "createdBy": "ed"},
    {"_id": "m2", "title": "a", "pin": "0", "createdBy": "zoe"},
], "as": [{"_id": "a1", "n": 1, "createdBy": "u1"}, {"_id": "a2", "n": 1, "createdBy": "u2"}]}
NO_READ = "ERR_PERMISSION:RBAC:角色对 [A] 无 [read] 权限"


@pytest.mark.parametrize("memo, ctx, model, sort, refusal", [
    (MEMO, ED, "Post", {"secret": -1}, NO_ACCESS),
    (MEMO, ED, "Post", {"title": 1, "secret": 1}, NO_ACCESS),
    (MEMO, ED, "Memo", {"pin": 1}, CREATOR_SORT),
    # Reading only its own memos, the caller updates any: their pins are hidden all the same, and
    # so is every other member but `_id`, whether the model's rule or a grant limits its reads.
    (MEMO_READ_OWN, ED, "Memo", {"pin": -1}, CREATOR_SORT),
    (MEMO_READ_OWN, ED, "Memo", {"code": -1}, creator_sort("code")),
    (MEMO_READ_OWN, ED, "Memo", {"notes.body": 1}, creator_sort("notes.body")),
    (MEMO, OWN_MEMOS, "Memo", {"_id": 1, "title": 1}, creator_sort("title")),
    # A caller that reads no A orders by nothing of them.
    (MEMO, SCRIBE, "A", {"createdBy": -1}, NO_READ),
    (MEMO, SCRIBE, "A", {"_id": 1}, NO_READ),
], ids=["hidden", "hidden-second", "creator-field", "creator-field-own-reads",
        "any-field-own-reads", "relation-own-reads", "any-field-own-reads-by-grant", "unread-model",
        "unread-model-id"])
def test_the_sort_of_an_update_names_only_what_a_read_could_sort_by(every_host, memo, ctx, model,
                                                                    sort, refusal):
    # Which document the update reaches would tell the order of the hidden values.
    data = {"label": "t"} if model == "A" else {"title": "t"}
    refused, after = outcome(every_host, SORTED_TABLES, "plan_update", model, {"_id": {"$ne": "q"}},
                             data, {"sort": sort}, ctx=ctx, models=MODELS + (memo,))
    assert refused is not None and refused.startswith(refusal)
    assert after == SORTED_TABLES


def test_a_caller_that_reads_no_document_still_updates_without_a_sort(every_host):
    refused, after = outcome(every_host, SORTED_TABLES, "plan_update", "A", {"_id": "a2"},
                             {"label": "t"}, ctx=SCRIBE, models=MODELS + (MEMO,))
    assert refused is None
    assert [d.get("label") for d in after["as"]] == [None, "t"]


@pytest.mark.parametrize("memo, ctx, sort, changed", [
    # Bob writes only the memos he created (no editor), so his update may pick by their pins,
    # and, reading only those, by any of their fields.
    (MEMO, BOB, {"pin": -1}, "m2"),
    (MEMO_OWN, BOB, {"code": -1}, "m1"),
    # Any caller orders by `_id`, on documents it may not read as well.
    (MEMO_READ_OWN, ED, {"_id": -1}, "m2"),
], ids=["creator-field-own-writes", "any-field-own-writes", "id-own-reads"])
def test_an_update_that_reaches_only_what_its_caller_reads_may_be_sorted(every_host, memo, ctx,
                                                                         sort, changed):
    memos = [{"_id": "m1", "title": "a", "pin": "1", "code": "2", "createdBy": "bob"},
             {"_id": "m2", "title": "a", "pin": "2", "code": "1", "createdBy": "bob"},
             {"_id": "m3", "title": "a", "pin": "9", "code": "9", "createdBy": "zoe"}]
    refused, after = outcome(every_host, {"memos": memos}, "plan_update", "Memo",
                             {"_id": {"$in": ["m1", "m2"]}}, {"title": "t"},
                             {"sort": sort}, ctx=ctx, models=MODELS + (memo,))
    assert refused is None
    assert [d["_id"] for d in after["memos"] if d["title"] == "t"] == [changed]


@pytest.mark.parametrize("sort, changed", [({"n": -1}, "p2"), ({"n": 1}, "p1")])
def test_an_update_sorted_by_a_readable_field_changes_the_first_document(host_kind, sort, changed):
    refused, after = outcome(host_kind, {"posts": POSTS}, "plan_update", "Post",
                             {"title": {"$ne": "q"}}, {"title": "t"}, {"sort": sort}, ctx=ED)
    assert refused is None
    assert [d["_id"] for d in after["posts"] if d["title"] == "t"] == [changed]


# ---- the rows an update leaves behind, compared as the database compares -----------------------

WIDE_ROWS = {"as": [{"_id": "a1", "n": 1}, {"_id": "a2", "n": 2**53 + 1}]}


@pytest.mark.parametrize("ctx, condition, data, kept", [
    (SCRIBE, {"_id": "a1"}, {"$set": {"n": 1.0, "label": "t"}}, True),
    (SCRIBE, {"_id": "a1"}, {"n": 2, "label": "t"}, False),
    (WIDE, {"_id": "a2"}, {"$set": {"n": 2**53 + 1, "label": "t"}}, True),
    (WIDE, {"_id": "a2"}, {"$set": {"n": float(2**53), "label": "t"}}, False),
], ids=["double-of-the-value", "other-value", "wide-integer", "nearest-double"])
def test_an_update_stays_in_its_grant_rows_by_the_databases_equality(every_host, ctx, condition,
                                                                     data, kept):
    refused, after = outcome(every_host, WIDE_ROWS, "plan_update", "A", condition, data, ctx=ctx)
    if kept:
        assert refused is None
        assert [d.get("label") for d in after["as"]] == (
            ["t", None] if condition["_id"] == "a1" else [None, "t"])
    else:
        assert refused == rows_refused("A", "n")
        assert after == WIDE_ROWS


@pytest.mark.parametrize("listed, seeded", [
    ([1, 1.0], {"n": 1}),  # one number twice: the equality it holds
    ([2**53 + 1, float(2**53)], {}),  # two numbers: no equality, nothing seeded
], ids=["equal-numbers", "numbers-apart-past-2**53"])
def test_an_upsert_reads_an_in_of_numbers_as_the_database_does(every_host, listed, seeded):
    refused, after = outcome(every_host, {"as": []}, "plan_upsert", "A",
                             {"_id": "a9", "n": {"$in": listed}}, {"label": "t"}, None, 1, "",
                             ctx=quillet_py.system_context())
    assert refused is None
    assert after == {"as": [{"_id": "a9", "label": "t", **seeded}]}
