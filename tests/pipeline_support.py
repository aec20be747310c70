"""Shared models and helpers of the pipeline tests: one registry of related models (plain, "one",
array-local and self relations, object fields, computed columns, creator and RBAC rules) and the
runner that executes generated pipelines on mongomock.

The runner is the one the demo and the host guide run on (examples/mongomock_lookup.py):
mongomock executes every stage but `$lookup` with `let`, which the runner does document by
document, binding the let variables into the sub-pipeline."""

import pathlib
import sys

import mongomock
import pytest

import quillet_py

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
from mongomock_lookup import run_pipeline  # noqa: E402,F401  (the tests' and the demo's runner)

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


def new_db():
    return mongomock.MongoClient().db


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
