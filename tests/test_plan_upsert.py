"""plan_upsert: the split of the data into what every write sets and what only an insert may set,
the return option, the rights and the update restriction, and the upsert on a database."""

import pytest

from write_support import (
    ANON_WRITER, CLERK, EDITOR, INTERNAL, NO_CONTEXT, NO_FIELDS, PATCHER, T2Q_ROUTE, VIEWER,
    WRITE_DENIED, WRITER, loc,
    make_registry, new_db, rbac_denied, refusal, reg, run,
)

SURROGATE = "\ud800"
C = {"slug": "s"}
# A key each model declares: an upsert condition may seed only what an insert would keep.
KEYS = {"Post": C, "Account": {"email": "e"}, "Comment": {"text": "t"}}


def update_of(reg, data, condition=C, model="Post", **kwargs):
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
    (C, {"_id": "   "}, "p1", None, None),  # blank: dropped, and nothing generated in its place
    (C, {"_id": None}, "p1", None, "p1"),  # null is no value: the id is generated
    ({"_id": "k"}, {}, "p1", None, None),  # the condition names the document already
    ({"_id": ""}, {}, "p1", None, "p1"),
    (C, {}, None, None, ""),  # new_id left at its default
    ("junk", {}, "p1", None, "p1"),
])
def test_id(reg, condition, data, new_id, set_id, insert_id):
    kwargs = {} if new_id is None else {"new_id": new_id}
    update = update_of(reg, data, condition, **kwargs)
    assert "_id" not in update["$set"]
    assert update.get("$setOnInsert", {}).get("_id") == insert_id


def test_no_id_is_generated_without_prefix(reg):
    assert update_of(reg, {"name": "n"}, model="Bare", new_id="x") == {"$set": {"name": "n"}}
    assert update_of(reg, {"_id": "b", "name": "n"}, model="Bare") == {
        "$set": {"name": "n"}, "$setOnInsert": {"_id": "b"}}


@pytest.mark.parametrize("model, data, set_part, insert_part", [
    ("Post", {"createdAt": 5, "title": "t"}, {"title": "t", "updatedAt": 9},
     {"_id": "", "createdAt": 5}),
    ("Post", {"createdAt": None}, {"updatedAt": 9}, {"_id": "", "createdAt": None}),
    ("Post", {"updatedAt": 1}, {"updatedAt": 9}, {"_id": "", "createdAt": 9}),
    # Timestamps off: a given createdAt still never reaches "$set", and nothing is stamped.
    ("Comment", {"createdAt": 5, "text": "x"}, {"text": "x"}, {"_id": ""}),
])
def test_timestamps(reg, model, data, set_part, insert_part):
    assert update_of(reg, data, model=model, now=9) == {"$set": set_part,
                                                        "$setOnInsert": insert_part}


@pytest.mark.parametrize("data", [None, {}, {"title": None}, [1], "x"])
def test_empty_data_still_sets_what_the_plan_adds(reg, data):
    assert update_of(reg, data, now=2) == {"$set": {"updatedAt": 2},
                                           "$setOnInsert": {"_id": "", "createdAt": 2}}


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
    # The road the message points to takes the operator.
    assert reg.plan_update("Post", C, {key: data[key]}, {"upsert": True}, ctx=ctx,
                           probe_found=False)["command"]


# Fields a writer may not write: `pinned` is the editors', `createdBy` the planner's and an
# undeclared name nobody's. The `_id` names the document, it is no field the update writes.
@pytest.mark.parametrize("ctx, data", [
    (WRITER, {"pinned": True}),
    (WRITER, {"_id": "p9", "pinned": True, "title": None}),
    (EDITOR, {"createdBy": "u7"}),
    (INTERNAL, {"nope": 1}),
])
def test_data_whose_every_field_is_withheld_is_refused_as_an_empty_update(reg, ctx, data):
    assert refusal(reg.plan_upsert, "Post", C, data, ctx=ctx) == NO_FIELDS
    assert refusal(reg.plan_update, "Post", C, data, {"upsert": True}, ctx=ctx,
                   probe_found=False) == NO_FIELDS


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
    (EDITOR, {"name": "n"}, {"_id": "", "createdBy": "u1"}),
    # Nobody is stamped, and a caller never writes the creator, declared field or not.
    ({"role": "editor"}, {"name": "n"}, {"_id": ""}),
    (None, {"name": "n"}, {"_id": ""}),
    (INTERNAL, {"name": "n", "createdBy": "u7"}, {"_id": ""}),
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
    assert reg.plan_upsert("Post", condition, {}, ctx=ctx)["command"]["filter"] == expected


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
    cmd = reg.plan_upsert("Post", C, {}, route_override={"namespace": None})
    assert (cmd["command"]["source"], cmd["command"]["namespace"]) == ("default", None)
    cmd = reg.plan_upsert("Post", C, {}, route_override={"source": "s2"})["command"]
    assert cmd["source"] == "s2"
    t2q = make_registry("text2query")
    assert refusal(t2q.plan_upsert, "Post", C, {}, ctx=EDITOR, route_override={}) == T2Q_ROUTE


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
        '($self, model, condition=None, data=None, options=None, now=0, new_id="", ctx=None, '
        'route_override=None)')
    assert reg.plan_upsert.__doc__
    for call, error in [
        (lambda: reg.plan_upsert(b"Post"), TypeError),
        (lambda: reg.plan_upsert("Post", new_id=1), TypeError),
        (lambda: reg.plan_upsert("Post", now=True and "x"), TypeError),
        # condition, data, options, route_override, then ctx
        (lambda: reg.plan_upsert("Post", C, {1}, SURROGATE), TypeError),
        (lambda: reg.plan_upsert("Post", C, {}, SURROGATE, route_override={1}),
         UnicodeEncodeError),
        (lambda: reg.plan_upsert("Post", C, {}, route_override={1}, ctx=SURROGATE), TypeError),
    ]:
        with pytest.raises(error):
            call()
