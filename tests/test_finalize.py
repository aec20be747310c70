"""The finalize stages of the host's read loop (prepare_query, the host's asynchronous columns,
strip_query) and the surface of the computed-field methods: signatures, docstrings and the order
in which arguments are converted."""

import pytest

import quillet_py

GUEST = {"role": "guest", "userId": "u1"}
STAFF = {"role": "staff", "userId": "u1"}
from convert_support import SURROGATE, refused_at  # noqa: E402


@pytest.fixture
def reg():
    r = quillet_py.Registry()
    r.register({"name": "User", "timestamps": False,
                "fields": {"name": "string", "email": "string",
                           "secret": {"type": "string", "read": ["admin"]}}})
    r.register({
        "name": "Post",
        "timestamps": False,
        "fields": {"title": {"type": "string", "default": "untitled"}, "authorId": "string"},
        "relations": {"author": {"model": "User", "type": "one", "localField": "authorId",
                                 "foreignField": "_id"}},
        "computes": {
            "words": {"fn": True, "type": "int", "depends": ["title"]},
            "summary": {"asyncFn": True, "depends": ["author"]},
            "private": {"asyncFn": True, "read": ["creator", "staff"], "fnRef": "privateFn"},
            "staffOnly": {"asyncFn": True, "read": ["staff"]},
        },
    })
    r.set_fn("words", lambda d: len(d["title"].split()) if isinstance(d, dict) else None)
    return r


def plan(reg, gql):
    """What a query plan hands the host: the injected query and the injection record."""
    out = reg.inject_depends(gql)
    inject = out["injectInfo"] if out["injectInfo"]["inject"] else None
    return {"ast": out["ast"], "inject": inject}


AUTHOR = {"_id": "a1", "name": "Ann", "email": "ann@x", "secret": "s", "createdBy": "u9"}


def rows():
    return [
        {"_id": 1, "title": "hello big world", "createdBy": "u1", "author": dict(AUTHOR)},
        {"_id": 2, "title": None, "createdBy": "u2", "author": None},
    ]


# ---- surface -----------------------------------------------------------------------------------

METHODS = [
    ("process_node", "($self, gql, doc, ctx=None)",
     "逐条后处理文档（默认值 → 同步 fn → 递归下钻 → 权限裁剪），返回 `{doc}`"),
    ("async_fn_refs", "($self, model, ctx=None)",
     "需由 Host 异步执行的计算列 `fn_ref` 列表（已按 `comp.read` 权限过滤）"),
    ("inject_depends", "($self, gql)", "收集关系依赖并注入 AST，返回 `{relDeps, ast, injectInfo}`"),
    ("strip_dep_injected", "($self, inject_info, items)",
     "剥离 asyncFn 依赖注入的字段，返回 `{items}`"),
    ("prepare_query", "($self, postprocess, items, ctx=None)",
     "finalize 第一阶段：逐条 `process_node`，返回 `{items, fnRefs}`"),
    ("strip_query", "($self, postprocess, items, ctx=None)",
     "finalize 第三阶段：剥离 asyncFn 依赖注入的字段，返回 `{items}`"),
    ("apply_write_defaults", "($self, model, doc)",
     "写路径结果回喂：对 findOneAndUpdate 返回文档补默认值 / 同步计算列"),
]


@pytest.mark.parametrize("name, signature, doc", METHODS)
def test_signature_and_docstring(name, signature, doc):
    method = getattr(quillet_py.Registry, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


@pytest.mark.parametrize(
    "call, raised",
    [
        # prepare_query converts ctx, then items, then postprocess.
        (lambda r: r.prepare_query({1}, {2}, {"userId": SURROGATE}), 'ctx["userId"]'),
        (lambda r: r.prepare_query(SURROGATE, {2}, GUEST), TypeError),
        # strip_query: postprocess, then items, then ctx.
        (lambda r: r.strip_query(SURROGATE, {2}, {1}), "postprocess"),
        (lambda r: r.strip_query(None, SURROGATE, {1}), "items"),
        # Without a caller only `inject` is read, yet the whole postprocess still converts first.
        (lambda r: r.strip_query({"ast": {"model": SURROGATE}, "inject": None}, SURROGATE),
         'postprocess["ast"]["model"]'),
        (lambda r: r.strip_query({"inject": {"fields": [SURROGATE]}}, {2}),
         'postprocess["inject"]["fields"][0]'),
        (lambda r: r.strip_dep_injected(SURROGATE, {2}), "inject_info"),
        # process_node: gql, model lookup, ctx, then doc.
        (lambda r: r.process_node("Nope", {1}, {"userId": SURROGATE}), RuntimeError),
        (lambda r: r.process_node("Post", {1}, {"userId": SURROGATE}), 'ctx["userId"]'),
        (lambda r: r.process_node(b"Post", {1}), TypeError),
        (lambda r: r.async_fn_refs("Nope", {"userId": SURROGATE}), RuntimeError),
    ],
)
def test_argument_conversion_order(reg, call, raised):
    with refused_at(raised):
        call(reg)


def test_keyword_arguments(reg):
    out = reg.prepare_query(postprocess=None, items=[1], ctx=GUEST)
    assert out == {"items": [1], "fnRefs": []}
    assert reg.process_node(gql="Post", doc={"_id": 1}, ctx=None) == {"doc": {"_id": 1}}


# ---- prepare_query -----------------------------------------------------------------------------


def test_prepare_without_postprocess_leaves_items_and_lists_nothing(reg):
    items = rows()
    assert reg.prepare_query(None, items, GUEST) == {"items": items, "fnRefs": []}


@pytest.mark.parametrize(
    "postprocess, message",
    [
        ({}, "postprocess 缺少 ast"),
        (5, "postprocess 缺少 ast"),
        ({"ast": 5}, "Ast 必须是对象"),
        ({"ast": {"model": "Post", "relations": {"author": 1}}}, "RelAst 必须是对象"),
        ({"ast": {"model": "Nope"}}, "Schema 未注册: Nope"),
    ],
)
def test_prepare_refuses_an_unreadable_postprocess(reg, postprocess, message):
    with pytest.raises(RuntimeError) as err:
        reg.prepare_query(postprocess, [], None)
    assert str(err.value) == message


def test_prepare_with_items_not_a_list_still_lists_readable_columns(reg):
    out = reg.prepare_query(plan(reg, "Post"), {"a": 1}, GUEST)
    assert out == {"items": [], "fnRefs": ["privateFn", "summary"]}


def test_prepare_processes_every_document_and_keeps_host_objects(reg):
    items = rows()
    out = reg.prepare_query(plan(reg, "Post { title words }"), items, STAFF)
    assert out["fnRefs"] == ["privateFn", "staffOnly", "summary"]
    assert [d["words"] for d in out["items"]] == [3, 1]
    assert out["items"][1]["title"] == "untitled"
    assert items == rows()


def test_prepare_stops_at_the_first_callback_error(reg):
    def words(doc):
        if doc["_id"] == 2:
            raise ValueError("bad amount")
        return 1

    reg.set_fn("words", words)
    with pytest.raises(RuntimeError, match="^ValueError: bad amount$"):
        reg.prepare_query(plan(reg, "Post { words }"), rows(), None)


@pytest.mark.parametrize(
    "ctx, author",
    [
        (None, {"_id": "a1", "name": "Ann", "email": "ann@x", "secret": "s"}),
        (GUEST, {"_id": "a1", "name": "Ann", "email": "ann@x"}),
    ],
)
def test_relation_injected_whole_reaches_the_host_trimmed_by_rights_only(reg, ctx, author):
    pp = plan(reg, "Post { title }")
    assert pp["inject"] == {"inject": {"relations": {"author": "__all__"}}}
    prepared = reg.prepare_query(pp, rows(), ctx)["items"]
    assert prepared[0]["author"] == author
    assert prepared[1]["author"] is None
    # The host's function sees the related document; stripping takes the key away again.
    for doc in prepared:
        doc["summary"] = (doc["author"] or {}).get("name")
    stripped = reg.strip_query(pp, prepared, ctx)["items"]
    assert [d.get("summary") for d in stripped] == ["Ann", None]
    assert all("author" not in d for d in stripped)


def test_relation_selected_by_the_query_is_cut_to_its_selection(reg):
    pp = plan(reg, "Post { author { name } }")
    assert pp["inject"] is None
    prepared = reg.prepare_query(pp, rows(), None)["items"]
    assert prepared[0]["author"] == {"name": "Ann"}


# ---- strip_query -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "postprocess",
    [None, {"ast": {"model": "Post"}}, {"ast": {"model": "Post"}, "inject": None}],
)
def test_strip_without_a_record_changes_nothing(reg, postprocess):
    items = rows()
    assert reg.strip_query(postprocess, items) == {"items": items}


def fill_private(items):
    for doc in items:
        doc["private"] = "p" + str(doc["_id"])
    return items


def test_strip_with_context_drops_creator_only_values_of_other_creators(reg):
    pp = plan(reg, "Post { title }")
    prepared = reg.prepare_query(pp, rows(), GUEST)
    assert "privateFn" in prepared["fnRefs"]
    # createdBy was kept for the judgement although the query did not ask for it.
    assert [d.get("createdBy") for d in prepared["items"]] == ["u1", "u2"]
    stripped = reg.strip_query(pp, fill_private(prepared["items"]), GUEST)["items"]
    assert stripped == [{"_id": 1, "title": "hello big world", "private": "p1"},
                        {"_id": 2, "title": "untitled"}]


def test_strip_with_a_caller_admitted_by_role_keeps_every_value(reg):
    pp = plan(reg, "Post { title createdBy }")
    items = fill_private(reg.prepare_query(pp, rows(), STAFF)["items"])
    stripped = reg.strip_query(pp, items, STAFF)["items"]
    assert [d["private"] for d in stripped] == ["p1", "p2"]
    # Asked for, but Post does not declare it: kept for the judgement, then gone.
    assert not any("createdBy" in d for d in stripped)


def test_strip_without_context_is_unchanged(reg):
    pp = plan(reg, "Post { title }")
    items = fill_private(reg.prepare_query(pp, rows(), GUEST)["items"])
    stripped = reg.strip_query(pp, items)["items"]
    assert [d["private"] for d in stripped] == ["p1", "p2"]


def test_strip_judges_an_injected_created_by_before_removing_it(reg):
    # A plan whose asynchronous column depends on createdBy injects it as a plain field.
    pp = {"ast": {"model": "Post", "fields": ["title", "createdBy"]},
          "inject": {"inject": {"fields": ["createdBy"]}}}
    items = fill_private(reg.prepare_query(pp, rows(), GUEST)["items"])
    stripped = reg.strip_query(pp, items, GUEST)["items"]
    assert stripped == [{"_id": 1, "title": "hello big world", "private": "p1"},
                        {"_id": 2, "title": "untitled"}]


def test_strip_with_context_needs_the_query(reg):
    with pytest.raises(RuntimeError, match="^postprocess 缺少 ast$"):
        reg.strip_query({"inject": None}, [], GUEST)
    assert reg.strip_query(None, [1], GUEST) == {"items": [1]}


# ---- plain batches and the general way agree ---------------------------------------------------
# A list of plain dicts for a query without relations is processed without the JSON detour; a
# tuple of the same documents goes the general way. Both must give the same values, keys in the
# same order, and the same errors.

@pytest.fixture
def flat():
    r = quillet_py.Registry()
    r.register({
        "name": "Task",
        "timestamps": False,
        "fields": {"title": {"type": "string", "default": "untitled"}, "n": "int",
                   "tags": {"type": "array", "default": ["x"]}, "meta": "object",
                   "secret": {"type": "string", "read": ["admin"]},
                   "mine": {"type": "string", "read": ["creator"]}},
        "computes": {
            "a": {"fn": True, "type": "int", "depends": ["n"]},
            "b": {"fn": True, "type": "string", "depends": ["title"]},
            "z": {"fn": True, "type": "bool"},
        },
    })
    r.set_fn("a", lambda d: (d.get("n"), d.get("tags")))
    r.set_fn("b", lambda d: {"t": d["title"], "keys": list(d)})
    r.set_fn("z", lambda d: None)
    return r


def task_post(fields):
    return {"ast": {"model": "Task", "params": {}, "fields": fields, "relations": {}}, "inject": None}


TRICKY = [
    {"n": 2**63 + 5, "title": None, "_id": "t1", "other": (1, [2, (3,)]), "meta": {"b": 1, "a": 2}},
    {"_id": "t2", "n": float("nan"), "tags": None, "meta": {"z": {"y": {}, "x": []}}, "secret": "s"},
    {"_id": "t3", "n": -(2**62), "title": "é ü", "mine": "m", "createdBy": "u1"},
    {"_id": "t4", 5: "int key", "n": 1.5},
]


@pytest.mark.parametrize("ctx", [None, {"role": "user", "userId": "u1"}, {"role": "admin"}])
@pytest.mark.parametrize("fields", [["title", "n", "a", "b", "z"],
                                    ["tags", "meta", "secret", "a", "title", "b"],
                                    []])
def test_plain_batches_match_the_general_way(flat, ctx, fields):
    post = task_post(fields)
    fast = flat.prepare_query(post, [dict(d) for d in TRICKY], ctx)
    general = flat.prepare_query(post, tuple(dict(d) for d in TRICKY), ctx)
    assert fast == general
    assert [list(d) for d in fast["items"]] == [list(d) for d in general["items"]]
    for stage in (flat.strip_query(post, fast["items"], ctx),):
        assert stage == flat.strip_query(post, tuple(fast["items"]), ctx)


def test_plain_batches_share_nothing_with_the_host(flat):
    docs = [{"_id": "t1", "tags": ["a"], "meta": {"k": [1]}}]
    out = flat.prepare_query(task_post(["tags", "meta", "a"]), docs)["items"]
    out[0]["tags"].append("changed")
    out[0]["meta"]["k"].append(2)
    assert docs == [{"_id": "t1", "tags": ["a"], "meta": {"k": [1]}}]
    stripped = flat.strip_query(None, docs)["items"]
    stripped[0]["tags"].append("changed")
    assert docs[0]["tags"] == ["a"]


@pytest.mark.parametrize("bad, raised", [
    ({"_id": "x", "v": {1, 2}}, TypeError),
    ({"_id": "x", "v": 2**70}, None),
    ({"_id": "x", "v": "\ud800"}, 'items[1]["v"]'),
    ({"_id": "x", "v": [[[[]]]]}, None),
])
def test_plain_batches_report_conversion_errors_before_any_callback(flat, bad, raised):
    calls = []
    flat.set_fn("z", lambda d: calls.append(d["_id"]))
    docs = [{"_id": "first"}, bad]
    post = task_post(["z"])
    if raised is None:
        assert flat.prepare_query(post, docs) == flat.prepare_query(post, tuple(docs))
        return
    with refused_at(raised):
        flat.prepare_query(post, docs)
    assert calls == []


def test_plain_batches_raise_callback_errors_as_the_general_way(flat):
    flat.set_fn("b", lambda d: 1 / 0)
    post = task_post(["b"])
    with pytest.raises(RuntimeError) as fast:
        flat.prepare_query(post, [{"_id": 1}])
    with pytest.raises(RuntimeError) as general:
        flat.prepare_query(post, ({"_id": 1},))
    assert str(fast.value) == str(general.value) == "ZeroDivisionError: division by zero"
    flat.clear_fns()
    with pytest.raises(RuntimeError, match="^计算列 a 未注册同步实现$"):
        flat.prepare_query(post, [{"_id": 1}])


def test_plain_batches_past_the_nesting_bound_fail_like_the_general_way(flat):
    deep = []
    for _ in range(300):
        deep = [deep]
    post = task_post(["title"])
    for items in ([{"_id": 1, "v": deep}], ({"_id": 1, "v": deep},)):
        with pytest.raises(RecursionError):
            flat.prepare_query(post, items)
        with pytest.raises(RecursionError):
            flat.strip_query(post, items)
