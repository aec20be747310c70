"""`$unwind` on SQL: the one form translated is the planner's own, a "one" relation's lookup
unwound with `preserveNullAndEmptyArrays: true` (the LEFT JOIN keeps a document without its
related one, as that option does). Every other `$unwind` is refused on each engine with a message
naming its path: an array field, a "many" relation, the short form, without the option, with
another option. See differential.py for the harness."""

import copy

import pytest

from differential import aggregate, case, run_case

AUTHOR = {
    "name": "Author",
    "collection": "authors",
    "timestamps": False,
    "fields": {"name": "string", "tags": "array"},
    "relations": {
        "bio": {"model": "Bio", "type": "one", "foreignField": "authorId"},
        "books": {"model": "Book", "foreignField": "authorId"},
    },
}
BIO = {"name": "Bio", "collection": "bios", "timestamps": False,
       "fields": {"authorId": "string", "text": "string"}}
BOOK = {"name": "Book", "collection": "books", "timestamps": False,
        "fields": {"authorId": "string", "title": "string"}}
MODELS = [AUTHOR, BIO, BOOK]
DOCS = {
    "Author": [{"_id": "a1", "name": "Ann", "tags": ["x", "y"]},
               {"_id": "a2", "name": "Bob", "tags": []},
               {"_id": "a3", "name": "Cid"}],
    "Bio": [{"_id": "b1", "authorId": "a1", "text": "hi"}],
    "Book": [{"_id": "k1", "authorId": "a1", "title": "t1"},
             {"_id": "k2", "authorId": "a1", "title": "t2"}],
}


def with_unwind(gql, unwind):
    """The plan of `gql` with its `$unwind` stage replaced by `unwind`."""
    def build(reg):
        (cmd,) = reg.plan_query(gql, {}, None)["commands"]
        cmd = copy.deepcopy(cmd)
        stages = cmd["pipeline"]
        at = next(i for i, s in enumerate(stages) if "$unwind" in s)
        stages[at] = {"$unwind": unwind}
        return cmd
    return build


def many_lookup(reg):
    (cmd,) = reg.plan_query("Author { name books { title } }", {}, None)["commands"]
    cmd = copy.deepcopy(cmd)
    cmd["pipeline"].append({"$unwind": {"path": "$books", "preserveNullAndEmptyArrays": True}})
    return cmd


BIO_GQL = "Author { name bio { text } }"
KEEP = {"preserveNullAndEmptyArrays": True}

CASES = [
    case("a one relation as the planner unwinds it", BIO_GQL),
    # The reproducers: the short form over an array field, and the option beside it.
    case("short form over an array field",
         aggregate("authors", {"$unwind": "$tags"}, {"$project": {"_id": 1, "tags": 1}}),
         expect="refused", message="$unwind 路径 $tags（"),
    case("an array field keeping empty ones",
         aggregate("authors", {"$unwind": {"path": "$tags", **KEEP}},
                   {"$project": {"_id": 1, "tags": 1}}),
         expect="refused", message="$unwind 路径 $tags（"),
    case("short form over a one relation", with_unwind(BIO_GQL, "$bio"),
         expect="refused", message="$unwind $bio（须 preserveNullAndEmptyArrays"),
    case("a one relation without the option", with_unwind(BIO_GQL, {"path": "$bio"}),
         expect="refused", message="$unwind $bio（须 preserveNullAndEmptyArrays"),
    case("a one relation with an index field",
         with_unwind(BIO_GQL, {"path": "$bio", "includeArrayIndex": "i", **KEEP}),
         expect="refused", message="$unwind $bio 的选项 includeArrayIndex"),
    case("a many relation", many_lookup, expect="refused", message="$unwind 路径 $books（"),
    case("a path that is no text", aggregate("authors", {"$unwind": {"path": 5}}),
         expect="refused", message="$unwind 路径"),
]


@pytest.mark.parametrize("c", CASES)
def test_unwind_answers_as_mongodb_or_is_refused(request, engine_name, c):
    run_case(request, c, engine_name, MODELS, DOCS)
