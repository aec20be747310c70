"""Shared models and helpers of the pipeline tests: one registry of related models (plain, "one",
array-local and self relations, object fields, computed columns, creator and RBAC rules) and a
small runner that executes generated pipelines on mongomock.

mongomock runs `$match` (with `$expr`), `$sort`, `$skip`, `$limit`, `$project`, `$unwind` and
`$addFields`, but refuses `$lookup` with `let` (NotImplementedError). The runner fills that gap
and only that: for each document it evaluates the let expressions through mongomock, puts their
values in place of the "$$variable" references of the sub-pipeline (as `$literal`, respecting
the scope of nested lookups that rebind a name) and runs the sub-pipeline on the foreign
collection, recursively. Every other stage is executed by mongomock itself."""

import copy
import itertools

import mongomock
import pytest

import quillet_py

STAFF = {"role": "staff", "userId": "u1"}
GUEST = {"role": "guest", "userId": "u1"}
READER = {"role": "reader", "userId": "u1"}

MODELS = [
    {
        "name": "User",
        "timestamps": False,
        "fields": {
            "name": "string",
            "email": "string",
            "salary": {"type": "int", "read": ["hr"]},
            "address": {"type": "object", "fields": {"city": "string", "zip": "string"}},
            "meta": "object",
            "friendIds": "array",
        },
        "relations": {
            "posts": {"model": "Post", "foreignField": "authorId"},
            "profile": {"model": "Profile", "type": "one", "foreignField": "userId"},
            "friends": {"model": "User", "localField": "friendIds", "foreignField": "_id"},
        },
        "computes": {
            "postCount": {"agg": {"$count": "posts"}},
            "display": {"fn": True, "depends": ["name", "address"]},
            "digest": {"asyncFn": True, "depends": ["posts { title }", "email"]},
        },
    },
    {
        "name": "Post",
        "collection": "posts",
        "timestamps": False,
        # Reads limited to own documents for everyone but staff.
        "read": ["staff", "creator"],
        "fields": {"title": "string", "authorId": "string", "status": "string", "score": "int",
                   "createdAt": "int"},
        "relations": {
            "author": {"model": "User", "type": "one", "localField": "authorId",
                       "foreignField": "_id"},
            "comments": {"model": "Comment", "foreignField": "postId"},
        },
        "computes": {
            "headline": {"fn": True, "depends": ["title", "status"]},
            "teaser": {"asyncFn": True, "depends": ["title"]},
        },
    },
    {
        "name": "Comment",
        "timestamps": False,
        "fields": {"text": "string", "postId": "string"},
        "relations": {
            "post": {"model": "Post", "type": "one", "localField": "postId",
                     "foreignField": "_id"},
        },
    },
    {"name": "Profile", "timestamps": False, "fields": {"bio": "string", "userId": "string"}},
    # A chain of one model for depth limits.
    {
        "name": "Node",
        "timestamps": False,
        "fields": {"label": "string", "parentId": "string"},
        "relations": {"kids": {"model": "Node", "foreignField": "parentId"}},
    },
]

RBAC = {
    "mode": "overlay",
    "grants": [
        {"role": "reader", "model": "Post", "actions": ["read"],
         "condition": {"status": "published"}},
    ],
}


def registry_of(models, policy=None, profile="standard"):
    """A registry holding `models`, in `profile`, with the RBAC `policy` when one is given."""
    reg = quillet_py.Registry()
    for defn in models:
        reg.register(defn)
    reg.set_profile(profile)
    if policy is not None:
        reg.set_rbac(policy)
    return reg


def make_registry(profile="standard", rbac=True):
    return registry_of(MODELS, RBAC if rbac else None, profile)


def pipeline(reg, gql, params=None, ctx=None):
    return reg.build_pipeline(gql, params, ctx)["pipeline"]


def join(foreign, var, array=False):
    return {"$expr": {"$in" if array else "$eq": ["$" + foreign, "$$" + var]}}


def let_of(local, array=False):
    ref = "$" + local
    if array:
        return {"$cond": [{"$isArray": ref}, ref, []]}
    return {"$ifNull": [ref, None]}


def unwind(name):
    return {"$unwind": {"path": "$" + name, "preserveNullAndEmptyArrays": True}}


def only_lookup(stages, name):
    """The one `$lookup` stage named `name` among `stages`."""
    found = [s["$lookup"] for s in stages if "$lookup" in s and s["$lookup"]["as"] == name]
    assert len(found) == 1, stages
    return found[0]


def ops(stages):
    return [next(iter(s)) for s in stages]


# ---- running pipelines on mongomock -------------------------------------------------------------

_scratch = itertools.count()


def new_db():
    return mongomock.MongoClient().db


def _temp(db, docs):
    coll = db[f"__scratch{next(_scratch)}"]
    if docs:
        coll.insert_many(copy.deepcopy(docs))
    return coll


def _eval(db, doc, expr):
    coll = _temp(db, [doc])
    try:
        (row,) = coll.aggregate([{"$project": {"__v": expr}}])
        return row.get("__v")
    finally:
        coll.drop()


def _bind(value, bindings):
    if isinstance(value, str):
        if value.startswith("$$") and value[2:] in bindings:
            return {"$literal": bindings[value[2:]]}
        return value
    if isinstance(value, list):
        return [_bind(v, bindings) for v in value]
    if isinstance(value, dict):
        inner = value.get("$lookup")
        if isinstance(inner, dict) and "let" in inner:
            # A nested lookup's own variables shadow the outer ones inside its pipeline.
            scoped = {k: v for k, v in bindings.items() if k not in inner["let"]}
            body = {k: _bind(v, bindings) for k, v in inner.items() if k != "pipeline"}
            body["pipeline"] = _bind(inner.get("pipeline", []), scoped)
            return {"$lookup": body}
        return {k: _bind(v, bindings) for k, v in value.items()}
    return value


def _run(db, docs, stages):
    for stage in stages:
        (op, body), = stage.items()
        if op == "$lookup" and "let" in body:
            out = []
            for doc in docs:
                bindings = {name: _eval(db, doc, expr) for name, expr in body["let"].items()}
                foreign = list(db[body["from"]].find())
                joined = _run(db, foreign, _bind(body["pipeline"], bindings))
                out.append({**doc, body["as"]: joined})
            docs = out
        else:
            coll = _temp(db, docs)
            try:
                docs = list(coll.aggregate([stage]))
            finally:
                coll.drop()
    return docs


def expand_dots(doc):
    """A `$project` key "a.b" builds {"a": {"b": …}} on MongoDB; mongomock keeps the flat key."""
    if not isinstance(doc, dict):
        return doc
    out = {}
    for key, value in doc.items():
        *heads, last = key.split(".")
        at = out
        for h in heads:
            at = at.setdefault(h, {})
        at[last] = value
    return out


def run_pipeline(db, collection, stages):
    """The documents that `stages` yields on `collection`, in order."""
    return _run(db, list(db[collection].find()), stages)


# The two registries most pipeline tests start from; test modules import them as fixtures.
@pytest.fixture
def reg():
    return make_registry()


@pytest.fixture
def t2q():
    return make_registry("text2query")


def fill_ids(value, ids):
    """A phase-two pipeline with the phase-one ids in place of their placeholder."""
    if value == "{{phase1.ids}}":
        return ids
    if isinstance(value, list):
        return [fill_ids(v, ids) for v in value]
    if isinstance(value, dict):
        return {k: fill_ids(v, ids) for k, v in value.items()}
    return value
