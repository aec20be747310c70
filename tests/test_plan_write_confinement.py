"""Writes that never reach past the request or the caller's rights: relation predicates nested in
a condition, conditions that name nothing, insert grants with a condition, `_id` and `createdBy`
kept out of the caller's hands, and nested mutations linking their children as reads find them.
Each write is run on mongomock where the fault showed as a changed database."""

import copy

import pytest

import quillet_py

from write_support import (
    BULK_DENIED, CLERK, EDITOR, INTERNAL, REL_IDS, REMOVE_DENIED, WRITER, fields_refused, fill,
    new_db, refusal, reg, rename_refused, run, run_with_pre,
)

UPSERT_NEEDS_KEY = "upsert 需要唯一键条件（_id 或 unique 索引字段）"
IDS = {"_id": {"$in": REL_IDS}}


def rel_pred_refused(method):
    return (f"{method} 的条件含关系谓词：单文档写入不支持按关联记录筛选"
            "（请先查出目标文档的 _id，再按 _id 写入）")


def blog_db():
    db = new_db()
    db.posts.insert_many([{"_id": "p1", "title": "a", "status": "draft"},
                          {"_id": "p2", "title": "none", "status": "draft"},
                          {"_id": "p3", "title": "c", "status": "draft"}])
    db.Comment.insert_many([{"_id": "c1", "postId": "p1"}, {"_id": "c3", "postId": "p3"}])
    return db


# ---- relation predicates nested in a write condition ----------------------------------------

NESTED = [
    {"$or": [{"comments": {"$exists": False}}, {"title": "none"}]},
    {"$and": [{"title": {"$ne": "zzz"}}, {"$or": [{"comments": {"$exists": False}}]}]},
    {"$nor": [{"comments": {"$exists": True}}]},
]


@pytest.mark.parametrize("condition", NESTED)
def test_remove_by_nested_relation_predicate_takes_the_pre_command(reg, condition):
    out = reg.plan_remove("Post", condition, ctx=EDITOR)
    delete = out["deleteCommand"]
    assert delete["filter"] == IDS and delete["preCommand"]["kind"] == "aggregate"
    assert out["findCommand"]["filter"] == IDS
    db = blog_db()
    assert run_with_pre(db, delete) == 1
    assert sorted(d["_id"] for d in db.posts.find()) == ["p1", "p3"]


@pytest.mark.parametrize("condition", NESTED)
def test_update_many_by_nested_relation_predicate_takes_the_pre_command(reg, condition):
    cmd = reg.plan_update_many("Post", condition, {"title": "t"}, ctx=CLERK)["command"]
    assert cmd["filter"] == {**IDS, "$and": [{"status": "draft"}]}
    db = blog_db()
    db.posts.update_one({"_id": "p2"}, {"$set": {"status": "published"}})
    db.posts.insert_one({"_id": "p4", "title": "d", "status": "draft"})
    # The clerk's draft restriction rides on the pre-command: p2 is published, so only p4 moves.
    assert run_with_pre(db, cmd) == 1
    assert [d["_id"] for d in db.posts.find({"title": "t"})] == ["p4"]


@pytest.mark.parametrize("condition", [{"comments": {"$exists": True}}, *NESTED])
def test_single_document_writes_refuse_relation_predicates(reg, condition):
    assert refusal(reg.plan_update, "Post", condition, {"title": "t"},
                   ctx=EDITOR) == rel_pred_refused("plan_update")
    assert refusal(reg.plan_upsert, "Post", condition, {"title": "t"},
                   ctx=EDITOR) == rel_pred_refused("plan_upsert")


# ---- blank conditions -------------------------------------------------------------------------

BLANK = [None, {}, {"$and": [{}]}, {"$or": [{}]}, {"$and": [{}, {"$or": [{}]}]},
         {"$or": [{}, {"title": "a"}]}]  # one blank member already matches every document


@pytest.mark.parametrize("condition", BLANK)
def test_blank_conditions_are_refused_by_every_write_by_condition(reg, condition):
    data = {"title": "t"}
    assert refusal(reg.plan_remove, "Post", condition, ctx=EDITOR) == BULK_DENIED
    assert refusal(reg.plan_update_many, "Post", condition, data, ctx=EDITOR) == BULK_DENIED
    assert refusal(reg.plan_update, "Post", condition, data, ctx=EDITOR) == BULK_DENIED
    assert refusal(reg.plan_update, "Post", condition, data, ctx=EDITOR,
                   options={"upsert": True}) == UPSERT_NEEDS_KEY
    assert refusal(reg.plan_upsert, "Post", condition, data, ctx=EDITOR) == UPSERT_NEEDS_KEY
    assert refusal(reg.plan_upsert, "Post", condition, data) == UPSERT_NEEDS_KEY


@pytest.mark.parametrize("condition", [
    {"$and": [{}, {"title": "a"}]}, {"$or": [{"title": "a"}, {"title": "b"}]},
    {"$nor": [{}]},  # matches nothing rather than everything
])
def test_conditions_that_name_something_pass(reg, condition):
    out = reg.plan_remove("Post", condition, ctx=EDITOR)
    assert out["deleteCommand"]["filter"] == condition
    assert reg.plan_update("Post", condition, {"title": "t"}, ctx=EDITOR)["command"]["filter"] \
        == condition



# ---- `_id` stays out of every update operator but `$setOnInsert` ------------------------------

ID_CHANGES = [
    ({"$set": {"_id": "p9", "title": "t"}}, {"$set": {"title": "t"}}),
    ({"$set": {"_id.x": 1, "title": "t"}}, {"$set": {"title": "t"}}),
    ({"$unset": {"_id": "", "status": ""}}, {"$unset": {"status": ""}}),
    ({"$inc": {"_id": 1, "views": 1}}, {"$inc": {"views": 1}}),
    ({"$rename": {"title": "_id", "status": "slug"}}, {"$rename": {"status": "slug"}}),
    ({"$rename": {"_id": "slug"}, "$set": {"title": "t"}}, {"$rename": {}, "$set": {"title": "t"}}),
]


@pytest.mark.parametrize("ctx", [EDITOR, None, INTERNAL])
@pytest.mark.parametrize("data, kept", ID_CHANGES)
def test_updates_never_touch_the_id(reg, ctx, data, kept):
    planned = reg.plan_update("Post", {"_id": "p1"}, data, ctx=ctx, now=5)["command"]
    expected = {**kept, "$set": {**kept.get("$set", {}), "updatedAt": 5}}
    assert planned["update"] == expected
    many = reg.plan_update_many("Post", {"title": "a"}, data, ctx=ctx, now=5)["command"]
    assert many["update"] == expected
    # On the database the document keeps its id (mongomock refused the command before).
    db = blog_db()
    run(db, planned)
    assert db.posts.find_one({"_id": "p1"}) is not None


def test_field_form_update_never_sets_an_id_path(reg):
    cmd = reg.plan_update("Post", {"_id": "p1"}, {"_id.x": 1, "title": "t"}, now=5)["command"]
    assert cmd["update"] == {"$set": {"title": "t", "updatedAt": 5}}


def test_set_on_insert_may_still_name_the_id(reg):
    data = {"$setOnInsert": {"_id": "p9"}, "$set": {"title": "t"}}
    cmd = reg.plan_update("Post", {"slug": "s"}, data, ctx=EDITOR, options={"upsert": True},
                          now=5)["command"]
    assert cmd["update"]["$setOnInsert"]["_id"] == "p9"
    db = blog_db()
    run(db, cmd)
    assert db.posts.find_one({"_id": "p9"})["title"] == "t"


# ---- RBAC insert grants with a condition ------------------------------------------------------

TENANT_A = {"role": "tenant_a", "userId": "ua"}
INSERT_DOC_DENIED = "ERR_PERMISSION:RBAC:角色对 [Doc] 的 [insert] 限于本人/条件内文档"


@pytest.fixture
def tenants():
    reg = quillet_py.Registry()
    reg.register({"name": "Doc", "collection": "docs", "idPrefix": "doc",
                  "fields": {"tenant": "string", "title": "string"},
                  "relations": {"notes": {"model": "Note", "foreignField": "docId"}},
                  "indexes": [{"keys": {"title": 1}, "options": {"unique": True}}]})
    reg.register({"name": "Note", "idPrefix": "note", "fields": {"docId": "string"}})
    reg.set_rbac({"mode": "overlay", "grants": [
        {"role": "tenant_a", "model": "Doc", "actions": ["read", "insert", "update", "remove"],
         "condition": {"tenant": "a"}},
        {"role": "tenant_a", "model": "Note", "actions": ["insert"]},
    ]})
    return reg


def test_insert_outside_the_grant_condition_is_refused(tenants):
    assert refusal(tenants.plan_insert, "Doc", {"tenant": "b"}, new_id="d1",
                   ctx=TENANT_A) == INSERT_DOC_DENIED
    assert refusal(tenants.plan_insert, "Doc", {"title": "x"}, new_id="d1",
                   ctx=TENANT_A) == INSERT_DOC_DENIED  # a row of no tenant is none of a's
    assert refusal(tenants.plan_insert_many, "Doc", [{"tenant": "a"}, {"tenant": "b"}],
                   new_ids=["d1", "d2"], ctx=TENANT_A) == INSERT_DOC_DENIED
    assert refusal(tenants.plan_mutation, "Doc", {"tenant": "b", "notes": [{}]},
                   new_ids=["d1", "n1"], ctx=TENANT_A) == INSERT_DOC_DENIED
    db = new_db()
    run(db, tenants.plan_insert("Doc", {"tenant": "a"}, new_id="d1", ctx=TENANT_A)["command"])
    out = tenants.plan_insert_many("Doc", [{"tenant": "a"}], new_ids=["d2"], ctx=TENANT_A)
    run(db, out["command"])
    assert [d["tenant"] for d in db.docs.find()] == ["a", "a"]


def test_upsert_insert_side_follows_the_grant_condition(tenants):
    # Updates are confined to tenant a by the row condition; the insert side must be too.
    assert refusal(tenants.plan_upsert, "Doc", {"title": "x"}, {"tenant": "b"},
                   ctx=TENANT_A) == INSERT_DOC_DENIED
    assert refusal(tenants.plan_update, "Doc", {"title": "x"}, {"tenant": "b"},
                   ctx=TENANT_A, options={"upsert": True}, probe_found=True,
                   probe_doc={"_id": "d0", "tenant": "a"}) == INSERT_DOC_DENIED
    assert refusal(tenants.plan_mutation, "Doc", {"title": "x", "tenant": "b"},
                   new_ids=["d1"], ctx=TENANT_A) == INSERT_DOC_DENIED
    # The filter's equalities count too, those the row condition adds under "$and" included:
    # the database gives them to the document it creates.
    cmd = tenants.plan_upsert("Doc", {"title": "x"}, {}, new_id="d1", ctx=TENANT_A)["command"]
    assert cmd["filter"] == {"$and": [{"title": "x"}, {"tenant": "a"}]}
    db = new_db()
    cmd = tenants.plan_upsert("Doc", {"title": "x"}, {"tenant": "a"}, new_id="d1",
                              ctx=TENANT_A)["command"]
    run(db, cmd)
    assert db.docs.find_one({"_id": "d1"})["tenant"] == "a"
    step = tenants.plan_mutation("Doc", {"title": "y", "tenant": "a"}, new_ids=["d2"],
                                 ctx=TENANT_A)["steps"][0]
    run(db, step["command"])
    assert db.docs.count_documents({"tenant": "a"}) == 2


# ---- nested mutations link children as reads find them ----------------------------------------

SCRIBE = {"role": "scribe", "userId": "us"}


@pytest.fixture
def library():
    reg = quillet_py.Registry()
    reg.register({"name": "Book", "collection": "books", "idPrefix": "book",
                  "timestamps": False, "fields": {"title": "string", "code": "string"},
                  "relations": {
                      "pages": {"model": "Page", "foreignField": "bookId"},
                      "blurb": {"model": "Blurb", "type": "one", "foreignField": "bookId"},
                      # Reads join Page.bookCode on Book.code, not on Book._id.
                      "coded": {"model": "Page", "localField": "code", "foreignField": "bookCode"},
                  }})
    reg.register({"name": "Page", "collection": "pages", "idPrefix": "pg", "timestamps": False,
                  "fields": {"text": "string", "bookId": "string", "bookCode": "string"}})
    reg.register({"name": "Blurb", "collection": "blurbs", "idPrefix": "bl",
                  "timestamps": False, "fields": {"text": "string", "bookId": "string"}})
    # Scribes write texts only: the foreign keys are not theirs to write.
    reg.set_rbac({"mode": "overlay", "grants": [
        {"role": "scribe", "model": "Book", "actions": ["read", "insert", "update"]},
        {"role": "scribe", "model": "Page", "actions": ["read", "insert", "update"],
         "writeFields": ["text"]},
        {"role": "scribe", "model": "Blurb", "actions": ["read", "insert", "update"],
         "writeFields": ["text"]},
    ]})
    return reg


def run_steps(db, steps):
    ids = []
    for step in steps:
        cmd = step["command"]
        for n, written in enumerate(ids):
            cmd = fill(cmd, f"{{{{step.{n}._id}}}}", written)
        result = run(db, cmd)
        ids.append(result if isinstance(result, str) else result["_id"])


def test_restricted_callers_children_keep_their_link(library):
    data = {"title": "t", "pages": [{"text": "p1", "bookId": "elsewhere"}],
            "blurb": {"text": "b", "bookId": "elsewhere"}}
    out = library.plan_mutation("Book", data, new_ids=["b1", "bl1", "pg1"], ctx=SCRIBE)
    book, blurb, page = (s["command"] for s in out["steps"])  # children in key order
    assert page["doc"]["bookId"] == "{{step.0._id}}"
    assert blurb["filter"] == {"bookId": "{{step.0._id}}"}
    assert blurb["update"]["$set"]["bookId"] == "{{step.0._id}}"
    db = new_db()
    run_steps(db, out["steps"])
    assert db.pages.find_one({"_id": "pg1"})["bookId"] == "b1"
    assert db.blurbs.find_one({"_id": "bl1"})["bookId"] == "b1"


def test_upserts_of_only_fields_the_grant_withholds_are_refused(library):
    assert refusal(library.plan_upsert, "Page", {"_id": "pg1"}, {"bookId": "b2"},
                   ctx=SCRIBE) == fields_refused("bookId")
    assert refusal(library.plan_mutation, "Page", {"_id": "pg1", "bookId": "b2"},
                   ctx=SCRIBE) == fields_refused("bookId")
    # A child's link is the planner's to write over whatever the caller gave: naming it loses
    # nothing of the caller's.
    out = library.plan_mutation("Book", {"title": "t", "blurb": {"bookId": "elsewhere"}},
                                new_ids=["b1", "bl1"], ctx=SCRIBE)
    assert out["steps"][1]["command"]["update"]["$set"] == {"bookId": "{{step.0._id}}"}


def test_relation_joined_on_another_local_field_cannot_be_written_nested(library):
    message = refusal(library.plan_mutation, "Book", {"code": "c", "coded": [{"text": "x"}]},
                      new_ids=["b1", "pg1"])
    assert message.startswith('关系 "coded" 的 localField 是 "code"（不是 _id）')


# ---- the creator probe of a remove by relation predicate --------------------------------------

@pytest.mark.parametrize("commented, refused, kept", [
    # Only the writer's own posts have comments: they go.
    (["p1", "p3"], None, ["p2"]),
    # Another user's post has one too: the remove names a post the writer may not remove.
    (["p1", "p2"], REMOVE_DENIED, ["p1", "p2", "p3"]),
])
def test_creator_probe_of_a_relation_predicate_remove_uses_the_pre_command_ids(reg, commented,
                                                                               refused, kept):
    db = new_db()
    db.posts.insert_many([{"_id": "p1", "createdBy": "u1"}, {"_id": "p2", "createdBy": "u2"},
                          {"_id": "p3", "createdBy": "u1"}])
    db.Comment.insert_many([{"_id": f"c{i}", "postId": p} for i, p in enumerate(commented)])
    condition = {"$or": [{"comments": {"$exists": True}}, {"title": "none"}]}
    probe = reg.plan_remove("Post", condition, ctx=WRITER)["needsProbe"]
    assert probe["filter"] == IDS and probe["preCommand"]["kind"] == "aggregate"
    found = run_with_pre(db, probe)
    try:
        out = reg.plan_remove("Post", condition, ctx=WRITER, probe_found=found is not None,
                              probe_doc=found)
        run_with_pre(db, out["deleteCommand"])
        assert refused is None
    except RuntimeError as e:
        assert str(e) == refused
    assert sorted(d["_id"] for d in db.posts.find()) == kept


# ---- `createdBy` is the planner's stamp -------------------------------------------------------

CREATOR_CHANGES = [
    {"createdBy": "u1", "name": "n"},
    {"$set": {"createdBy": "u1", "name": "n"}},
    {"$unset": {"createdBy": ""}, "$set": {"name": "n"}},
    {"$rename": {"name": "createdBy"}, "$set": {"plan": "p"}},
    {"$rename": {"createdBy": "plan"}, "$set": {"name": "n"}},
    {"$setOnInsert": {"createdBy": "u1"}, "$set": {"name": "n"}},
]


@pytest.mark.parametrize("ctx", [EDITOR, None])
@pytest.mark.parametrize("data", CREATOR_CHANGES)
def test_updates_never_change_the_creator(reg, ctx, data):
    """An editor may write every declared field of an account, but never claim one as its own."""
    db = new_db()
    db.Account.insert_one({"_id": "a1", "name": "x", "createdBy": "u2"})
    for cmd in (
        reg.plan_update("Account", {"_id": "a1"}, data, ctx=ctx)["command"],
        reg.plan_update_many("Account", {"_id": "a1"}, data, ctx=ctx)["command"],
    ):
        run(db, cmd)
        assert db.Account.find_one({"_id": "a1"})["createdBy"] == "u2"


def test_the_internal_context_may_repair_a_creator(reg):
    cmd = reg.plan_update("Account", {"_id": "a1"}, {"createdBy": "u3"}, ctx=INTERNAL)["command"]
    assert cmd["update"]["$set"]["createdBy"] == "u3"


@pytest.mark.parametrize("ctx, stamped", [(EDITOR, "u1"), (None, None)])
def test_inserts_and_upserts_stamp_the_creator_from_the_caller(reg, ctx, stamped):
    data = {"email": "e@x", "createdBy": "u7"}
    doc = reg.plan_insert("Account", data, new_id="a1", ctx=ctx)["command"]["doc"]
    assert doc.get("createdBy") == stamped
    upsert = reg.plan_upsert("Account", {"email": "e@x"}, data, new_id="a1",
                             ctx=ctx)["command"]["update"]
    assert "createdBy" not in upsert["$set"]
    assert upsert.get("$setOnInsert", {}).get("createdBy") == stamped
    step = reg.plan_mutation("Account", data, new_ids=["a1"], ctx=ctx)["steps"][0]["command"]
    assert "createdBy" not in step["update"]["$set"]
    assert step["update"].get("$setOnInsert", {}).get("createdBy") == stamped


def test_upserting_update_stamps_the_creator_of_the_new_document(reg):
    # plan_update makes no id: the host names the document it may create.
    data = {"$set": {"name": "n", "createdBy": "u7"}, "$setOnInsert": {"_id": "a9"}}
    cmd = reg.plan_update("Account", {"email": "e@x"}, data, ctx=EDITOR,
                          options={"upsert": True})["command"]
    assert cmd["update"]["$setOnInsert"] == {"_id": "a9", "createdBy": "u1"}
    db = new_db()
    run(db, cmd)
    assert db.Account.find_one({"_id": "a9"})["createdBy"] == "u1"


# ---- fields writable only by a document's creator ---------------------------------------------

E1 = {"role": "editor", "userId": "e1"}
THEIRS = {"_id": "k2", "createdBy": "u2"}
OWN_CARD = {"_id": "k1", "createdBy": "e1"}


@pytest.fixture
def cards():
    reg = quillet_py.Registry()
    reg.register({"name": "Card", "collection": "cards", "idPrefix": "k", "timestamps": False,
                  "read": ["editor", "creator"], "write": ["editor"],
                  "fields": {"title": "string", "code": "string",
                             "pin": {"type": "string", "read": ["creator"],
                                     "write": ["creator"]}},
                  "indexes": [{"keys": {"code": 1}, "options": {"unique": True}}]})
    return reg


def cards_db():
    db = new_db()
    db.cards.insert_many([{**OWN_CARD, "pin": "0", "title": "a"},
                          {**THEIRS, "pin": "0", "title": "b"}])
    return db


def test_update_of_a_creator_field_asks_whose_document_it_is(cards):
    data = {"title": "t", "pin": "9"}
    probe = cards.plan_update("Card", {"_id": "k2"}, data, ctx=E1)["needsProbe"]
    assert probe["filter"] == {"$and": [{"_id": "k2"}, {"$nor": [{"createdBy": "e1"}]}]}
    assert probe["projection"]["createdBy"] == 1
    db = cards_db()
    found = run(db, probe)
    cmd = cards.plan_update("Card", {"_id": "k2"}, data, ctx=E1, probe_found=True,
                            probe_doc=found)["command"]
    assert cmd["update"] == {"$set": {"title": "t"}} and cmd["filter"] == {"_id": "k2"}
    run(db, cmd)
    assert db.cards.find_one({"_id": "k2"})["pin"] == "0"
    # On its own document the field is written, and the write reaches only its documents.
    # The probe finds no document of another user: every one the condition names is its own.
    probe = cards.plan_update("Card", {"_id": "k1"}, data, ctx=E1)["needsProbe"]
    assert run(db, probe) is None
    cmd = cards.plan_update("Card", {"_id": "k1"}, data, ctx=E1, probe_found=False)["command"]
    assert cmd["filter"] == {"$and": [{"_id": "k1"}, {"createdBy": "e1"}]}
    run(db, cmd)
    assert db.cards.find_one({"_id": "k1"})["pin"] == "9"


@pytest.mark.parametrize("data", [{"$set": {"pin": "9"}}, {"$rename": {"title": "pin"}},
                                  {"$unset": {"pin": ""}}])
def test_creator_field_of_another_users_document_is_not_written(cards, data):
    # Nothing else to write: refused naming the field rather than planned as an update that
    # changes nothing.
    assert refusal(cards.plan_update, "Card", {"_id": "k2"}, data, ctx=E1, probe_found=True,
                   probe_doc=THEIRS) == fields_refused("pin")
    out = cards.plan_update("Card", {"_id": "k2"}, {**data, "$max": {"code": "z"}}, ctx=E1,
                            probe_found=True, probe_doc=THEIRS)
    db = cards_db()
    run(db, out["command"])
    assert db.cards.find_one({"_id": "k2"})["pin"] == "0"
    assert db.cards.find_one({"_id": "k2"})["code"] == "z"


@pytest.mark.parametrize("probe", [{"probe_found": True, "probe_doc": THEIRS},
                                   {"probe_found": False}])
def test_creator_field_is_not_renamed_by_a_writer_whose_updates_reach_others(cards, probe):
    # The rename would show the value under `title`; the editor's updates are not confined to its
    # own cards, so its own card does not make the field readable wherever the update reaches.
    assert refusal(cards.plan_update, "Card", {"_id": "k2"}, {"$rename": {"pin": "title"}},
                   ctx=E1, **probe) == rename_refused("pin")


def test_field_form_update_of_only_a_foreign_creator_field_is_refused_naming_it(cards):
    assert refusal(cards.plan_update, "Card", {"_id": "k2"}, {"pin": "9"}, ctx=E1,
                   probe_found=True, probe_doc=THEIRS) == fields_refused("pin")


def test_bulk_update_never_writes_a_creator_field(cards):
    cmd = cards.plan_update_many("Card", {"title": {"$exists": False}}, {"pin": "9", "title": "t"},
                                 ctx=E1)["command"]
    assert cmd["update"] == {"$set": {"title": "t"}}
    db = cards_db()
    run(db, cmd)
    assert [d["pin"] for d in db.cards.find()] == ["0", "0"]


def test_inserts_and_upserts_write_a_creator_field_only_on_the_new_document(cards):
    assert cards.plan_insert("Card", {"pin": "9"}, new_id="k3", ctx=E1)["command"]["doc"]["pin"] \
        == "9"
    anonymous = {"role": "editor"}  # no userId: the new document is nobody's
    assert "pin" not in cards.plan_insert("Card", {"pin": "9"}, new_id="k3",
                                          ctx=anonymous)["command"]["doc"]
    update = cards.plan_upsert("Card", {"code": "c"}, {"pin": "9", "title": "t"}, new_id="k3",
                               ctx=E1)["command"]["update"]
    assert update == {"$set": {"title": "t"},
                      "$setOnInsert": {"_id": "k3", "createdBy": "e1", "pin": "9"}}
    step = cards.plan_mutation("Card", {"code": "c", "pin": "9"}, new_ids=["k3"],
                               ctx=E1)["steps"][0]["command"]
    assert step["update"]["$setOnInsert"]["pin"] == "9" and "pin" not in step["update"]["$set"]
    # An existing document of another user keeps its value when the upsert updates it.
    db = cards_db()
    db.cards.update_one({"_id": "k2"}, {"$set": {"code": "c"}})
    run(db, cards.plan_upsert("Card", {"code": "c"}, {"pin": "9"}, new_id="k9",
                              ctx=E1)["command"])
    assert db.cards.find_one({"_id": "k2"})["pin"] == "0"


def test_creator_probe_of_a_relation_predicate_remove_runs_on_sqlite(reg):
    from sql_support import Table, connect, run_read, translate
    from write_support import MODELS

    conn = connect()
    post = copy.deepcopy(next(m for m in MODELS if m["name"] == "Post"))
    post["fields"]["createdBy"] = "string"
    Table(conn, post).insert({"_id": "p1", "createdBy": "u1"}, {"_id": "p2", "createdBy": "u2"},
                             {"_id": "p3", "createdBy": "u1"})
    # Only the writer's own posts have comments: the probe finds no other user's post.
    Table(conn, next(m for m in MODELS if m["name"] == "Comment")).insert(
        {"_id": "c1", "postId": "p1"}, {"_id": "c2", "postId": "p3"})

    def with_ids(cmd):
        cmd = dict(cmd)
        ids = [d["_id"] for d in run_read(reg, conn, cmd.pop("preCommand"))]
        return fill(cmd, REL_IDS, ids)

    condition = {"comments": {"$exists": True}}
    probe = reg.plan_remove("Post", condition, ctx=WRITER)["needsProbe"]
    assert run_read(reg, conn, with_ids(probe)) == []
    out = reg.plan_remove("Post", condition, ctx=WRITER, probe_found=False)
    for stmt in translate(reg, "sqlite", with_ids(out["deleteCommand"]))["stmts"]:
        conn.execute(stmt["text"], stmt["params"])
    assert [r[0] for r in conn.execute('SELECT "_id" FROM "posts" ORDER BY 1')] == ["p2"]
    # A comment on the other user's post: the probe finds that post, and the remove is refused.
    conn.execute('INSERT INTO "Comment" ("_id", "postId", "__present") VALUES '
                 "('c3', 'p2', ',_id,postId,')")
    found = run_read(reg, conn, with_ids(reg.plan_remove("Post", condition,
                                                         ctx=WRITER)["needsProbe"]))
    assert [d["_id"] for d in found] == ["p2"]
    assert refusal(reg.plan_remove, "Post", condition, ctx=WRITER, probe_found=True,
                   probe_doc=found[0]) == REMOVE_DENIED


def test_update_of_the_creator_translates_to_no_assignment_on_sqlite(reg):
    from sql_support import translate

    cmd = reg.plan_update("Account", {"_id": "a1"}, {"createdBy": "u1", "name": "n"},
                          ctx=EDITOR)["command"]
    texts = " ".join(s["text"] for s in translate(reg, "sqlite", cmd)["stmts"])
    assert '"name"' in texts and '"createdBy" =' not in texts


def test_upserting_update_writes_a_creator_field_only_on_the_document_it_creates(cards):
    # plan_update makes no id: the host names the document it may create.
    data = {"$set": {"pin": "9", "title": "t"}, "$setOnInsert": {"_id": "k9"}}
    out = cards.plan_update("Card", {"code": "c"}, data, ctx=E1,
                            options={"upsert": True}, probe_found=True, probe_doc=THEIRS)
    assert out["command"]["update"] == {"$set": {"title": "t"},
                                        "$setOnInsert": {"_id": "k9", "createdBy": "e1", "pin": "9"}}
    # No document of another user matches: the upsert updates the caller's own or creates one.
    out = cards.plan_update("Card", {"code": "c"}, data, ctx=E1,
                            options={"upsert": True}, probe_found=False)
    assert out["command"]["update"] == {"$set": {"pin": "9", "title": "t"},
                                        "$setOnInsert": {"_id": "k9", "createdBy": "e1"}}
    assert out["command"]["filter"] == {"$and": [{"code": "c"}, {"createdBy": "e1"}]}
    anonymous = {"role": "editor"}
    out = cards.plan_update("Card", {"code": "c"}, {"$setOnInsert": {"_id": "k9", "pin": "9"}},
                            ctx=anonymous, options={"upsert": True})
    assert out["command"]["update"] == {"$setOnInsert": {"_id": "k9"}}
