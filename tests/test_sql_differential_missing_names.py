"""A name the table has no column for (a name the model does not declare, or a dotted path below a
plain column) reads as missing wherever a read names it, as MongoDB reads a key no document
holds: a host `$group` key puts every document in the null group (a member of an `_id` object is
left out), an accumulator over it adds and bounds nothing, a `$project` leaves it out, and a
synchronous column's undeclared dependency is missing in the document the callback gets, for
every caller. Every read runs on the reference and on SQLite, PostgreSQL and MariaDB (see
differential.py)."""

import dataclasses

import pytest

import quillet_py
from differential import aggregate, case, find, find_one, run_case

POST = {
    "name": "Post",
    "collection": "posts",
    "timestamps": False,
    "fields": {"kind": "string", "score": "int", "authorId": "string"},
    "relations": {"author": {"model": "Author", "type": "one", "localField": "authorId",
                             "foreignField": "_id"}},
    "computes": {"label": {"fn": True, "depends": ["nickname", "kind"]}},
}
AUTHOR = {"name": "Author", "collection": "authors", "timestamps": False,
          "fields": {"name": "string"}}
MODELS = [POST, AUTHOR]
# No document holds `shoe` or `nickname`.
DOCS = {
    "Post": [{"_id": "p1", "kind": "a", "score": 3, "authorId": "u1"},
             {"_id": "p2", "kind": "b", "score": 5, "authorId": "u1"},
             {"_id": "p3", "kind": "a", "score": 1, "authorId": "u2"},
             {"_id": "p4", "kind": "b", "score": 2, "authorId": "u3"},
             {"_id": "p5", "score": 4, "authorId": "u9"}],
    "Author": [{"_id": "u1", "name": "Ann"}, {"_id": "u2", "name": "Bob"}],
}
# The callback sees the document as the read fetched it: a missing dependency stays missing.
FNS = {"label": lambda d: f"{d.get('kind')}/{'nickname' in d}"}
SYSTEM = quillet_py.system_context()


def host(name, stages, **kw):
    return case(name, "Post(pipeline: $p) { kind }", params={"p": stages}, ctx=SYSTEM, **kw)


def group(**members):
    return {"$group": members}


COUNT = {"$sum": 1}
SHOE_COUNT = {"$sum": {"$cond": [{"$eq": [{"$ifNull": ["$shoe", None]}, None]}, 0, 1]}}
UNWOUND_AUTHOR = [
    {"$lookup": {"from": "authors", "localField": "authorId", "foreignField": "_id",
                 "as": "author"}},
    {"$unwind": {"path": "$author", "preserveNullAndEmptyArrays": True}},
]

GROUPS = [
    # The reproducer: every document in the null group.
    host("key on an undeclared name", [group(_id="$shoe", n=COUNT)]),
    host("key on a path below an undeclared name", [group(_id="$shoe.size", n=COUNT)]),
    host("key on a path below a plain column", [group(_id="$kind.x", n=COUNT)]),
    host("no group over no documents",
         [{"$match": {"kind": "zzz"}}, group(_id="$shoe", n=COUNT)]),
    host("having on the missing key", [group(_id="$shoe", n=COUNT), {"$match": {"_id": None}}]),
    host("having against a value of the missing key",
         [group(_id="$shoe", n=COUNT), {"$match": {"_id": "x"}}]),
    host("having on a count of the missing key",
         [group(_id="$shoe", n=COUNT), {"$match": {"n": {"$gt": 3}}}]),
    host("missing key renamed by a projection",
         [group(_id="$shoe", n=COUNT), {"$project": {"_id": 0, "who": "$_id", "n": 1}}]),
    # (over documents holding `kind`: one lacking it groups with null there, a known difference)
    host("missing member of an id object left out",
         [{"$match": {"kind": {"$exists": True}}}, group(_id={"k": "$kind", "s": "$shoe"}, n=COUNT),
          {"$sort": {"_id.k": 1}}]),
    host("accumulators over an undeclared name",
         [group(_id="$kind", s={"$sum": "$shoe"}, av={"$avg": "$shoe"}, lo={"$min": "$shoe"},
                hi={"$max": "$shoe"}, c=SHOE_COUNT)]),
    host("whole-table accumulators over an undeclared name",
         [group(_id=None, s={"$sum": "$shoe"}, hi={"$max": "$shoe"}, n=COUNT)]),
    # A relation's documents are there only after its lookup.
    host("key across a relation without its lookup", [group(_id="$author.name", n=COUNT)]),
    host("key across a relation to a name its model lacks",
         UNWOUND_AUTHOR + [group(_id="$author.shoe", n=COUNT)]),
    host("key across a looked-up relation", UNWOUND_AUTHOR + [group(_id="$author.name", n=COUNT)]),
    host("accumulator across a relation",
         UNWOUND_AUTHOR + [group(_id="$kind", n={"$max": "$author.name"})],
         expect="refused", message="author.name"),
    host("key across a relation looked up without unwinding",
         UNWOUND_AUTHOR[:1] + [group(_id="$author.name", n=COUNT)],
         expect="refused", message="$lookup author"),
]

PROJECTIONS = [
    host("projection naming an undeclared name", [{"$project": {"shoe": 1, "kind": 1}}]),
    host("projection naming only an undeclared name", [{"$project": {"shoe": 1}}]),
    host("projection naming a path below a plain column",
         [{"$project": {"kind.x": 1, "score": 1}}]),
    case("find projection naming an undeclared name",
         find("posts", {"score": {"$gt": 1}}, {"shoe": 1, "score": 1})),
    case("find one projection naming an undeclared name",
         find_one("posts", {"_id": "p2"}, {"nickname": 1, "kind": 1})),
    case("aggregate projection naming an undeclared name",
         aggregate("posts", {"$match": {"score": {"$gt": 1}}}, {"$project": {"shoe": 1}})),
]


@pytest.mark.parametrize("c", GROUPS + PROJECTIONS)
def test_a_name_without_a_column_groups_and_projects_as_missing(request, engine_name, c):
    run_case(request, c, engine_name, MODELS, DOCS)


# The reproducer: the column's dependency is fetched by every read of the model.
DEPENDENT = [
    case("one-command read", "Post(sort: $s) { kind label }", params={"s": {"_id": 1}}),
    case("page", "Post(sort: $s, limit: $l) { label }", params={"s": {"score": -1}, "l": 3}),
    case("filtered", "Post(condition: $c) { label }", params={"c": {"kind": "a"}}),
    case("with a relation", "Post(sort: $s) { label author { name } }",
         params={"s": {"_id": 1}}),
    case("two-phase page with a relation", "Post(sort: $s, limit: $l) { label author { name } }",
         params={"s": {"score": 1}, "l": 2}),
    case("below a relation", "Author(sort: $s) { name posts { label } }",
         params={"s": {"_id": 1}},
         models=[AUTHOR | {"relations": {"posts": {"model": "Post", "foreignField": "authorId"}}},
                 POST]),
]
CALLERS = {"no context": None, "system": SYSTEM, "reader": {"role": "reader", "userId": "u1"}}


@pytest.mark.parametrize("caller", CALLERS)
@pytest.mark.parametrize("c", DEPENDENT)
def test_an_undeclared_dependency_reads_as_missing(request, engine_name, c, caller):
    run_case(request, dataclasses.replace(c, ctx=CALLERS[caller], fns=FNS), engine_name,
             MODELS, DOCS)
