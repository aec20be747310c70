"""plan_mutation: nested data expanded into ordered steps with step placeholders, inserts and
upserts by unique key, one-relations, host ids, skipped unreadable relations, refusals, and the
steps executed in order on a database."""

import pytest

from write_support import (
    CLERK, EDITOR, GUEST, IDS_SHORT, NO_CONTEXT, T2Q_CONTEXT, T2Q_ROUTE, WRITE_DENIED, WRITER,
    fields_refused, fill, loc, make_registry, new_db, rbac_denied, refusal, reg, run,
)

SURROGATE = "\ud800"
UPSERT = {"returnDocument": "after", "upsert": True}


def step(n):
    return "{{step." + str(n) + "._id}}"


def plan(reg, data, model="Post", **kwargs):
    return reg.plan_mutation(model, data, **kwargs)


def shape(out):
    """(model, kind, parent link) per step."""
    rows = []
    for s in out["steps"]:
        cmd = s["command"]
        body = cmd.get("doc") or cmd["update"]["$set"]
        link = body.get("postId") or body.get("parentId")
        rows.append((s["model"], cmd["kind"], link))
    return rows


def test_single_insert(reg):
    out = plan(reg, {"title": "t"}, now=2, new_ids=["p1"], ctx=EDITOR)
    assert out == {"degraded": [], "steps": [{"model": "Post", "command": {
        "kind": "insertOne", **loc("posts"),
        "doc": {"_id": "p1", "title": "t", "createdBy": "u1", "createdAt": 2, "updatedAt": 2}}}]}


def test_children_point_to_their_own_parents_step(reg):
    data = {"title": "t", "comments": [
        {"text": "c1", "replies": [{"text": "r1"}, {"text": "r2", "replies": [{"text": "rr"}]}]},
        {"text": "c2"},
    ]}
    out = plan(reg, data, new_ids=[f"i{n}" for n in range(9)])
    assert shape(out) == [
        ("Post", "insertOne", None),
        ("Comment", "insertOne", step(0)),
        ("Comment", "insertOne", step(1)),
        ("Comment", "insertOne", step(1)),
        ("Comment", "insertOne", step(3)),
        ("Comment", "insertOne", step(0)),  # planned after the first child's whole subtree
    ]
    assert [s["command"]["doc"]["_id"] for s in out["steps"]] == [f"i{n}" for n in range(6)]


@pytest.mark.parametrize("comments, texts", [
    ({"text": "only"}, ["only"]),  # one object for a many relation
    (["str", None, 5, {"text": "x"}], [None, None, "x"]),
    (None, []),
    ([], []),
    ([None], []),
])
def test_many_relation_values(reg, comments, texts):
    out = plan(reg, {"title": "t", "comments": comments}, new_ids=list("abcdef"))
    children = out["steps"][1:]
    assert [c["command"]["doc"].get("text") for c in children] == texts
    assert all(c["command"]["doc"]["postId"] == step(0) for c in children)


def test_foreign_key_given_by_the_item_is_replaced(reg):
    out = plan(reg, {"comments": [{"postId": "elsewhere"}]}, new_ids=["a", "b"])
    assert out["steps"][1]["command"]["doc"]["postId"] == step(0)


def test_record_with_id_becomes_an_upsert_without_host_id(reg):
    out = plan(reg, {"_id": "p9", "title": "t"}, now=4, new_ids=[], ctx=EDITOR)
    assert out["steps"] == [{"model": "Post", "command": {
        "kind": "findOneAndUpdate", **loc("posts"), "filter": {"$or": [{"_id": "p9"}]},
        "update": {"$set": {"title": "t", "updatedAt": 4},
                   "$setOnInsert": {"_id": "p9", "createdAt": 4, "createdBy": "u1"}},
        "options": UPSERT}}]


def test_record_filling_a_unique_index_becomes_an_upsert_taking_a_host_id(reg):
    out = plan(reg, {"slug": "hello", "title": "t"}, new_ids=["h1"])
    cmd = out["steps"][0]["command"]
    assert cmd["filter"] == {"$or": [{"slug": "hello"}]}
    assert cmd["update"]["$setOnInsert"]["_id"] == "h1"


def test_upsert_step_leaves_an_autoincrement_id_to_the_database(reg):
    cmd = plan(reg, {"code": "c"}, model="Ticket", new_ids=[])["steps"][0]["command"]
    assert (cmd["filter"], cmd["update"]) == ({"$or": [{"code": "c"}]}, {"$set": {"code": "c"}})


def test_upsert_step_stamps_the_creator_only_on_insert(reg):
    out = plan(reg, {"email": "e@x", "createdBy": "u7"}, model="Account", new_ids=["a1"], now=1,
               ctx=EDITOR)
    assert out["steps"][0]["command"]["update"] == {
        "$set": {"email": "e@x", "updatedAt": 1},
        "$setOnInsert": {"_id": "a1", "createdAt": 1, "createdBy": "u1"}}


@pytest.mark.parametrize("record, conditions", [
    ({"_id": "a1", "email": "e@x"}, [{"_id": "a1"}, {"email": "e@x"}]),
    ({"_id": "a1", "email": ""}, [{"_id": "a1"}]),
    ({"_id": "a1", "email": None}, [{"_id": "a1"}]),
    ({"_id": " ", "email": " \u3000"}, None),  # blank texts are no key values
    ({"name": "n"}, None),  # a unique index only; name alone is not unique
    ({"plan": "free", "name": "n"}, [{"name": "n", "plan": "free"}]),
    ({"plan": 0, "name": False}, [{"name": False, "plan": 0}]),  # false and 0 are values
    ({"email": "e@x", "plan": "free"}, [{"email": "e@x"}]),
])
def test_unique_key_conditions(reg, record, conditions):
    out = plan(reg, record, model="Account", new_ids=["n1"])
    cmd = out["steps"][0]["command"]
    if conditions is None:
        assert cmd["kind"] == "insertOne"
    else:
        assert cmd["filter"] == {"$or": conditions}


def test_one_relation_is_an_upsert_on_the_foreign_key(reg):
    out = plan(reg, {"title": "t", "cover": {"url": "u", "comments": [1]}}, new_ids=["p1", "c1"])
    assert out["steps"][1] == {"model": "Cover", "command": {
        "kind": "findOneAndUpdate", **loc("Cover"), "filter": {"postId": step(0)},
        # Not split further: relation-shaped keys of a one-record are plain fields.
        "update": {"$set": {"url": "u", "postId": step(0), "comments": [1]},
                   "$setOnInsert": {"_id": "c1"}},
        "options": UPSERT}}
    assert plan(reg, {"cover": "x"}, new_ids=["p", "c"])["steps"][1]["command"]["update"] == {
        "$set": {"postId": step(0)}, "$setOnInsert": {"_id": "c"}}


def test_one_relation_record_is_stamped_with_its_creator_like_every_new_document(reg):
    """The target Post stamps createdBy on its inserts, a one-relation record's included: the
    document the upsert may create is the caller's, as on every other insert road."""
    out = plan(reg, {"text": "c", "feature": {"title": "t"}}, model="Comment", now=5,
               new_ids=["c1", "p1"], ctx=EDITOR)
    assert out["steps"][1] == {"model": "Post", "command": {
        "kind": "findOneAndUpdate", **loc("posts"), "filter": {"slug": step(0)},
        "update": {"$set": {"slug": step(0), "title": "t", "updatedAt": 5},
                   "$setOnInsert": {"_id": "p1", "createdAt": 5, "createdBy": "u1"}},
        "options": UPSERT}}


@pytest.mark.parametrize("data", [{"post": {"title": "t"}}, {"post": [{"title": "t"}]}])
def test_relation_keyed_on_the_parent_side_is_refused(reg, data):
    # Comment.post points from the comment's postId to the post's _id: linking the post by the
    # comment's id would give the post the comment's id.
    assert refusal(plan, reg, {"text": "c", **data}, model="Comment", new_ids=["c1", "p1"],
                   ctx=EDITOR) == (
        '关系 "post" 的 foreignField 是 _id（外键在父记录一侧）：嵌套写入会用父记录的 _id '
        "覆盖关联记录的 _id，拒绝生成（请先写关联记录，再把它的 _id 写入父记录）")


def test_host_ids_are_consumed_in_step_order_and_can_run_short(reg):
    assert refusal(plan, reg, {"comments": [{}]}, new_ids=["only"]) == IDS_SHORT
    assert refusal(plan, reg, {}) == IDS_SHORT
    out = plan(reg, {"_id": "own", "comments": [{"_id": "c0"}, {}]}, new_ids=["x", "y"])
    assert [s["command"]["kind"] for s in out["steps"]] == ["findOneAndUpdate"] * 2 + [
        "insertOne"]
    assert out["steps"][2]["command"]["doc"]["_id"] == "x"


def test_unreadable_relation_is_skipped_with_a_note(reg):
    data = {"title": "t", "audits": [{}], "comments": [{}]}
    out = plan(reg, data, new_ids=list("abc"), ctx=EDITOR)
    assert [s["model"] for s in out["steps"]] == ["Post", "Comment"]
    assert out["degraded"] == [{
        "code": "relationSkipped", "layer": "mutation",
        "hint": "授予该关系 read 权限；如需该情形显式报错，请在应用层先校验权限",
        "message": '模型 Post 的关系 "audits" 不可读（read 权限不通过），其写入数据已跳过'}]
    assert "audits" not in out["steps"][0]["command"]["doc"]
    # Without a context the relation is planned as any other.
    out = plan(reg, data, new_ids=list("abc"))
    assert [s["model"] for s in out["steps"]] == ["Post", "Audit", "Comment"]
    assert out["degraded"] == []
    # A null value of an unreadable relation is still relation data, and still skipped.
    assert len(plan(reg, {"audits": None}, new_ids=["a"], ctx=EDITOR)["degraded"]) == 1


@pytest.mark.parametrize("model, data, ctx, error", [
    ("Odd", {"bits": [{}]}, None,
     '关系 "bits" 的 rel_type "several" 不被支持（仅支持 one / many；D2：绝不静默跳过）'),
    ("Odd", {"ghosts": [{}]}, None, "Schema 未注册: Ghost"),
    ("Odd", {"bits": None}, None, None),  # a null relation value plans nothing
    ("Post", None, None, "mutation 数据必须是对象"),
    ("Post", [{"title": "t"}], None, "mutation 数据必须是对象"),
    ("Frozen", None, EDITOR, WRITE_DENIED),  # rights are checked before the data
    ("Nope", {}, None, "Schema 未注册: Nope"),
    ("Post", {"_id": "p"}, {"role": "patcher", "userId": "u1"}, rbac_denied("Post", "insert")),
    ("Post", {"_id": "p"}, {"role": "writer"}, WRITE_DENIED),  # creator-only, no userId
    ("Post", {"cover": {}}, {"role": "viewer", "userId": "u1"}, rbac_denied("Post", "insert")),
    ("Comment", {"post": {}}, {"role": "patcher", "userId": "u1"}, rbac_denied("Post", "insert")),
    # An upsert step whose record named fields and kept none the caller may write, refused
    # naming them: the node's own, a many item's and a one record's (its link is the planner's).
    ("Post", {"_id": "p", "pinned": True}, WRITER, fields_refused("pinned")),
    ("Post", {"_id": "p", "pinned": None}, WRITER, None),  # a null names nothing
    ("Post", {"comments": [{"_id": "c", "nope": 1}]}, EDITOR, fields_refused("nope")),
    ("Post", {"cover": {"nope": 1, "postId": "x"}}, EDITOR, fields_refused("nope")),
])
def test_refusals(reg, model, data, ctx, error):
    call = lambda: reg.plan_mutation(model, data, new_ids=list("abcd"), ctx=ctx)
    if error is None:
        assert len(call()["steps"]) == 1
    else:
        assert refusal(call) == error


def test_update_restriction_narrows_upsert_steps(reg):
    out = plan(reg, {"_id": "p", "cover": {"url": "u"}}, new_ids=["c"], ctx=WRITER)
    post, cover = (s["command"] for s in out["steps"])
    assert post["filter"] == {"$and": [{"$or": [{"_id": "p"}]}, {"createdBy": "u1"}]}
    assert cover["filter"] == {"postId": step(0)}  # Cover has no creator rule
    assert "createdBy" not in cover["update"]["$set"] and "$setOnInsert" in cover["update"]
    out = plan(reg, {"_id": "p"}, ctx=CLERK)
    assert out["steps"][0]["command"]["filter"] == {
        "$and": [{"$or": [{"_id": "p"}]}, {"status": "draft"}]}


def test_writable_filter_applies_to_every_record(reg):
    out = plan(reg, {"title": "t", "pinned": True}, new_ids=["a"], ctx=GUEST)
    assert "pinned" not in out["steps"][0]["command"]["doc"]


def test_context_gate_and_route_override():
    reg = make_registry()
    reg.set_require_context(True)
    assert refusal(plan, reg, {}) == NO_CONTEXT
    assert refusal(plan, make_registry("text2query"), {}) == T2Q_CONTEXT
    reg = make_registry()
    out = plan(reg, {"comments": [{}], "cover": {}}, new_ids=list("abc"),
               route_override={"source": "s2", "namespace": "n"})
    assert {(s["command"]["source"], s["command"]["namespace"]) for s in out["steps"]} == {
        ("s2", "n")}
    t2q = make_registry("text2query")
    assert refusal(plan, t2q, None, ctx=EDITOR, route_override={}) == "mutation 数据必须是对象"
    assert refusal(plan, t2q, {"_id": "p"}, ctx=EDITOR, route_override={}) == T2Q_ROUTE


def test_steps_run_in_order_on_a_database(reg):
    db = new_db()
    data = {"title": "t", "comments": [{"text": "c", "replies": [{"text": "r"}]}],
            "cover": {"url": "u"}}
    out = plan(reg, data, now=1, new_ids=["p1", "c1", "r1", "v1"], ctx=EDITOR)
    steps = out["steps"]
    for n in range(len(steps)):
        result = run(db, steps[n]["command"])
        written = result if isinstance(result, str) else result["_id"]
        steps = fill(steps, step(n), written)
    assert db.Comment.find_one({"_id": "c1"})["postId"] == "p1"
    assert db.Comment.find_one({"_id": "r1"})["parentId"] == "c1"
    assert db.Cover.find_one({"postId": "p1"})["_id"] == "v1"
    # Writing the same nested data again updates the one-record instead of adding another.
    again = plan(reg, {"_id": "p1", "cover": {"url": "u2"}}, new_ids=["v2"], ctx=EDITOR)["steps"]
    run(db, again[0]["command"])
    run(db, fill(again[1]["command"], step(0), "p1"))
    assert list(db.Cover.find()) == [{"_id": "v1", "postId": "p1", "url": "u2"}]


def test_signature_and_argument_errors(reg):
    assert reg.plan_mutation.__text_signature__ == (
        "($self, model, data=None, now=0, new_ids=None, ctx=None, route_override=None)")
    assert reg.plan_mutation.__doc__
    for call, error in [
        (lambda: reg.plan_mutation(3), TypeError),
        (lambda: reg.plan_mutation("Post", now="0"), TypeError),
        # data, new_ids, route_override, then ctx
        (lambda: reg.plan_mutation("Post", {1}, SURROGATE), TypeError),
        (lambda: reg.plan_mutation("Post", {}, {1}, route_override=SURROGATE), TypeError),
        (lambda: reg.plan_mutation("Post", {}, [], route_override={1}, ctx=SURROGATE), TypeError),
    ]:
        with pytest.raises(error):
            call()
