"""The `_id` of a new document, on every road that creates one: an insert, each document of a bulk
insert, an upsert (plan_upsert, plan_update with options.upsert) and the insert and upsert steps
of a nested mutation. On a model whose ids the host makes (an idPrefix, no autoincrement) a
document without an `_id` of its own takes the host's id, which must be given and not empty: an
empty key is stored by the first insert and makes every later one a duplicate. A document that
brings its own `_id` takes none."""

import pytest

from write_support import (
    EDITOR, IDS_EMPTY, IDS_SHORT, INTERNAL, make_registry, new_db, refusal, run,
)

NO_ID = [pytest.param({}, id="new_id left out"), pytest.param({"new_id": ""}, id="empty"),
         pytest.param({"new_id": None}, id="None")]
CALLERS = [pytest.param(None, id="no context"), pytest.param(INTERNAL, id="system"),
           pytest.param(EDITOR, id="editor")]


def insert_without_id(model):
    return (f'schema "{model}" 的新文档需要 Host 供给的 _id，但 new_id 为空：请传入非空的 new_id'
            "（Host 按 idPrefix 生成），或在 data 中给出有效 _id")


def upsert_without_id(model, remedy):
    return (f'schema "{model}" 的 upsert 未匹配时会新建文档，而新文档没有有效的 _id'
            f"（模型的 _id 由 Host 按 idPrefix 生成）：{remedy}")


UPDATE_REMEDY = ("plan_update 不生成 _id，请在条件（_id 等值）或 $setOnInsert 中给出 _id，"
                 "或改用 plan_upsert 并传入非空的 new_id")


@pytest.fixture(scope="module")
def reg():
    return make_registry()


# ---- plan_insert -------------------------------------------------------------------------------

@pytest.mark.parametrize("ctx", CALLERS)
@pytest.mark.parametrize("kwargs", NO_ID)
@pytest.mark.parametrize("data", [{"title": "t"}, {"_id": "", "title": "t"}, {"_id": None}])
def test_insert_without_an_id_is_refused(reg, data, kwargs, ctx):
    assert refusal(reg.plan_insert, "Post", data, ctx=ctx, **kwargs) == insert_without_id("Post")


@pytest.mark.parametrize("kwargs", NO_ID)
def test_insert_of_a_document_with_its_own_id_needs_none(reg, kwargs):
    assert reg.plan_insert("Post", {"_id": "own"}, **kwargs)["command"]["doc"]["_id"] == "own"
    # The database assigns an autoincrement id itself.
    assert "_id" not in reg.plan_insert("Counter", {"n": 1}, **kwargs)["command"]["doc"]


def test_two_inserts_with_host_ids_store_two_documents(reg):
    db = new_db()
    for new_id in ("post-1", "post-2"):
        run(db, reg.plan_insert("Post", {"title": "t"}, new_id=new_id)["command"])
    assert sorted(d["_id"] for d in db.posts.find()) == ["post-1", "post-2"]


# ---- plan_insert_many --------------------------------------------------------------------------

@pytest.mark.parametrize("new_ids, error", [
    (None, IDS_SHORT),
    ([], IDS_SHORT),
    ([""], IDS_EMPTY),
    (["post-1", ""], IDS_EMPTY),  # the second document takes the empty one
    (["post-1"], IDS_SHORT),
])
def test_insert_many_refuses_missing_and_empty_ids(reg, new_ids, error):
    assert refusal(reg.plan_insert_many, "Post", [{}, {"_id": ""}], new_ids=new_ids) == error


def test_insert_many_hands_ids_only_to_documents_without_one(reg):
    out = reg.plan_insert_many("Post", [{"_id": "own"}, {}], new_ids=["post-1", ""])
    assert [d["_id"] for d in out["command"]["docs"]] == ["own", "post-1"]  # the "" is surplus


# ---- upserts -----------------------------------------------------------------------------------

@pytest.mark.parametrize("ctx", CALLERS)
@pytest.mark.parametrize("update", [{"$set": {"title": "t"}}, {"title": "t"},
                                    {"$set": {"title": "t"}, "$setOnInsert": {"_id": ""}}])
def test_upserting_update_without_an_id_for_the_new_document_is_refused(reg, update, ctx):
    assert refusal(reg.plan_update, "Post", {"slug": "s"}, update, {"upsert": True},
                   ctx=ctx) == upsert_without_id("Post", UPDATE_REMEDY)


@pytest.mark.parametrize("condition, update", [
    ({"slug": "s"}, {"$set": {"title": "t"}, "$setOnInsert": {"_id": "post-9"}}),
    ({"_id": "post-9"}, {"title": "t"}),
])
def test_upserting_update_that_names_the_new_document_is_planned(reg, condition, update):
    cmd = reg.plan_update("Post", condition, update, {"upsert": True})["command"]
    db = new_db()
    run(db, cmd)
    assert [d["_id"] for d in db.posts.find()] == ["post-9"]
    # An equality inside "$and" names it too, as the document store reads the filter.
    assert reg.plan_update("Post", {"$and": [{"_id": "post-9"}, {"slug": "s"}]}, {"title": "t"},
                           {"upsert": True})["command"]


def test_upserting_update_on_models_whose_ids_the_host_does_not_make(reg):
    # Without an idPrefix the document store makes the id (a SQL table refuses such a row), and
    # an autoincrement id is the database's.
    assert reg.plan_update("Bare", {"name": "n"}, {"name": "m"}, {"upsert": True})["command"]
    assert reg.plan_update("Ticket", {"code": "c"}, {"code": "c"}, {"upsert": True})["command"]
    # No upsert, no new document.
    assert reg.plan_update("Post", {"slug": "s"}, {"title": "t"})["command"]


def test_upsert_takes_the_host_id_in_place_of_a_blank_one(reg):
    update = reg.plan_upsert("Post", {"slug": "s"}, {"_id": "  "}, new_id="post-1")["command"]
    assert update["update"]["$setOnInsert"]["_id"] == "post-1"


# ---- plan_mutation -----------------------------------------------------------------------------

# (data, how many ids it takes): an insert step, an upsert step by a unique key, a "one" child.
MUTATIONS = [
    pytest.param({"title": "t"}, 1, id="insert step"),
    pytest.param({"slug": "s", "title": "t"}, 1, id="upsert step"),
    pytest.param({"_id": "", "slug": "s"}, 1, id="upsert step with a blank id"),
    pytest.param({"_id": "own", "cover": {"url": "u"}}, 1, id="one child"),
    pytest.param({"title": "t", "comments": [{"text": "a"}, {"_id": "own-c"}]}, 2,
                 id="many children"),
]


@pytest.mark.parametrize("data, needed", MUTATIONS)
@pytest.mark.parametrize("new_ids, error", [(None, IDS_SHORT), ([], IDS_SHORT), ([""], IDS_EMPTY)])
def test_mutation_step_without_an_id_is_refused(reg, data, needed, new_ids, error):
    assert refusal(reg.plan_mutation, "Post", data, new_ids=new_ids, ctx=EDITOR) == error


@pytest.mark.parametrize("data, needed", MUTATIONS)
def test_mutation_steps_take_the_ids_they_need_in_order(reg, data, needed):
    ids = [f"id-{i}" for i in range(needed)]
    out = reg.plan_mutation("Post", data, new_ids=ids + [""], ctx=EDITOR)  # the "" is surplus
    written = []
    for step in out["steps"]:
        cmd = step["command"]
        doc = cmd.get("doc") or cmd["update"].get("$setOnInsert", {})
        written.append(doc.get("_id", cmd.get("filter", {}).get("_id")))
    assert [w for w in written if w in ids] == ids
    assert "" not in written
