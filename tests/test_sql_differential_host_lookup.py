"""A `$lookup` stage the host writes comes back on SQL in MongoDB's shape: a list of the related
documents under the lookup's own name (empty where nothing joins), one document once an `$unwind`
with `preserveNullAndEmptyArrays` follows (no key where nothing joins). What a join cannot give
exactly is refused with a message: a lookup that is no relation of the model or joins by other
keys, a condition, projection or sort that reads the looked-up documents where the statement
reads the root row, a sub-pipeline stage a join cannot express. Every read runs on the reference
and on SQLite, PostgreSQL and MariaDB (see differential.py)."""

import pytest

import quillet_py
from differential import aggregate, case, run_case

POST = {
    "name": "Post",
    "collection": "posts",
    "timestamps": False,
    "fields": {"title": "string", "authorId": "string", "editorId": "string"},
    "relations": {
        "author": {"model": "Author", "type": "one", "localField": "authorId",
                   "foreignField": "_id"},
        "comments": {"model": "Comment", "foreignField": "postId"},
        "namesakes": {"model": "Post", "localField": "title", "foreignField": "title"},
        "editor": {"model": "Author", "type": "one", "localField": "editorId",
                   "foreignField": "_id"},
    },
}
AUTHOR = {"name": "Author", "collection": "authors", "timestamps": False,
          "fields": {"name": "string", "active": "boolean"}}
COMMENT = {"name": "Comment", "collection": "comments", "timestamps": False,
           "fields": {"postId": "string", "text": "string"}}
MODELS = [POST, AUTHOR, COMMENT]
DOCS = {
    "Post": [{"_id": "p1", "title": "a", "authorId": "u1", "editorId": "u2"},
             {"_id": "p2", "title": "b", "authorId": "u2", "editorId": "u1"},
             {"_id": "p3", "title": "c", "authorId": "u9", "editorId": "u1"}],
    "Author": [{"_id": "u1", "name": "Ann", "active": True},
               {"_id": "u2", "name": "Bob", "active": False}],
    "Comment": [{"_id": "c1", "postId": "p1", "text": "x"},
                {"_id": "c2", "postId": "p1", "text": "y"}],
}
SYSTEM = quillet_py.system_context()


def lookup(as_="author", **body):
    return {"$lookup": {"from": "authors", "localField": "authorId", "foreignField": "_id",
                        "as": as_, **body}}


def joined(as_, sub=None, var="a"):
    """The form with `let` and a sub-pipeline, joined by an `$expr` on the author's id."""
    match = {"$match": {"$expr": {"$eq": ["$_id", "$$" + var]}}}
    return {"$lookup": {"from": "authors", "let": {var: "$authorId"},
                        "pipeline": [match] + (sub or []), "as": as_}}


def unwind(path="author"):
    return {"$unwind": {"path": "$" + path, "preserveNullAndEmptyArrays": True}}


def host(name, *stages, **kw):
    return case(name, aggregate("posts", *stages), **kw)


CASES = [
    # The reproducers: a list (empty where nothing joins), under the lookup's own name.
    host("alone", lookup()),
    host("under another name", lookup("writer")),
    host("unwound", lookup(), unwind()),
    host("unwound under another name", lookup("writer"), unwind("writer")),
    host("the second relation to a model, by its keys", lookup("ed", localField="editorId"),
         unwind("ed")),
    host("with let and a sub-pipeline", joined("author")),
    host("with a projecting sub-pipeline", joined("author", [{"$project": {"name": 1}}])),
    host("with a sub-pipeline condition", joined("author", [{"$match": {"active": True}}]), unwind()),
    host("a many relation", {"$lookup": {"from": "comments", "localField": "_id",
                                         "foreignField": "postId", "as": "comments"}}),
    host("a projection keeping it", lookup(), {"$project": {"title": 1, "author": 1}}),
    host("sorted by a field of the unwound one", lookup(), unwind(), {"$sort": {"author.name": -1}}),
    host("a page of the list", lookup(), {"$sort": {"title": -1}}, {"$limit": 2}),
    host("a condition before it", {"$match": {"title": {"$ne": "b"}}}, lookup()),
    case("the planner's own read", "Post(sort: $s) { title author { name } }",
         params={"s": {"_id": 1}}, ctx=SYSTEM),
    case("the planner's group across the relation", "Post(group: $g) { n }",
         params={"g": {"by": ["author.name"], "agg": {"n": {"$count": "*"}}}}, ctx=SYSTEM),
    # What a join cannot give exactly.
    host("a condition on the looked-up documents", lookup(), {"$match": {"author.active": True}},
         expect="refused", message="author.active"),
    host("a condition on them inside an or", lookup(), unwind(),
         {"$match": {"$or": [{"title": "a"}, {"author.name": "Bob"}]}},
         expect="refused", message="author.name"),
    host("a projection leaving it out", lookup(), {"$project": {"title": 1}},
         expect="refused", message="author"),
    host("a projection of a path inside it", lookup(), {"$project": {"author.name": 1}},
         expect="refused", message="author.name"),
    host("a lookup after a projection", {"$project": {"title": 1}}, lookup(),
         expect="refused", message="$project"),
    host("sorted by a field of the list", lookup(), {"$sort": {"author.name": 1}},
         expect="refused", message="author.name"),
    host("other join keys", lookup(localField="editorId"),
         expect="refused", message="localField"),
    # A post without a title would join every post without one there, which SQL cannot.
    host("keys that may both be missing",
         {"$lookup": {"from": "posts", "localField": "title", "foreignField": "title",
                      "as": "namesakes"}},
         expect="refused", message="缺少 title"),
    host("a let joining by a key that may be missing", {"$lookup": {
        "from": "posts", "let": {"t": "$title"},
        "pipeline": [{"$match": {"$expr": {"$eq": ["$title", "$$t"]}}}], "as": "namesakes"}},
         expect="refused", message="$expr"),
    host("a collection of no relation",
         {"$lookup": {"from": "editors", "localField": "editorId", "foreignField": "_id",
                      "as": "editor"}},
         expect="refused", message="$lookup"),
    host("a relation's name over another collection",
         {"$lookup": {"from": "comments", "localField": "authorId", "foreignField": "_id",
                      "as": "author"}},
         expect="refused", message="from"),
    host("a sub-pipeline without the join", {"$lookup": {
        "from": "authors", "pipeline": [{"$match": {"active": True}}], "as": "author"}},
         expect="refused", message="$expr"),
    host("a sub-pipeline joining another field", {"$lookup": {
        "from": "authors", "let": {"e": "$editorId"},
        "pipeline": [{"$match": {"$expr": {"$eq": ["$_id", "$$e"]}}}], "as": "author"}},
         expect="refused", message="$expr"),
    host("a sub-pipeline stage a join cannot express",
         joined("author", [{"$addFields": {"x": 1}}]), expect="refused", message="$addFields"),
    host("an exclusion in the sub-pipeline", joined("author", [{"$project": {"name": 0}}]),
         expect="refused", message="$project"),
    host("under a field's name", lookup("title"), expect="refused", message="title"),
    host("a group key across two relations", lookup(), unwind(),
         {"$group": {"_id": "$author.posts.title", "n": {"$sum": 1}}},
         models=[POST, {**AUTHOR, "relations": {"posts": {"model": "Post",
                                                          "foreignField": "authorId"}}},
                 COMMENT],
         expect="refused", message="author.posts.title"),
    host("a group after a list", lookup(), {"$group": {"_id": "$author.name"}},
         expect="refused", message="$lookup author"),
]


@pytest.mark.parametrize("c", CASES)
def test_a_host_lookup_answers_in_mongodb_shape_or_is_refused(request, engine_name, c):
    run_case(request, c, engine_name, MODELS, DOCS)
