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
