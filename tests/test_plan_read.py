"""Read plans (plan_query, plan_query_one): the choice of mode and the commands of each, the
context gates and read rights, the row restrictions merged into the condition, dependency
injection, and two-phase order restoration. Representative plans run on mongomock."""

import copy

import pytest

import quillet_py
from plan_support import (  # noqa: F401
    ADMIN, GUEST, READER, STAFF, db, ids_of, make_registry, reg, run_plan, t2q,
)

NO_CONTEXT = ("ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文"
              "（内部调用请传 {\"internal\": true}）")
T2Q_NO_CONTEXT = "ERR_TEXT2QUERY:text2query 档必须携带用户上下文"
NO_READ = "ERR_PERMISSION:无访问权限"


def ops(stages):
    return [next(iter(s)) for s in stages]


def refusal(call, *args, **kwargs):
    with pytest.raises(RuntimeError) as e:
        call(*args, **kwargs)
    return str(e.value)


# ---- modes ---------------------------------------------------------------------------------------

def test_single_match_is_a_find(reg, db):
    plan = reg.plan_query("Author(condition: $c) { name }", {"c": {"age": {"$gte": 40}}})
    assert plan["mode"] == "find" and plan["sort"] is None
    (cmd,) = plan["commands"]
    assert cmd["kind"] == "find"
    assert cmd["filter"] == {"age": {"$gte": 40}}
    assert cmd["projection"] == {"_id": 1, "name": 1}
    assert sorted(ids_of(run_plan(db, reg, plan))) == ["a1", "a3"]


def test_paging_without_relations_is_one_aggregation(reg, db):
    plan = reg.plan_query("Author(condition: $c, sort: $s, limit: $l) { name }",
                          {"c": {"age": {"$gte": 30}}, "s": {"age": 1}, "l": 2})
    assert plan["mode"] == "aggregate" and plan["sort"] is None
    (cmd,) = plan["commands"]
    assert ops(cmd["pipeline"]) == ["$match", "$sort", "$limit", "$project"]
    assert cmd["pipeline"][-1] == {"$project": {"_id": 1, "name": 1}}
    assert ids_of(run_plan(db, reg, plan)) == ["a2", "a1"]


def test_relation_with_paging_is_two_phase(reg, db):
    plan = reg.plan_query("Book(condition: $c, sort: $s, skip: $k, limit: $l) "
                          "{ title author { name } }",
                          {"c": {"score": {"$gt": 1}}, "s": {"score": -1}, "k": 1, "l": 2}, STAFF)
    assert plan["mode"] == "two_phase"
    phase1, phase2 = plan["commands"]
    assert phase1["pipeline"] == [
        {"$match": {"score": {"$gt": 1}}}, {"$sort": {"score": -1}}, {"$skip": 1},
        {"$limit": 2}, {"$project": {"_id": 1}},
    ]
    assert phase2["pipeline"][0] == {"$match": {"_id": {"$in": "{{phase1.ids}}"}}}
    assert ops(phase2["pipeline"]) == ["$match", "$lookup", "$unwind", "$project"]
    assert plan["sort"] == {"$sort": {"score": -1}}
    docs = run_plan(db, reg, plan)
    assert ids_of(docs) == ["b3", "b1"]
    assert [d["author"]["name"] for d in docs] == ["Ann", "Ann"]


def test_two_phase_without_sort_has_null_sort(reg):
    plan = reg.plan_query("Book(limit: $l) { title author { name } }", {"l": 2}, STAFF)
    assert plan["mode"] == "two_phase" and plan["sort"] is None
    assert ops(plan["commands"][0]["pipeline"]) == ["$limit", "$project"]


def test_sort_on_a_related_field_stays_one_aggregation(reg, db):
    plan = reg.plan_query("Book(sort: $s, limit: $l) { title author { name } }",
                          {"s": {"author.name": -1, "score": 1}, "l": 3}, STAFF)
    assert plan["mode"] == "aggregate" and plan["sort"] is None
    assert ids_of(run_plan(db, reg, plan)) == ["b4", "b5", "b2"]


def test_aggregate_columns_alone_page_once(reg, db):
    # The builder pages before the aggregate-column lookups; phase one must not page twice.
    plan = reg.plan_query("Author(sort: $s, skip: $k, limit: $l) { name bookCount }",
                          {"s": {"age": 1}, "k": 1, "l": 2})
    assert plan["mode"] == "two_phase"
    assert plan["commands"][0]["pipeline"] == [
        {"$sort": {"age": 1}}, {"$skip": 1}, {"$limit": 2}, {"$project": {"_id": 1}},
    ]
    docs = run_plan(db, reg, plan)
    assert [(d["_id"], d["bookCount"]) for d in docs] == [("a2", 2), ("a1", 2)]


def test_text2query_always_limits_so_never_finds(t2q):
    plan = t2q.plan_query("Author(condition: $c) { name }", {"c": {"age": 1}}, STAFF)
    assert plan["mode"] == "aggregate"
    assert {"$limit": 1000} in plan["commands"][0]["pipeline"]
    rel = t2q.plan_query("Author { name bio { text } }", {}, STAFF)
    assert rel["mode"] == "two_phase"


def test_predicate_lookups_alone_never_make_two_phase(reg, db):
    plan = reg.plan_query("Author(condition: $c, limit: $l) { name }",
                          {"c": {"books": {"$count": {"$gt": 1}}}, "l": 5})
    assert plan["mode"] == "aggregate"
    assert ops(plan["commands"][0]["pipeline"])[0] == "$lookup"
    assert sorted(ids_of(run_plan(db, reg, plan))) == ["a1", "a2"]


def test_predicate_lookups_stay_in_phase_one(reg, db):
    plan = reg.plan_query("Author(condition: $c, sort: $s, limit: $l) { name bio { text } }",
                          {"c": {"books": {"$count": {"$gt": 1}}}, "s": {"age": 1}, "l": 5})
    assert plan["mode"] == "two_phase"
    phase1, phase2 = plan["commands"]
    assert ops(phase1["pipeline"]) == ["$lookup", "$match", "$sort", "$limit", "$project"]
    assert phase1["pipeline"][0]["$lookup"]["as"].startswith("__rp")
    assert ops(phase2["pipeline"]) == ["$match", "$lookup", "$unwind", "$project"]
    assert phase2["pipeline"][1]["$lookup"]["as"] == "bio"
    docs = run_plan(db, reg, plan)
    assert ids_of(docs) == ["a2", "a1"]
    assert docs[1]["bio"]["text"] == "bio of a1"


def test_group_query_has_no_projection_and_no_postprocess(reg):
    plan = reg.plan_query("Author(group: $g, limit: $l) { age n }",
                          {"g": {"by": ["age"], "agg": {"n": {"$count": "*"}}}, "l": 3})
    assert plan["mode"] == "aggregate" and plan["postprocess"] is None
    stages = plan["commands"][0]["pipeline"]
    assert "$group" in ops(stages)


def test_group_query_on_a_model_with_async_columns_injects_nothing(reg, db):
    # Note's asynchronous column depends on `body` and the author: a group query must not have
    # them added to its selection, which may hold only group keys and aggregates.
    db["Note"].insert_many([{"_id": "n1", "title": "a", "body": "x"},
                            {"_id": "n2", "title": "a", "body": "y"},
                            {"_id": "n3", "title": "b", "body": "z"}])
    plan = reg.plan_query("Note(group: $g, sort: $s) { title n }",
                          {"g": {"by": ["title"], "agg": {"n": {"$count": "*"}}},
                           "s": {"title": 1}})
    assert plan["postprocess"] is None
    assert "$lookup" not in ops(plan["commands"][0]["pipeline"])
    assert run_plan(db, reg, plan) == [{"n": 2, "title": "a"}, {"n": 1, "title": "b"}]


def test_pipeline_pass_through(reg, db):
    plan = reg.plan_query("Author(pipeline: $p, limit: $l) { name }",
                          {"p": [{"$match": {"age": {"$lt": 45}}}, {"$sort": {"age": -1}}],
                           "l": 2})
    assert plan["mode"] == "aggregate" and plan["postprocess"] is None
    assert plan["commands"][0]["pipeline"][-1] == {"$project": {"_id": 1, "name": 1}}
    assert ids_of(run_plan(db, reg, plan)) == ["a1", "a2"]
    # A single $match stays an aggregation: pass-through is never a find.
    single = reg.plan_query("Author(pipeline: $p) { name }", {"p": [{"$match": {"age": 1}}]})
    assert single["mode"] == "aggregate"


@pytest.mark.parametrize("stage", [{"$out": "x"}, {"$merge": {"into": "x"}}])
def test_pass_through_write_stages_are_refused(reg, stage):
    msg = refusal(reg.plan_query, "Author(pipeline: $p) { name }", {"p": [stage]})
    assert msg.startswith("聚合阶段 " + next(iter(stage)))


@pytest.mark.parametrize("value", [3, "text", {"$match": {}}, None])
def test_pipeline_that_is_no_array_is_ignored(reg, value):
    plan = reg.plan_query("Note(pipeline: $p) { title }", {"p": value}, GUEST)
    plain = reg.plan_query("Note { title }", {}, GUEST)
    assert plan["commands"] == plain["commands"]
    assert plan["postprocess"]["inject"] == plain["postprocess"]["inject"] is not None


# ---- plan_query_one --------------------------------------------------------------------------

def test_query_one_limits_to_one(reg, db):
    plan = reg.plan_query_one("Author(sort: $s) { name }", {"s": {"age": -1}})
    assert plan["postprocess"]["ast"]["params"]["limit"] == "@__core_one_limit__"
    assert {"$limit": 1} in plan["commands"][0]["pipeline"]
    assert ids_of(run_plan(db, reg, plan)) == ["a3"]


@pytest.mark.parametrize("gql, params", [
    ("Author(limit: $l) { name }", {"l": 3}),
    ("Author(limit: $missing) { name }", {}),
    ("Author(pipeline: $p) { name }", {"p": [{"$match": {"age": 1}}]}),
])
def test_query_one_keeps_an_explicit_limit_or_pass_through(reg, gql, params):
    plan = reg.plan_query_one(gql, params)
    assert "__core_one_limit__" not in str(plan)
    assert {"$limit": 1} not in plan["commands"][0].get("pipeline", [])


def test_query_one_docstring_and_signatures():
    R = quillet_py.Registry
    assert R.plan_query_one.__doc__.endswith("queryOne 计划：未显式 `$limit` 时强制下推 `$limit(1)`")
    assert R.plan_query.__text_signature__ == "($self, gql, params=None, ctx=None, route_override=None)"
    assert R.plan_query_one.__text_signature__ == R.plan_query.__text_signature__
    assert R.restore_sort_order.__text_signature__ == "($self, items, ids, sort=None)"
    assert R.restore_sort_order.__doc__.endswith("两阶段查询后按阶段一 `_id` 顺序重排，返回 `{items}`")
    assert R.sorts_by_relation.__text_signature__ == "($self, sort=None)"


# ---- gates and rights ------------------------------------------------------------------------

def test_context_gates_come_before_the_model_lookup():
    reg = make_registry()
    reg.set_require_context(True)
    assert refusal(reg.plan_query, "Nope { a }") == NO_CONTEXT
    assert reg.plan_query("Author { name }", ctx={})["mode"] == "aggregate"
    t2q = make_registry("text2query")
    assert refusal(t2q.plan_query_one, "Nope { a }") == T2Q_NO_CONTEXT


def test_without_context_only_rbac_runs(reg):
    plan = reg.plan_query("Author { name secrets { x } }")
    assert plan["mode"] == "aggregate"
    assert "createdBy" not in str(reg.plan_query("Book { title }"))


@pytest.mark.parametrize("gql, ctx, message", [
    ("Secret { x }", GUEST, NO_READ),
    ("Author { name hidden { text } }", GUEST, NO_READ),
    ("Author { name secrets { x } }", GUEST, NO_READ),
    ("Book { title author { secrets { x } } }", STAFF, NO_READ),
    ("Author { name bio { text } }", {"role": "blocked"}, "ERR_PERMISSION:RBAC:角色对 [Bio] 无 [read] 权限"),
    ("Bio { text }", {"role": "blocked"}, "ERR_PERMISSION:RBAC:角色对 [Bio] 无 [read] 权限"),
])
def test_read_rights_of_model_and_relations(reg, gql, ctx, message):
    assert refusal(reg.plan_query, gql, {}, ctx) == message


def test_rights_pass_for_permitted_callers(reg):
    assert reg.plan_query("Author { name hidden { text } secrets { x } }", {}, ADMIN)
    # An object field selected like a relation is not a relation: nothing to check.
    plan = reg.plan_query("Author { address { city } }", {}, GUEST)
    assert plan["postprocess"]["ast"]["fields"] == ["address.city"]


# ---- row restrictions ------------------------------------------------------------------------

def test_owner_condition_for_creator_only_readers(reg, db):
    plan = reg.plan_query("Book { title }", {}, GUEST)
    assert plan["postprocess"]["ast"]["params"] == {"condition": "@__core_owner__"}
    assert plan["mode"] == "find"
    assert plan["commands"][0]["filter"] == {"createdBy": "u1"}
    assert sorted(ids_of(run_plan(db, reg, plan))) == ["b1", "b2", "b4"]
    # Staff is listed beside "creator": no owner condition.
    assert "createdBy" not in str(reg.plan_query("Book { title }", {}, STAFF)["commands"])


def test_owner_condition_joins_a_truthy_condition(reg, db):
    params = {"c": {"score": {"$gt": 4}}}
    kept = copy.deepcopy(params)
    plan = reg.plan_query("Book(condition: $c) { title }", params, GUEST)
    assert plan["commands"][0]["filter"] == {"$and": [{"score": {"$gt": 4}},
                                                      {"createdBy": "u1"}]}
    assert params == kept
    assert sorted(ids_of(run_plan(db, reg, plan))) == ["b1", "b2"]


@pytest.mark.parametrize("ctx", [{"role": "guest"}, {"role": "guest", "userId": ""}])
def test_creator_only_reader_without_user_id_sees_nothing(reg, db, ctx):
    # b5 has an empty createdBy: an anonymous reader must not be taken for its creator.
    plan = reg.plan_query("Book { title }", {}, ctx)
    assert plan["commands"][0]["filter"] == {"__rbac_impossible__": True}
    assert run_plan(db, reg, plan) == []


def test_rbac_row_condition_after_owner_condition(reg, db):
    plan = reg.plan_query("Book(condition: $c) { title }", {"c": {"score": {"$gt": 2}}}, READER)
    assert plan["commands"][0]["filter"] == {"$and": [
        {"$and": [{"score": {"$gt": 2}}, {"createdBy": "u1"}]}, {"status": "published"}]}
    assert ids_of(run_plan(db, reg, plan)) == ["b1"]
    plan = reg.plan_query("Book { title }", {}, READER)
    assert ids_of(run_plan(db, reg, plan)) == ["b1", "b4"]


@pytest.mark.parametrize("params", [{"c": {}}, {"c": None}, {}])
def test_empty_condition_entry_is_dropped_without_restrictions(reg, params):
    kept = copy.deepcopy(params)
    plan = reg.plan_query("Author(condition: $c) { name }", params, STAFF)
    assert ops(plan["commands"][0]["pipeline"]) == ["$project"]
    assert plan["postprocess"]["ast"]["params"] == {"condition": "$c"}
    assert params == kept


def test_empty_condition_entry_takes_the_restriction(reg):
    plan = reg.plan_query("Book(condition: $c) { title }", {"c": None}, GUEST)
    assert plan["commands"][0]["filter"] == {"createdBy": "u1"}


# ---- dependency injection --------------------------------------------------------------------

def test_postprocess_records_injection(reg):
    plan = reg.plan_query("Note { title summary }", {}, STAFF)
    pp = plan["postprocess"]
    assert pp["inject"] == {"inject": {"fields": ["body"],
                                       "relations": {"author": "__all__"}}}
    assert pp["ast"]["fields"] == ["title", "summary", "body"]
    assert pp["ast"]["relations"]["author"]["fields"] == ["name"]
    # A relation the query selects is only widened, and only by what it lacks.
    widened = reg.plan_query("Note { title author { age } summary }", {}, STAFF)["postprocess"]
    assert widened["inject"]["inject"]["relations"] == {"author": ["name"]}
    assert reg.plan_query("Author { name }")["postprocess"]["inject"] is None


def test_plan_runs_through_the_finalize_stages(reg, db):
    db["Note"].insert_one({"_id": "n1", "title": "x", "body": "long", "authorId": "a1"})
    plan = reg.plan_query("Note { title summary }", {}, STAFF)
    items = run_plan(db, reg, plan)
    prepared = reg.prepare_query(plan["postprocess"], items, STAFF)
    assert prepared["fnRefs"] == ["summary"]
    assert prepared["items"][0]["author"]["name"] == "Ann"
    stripped = reg.strip_query(plan["postprocess"], prepared["items"], STAFF)["items"]
    assert "body" not in stripped[0] and "author" not in stripped[0]


# ---- arguments -------------------------------------------------------------------------------

def test_argument_kinds(reg):
    with pytest.raises(TypeError, match="gql"):
        reg.plan_query(3)
    assert reg.plan_query("Author { name }", [1, 2])["mode"] == "aggregate"
    with pytest.raises(TypeError, match="argument 'ctx' must be dict or None, not str"):
        reg.plan_query("Author { name }", ctx="not an object")
    with pytest.raises(TypeError):
        reg.plan_query("Author { name }", {"x": {1}})


from convert_support import SURROGATE, refused_at  # noqa: E402


@pytest.mark.parametrize("call, error", [
    # plan_query and plan_query_one convert params, ctx, then route_override.
    (lambda r: r.plan_query("Author { name }", {1}, SURROGATE), TypeError),
    (lambda r: r.plan_query_one("Author { name }", SURROGATE, {1}), "params"),
    (lambda r: r.plan_query("Author { name }", {}, {1}, SURROGATE), TypeError),
    (lambda r: r.plan_query_one("Author { name }", {}, {"userId": SURROGATE}, {1}),
     'ctx["userId"]'),
    # restore_sort_order converts items, ids, then sort.
    (lambda r: r.restore_sort_order({1}, SURROGATE), TypeError),
    (lambda r: r.restore_sort_order([], SURROGATE, {1}), "ids"),
])
def test_argument_conversion_order(reg, call, error):
    with refused_at(error):
        call(reg)


# ---- restore_sort_order / sorts_by_relation -------------------------------------------------

def items(*ids):
    return [{"_id": i, "n": k} for k, i in enumerate(ids)]


@pytest.mark.parametrize("given, ids, sort, expected", [
    (items("c", "a", "b"), ["a", "b", "c"], {"$sort": {"x": 1}}, ["a", "b", "c"]),
    (items("c", "a", "b"), ["a", "b", "c"], None, ["c", "a", "b"]),
    (items("c", "a", "b"), ["b"], {"$sort": {}}, ["c", "a", "b"]),
    (items("x", "b", "y", "a"), ["a", "b"], False, ["a", "b", "x", "y"]),
    (items({"$oid": "a"}, "b"), ["b", "a"], {}, ["b", {"$oid": "a"}]),
    (items("a", "b"), [{"$oid": "b"}, "a"], {}, ["b", "a"]),
    (items(1, 2), [2, 1], {}, [2, 1]),
    (items("a", "b", "a"), ["b", "a", "b"], {}, ["b", "a", "a"]),
])
def test_restore_sort_order(reg, given, ids, sort, expected):
    out = reg.restore_sort_order(given, ids, sort) if sort is not None else \
        reg.restore_sort_order(given, ids)
    assert [d["_id"] for d in out["items"]] == expected
    if len(expected) == 3 and expected.count("a") == 2:
        assert [d["n"] for d in out["items"]][1:] == [0, 2]


def test_restore_sort_order_odd_items(reg):
    mixed = [7, {"n": 1}, {"_id": "a"}, {"_id": None}]
    out = reg.restore_sort_order(mixed, ["a", None], {})["items"]
    assert out == [{"_id": "a"}, 7, {"n": 1}, {"_id": None}]
    assert reg.restore_sort_order({"_id": "a"}, ["a", "b"], {}) == {"items": []}
    assert reg.restore_sort_order([{"_id": "a"}], "ab", {}) == {"items": [{"_id": "a"}]}
    with pytest.raises(TypeError):
        reg.restore_sort_order([], [], {1})


@pytest.mark.parametrize("sort, expected", [
    ({"$sort": {"author.name": 1}}, True),
    ({"$sort": {"score": -1, "a.b": 1}}, True),
    ({"$sort": {"score": -1}}, False),
    ({"$sort": {}}, False),
    ({"$sort": "a.b"}, False),
    ({"author.name": 1}, False),
    ("a.b", False),
    (None, False),
])
def test_sorts_by_relation(reg, sort, expected):
    assert reg.sorts_by_relation(sort) is expected


def test_sorts_by_relation_needs_no_argument(reg):
    assert reg.sorts_by_relation() is False
