"""plan_upsert: the split of the data into what every write sets and what only an insert may set,
the return option, the rights and the update restriction, and the upsert on a database."""

import pytest

from write_support import (
    ANON_WRITER, CLERK, EDITOR, INTERNAL, NO_CONTEXT, PATCHER, T2Q_ROUTE, VIEWER, WRITE_DENIED,
    WRITER, fields_refused, loc, make_registry, new_db, rbac_denied, rbac_doc_denied, refusal, reg,
    run,
)

SURROGATE = "\ud800"
C = {"slug": "s"}
# A key each model declares: an upsert condition may seed only what an insert would keep.
KEYS = {"Post": C, "Account": {"email": "e"}, "Comment": {"text": "t"}}


def update_of(reg, data, condition=C, model="Post", **kwargs):
    kwargs.setdefault("new_id", "p1")
    return reg.plan_upsert(model, condition, data, **kwargs)["command"]["update"]


def test_command_shape(reg):
    out = reg.plan_upsert("Post", C, {"title": "t"}, now=3, new_id="p1", ctx=EDITOR)
    assert out == {"command": {
        "kind": "findOneAndUpdate", **loc("posts"), "filter": C,
        "update": {"$set": {"title": "t", "updatedAt": 3},
                   "$setOnInsert": {"_id": "p1", "createdAt": 3, "createdBy": "u1"}},
        "options": {"returnDocument": "after", "upsert": True},
    }}


@pytest.mark.parametrize("options, returned", [
    (None, "after"), ({}, "after"), ({"returnNew": False}, "before"), ({"returnNew": 0}, "before"),
    ({"returnNew": None}, "before"), ({"returnNew": 1}, "after"), ("x", "after"),
    ({"returnDocument": "before"}, "after"),  # only returnNew is read
])
def test_return_option(reg, options, returned):
    out = reg.plan_upsert("Bare", C, {"name": "n"}, options)
    assert out["command"]["options"] == {"returnDocument": returned, "upsert": True}


@pytest.mark.parametrize("condition, data, new_id, set_id, insert_id", [
    (C, {"_id": "given"}, "p1", None, "given"),
    (C, {"_id": "   "}, "p1", None, "p1"),  # blank: no key, the host's id takes its place
    (C, {"_id": None}, "p1", None, "p1"),  # null is no value: the id is generated
    ({"_id": "k"}, {}, "p1", None, None),  # the condition names the document already
    ({"_id": ""}, {}, "p1", None, "p1"),
    ("junk", {}, "p1", None, "p1"),
])
def test_id(reg, condition, data, new_id, set_id, insert_id):
    update = update_of(reg, data, condition, new_id=new_id)
    assert "_id" not in update["$set"]
    assert update.get("$setOnInsert", {}).get("_id") == insert_id


def no_new_id(model, remedy):
    return (f'schema "{model}" 的 upsert 未匹配时会新建文档，而新文档没有有效的 _id'
            f"（模型的 _id 由 Host 按 idPrefix 生成）：{remedy}")


UPSERT_REMEDY = "请传入非空的 new_id，或在 data 或条件（_id 等值）中给出 _id"


# An upsert that may create a document on a model whose ids the host makes needs one: an empty
# key would be stored once and then collide, and no database makes an id of the model's kind.
@pytest.mark.parametrize("kwargs", [{}, {"new_id": ""}, {"new_id": None}])
@pytest.mark.parametrize("condition, data", [
    (C, {"title": "t"}),
    (C, {"_id": "", "title": "t"}),
    (C, {"_id": "  "}),
    ({"_id": {"$in": ["a", "b"]}}, {}),  # names the id, but no one value of it
])
@pytest.mark.parametrize("ctx", [None, INTERNAL, EDITOR])
def test_new_document_without_id_is_refused(reg, kwargs, condition, data, ctx):
    assert refusal(reg.plan_upsert, "Post", condition, data, ctx=ctx, **kwargs) == no_new_id(
        "Post", UPSERT_REMEDY)


@pytest.mark.parametrize("condition, data", [
    ({"_id": "k"}, {}),  # the document it may create takes the condition's id
    (C, {"_id": "given"}),
])
def test_own_id_needs_no_new_id(reg, condition, data):
    assert reg.plan_upsert("Post", condition, data)["command"]
    # A model whose ids the database assigns, or that names none, takes no new id either.
    assert reg.plan_upsert("Ticket", {"code": "c"}, {"code": "c"})["command"]
    assert reg.plan_upsert("Bare", C, {"name": "n"})["command"]


def test_no_id_is_generated_without_prefix(reg):
    assert update_of(reg, {"name": "n"}, model="Bare", new_id="x") == {"$set": {"name": "n"}}
    assert update_of(reg, {"_id": "b", "name": "n"}, model="Bare") == {
        "$set": {"name": "n"}, "$setOnInsert": {"_id": "b"}}


@pytest.mark.parametrize("model, data, set_part, insert_part", [
    ("Post", {"createdAt": 5, "title": "t"}, {"title": "t", "updatedAt": 9},
     {"_id": "p1", "createdAt": 5}),
    ("Post", {"createdAt": None}, {"updatedAt": 9}, {"_id": "p1", "createdAt": None}),
    ("Post", {"updatedAt": 1}, {"updatedAt": 9}, {"_id": "p1", "createdAt": 9}),
    # Timestamps off: a given createdAt still never reaches "$set", and nothing is stamped.
    ("Comment", {"createdAt": 5, "text": "x"}, {"text": "x"}, {"_id": "p1"}),
])
def test_timestamps(reg, model, data, set_part, insert_part):
    assert update_of(reg, data, model=model, now=9) == {"$set": set_part,
                                                        "$setOnInsert": insert_part}


@pytest.mark.parametrize("data", [None, {}, {"title": None}, [1], "x"])
def test_empty_data_still_sets_what_the_plan_adds(reg, data):
    assert update_of(reg, data, now=2) == {"$set": {"updatedAt": 2},
                                           "$setOnInsert": {"_id": "p1", "createdAt": 2}}


def operators_refused(key):
    return (f'plan_upsert 的 data 是字段文档，不接受操作符 "{key}"：'
            "需要更新操作符时请用 plan_update 并设 options.upsert 为 true")


@pytest.mark.parametrize("data, key", [
    ({"$set": {"title": "t"}}, "$set"),
    ({"title": "t", "$inc": {"views": 1}}, "$inc"),
    ({"$setOnInsert": {"title": "t"}}, "$setOnInsert"),
])
@pytest.mark.parametrize("ctx", [EDITOR, WRITER, INTERNAL, None])
def test_operators_in_the_data_are_refused(reg, data, key, ctx):
    assert refusal(reg.plan_upsert, "Post", C, data, ctx=ctx) == operators_refused(key)
    # The road the message points to takes the operator (and the new document's id beside it).
    update = {key: data[key]}
    update["$setOnInsert"] = {**update.get("$setOnInsert", {}), "_id": "p1"}
    assert reg.plan_update("Post", C, update, {"upsert": True}, ctx=ctx,
                           probe_found=False)["command"]


# Under an operator a null is a value: the document an upsert creates takes it, and the insert
# grants judge it as any value (the clerk creates only drafts).
@pytest.mark.parametrize("ctx, on_insert, refused", [
    (None, {"title": None}, None),
    (INTERNAL, {"title": None}, None),
    (EDITOR, {"title": None}, None),
    (CLERK, {"title": None}, None),
    (CLERK, {"status": None}, rbac_doc_denied("Post", "insert")),
])
def test_a_null_set_on_insert_is_written_and_judged(reg, ctx, on_insert, refused):
    update = {"$setOnInsert": {"_id": "p1", **on_insert}}
    if refused:
        assert refusal(reg.plan_update, "Post", C, update, {"upsert": True}, ctx=ctx,
                       probe_found=False) == refused
        return
    planned = reg.plan_update("Post", C, update, {"upsert": True}, ctx=ctx, probe_found=False)
    assert planned["command"]["update"]["$setOnInsert"].items() >= on_insert.items()


# Fields a writer may not write: `pinned` is the editors', `createdBy` the planner's and an
# undeclared name nobody's. The `_id` names the document, it is no field the update writes.
@pytest.mark.parametrize("ctx, data, withheld", [
    (WRITER, {"pinned": True}, "pinned"),
    (WRITER, {"_id": "p9", "pinned": True, "title": None}, "pinned"),
    (EDITOR, {"createdBy": "u7"}, "createdBy"),
    (INTERNAL, {"nope": 1}, "nope"),
])
def test_data_whose_every_field_is_withheld_is_refused_naming_them(reg, ctx, data, withheld):
    assert refusal(reg.plan_upsert, "Post", C, data, ctx=ctx) == fields_refused(withheld)
    assert refusal(reg.plan_update, "Post", C, data, {"upsert": True}, ctx=ctx,
                   probe_found=False) == fields_refused(withheld)


# In operator form the new document's `_id` under `$setOnInsert` is no field either: a creator-only
# writer's upsert whose every field is withheld, null or not, is refused naming them; one naming
# no field only makes sure the document exists.
@pytest.mark.parametrize("update, refused", [
    ({"$set": {"pinned": None}, "$setOnInsert": {"_id": "p1"}}, fields_refused("pinned")),
    ({"$setOnInsert": {"_id": "p1", "pinned": None}}, fields_refused("pinned")),
    ({"$setOnInsert": {"_id": "p1", "createdBy": None}}, fields_refused("createdBy")),
    ({"$setOnInsert": {"_id": "p1"}}, None),
])
def test_an_upsert_whose_operators_write_no_given_field_is_refused_naming_them(reg, update,
                                                                               refused):
    call = (reg.plan_update, "Post", C, update, {"upsert": True})
    if refused:
        assert refusal(*call, ctx=WRITER, probe_found=False) == refused
        return
    planned = reg.plan_update(*call[1:], ctx=WRITER, probe_found=False)["command"]["update"]
    assert planned["$setOnInsert"] == {"_id": "p1", "createdBy": "u1"}


@pytest.mark.parametrize("data, set_part, insert_id", [
    ({"title": "t", "pinned": True}, {"title": "t"}, "p1"),  # what it may write is kept
    # Naming no field (nulls are no values) asks only that the document exist.
    ({"pinned": None}, {}, "p1"),
    ({"_id": "p9"}, {}, "p9"),
    ({}, {}, "p1"),
])
def test_data_naming_no_withheld_field_alone_is_planned(reg, data, set_part, insert_id):
    update = update_of(reg, data, ctx=WRITER, now=4, new_id="p1")
    assert update == {"$set": {**set_part, "updatedAt": 4},
                      "$setOnInsert": {"_id": insert_id, "createdAt": 4, "createdBy": "u1"}}


def test_writable_filter_applies_with_a_context(reg):
    data = {"title": "t", "pinned": True, "createdBy": "u7"}
    assert update_of(reg, data, ctx=WRITER)["$set"] == {"title": "t", "updatedAt": 0}
    # Without a context nothing else is filtered and nobody is stamped; createdBy still goes.
    assert update_of(reg, data)["$set"] == {"title": "t", "pinned": True, "updatedAt": 0}


@pytest.mark.parametrize("model, ctx, created_by", [
    ("Post", EDITOR, "u1"), ("Account", EDITOR, "u1"), ("Comment", EDITOR, None),
    ("Post", {"role": "editor"}, None), ("Post", None, None),
])
def test_created_by_only_on_insert(reg, model, ctx, created_by):
    update = update_of(reg, {}, KEYS[model], model=model, ctx=ctx)
    assert update.get("$setOnInsert", {}).get("createdBy") == created_by
    assert "createdBy" not in update["$set"]


@pytest.mark.parametrize("ctx, set_part, insert_part", [
    # The stamped creator wins: the field never sits under both operators.
    (EDITOR, {"name": "n"}, {"_id": "p1", "createdBy": "u1"}),
    # Nobody is stamped, and a caller never writes the creator, declared field or not (staff
    # read every account, so the email is tested on others' too).
    ({"role": "staff"}, {"name": "n"}, {"_id": "p1"}),
    (None, {"name": "n"}, {"_id": "p1"}),
    (INTERNAL, {"name": "n", "createdBy": "u7"}, {"_id": "p1"}),
])
def test_declared_created_by_in_the_data(reg, ctx, set_part, insert_part):
    update = update_of(reg, {"name": "n", "createdBy": "u7"}, KEYS["Account"], model="Account",
                       ctx=ctx, now=1)
    assert update == {"$set": {**set_part, "updatedAt": 1},
                      "$setOnInsert": {**insert_part, "createdAt": 1}}


def test_autoincrement_id_is_never_generated(reg):
    update = update_of(reg, {"code": "c"}, {"code": "c"}, model="Ticket", new_id="t1")
    assert update == {"$set": {"code": "c"}}


@pytest.mark.parametrize("ctx, condition, expected", [
    (EDITOR, C, C),
    (WRITER, C, {"$and": [C, {"createdBy": "u1"}]}),
    (CLERK, C, {"$and": [C, {"status": "draft"}]}),
])
def test_filter_carries_the_update_restriction(reg, ctx, condition, expected):
    assert reg.plan_upsert("Post", condition, {}, ctx=ctx, new_id="p1")["command"]["filter"] == (
        expected)


@pytest.mark.parametrize("model, ctx, error", [
    ("Post", ANON_WRITER, WRITE_DENIED),
    ("Frozen", EDITOR, WRITE_DENIED),
    ("Post", {"roles": ["editor", "banned"]}, WRITE_DENIED),
    ("Post", VIEWER, rbac_denied("Post", "insert")),
    ("Post", PATCHER, rbac_denied("Post", "insert")),  # an upsert may insert
    ("Nope", EDITOR, "Schema 未注册: Nope"),
])
def test_rights(reg, model, ctx, error):
    assert refusal(reg.plan_upsert, model, C, {}, ctx=ctx) == error


def test_condition_checks_and_context_gate():
    reg = make_registry()
    assert "$where" in refusal(reg.plan_upsert, "Post", {"$where": "x"}, {})
    reg.set_require_context(True)
    assert refusal(reg.plan_upsert, "Post", C, {}) == NO_CONTEXT


def test_route_override():
    reg = make_registry()
    cmd = reg.plan_upsert("Post", C, {}, new_id="p1", route_override={"namespace": None})
    assert (cmd["command"]["source"], cmd["command"]["namespace"]) == ("default", None)
    cmd = reg.plan_upsert("Post", C, {}, new_id="p1", route_override={"source": "s2"})["command"]
    assert cmd["source"] == "s2"
    t2q = make_registry("text2query")
    assert refusal(t2q.plan_upsert, "Post", C, {}, ctx=EDITOR, new_id="p1",
                   route_override={}) == T2Q_ROUTE


def test_upsert_inserts_then_updates_keeping_what_only_the_insert_set(reg):
    db = new_db()
    first = reg.plan_upsert("Post", C, {"title": "one", "createdAt": 1}, now=10, new_id="p1",
                            ctx=EDITOR)
    assert run(db, first["command"]) == {"_id": "p1", "slug": "s", "title": "one", "createdAt": 1,
                                         "updatedAt": 10, "createdBy": "u1"}
    second = reg.plan_upsert("Post", C, {"title": "two"}, {"returnNew": False}, now=20,
                             new_id="p2", ctx={"role": "editor", "userId": "u2"})
    assert run(db, second["command"])["title"] == "one"  # the document before the change
    assert list(db.posts.find()) == [{"_id": "p1", "slug": "s", "title": "two", "createdAt": 1,
                                      "updatedAt": 20, "createdBy": "u1"}]


def test_signature_and_argument_errors(reg):
    assert reg.plan_upsert.__text_signature__ == (
        '($self, model, condition=None, data=None, options=None, now=0, new_id=None, ctx=None, '
        'route_override=None)')
    assert reg.plan_upsert.__doc__
    for call, error, place in [
        (lambda: reg.plan_upsert(b"Post"), TypeError, "model"),
        (lambda: reg.plan_upsert("Post", new_id=1), TypeError, "new_id"),
        (lambda: reg.plan_upsert("Post", now=True and "x"), TypeError, "now"),
        # condition, data, options, route_override, then ctx
        (lambda: reg.plan_upsert("Post", C, {1}, SURROGATE), TypeError, "：data "),
        (lambda: reg.plan_upsert("Post", C, {}, SURROGATE, route_override={1}), TypeError,
         "：options"),
        (lambda: reg.plan_upsert("Post", C, {}, route_override={1}, ctx=SURROGATE), TypeError,
         "route_override"),
    ]:
        with pytest.raises(error, match=place):
            call()
