"""Relation lookups: the `$lookup` stage of a selected relation, its match list (join, relation
condition, owner condition, RBAC read row condition of the target), paging and its deferral for
dotted sorts, nested lookups with their unwinds, the relation `$project`, the nesting and paging
depth limits of both profiles, and a run of generated lookups on mongomock."""

import pytest

import quillet_py
from pipeline_support import (
    GUEST,
    READER,
    STAFF,
    join,
    let_of,
    make_registry,
    reg,  # noqa: F401 (fixture)
    t2q,  # noqa: F401 (fixture)
    new_db,
    only_lookup,
    ops,
    pipeline,
    run_pipeline,
    unwind,
)

OWNER = {"createdBy": "u1"}
PUBLISHED = {"status": "published"}


def lookup_of(reg, gql, name, params=None, ctx=None):
    return only_lookup(pipeline(reg, gql, params, ctx), name)


# ---- the stage and its match list ---------------------------------------------------------------


def test_bare_relation_gives_the_join_alone(reg):
    stages = pipeline(reg, "Post { comments {} }")
    assert stages == [
        {"$lookup": {
            "from": "Comment",
            "let": {"rel__id": {"$ifNull": ["$_id", None]}},
            "pipeline": [{"$match": join("postId", "rel__id")}],
            "as": "comments",
        }},
    ]


def test_from_is_the_target_collection_and_as_the_relation_name(reg):
    lk = lookup_of(reg, "User { posts {} }", "posts")
    assert lk["from"] == "posts"
    assert lk["let"] == {"rel__id": let_of("_id")}


def test_relation_condition_joins_the_match_under_and(reg):
    lk = lookup_of(reg, "Post { comments(condition: $c) }", "comments",
                   {"c": {"text": "hi"}})
    assert lk["pipeline"][0] == {"$match": {"$and": [join("postId", "rel__id"), {"text": "hi"}]}}


def test_owner_and_rbac_conditions_follow_the_relation_condition(reg):
    # A reader is admitted to Post only through "creator" and holds a conditional grant.
    lk = lookup_of(reg, "User { posts(condition: $c) { title } }", "posts",
                   {"c": {"score": {"$gt": 1}}}, READER)
    assert lk["pipeline"][0] == {"$match": {"$and": [
        join("authorId", "rel__id"), {"score": {"$gt": 1}}, OWNER, PUBLISHED,
    ]}}


def test_owner_condition_alone_for_a_caller_admitted_only_as_creator(reg):
    lk = lookup_of(reg, "User { posts {} }", "posts", ctx=GUEST)
    assert lk["pipeline"][0] == {"$match": {"$and": [join("authorId", "rel__id"), OWNER]}}


def test_caller_without_user_id_gets_the_impossible_owner_condition(reg):
    lk = lookup_of(reg, "User { posts {} }", "posts", ctx={"role": "guest"})
    assert lk["pipeline"][0]["$match"]["$and"][1] == {"__rbac_impossible__": True}


@pytest.mark.parametrize("ctx", [None, STAFF, {"internal": True}])
def test_callers_without_row_limits_get_the_join_alone(reg, ctx):
    lk = lookup_of(reg, "User { posts {} }", "posts", ctx=ctx)
    assert lk["pipeline"][0] == {"$match": join("authorId", "rel__id")}


def test_nested_lookups_carry_their_own_row_conditions(reg):
    lk = lookup_of(reg, "Comment { post { author { name } } }", "post", ctx=READER)
    assert lk["pipeline"][0] == {"$match": {"$and": [join("_id", "rel_postId"), OWNER, PUBLISHED]}}
    inner = only_lookup(lk["pipeline"], "author")
    # User has no read rule and no grant for readers: only the join.
    assert inner["pipeline"][0] == {"$match": join("_id", "rel_authorId")}


def test_array_local_field_uses_cond_is_array_and_in(reg):
    lk = lookup_of(reg, "User { friends { name } }", "friends")
    assert lk["let"] == {"rel_friendIds": {"$cond": [{"$isArray": "$friendIds"}, "$friendIds", []]}}
    assert lk["pipeline"][0] == {"$match": join("_id", "rel_friendIds", array=True)}


def test_array_question_is_asked_of_the_owning_model():
    reg = quillet_py.Registry()
    # Only B declares "refs" as an array; A's relation joins on an undeclared local field.
    reg.register({"name": "A", "timestamps": False, "fields": {"x": "string"},
                  "relations": {"b": {"model": "B", "localField": "refs", "foreignField": "k"}}})
    reg.register({"name": "B", "timestamps": False, "fields": {"refs": "array", "k": "string"}})
    lk = only_lookup(pipeline(reg, "A { b {} }"), "b")
    assert lk["let"] == {"rel_refs": let_of("refs")}
    assert lk["pipeline"][0] == {"$match": join("k", "rel_refs")}


@pytest.mark.parametrize("field_type", ["string", "object", "Array", None])
def test_non_array_local_fields_use_if_null_and_eq(field_type):
    reg = quillet_py.Registry()
    fields = {} if field_type is None else {"refs": field_type}
    reg.register({"name": "A", "timestamps": False, "fields": fields,
                  "relations": {"b": {"model": "B", "localField": "refs", "foreignField": "k"}}})
    reg.register({"name": "B", "timestamps": False})
    lk = only_lookup(pipeline(reg, "A { b {} }"), "b")
    assert lk["let"] == {"rel_refs": let_of("refs")}
    assert lk["pipeline"][0] == {"$match": join("k", "rel_refs")}


@pytest.mark.parametrize(
    "local, var",
    [
        ("meta.ownerId", "rel_meta_ownerId"),
        ("owner-id", "rel_owner_id"),
        ("所有者", "rel____"),
        ("a$b c", "rel_a_b_c"),
        ("plain_1", "rel_plain_1"),
    ],
)
def test_let_variable_maps_characters_outside_word_characters_to_underscore(local, var):
    reg = quillet_py.Registry()
    reg.register({"name": "A", "timestamps": False,
                  "relations": {"b": {"model": "B", "localField": local, "foreignField": "k"}}})
    reg.register({"name": "B", "timestamps": False})
    lk = only_lookup(pipeline(reg, "A { b {} }"), "b")
    # The variable is sanitised; the field reference it is bound to is not.
    assert lk["let"] == {var: {"$ifNull": ["$" + local, None]}}
    assert lk["pipeline"][0] == {"$match": {"$expr": {"$eq": ["$k", "$$" + var]}}}


def test_relation_condition_is_checked(reg):
    with pytest.raises(RuntimeError, match=r"\$where"):
        pipeline(reg, "Post { comments(condition: $c) }", {"c": {"$where": "1"}})


def test_relation_condition_shape_is_checked_against_the_target(t2q):
    # Under text2query an object field of the target in a relation condition is refused (U2).
    with pytest.raises(RuntimeError, match=r"^ERR_TEXT2QUERY:.*U2"):
        pipeline(t2q, "Post { author(condition: $c) { name } }", {"c": {"address": {}}})


def test_relation_sort_shape_is_checked_against_the_target(t2q):
    with pytest.raises(RuntimeError, match=r"^ERR_TEXT2QUERY:.*U4"):
        pipeline(t2q, "Post { author(sort: $s) { name } }", {"s": {"address.city": 1}})


def test_dotted_array_condition_refused_in_standard_too(reg):
    with pytest.raises(RuntimeError):
        pipeline(reg, "Post { author(condition: $c) }", {"c": {"friendIds.0": "x"}})


# ---- parameters and paging ----------------------------------------------------------------------


def test_paging_follows_the_match(reg):
    lk = lookup_of(reg, "User { posts(sort: $s, skip: $k, limit: $l) { title } }", "posts",
                   {"s": {"createdAt": -1}, "k": 5, "l": 10})
    assert lk["pipeline"][1:4] == [{"$sort": {"createdAt": -1}}, {"$skip": 5}, {"$limit": 10}]
    assert ops(lk["pipeline"]) == ["$match", "$sort", "$skip", "$limit", "$project"]


def test_dotted_sort_defers_paging_after_nested_lookups_and_unwinds(reg):
    lk = lookup_of(reg, "User { posts(sort: $s, skip: $k, limit: $l) { title author { name } } }",
                   "posts", {"s": {"title": 1, "author.name": 1}, "k": 1, "l": 2})
    assert ops(lk["pipeline"]) == [
        "$match", "$lookup", "$unwind", "$sort", "$skip", "$limit", "$project",
    ]
    assert lk["pipeline"][2] == unwind("author")


@pytest.mark.parametrize("sort", [{}, {"title": -1}])
def test_sorts_without_a_dotted_key_are_not_deferred(reg, sort):
    lk = lookup_of(reg, "User { posts(sort: $s, limit: $l) { author {} } }", "posts",
                   {"s": sort, "l": 3})
    assert ops(lk["pipeline"])[:3] == ["$match", "$sort", "$limit"]


@pytest.mark.parametrize("key", ["sort", "skip", "limit", "condition"])
def test_null_or_missing_parameters_give_no_stage(reg, key):
    for params in ({"v": None}, {}):
        lk = lookup_of(reg, f"Post {{ comments({key}: $v) }}", "comments", params)
        assert lk["pipeline"] == [{"$match": join("postId", "rel__id")}]


@pytest.mark.parametrize(
    "limit, t2q_limit",
    [
        (2500, 1000),
        (10.9, 10),
        (7, 7),
        (-0.5, 0),
        ("ten", "ten"),
        # Mend: a negative limit never lifts the cap; conversions saturate.
        (-5, 1000),
        (-1e300, 1000),
        (1e300, 1000),
        (2**63 - 1, 1000),
        (-(2**63), 1000),
    ],
)
def test_relation_limit_rules(reg, t2q, limit, t2q_limit):
    gql = "Post { comments(limit: $l) }"
    got = lookup_of(t2q, gql, "comments", {"l": limit})["pipeline"][1]
    assert got == {"$limit": t2q_limit}
    assert type(got["$limit"]) is type(t2q_limit)
    assert lookup_of(reg, gql, "comments", {"l": limit})["pipeline"][1] == {"$limit": limit}


def test_relation_without_limit_gets_none_in_either_profile(reg, t2q):
    for r in (reg, t2q):
        assert ops(lookup_of(r, "Post { comments {} }", "comments")["pipeline"]) == ["$match"]


def test_unknown_relation_parameters_are_ignored(reg):
    lk = lookup_of(reg, "Post { comments(where: $w) }", "comments", {"w": {"a": 1}})
    assert lk["pipeline"] == [{"$match": join("postId", "rel__id")}]


# ---- nested relations and the relation $project --------------------------------------------------


def test_nested_one_relation_is_followed_by_its_unwind(reg):
    lk = lookup_of(reg, "User { posts { author { name } } }", "posts")
    # posts selects no field of its own: it reads `_id` and the nested relation only.
    assert ops(lk["pipeline"]) == ["$match", "$lookup", "$unwind", "$project"]
    assert lk["pipeline"][2] == unwind("author")
    assert lk["pipeline"][3] == {"$project": {"_id": 1, "author": 1}}


def test_nested_many_relation_has_no_unwind(reg):
    lk = lookup_of(reg, "User { posts { title comments { text } } }", "posts")
    assert ops(lk["pipeline"]) == ["$match", "$lookup", "$project"]
    inner = only_lookup(lk["pipeline"], "comments")
    assert inner["from"] == "Comment"
    assert inner["pipeline"] == [
        {"$match": join("postId", "rel__id")},
        {"$project": {"_id": 1, "text": 1}},
    ]


def test_nested_relation_selected_twice_gives_two_lookups(reg):
    lk = lookup_of(reg, "User { posts { comments {} comments {} } }", "posts")
    assert ops(lk["pipeline"]) == ["$match", "$lookup", "$lookup", "$project"]


def test_undeclared_nested_relation_is_refused(reg):
    with pytest.raises(RuntimeError) as e:
        pipeline(reg, "User { posts { readers { x } } }")
    assert str(e.value) == '关系 "readers" 未在 schema "Post" 中定义'


def test_undeclared_nested_relation_of_a_target_without_relations(reg):
    with pytest.raises(RuntimeError) as e:
        pipeline(reg, "User { profile { owner(limit: $l) } }")
    assert str(e.value) == '关系 "owner" 未在 schema "Profile" 中定义'


def test_unregistered_nested_target_reports_the_registry_error():
    reg = quillet_py.Registry()
    reg.register({"name": "A", "timestamps": False, "relations": {"b": {"model": "B"}}})
    reg.register({"name": "C", "timestamps": False, "relations": {"a": {"model": "A"}}})
    with pytest.raises(RuntimeError) as e:
        pipeline(reg, "C { a { b {} } }")
    assert str(e.value) == "Schema 未注册: B"


def test_relation_selecting_nothing_at_all_has_no_project(reg):
    # Read whole, as asynchronous columns that depend on a relation whole have it added;
    # per-document processing trims it.
    lk = lookup_of(reg, "User { posts { author {} } }", "posts")
    assert ops(only_lookup(lk["pipeline"], "author")["pipeline"]) == ["$match"]


def test_relation_project_holds_id_declared_fields_and_nested_relations(reg):
    # Names Post does not declare as a field (nope, a path under the relation author) are not
    # read: a related document keeps only what its model declares.
    lk = lookup_of(reg, "User { posts { title nope author.name comments { text } } }", "posts")
    assert lk["pipeline"][-1] == {"$project": {"_id": 1, "title": 1, "comments": 1}}


def test_sync_computed_column_adds_its_dependencies_async_only_its_name(reg):
    lk = lookup_of(reg, "User { posts { headline } }", "posts")
    assert lk["pipeline"][-1] == {"$project": {"_id": 1, "headline": 1, "title": 1, "status": 1}}
    lk = lookup_of(reg, "User { posts { teaser } }", "posts")
    assert lk["pipeline"][-1] == {"$project": {"_id": 1, "teaser": 1}}


def test_relation_project_keeps_a_parent_without_its_dotted_children():
    # Mend: a key and one of its dotted children never stand together (a path collision).
    reg = quillet_py.Registry()
    reg.register({"name": "A", "timestamps": False, "relations": {"b": {"model": "B"}}})
    reg.register({"name": "B", "timestamps": False,
                  "fields": {"addr": {"type": "object", "fields": {"city": "string"}}},
                  "computes": {"c": {"fn": True, "depends": ["addr.city.name", "addr"]}}})
    lk = only_lookup(pipeline(reg, "A { b { addr.city c } }"), "b")
    assert lk["pipeline"][-1] == {"$project": {"_id": 1, "addr": 1, "c": 1}}


@pytest.mark.parametrize("where", ["field", "relation", "compute"])
def test_relation_project_includes_created_by_when_a_member_read_rule_names_creator(where):
    # Mend: per-document trimming of the target needs to know who created each document.
    target = {"name": "B", "timestamps": False, "fields": {"x": "string"}}
    if where == "field":
        target["fields"]["secret"] = {"type": "string", "read": ["admin", "creator"]}
    elif where == "relation":
        target["relations"] = {"c": {"model": "A", "read": ["creator"]}}
    else:
        target["computes"] = {"k": {"fn": True, "read": ["creator"]}}
    reg = quillet_py.Registry()
    reg.register({"name": "A", "timestamps": False, "relations": {"b": {"model": "B"}}})
    reg.register(target)
    # A caller reading the member on its own related documents only: each one's creator decides.
    lk = only_lookup(pipeline(reg, "A { b { x } }", None, {"role": "user", "userId": "u1"}), "b")
    assert lk["pipeline"][-1] == {"$project": {"_id": 1, "x": 1, "createdBy": 1}}
    # Without a context nothing is judged, and the stamp is not fetched.
    lk = only_lookup(pipeline(reg, "A { b { x } }"), "b")
    assert lk["pipeline"][-1] == {"$project": {"_id": 1, "x": 1}}


def test_model_level_creator_rule_adds_no_created_by(reg):
    lk = lookup_of(reg, "User { posts { title } }", "posts")
    assert lk["pipeline"][-1] == {"$project": {"_id": 1, "title": 1}}


# ---- depth limits -------------------------------------------------------------------------------


def chain(levels, paged=()):
    """A query Node { kids { kids … } } with `levels` relation levels; the levels listed in
    `paged` (0-based) carry a limit."""
    gql = "label"
    for level in reversed(range(levels)):
        params = "(limit: $l)" if level in paged else ""
        gql = f"kids{params} {{ {gql} }}"
    return f"Node {{ {gql} }}"


def test_text2query_allows_three_levels(t2q):
    assert pipeline(t2q, chain(3))


def test_text2query_refuses_a_fourth_level(t2q):
    with pytest.raises(RuntimeError) as e:
        pipeline(t2q, chain(4, paged={0}), {"l": 5})
    assert str(e.value) == "ERR_TEXT2QUERY:text2query 档关系嵌套超限（深度 3 ≥ 3 / 分页深度 1 ≥ 4）"


def test_standard_allows_ten_levels_and_refuses_the_eleventh(reg):
    assert pipeline(reg, chain(10))
    with pytest.raises(RuntimeError) as e:
        pipeline(reg, chain(11))
    assert str(e.value) == "关系嵌套超限（深度 10 ≥ 10 / 分页深度 0 ≥ 4）——拒绝静默降级"


def test_depth_limit_is_checked_before_the_condition(t2q):
    gql = "Node { kids { kids { kids { kids(condition: $c) } } } }"
    with pytest.raises(RuntimeError, match="^ERR_TEXT2QUERY:text2query 档关系嵌套超限"):
        pipeline(t2q, gql, {"c": {"$where": "x"}})


def test_fifth_paged_relation_in_a_paged_chain_is_refused(reg):
    # Under text2query the nesting limit comes first: paging depth 4 needs nesting depth 4.
    with pytest.raises(RuntimeError) as e:
        pipeline(reg, chain(5, paged={0, 1, 2, 3, 4}), {"l": 2})
    assert str(e.value) == "关系嵌套超限（深度 4 ≥ 10 / 分页深度 4 ≥ 4）——拒绝静默降级"


def test_paging_depth_counts_skip_as_paging(reg):
    gql = "Node { kids(skip: $k) { kids(skip: $k) { kids(skip: $k) { kids(skip: $k) { " \
          "kids(skip: $k) { label } } } } } }"
    with pytest.raises(RuntimeError, match="分页深度 4 ≥ 4"):
        pipeline(reg, gql, {"k": 1})


def test_unpaged_fifth_relation_below_four_paged_ancestors_is_built(reg):
    assert pipeline(reg, chain(6, paged={0, 1, 2, 3}), {"l": 2})


def test_ancestors_with_sort_only_never_reach_the_paging_limit(reg):
    gql = chain(10).replace("kids {", "kids(sort: $s) {")
    assert pipeline(reg, gql, {"s": {"label": 1}})


def test_null_limit_is_no_paging(reg):
    assert pipeline(reg, chain(6, paged={0, 1, 2, 3, 4, 5}), {"l": None})


def test_string_limit_counts_as_paging_under_text2query(t2q):
    # A string limit is kept as it is and still counts as paging.
    reg = make_registry("standard")
    with pytest.raises(RuntimeError, match="分页深度 4 ≥ 4"):
        pipeline(reg, chain(5, paged={0, 1, 2, 3, 4}), {"l": "x"})
    lk = only_lookup(pipeline(t2q, "Node { kids(limit: $l) }", {"l": "x"}), "kids")
    assert lk["pipeline"][1] == {"$limit": "x"}


# ---- running on mongomock -----------------------------------------------------------------------


@pytest.fixture
def db():
    db = new_db()
    db.User.insert_many([
        {"_id": "u1", "name": "Ann", "email": "a@x", "friendIds": ["u2", "u3"]},
        {"_id": "u2", "name": "Bob", "email": "b@x", "friendIds": []},
        {"_id": "u3", "name": "Cid", "email": "c@x"},
    ])
    db.posts.insert_many([
        {"_id": "p1", "authorId": "u1", "title": "one", "status": "published", "score": 3,
         "createdBy": "u1"},
        {"_id": "p2", "authorId": "u1", "title": "two", "status": "draft", "score": 9,
         "createdBy": "u1"},
        {"_id": "p3", "authorId": "u1", "title": "three", "status": "published", "score": 5,
         "createdBy": "u2"},
        {"_id": "p4", "authorId": "u2", "title": "four", "status": "published", "score": 1,
         "createdBy": "u2"},
    ])
    db.Comment.insert_many([
        {"_id": "c1", "postId": "p1", "text": "nice"},
        {"_id": "c2", "postId": "p1", "text": "meh"},
        {"_id": "c3", "postId": "p3", "text": "ok"},
    ])
    db.Profile.insert_many([{"_id": "f1", "userId": "u1", "bio": "hi"}])
    return db


def test_mongomock_runs_paged_nested_lookups(reg, db):
    stages = pipeline(
        reg,
        "User(condition: $c) { name posts(sort: $s, limit: $l) { title comments { text } } }",
        {"c": {"_id": "u1"}, "s": {"score": -1}, "l": 2},
    )
    (ann,) = run_pipeline(db, "User", stages)
    assert [p["title"] for p in ann["posts"]] == ["two", "three"]
    assert ann["posts"][0] == {"_id": "p2", "title": "two", "comments": []}
    assert ann["posts"][1]["comments"] == [{"_id": "c3", "text": "ok"}]


def test_mongomock_runs_owner_and_rbac_conditions_inside_lookups(reg, db):
    stages = pipeline(reg, "User(condition: $c) { posts { title } }", {"c": {"_id": "u1"}}, READER)
    (ann,) = run_pipeline(db, "User", stages)
    # Only u1's own published posts: p2 is a draft, p3 was created by u2.
    assert ann["posts"] == [{"_id": "p1", "title": "one"}]


def test_mongomock_runs_one_relations_with_unwind_and_array_local_fields(reg, db):
    stages = pipeline(reg, "User(sort: $s) { name profile { bio } friends { name } }",
                      {"s": {"_id": 1}})
    docs = run_pipeline(db, "User", stages)
    # preserveNullAndEmptyArrays keeps the users without a profile.
    assert [d["_id"] for d in docs] == ["u1", "u2", "u3"]
    assert docs[0]["profile"] == {"_id": "f1", "bio": "hi"}
    assert "profile" not in docs[1] and "profile" not in docs[2]
    # An array local field joins every listed id; a missing one joins nothing.
    assert [f["name"] for f in docs[0]["friends"]] == ["Bob", "Cid"]
    assert docs[1]["friends"] == [] and docs[2]["friends"] == []


def test_mongomock_runs_deferred_paging_on_a_nested_field(reg, db):
    stages = pipeline(reg, "Comment { post(sort: $s, limit: $l) { title author { name } } }",
                      {"s": {"author.name": 1}, "l": 1})
    docs = run_pipeline(db, "Comment", stages)
    assert [d["post"]["title"] for d in docs] == ["one", "one", "three"]
    assert docs[0]["post"]["author"] == {"_id": "u1", "name": "Ann"}


@pytest.mark.parametrize("local", [
    {"_id": "a1", "code": "c1"},   # joins the post that holds its code
    {"_id": "a2", "code": None},   # a null code joins the post holding null, not the one lacking it
])
def test_stand_in_reads_a_foreign_field_a_related_document_lacks_as_missing(local):
    # mongomock raises KeyError where an expression reads a missing field; MongoDB reads it as
    # missing, which equals no value.
    r = quillet_py.Registry()
    r.register({"name": "Author", "collection": "authors", "timestamps": False,
                "fields": {"code": "string"},
                "relations": {"posts": {"model": "Post", "type": "many", "localField": "code",
                                        "foreignField": "authorCode"}}})
    r.register({"name": "Post", "collection": "posts", "timestamps": False,
                "fields": {"authorCode": "string"}})
    db = new_db()
    db.authors.insert_one(local)
    db.posts.insert_many([{"_id": "p1", "authorCode": "c1"}, {"_id": "p2"},
                          {"_id": "p3", "authorCode": None}])
    (doc,) = run_pipeline(db, "authors", pipeline(r, "Author { code posts { _id } }"))
    assert doc["posts"] == ([{"_id": "p1"}] if local["code"] else [{"_id": "p3"}])
