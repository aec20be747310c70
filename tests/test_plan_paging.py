"""Paging, totals and existence: resolve_page, plan_query_with_count (the paged list, its count
command and hasMore), plan_count and plan_exists, with their gates and refusals."""

import copy

import pytest

import quillet_py
from plan_support import (  # noqa: F401
    GUEST, READER, STAFF, db, ids_of, make_registry, reg, run_command, run_plan, t2q,
)

NO_CONTEXT = ("ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文"
              "（内部调用请传 {\"internal\": true}）")
T2Q_NO_CONTEXT = "ERR_TEXT2QUERY:text2query 档必须携带用户上下文"
LIST_PREDICATES = ("query_with_count 暂不支持关系聚合谓词条件（§9.6）：total 无法与 items "
                   "保持一致，请改用 query 并在调用方自行统计")
COUNT_PREDICATES = ("count 不支持关系聚合谓词条件（§9.6）：标量计数无法表达关系谓词，请改用 query "
                    "并在调用方自行统计")
EXISTS_PREDICATES = ("exists 不支持关系聚合谓词条件（§9.6）：标量查询无法表达关系谓词，请改用 query "
                     "并自行判断是否有结果")
PAGED = "Author(skip: $k, limit: $l) { name }"


def refusal(call, *args, **kwargs):
    with pytest.raises(RuntimeError) as e:
        call(*args, **kwargs)
    return str(e.value)


def stage(plan, key):
    """The value of the first `key` stage of the plan's list pipeline (phase one if two)."""
    for s in plan["commands"][0]["pipeline"]:
        if key in s:
            return s[key]
    return None


# ---- resolve_page ----------------------------------------------------------------------------

@pytest.mark.parametrize("gql, params, page, size", [
    ("Author { name }", {"page": 2, "pageSize": 20}, 2, 20),
    ("Author { name }", {"page": -3}, 0, 50),
    ("Author { name }", {"page": "1.9"}, 1, 50),
    ("Author { name }", {"page": 2.7, "pageSize": "30"}, 2, 30),
    ("Author { name }", {"pageSize": 9000}, 0, 5000),
    ("Author { name }", {"pageSize": 0}, 0, 0),
    ("Author { name }", {"pageSize": -5}, 0, -5),
    ("Author { name }", {"page": None, "pageSize": None}, 0, 50),
    ("Author { name }", {"page": "inf"}, 0, 50),
    ("Author { name }", None, 0, 50),
    ("Author { name }", [1], 0, 50),
    # page keys win over the query's own paging
    (PAGED, {"k": 45, "l": 20, "page": 1}, 1, 50),
    (PAGED, {"k": 45, "l": 20}, 2, 20),
    (PAGED, {"k": 45, "l": "20"}, 2, 20),
    (PAGED, {"k": 45}, 0, 50),
    (PAGED, {"l": 9000}, 0, 5000),
    (PAGED, {"k": 45, "l": 0}, 0, 0),
    # a truthy limit that reads as 0: the page is not finite and written as 0
    (PAGED, {"k": 45, "l": "abc"}, 0, 0),
    # a negative skip or limit never pages backwards
    (PAGED, {"k": -45, "l": 20}, 0, 20),
    (PAGED, {"k": 45, "l": -20}, 0, -20),
    (PAGED, {"k": -45, "l": "abc"}, 0, 0),
])
def test_resolve_page(reg, gql, params, page, size):
    assert reg.resolve_page(gql, params) == {"page": page, "pageSize": size}


def test_resolve_page_surface(reg):
    out = reg.resolve_page("Author { name }", {"page": 1, "pageSize": "2.5"})
    assert out == {"page": 1, "pageSize": 2.5} and isinstance(out["pageSize"], float)
    assert isinstance(reg.resolve_page("Author { name }", {"pageSize": 20.0})["pageSize"], int)
    # past 2^53 a whole number is no longer exact: it stays a float
    big = reg.resolve_page("Author { name }", {"page": "1e20"})["page"]
    assert big == 1e20 and isinstance(big, float)
    exact = reg.resolve_page("Author { name }", {"page": 2 ** 53})["page"]
    assert exact == 2 ** 53 and isinstance(exact, int)
    # no model lookup
    assert reg.resolve_page("Nope { a }") == {"page": 0, "pageSize": 50}
    with pytest.raises(RuntimeError, match="^ERR_GQL_PARSE:"):
        reg.resolve_page("Nope(")
    assert quillet_py.Registry.resolve_page.__text_signature__ == "($self, gql, params=None)"


@pytest.mark.parametrize("gql, params, page, size", [
    ("Author { name }", {"pageSize": 3000}, 0, 1000),
    ("Author { name }", {"page": 2, "pageSize": 9000}, 2, 1000),
    # the page is counted in pages of the capped size
    (PAGED, {"k": 3000, "l": 3000}, 3, 1000),
    (PAGED, {"l": 1500}, 0, 1000),
    (PAGED, {"k": 45, "l": 20}, 2, 20),
])
def test_resolve_page_under_text2query_caps_the_size_first(t2q, gql, params, page, size):
    assert t2q.resolve_page(gql, params) == {"page": page, "pageSize": size}


# ---- plan_query_with_count -------------------------------------------------------------------

def test_page_keys_add_synthetic_paging(reg, db):
    params = {"page": 1, "pageSize": 2}
    kept = copy.deepcopy(params)
    plan = reg.plan_query_with_count("Author(sort: $s) { name }", {**params, "s": {"age": 1}})
    ast_params = plan["postprocess"]["ast"]["params"]
    assert ast_params["skip"] == "@__core_page_skip__"
    assert ast_params["limit"] == "@__core_page_limit__"
    assert (stage(plan, "$skip"), stage(plan, "$limit")) == (2, 2)
    assert (plan["page"], plan["pageSize"], plan["hasMore"]) == (1, 2, False)
    assert ids_of(run_plan(db, reg, plan)) == ["a1", "a3"]
    assert run_command(db, plan["countCommand"]) == 4
    assert params == kept


@pytest.mark.parametrize("values, skip, limit, page, size", [
    ({"k": 45, "l": 20}, 40, 20, 2, 20),
    # a limit parameter whose entry is missing still gets the page size
    ({"k": 45}, 0, 50, 0, 50),
    ({"k": 3, "l": 9000}, 0, 5000, 0, 5000),
    ({"l": 2, "page": 1}, 50, 50, 1, 50),
])
def test_query_paging_moves_onto_the_page(reg, values, skip, limit, page, size):
    plan = reg.plan_query_with_count(PAGED, values)
    assert (stage(plan, "$skip"), stage(plan, "$limit")) == (skip, limit)
    assert (plan["page"], plan["pageSize"]) == (page, size)
    # the caller's own references keep naming the entries
    assert plan["postprocess"]["ast"]["params"] == {"skip": "$k", "limit": "$l"}


def test_skip_without_limit_parameter_goes_to_zero(reg):
    plan = reg.plan_query_with_count("Author(skip: $k) { name }", {"k": 45})
    assert (stage(plan, "$skip"), stage(plan, "$limit")) == (0, None)
    assert (plan["page"], plan["pageSize"]) == (0, 50)


def test_text2query_pages_with_the_capped_size(t2q):
    plan = t2q.plan_query_with_count("Author { name }", {"page": 1, "pageSize": 3000}, STAFF,
                                     total=2500)
    assert (stage(plan, "$skip"), stage(plan, "$limit")) == (1000, 1000)
    assert (plan["page"], plan["pageSize"], plan["hasMore"]) == (1, 1000, True)
    plan = t2q.plan_query_with_count(PAGED, {"k": 3000, "l": 3000}, STAFF, total=5000)
    assert (stage(plan, "$skip"), stage(plan, "$limit")) == (3000, 1000)
    assert (plan["page"], plan["pageSize"], plan["hasMore"]) == (3, 1000, True)


@pytest.mark.parametrize("params", [
    {"page": 2, "pageSize": -10},
    {"page": 3, "pageSize": 0},
    {"k": 45, "l": -20},
])
@pytest.mark.parametrize("profile", ["standard", "text2query"])
def test_a_page_size_of_zero_or_below_skips_nothing_and_has_no_more(params, profile):
    reg = make_registry(profile)
    plan = reg.plan_query_with_count(PAGED, params, STAFF, total=100)
    assert stage(plan, "$skip") == 0
    assert plan["page"] >= 0 and plan["hasMore"] is False


@pytest.mark.parametrize("total, expected", [(21, True), (20, False), (20.5, True), (None, False)])
def test_has_more(reg, total, expected):
    plan = reg.plan_query_with_count("Author { name }", {"page": 1, "pageSize": 10}, total=total)
    assert plan["hasMore"] is expected


def test_total_must_be_a_number(reg):
    with pytest.raises(TypeError, match="total"):
        reg.plan_query_with_count("Author { name }", total="21")
    assert quillet_py.Registry.plan_query_with_count.__text_signature__ == (
        "($self, gql, params=None, ctx=None, total=None, route_override=None)")


from convert_support import SURROGATE, refused_at  # noqa: E402


@pytest.mark.parametrize("call, error", [
    # plan_query_with_count converts params, ctx, total, then route_override.
    (lambda r: r.plan_query_with_count("Author { name }", {1}, {"userId": SURROGATE}), TypeError),
    (lambda r: r.plan_query_with_count("Author { name }", {}, {"userId": SURROGATE}, "x"),
     'ctx["userId"]'),
    (lambda r: r.plan_query_with_count("Author { name }", {}, {}, "x", SURROGATE), TypeError),
    # plan_count converts filter, ctx, then route_override; plan_exists condition first.
    (lambda r: r.plan_count("Author", {1}, {"userId": SURROGATE}), TypeError),
    (lambda r: r.plan_count("Author", {}, {1}, SURROGATE), TypeError),
    (lambda r: r.plan_exists("Author", SURROGATE, {1}), "condition"),
])
def test_argument_conversion_order(reg, call, error):
    with refused_at(error):
        call(reg)


def test_count_command_carries_the_read_restrictions(reg, db):
    plan = reg.plan_query_with_count("Book(condition: $c) { title }",
                                     {"c": {"score": {"$gt": 2}}, "page": 0, "pageSize": 10},
                                     READER)
    count = plan["countCommand"]
    assert count["kind"] == "countDocuments" and count["collection"] == "books"
    assert count["filter"] == {"$and": [{"$and": [{"score": {"$gt": 2}}, {"createdBy": "u1"}]},
                                        {"status": "published"}]}
    assert run_command(db, count) == len(run_plan(db, reg, plan)) == 1


@pytest.mark.parametrize("value", [None, False, 0, ""])
def test_falsy_condition_counts_as_empty(reg, db, value):
    plan = reg.plan_query_with_count("Book(condition: $c) { title }", {"c": value}, GUEST)
    assert plan["countCommand"]["filter"] == {"$and": [{}, {"createdBy": "u1"}]}
    assert run_command(db, plan["countCommand"]) == 3
    staff = reg.plan_query_with_count("Book(condition: $c) { title }", {"c": value}, STAFF)
    assert staff["countCommand"]["filter"] == {}


@pytest.mark.parametrize("ctx", [{"role": "guest"}, {"role": "guest", "userId": ""}])
def test_counts_of_a_creator_only_reader_without_user_id_match_nothing(reg, db, ctx):
    # b5 has an empty createdBy: the total must not count it for an anonymous reader either.
    listed = reg.plan_query_with_count("Book { title }", {}, ctx)
    counted = reg.plan_count("Book", None, ctx)
    for cmd in (listed["countCommand"], counted):
        assert cmd["filter"] == {"$and": [{}, {"__rbac_impossible__": True}]}
        assert run_command(db, cmd) == 0
    assert run_plan(db, reg, listed) == []


def test_list_with_count_refusals():
    reg = make_registry()
    cond = {"books": {"$count": {"$gt": 1}}}
    assert refusal(reg.plan_query_with_count, "Author(condition: $c) { name }",
                   {"c": cond}) == LIST_PREDICATES
    assert refusal(reg.plan_query_with_count, "Nope { a }") == "Schema 未注册: Nope"
    assert refusal(reg.plan_query_with_count, "Secret { x }", {}, GUEST) == \
        "ERR_PERMISSION:无访问权限"
    reg.set_require_context(True)
    assert refusal(reg.plan_query_with_count, "Author { name }") == NO_CONTEXT


def test_list_with_count_route_override(reg, t2q):
    plan = reg.plan_query_with_count("Placed { v }", route_override={"namespace": "t2"})
    assert plan["countCommand"]["namespace"] == "t2"
    assert plan["commands"][0]["namespace"] == "t2"
    assert plan["hasMore"] is False
    assert refusal(t2q.plan_query_with_count, "Placed { v }", ctx=STAFF,
                   route_override={}).startswith("ERR_TEXT2QUERY:text2query 档禁用 route_override")


# ---- plan_count ------------------------------------------------------------------------------

def test_count_plan(reg, db):
    cmd = reg.plan_count("Book", {"score": {"$gt": 2}}, GUEST)
    assert cmd == {"kind": "countDocuments", "collection": "books", "source": "default",
                   "namespace": None,
                   "filter": {"$and": [{"score": {"$gt": 2}}, {"createdBy": "u1"}]}}
    assert run_command(db, cmd) == 2
    assert reg.plan_count("Book")["filter"] == {}
    assert reg.plan_count("Book", None, STAFF)["filter"] == {}
    assert reg.plan_count("Placed", route_override={"source": "s9"})["source"] == "s9"
    assert quillet_py.Registry.plan_count.__text_signature__ == (
        "($self, model, filter=None, ctx=None, route_override=None)")


@pytest.mark.parametrize("args, message", [
    (("Nope",), "Schema 未注册: Nope"),
    (("Secret", None, GUEST), "ERR_PERMISSION:无访问权限"),
    (("Bio", None, {"role": "blocked"}), "ERR_PERMISSION:RBAC:角色对 [Bio] 无 [read] 权限"),
    (("Author", {"books": {"$exists": True}}), COUNT_PREDICATES),
    (("Author", {"$or": []}), "$or 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）"),
])
def test_count_refusals(reg, args, message):
    assert refusal(reg.plan_count, *args) == message


def test_count_context_gates():
    reg = make_registry()
    reg.set_require_context(True)
    assert refusal(reg.plan_count, "Nope") == NO_CONTEXT
    assert reg.plan_count("Author", None, {})["kind"] == "countDocuments"
    t2q = make_registry("text2query")
    assert refusal(t2q.plan_count, "Author") == T2Q_NO_CONTEXT
    msg = refusal(t2q.plan_count, "Author", {"address": {"city": "x"}}, STAFF)
    assert msg.startswith("ERR_TEXT2QUERY:text2query 档功能收缩 [")


# ---- plan_exists -----------------------------------------------------------------------------

def test_exists_plan(reg, db):
    cmd = reg.plan_exists("Book")
    assert cmd == {"kind": "findOne", "collection": "books", "source": "default",
                   "namespace": None, "filter": {}, "projection": {"_id": 1}}
    found = run_command(db, reg.plan_exists("Book", {"title": "t3"}))
    assert found == {"_id": "b3"}
    assert run_command(db, reg.plan_exists("Book", {"title": "none"})) is None
    assert reg.plan_exists("Placed", None, {"source": "s9"})["source"] == "s9"
    assert quillet_py.Registry.plan_exists.__text_signature__ == (
        "($self, model, condition=None, route_override=None)")


@pytest.mark.parametrize("args, message", [
    (("Nope",), "Schema 未注册: Nope"),
    (("Author", {"bio": {"text": "x"}}), EXISTS_PREDICATES),
    (("Author", {"$where": "1"}),
     "条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件"),
])
def test_exists_refusals(reg, args, message):
    assert refusal(reg.plan_exists, *args) == message


def test_exists_under_text2query(t2q):
    # No context to gate on; the condition shape rules and the override refusal still apply.
    assert t2q.plan_exists("Author", {"name": "x"})["kind"] == "findOne"
    assert refusal(t2q.plan_exists, "Author", None, {}).startswith("ERR_TEXT2QUERY:")
