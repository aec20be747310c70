"""The pipeline builder through Registry.build_pipeline: root parameters, the text2query limit
rules, condition, having and sort checks, pipeline pass-through, object-field flattening, root
lookups with the unwinds of "one" relations, the stage order, the Python method's result and its
argument handling, and representative pipelines executed on mongomock."""

import pytest

import quillet_py
from pipeline_support import (
    GUEST,
    READER,
    join,
    reg,  # noqa: F401 (fixture)
    t2q,  # noqa: F401 (fixture)
    new_db,
    only_lookup,
    ops,
    pipeline,
    run_pipeline,
    unwind,
)

GROUP_WITH_PREDICATES = "$group 查询暂不支持关系聚合谓词（§9.6 属 $condition 段，与分组终结路径暂未互通）"
HAVING_WITHOUT_GROUP = "$having 需要与 $group 同时使用（无 $group 时没有分组结果可过滤）"
PASSTHROUGH_T2Q = "ERR_TEXT2QUERY:text2query 档禁用 [$pipeline 直通]（功能收缩）"
# Every User projection holds the dependencies of the computed columns display and digest.
USER_DEPS = {"name": 1, "email": 1, "posts": 1}


def error_of(reg, gql, params=None, ctx=None):
    with pytest.raises(RuntimeError) as e:
        reg.build_pipeline(gql, params, ctx)
    return str(e.value)


# ---- root parameters and the limit rules --------------------------------------------------------


def test_bare_query_is_empty_under_standard_and_capped_under_text2query(reg, t2q):
    assert pipeline(reg, "User") == []
    assert pipeline(t2q, "User") == [{"$limit": 1000}]


@pytest.mark.parametrize(
    "limit, expected",
    [
        (2500, 1000),
        (1000, 1000),
        (10.9, 10),
        (3, 3),
        (-0.5, 0),
        ("many", 1000),
        (True, 1000),
        ({"n": 1}, 1000),
        # Mend: a negative limit is treated like one of another type, so it never lifts the cap.
        (-1, 1000),
        (-3.7, 1000),
        # Conversions saturate instead of overflowing.
        (1e300, 1000),
        (-1e300, 1000),
        (2**63 - 1, 1000),
        (-(2**63), 1000),
    ],
)
def test_text2query_root_limit(t2q, limit, expected):
    stages = pipeline(t2q, "User(limit: $l)", {"l": limit})
    assert stages == [{"$limit": expected}]
    assert type(stages[0]["$limit"]) is int


@pytest.mark.parametrize("params", [{}, {"l": None}])
def test_text2query_absent_or_null_limit_gives_the_cap(t2q, params):
    assert pipeline(t2q, "User(limit: $l)", params) == [{"$limit": 1000}]


@pytest.mark.parametrize("limit", [2500, 10.9, "many", -4, {"n": 1}])
def test_standard_limit_is_copied_unchanged(reg, limit):
    assert pipeline(reg, "User(limit: $l)", {"l": limit}) == [{"$limit": limit}]


def test_standard_absent_limit_gives_no_limit(reg):
    assert pipeline(reg, "User(sort: $s)", {"s": {"name": 1}}) == [{"$sort": {"name": 1}}]


def test_parameter_names_with_dollars_and_references(reg):
    stages = pipeline(reg, "User($$skip: @k, $limit: $l)", {"k": 2, "l": 3})
    assert stages == [{"$skip": 2}, {"$limit": 3}]


def test_bare_word_value_loses_its_first_letter(reg):
    # Kept as specified: the bare word "xlim" names the entry "lim".
    assert pipeline(reg, "User(limit: xlim)", {"lim": 4, "xlim": 9}) == [{"$limit": 4}]


@pytest.mark.parametrize("key", ["condition", "sort", "skip", "limit", "having", "group", "pipeline"])
def test_null_parameters_give_no_stage_and_no_check(reg, key):
    assert pipeline(reg, f"User({key}: $v)", {"v": None}) == []
    assert pipeline(reg, f"User({key}: $v)", {}) == []


def test_match_sort_skip_limit_in_order(reg):
    stages = pipeline(reg, "User(limit: $l, skip: $k, sort: $s, condition: $c)",
                      {"c": {"name": "Ann"}, "s": {"name": -1}, "k": 1, "l": 2})
    assert stages == [{"$match": {"name": "Ann"}}, {"$sort": {"name": -1}}, {"$skip": 1},
                      {"$limit": 2}]


def test_root_condition_gets_no_owner_or_rbac_condition(reg):
    # The read planner merges those before it calls the builder.
    stages = pipeline(reg, "Post(condition: $c)", {"c": {"title": "x"}}, READER)
    assert stages == [{"$match": {"title": "x"}}]


# ---- condition, having and sort checks ----------------------------------------------------------


def test_unknown_model_is_reported_first(reg):
    assert error_of(reg, "Nope(having: $h)", {"h": {"n": 1}}) == "Schema 未注册: Nope"


@pytest.mark.parametrize(
    "condition, pattern",
    [
        ({"$where": "1"}, r"\$where"),
        ({"$or": []}, r"\$or"),
        ({"friendIds.0": "x"}, "friendIds"),
    ],
)
def test_condition_checks(reg, condition, pattern):
    with pytest.raises(RuntimeError, match=pattern):
        pipeline(reg, "User(condition: $c)", {"c": condition})


@pytest.mark.parametrize(
    "condition, code",
    [({"friendIds": "x"}, "U1"), ({"address": {}}, "U2"), ({"address.city": "x"}, "U3")],
)
def test_condition_shape_is_narrower_under_text2query(reg, t2q, condition, code):
    assert error_of(t2q, "User(condition: $c)", {"c": condition}).startswith("ERR_TEXT2QUERY:")
    assert code in error_of(t2q, "User(condition: $c)", {"c": condition})
    assert pipeline(reg, "User(condition: $c)", {"c": condition})[0] == {"$match": condition}


def test_sort_shape_is_checked_under_text2query(reg, t2q):
    params = {"s": {"address.city": 1}}
    assert "U4" in error_of(t2q, "User(sort: $s)", params)
    assert pipeline(reg, "User(sort: $s)", params) == [{"$sort": {"address.city": 1}}]


def test_having_without_group_is_refused_even_with_a_valid_condition(reg):
    params = {"c": {"name": "x"}, "h": {"n": {"$gt": 1}}}
    assert error_of(reg, "User(condition: $c, having: $h)", params) == HAVING_WITHOUT_GROUP
    assert error_of(reg, "User(group: $g, having: $h)", {**params, "g": None}) == \
        HAVING_WITHOUT_GROUP


def test_having_is_refused_before_the_sort_is_checked(t2q):
    params = {"h": {"n": 1}, "s": {"address.city": 1}}
    assert error_of(t2q, "User(sort: $s, having: $h)", params) == HAVING_WITHOUT_GROUP


def test_condition_is_checked_before_having(reg):
    assert "$where" in error_of(reg, "User(condition: $c, having: $h)",
                                {"c": {"$where": "x"}, "h": {"n": 1}})


# ---- group routing and relation predicates ------------------------------------------------------


def test_group_with_relation_predicate_is_refused(reg):
    params = {"c": {"posts": {"$exists": True}}, "g": {"by": ["name"]}}
    assert error_of(reg, "User(condition: $c, group: $g)", params) == GROUP_WITH_PREDICATES


def test_group_path_receives_the_condition(reg):
    stages = pipeline(reg, "User(condition: $c, group: $g) { email n }",
                      {"c": {"name": "Ann"}, "g": {"by": ["email"], "agg": {"n": {"$count": "*"}}}})
    assert {"$match": {"name": "Ann"}} in stages
    assert "$group" in ops(stages)


def test_group_errors_come_from_the_group_parser(reg):
    with pytest.raises(RuntimeError):
        pipeline(reg, "User(group: $g)", {"g": "by name"})


def test_relation_predicate_lookups_come_before_the_match(reg):
    stages = pipeline(reg, "User(condition: $c, limit: $l) { name }",
                      {"c": {"posts": {"$exists": True}, "name": "Ann"}, "l": 5})
    assert ops(stages) == ["$lookup", "$match", "$limit"]
    assert stages[0]["$lookup"]["as"] == "__rp0__posts"
    assert stages[1] == {"$match": {"__rp0__posts.0": {"$exists": True}, "name": "Ann"}}


# ---- pipeline pass-through ----------------------------------------------------------------------


def test_passthrough_uses_the_hosts_stages(reg):
    user = [{"$match": {"a": 1}}, {"$project": {"name": 1}}]
    assert pipeline(reg, "User(pipeline: $p)", {"p": user}) == user


def test_passthrough_condition_replaces_the_first_match_only(reg):
    user = [{"$match": {"a": 1}, "extra": 1}, {"$sort": {"x": 1}}, {"$match": {"b": 2}}]
    stages = pipeline(reg, "User(pipeline: $p, condition: $c)", {"p": user, "c": {"name": "x"}})
    assert stages == [{"$match": {"name": "x"}}, {"$sort": {"x": 1}}, {"$match": {"b": 2}}]


def test_passthrough_paging_overrides_or_appends_in_order(reg):
    user = [{"$limit": 50}, {"$match": {"a": 1}}]
    stages = pipeline(reg, "User(pipeline: $p, sort: $s, skip: $k, limit: $l)",
                      {"p": user, "s": {"name": 1}, "k": 3, "l": 7})
    assert stages == [{"$limit": 7}, {"$match": {"a": 1}}, {"$sort": {"name": 1}}, {"$skip": 3}]


def test_passthrough_without_limit_stage_gets_one_appended(reg):
    stages = pipeline(reg, "User(pipeline: $p, limit: $l)", {"p": [{"$match": {}}], "l": 4})
    assert stages == [{"$match": {}}, {"$limit": 4}]


def test_passthrough_condition_is_validated_but_not_planned(reg):
    # A relation name in the condition stays as it is: no relation predicate in pass-through.
    stages = pipeline(reg, "User(pipeline: $p, condition: $c)",
                      {"p": [], "c": {"posts": {"$exists": True}}})
    assert stages == [{"$match": {"posts": {"$exists": True}}}]
    assert "$where" in error_of(reg, "User(pipeline: $p, condition: $c)",
                                {"p": [], "c": {"$where": "x"}})


def test_passthrough_skips_the_shape_check(reg):
    # Kept as specified: under standard the pass-through condition gets no shape check.
    stages = pipeline(reg, "User(pipeline: $p, condition: $c)",
                      {"p": [], "c": {"friendIds.0": "x"}})
    assert stages == [{"$match": {"friendIds.0": "x"}}]


def test_passthrough_under_text2query_is_refused_before_anything_else(t2q):
    params = {"p": [], "c": {"$where": "x"}, "h": {"n": 1}}
    assert error_of(t2q, "User(pipeline: $p, condition: $c, having: $h) { posts { x } }",
                    params) == PASSTHROUGH_T2Q


def test_passthrough_refuses_selected_schema_relations(reg):
    assert error_of(reg, "User(pipeline: $p) { name posts { title } }", {"p": []}) == (
        "`$pipeline` 直通模式不支持关系字段 [posts]（自定义 pipeline 与关系下推不能并用）"
    )


def test_passthrough_flattens_object_fields_and_ignores_undefined_relations(reg):
    out = reg.build_pipeline("User(pipeline: $p) { address { city } ghost { x } }", {"p": []})
    assert out["pipeline"] == []
    # The method's projection is build_projection's: the unknown relation name stays, and so do
    # the dependencies of display and digest (address is narrowed by address.city).
    assert out["projection"] == {"_id": 1, "address.city": 1, "ghost": 1, **USER_DEPS}


@pytest.mark.parametrize("value", [{"$match": {}}, "stages", 3, True])
def test_pipeline_that_is_not_an_array_is_ignored(reg, t2q, value):
    params = {"p": value, "c": {"name": "x"}}
    assert pipeline(reg, "User(pipeline: $p, condition: $c)", params) == [{"$match": {"name": "x"}}]
    assert pipeline(t2q, "User(pipeline: $p)", params) == [{"$limit": 1000}]


def test_passthrough_ignores_group_and_having(reg):
    stages = pipeline(reg, "User(pipeline: $p, group: $g, having: $h)",
                      {"p": [{"$count": "n"}], "g": "nonsense", "h": {"x": 1}})
    assert stages == [{"$count": "n"}]


# ---- flattening, root lookups and stage order ---------------------------------------------------


def test_object_field_in_relation_form_becomes_dotted_fields(reg):
    out = reg.build_pipeline("User { name address { city zip } }")
    assert out["pipeline"] == []
    # The returned ast is the query as written; the projection sees the flattened selection.
    assert out["ast"]["relations"] == {
        "address": {"fields": ["city", "zip"], "params": {}, "relations": {}}}
    assert out["projection"] == {"_id": 1, "address.city": 1, "address.zip": 1, **USER_DEPS}


def test_object_field_flattening_drops_its_params_and_keeps_nested_selections_as_paths(reg):
    out = reg.build_pipeline("User { address(limit: $l) { city owner { x } } }", {"l": 1})
    assert out["pipeline"] == []
    assert out["projection"] == {"_id": 1, "address.city": 1, "address.owner.x": 1, **USER_DEPS}


def test_object_field_without_nested_definitions_stays_a_relation(reg):
    assert error_of(reg, "User { meta { a } }") == '关系 "meta" 未在 schema "User" 中定义'


def test_undefined_relation_is_refused(reg):
    assert error_of(reg, "User { name ghost {} }") == '关系 "ghost" 未在 schema "User" 中定义'


def test_one_relation_is_followed_by_unwind_many_is_not(reg):
    stages = pipeline(reg, "User { profile { bio } posts { title } }")
    assert ops(stages) == ["$lookup", "$unwind", "$lookup"]
    assert stages[1] == unwind("profile")


def test_relation_selected_twice_gives_two_lookups(reg):
    stages = pipeline(reg, "User { profile {} profile {} }")
    assert ops(stages) == ["$lookup", "$unwind", "$lookup", "$unwind"]


def test_root_lookups_carry_the_callers_row_conditions(reg):
    lk = only_lookup(pipeline(reg, "User { posts {} }", ctx=GUEST), "posts")
    assert lk["pipeline"] == [{"$match": {"$and": [join("authorId", "rel__id"),
                                                  {"createdBy": "u1"}]}}]


def test_full_stage_order(reg):
    stages = pipeline(
        reg,
        "User(condition: $c, sort: $s, skip: $k, limit: $l) { name postCount profile { bio } "
        "posts { title } }",
        {"c": {"posts": {"$exists": True}}, "s": {"name": 1}, "k": 1, "l": 2},
    )
    assert ops(stages) == ["$lookup", "$match", "$lookup", "$unwind", "$lookup", "$sort", "$skip",
                           "$limit", "$lookup", "$addFields"]
    assert [s["$lookup"]["as"] for s in stages if "$lookup" in s] == [
        "__rp0__posts", "profile", "posts", "_postCount"]


@pytest.mark.parametrize(
    "field, selected",
    [("postCount", True), ("postCount.x", True), ("postCounts", False), ("post", False)],
)
def test_aggregate_column_is_selected_by_name_or_dotted_path(reg, field, selected):
    stages = pipeline(reg, f"User {{ {field} }}")
    assert ("$addFields" in ops(stages)) is selected


def test_aggregate_columns_follow_paging_under_text2query(t2q):
    assert ops(pipeline(t2q, "User { postCount }")) == ["$limit", "$lookup", "$addFields"]


def test_flattened_selection_can_select_an_aggregate_column():
    # A dotted field produced by flattening counts like a written one.
    reg = quillet_py.Registry()
    reg.register({"name": "A", "timestamps": False,
                  "fields": {"stats": {"type": "object", "fields": {"x": "int"}}},
                  "relations": {"bs": {"model": "B"}},
                  "computes": {"stats": {"agg": {"$count": "bs"}}}})
    reg.register({"name": "B", "timestamps": False})
    assert "$addFields" in ops(pipeline(reg, "A { stats { x } }"))


# ---- the Python method ----------------------------------------------------------------------------


def test_result_has_tokens_ast_pipeline_and_projection(reg):
    out = reg.build_pipeline("Profile(limit: $l) { bio }", {"l": 3})
    assert sorted(out) == ["ast", "pipeline", "projection", "tokens"]
    assert out["tokens"] == [
        {"t": "id", "v": "Profile"}, {"t": "p", "v": "("}, {"t": "id", "v": "limit"},
        {"t": "p", "v": ":"}, {"t": "id", "v": "$l"}, {"t": "p", "v": ")"},
        {"t": "p", "v": "{"}, {"t": "id", "v": "bio"}, {"t": "p", "v": "}"},
    ]
    assert out["ast"] == {"model": "Profile", "params": {"limit": "$l"}, "fields": ["bio"],
                          "relations": {}}
    assert out["pipeline"] == [{"$limit": 3}]
    assert out["projection"] == {"_id": 1, "bio": 1}


def test_projection_without_selected_fields_reads_id_and_what_columns_need(reg):
    # Not the whole document: `_id` and the dependencies of the computed columns.
    assert reg.build_pipeline("User")["projection"] == {
        "_id": 1, "address": 1, "email": 1, "name": 1, "posts": 1}


def test_digits_and_quotes_vanish_in_tokens(reg):
    # Kept as specified: a numeric value leaves no token, so ")" is taken as the value.
    out = reg.build_pipeline('User "x" 12')
    assert out["tokens"] == [{"t": "id", "v": "User"}, {"t": "id", "v": "x"}]
    assert "ERR_GQL_PARSE:" in error_of(reg, "User(limit: 10) { name }")


def test_parse_error_is_raised_as_runtime_error(reg):
    assert error_of(reg, "{ name }") == "ERR_GQL_PARSE:期望 id(undefined) 实际 p({) 位置 0"


@pytest.mark.parametrize("params", [None, [], "x", 3])
def test_params_that_are_not_a_dict_count_as_empty(reg, params):
    assert reg.build_pipeline("User(limit: $l)", params)["pipeline"] == []


def test_keyword_arguments(reg):
    out = reg.build_pipeline(gql="Profile { bio }", params={"x": 1}, ctx=GUEST)
    assert out["projection"] == {"_id": 1, "bio": 1}


def test_argument_errors(reg):
    with pytest.raises(TypeError):
        reg.build_pipeline(5)
    with pytest.raises(TypeError):
        reg.build_pipeline("User", {"x": object()})


def test_no_context_gate_and_no_root_read_right(reg):
    reg.set_require_context(True)
    assert reg.build_pipeline("Post { title }")["pipeline"] == []
    reg.register({"name": "Locked", "timestamps": False, "read": [], "fields": {"a": "int"}})
    reg.set_unconfigured_policy("closed")
    assert not reg.can_read("Locked", GUEST)
    assert reg.build_pipeline("Locked { a }", None, GUEST)["projection"] == {"_id": 1, "a": 1}


def test_signature_and_docstring():
    doc = quillet_py.Registry.build_pipeline.__doc__
    assert "解析 GQL 并构建 pipeline / projection" in doc
    assert quillet_py.Registry.build_pipeline.__text_signature__ == \
        "($self, gql, params=None, ctx=None)"


# ---- running on mongomock -----------------------------------------------------------------------


@pytest.fixture
def db():
    db = new_db()
    db.User.insert_many([
        {"_id": f"u{i}", "name": n, "email": f"{n}@x", "address": {"city": c, "zip": "0"},
         "salary": 10 * i}
        for i, (n, c) in enumerate([("Ann", "Oslo"), ("Bob", "Rome"), ("Cid", "Oslo"),
                                    ("Dee", "Kyiv")], start=1)
    ])
    db.posts.insert_many([
        {"_id": "p1", "authorId": "u1", "title": "a", "status": "published"},
        {"_id": "p2", "authorId": "u1", "title": "b", "status": "published"},
        {"_id": "p3", "authorId": "u3", "title": "c", "status": "draft"},
    ])
    return db


def test_mongomock_runs_match_sort_skip_limit(reg, db):
    stages = pipeline(reg, "User(condition: $c, sort: $s, skip: $k, limit: $l) { name }",
                      {"c": {"address.city": "Oslo"}, "s": {"name": -1}, "k": 0, "l": 1})
    assert [d["name"] for d in run_pipeline(db, "User", stages)] == ["Cid"]


def test_mongomock_runs_relation_predicates_and_aggregate_columns(reg, db):
    stages = pipeline(reg, "User(condition: $c, sort: $s) { name postCount }",
                      {"c": {"posts": {"$exists": True}}, "s": {"_id": 1}})
    docs = run_pipeline(db, "User", stages)
    assert [(d["_id"], d["postCount"]) for d in docs] == [("u1", 2), ("u3", 1)]


def test_mongomock_runs_the_projection(reg, db):
    out = reg.build_pipeline("User(sort: $s) { name address { city } salary }", {"s": {"_id": 1}},
                             {"role": "staff", "userId": "u9"})
    # salary is unreadable to staff; name, email and posts are dependencies of display and digest.
    assert out["projection"] == {"_id": 1, "address.city": 1, **USER_DEPS}
    stages = out["pipeline"] + [{"$project": out["projection"]}]
    first = run_pipeline(db, "User", stages)[0]
    assert first == {"_id": "u1", "name": "Ann", "email": "Ann@x", "address": {"city": "Oslo"}}


def test_mongomock_runs_passthrough(reg, db):
    stages = pipeline(reg, "User(pipeline: $p, condition: $c, limit: $l)",
                      {"p": [{"$match": {}}, {"$sort": {"name": 1}}, {"$project": {"name": 1}}],
                       "c": {"address.city": "Oslo"}, "l": 1})
    assert run_pipeline(db, "User", stages) == [{"_id": "u1", "name": "Ann"}]
