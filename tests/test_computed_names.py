"""A computed column has its value only after the documents are read (an aggregate one after the
page), so a condition or sort that names it would match nothing or order by nothing, and SQL has
no column for it. Every road that takes a condition or a sort refuses it before any database work,
whoever the caller; a declared field of the same name stays a field."""

import pytest

import quillet_py
from differential import (SqlRun, finish_read, load, make_registry, mongo_command,
                          reference_command, run_plan, sql_command)

MODELS = [
    {"name": "Blog", "collection": "blogs", "timestamps": False, "fields": {"name": "string"},
     "relations": {"posts": {"model": "Post", "foreignField": "blogId"}}},
    {"name": "Post", "collection": "posts", "timestamps": False,
     "fields": {"title": "string", "blogId": "string", "score": "number"},
     "relations": {"comments": {"model": "Comment", "foreignField": "postId"}},
     "computes": {
         "nComments": {"agg": {"$count": "comments"}},
         "loud": {"fn": True, "type": "string", "depends": ["title"]},
         # Also a declared field: conditions and sorts test the stored value.
         "score": {"fn": True, "type": "number", "depends": ["score"]},
     }},
    {"name": "Comment", "collection": "comments", "timestamps": False,
     "fields": {"text": "string", "postId": "string"}},
]

DOCS = {
    "Blog": [{"_id": "g1", "name": "Notes"}],
    "Post": [{"_id": "p1", "title": "Alpha", "blogId": "g1", "score": 3},
             {"_id": "p2", "title": "Beta", "blogId": "g1", "score": 5}],
    "Comment": [{"_id": "c1", "text": "yes", "postId": "p1"},
                {"_id": "c2", "text": "no", "postId": "p1"}],
}

USER = {"role": "user", "userId": "u1"}
CALLERS = [pytest.param(None, id="no context"), pytest.param(USER, id="user"),
           pytest.param(quillet_py.system_context(), id="system")]


def refusal(column):
    return (f'条件/排序键 "{column}" 是模型 "Post" 的计算列：计算列在读取之后才求值，'
            "不能用于条件或排序（请改用其所依据的字段或关系谓词）")


def read(gql, params):
    return lambda reg, ctx: reg.plan_query(gql, params, ctx)


def cond(condition):
    return read("Post(condition: $c) { title }", {"c": condition})


ROADS = [
    pytest.param(read("Post(sort: $s, limit: $l) { title nComments }",
                      {"s": {"nComments": -1}, "l": 1}), "nComments", id="aggregate sort"),
    pytest.param(read("Post(sort: $s) { title loud }", {"s": {"title": 1, "loud": -1}}), "loud",
                 id="fn sort"),
    pytest.param(cond({"nComments": {"$gte": 1}}), "nComments", id="aggregate condition"),
    pytest.param(cond({"loud": "B"}), "loud", id="fn condition"),
    pytest.param(cond({"$or": [{"title": "x"}, {"$and": [{"loud.x": 1}]}]}), "loud",
                 id="nested and dotted"),
    pytest.param(cond({"$expr": {"$gt": ["$nComments", 0]}}), "nComments", id="expr"),
    pytest.param(cond({"$jsonSchema": {"required": ["loud"]}}), "loud", id="json schema"),
    pytest.param(read("Blog { name posts(condition: $c) { title } }",
                      {"c": {"nComments": 0}}), "nComments", id="relation condition"),
    pytest.param(read("Blog { name posts(sort: $s) { title nComments } }",
                      {"s": {"nComments": 1}}), "nComments", id="relation sort"),
    pytest.param(read("Post(condition: $c, group: $g) { blogId n }",
                      {"g": {"by": ["blogId"], "agg": {"n": {"$count": "*"}}},
                       "c": {"loud": "B"}}), "loud", id="group condition"),
    pytest.param(lambda reg, ctx: reg.plan_query_one("Post(condition: $c) { title }",
                                                     {"c": {"loud": "B"}}, ctx),
                 "loud", id="plan_query_one"),
    pytest.param(lambda reg, ctx: reg.plan_query_with_count(
        "Post(sort: $s) { title }", {"s": {"nComments": -1}, "page": 0, "pageSize": 5}, ctx),
        "nComments", id="plan_query_with_count"),
    pytest.param(lambda reg, ctx: reg.plan_count("Post", {"nComments": {"$gte": 1}}, ctx),
                 "nComments", id="plan_count"),
    pytest.param(lambda reg, ctx: reg.plan_exists("Post", {"loud": "B"}), "loud",
                 id="plan_exists"),
    pytest.param(lambda reg, ctx: reg.plan_federated(
        "Post(sort: $s) { title }", {"s": {"loud": 1}}, ctx), "loud", id="federated"),
    pytest.param(lambda reg, ctx: reg.plan_update("Post", {"title": "Alpha"}, {"score": 1},
                                                  {"sort": {"nComments": -1}}, 0, ctx),
                 "nComments", id="plan_update sort"),
    # A write by condition would change nothing, as the read matches nothing.
    pytest.param(lambda reg, ctx: reg.plan_update("Post", {"loud": "B"}, {"score": 1}, None, 0,
                                                  ctx), "loud", id="plan_update condition"),
    pytest.param(lambda reg, ctx: reg.plan_update_many("Post", {"nComments": 0}, {"score": 1},
                                                       0, ctx),
                 "nComments", id="plan_update_many"),
    pytest.param(lambda reg, ctx: reg.plan_remove("Post", {"loud": "B"}, ctx), "loud",
                 id="plan_remove"),
]


@pytest.mark.parametrize("ctx", CALLERS)
@pytest.mark.parametrize("plan_of, column", ROADS)
def test_a_computed_column_in_a_condition_or_sort_is_refused(plan_of, column, ctx):
    with pytest.raises(RuntimeError) as refused:
        plan_of(make_registry(MODELS), ctx)
    assert str(refused.value) == refusal(column)


def test_a_limited_pass_through_refuses_it_and_the_hosts_own_runs_as_written():
    reg = make_registry(MODELS)
    stages = [{"$addFields": {"loud": "$title"}}, {"$match": {"loud": "Beta"}}]
    for ctx in (None, quillet_py.system_context()):
        plan = reg.plan_query("Post(pipeline: $p) { title }", {"p": stages}, ctx)
        assert plan["commands"][0]["pipeline"][:2] == stages
    for stage in ({"$match": {"loud": "Beta"}}, {"$sort": {"nComments": 1}}):
        with pytest.raises(RuntimeError, match="^条件/排序键 "):
            reg.plan_query("Post(pipeline: $p) { title }", {"p": [stage]}, USER)


def both_answers(engine_name, gql, params, ctx):
    from engines import shared_engine

    reg = make_registry(MODELS)
    reg.set_fn("loud", lambda d: d["title"].upper())
    reg.set_fn("score", lambda d: d.get("score"))
    engine, db = shared_engine(engine_name, "computed names", lambda eng: load(eng, MODELS, DOCS))
    plan = reg.plan_query(gql, params, ctx)
    trace = SqlRun()
    sql = run_plan(lambda c: sql_command(engine, reg, c, trace), reg, plan)
    mongo = run_plan(lambda c: mongo_command(db, reference_command(c)), reg, plan)
    return finish_read(reg, plan, mongo, ctx), finish_read(reg, plan, sql, ctx), trace


@pytest.mark.parametrize("ctx", CALLERS)
@pytest.mark.parametrize("gql, params, expected", [
    # The columns selected beside a condition and a sort on stored values.
    ("Post(condition: $c, sort: $s, limit: $l) { title nComments loud }",
     {"c": {"title": {"$ne": "x"}}, "s": {"title": -1}, "l": 1},
     [{"_id": "p2", "title": "Beta", "nComments": 0, "loud": "BETA"}]),
    # A declared field that is also a computed column's name is tested as stored.
    ("Post(condition: $c, sort: $s) { title }", {"c": {"score": {"$gte": 3}}, "s": {"score": -1}},
     [{"_id": "p2", "title": "Beta"}, {"_id": "p1", "title": "Alpha"}]),
])
def test_stored_names_beside_computed_columns_plan_and_run_alike(engine_name, ctx, gql, params,
                                                                 expected):
    mongo, sql, trace = both_answers(engine_name, gql, params, ctx)
    assert mongo == expected
    assert sql == expected, trace.show()


@pytest.mark.parametrize("ctx", CALLERS)
def test_a_group_sorts_by_an_alias_that_bears_a_computed_columns_name(ctx):
    plan = make_registry(MODELS).plan_query(
        "Post(group: $g, sort: $s) { blogId nComments }",
        {"g": {"by": ["blogId"], "agg": {"nComments": {"$count": "*"}}}, "s": {"nComments": -1}},
        ctx)
    assert {"$sort": {"nComments": -1}} in plan["commands"][0]["pipeline"]
