"""A `$group` answers on SQL in the shape MongoDB gives: the stage's own documents (the key under
`_id`, the accumulators beside it), and a `$project` after it read as MongoDB reads one, by
inclusion, exclusion or a field path, computed names and `_id` included; what the translation
cannot express is refused. `$max` and `$min` over a boolean field give booleans on every engine,
and sums and averages add numbers alone, in groups, aggregate computed columns and relation
predicates. Every read runs on the reference and on SQLite, PostgreSQL and MariaDB (see
differential.py)."""

import pytest

import quillet_py
from differential import aggregate, case, run_case

POST = {
    "name": "Post",
    "collection": "posts",
    "timestamps": False,
    "fields": {"authorId": "string", "kind": "string", "tier": "string", "score": "int"},
    "relations": {"comments": {"model": "Comment", "foreignField": "postId"}},
    "computes": {"anyFlag": {"agg": {"$max": "comments.flagged"}},
                 "allFlags": {"agg": {"$min": "comments.flagged"}},
                 "flagSum": {"agg": {"$sum": "comments.flagged"}},
                 "noteAvg": {"agg": {"$avg": "comments.note"}}},
}
COMMENT = {
    "name": "Comment",
    "collection": "comments",
    "timestamps": False,
    "fields": {"postId": "string", "stars": "int", "flagged": "boolean", "note": "string"},
}
MODELS = [POST, COMMENT]
DOCS = {
    "Post": [
        {"_id": "p1", "authorId": "u1", "kind": "a", "tier": "x", "score": 3},
        {"_id": "p2", "authorId": "u1", "kind": "b", "tier": "x", "score": 5},
        {"_id": "p3", "authorId": "u2", "kind": "a", "tier": "y", "score": 1},
        {"_id": "p4", "kind": "b", "tier": "x", "score": 2},
        {"_id": "p5", "authorId": None, "kind": "b", "tier": "y", "score": 4},
        {"_id": "p6", "authorId": "u1", "kind": "a", "tier": "x", "score": 6},
    ],
    "Comment": [
        {"_id": "c1", "postId": "p1", "stars": 5, "flagged": True, "note": "x"},
        {"_id": "c2", "postId": "p1", "stars": 5, "flagged": False, "note": "7"},
        {"_id": "c3", "postId": "p2", "stars": 4, "flagged": False},
        {"_id": "c4", "postId": "p2", "stars": 3, "flagged": None},
        {"_id": "c5", "postId": "p3", "stars": 3},
        {"_id": "c6", "postId": "p3", "stars": 2, "flagged": True},
    ],
}
SYSTEM = quillet_py.system_context()

BY_AUTHOR = {"$group": {"_id": "$authorId", "n": {"$sum": 1}, "top": {"$max": "$score"}}}
BY_TWO = {"$group": {"_id": {"t": "$tier", "k": "$kind"}, "n": {"$sum": 1}}}
ALL = {"$group": {"_id": None, "n": {"$sum": 1}, "total": {"$sum": "$score"}}}


def host(name, stages, selection="{ authorId n }", **kw):
    return case(name, "Post(pipeline: $p) " + selection, params={"p": stages}, ctx=SYSTEM, **kw)


PROJECTIONS = [
    # The reproducers: an inclusion keeps `_id`, a field path computes a new name.
    host("inclusion keeps the id",
         [{"$group": {"_id": "$authorId", "n": {"$sum": 1}}}, {"$project": {"n": 1}}]),
    host("computed name from the id",
         [{"$group": {"_id": "$authorId", "n": {"$sum": 1}}},
          {"$project": {"_id": 0, "author": "$_id", "n": 1}}]),
    host("no projection", [BY_AUTHOR]),
    host("id alone", [BY_AUTHOR, {"$project": {"_id": 1}}]),
    host("id excluded alone", [BY_AUTHOR, {"$project": {"_id": 0}}]),
    host("exclusion of an accumulator", [BY_AUTHOR, {"$project": {"top": 0}}]),
    host("exclusion of the id and an accumulator", [BY_AUTHOR, {"$project": {"_id": 0, "n": 0}}]),
    host("accumulator under another name",
         [BY_AUTHOR, {"$project": {"count": "$n", "best": "$top"}}]),
    host("one value under two names", [BY_AUTHOR, {"$project": {"_id": 0, "a": "$_id",
                                                                "b": "$_id", "n": 1}}]),
    host("id kept under its own name", [BY_AUTHOR, {"$project": {"_id": "$_id", "top": 1}}]),
    host("nested output name", [BY_AUTHOR, {"$project": {"_id": 0, "by.who": "$_id",
                                                         "by.n": "$n"}}]),
    host("nested output object", [BY_AUTHOR, {"$project": {"_id": 0,
                                                           "by": {"who": "$_id", "n": "$n"}}}]),
    host("inclusion of a name the group lacks", [BY_AUTHOR, {"$project": {"n": 1, "nope": 1}}]),
    host("path to a name the group lacks", [BY_AUTHOR, {"$project": {"n": 1, "x": "$nope"}}]),
    host("path below a scalar", [BY_AUTHOR, {"$project": {"n": 1, "x": "$_id.deeper"}}]),
    host("true includes", [BY_AUTHOR, {"$project": {"n": True, "top": 1}}]),
    host("two keys kept as an object", [BY_TWO]),
    host("two keys, one member excluded", [BY_TWO, {"$project": {"_id.k": 0}}]),
    host("two keys, a member they lack", [BY_TWO, {"$project": {"_id": 0, "x": "$_id.nope",
                                                                "n": 1}}]),
    host("two keys flattened", [BY_TWO, {"$project": {"_id": 0, "tier": "$_id.t",
                                                      "kind": "$_id.k", "n": 1}}]),
    host("two keys, the whole id renamed", [BY_TWO, {"$project": {"_id": 0, "key": "$_id",
                                                                  "n": 1}}]),
    host("two keys, a member sorted", [BY_TWO, {"$sort": {"_id.t": -1, "_id.k": 1}}]),
    host("two keys, having on a member", [BY_TWO, {"$match": {"_id.t": "y"}}]),
    host("two keys, having on a member and a count",
         [BY_TWO, {"$match": {"$or": [{"_id.k": "b"}, {"n": {"$gt": 1}}]}}]),
    # A having names what the stage holds: another name is refused, never read as a key.
    host("having on a grouped field by its own name", [BY_AUTHOR, {"$match": {"authorId": "u1"}}],
         expect="refused", message="authorId"),
    host("having on the whole id object", [BY_TWO, {"$match": {"_id": {"t": "x", "k": "a"}}}],
         expect="refused", message="_id"),
    host("sort by a name the projection replaced",
         [BY_AUTHOR, {"$project": {"n": "$top", "top": "$n"}}, {"$sort": {"n": -1}}]),
    host("whole-table group", [ALL, {"$project": {"_id": 0, "n": 1, "total": 1}}]),
    host("whole-table group keeps a null id", [ALL, {"$project": {"total": 1}}]),
    host("whole-table group, null id renamed", [ALL, {"$project": {"k": "$_id", "n": 1}}]),
    host("whole-table group sorted by its null id", [ALL, {"$sort": {"_id": 1, "n": -1}}]),
    host("whole-table group, having on its null id", [ALL, {"$match": {"_id": None}}]),
    host("whole-table group, having on its id against values",
         [ALL, {"$match": {"$or": [{"_id": "x"}, {"_id": True}, {"_id": {"$gt": 1}}]}}]),
    host("whole-table group, having on its id not true", [ALL, {"$match": {"_id": {"$ne": True}}}]),
    host("sort by a renamed key after the projection",
         [BY_AUTHOR, {"$sort": {"_id": 1}}, {"$project": {"_id": 0, "who": "$_id", "n": 1}}]),
    host("having before the projection",
         [BY_AUTHOR, {"$match": {"n": {"$gt": 1}}}, {"$project": {"_id": 0, "who": "$_id"}}]),
    # What MongoDB refuses, or SQL cannot express, is refused.
    host("inclusion and exclusion mixed", [BY_AUTHOR, {"$project": {"n": 1, "top": 0}}],
         expect="refused", message="$project"),
    host("an expression", [BY_AUTHOR, {"$project": {"twice": {"$multiply": ["$n", 2]}}}],
         expect="refused", message="$project"),
    host("a literal", [BY_AUTHOR, {"$project": {"n": 1, "label": "fixed"}}],
         expect="refused", message="$project"),
    host("the root variable", [BY_AUTHOR, {"$project": {"all": "$$ROOT"}}],
         expect="refused", message="$project"),
    host("an empty projection", [BY_AUTHOR, {"$project": {}}],
         expect="refused", message="$project"),
    # Other stages that reshape the documents are refused, never passed over.
    host("a replaced root", [BY_AUTHOR, {"$replaceRoot": {"newRoot": {"who": "$_id"}}}],
         expect="refused", message="$replaceRoot"),
    host("a facet", [ALL, {"$facet": {"rows": []}}], expect="refused", message="$facet"),
    host("the default row of another shape",
         [ALL, {"$facet": {"__rows": []}},
          {"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt": ["$__rows", 0]},
                                                    {"_id": None, "n": 1, "total": 0}]}}}],
         expect="refused", message="$facet"),
    # Rows fold back into documents by their `_id`: another value there would merge groups.
    host("id replaced by an accumulator", [BY_AUTHOR, {"$project": {"_id": "$n", "top": 1}}],
         expect="refused", message="_id"),
    host("id replaced by a member of the key", [BY_TWO, {"$project": {"_id": "$_id.k"}}],
         expect="refused", message="_id"),
    # The documents' own ids stay apart in every group.
    case("group by the id and a field under _id", "Post(group: $g) { _id kind n }",
         params={"g": {"by": ["_id", "kind"], "agg": {"n": {"$count": "*"}}}}, ctx=SYSTEM,
         models=[{**POST, "fields": {**POST["fields"], "_id": "string"}}, COMMENT]),
    host("id emptied of its members", [BY_TWO, {"$project": {"_id.k": 0, "_id.t": 0}}],
         expect="refused", message="_id"),
]

GROUP = "Comment(group: $g) { stars hi lo }"
BOOLEANS = [
    # The reproducer, in a group query and in a host's `$group`.
    case("max and min of a boolean", GROUP + "",
         params={"g": {"by": ["stars"], "agg": {"hi": {"$max": "flagged"},
                                                "lo": {"$min": "flagged"}}}}, ctx=SYSTEM),
    case("max and min of a boolean, whole table", "Comment(group: $g) { hi lo }",
         params={"g": {"agg": {"hi": {"$max": "flagged"}, "lo": {"$min": "flagged"}}}},
         ctx=SYSTEM),
    case("max and min of a boolean in a host group",
         "Comment(pipeline: $p) { stars }",
         params={"p": [{"$group": {"_id": "$stars", "hi": {"$max": "$flagged"},
                                   "lo": {"$min": "$flagged"}}}]}, ctx=SYSTEM),
    case("max and min of a boolean as the raw stage",
         aggregate("comments", {"$group": {"_id": "$stars", "hi": {"$max": "$flagged"},
                                           "lo": {"$min": "$flagged"}}},
                   {"$sort": {"_id": 1}})),
    case("having on a boolean maximum", "Comment(group: $g, having: $h) { stars hi }",
         params={"g": {"by": ["stars"], "agg": {"hi": {"$max": "flagged"}}},
                 "h": {"hi": True}}, ctx=SYSTEM),
    case("sort by a boolean minimum", "Comment(group: $g, sort: $s) { stars lo }",
         params={"g": {"by": ["stars"], "agg": {"lo": {"$min": "flagged"}}},
                 "s": {"lo": 1, "stars": 1}}, ctx=SYSTEM),
    case("max and min of a text field", "Comment(group: $g) { stars hi lo }",
         params={"g": {"by": ["stars"], "agg": {"hi": {"$max": "note"},
                                                "lo": {"$min": "note"}}}}, ctx=SYSTEM),
    # MongoDB adds numbers alone: a sum over text or booleans is 0, their average null.
    case("sum and average of text", "Comment(group: $g) { stars s av }",
         params={"g": {"by": ["stars"], "agg": {"s": {"$sum": "note"}, "av": {"$avg": "note"}}}},
         ctx=SYSTEM),
    case("sum and average of text in a host group", "Comment(pipeline: $p) { stars }",
         params={"p": [{"$group": {"_id": "$stars", "s": {"$sum": "$note"},
                                   "av": {"$avg": "$note"}}}]}, ctx=SYSTEM),
    # The same accumulators over related rows: computed columns and relation predicates.
    case("relation predicate on a boolean maximum", "Post(condition: $c) { kind }",
         params={"c": {"comments": {"$max": {"$of": "flagged", "$eq": True}}}}),
    case("relation predicate on a boolean minimum", "Post(condition: $c) { kind }",
         params={"c": {"comments": {"$min": {"$of": "flagged", "$eq": False}}}}),
    # (mongomock takes true for 1)
    case("relation predicate comparing a boolean maximum with 1", "Post(condition: $c) { kind }",
         params={"c": {"comments": {"$max": {"$of": "flagged", "$eq": 1}}}}, reference_ids=[]),
    case("relation predicate on a sum of text", "Post(condition: $c) { kind }",
         params={"c": {"comments": {"$sum": {"$of": "note", "$eq": 0}}}}),
]


@pytest.mark.parametrize("c", PROJECTIONS + BOOLEANS)
def test_group_answers_in_mongodb_shape(request, engine_name, c):
    run_case(request, c, engine_name, MODELS, DOCS)


# Where mongomock answers unlike MongoDB (it reads a nested object and a number other than 1 as
# literal values, refuses a member of `_id` beside `_id` itself, gives a later projection an `_id`
# of its own, reads an empty `_id` object as null, adds booleans as numbers and drops a computed
# column over related rows that lack the field), MongoDB's documents.
def host_answer(name, stages, expected):
    return pytest.param("Post(pipeline: $p) { authorId }", {"p": stages}, expected, id=name)


MONGODB_ANSWERS = [
    host_answer("numbers other than 1 include",
                [BY_AUTHOR, {"$project": {"_id": 0, "n": 2, "top": -1}}],
                [{"n": 3, "top": 6}, {"n": 1, "top": 1}, {"n": 2, "top": 4}]),
    host_answer("a member kept by a dotted name", [BY_TWO, {"$project": {"_id.k": 1, "n": 1}}],
                [{"_id": {"k": "a"}, "n": 2}, {"_id": {"k": "b"}, "n": 2},
                 {"_id": {"k": "a"}, "n": 1}, {"_id": {"k": "b"}, "n": 1}]),
    host_answer("a member kept by nesting", [BY_TWO, {"$project": {"_id": {"t": 1}}}],
                [{"_id": {"t": "x"}}, {"_id": {"t": "x"}}, {"_id": {"t": "y"}},
                 {"_id": {"t": "y"}}]),
    host_answer("a member excluded by nesting", [BY_TWO, {"$project": {"_id": {"k": 0}, "n": 0}}],
                [{"_id": {"t": "x"}}, {"_id": {"t": "x"}}, {"_id": {"t": "y"}},
                 {"_id": {"t": "y"}}]),
    host_answer("a path to nothing makes its object",
                [BY_AUTHOR, {"$project": {"_id": 0, "x.y": "$nope"}}],
                [{"x": {}}, {"x": {}}, {"x": {}}]),
    host_answer("two projections in a row",
                [BY_AUTHOR, {"$project": {"_id": 0, "who": "$_id", "n": 1}},
                 {"$project": {"count": "$n", "who": 1}}],
                [{"who": "u1", "count": 3}, {"who": "u2", "count": 1}, {"who": None, "count": 2}]),
    host_answer("a nested inclusion of a scalar keeps nothing",
                [BY_AUTHOR, {"$project": {"_id": {"y": 1}, "n": 1}}],
                [{"n": 3}, {"n": 1}, {"n": 2}]),
    host_answer("an empty id object", [{"$group": {"_id": {}, "n": {"$sum": 1}}}],
                [{"_id": {}, "n": 6}]),
    pytest.param("Comment(group: $g) { stars b av }",
                 {"g": {"by": ["stars"], "agg": {"b": {"$sum": "flagged"},
                                                 "av": {"$avg": "flagged"}}}},
                 [{"stars": 2, "b": 0, "av": None}, {"stars": 3, "b": 0, "av": None},
                  {"stars": 4, "b": 0, "av": None}, {"stars": 5, "b": 0, "av": None}],
                 id="sum and average of booleans"),
    pytest.param("Post(sort: $s) { anyFlag allFlags flagSum noteAvg }", {"s": {"_id": 1}},
                 [{"_id": "p1", "anyFlag": True, "allFlags": False, "flagSum": 0,
                   "noteAvg": None},
                  {"_id": "p2", "anyFlag": False, "allFlags": False, "flagSum": 0,
                   "noteAvg": None},
                  {"_id": "p3", "anyFlag": True, "allFlags": True, "flagSum": 0,
                   "noteAvg": None}]
                 + [{"_id": f"p{i}", "anyFlag": None, "allFlags": None, "flagSum": None,
                     "noteAvg": None} for i in (4, 5, 6)],
                 id="computed columns over related booleans and text"),
]


@pytest.mark.parametrize("gql, params, expected", MONGODB_ANSWERS)
def test_group_answers_what_mongodb_gives_where_mongomock_differs(engine, gql, params,
                                                                  expected):
    from differential import canon, finish_read, key_of, load, make_registry

    reg = make_registry(MODELS)
    load(engine, MODELS, DOCS)
    plan = reg.plan_query(gql, params, SYSTEM)
    (cmd,) = plan["commands"]
    got = finish_read(reg, plan, engine.read(reg, cmd), SYSTEM)
    assert sorted(map(key_of, map(canon, got))) == sorted(map(key_of, map(canon, expected)))
