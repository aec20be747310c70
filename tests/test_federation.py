"""Federated reads: one GQL query over models on several data sources is planned as one fetch unit
per place the rows live, the host runs every unit on its own source, and the merge joins the
results in memory into the nested documents the query asked for."""

import copy
import json
import sqlite3

import pytest

from differential import finish_read
from pipeline_support import fill_ids, new_db, registry_of, run_pipeline

# Authors and badges live in "people", posts in "content", comments in "talk". Badge stays with
# its author (same source and namespace); posts and comments are split off.
MODELS = [
    {
        "name": "Author",
        "datasource": "people",
        "timestamps": False,
        "fields": {"name": "string", "badgeId": "string", "secret": {"type": "string", "read": ["hr"]}},
        "relations": {
            "posts": {"model": "Post", "foreignField": "authorId"},
            "badge": {"model": "Badge", "type": "one", "localField": "badgeId",
                      "foreignField": "_id"},
            "fans": {"model": "Fan", "type": "manyToMany", "foreignField": "authorId"},
        },
    },
    {"name": "Badge", "datasource": "people", "timestamps": False, "fields": {"label": "string"}},
    {
        "name": "Post",
        "collection": "posts",
        "datasource": "content",
        "timestamps": False,
        "read": ["staff", "creator"],
        "fields": {"title": "string", "authorId": "string", "score": "int"},
        "relations": {
            "comments": {"model": "Comment", "foreignField": "postId"},
            "author": {"model": "Author", "type": "one", "localField": "authorId",
                       "foreignField": "_id"},
        },
    },
    {
        "name": "Comment",
        "datasource": "talk",
        "timestamps": False,
        "read": ["staff", "guest"],
        "fields": {"text": "string", "postId": "string"},
    },
    {"name": "Fan", "datasource": "talk", "timestamps": False, "fields": {"authorId": "string"}},
    # One source, two databases.
    {"name": "Shop", "datasource": "main", "namespace": "tenant_a", "timestamps": False,
     "fields": {"title": "string"},
     "relations": {"items": {"model": "Item", "foreignField": "shopId"}}},
    {"name": "Item", "datasource": "main", "namespace": "tenant_b", "timestamps": False,
     "fields": {"sku": "string", "shopId": "string"}},
]

STAFF = {"role": "staff", "userId": "u1"}
GUEST = {"role": "guest", "userId": "u1"}

TREE = "Author { name posts { title comments { text } } }"


def make_registry(profile="standard"):
    return registry_of(MODELS, profile=profile)


@pytest.fixture
def reg():
    return make_registry()


def keys(plan):
    return [s["key"] for s in plan["sources"]]


def unit(plan, model):
    (found,) = [s for s in plan["sources"] if s["model"] == model]
    return found


# ---- planning -----------------------------------------------------------------------------------


@pytest.mark.parametrize("gql, params", [
    ("Author { name }", None),
    ("Author(limit: $n) { name badge { label } }", {"n": 5}),
    ("Author(sort: $s, limit: $n) { name badge { label } }", {"s": {"name": 1}, "n": 5}),
])
def test_single_source_plan_is_the_plain_read(reg, gql, params):
    plan = reg.plan_federated(gql, params)
    read = reg.plan_query(gql, params)
    assert plan == {
        "v": 2, "kind": "federated", "root": "Author",
        "sources": [{"key": "0", "source": "people", "namespace": None, "model": "Author",
                     "mode": read["mode"], "commands": read["commands"], "sort": read["sort"]}],
        "join": {"type": "hash", "edges": []},
        "postprocess": read["postprocess"],
        "degraded": [],
        "maxRowsPerSource": 100000,
    }


def test_units_follow_depth_and_edges_path_length(reg):
    plan = reg.plan_federated(TREE)
    # Comments are routed first (key "1") but planned after the posts that contain them.
    assert keys(plan) == ["0", "2", "1"]
    assert [(s["model"], s["source"]) for s in plan["sources"]] == [
        ("Author", "people"), ("Post", "content"), ("Comment", "talk")]
    assert plan["join"]["edges"] == [
        {"parent": "Author", "rel": "posts", "local": "_id", "foreign": "authorId",
         "cardinality": "many", "path": [], "key": "2", "limit": None, "localArray": False,
         "stripLocal": False, "stripForeign": True},
        {"parent": "Post", "rel": "comments", "local": "_id", "foreign": "postId",
         "cardinality": "many", "path": ["posts"], "key": "1", "limit": None,
         "localArray": False, "stripLocal": False, "stripForeign": True},
    ]
    # Each unit is the plain read of its own model, with the foreign join key added to its
    # selection.
    post = unit(plan, "Post")
    read = reg.plan_query("Post { title authorId }")
    assert (post["mode"], post["commands"]) == (read["mode"], read["commands"])
    assert read["commands"][0]["source"] == "content"
    assert unit(plan, "Comment")["commands"] == reg.plan_query("Comment { text postId }")["commands"]
    # The postprocess value describes the whole query, split relations included.
    posts = plan["postprocess"]["ast"]["relations"]["posts"]
    assert posts["fields"] == ["title"] and list(posts["relations"]) == ["comments"]


@pytest.mark.parametrize("ds_config, split", [
    (None, True),
    ({"sources": {"main": "mongo"}}, True),
    ({"sources": {"main": "mysql"}}, False),
])
def test_namespaces_split_unless_the_source_is_sql(reg, ds_config, split):
    plan = reg.plan_federated("Shop { title items { sku } }", None, None, ds_config)
    assert len(plan["sources"]) == (2 if split else 1)
    if split:
        assert plan["sources"][1]["namespace"] == "tenant_b"
        assert plan["sources"][0]["namespace"] == "tenant_a"


def test_context_gates_and_read_rights(reg):
    # Without a context nothing but RBAC is checked: Post's read rule does not apply.
    assert len(reg.plan_federated(TREE)["sources"]) == 3
    # Rights are checked before routing, so a relation served by another unit counts too.
    with pytest.raises(RuntimeError, match="^ERR_PERMISSION:无访问权限$"):
        reg.plan_federated(TREE, None, {"role": "guest_only_comments"})
    assert reg.plan_federated(TREE, None, STAFF)["degraded"] == []

    reg.set_require_context(True)
    with pytest.raises(RuntimeError, match="^ERR_NO_CONTEXT:require_context 已开启"):
        reg.plan_federated("Nope { x }")
    reg.set_require_context(False)

    t2q = make_registry("text2query")
    with pytest.raises(RuntimeError, match="^ERR_TEXT2QUERY:text2query 档必须携带用户上下文$"):
        t2q.plan_federated(TREE)
    assert t2q.plan_federated(TREE, None, STAFF)["maxRowsPerSource"] == 10000


def test_each_unit_is_limited_to_what_the_caller_may_read(reg):
    reg.set_rbac({"mode": "overlay", "grants": [
        {"role": "guest", "model": "Comment", "actions": ["read"], "condition": {"text": "ok"}}]})
    # Guests read posts through the creator entry only: the Post unit gets the owner condition,
    # the Comment unit its RBAC row condition.
    plan = reg.plan_federated("Author { name posts { title comments { text } } }", None, GUEST)
    for model, gql, marker in [("Post", "Post { title authorId }", '"createdBy": "u1"'),
                               ("Comment", "Comment { text postId }", '"text": "ok"')]:
        commands = unit(plan, model)["commands"]
        assert commands == reg.plan_query(gql, None, GUEST)["commands"]
        assert marker in json.dumps(commands)
    assert "createdBy" not in json.dumps(unit(plan, "Author")["commands"])


def test_root_condition_merge_is_shared_with_units_naming_the_same_parameter(reg):
    params = {"c": {"title": "x"}}
    before = copy.deepcopy(params)
    plan = reg.plan_federated("Post(condition: $c) { title author(condition: $c) { name } }",
                              params, GUEST)
    merged = {"$and": [{"title": "x"}, {"createdBy": "u1"}]}
    assert unit(plan, "Post")["commands"][0]["filter"] == merged
    assert unit(plan, "Author")["commands"][0]["filter"] == merged
    assert params == before
    # Without a condition of its own the root gets the synthetic one, as a plain read does.
    plan = reg.plan_federated("Post { title author { name } }", None, GUEST)
    assert plan["postprocess"]["ast"]["params"] == {"condition": "@__core_owner__"}
    assert plan["sources"][0]["commands"] == reg.plan_query("Post { title authorId }", None,
                                                            GUEST)["commands"]


@pytest.mark.parametrize("ctx, root_filter", [
    (GUEST, {"createdBy": "u1"}),
    # A creator-only reader without a user id must not be taken for the creator of documents
    # whose createdBy is empty.
    ({"role": "guest"}, {"__rbac_impossible__": True}),
    ({"role": "guest", "userId": ""}, {"__rbac_impossible__": True}),
])
def test_root_row_restriction_is_that_of_the_plain_read(reg, ctx, root_filter):
    plan = reg.plan_federated("Post { title author { name } }", None, ctx)
    commands = plan["sources"][0]["commands"]
    assert commands == reg.plan_query("Post { title authorId }", None, ctx)["commands"]
    assert commands[0]["filter"] == root_filter


def test_user_pipeline_only_on_one_source(reg):
    params = {"p": [{"$match": {"name": "a"}}]}
    plan = reg.plan_federated("Author(pipeline: $p) { name }", params)
    assert plan["sources"][0]["mode"] == "aggregate"
    assert plan["postprocess"] is None
    with pytest.raises(RuntimeError, match="^联邦查询不支持用户 \\$pipeline（无法跨源下推）$"):
        reg.plan_federated("Author(pipeline: $p) { name posts { title } }", params)


def test_cross_source_paging_and_sort_are_reported(reg):
    plan = reg.plan_federated(
        "Author(sort: $s) { name posts(limit: $n, skip: $none) { title } }",
        {"s": {"posts.score": -1, "name": 1}, "n": 10, "none": None})
    assert [(d["code"], d["message"]) for d in plan["degraded"]] == [
        ("crossSourceChildPaging", "跨源关系 Author.posts 的 $limit 无法按父下推"),
        ("crossSourceSort", "跨源排序无法下推: posts.score"),
    ]
    assert all(d["layer"] == "federation" for d in plan["degraded"])
    # The unit keeps the limit for its whole fetch.
    stages = unit(plan, "Post")["commands"][0]["pipeline"]
    assert {"$limit": 10} in stages


def cross_predicate(owner_rel):
    return (f"^联邦查询不支持跨源关系谓词 {owner_rel}"
            "（无法跨源下推：请先在该关系所在的源查出 id，再按 id 过滤）$")


CHAIN = [
    {"name": "X", "datasource": "s1", "timestamps": False, "fields": {"v": "int"},
     "relations": {"ys": {"model": "Y", "foreignField": "xId"}}},
    {"name": "Y", "datasource": "s1", "timestamps": False, "fields": {"xId": "string"},
     "relations": {"zs": {"model": "Z", "foreignField": "yId"}}},
    {"name": "Z", "datasource": "s2", "timestamps": False, "fields": {"yId": "string", "v": "int"}},
]


@pytest.mark.parametrize("models, gql, cond, owner_rel", [
    # On the root, whether or not the relation is selected.
    (MODELS, "Author(condition: $c) { name }", {"posts": {"$count": {"$gt": 1}}}, "Author.posts"),
    (MODELS, "Author(condition: $c) { name posts { title } }",
     {"$or": [{"name": "x"}, {"$not": {"posts": {"title": "t"}}}]}, "Author.posts"),
    # On a relation served by another unit.
    (MODELS, "Author { name posts(condition: $c) { title } }",
     {"comments": {"$exists": True}}, "Post.comments"),
    # Through a "relation.field" key of a predicate on a relation that stays.
    (CHAIN, "X(condition: $c) { v }", {"ys": {"$filter": {"zs.v": 1}, "$exists": True}}, "Y.zs"),
])
def test_relation_predicates_across_sources_are_refused(models, gql, cond, owner_rel):
    reg = registry_of(models)
    with pytest.raises(RuntimeError, match=cross_predicate(owner_rel)):
        reg.plan_federated(gql, {"c": cond})


AGG_MODELS = [
    {"name": "A", "datasource": "s1", "timestamps": False, "fields": {"name": "string"},
     "relations": {"bs": {"model": "B", "foreignField": "aId"},
                   "cs": {"model": "C", "foreignField": "aId"}},
     "computes": {"nb": {"agg": {"$count": "bs"}}, "nc": {"agg": {"$count": "cs"}}}},
    {"name": "B", "datasource": "s2", "timestamps": False, "fields": {"aId": "string"}},
    {"name": "C", "datasource": "s1", "timestamps": False, "fields": {"aId": "string"}},
]


def test_aggregate_columns_over_another_source_are_refused():
    reg = registry_of(AGG_MODELS)
    with pytest.raises(RuntimeError, match="^联邦查询不支持跨源聚合计算列 A.nb（关系 bs 的数据在其他"
                                           "数据源，无法跨源下推）$"):
        reg.plan_federated("A { name nb }")
    # Over a relation on the same source the column is computed in the root's pipeline.
    (root,) = reg.plan_federated("A { name nc }")["sources"]
    assert '"as": "_nc"' in json.dumps(root["commands"])


def test_relation_predicates_on_the_same_source_are_planned(reg, sources):
    plan = reg.plan_federated("Author(condition: $c) { name posts { title } }",
                              {"c": {"badge": {"$exists": True}}})
    assert "__rp" in json.dumps(plan["sources"][0]["commands"])
    merged = run_federated(reg, sources, "Author(condition: $c) { name }",
                           {"c": {"badge": {"label": "gold"}}})
    assert [d["name"] for d in merged] == ["Ann"]


@pytest.mark.parametrize("gql, ds_config, message", [
    ("Author { name", None, "^ERR_GQL_PARSE:"),
    # The configuration is read before the query is parsed.
    ("Author { name", {"sources": {"people": 1}}, "^数据源 people 的 kind 必须是字符串$"),
    ("Nope { x }", None, "^Schema 未注册: Nope$"),
    (TREE, {"sources": {"people": "oracle"}}, "^不支持的后端: oracle$"),
    (TREE, {"sources": {"people": 1}}, "^数据源 people 的 kind 必须是字符串$"),
    ("Author { fans { authorId } }", None,
     '^跨源关系 Author.fans 的 cardinality 非法（须为 one/many，实际 "manyToMany"）$'),
])
def test_planning_failures(reg, gql, ds_config, message):
    with pytest.raises(RuntimeError, match=message):
        reg.plan_federated(gql, None, None, ds_config)


def test_arguments_are_checked_in_the_binding(reg):
    with pytest.raises(TypeError, match="gql"):
        reg.plan_federated(1)
    # A params value that is no object reads as none.
    assert reg.plan_federated("Author { name }", [1, 2]) == reg.plan_federated("Author { name }")
    with pytest.raises(TypeError):
        reg.plan_federated("Author { name }", None, None, {"sources": object()})


# ---- merge, end to end --------------------------------------------------------------------------

DATA = {
    "people": {
        "Author": [{"_id": "a1", "name": "Ann", "badgeId": "b1"},
                   {"_id": "a2", "name": "Bo", "badgeId": None},
                   {"_id": "a3", "name": "Cy"}],
        "Badge": [{"_id": "b1", "label": "gold"}],
    },
    "content": {
        "posts": [{"_id": "p1", "title": "one", "authorId": "a1", "score": 1},
                  {"_id": "p2", "title": "two", "authorId": "a1", "score": 3},
                  {"_id": "p3", "title": "three", "authorId": "a2", "score": 2}],
    },
    "talk": {
        "Comment": [{"_id": "c1", "text": "hi", "postId": "p2"},
                    {"_id": "c2", "text": "yo", "postId": "p2"},
                    {"_id": "c3", "text": "ok", "postId": "p3"}],
    },
}


@pytest.fixture
def sources():
    dbs = {}
    for source, collections in DATA.items():
        db = dbs[source] = new_db()
        for name, docs in collections.items():
            db[name].insert_many(copy.deepcopy(docs))
    return dbs


def run_unit(reg, db, entry):
    """What a MongoDB host does with one unit's commands."""
    commands = entry["commands"]
    if entry["mode"] == "find":
        (cmd,) = commands
        return list(db[cmd["collection"]].find(cmd["filter"], cmd["projection"]))
    if entry["mode"] == "aggregate":
        (cmd,) = commands
        return run_pipeline(db, cmd["collection"], cmd["pipeline"])
    first, second = commands
    ids = [d["_id"] for d in run_pipeline(db, first["collection"], first["pipeline"])]
    docs = run_pipeline(db, second["collection"], fill_ids(second["pipeline"], ids))
    return reg.restore_sort_order(docs, ids, entry["sort"])


def run_federated(reg, dbs, gql, params=None, ctx=None):
    plan = reg.plan_federated(gql, params, ctx)
    results = [run_unit(reg, dbs[entry["source"]], entry) for entry in plan["sources"]]
    return reg.merge_federated(plan, results)


def test_merge_nests_every_unit_under_its_parents(reg, sources):
    merged = run_federated(
        reg, sources,
        "Author(sort: $s) { name badge { label } posts(sort: $ps) { title comments { text } } }",
        {"s": {"name": 1}, "ps": {"score": -1}})
    # The join keys the query did not select are fetched for the join, then taken out.
    assert merged == [
        {"_id": "a1", "name": "Ann", "badge": {"_id": "b1", "label": "gold"}, "posts": [
            {"_id": "p2", "title": "two",
             "comments": [{"_id": "c1", "text": "hi"}, {"_id": "c2", "text": "yo"}]},
            {"_id": "p1", "title": "one", "comments": []}]},
        # An unmatched "one" lookup is unwound away, as on a plain read.
        {"_id": "a2", "name": "Bo", "posts": [
            {"_id": "p3", "title": "three", "comments": [{"_id": "c3", "text": "ok"}]}]},
        {"_id": "a3", "name": "Cy", "posts": []},
    ]


def test_merge_attaches_one_relations_to_a_selection_without_fields(reg, sources):
    # No plain field selected: the posts are read as `_id` and the join key, not whole, and the
    # key goes again after the join.
    merged = run_federated(reg, sources, "Post { author { name } }", None, STAFF)
    by_id = {d["_id"]: d for d in merged}
    assert by_id["p1"] == {"_id": "p1", "author": {"_id": "a1", "name": "Ann"}}
    assert by_id["p3"]["author"] == {"_id": "a2", "name": "Bo"}


def top_limits(entry):
    return [st["$limit"] for c in entry["commands"] for st in c["pipeline"] if "$limit" in st]


UNIT_CAP_NOTE = ("crossSourceUnitCap",
                 "跨源关系 Author.posts 的取数单元最多取 10000 行，超出部分的关联行会被截断")


@pytest.mark.parametrize("gql, params, per_parent, per_author", [
    # The relation's limit caps each author's posts, not all posts of all authors together.
    ("Author(sort: $s) { name posts(sort: $ps, limit: $n) { title } }",
     {"s": {"name": 1}, "ps": {"score": -1}, "n": 1}, 1, [["two"], ["three"], []]),
    # A limit above the text2query cap comes down to it, per parent.
    ("Author(sort: $s) { name posts(limit: $n) { title } }",
     {"s": {"name": 1}, "n": 5000}, 1000, [["one", "two"], ["three"], []]),
    # Without a limit the unit is not cut at the 1000 rows of a root read.
    ("Author(sort: $s) { name posts { title } }", {"s": {"name": 1}}, None,
     [["one", "two"], ["three"], []]),
])
def test_text2query_caps_related_rows_per_parent(sources, gql, params, per_parent, per_author):
    t2q = make_registry("text2query")
    plan = t2q.plan_federated(gql, params, STAFF)
    (posts_edge,) = [e for e in plan["join"]["edges"] if e["rel"] == "posts"]
    assert posts_edge["limit"] == per_parent
    assert top_limits(unit(plan, "Post")) == [10000]
    notes = [(d["code"], d["message"]) for d in plan["degraded"]]
    assert UNIT_CAP_NOTE in notes
    assert not any("$limit" in message for _, message in notes)
    results = [run_unit(t2q, sources[e["source"]], e) for e in plan["sources"]]
    merged = t2q.merge_federated(plan, results)
    assert [sorted(p["title"] for p in a["posts"]) for a in merged] == per_author


def test_standard_keeps_the_relation_limit_on_the_whole_fetch(reg):
    plan = reg.plan_federated("Author { name posts(limit: $n) { title } }", {"n": 2})
    assert plan["join"]["edges"][0]["limit"] is None
    assert top_limits(unit(plan, "Post")) == [2]
    assert UNIT_CAP_NOTE not in [(d["code"], d["message"]) for d in plan["degraded"]]


@pytest.mark.parametrize("limit, expected", [
    (1, [[1], [], [1]]), (0, [[], [], []]), (5, [[1, 2], [], [1, 2]]),
    (-1, [[1, 2], [], [1, 2]]), (None, [[1, 2], [], [1, 2]]), ("2", [[1, 2], [], [1, 2]]),
])
def test_merge_attaches_at_most_the_edge_limit_per_parent(reg, limit, expected):
    parents = [{"_id": 1, "l": "a"}, {"_id": 2, "l": "b"}, {"_id": 3, "l": "a"}]
    rows = [{"f": "a", "n": 1}, {"f": "a", "n": 2}]
    merged = reg.merge_federated(fed_plan({**edge(), "limit": limit}), [parents, rows])
    assert [[r["n"] for r in p["r"]] for p in merged] == expected


# Join keys the caller may not read: Member.teamId and Task.ownerId are readable to "hr" only.
HIDDEN_KEY_MODELS = [
    {"name": "Team", "datasource": "people", "timestamps": False, "fields": {"name": "string"},
     "relations": {"members": {"model": "Member", "foreignField": "teamId"}}},
    {"name": "Member", "datasource": "content", "timestamps": False,
     "fields": {"name": "string", "teamId": {"type": "string", "read": ["hr"]},
                "deskId": {"type": "string", "read": ["hr"]}},
     "relations": {"desk": {"model": "Desk", "type": "one", "localField": "deskId",
                            "foreignField": "_id"}}},
    {"name": "Desk", "datasource": "talk", "timestamps": False, "fields": {"spot": "string"}},
]
HIDDEN_KEY_DATA = {
    "people": {"Team": [{"_id": "t1", "name": "red"}]},
    "content": {"Member": [{"_id": "m1", "name": "Ann", "teamId": "t1", "deskId": "d1"},
                           {"_id": "m2", "name": "Bo", "teamId": "t1", "deskId": "d2"}]},
    "talk": {"Desk": [{"_id": "d1", "spot": "north"}, {"_id": "d2", "spot": "south"}]},
}


def hidden_key_sources():
    dbs = {}
    for source, collections in HIDDEN_KEY_DATA.items():
        dbs[source] = new_db()
        for name, docs in collections.items():
            dbs[source][name].insert_many(copy.deepcopy(docs))
    return dbs


@pytest.mark.parametrize("ctx, gql, member", [
    # The caller may not read the keys: fetched for the join, never shown, selected or not.
    ({"role": "staff"}, "Team { name members { name desk { spot } } }", {"name": "Ann"}),
    ({"role": "staff"}, "Team { name members { name teamId deskId desk { spot } } }",
     {"name": "Ann"}),
    # A caller who may read them sees them only where it selected them.
    ({"role": "hr"}, "Team { name members { name desk { spot } } }", {"name": "Ann"}),
    ({"role": "hr"}, "Team { name members { name teamId deskId desk { spot } } }",
     {"name": "Ann", "teamId": "t1", "deskId": "d1"}),
])
def test_join_keys_are_fetched_whoever_reads_and_shown_only_when_readable_and_selected(
        ctx, gql, member):
    reg = registry_of(HIDDEN_KEY_MODELS)
    plan = reg.plan_federated(gql, None, ctx)
    projections = [json.dumps(s["commands"]) for s in plan["sources"] if s["model"] == "Member"]
    assert '"teamId": 1' in projections[0] and '"deskId": 1' in projections[0]
    merged = run_federated(reg, hidden_key_sources(), gql, None, ctx)
    (team,) = merged
    first = team["members"][0]
    assert first == {"_id": "m1", **member, "desk": {"_id": "d1", "spot": "north"}}
    assert team["members"][1]["desk"]["spot"] == "south"


# A unit is planned as a plain read, which adds the plain-field dependencies of asynchronous
# columns to its selection; the join keys must stay beside them.
ASYNC_MODELS = [
    {"name": "Author", "datasource": "people", "timestamps": False, "fields": {"name": "string"},
     "relations": {"posts": {"model": "Post", "foreignField": "authorId"}}},
    {"name": "Post", "collection": "posts", "datasource": "content", "timestamps": False,
     "fields": {"title": "string", "authorId": "string", "editorId": "string"},
     "computes": {"teaser": {"asyncFn": True, "depends": ["title"]}},
     "relations": {"editor": {"model": "Author", "type": "one", "localField": "editorId",
                              "foreignField": "_id"}}},
]


def test_unit_narrowed_by_async_dependencies_keeps_its_join_keys():
    reg = registry_of(ASYNC_MODELS)
    dbs = {"people": new_db(), "content": new_db()}
    dbs["people"]["Author"].insert_many([{"_id": "a1", "name": "Ann"}, {"_id": "a2", "name": "Bo"}])
    dbs["content"]["posts"].insert_many(
        [{"_id": "p1", "title": "t", "authorId": "a1", "editorId": "a2"}])
    merged = run_federated(reg, dbs, "Author { name posts { editor { name } } }")
    assert merged == [
        {"_id": "a1", "name": "Ann", "posts": [
            {"_id": "p1", "title": "t", "editor": {"_id": "a2", "name": "Bo"}}]},
        {"_id": "a2", "name": "Bo", "posts": []},
    ]


# ---- merge, the join rules ----------------------------------------------------------------------


def fed_plan(*edges, units=None, cap=None):
    plan = {"sources": [{"key": k} for k in (units or ["0", "1"])],
            "join": {"type": "hash", "edges": list(edges)}}
    if cap is not None:
        plan["maxRowsPerSource"] = cap
    return plan


def edge(rel="r", local="l", foreign="f", cardinality="many", key="1", path=()):
    return {"rel": rel, "local": local, "foreign": foreign, "cardinality": cardinality,
            "key": key, "path": list(path)}


@pytest.mark.parametrize("local, foreign, matches", [
    (5, "5", True),
    ({"$oid": "x"}, "x", True),
    ("x", {"$oid": "x"}, True),
    (None, None, True),
    ("__missing__", "__missing__", True),
    ("__missing__", None, True),
    (5, 5.0, False),
    (["a", "b"], "a", False),
    (["a", "b"], ["a", "b"], True),
    (True, "true", True),
])
def test_join_keys_compare_by_canonical_text(reg, local, foreign, matches):
    parent = {"_id": 1} if local == "__missing__" else {"_id": 1, "l": local}
    child = {"_id": 2} if foreign == "__missing__" else {"_id": 2, "f": foreign}
    merged = reg.merge_federated(fed_plan(edge()), [[parent], [child]])
    assert merged[0]["r"] == ([child] if matches else [])


def test_cardinality_decides_the_shape_of_the_attached_value(reg):
    parents = [{"_id": 1, "l": "a"}, {"_id": 2, "l": "b"}, "not-a-doc", {"_id": 3, "l": "a",
                                                                          "r": "old"}]
    rows = [{"f": "a", "n": 1}, {"f": "a", "n": 2}, 7]
    one = reg.merge_federated(fed_plan(edge(cardinality="one")), [parents, rows])
    assert [p["r"] if isinstance(p, dict) else p for p in one] == [
        {"f": "a", "n": 1}, None, "not-a-doc", {"f": "a", "n": 1}]
    many = reg.merge_federated(fed_plan(edge(cardinality="oneToMany")), [parents, rows])
    assert [p["r"] for p in many if isinstance(p, dict)] == [
        [{"f": "a", "n": 1}, {"f": "a", "n": 2}], [], [{"f": "a", "n": 1}, {"f": "a", "n": 2}]]


def test_nested_edges_attach_below_earlier_ones(reg):
    plan = fed_plan(edge(rel="b", cardinality="one", key="1"),
                    edge(rel="c", key="2", path=["b"]), units=["0", "1", "2"])
    roots = [{"_id": 1, "l": "x"}, {"_id": 2, "l": "none"}]
    bs = [{"_id": "bx", "f": "x", "l": "k"}]
    cs = [{"f": "k", "v": 1}]
    assert reg.merge_federated(plan, [roots, bs, cs]) == [
        {"_id": 1, "l": "x", "b": {"_id": "bx", "f": "x", "l": "k", "c": [{"f": "k", "v": 1}]}},
        {"_id": 2, "l": "none", "b": None},
    ]
    # The child rows join as fetched, not as already merged.
    plan = fed_plan(edge(rel="b", key="1"), edge(rel="c", key="1", path=["b"]))
    out = reg.merge_federated(plan, [[{"l": "x"}], [{"f": "x", "l": "x"}]])
    assert out == [{"l": "x", "b": [{"f": "x", "l": "x", "c": [{"f": "x", "l": "x"}]}]}]


def test_plan_without_edges_returns_the_root_rows(reg):
    rows = [{"_id": 1}, 3, None]
    assert reg.merge_federated({"sources": [{"key": "0"}]}, [rows]) == rows
    assert reg.merge_federated({"sources": [{"key": "0"}], "join": {"edges": {}}}, [rows]) == rows
    assert reg.merge_federated({"sources": []}, []) == []


@pytest.mark.parametrize("cap, rows, message", [
    (2, 2, None),
    (2, 3, "^第 1 个取数单元返回 3 行，超过联邦内存 join 上限 2（拒绝静默全表拉取）$"),
    (-1, 3, None),
    ("2", 3, None),
    (0, 1, "^第 1 个取数单元返回 1 行，超过联邦内存 join 上限 0"),
])
def test_row_cap_per_unit(reg, cap, rows, message):
    results = [[], [{"f": i} for i in range(rows)]]
    if message is None:
        assert reg.merge_federated(fed_plan(edge(), cap=cap), results) == []
    else:
        with pytest.raises(RuntimeError, match=message):
            reg.merge_federated(fed_plan(edge(), cap=cap), results)


@pytest.mark.parametrize("parents, cardinality, message", [
    (2, "many", None),
    (3, "many", "^第 1 个取数单元经 join 边 r 挂接 6 行，超过联邦内存 join 上限 4（拒绝无界放大）$"),
    # A "one" edge attaches at most one copy per parent: nothing multiplies.
    (3, "one", None),
])
def test_rows_attached_by_an_edge_are_held_against_the_cap(reg, parents, cardinality, message):
    # Every parent shares the key of both child rows, so each receives both.
    results = [[{"l": "k"} for _ in range(parents)] + [{"l": "other"}],
               [{"f": "k", "n": 1}, {"f": "k", "n": 2}]]
    plan = fed_plan(edge(cardinality=cardinality), cap=4)
    if message is None:
        merged = reg.merge_federated(plan, results)
        assert all(p["r"] for p in merged[:parents])
    else:
        with pytest.raises(RuntimeError, match=message):
            reg.merge_federated(plan, results)


def test_root_unit_counts_as_unit_zero_against_the_default_cap(reg):
    with pytest.raises(RuntimeError, match="^第 0 个取数单元返回 100001 行，超过联邦内存 join 上限 100000"):
        reg.merge_federated({"sources": [{"key": "0"}]}, [[{}] * 100001])


@pytest.mark.parametrize("plan, results, message", [
    (None, [], "^联邦计划缺少 sources$"),
    ({"sources": {}}, [], "^联邦计划缺少 sources$"),
    ({"sources": [{"key": "0"}]}, [], "^联邦结果数与取数单元数不一致: results = 0, sources = 1$"),
    ({"sources": [{"key": "0"}]}, {"not": "a list"},
     "^联邦结果数与取数单元数不一致: results = 0, sources = 1$"),
    ({"sources": [{"key": "0"}, {"key": "1"}]}, [[], {}], "^第 1 个取数单元的结果必须是数组$"),
    (fed_plan(edge(key="9")), [[], []], "^join 边引用了不存在的取数单元 key: 9$"),
    (fed_plan(edge(cardinality=None, key="9")), [[], []], "^非法 join 边：缺少 rel / cardinality$"),
    (fed_plan(edge(rel="")), [[], []], "^非法 join 边：缺少 rel / cardinality$"),
    (fed_plan("edge"), [[], []], "^非法 join 边：缺少 rel / cardinality$"),
    # The unit index holds string keys only.
    ({"sources": [{"key": "0"}, {"key": 1}], "join": {"edges": [edge(key="1")]}}, [[], []],
     "^join 边引用了不存在的取数单元 key: 1$"),
])
def test_merge_failures(reg, plan, results, message):
    with pytest.raises(RuntimeError, match=message):
        reg.merge_federated(plan, results)


def test_later_unit_key_wins(reg):
    plan = {"sources": [{"key": "0"}, {"key": "1"}, {"key": "1"}],
            "join": {"edges": [edge()]}}
    out = reg.merge_federated(plan, [[{"l": 1}], [{"f": 1, "u": "first"}], [{"f": 1, "u": "last"}]])
    assert out == [{"l": 1, "r": [{"f": 1, "u": "last"}]}]


def test_merge_over_a_sqlite_unit(reg, sources):
    """A SQL source runs its unit through the translation and row restoration, like a plain read."""
    db = sqlite3.connect(":memory:")
    db.execute('CREATE TABLE "posts" ("_id" TEXT, "title" TEXT, "authorId" TEXT, "score" INTEGER,'
               ' "__present" TEXT)')
    for post in DATA["content"]["posts"]:
        db.execute('INSERT INTO "posts" VALUES (?, ?, ?, ?, ?)',
                   (post["_id"], post["title"], post["authorId"], post["score"],
                    ",_id,authorId,score,title,"))
    config = {"sources": {"people": "mongo", "content": "sqlite"}}
    plan = reg.plan_federated("Author(sort: $s) { name posts(sort: $ps) { title } }",
                              {"s": {"name": 1}, "ps": {"score": 1}}, None, config)
    root, posts = plan["sources"]
    results = [run_unit(reg, sources["people"], root)]
    (cmd,) = posts["commands"]
    (stmt,) = reg.dialect_translate("sqlite", cmd)["stmts"]
    cursor = db.execute(stmt["text"], stmt["params"])
    columns = [c[0] for c in cursor.description]
    rows = [dict(zip(columns, row)) for row in cursor.fetchall()]
    results.append(reg.restore_rows(stmt["rowShape"], rows))

    merged = reg.merge_federated(plan, results)
    assert [(a["name"], [p["title"] for p in a["posts"]]) for a in merged] == [
        ("Ann", ["one", "two"]), ("Bo", ["three"]), ("Cy", [])]


# ---- array join keys ----------------------------------------------------------------------------

# An account lists the customer ids it bills in `cids`; the invoices and profiles live on another
# source. Banks stay with their accounts, so an edge below the root joins over the array too.
ARRAY_MODELS = [
    {"name": "Bank", "datasource": "books", "timestamps": False, "fields": {"name": "string"},
     "relations": {"accounts": {"model": "Account", "foreignField": "bankId"}}},
    {"name": "Account", "collection": "accounts", "datasource": "books", "timestamps": False,
     "fields": {"name": "string", "bankId": "string", "cids": "array", "cid": "string"},
     "relations": {
         "invoices": {"model": "Invoice", "localField": "cids", "foreignField": "cid"},
         "profile": {"model": "Profile", "type": "one", "localField": "cids",
                     "foreignField": "cid"},
         # Invoice.cid is unique to none of them: a "one" relation that matches several rows.
         "lastInvoice": {"model": "Invoice", "type": "one", "localField": "cids",
                         "foreignField": "cid"},
     }},
    {"name": "Invoice", "collection": "invoices", "datasource": "ledger", "timestamps": False,
     "fields": {"cid": "string", "n": "int"}},
    {"name": "Profile", "collection": "profiles", "datasource": "ledger", "timestamps": False,
     "fields": {"cid": "string", "tier": "string"}},
]
ARRAY_DATA = {
    "Bank": [{"_id": "k1", "name": "north"}, {"_id": "k2", "name": "south"}],
    "Account": [
        {"_id": "A1", "name": "both", "bankId": "k1", "cids": ["c1", "c2"]},
        # An element named twice joins its rows once.
        {"_id": "A2", "name": "twice", "bankId": "k1", "cids": ["c2", "c2"]},
        {"_id": "A3", "name": "empty", "bankId": "k2", "cids": []},
        {"_id": "A4", "name": "none", "bankId": "k2"},
        # Not an array where the model declares one: the lookup joins nothing, not the scalar.
        {"_id": "A5", "name": "scalar", "bankId": "k2", "cids": "c1"},
        {"_id": "A6", "name": "null", "bankId": "k2", "cids": ["c3", None]},
    ],
    # Rows of c2 before and after one of c1: each account gets its rows in the unit's order.
    "Invoice": [{"_id": "i1", "cid": "c2", "n": 1}, {"_id": "i2", "cid": "c1", "n": 2},
                {"_id": "i3", "cid": "c2", "n": 3}, {"_id": "i4", "cid": None, "n": 4}],
    "Profile": [{"_id": "p1", "cid": "c1", "tier": "gold"}, {"_id": "p3", "cid": "c3",
                                                             "tier": "tin"}],
}


def array_registry(ledger):
    models = [dict(m, datasource=ledger) if m["datasource"] == "ledger" else m
              for m in ARRAY_MODELS]
    return registry_of(models), models


def collection_of(models, name):
    (d,) = [m for m in models if m["name"] == name]
    return d.get("collection") or name


def mongo_with(models, names):
    db = new_db()
    for name in names:
        db[collection_of(models, name)].insert_many(copy.deepcopy(ARRAY_DATA[name]))
    return db


def one_source_answer(gql, params=None):
    """The reference: every model on one MongoDB source, the relation joined by its lookup."""
    reg, models = array_registry("books")
    plan = reg.plan_query(gql, params)
    db = mongo_with(models, ARRAY_DATA)
    return finish_read(reg, plan, run_unit(reg, db, plan), None)


def federated_answer(gql, params=None, run_books=None, books_kind="mongo"):
    """The same query with invoices and profiles on another source, merged in memory."""
    reg, models = array_registry("ledger")
    config = {"sources": {"books": books_kind, "ledger": "mongo"}}
    plan = reg.plan_federated(gql, params, None, config)
    books = mongo_with(models, ["Bank", "Account"])
    ledger = mongo_with(models, ["Invoice", "Profile"])
    results = []
    for entry in plan["sources"]:
        if entry["source"] == "books" and run_books is not None:
            results.append(run_books(reg, entry))
        else:
            results.append(run_unit(reg, books if entry["source"] == "books" else ledger, entry))
    return plan, finish_read(reg, plan, reg.merge_federated(plan, results), None)


ARRAY_QUERIES = [
    ("Account(sort: $s) { name invoices { n } }", {"s": {"_id": 1}}),
    ("Account(sort: $s) { name invoices(sort: $is) { n } }", {"s": {"_id": 1}, "is": {"n": -1}}),
    ("Account(sort: $s) { name cids invoices { n cid } }", {"s": {"_id": 1}}),
    # Every element of each profile array matches one row at most: the "one" relation is served.
    ("Account(sort: $s) { name profile { tier } }", {"s": {"_id": 1}}),
    # The array key on the rows of a relation that stays with the root.
    ("Bank(sort: $s) { name accounts(sort: $s) { name invoices { n } } }", {"s": {"_id": 1}}),
]


@pytest.mark.parametrize("gql, params", ARRAY_QUERIES)
def test_array_local_key_joins_each_element_as_on_one_source(gql, params):
    plan, merged = federated_answer(gql, params)
    assert [e["localArray"] for e in plan["join"]["edges"]] == [True]
    # The related rows in the order the lookup on one source gives them, not only the same set.
    assert merged == one_source_answer(gql, params)


def test_array_local_key_joins_over_a_sql_root(engine):
    """The root on SQLite, PostgreSQL or MariaDB: its `array` column comes back as the array the
    merge joins element by element."""
    _, models = array_registry("ledger")
    engine.create(*[m for m in models if m["name"] in ("Bank", "Account")])
    for name in ("Bank", "Account"):
        engine.insert(collection_of(models, name), ARRAY_DATA[name])

    def on_sql(reg, entry):
        assert entry["mode"] != "two_phase"
        return [doc for cmd in entry["commands"] for doc in engine.read(reg, cmd)]

    gql, params = ARRAY_QUERIES[0]
    _, merged = federated_answer(gql, params, on_sql, engine.backend)
    assert merged == one_source_answer(gql, params)


def test_one_relation_over_an_array_key_is_refused_when_it_matches_several_rows():
    # On one source the lookup of "lastInvoice" is unwound, so the account "both" would come back
    # once per invoice; the merge cannot give that answer and says so.
    with pytest.raises(RuntimeError) as err:
        federated_answer("Account { name lastInvoice { n } }")
    assert str(err.value) == (
        "第 1 个取数单元经 one 关系 join 边 lastInvoice 挂接时，父文档的数组 cids 匹配到 3 行"
        "（单源读取会按匹配行重复该父文档，内存 join 无法给出同一结果）：请把该关系声明为 many，"
        "或保证每个父文档的数组至多匹配一行")


def array_edge(**extra):
    return {**edge(), "localArray": True, **extra}


@pytest.mark.parametrize("local, rows, joined", [
    (["a", "b"], [{"f": "b", "n": 1}, {"f": "a", "n": 2}, {"f": "c", "n": 3}], [1, 2]),
    (["b", "a", "b"], [{"f": "a", "n": 1}, {"f": "b", "n": 2}, {"f": "a", "n": 3}], [1, 2, 3]),
    # Not an array, or no value: nothing joins, not even rows without the key.
    ("a", [{"f": "a", "n": 1}], []),
    ("__missing__", [{"n": 1}, {"f": None, "n": 2}], []),
    (None, [{"n": 1}, {"f": None, "n": 2}], []),
    # A null element matches a null key, never a missing one.
    ([None], [{"n": 1}, {"f": None, "n": 2}, "not-a-doc"], [2]),
    # Elements compare by canonical id text, as scalar keys do.
    ([5, {"$oid": "x"}], [{"f": "5", "n": 1}, {"f": "x", "n": 2}, {"f": 5.0, "n": 3}], [1, 2]),
    ([["a"]], [{"f": ["a"], "n": 1}, {"f": "a", "n": 2}], [1]),
])
def test_array_edge_matches_elements(reg, local, rows, joined):
    parent = {"_id": 1} if local == "__missing__" else {"_id": 1, "l": local}
    (merged,) = reg.merge_federated(fed_plan(array_edge()), [[parent], rows])
    assert [r["n"] for r in merged["r"]] == joined


def test_array_edge_limit_and_cap_count_the_rows_of_every_element(reg):
    parents = [{"l": ["b", "a"]}, {"l": ["a"]}]
    rows = [{"f": "a", "n": 1}, {"f": "b", "n": 2}, {"f": "a", "n": 3}]
    merged = reg.merge_federated(fed_plan(array_edge(limit=2)), [parents, rows])
    # The first rows in the unit's order, whichever element they matched.
    assert [[r["n"] for r in p["r"]] for p in merged] == [[1, 2], [1, 3]]
    with pytest.raises(RuntimeError, match="^第 1 个取数单元经 join 边 r 挂接 5 行，超过联邦内存 join 上限 4"):
        reg.merge_federated(fed_plan(array_edge(), cap=4), [parents, rows])
    one = reg.merge_federated(fed_plan(array_edge(cardinality="one")),
                              [[{"l": ["b", "z"]}, {"l": []}], rows])
    assert [p["r"] for p in one] == [{"f": "b", "n": 2}, None]
