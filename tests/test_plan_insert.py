"""plan_insert: the context gate, the insert right, the insert document (writable fields, host id,
createdBy, timestamps), the completed document in "returns", the route override and the Python
argument surface."""

import pytest

import quillet_py
from write_support import (
    ANON_WRITER, BANNED, EDITOR, GUEST, INTERNAL, NO_CONTEXT, ROOT, T2Q_CONTEXT, T2Q_ROUTE, VIEWER,
    WRITE_DENIED, WRITER, loc, make_registry, new_db, no_prefix, rbac_denied, refusal, reg, run,
)

from convert_support import SURROGATE, refused_at  # noqa: E402


def doc_of(reg, model, data, **kwargs):
    return reg.plan_insert(model, data, **kwargs)["command"]["doc"]


# ---- surface -----------------------------------------------------------------------------------


def test_signature_and_docstring(reg):
    assert reg.plan_insert.__text_signature__ == (
        '($self, model, data=None, now=0, new_id=None, ctx=None, route_override=None)')
    doc = reg.plan_insert.__doc__
    assert "now" in doc and "new_id" in doc and "Host" in doc


@pytest.mark.parametrize("kwargs, error", [
    ({"model": 1}, TypeError),
    ({"model": "Post", "now": "5"}, TypeError),
    ({"model": "Post", "now": 1.5}, TypeError),
    ({"model": "Post", "now": 2**63}, OverflowError),
    ({"model": "Post", "new_id": 7}, TypeError),
    # ctx converts before data, data before route_override.
    ({"model": "Post", "ctx": {1, 2}, "data": SURROGATE}, TypeError),
    ({"model": "Post", "data": {1, 2}, "route_override": SURROGATE}, TypeError),
    ({"model": "Post", "ctx": {"userId": SURROGATE}, "data": {1, 2}}, 'ctx["userId"]'),
])
def test_argument_errors(reg, kwargs, error):
    with refused_at(error):
        reg.plan_insert(**kwargs)


def test_result_keys_and_command(reg):
    out = reg.plan_insert("Bare", {"_id": "b1", "name": "n"})
    assert out == {
        "command": {"kind": "insertOne", **loc("Bare"), "doc": {"_id": "b1", "name": "n"}},
        "returns": {"_id": "b1", "name": "n"},
    }


# ---- gates and rights --------------------------------------------------------------------------


def test_context_gate():
    reg = make_registry()
    reg.set_require_context(True)
    assert refusal(reg.plan_insert, "Bare", {"_id": "x"}) == NO_CONTEXT
    assert reg.plan_insert("Bare", {"_id": "x"}, ctx={})["command"]["doc"] == {"_id": "x"}
    t2q = make_registry("text2query")
    assert refusal(t2q.plan_insert, "Bare", {"_id": "x"}) == T2Q_CONTEXT
    assert refusal(t2q.plan_insert, "Nope", {}) == T2Q_CONTEXT  # the gate comes first


@pytest.mark.parametrize("model, ctx, error", [
    ("Post", EDITOR, None),
    ("Post", GUEST, None),  # the "creator" entry admits every inserter: it becomes the creator
    ("Post", None, None),
    ("Frozen", EDITOR, WRITE_DENIED),
    ("Frozen", ROOT, None),
    ("Frozen", INTERNAL, None),
    ("Post", BANNED, WRITE_DENIED),
    ("Post", {"internal": True, "role": "banned"}, WRITE_DENIED),
    ("Post", VIEWER, rbac_denied("Post", "insert")),
    ("Nope", EDITOR, "Schema 未注册: Nope"),
])
def test_insert_right(reg, model, ctx, error):
    if error is None:
        assert reg.plan_insert(model, {"_id": "x"}, ctx=ctx)["command"]["kind"] == "insertOne"
    else:
        assert refusal(reg.plan_insert, model, {"_id": "x"}, ctx=ctx) == error


# ---- the insert document -----------------------------------------------------------------------


@pytest.mark.parametrize("model, data, new_id, expected", [
    ("Post", {}, "p1", "p1"),
    ("Post", {"_id": ""}, "p1", "p1"),
    ("Post", {"_id": None}, "p1", "p1"),
    ("Post", {"_id": 0}, "p1", "p1"),
    ("Post", {"_id": "own"}, "p1", "own"),
    ("Bare", {"_id": "k"}, "p1", "k"),
])
def test_id_rules(reg, model, data, new_id, expected):
    kwargs = {} if new_id is None else {"new_id": new_id}
    assert doc_of(reg, model, data, **kwargs)["_id"] == expected


def test_missing_id_without_prefix_is_refused(reg):
    for data in ({}, {"_id": ""}, {"_id": None}):
        assert refusal(reg.plan_insert, "Bare", data, new_id="h1") == no_prefix("Bare")


def test_autoincrement_id_is_left_to_the_database(reg):
    assert doc_of(reg, "Counter", {"n": 1}, new_id="h1") == {"n": 1}
    assert doc_of(reg, "Counter", {"_id": 0, "n": 1}, new_id="h1") == {"_id": 0, "n": 1}


@pytest.mark.parametrize("data, created, updated", [
    ({"createdAt": 5, "updatedAt": 5}, 5, 100),
    ({"createdAt": 0}, 100, 100),
    ({"createdAt": None}, 100, 100),
    ({}, 100, 100),
])
def test_timestamps(reg, data, created, updated):
    doc = doc_of(reg, "Post", data, now=100, new_id="p")
    assert (doc["createdAt"], doc["updatedAt"]) == (created, updated)


def test_negative_now_is_written_unchanged(reg):
    assert doc_of(reg, "Post", {}, now=-3, new_id="p")["createdAt"] == -3


@pytest.mark.parametrize("model, ctx, data, created_by", [
    ("Post", WRITER, {}, "u1"),  # write rule names "creator"
    ("Account", WRITER, {}, "u1"),  # read rule names "creator"
    ("Comment", WRITER, {}, None),  # no creator rule: nothing to stamp
    ("Post", None, {}, None),
    # With a context an undeclared createdBy is not writable, so the caller's own is stamped.
    ("Post", WRITER, {"createdBy": "u7"}, "u1"),
    # createdBy is the planner's stamp: without a context the data's goes too, and only the
    # internal context (the host's own repairs) may write one.
    ("Post", None, {"createdBy": "u7"}, None),
    ("Account", EDITOR, {"createdBy": "u7"}, "u1"),  # declared as a field, still not the caller's
    ("Account", None, {"createdBy": "u7"}, None),
    ("Account", INTERNAL, {"createdBy": "u7"}, "u7"),
    ("Post", WRITER, {"createdBy": ""}, "u1"),
])
def test_created_by(reg, model, ctx, data, created_by):
    doc = doc_of(reg, model, data, new_id="x", ctx=ctx)
    assert doc.get("createdBy") == created_by


def test_a_creator_only_writer_without_a_user_id_is_refused(reg):
    # It could create a document only as its creator, and without a userId it is nobody's.
    assert refusal(reg.plan_insert, "Post", {"title": "t"}, 0, "x", ANON_WRITER) == WRITE_DENIED


def test_only_writable_fields_are_written(reg):
    data = {"title": "t", "pinned": True, "extra": 1}
    assert "pinned" not in doc_of(reg, "Post", data, new_id="p", ctx=WRITER)
    assert doc_of(reg, "Post", data, new_id="p", ctx=EDITOR)["pinned"] is True
    assert doc_of(reg, "Post", data, new_id="p")["extra"] == 1  # no context: nothing trimmed


@pytest.mark.parametrize("data", [None, [1, 2], "text", 5])
def test_non_object_data_gives_only_stamped_keys(reg, data):
    assert doc_of(reg, "Post", data, now=7, new_id="p", ctx=WRITER) == {
        "_id": "p", "createdAt": 7, "createdBy": "u1", "updatedAt": 7}


# ---- returns -----------------------------------------------------------------------------------


def test_returns_carry_defaults_and_computed_columns_the_command_lacks(reg):
    out = reg.plan_insert("Post", {"title": "hello"}, now=1, new_id="p1", ctx=EDITOR)
    assert "tag" not in out["command"]["doc"] and "headline" not in out["command"]["doc"]
    assert out["returns"]["tag"] == "general"
    assert out["returns"]["headline"] == "HELLO"
    assert out["returns"]["views"] == 0
    assert {k: out["returns"][k] for k in out["command"]["doc"]} == out["command"]["doc"]


def test_missing_or_failing_callback_fails_the_plan():
    reg = make_registry()
    reg.clear_fns()
    assert refusal(reg.plan_insert, "Post", {}, new_id="p") == "计算列 headline 未注册同步实现"

    def boom(doc):
        raise ValueError("bad title")

    reg.set_fn("headline", boom)
    assert refusal(reg.plan_insert, "Post", {}, new_id="p") == "ValueError: bad title"


# ---- route override ----------------------------------------------------------------------------


def test_route_override_rewrites_the_command(reg):
    out = reg.plan_insert("Bare", {"_id": "b"}, route_override={"source": "s2", "namespace": "t1"})
    assert (out["command"]["source"], out["command"]["namespace"]) == ("s2", "t1")
    assert "source" not in out["returns"]


def test_route_override_refused_under_text2query_only_after_the_plan():
    t2q = make_registry("text2query")
    assert refusal(t2q.plan_insert, "Bare", {"_id": "b"}, ctx=EDITOR,
                   route_override={}) == T2Q_ROUTE
    assert refusal(t2q.plan_insert, "Bare", {}, ctx=EDITOR,
                   route_override={}) == no_prefix("Bare")
    assert t2q.plan_insert("Bare", {"_id": "b"}, ctx=EDITOR, route_override=None)["command"]


# ---- on a database -----------------------------------------------------------------------------


def test_insert_runs_and_reads_back_as_returned(reg):
    db = new_db()
    out = reg.plan_insert("Post", {"title": "t"}, now=3, new_id="post1", ctx=WRITER)
    assert run(db, out["command"]) == "post1"
    stored = db.posts.find_one({"_id": "post1"})
    assert stored == out["command"]["doc"]
    assert reg.apply_write_defaults("Post", stored) == out["returns"]
