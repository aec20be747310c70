"""plan_update, plan_remove and plan_archive_docs: the write check with its creator probe, the
update documents of both data forms, the options, the confinement of the write to the documents
the caller may touch, the archive road, writes by relation predicate, and the Python surface."""

import pytest

from write_support import (
    ANON_WRITER, BANNED, BULK_DENIED, CLERK, EDITOR, GUEST, INTERNAL, NO_CONTEXT, NO_FIELDS, OWNER,
    PATCHER, REL_IDS, REMOVE_DENIED, ROOT, T2Q_CONTEXT, T2Q_ROUTE, VIEWER, WRITE_DENIED, WRITER,
    fields_refused, fill, loc, make_registry, new_db, rbac_denied, refusal, reg, rows_refused, run,
    run_with_pre,
)

from convert_support import SURROGATE, refused_at  # noqa: E402
PROBE = {"_id": 1, "createdBy": 1}
IDS = {"_id": {"$in": REL_IDS}}


def update(reg, condition, data=None, **kwargs):
    return reg.plan_update("Post", condition, {"title": "t"} if data is None else data, **kwargs)


def outcome(out):
    """"probe", or the command's filter."""
    if "needsProbe" in out:
        assert set(out) == {"needsProbe"}
        return "probe"
    return out["command"]["filter"]


# ---- the write check, through plan_update ------------------------------------------------------

MINE = {"_id": "a", "createdBy": "u1", "status": "draft"}
THEIRS = {"_id": "a", "createdBy": "u2", "status": "draft"}
PUBLISHED = {"_id": "a", "createdBy": "u1", "status": "published"}
A = {"_id": "a"}
OWN = {"$and": [A, {"createdBy": "u1"}]}
DRAFT = {"$and": [A, {"status": "draft"}]}

# (caller, probe_found, probe_doc) -> the filter of the plan, "probe", or the refusal.
# The probe looks for a matching document the caller did not create: found, the write is
# refused; not found, every matching document the caller sees is its own and the write, confined
# to those, is planned.
CHECKS = [
    (EDITOR, None, None, A),
    (EDITOR, False, None, A),  # a right by role needs no probe, whatever the host says
    (None, None, None, A),
    (ROOT, None, None, A),
    (WRITER, None, None, "probe"),
    (WRITER, True, MINE, OWN),
    (WRITER, True, THEIRS, WRITE_DENIED),
    (WRITER, True, {"_id": "a"}, WRITE_DENIED),
    (WRITER, True, None, OWN),  # found without a document counts as not found
    (WRITER, False, MINE, OWN),
    (ANON_WRITER, True, {"_id": "a", "createdBy": ""}, WRITE_DENIED),
    (GUEST, None, None, "probe"),  # not listed: only the creator entry can admit it
    # An RBAC row condition confines the write itself: no stored document can refuse it, so the
    # documents outside the caller's rows never change the answer.
    (CLERK, None, None, DRAFT),
    (CLERK, True, PUBLISHED, DRAFT),
    (CLERK, False, None, DRAFT),
    (OWNER, None, None, OWN),
    (OWNER, True, THEIRS, OWN),
    (VIEWER, None, None, rbac_denied("Post", "update")),
    (BANNED, None, None, WRITE_DENIED),
    ({"internal": True, "role": "banned"}, None, None, WRITE_DENIED),
]


@pytest.mark.parametrize("ctx, found, doc, expected", CHECKS)
def test_write_check(reg, ctx, found, doc, expected):
    call = lambda: update(reg, A, ctx=ctx, probe_found=found, probe_doc=doc)
    if isinstance(expected, str) and expected.startswith("ERR_"):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == expected
    else:
        assert outcome(call()) == expected


def test_probe_request(reg):
    out = update(reg, {"title": "x"}, ctx=WRITER)
    probe_filter = {"$and": [{"title": "x"}, {"$nor": [{"createdBy": "u1"}]}]}
    assert out == {"needsProbe": {"kind": "findOne", **loc("posts"), "filter": probe_filter,
                                  "projection": PROBE}}


@pytest.mark.parametrize("condition", [False, 0, ""])
def test_restricted_caller_with_falsy_condition_is_denied_without_probe(reg, condition):
    assert refusal(update, reg, condition, ctx=CLERK) == WRITE_DENIED
    assert refusal(update, reg, condition, ctx=WRITER) == WRITE_DENIED


@pytest.mark.parametrize("ctx, expected", [
    (EDITOR, WRITE_DENIED), (WRITER, WRITE_DENIED), (ROOT, None), (INTERNAL, None),
])
def test_empty_write_list_admits_only_internal_and_exempt(reg, ctx, expected):
    for found, doc in ((None, None), (True, {"createdBy": "u1"})):
        call = lambda: reg.plan_update("Frozen", A, {"name": "n"}, ctx=ctx, probe_found=found,
                                       probe_doc=doc)
        if expected:
            assert refusal(call) == expected
        else:
            assert call()["command"]["filter"] == A


def test_unconfigured_write_list_follows_the_policy():
    reg = make_registry()
    assert outcome(reg.plan_update("Bare", A, {"name": "n"}, ctx=GUEST)) == A
    reg.set_unconfigured_policy("closed")
    assert refusal(reg.plan_update, "Bare", A, {"name": "n"}, ctx=GUEST) == WRITE_DENIED


def test_condition_checks(reg):
    assert "$where" in refusal(update, reg, {"$where": "1"}, ctx=EDITOR)
    assert "逻辑组为空" in refusal(update, reg, {"$or": []}, ctx=EDITOR)


def test_context_gate():
    reg = make_registry()
    reg.set_require_context(True)
    assert refusal(update, reg, A) == NO_CONTEXT
    assert refusal(reg.plan_remove, "Post", A) == NO_CONTEXT
    t2q = make_registry("text2query")
    assert refusal(update, t2q, A) == T2Q_CONTEXT
    assert refusal(t2q.plan_remove, "Post", A) == T2Q_CONTEXT


# ---- update documents --------------------------------------------------------------------------


@pytest.mark.parametrize("model, ctx, data, expected", [
    ("Post", EDITOR, {"title": "a", "views": None, "_id": "x"},
     {"$set": {"title": "a", "updatedAt": 9}}),
    ("Bare", EDITOR, {"name": "a", "_id": "x"}, {"$set": {"name": "a"}}),
    # A field the caller may not write goes; without a context nothing is trimmed.
    ("Post", PATCHER, {"title": "a", "pinned": True}, {"$set": {"title": "a", "updatedAt": 9}}),
    ("Post", None, {"pinned": True, "extra": 1}, {"$set": {"pinned": True, "extra": 1,
                                                          "updatedAt": 9}}),
    # Operator form: every operand trimmed, "$set" always there on timestamped models.
    ("Post", EDITOR, {"$inc": {"views": 1}}, {"$inc": {"views": 1}, "$set": {"updatedAt": 9}}),
    # Under an operator a null is the value written, for every caller.
    ("Post", PATCHER, {"$set": {"title": None}}, {"$set": {"title": None, "updatedAt": 9}}),
    ("Post", PATCHER, {"$set": {"title": None, "pinned": None}},
     {"$set": {"title": None, "updatedAt": 9}}),
    ("Bare", EDITOR, {"$set": {"name": None}}, {"$set": {"name": None}}),
    ("Bare", INTERNAL, {"$set": {"name": None}}, {"$set": {"name": None}}),
    ("Bare", None, {"$set": {"name": None}}, {"$set": {"name": None}}),
    # ...judged as any value: a null takes the document out of the clerk's rows.
    ("Post", CLERK, {"$set": {"status": None}}, rows_refused("Post", "status")),
    ("Post", CLERK, {"$set": {"status": "draft", "title": None}},
     {"$set": {"status": "draft", "title": None, "updatedAt": 9}}),
    # Nothing left of the caller's change: refused naming what it may not write, not planned as
    # a success that only stamps updatedAt.
    ("Post", PATCHER, {"$inc": {"pinned": 1}}, fields_refused("pinned")),
    ("Post", PATCHER, {"$set": {"pinned": None, "createdBy": "u2"}},
     fields_refused("createdBy", "pinned")),
    ("Post", PATCHER, {"$rename": {"title": "pinned"}}, fields_refused("pinned")),
    # The `_id` a `$setOnInsert` gives names the document: it is no write of the caller's.
    ("Post", PATCHER, {"$set": {"pinned": None}, "$setOnInsert": {"_id": "p9"}},
     fields_refused("pinned")),
    ("Post", PATCHER, {"$setOnInsert": {"_id": "p9", "pinned": True}}, fields_refused("pinned")),
    ("Post", PATCHER, {"$unset": {"pinned": "", "title": ""}},
     {"$unset": {"title": ""}, "$set": {"updatedAt": 9}}),
    ("Bare", None, {"$inc": {"n": 1}}, {"$inc": {"n": 1}}),
    # An operand that is no object is malformed data, refused before anything is trimmed.
    ("Post", EDITOR, {"$set": 5}, 'plan_update 的 data 中更新操作符 "$set" 的操作数必须是对象，实际为 5'),
    # A rename into a field the caller may not write is a write to that field.
    ("Post", PATCHER, {"$rename": {"title": "pinned", "status": "slug"}},
     {"$rename": {"status": "slug"}, "$set": {"updatedAt": 9}}),
    ("Post", EDITOR, {"$rename": {"title": "pinned"}},
     {"$rename": {"title": "pinned"}, "$set": {"updatedAt": 9}}),
])
def test_update_document(reg, model, ctx, data, expected):
    if isinstance(expected, str):
        assert refusal(reg.plan_update, model, A, data, now=9, ctx=ctx) == expected
        return
    out = reg.plan_update(model, A, data, now=9, ctx=ctx)
    assert out["command"]["update"] == expected


@pytest.mark.parametrize("data", [None, {}, {"_id": "x"}, {"title": None}, "x"])
def test_field_form_with_nothing_to_set_is_refused(reg, data):
    assert refusal(reg.plan_update, "Post", A, data, ctx=EDITOR) == NO_FIELDS


@pytest.mark.parametrize("data", [{"pinned": True}, {"pinned": True, "title": None}])
def test_field_form_with_nothing_writable_is_refused_naming_the_fields(reg, data):
    assert refusal(reg.plan_update, "Post", A, data, ctx=PATCHER) == fields_refused("pinned")


@pytest.mark.parametrize("options, expected", [
    (None, {"returnDocument": "after"}),
    ({"returnDocument": "before", "upsert": True}, {"returnDocument": "before", "upsert": True}),
    ("before", {"returnDocument": "after"}),
    # The plan upserts by the option's truth; the command says so as every runner reads it.
    ({"upsert": 1}, {"returnDocument": "after", "upsert": True}),
    ({"upsert": "no"}, {"returnDocument": "after", "upsert": True}),
    ({"upsert": 0}, {"returnDocument": "after", "upsert": False}),
    ({"upsert": None}, {"returnDocument": "after", "upsert": False}),
])
def test_options(reg, options, expected):
    assert update(reg, A, options=options, ctx=EDITOR)["command"]["options"] == expected


def test_upsert_option_needs_the_insert_right(reg):
    assert update(reg, A, ctx=PATCHER)["command"]
    assert refusal(update, reg, A, ctx=PATCHER, options={"upsert": True}) == rbac_denied(
        "Post", "insert")
    assert update(reg, A, ctx=EDITOR, options={"upsert": True})["command"]["options"]["upsert"]


@pytest.mark.parametrize("ctx", [EDITOR, CLERK, WRITER, None])
def test_update_without_condition_is_refused_before_any_probe(reg, ctx):
    assert refusal(update, reg, None, ctx=ctx) == BULK_DENIED


def test_confined_update_reaches_only_the_probed_callers_documents(reg):
    """The probe judged one document; the update filter must not reach the others."""
    db = new_db()
    db.posts.insert_many([{"_id": "a", "status": "draft", "createdBy": "u2"},
                          {"_id": "b", "status": "draft", "createdBy": "u1"}])
    condition = {"status": "draft"}
    probe = update(reg, condition, ctx=WRITER)["needsProbe"]
    found = run(db, {**probe, "filter": {"$and": [condition, {"_id": "b"}]}})  # the host saw b
    out = update(reg, condition, {"title": "mine"}, ctx=WRITER, probe_found=True,
                 probe_doc=found)
    assert run(db, out["command"])["_id"] == "b"
    assert db.posts.find_one({"_id": "a"}).get("title") is None


# ---- the planner's stamps ----------------------------------------------------------------------


def written_paths(update):
    """Every path an update document writes: each operand's keys and a rename's new names."""
    for op, operand in update.items():
        for path, value in operand.items():
            yield path
            if op == "$rename" and isinstance(value, str):
                yield value


def path_conflicts(update):
    """The pairs of written paths MongoDB refuses in one update: a path twice, or a path and a
    path under it ("would create a conflict at ...")."""
    paths = list(written_paths(update))
    return [(a, b) for i, a in enumerate(paths) for b in paths[i + 1:]
            if a == b or a.startswith(b + ".") or b.startswith(a + ".")]


STAMPED = {"$set": {"title": "t", "updatedAt": 9}, "$setOnInsert": {"createdBy": "u1"}}
UPSERT = {"upsert": True}


def plan_update_road(data, options=None, ctx=EDITOR):
    return lambda reg: reg.plan_update("Post", A, data, options, 9, ctx)


def plan_update_many_road(data):
    return lambda reg: reg.plan_update_many("Post", {"status": "draft"}, data, 9, EDITOR)


def plan_upsert_road(data):
    return lambda reg: reg.plan_upsert("Post", A, data, None, 9, "p9", EDITOR)


def plan_mutation_road(data):
    return lambda reg: reg.plan_mutation("Post", {**A, **data}, 9, ["p9"], EDITOR)["steps"][0]


# (road, the update it plans). The caller's `updatedAt` (or a path under it), in any operator,
# is what the stamp in "$set" replaces; so are a new document's `createdAt` and `createdBy` paths
# beside their stamps in "$setOnInsert". MongoDB would refuse the command with both.
@pytest.mark.parametrize("road, expected", [
    (plan_update_road({"$set": {"title": "t"}, "$setOnInsert": {"updatedAt": 5}}, UPSERT),
     {**STAMPED, "$setOnInsert": {"createdBy": "u1"}}),
    (plan_update_road({"$set": {"title": "t"}, "$setOnInsert": {"updatedAt": None, "slug": "s"}},
                      UPSERT),
     {**STAMPED, "$setOnInsert": {"slug": "s", "createdBy": "u1"}}),
    (plan_update_road({"$unset": {"updatedAt": "", "slug": ""}, "$inc": {"updatedAt.n": 1}}),
     {"$unset": {"slug": ""}, "$inc": {}, "$set": {"updatedAt": 9}}),
    (plan_update_road({"$set": {"updatedAt.at": 1, "title": "t"}}), {"$set": STAMPED["$set"]}),
    (plan_update_road({"title": "t", "updatedAt.at": 1}), {"$set": STAMPED["$set"]}),
    # A rename from or onto the stamp is a write of it.
    (plan_update_road({"$rename": {"title": "updatedAt", "updatedAt": "slug", "status": "tag"}}),
     {"$rename": {"status": "tag"}, "$set": {"updatedAt": 9}}),
    (plan_update_road({"$currentDate": {"updatedAt": True}, "$set": {"title": "t"}}),
     {"$currentDate": {}, "$set": STAMPED["$set"]}),
    # The internal context may write `createdBy`, but a new document's creator is its stamp.
    (plan_update_road({"$unset": {"createdBy": ""}, "$set": {"createdBy.id": 1, "title": "t"}},
                      UPSERT, {"internal": True, "userId": "u1"}),
     {**STAMPED, "$unset": {}}),
    (plan_update_many_road({"$min": {"updatedAt": 3}, "$set": {"title": "t"}}),
     {"$min": {}, "$set": STAMPED["$set"]}),
    (plan_update_many_road({"title": "t", "updatedAt.at": 1}), {"$set": STAMPED["$set"]}),
    (plan_upsert_road({"title": "t", "updatedAt.at": 1, "createdAt.at": 2}),
     {**STAMPED, "$setOnInsert": {"createdAt": 9, "createdBy": "u1"}}),
    (plan_mutation_road({"title": "t", "updatedAt.at": 1, "createdAt.at": 2}),
     {**STAMPED, "$setOnInsert": {"_id": "a", "createdAt": 9, "createdBy": "u1"}}),
], ids=lambda v: v.__qualname__.split(".")[0] if callable(v) else "")
def test_the_planners_stamps_win_over_the_callers_paths(reg, road, expected):
    update = road(reg)["command"]["update"]
    assert path_conflicts(update) == []
    assert update == expected


@pytest.mark.parametrize("data", [{"$set": {"updatedAt": 1}}, {"$setOnInsert": {"updatedAt": None}},
                                  {"$unset": {"updatedAt": ""}}, {"updatedAt.at": 1}])
def test_an_update_naming_only_the_stamp_has_nothing_to_update(reg, data):
    assert refusal(update, reg, A, data, ctx=EDITOR, options=UPSERT) == NO_FIELDS


# ---- remove ------------------------------------------------------------------------------------


@pytest.mark.parametrize("condition", [None, {}, [], {"title": []}, {"title": [], "status": []}])
def test_blank_remove_condition_is_refused(reg, condition):
    assert refusal(reg.plan_remove, "Post", condition, ctx=EDITOR) == BULK_DENIED
    assert refusal(reg.plan_remove, "Post", condition) == BULK_DENIED


def test_remove_with_archive_twin(reg):
    out = reg.plan_remove("Post", A, ctx=EDITOR)
    assert out == {
        "archiveCollection": "posts_deleted",
        "findCommand": {"kind": "find", **loc("posts"), "filter": A, "projection": None},
        "deleteCommand": {"kind": "deleteMany", **loc("posts"), "filter": A},
    }


def test_remove_without_archive_twin(reg):
    out = reg.plan_remove("PostDeleted", A)
    assert out["archiveCollection"] is None and out["findCommand"] is None
    assert out["deleteCommand"]["collection"] == "posts_deleted"


@pytest.mark.parametrize("ctx, found, doc, expected", [
    (EDITOR, None, None, A),
    (WRITER, None, None, "probe"),
    (WRITER, True, MINE, OWN),
    (WRITER, True, THEIRS, REMOVE_DENIED),
    (CLERK, True, MINE, DRAFT),
    (CLERK, True, PUBLISHED, DRAFT),  # confined by the row condition, whatever the host says
    (OWNER, True, MINE, OWN),
    (PATCHER, None, None, rbac_denied("Post", "remove")),
    (BANNED, None, None, REMOVE_DENIED),
])
def test_remove_filter_is_confined_to_what_the_caller_may_remove(reg, ctx, found, doc, expected):
    call = lambda: reg.plan_remove("Post", A, ctx=ctx, probe_found=found, probe_doc=doc)
    if isinstance(expected, str) and expected.startswith("ERR_"):
        assert refusal(call) == expected
        return
    out = call()
    if expected == "probe":
        assert out == {"needsProbe": {"kind": "findOne", **loc("posts"), "filter": {
            "$and": [A, {"$nor": [{"createdBy": "u1"}]}]}, "projection": PROBE}}
        return
    assert out["deleteCommand"]["filter"] == expected
    assert out["findCommand"]["filter"] == expected


def test_remove_by_relation_predicate(reg):
    condition = {"comments": {"$exists": True}}
    out = reg.plan_remove("Post", condition, ctx=EDITOR)
    assert out["findCommand"] == {"kind": "find", **loc("posts"), "filter": IDS,
                                  "projection": None}
    delete = out["deleteCommand"]
    assert delete["filter"] == IDS and delete["kind"] == "deleteMany"
    pre = delete["preCommand"]
    assert pre["kind"] == "aggregate" and pre["collection"] == "posts"
    assert [next(iter(s)) for s in pre["pipeline"]] == ["$lookup", "$match", "$project"]
    assert pre["pipeline"][-2:] == [{"$match": {"__rp0__comments.0": {"$exists": True}}},
                                    {"$project": {"_id": 1}}]
    assert "preCommand" not in out


def test_relation_predicate_remove_keeps_the_restriction_and_its_find_without_archive(reg):
    out = reg.plan_remove("Post", {"comments": {"$exists": True}}, ctx=WRITER, probe_found=True,
                          probe_doc=MINE)
    match = out["deleteCommand"]["preCommand"]["pipeline"][-2]["$match"]
    assert match == {"$and": [{"__rp0__comments.0": {"$exists": True}}, {"createdBy": "u1"}]}
    # A model without archive twin still gets the find on this road.
    out = reg.plan_remove("Log", {"post": {"$exists": True}})
    assert out["archiveCollection"] is None and out["findCommand"]["filter"] == IDS


def test_relation_predicate_in_an_or_takes_the_pre_command_too(reg):
    condition = {"$or": [{"comments": {"$exists": True}}, A]}
    delete = reg.plan_remove("Post", condition, ctx=EDITOR)["deleteCommand"]
    assert delete["filter"] == IDS
    assert delete["preCommand"]["pipeline"][-2] == {"$match": {"$or": [
        {"__rp0__comments.0": {"$exists": True}}, A]}}


def test_remove_road_on_a_database(reg):
    db = new_db()
    db.posts.insert_many([{"_id": "p1", "title": "a"}, {"_id": "p2", "title": "b"},
                          {"_id": "p3", "title": "c"}])
    db.Comment.insert_many([{"_id": "c1", "postId": "p1"}, {"_id": "c2", "postId": "p3"}])
    out = reg.plan_remove("Post", {"comments": {"$exists": True}}, ctx=EDITOR)
    ids = [d["_id"] for d in run(db, out["deleteCommand"]["preCommand"])]
    found = run(db, fill(out["findCommand"], REL_IDS, ids))
    run(db, reg.plan_archive_docs("Post", found, now=50)["command"])
    delete = dict(out["deleteCommand"])
    assert run_with_pre(db, delete) == 2
    assert [d["_id"] for d in db.posts.find()] == ["p2"]
    assert list(db.posts_deleted.find(sort=[("_id", 1)])) == [
        {"_id": "p1", "title": "a", "deletedAt": 50},
        {"_id": "p3", "title": "c", "deletedAt": 50}]


# ---- archive -----------------------------------------------------------------------------------


def test_archive_docs(reg):
    out = reg.plan_archive_docs("Post", [{"_id": 1, "deletedAt": 5}, "x"], now=9)
    assert out == {"command": {"kind": "insertMany", **loc("posts_deleted"), "upsertById": True,
                               "docs": [{"_id": 1, "deletedAt": 9}, {"deletedAt": 9}]}}


@pytest.mark.parametrize("docs", [None, {"_id": 1}, "x"])
def test_archive_without_a_list_archives_nothing(reg, docs):
    assert reg.plan_archive_docs("Post", docs)["command"]["docs"] == []


def test_archive_needs_the_archive_twin(reg):
    assert refusal(reg.plan_archive_docs, "PostDeleted", []) == "Schema 未注册: PostDeletedDeleted"
    assert refusal(reg.plan_archive_docs, "Nope", []) == "Schema 未注册: NopeDeleted"


def test_an_archived_copy_holds_no_key_with_nul(reg):
    # The twin refuses what any write refuses; every other control character is a character.
    docs = [{"_id": "p0"}, {"_id": "p1", "meta": {"a": [{"k\x00": 1}]}}]
    assert refusal(reg.plan_archive_docs, "Post", docs) == (
        'plan_archive_docs 的 docs[1] 中字段 "meta" 的值含带 NUL 字符的键（"meta.a.0.k\\u0000"）：'
        "MongoDB 不接受含 NUL 的字段名，拒绝写入")
    assert refusal(reg.plan_archive_docs, "Post", [{"_id": "p1", "t\x00": 1}]) == (
        'plan_archive_docs 的 docs[0] 中字段名 "t\\u0000" 含 NUL 字符：'
        "MongoDB 不接受含 NUL 的字段名，拒绝写入")
    assert reg.plan_archive_docs("Post", [{"_id": "p1", "t\x01": {"\x01": 1}}])["command"]


def test_archiving_twice_replaces_the_first_copy(reg):
    db = new_db()
    for now in (1, 2):
        run(db, reg.plan_archive_docs("Post", [{"_id": "p1"}], now=now)["command"])
    assert list(db.posts_deleted.find()) == [{"_id": "p1", "deletedAt": 2}]


# ---- route override and surface ----------------------------------------------------------------

ROUTE = {"source": "s2", "namespace": "tenant"}


def test_route_override_reaches_every_command(reg):
    probe = update(reg, A, ctx=WRITER, route_override=ROUTE)["needsProbe"]
    assert (probe["source"], probe["namespace"]) == ("s2", "tenant")
    out = reg.plan_remove("Post", {"comments": {"$exists": True}}, ctx=EDITOR, route_override=ROUTE)
    for cmd in (out["findCommand"], out["deleteCommand"], out["deleteCommand"]["preCommand"]):
        assert (cmd["source"], cmd["namespace"]) == ("s2", "tenant")
    archived = reg.plan_archive_docs("Post", [{}], route_override=ROUTE)["command"]
    assert (archived["source"], archived["namespace"]) == ("s2", "tenant")


def test_route_override_refused_under_text2query_after_the_plan():
    t2q = make_registry("text2query")
    assert refusal(update, t2q, A, ctx=EDITOR, route_override={}) == T2Q_ROUTE
    assert refusal(t2q.plan_remove, "Post", None, ctx=EDITOR, route_override={}) == BULK_DENIED
    assert refusal(t2q.plan_archive_docs, "Post", [], route_override={"source": "x"}) == T2Q_ROUTE


@pytest.mark.parametrize("method, signature", [
    ("plan_update", "($self, model, condition=None, data=None, options=None, now=0, ctx=None, "
                    "probe_found=None, probe_doc=None, route_override=None)"),
    ("plan_remove", "($self, model, condition=None, ctx=None, probe_found=None, probe_doc=None, "
                    "route_override=None)"),
    ("plan_archive_docs", "($self, model, docs=None, now=0, route_override=None)"),
])
def test_signatures(reg, method, signature):
    assert getattr(reg, method).__text_signature__ == signature
    assert getattr(reg, method).__doc__


@pytest.mark.parametrize("call, error", [
    (lambda r: r.plan_update(1), TypeError),
    (lambda r: r.plan_update("Post", now="1"), TypeError),
    (lambda r: r.plan_update("Post", probe_found=1), TypeError),
    (lambda r: r.plan_remove("Post", probe_found="yes"), TypeError),
    (lambda r: r.plan_archive_docs("Post", now=None, docs=[{1}]), TypeError),
    # plan_update converts condition, data, options, probe_doc, route_override, then ctx.
    (lambda r: r.plan_update("Post", {1}, SURROGATE), TypeError),
    (lambda r: r.plan_update("Post", A, SURROGATE, {1}), "data"),
    (lambda r: r.plan_update("Post", A, {}, {}, probe_doc={1}, route_override=SURROGATE),
     TypeError),
    (lambda r: r.plan_update("Post", A, {}, route_override={1}, ctx=SURROGATE), TypeError),
    # plan_remove converts condition, probe_doc, route_override, then ctx.
    (lambda r: r.plan_remove("Post", SURROGATE, probe_doc={1}), "condition"),
    (lambda r: r.plan_remove("Post", A, probe_doc={1}, route_override=SURROGATE), TypeError),
    (lambda r: r.plan_remove("Post", A, route_override={1}, ctx=SURROGATE), TypeError),
])
def test_argument_errors(reg, call, error):
    with refused_at(error):
        call(reg)
