"""plan_insert_many and plan_update_many: host ids handed out to the documents that need one, the
completed documents, the refusal of conditions that name nothing, the confinement of bulk
updates, writes by relation predicate, and the Python surface."""

import pytest

from write_support import (
    ANON_WRITER, BANNED, BULK_DENIED, CLERK, EDITOR, IDS_SHORT, INTERNAL, NO_CONTEXT, NO_FIELDS,
    OWNER,
    REL_IDS, ROOT, T2Q_ROUTE, VIEWER, WRITE_DENIED, WRITER, fields_refused, loc, make_registry,
    new_db, no_prefix, rbac_denied, refusal, reg, run, run_with_pre,
)

from convert_support import SURROGATE, refused_at  # noqa: E402
IDS = {"_id": {"$in": REL_IDS}}


def ids_of(out):
    return [d.get("_id") for d in out["command"]["docs"]]


# ---- insert many -------------------------------------------------------------------------------


@pytest.mark.parametrize("docs", [None, [], {"_id": "a"}, "abc"])
@pytest.mark.parametrize("model, ctx", [("Post", EDITOR), ("Nope", EDITOR), ("Frozen", EDITOR)])
def test_no_documents_plan_nothing(reg, docs, model, ctx):
    assert reg.plan_insert_many(model, docs, ctx=ctx) == {"command": None, "returns": []}


def test_no_documents_still_pass_the_context_gate():
    reg = make_registry()
    reg.set_require_context(True)
    assert refusal(reg.plan_insert_many, "Post", []) == NO_CONTEXT


def test_host_ids_go_in_order_to_the_documents_that_need_one(reg):
    out = reg.plan_insert_many("Post", [{}, {}, {}], new_ids=["a", "b", "c", "d"])
    assert ids_of(out) == ["a", "b", "c"]  # unchanged: the host builds ids with the prefix
    out = reg.plan_insert_many("Post", [{"_id": "own"}, {}, {"_id": ""}, {"_id": 0}],
                               new_ids=["a", "b", "c"])
    assert ids_of(out) == ["own", "a", "b", "c"]


def test_only_string_ids_count(reg):
    out = reg.plan_insert_many("Post", [{}, {}], new_ids=["a", 7, None, "b"])
    assert ids_of(out) == ["a", "b"]
    assert refusal(reg.plan_insert_many, "Post", [{}], new_ids="abc") == IDS_SHORT


def test_id_shortage_fails_before_any_callback():
    reg = make_registry()
    seen = []
    reg.set_fn("headline", lambda d: seen.append(d) or "h")
    assert refusal(reg.plan_insert_many, "Post", [{}, {}], new_ids=["a"]) == IDS_SHORT
    assert seen == []


def test_models_that_take_no_host_ids(reg):
    out = reg.plan_insert_many("Counter", [{"n": 1}, {"n": 2}], new_ids=[])
    assert ids_of(out) == [None, None]
    assert ids_of(reg.plan_insert_many("Bare", [{"_id": "k"}], new_ids=[])) == ["k"]
    assert refusal(reg.plan_insert_many, "Bare", [{"_id": "k"}, {}],
                   new_ids=["a"]) == no_prefix("Bare")


def test_documents_are_built_like_single_inserts(reg):
    out = reg.plan_insert_many("Post", [{"title": "a", "pinned": True}, "junk"], now=4,
                               new_ids=["p1", "p2"], ctx=WRITER)
    assert out["command"] == {"kind": "insertMany", **loc("posts"), "docs": [
        {"_id": "p1", "title": "a", "createdBy": "u1", "createdAt": 4, "updatedAt": 4},
        {"_id": "p2", "createdBy": "u1", "createdAt": 4, "updatedAt": 4},
    ]}
    assert [r["headline"] for r in out["returns"]] == ["A", ""]
    assert [r["tag"] for r in out["returns"]] == ["general", "general"]
    assert all("tag" not in d for d in out["command"]["docs"])


@pytest.mark.parametrize("model, ctx, error", [
    ("Frozen", EDITOR, WRITE_DENIED),
    ("Post", BANNED, WRITE_DENIED),
    ("Post", VIEWER, rbac_denied("Post", "insert")),
    ("Nope", EDITOR, "Schema 未注册: Nope"),
])
def test_insert_many_rights(reg, model, ctx, error):
    assert refusal(reg.plan_insert_many, model, [{"_id": "x"}], ctx=ctx) == error


def test_callback_error_fails_the_whole_plan():
    reg = make_registry()
    reg.set_fn("headline", lambda d: 1 / 0 if d.get("title") == "bad" else "ok")
    assert refusal(reg.plan_insert_many, "Post", [{"title": "ok"}, {"title": "bad"}],
                   new_ids=["a", "b"]) == "ZeroDivisionError: division by zero"


# ---- update many -------------------------------------------------------------------------------


@pytest.mark.parametrize("condition", [None, {}, [], {"title": []}, "x", 5, True, [{"_id": 1}]])
def test_blank_or_non_object_condition_is_refused_before_the_rights(reg, condition):
    assert refusal(reg.plan_update_many, "Post", condition, {"title": "t"}) == BULK_DENIED
    assert refusal(reg.plan_update_many, "Frozen", condition, {"name": "t"},
                   ctx=VIEWER) == BULK_DENIED


@pytest.mark.parametrize("model, data, expected", [
    # Nothing to write: refused on every form, as a single update is.
    ("Post", {}, NO_FIELDS),
    ("Bare", {}, NO_FIELDS),
    ("Bare", None, NO_FIELDS),
    ("Post", {"$inc": {}}, NO_FIELDS),
    # What it named is no caller's to write: refused naming it (an `_id` is no field to write).
    ("Post", {"$set": {"_id": "z", "createdBy": "u2"}}, fields_refused("createdBy")),
    # A top-level null of field form is not written; under an operator it is the value.
    ("Post", {"title": "a", "views": None, "_id": "z", "updatedAt": 1},
     {"$set": {"title": "a", "updatedAt": 8}}),
    ("Post", {"$set": {"views": None}}, {"$set": {"views": None, "updatedAt": 8}}),
    ("Post", {"$inc": {"views": 1}}, {"$inc": {"views": 1}, "$set": {"updatedAt": 8}}),
])
def test_update_many_document(reg, model, data, expected):
    if isinstance(expected, str):
        assert refusal(reg.plan_update_many, model, {"title": "x"}, data, now=8,
                       ctx=EDITOR) == expected
        return
    out = reg.plan_update_many(model, {"title": "x"}, data, now=8, ctx=EDITOR)
    assert out == {"command": {"kind": "updateMany", **loc(out["command"]["collection"]),
                               "filter": {"title": "x"}, "update": expected}}


X = {"title": "x"}


@pytest.mark.parametrize("ctx, expected", [
    (None, X),
    (EDITOR, X),
    (ROOT, X),
    (INTERNAL, X),
    (WRITER, {"$and": [X, {"createdBy": "u1"}]}),
    (CLERK, {"$and": [X, {"status": "draft"}]}),
    (OWNER, {"$and": [X, {"createdBy": "u1"}]}),
    # A condition that names something: the refusal says why, as a single update's does.
    (ANON_WRITER, WRITE_DENIED),
    (BANNED, WRITE_DENIED),
    (VIEWER, rbac_denied("Post", "update")),
])
def test_update_many_filter_is_confined(reg, ctx, expected):
    call = lambda: reg.plan_update_many("Post", X, {"title": "t"}, ctx=ctx)
    if isinstance(expected, str):
        assert refusal(call) == expected
    else:
        assert call()["command"]["filter"] == expected


def test_update_many_static_refusal(reg):
    assert refusal(reg.plan_update_many, "Frozen", X, {"name": "t"}, ctx=EDITOR) == WRITE_DENIED
    assert reg.plan_update_many("Frozen", X, {"name": "t"}, ctx=ROOT)["command"]


def test_update_many_by_relation_predicate(reg):
    out = reg.plan_update_many("Post", {"comments": {"$exists": True}}, {"title": "t"},
                               ctx=CLERK)
    assert set(out) == {"command"}
    cmd = out["command"]
    # The ids, and the clerk's rows again: a document may leave them after the pre-command ran.
    assert cmd["filter"] == {**IDS, "$and": [{"status": "draft"}]}
    assert cmd["kind"] == "updateMany"
    pre = cmd["preCommand"]
    assert pre["kind"] == "aggregate" and pre["pipeline"][-1] == {"$project": {"_id": 1}}
    # The restriction rides on the pre-command, which picks the ids.
    assert pre["pipeline"][-2] == {"$match": {"$and": [
        {"__rp0__comments.0": {"$exists": True}}, {"status": "draft"}]}}


def test_relation_name_inside_or_takes_the_pre_command_too(reg):
    condition = {"$or": [{"comments": {"$exists": True}}, X]}
    cmd = reg.plan_update_many("Post", condition, {"title": "t"}, ctx=EDITOR)["command"]
    assert cmd["filter"] == IDS and cmd["preCommand"]["kind"] == "aggregate"


def test_update_many_on_a_database(reg):
    db = new_db()
    db.posts.insert_many([{"_id": "p1", "status": "draft"}, {"_id": "p2", "status": "draft"},
                          {"_id": "p3", "status": "published"}])
    db.Comment.insert_many([{"_id": "c1", "postId": "p1"}, {"_id": "c2", "postId": "p3"}])
    cmd = reg.plan_update_many("Post", {"comments": {"$exists": True}}, {"title": "t"}, now=1,
                               ctx=CLERK)["command"]
    assert run_with_pre(db, cmd) == 1
    assert [d["_id"] for d in db.posts.find({"title": "t"})] == ["p1"]


# ---- route override and surface ----------------------------------------------------------------


def test_route_override():
    reg = make_registry()
    route = {"source": "s2", "namespace": "n"}
    out = reg.plan_insert_many("Bare", [{"_id": "a"}], route_override=route)
    assert (out["command"]["source"], out["command"]["namespace"]) == ("s2", "n")
    cmd = reg.plan_update_many("Post", {"comments": {"$exists": True}}, {"title": "t"},
                               route_override=route)["command"]
    assert cmd["preCommand"]["source"] == "s2" and cmd["source"] == "s2"
    t2q = make_registry("text2query")
    assert refusal(t2q.plan_update_many, "Post", None, {}, ctx=EDITOR,
                   route_override={}) == BULK_DENIED
    assert refusal(t2q.plan_update_many, "Post", X, {"title": "t"}, ctx=EDITOR,
                   route_override={}) == T2Q_ROUTE
    assert refusal(t2q.plan_insert_many, "Bare", [], ctx=EDITOR, route_override={}) == T2Q_ROUTE


@pytest.mark.parametrize("method, signature", [
    ("plan_insert_many", "($self, model, docs=None, now=0, new_ids=None, ctx=None, "
                         "route_override=None)"),
    ("plan_update_many", "($self, model, condition=None, data=None, now=0, ctx=None, "
                         "route_override=None)"),
])
def test_signatures(reg, method, signature):
    assert getattr(reg, method).__text_signature__ == signature
    assert getattr(reg, method).__doc__


@pytest.mark.parametrize("call, error", [
    (lambda r: r.plan_insert_many(None), TypeError),
    (lambda r: r.plan_insert_many("Post", now=1.0), TypeError),
    (lambda r: r.plan_update_many("Post", now=[1]), TypeError),
    # plan_insert_many converts docs, new_ids, ctx, then route_override.
    (lambda r: r.plan_insert_many("Post", {1}, SURROGATE), TypeError),
    (lambda r: r.plan_insert_many("Post", [], {1}, ctx=SURROGATE), TypeError),
    (lambda r: r.plan_insert_many("Post", [], [], ctx={1}, route_override=SURROGATE), TypeError),
    # plan_update_many converts condition, data, route_override, then ctx.
    (lambda r: r.plan_update_many("Post", SURROGATE, {1}), "condition"),
    (lambda r: r.plan_update_many("Post", X, {}, route_override={1}, ctx=SURROGATE), TypeError),
])
def test_argument_errors(reg, call, error):
    with refused_at(error):
        call(reg)
