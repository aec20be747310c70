"""The demo application: its models, access policy, callers, data-source configuration and the
documents its MongoDB database starts with.

Users and posts live in MongoDB (the data source "default"); customers and invoices live in an
SQLite database named "ledger". A user's invoices are therefore a relation across two sources,
which only a federated read can serve."""

from typing import Any

import quillet_py
from demo_mongo import MongoDemoDB

MODELS: list[dict[str, Any]] = [
    {
        "name": "User",
        "collection": "users",
        "idPrefix": "usr",
        "fields": {
            "name": {"type": "string", "required": True},
            "email": {"type": "string", "read": ["admin", "creator"]},
            "age": {"type": "number", "default": 0},
        },
        "relations": {
            "posts": {"model": "Post", "type": "many", "localField": "_id",
                      "foreignField": "authorId"},
            "invoices": {"model": "Invoice", "foreignField": "userId"},
        },
        # Computed by the host after the read: the planner only fetches the posts it needs.
        "computes": {"badge": {"asyncFn": True, "depends": ["posts { status }"]}},
        "indexes": [{"keys": {"email": 1}, "options": {"unique": True}}],
        "read": ["admin", "staff", "creator"],
        "write": ["admin", "creator"],
    },
    {
        "name": "Post",
        "collection": "posts",
        "idPrefix": "post",
        "fields": {
            "title": {"type": "string", "required": True},
            "status": {"type": "string", "default": "draft"},
            "authorId": {"type": "string"},
            "price": {"type": "number"},
            "qty": {"type": "number"},
        },
        "relations": {
            "author": {"model": "User", "type": "one", "localField": "authorId",
                       "foreignField": "_id"},
        },
        "computes": {
            "total": {"type": "number", "depends": ["price", "qty"], "fn": True},
        },
        "read": ["admin", "staff", "creator"],
        "write": ["admin", "creator"],
    },
    {
        "name": "Customer",
        "collection": "customers",
        "datasource": "ledger",
        "idPrefix": "cus",
        "timestamps": False,
        "fields": {
            "name": {"type": "string", "required": True},
            "email": "string",
            "tags": "array",
            # Declared so that the SQL table keeps the owner of each row.
            "createdBy": "string",
        },
        "relations": {"invoices": {"model": "Invoice", "foreignField": "customerId"}},
        "indexes": [{"keys": {"email": 1}, "options": {"unique": True}}],
        "read": ["admin", "creator"],
        "write": ["admin", "creator"],
    },
    {
        "name": "Invoice",
        "collection": "invoices",
        "datasource": "ledger",
        "idPrefix": "inv",
        "timestamps": False,
        "fields": {
            "number": "string",
            "customerId": "string",
            "userId": "string",
            "amount": "number",
            "paid": {"type": "boolean", "default": False},
        },
        "relations": {
            "customer": {"model": "Customer", "type": "one", "localField": "customerId",
                         "foreignField": "_id"},
        },
    },
]

POLICY = {
    "mode": "overlay",
    "grants": [
        {"role": "staff", "model": "Post", "actions": ["read"],
         "readFields": ["title", "status", "authorId"], "condition": {"status": "published"}},
    ],
}

# Where each data source lives; a source it does not name is MongoDB.
DS_CONFIG = {"sources": {"ledger": "sqlite"}}

CALLERS = {
    "admin": {"userId": "u-admin", "roles": ["admin"]},
    "staff": {"userId": "u-staff", "roles": ["staff"]},
    # Writes only through the "creator" entry: only what she created.
    "ann": {"userId": "u-ann", "roles": ["author"]},
}

USERS = [
    {"_id": "u-ann", "name": "Ann", "email": "ann@example.org", "age": 34, "createdBy": "u-ann"},
    {"_id": "u-bo", "name": "Bo", "email": "bo@example.org", "createdBy": "u-admin"},
]

POSTS = [
    {"_id": "p1", "title": "Hello", "status": "published", "authorId": "u-ann", "price": 10,
     "qty": 3, "createdBy": "u-ann"},
    {"_id": "p2", "title": "Pricing", "status": "draft", "authorId": "u-bo", "price": 25, "qty": 1,
     "createdBy": "u-bo"},
    {"_id": "p3", "title": "Notes", "status": "draft", "authorId": "u-ann", "price": 5,
     "createdBy": "u-ann"},
    {"_id": "p4", "title": "Launch", "status": "published", "authorId": "u-bo", "price": 40,
     "qty": 2, "createdBy": "u-bo"},
]


def badge(user: Any) -> Any:
    """The host's implementation of the asynchronous column User.badge."""
    posts = user.get("posts") or []
    published = sum(1 for p in posts if p.get("status") == "published")
    return f"{len(posts)} posts, {published} published"


ASYNC_FNS = {"badge": badge}


def setup() -> quillet_py.Registry:
    reg = quillet_py.Registry()
    for model in MODELS:
        reg.register(model)
    reg.set_rbac(POLICY)
    reg.set_fn("total", lambda doc: (doc.get("price") or 0) * (doc.get("qty") or 0))
    return reg


def seed_db() -> MongoDemoDB:
    """The application's MongoDB database (mongomock), freshly filled."""
    return MongoDemoDB({"users": USERS, "posts": POSTS})
