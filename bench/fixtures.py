"""Realistic inputs for the benchmarks, generated in code and deterministic (fixed seeds).

- `model_definitions()`: 50 models of a business application: typed fields with defaults and
  read/write rules, an object field with nested definitions, relations of kind one, many and
  array-local (an array of ids on the owning side), computed columns (sync, async, aggregate)
  and static read/write rules.
- `RBAC_POLICY`: an enforce-mode policy for two managed roles.
- `CALLERS`: contexts from anonymous to RBAC-restricted.
- `QUERIES`: GQL texts with their parameters, from a flat selection to three levels of nested
  relations with conditions, sorts and paging.
- `documents(n)`: batches of stored documents as a driver returns them.
"""

from __future__ import annotations

import random

MODEL_NAMES = [
    "User", "Org", "Team", "Project", "Task", "Comment", "Tag", "Course", "Lesson", "Enrollment",
    "Invoice", "Payment", "Product", "Order", "OrderItem", "Shipment", "Address", "Review",
    "Category", "Supplier", "Warehouse", "Stock", "Ticket", "Message", "Thread", "Attachment",
    "Event", "Venue", "Booking", "Room", "Device", "Sensor", "Reading", "Alert", "Report",
    "Dashboard", "Widget", "Metric", "Campaign", "Lead", "Contact", "Deal", "Note", "Document",
    "Folder", "Grant", "Session", "AuditLog", "Subscription", "Plan",
]
assert len(MODEL_NAMES) == 50

# Static rule sets, cycled over the models.
RULES = [
    {},
    {"read": ["admin", "editor", "viewer", "analyst", "support", "creator"],
     "write": ["admin", "editor"]},
    {"read": ["admin", "editor", "viewer", "creator", "analyst", "support"],
     "write": ["admin", "editor", "creator"]},
    {"read": ["admin", "viewer", "analyst", "support", "creator"], "write": ["admin"]},
]

SYNC_FN_REFS = ["displayName", "scoreBand", "isOverdue"]


def _fields(i: int) -> dict:
    return {
        "name": {"type": "string", "required": True},
        "title": {"type": "string", "default": ""},
        "status": {"type": "string", "default": "draft"},
        "priority": {"type": "int", "default": 0},
        "score": "double",
        "amount": {"type": "double", "default": 0.0},
        "active": {"type": "boolean", "default": True},
        "dueAt": "long",
        "ownerId": "string",
        "parentId": "string",
        "tagIds": "array",
        "labels": {"type": "array", "default": []},
        "meta": {
            "type": "object",
            "fields": {
                "source": {"type": "string", "default": "web"},
                "version": {"type": "int", "default": 1},
                "locale": "string",
            },
        },
        "internalNote": {"type": "string", "read": ["admin"], "write": ["admin"]},
        "costPrice": {"type": "double", "read": ["admin", "editor"], "write": ["admin"]},
        f"extra{i % 7}": "string",
    }


def model_definition(i: int, name: str | None = None, n_models: int = 50,
                     names: list[str] | None = None) -> dict:
    """Definition of model i. Relations point at neighbouring models by index, so a set of any
    size is self-contained (`names` lists the names of the whole set)."""
    names = names or MODEL_NAMES
    name = name or names[i]
    nxt = names[(i + 1) % n_models]
    prv = names[(i - 1) % n_models]
    user = names[0]
    tag = names[6 % n_models]
    defn = {
        "name": name,
        "fields": _fields(i),
        "relations": {
            "owner": {"model": user, "type": "one", "localField": "ownerId",
                      "foreignField": "_id"},
            "parent": {"model": prv, "type": "one", "localField": "parentId",
                       "foreignField": "_id"},
            "items": {"model": nxt, "foreignField": "parentId"},
            "tagList": {"model": tag, "localField": "tagIds", "foreignField": "_id"},
            "related": {"model": nxt, "foreignField": "ownerId", "read": ["admin", "editor"]},
        },
        "computes": {
            "displayName": {"type": "string", "fn": True, "depends": ["name", "title"]},
            "scoreBand": {"type": "string", "fn": True, "depends": ["score"]},
            "isOverdue": {"type": "boolean", "fn": True, "depends": ["dueAt", "status"],
                          "read": ["admin", "editor", "viewer", "creator"]},
            "riskScore": {"type": "double", "asyncFn": True, "fnRef": "risk.score",
                          "depends": ["score", "priority"]},
            "itemCount": {"type": "int", "agg": {"$count": "items"}},
            "itemTotal": {"type": "double", "agg": {"$sum": "items.amount"}},
        },
        "indexes": [{"fields": {"name": 1}, "unique": False}, {"fields": {"ownerId": 1}}],
        "idPrefix": name[:3].lower(),
        **RULES[i % len(RULES)],
    }
    return defn


def model_definitions() -> list[dict]:
    return [model_definition(i) for i in range(len(MODEL_NAMES))]


def scaled_definitions(n: int, prefix: str = "M") -> list[dict]:
    """n distinct models with the same shape as the realistic set, for the scaling cases."""
    names = [f"{prefix}{k:05d}" for k in range(n)]
    return [model_definition(k, names[k], n, names) for k in range(n)]


def wide_definition(k: int) -> list[dict]:
    """A model `Hub` with k one-relations `r0 … r{k-1}` to a small model `Leaf`."""
    hub = {
        "name": "Hub",
        "fields": {"name": "string", **{f"ref{j}": "string" for j in range(k)}},
        "relations": {
            f"r{j}": {"model": "Leaf", "type": "one", "localField": f"ref{j}",
                      "foreignField": "_id"}
            for j in range(k)
        },
    }
    leaf = {"name": "Leaf", "fields": {"name": "string", "code": "string"}}
    return [leaf, hub]


RBAC_POLICY = {
    "mode": "enforce",
    "roles": {"analyst": None, "support": None},
    "grants": [
        {"role": "analyst", "model": "*", "actions": ["read"],
         "readFields": ["_id", "name", "title", "status", "priority", "score", "amount",
                        "ownerId", "parentId", "tagIds", "displayName", "scoreBand", "itemCount",
                        "itemTotal"]},
        {"role": "support", "model": "Ticket", "actions": ["read", "update"],
         "condition": {"status": "open"}},
        {"role": "support", "model": "Task", "actions": ["read"], "ownerOnly": True},
        {"role": "support", "model": "User", "actions": ["read"], "readFields": ["_id", "name"]},
        {"role": "support", "model": "*", "actions": ["read"], "condition": {"active": True}},
    ],
}

CALLERS = {
    "anonymous": None,
    "system": {"internal": True},
    "admin": {"role": "admin", "userId": "u-admin"},
    "editor": {"role": "editor", "userId": "u-ed-1"},
    "viewer": {"roles": ["viewer", "guest"], "userId": "u-vw-7"},
    "creator": {"role": "guest", "userId": "u-guest-3"},
    "rbac_analyst": {"roles": ["analyst"], "userId": "u-an-2"},
    "rbac_support": {"roles": ["support"], "userId": "u-sp-9"},
}


def make_registry(quillet_py, with_rbac: bool = True):
    """A registry with the 50 models, role rules, the RBAC policy and the sync callbacks."""
    reg = quillet_py.Registry()
    reg.set_exempt_roles(["admin"])
    reg.set_deny_write_roles(["banned"])
    for defn in model_definitions():
        reg.register(defn)
    if with_rbac:
        reg.set_rbac(RBAC_POLICY)
    for ref, fn in SYNC_CALLBACKS.items():
        reg.set_fn(ref, fn)
    return reg


# Sync callbacks that return a constant: post-processing cost without host work.
SYNC_CALLBACKS = {
    "displayName": lambda doc: "Quarterly plan",
    "scoreBand": lambda doc: "high",
    "isOverdue": lambda doc: False,
}

# GQL shapes, each (text, parameters), from flat to three levels of nested relations.
QUERIES = {
    "flat": (
        "Project(condition: $cond, sort: $sort, limit: $limit) "
        "{ _id, name, title, status, priority, amount, createdAt }",
        {"cond": {"status": {"$in": ["active", "review"]}, "priority": {"$gte": 2}},
         "sort": {"priority": -1, "createdAt": -1}, "limit": 50},
    ),
    "paged_computed": (
        "Task(condition: $cond, sort: $sort, skip: $skip, limit: $limit) "
        "{ name, status, dueAt, displayName, isOverdue, itemCount, itemTotal, meta { source, version } }",
        {"cond": {"$or": [{"status": "open"}, {"priority": {"$gt": 3}}], "active": True},
         "sort": {"dueAt": 1}, "skip": 100, "limit": 25},
    ),
    "one_level": (
        "Order(condition: $cond, limit: $limit) "
        "{ name, amount, owner { name, status }, tagList { name }, "
        "items(condition: $icond, sort: $isort, limit: $ilimit) { name, amount, priority } }",
        {"cond": {"status": "paid", "amount": {"$gte": 100}}, "limit": 20,
         "icond": {"active": True}, "isort": {"amount": -1}, "ilimit": 10},
    ),
    "two_levels": (
        "Project(condition: $cond, sort: $sort, limit: $limit) "
        "{ name, status, owner { name }, "
        "items(condition: $icond, limit: $ilimit) { name, status, "
        "items(sort: $isort, limit: $ilimit2) { name, amount }, owner { name } } }",
        {"cond": {"active": True}, "sort": {"name": 1}, "limit": 10,
         "icond": {"status": {"$ne": "archived"}}, "ilimit": 20,
         "isort": {"createdAt": -1}, "ilimit2": 5},
    ),
    "three_levels": (
        "Course(condition: $cond, sort: $sort, skip: $skip, limit: $limit) "
        "{ name, title, status, score, displayName, itemCount, owner { name, status }, "
        "tagList(sort: $tsort) { name }, "
        "items(condition: $icond, sort: $isort, limit: $ilimit) { name, priority, amount, "
        "owner { name }, "
        "items(condition: $jcond, limit: $jlimit) { name, status, "
        "items(sort: $ksort, limit: $klimit) { name, amount, scoreBand }, "
        "parent { name } } } }",
        {"cond": {"$and": [{"status": {"$in": ["published", "draft"]}},
                           {"score": {"$gte": 3.5}}]},
         "sort": {"score": -1, "name": 1}, "skip": 20, "limit": 20,
         "tsort": {"name": 1},
         "icond": {"active": True, "priority": {"$lte": 5}}, "isort": {"priority": -1},
         "ilimit": 30,
         "jcond": {"status": {"$nin": ["deleted"]}}, "jlimit": 10,
         "ksort": {"amount": -1}, "klimit": 5},
    ),
}


def wide_query(k: int) -> tuple[str, dict]:
    """A query on `Hub` selecting its k relations."""
    rels = ", ".join(f"r{j} {{ name, code }}" for j in range(k))
    return f"Hub(condition: $cond, limit: $limit) {{ name, {rels} }}", {
        "cond": {"name": {"$ne": ""}}, "limit": 50}


def long_query(n: int) -> tuple[str, dict]:
    """A GQL text of n selected items on `Project`: plain fields, with every tenth item a
    relation with a selection of its own."""
    rels = ["owner", "parent", "items", "tagList"]
    plain = ["name", "title", "status", "priority", "score", "amount", "active", "dueAt",
             "ownerId", "parentId", "tagIds", "labels", "createdAt", "updatedAt"]
    parts = []
    for j in range(n):
        if j % 10 == 9:
            parts.append(f"{rels[(j // 10) % len(rels)]} {{ name, status }}")
        else:
            parts.append(plain[j % len(plain)])
    return "Project(condition: $cond, limit: $limit) { " + ", ".join(parts) + " }", {
        "cond": {"active": True}, "limit": 100}


_WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india",
          "juliet", "kilo", "lima", "mike", "november", "oscar", "papa"]
_STATUS = ["draft", "active", "review", "paid", "open", "closed", "archived"]


def documents(n: int, seed: int = 7) -> list[dict]:
    """n stored documents of one model, as a driver hands them back: ids, texts, numbers of
    every kind, booleans, nulls, an id array, a small tag list and a nested object."""
    rnd = random.Random(seed)
    out = []
    for k in range(n):
        w = _WORDS[k % len(_WORDS)]
        out.append({
            "_id": f"prj_{k:08x}",
            "name": f"{w.capitalize()} project {k}",
            "title": f"{w} / {_WORDS[(k * 7) % len(_WORDS)]}",
            "status": _STATUS[k % len(_STATUS)],
            "priority": rnd.randint(0, 9),
            "score": round(rnd.random() * 5, 3),
            "amount": round(rnd.random() * 10_000, 2),
            "active": k % 3 != 0,
            "dueAt": 1_760_000_000_000 + k * 86_400_000,
            "ownerId": f"usr_{k % 97:06x}",
            "parentId": None if k % 5 == 0 else f"prj_{k // 5:08x}",
            "tagIds": [f"tag_{(k + j) % 31:04x}" for j in range(k % 4)],
            "labels": [_WORDS[(k + 3) % len(_WORDS)], "q4"],
            "meta": {"source": "import", "version": 2 + k % 3, "locale": "zh-CN"},
            "createdBy": f"usr_{k % 97:06x}",
            "createdAt": 1_750_000_000_000 + k * 1_000,
            "updatedAt": 1_750_000_500_000 + k * 1_000,
        })
    return out


# Post-processing request: the plain fields read back and the sync columns computed for them.
POST_MODEL = "Project"
POST_FIELDS = ["_id", "name", "title", "status", "priority", "amount", "displayName",
               "scoreBand", "isOverdue"]


def postprocess_value() -> dict:
    """The `postprocess` a query plan hands the host for POST_FIELDS of POST_MODEL, with nothing
    injected."""
    return {"ast": {"model": POST_MODEL, "params": {}, "fields": list(POST_FIELDS),
                    "relations": {}},
            "inject": None}
