"""Writes tried as a restricted caller would try them: a relation path or a comment passed off as a
condition, an upsert whose filter names another user as creator, and operators that change a field
an insert grant's condition tests. Each write runs on mongomock where the fault showed as a
changed database."""

import pytest

import quillet_py

from write_support import BULK_DENIED, EDITOR, INTERNAL, new_db, refusal, reg, run

RELATION_PATH = '二级关系路径 "comments.text" 首批不支持（关系聚合谓词仅支持一级关系）'
UPDATE_REL_PRED = ("plan_update 的条件含关系谓词：单文档写入不支持按关联记录筛选"
                   "（请先查出目标文档的 _id，再按 _id 写入）")
FOREIGN_CREATOR = ("ERR_PERMISSION:upsert 的条件指定了他人的 createdBy：新建文档的创建者只能是调用方本人"
                   "（createdBy 由规划器写入）")


@pytest.mark.parametrize("condition", [
    {"comments.text": {"$exists": False}},
    {"$or": [{"title": "zzz"}, {"comments.text": {"$exists": False}}]},
])
def test_a_path_into_a_relation_is_refused_as_reads_refuse_it(reg, condition):
    # Sent raw, the database finds the missing path on every post.
    assert refusal(reg.plan_remove, "Post", condition, ctx=EDITOR) == RELATION_PATH
    assert refusal(reg.plan_update_many, "Post", condition, {"title": "t"},
                   ctx=EDITOR) == RELATION_PATH
    assert refusal(reg.plan_update, "Post", condition, {"title": "t"},
                   ctx=EDITOR) == UPDATE_REL_PRED


@pytest.mark.parametrize("condition", [{"$comment": "x"}, {"$and": [{"$comment": "x"}]},
                                       {"$or": [{"$comment": "x"}, {"title": "a"}]}])
def test_a_comment_names_no_document(reg, condition):
    assert refusal(reg.plan_remove, "Post", condition, ctx=EDITOR) == BULK_DENIED
    assert refusal(reg.plan_update_many, "Post", condition, {"title": "t"},
                   ctx=EDITOR) == BULK_DENIED
    assert refusal(reg.plan_update, "Post", condition, {"title": "t"}, ctx=EDITOR) == BULK_DENIED


def test_a_comment_beside_a_condition_is_kept(reg):
    condition = {"$comment": "x", "title": "a"}
    assert reg.plan_remove("Post", condition, ctx=EDITOR)["deleteCommand"]["filter"] == condition


# ---- an upsert never creates a document of another user ---------------------------------------

FOREIGN = [{"email": "e@x", "createdBy": "u2"},
           {"$and": [{"email": "e@x"}, {"createdBy": {"$eq": "u2"}}]},
           {"$or": [{"email": "e@x", "createdBy": "u2"}]},
           {"email": "e@x", "createdBy.id": "u2"},
           # A one-item list is the equality it holds.
           {"email": "e@x", "createdBy": {"$in": ["u2"]}},
           {"$and": [{"email": "e@x"}, {"createdBy": {"$all": ["u2"]}}]},
           {"$or": [{"email": "e@x", "createdBy": {"$exists": True, "$in": ["u2"]}}]}]


@pytest.mark.parametrize("ctx", [None, {"role": "editor"}, EDITOR])
@pytest.mark.parametrize("condition", FOREIGN)
def test_upsert_filter_naming_another_creator_is_refused(reg, ctx, condition):
    # The database gives the new document the filter's equalities (SQL reads them even over a
    # $setOnInsert stamp): without this refusal u2 would own an account it never created.
    assert refusal(reg.plan_upsert, "Account", condition, {"name": "n"}, new_id="a9",
                   ctx=ctx) == FOREIGN_CREATOR
    assert refusal(reg.plan_update, "Account", condition, {"name": "n"},
                   options={"upsert": True}, ctx=ctx) == FOREIGN_CREATOR


def test_upsert_filter_on_the_callers_own_creator_or_by_the_host_passes(reg):
    own = {"email": "e@x", "createdBy": "u1"}
    cmd = reg.plan_upsert("Account", own, {"name": "n"}, new_id="a9", ctx=EDITOR)["command"]
    db = new_db()
    run(db, cmd)
    assert db.Account.find_one({"_id": "a9"})["createdBy"] == "u1"
    assert reg.plan_upsert("Account", {"email": "e@x", "createdBy": "u2"}, {"name": "n"},
                           new_id="a9", ctx=INTERNAL)["command"]["filter"]["createdBy"] == "u2"
    # A plain update names whose document it changes, and creates none (by staff, who read
    # every account: the editor's test would hold only beside its own creator).
    assert reg.plan_update("Account", {"email": "e@x", "createdBy": "u2"}, {"name": "n"},
                           ctx={"role": "staff", "userId": "u1"})["command"]["filter"][
                               "createdBy"] == "u2"
    # Other operators give the new document nothing.
    cmd = reg.plan_upsert("Account", {"email": "e@x", "createdBy": {"$ne": "u2"}}, {"name": "n"},
                          new_id="a9", ctx=EDITOR)["command"]
    assert cmd["update"]["$setOnInsert"]["createdBy"] == "u1"


# ---- the insert side of an upsert under a conditioned insert grant ----------------------------

FILER = {"role": "filer", "userId": "uf"}
FILER_DENIED = "ERR_PERMISSION:RBAC:角色对 [Doc] 的 [insert] 限于本人/条件内文档"


@pytest.fixture
def filing():
    reg = quillet_py.Registry()
    reg.register({"name": "Doc", "collection": "docs", "idPrefix": "doc", "timestamps": False,
                  "fields": {"tenant": "string", "title": "string", "old": "string",
                             "level": "int"},
                  "indexes": [{"keys": {"title": 1}, "options": {"unique": True}}]})
    # Updates anywhere, inserts only into tenant a.
    reg.set_rbac({"mode": "overlay", "grants": [
        {"role": "filer", "model": "Doc", "actions": ["read", "update"]},
        {"role": "filer", "model": "Doc", "actions": ["insert"], "condition": {"tenant": "a"}},
    ]})
    return reg


@pytest.mark.parametrize("data", [{"$rename": {"title": "tenant"}},
                                  {"$rename": {"tenant": "old"}, "$set": {"title": "t"}},
                                  {"$max": {"tenant": "b"}}, {"$min": {"tenant": "0"}}])
def test_upsert_operators_that_change_the_condition_field_are_refused(filing, data):
    # The filter seeds tenant "a"; the operator then writes another value (or none) there.
    assert refusal(filing.plan_update, "Doc", {"title": "b", "tenant": "a"}, data,
                   options={"upsert": True}, ctx=FILER) == FILER_DENIED


def test_upsert_operators_on_other_fields_keep_the_seeded_condition(filing):
    # plan_update makes no id: the host names each document it may create.
    data = {"$inc": {"level": 1}, "$set": {"old": "x"}, "$setOnInsert": {"_id": "d1"}}
    cmd = filing.plan_update("Doc", {"title": "b", "tenant": "a"}, data,
                             options={"upsert": True}, ctx=FILER)["command"]
    db = new_db()
    run(db, cmd)
    assert db.docs.find_one({"title": "b"})["tenant"] == "a"
    moved = filing.plan_update("Doc", {"title": "c", "old": "a"},
                               {"$rename": {"old": "tenant"}, "$setOnInsert": {"_id": "d2"}},
                               options={"upsert": True}, ctx=FILER)["command"]
    run(db, moved)
    assert db.docs.find_one({"title": "c"})["tenant"] == "a"


# ---- the archive twin of a model without time stamps on SQL -----------------------------------

def test_archive_twin_of_a_model_without_stamps_reads_back_on_sqlite():
    import pathlib
    import sys

    from sql_support import connect, run_read, translate

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
    import sql_tables

    note = {"name": "Note", "idPrefix": "n", "timestamps": False, "fields": {"text": "string"}}
    reg = quillet_py.Registry()
    reg.register(note)
    conn = connect()
    for stmt in sql_tables.create_table_statements(note, "sqlite"):
        conn.execute(stmt)
    archive = reg.plan_archive_docs("Note", [{"_id": "n1", "text": "x"}], now=7)["command"]
    for stmt in translate(reg, "sqlite", archive)["stmts"]:
        conn.execute(stmt["text"], stmt["params"])
    # The twin declares the stamps the model never writes, so a read may name those columns.
    find = reg.plan_query("NoteDeleted { _id text deletedAt createdAt }")["commands"][0]
    assert run_read(reg, conn, find) == [{"_id": "n1", "text": "x", "deletedAt": 7}]
