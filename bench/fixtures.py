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
- `DATASOURCES`, `DS_CONFIG`: where the models live: blocks of them on a PostgreSQL, a MySQL and
  a SQLite source and on a second MongoDB source, the rest on the default MongoDB source; the
  configuration that tells the planner each source's kind.
- `SQL_QUERIES`, `SQL_MODELS`: read shapes for a model of each SQL source; `sqlite_database`
  stores documents in an in-memory SQLite database laid out as the translated statements expect,
  and `RESTORE_QUERIES` read them back.
- `WRITE_MODEL`, `write_documents`, `mutation_data`, `RAW_SQL`: write requests and a raw report.
- `wide_model(n)`, `wide_commands(n)`: a model of n fields and SQL commands naming n keys each.
- `FEDERATED`, `federated_results(n)`: a query over three sources and what its fetch units
  return.
"""

from __future__ import annotations

import json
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
# Where the models live. Each block holds neighbours, so `parent` and `items` stay inside one
# source while `owner` (User) and `tagList` (Tag) cross to the default one.
SQL_SOURCES = {"shop": "postgres", "ledger": "mysql", "edge": "sqlite"}
DS_CONFIG = {"sources": {"default": "mongo", "events": "mongo", **SQL_SOURCES}}
DATASOURCES = {
    **{n: "shop" for n in MODEL_NAMES[10:16]},     # Invoice … Shipment
    **{n: "ledger" for n in MODEL_NAMES[16:22]},   # Address … Stock
    **{n: "events" for n in MODEL_NAMES[26:30]},   # Event … Room
    **{n: "edge" for n in MODEL_NAMES[30:35]},     # Device … Report
}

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
    if name in DATASOURCES:
        defn["datasource"] = DATASOURCES[name]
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


def wide_model(n: int) -> dict:
    """A model `Wide` (default source, no time stamps) with n number fields `c00000 …` and an
    object field `meta`: a table as wide as the writes the wide-write scaling cases make."""
    return {"name": "Wide", "timestamps": False,
            "fields": {**{k: "number" for k in wide_keys(n)}, "meta": "object"}}


def wide_keys(n: int) -> list[str]:
    return [f"c{j:05d}" for j in range(n)]


def wide_commands(n: int) -> dict[str, tuple[dict, list]]:
    """The commands of the wide-write scaling cases over n keys of `Wide`, each with the
    parameters its PostgreSQL statements bind, in placeholder order."""
    keys = wide_keys(n)
    loc = {"collection": "Wide", "source": "default", "namespace": None}
    by_id = {"_id": "w1"}
    values = list(range(n))
    present = "," + "".join(k + "," for k in ["_id", *keys])
    half = {"$inc": {k: j for j, k in enumerate(keys) if j % 2 == 0},
            "$unset": {k: "" for j, k in enumerate(keys) if j % 2 == 1}}
    docs = [{"_id": f"w{d}", **{k: j for j, k in enumerate(keys) if j % 10 == d}}
            for d in range(10)]
    rows = []
    for doc in docs:
        rows += [doc["_id"], *(doc.get(k) for k in keys),
                 "," + "".join(k + "," for k in ["_id", *keys] if k in doc)]
    return {
        "updateMany $set": ({**loc, "kind": "updateMany", "filter": by_id,
                             "update": {"$set": dict(zip(keys, values))}}, [*values, "w1"]),
        "updateMany $inc and $unset": ({**loc, "kind": "updateMany", "filter": by_id,
                                        "update": half}, [*values[::2], "w1"]),
        "updateMany of one object's keys": (
            {**loc, "kind": "updateMany", "filter": by_id,
             "update": {"$set": {f"meta.{k}": j for j, k in enumerate(keys)}}},
            [*(x for j, k in enumerate(keys) for x in (k, str(j))), "w1"]),
        "findOneAndUpdate": ({**loc, "kind": "findOneAndUpdate", "filter": by_id,
                              "update": {"$set": dict(zip(keys, values))}, "options": {}},
                             [*values, "w1"]),
        "upsert": ({**loc, "kind": "findOneAndUpdate", "filter": by_id,
                    "update": {"$set": dict(zip(keys, values))}, "options": {"upsert": True}},
                   ["w1", *values, present, *values]),
        "insertOne": ({**loc, "kind": "insertOne", "doc": {"_id": "w1", **dict(zip(keys, values))}},
                      ["w1", *values, present]),
        "insertMany of 10 documents": ({**loc, "kind": "insertMany", "docs": docs}, rows),
        "find projecting": ({**loc, "kind": "find", "filter": by_id,
                             "projection": dict.fromkeys(keys, 1)}, ["w1"]),
        "aggregate projecting": ({**loc, "kind": "aggregate",
                                  "pipeline": [{"$match": by_id},
                                               {"$project": dict.fromkeys(keys, 1)}]}, ["w1"]),
    }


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


# The plain road: a small model with one synchronous column, read back by a host with no caller.
PLAIN_MODEL = {
    "name": "Memo",
    "collection": "memos",
    "timestamps": False,
    "fields": {"title": "string", "n": "int"},
    "computes": {"c1": {"fn": True, "type": "int", "depends": ["n"]}},
}
PLAIN_GQL = "Memo { title n c1 }"


def plain_c1(doc: dict) -> int:
    return doc["n"] + 1


def plain_registry(quillet_py):
    reg = quillet_py.Registry()
    reg.register(PLAIN_MODEL)
    reg.set_fn("c1", plain_c1)
    return reg


def plain_documents(n: int) -> list[dict]:
    return [{"_id": f"memo_{k:06x}", "title": f"memo {k}", "n": k} for k in range(n)]


# ---- SQL sources -----------------------------------------------------------------------------

# The model each read shape queries on each SQL source; its `parent` and `items` live on the
# same source, so every selected relation becomes a join.
# Query shapes whose tree crosses data sources (an Order lives on "shop", its owner and tags on
# the default source; a Course reaches Invoices on "shop" three levels down): a plain read refuses
# them, so they are planned through plan_federated.
CROSS_SOURCE_QUERIES = {"one_level", "three_levels"}

SQL_MODELS = {"postgres": "Order", "mysql": "Supplier", "sqlite": "Reading"}

# Read shapes for a SQL model (`{m}`), each (text, parameters): one find; a paged list; a list
# filtered by a relation aggregate (an EXISTS subquery); a paged list with a one and a many
# relation and both aggregate columns, which plans as two phases.
SQL_QUERIES = {
    "find": (
        "{m}(condition: $cond) "
        "{ _id, name, status, amount, active, labels, meta { source, version } }",
        {"cond": {"status": {"$in": ["paid", "open"]}, "amount": {"$gte": 100}, "active": True}},
    ),
    "paged": (
        "{m}(condition: $cond, sort: $sort, skip: $skip, limit: $limit) "
        "{ name, status, priority, amount, dueAt }",
        {"cond": {"$or": [{"status": "open"}, {"priority": {"$gt": 3}}]}, "sort": {"dueAt": 1},
         "skip": 40, "limit": 20},
    ),
    "predicate": (
        "{m}(condition: $cond, limit: $limit) { name, amount }",
        {"cond": {"status": "paid", "items": {"$count": {"$gte": 2}}}, "limit": 50},
    ),
    "joined": (
        "{m}(condition: $cond, sort: $sort, limit: $limit) "
        "{ name, status, amount, active, labels, meta { source }, itemCount, itemTotal, "
        "parent { name, status }, "
        "items(condition: $icond, sort: $isort) { name, amount, active } }",
        {"cond": {"status": {"$in": ["open", "paid"]}, "amount": {"$gte": 10}},
         "sort": {"amount": -1}, "limit": 20, "icond": {"active": True}, "isort": {"amount": -1}},
    ),
}


def sql_query(shape: str, backend: str) -> tuple[str, dict]:
    gql, params = SQL_QUERIES[shape]
    return gql.replace("{m}", SQL_MODELS[backend]), params


def condition_query(n: int, backend: str = "sqlite") -> tuple[str, dict]:
    """A find on the backend's model whose condition joins n field conditions under `$and`."""
    ops = [("priority", "$gte", lambda k: k % 10), ("amount", "$lt", lambda k: 100.0 * k + 0.5),
           ("status", "$ne", lambda k: _STATUS[k % len(_STATUS)]),
           ("score", "$gt", lambda k: k / 7), ("name", "$in", lambda k: [f"n{k}", f"m{k}"]),
           ("dueAt", "$lte", lambda k: 1_760_000_000_000 + k)]
    conds = []
    for k in range(n):
        field, op, value = ops[k % len(ops)]
        conds.append({field: {op: value(k)}})
    return (f"{SQL_MODELS[backend]}(condition: $cond) {{ name, status, amount }}",
            {"cond": {"$and": conds}})


# Reads of every `Reading` as one statement each, whose rows row restoration folds back: the
# documents alone (a find), and the documents with their sensor, their alerts and the two
# aggregate columns over them (an aggregate whose rows fan out by the alerts).
RESTORE_QUERIES = {
    "flat": (
        "Reading(condition: $cond) { name, title, status, priority, amount, active, labels, "
        "meta { source, version } }",
        {"cond": {"amount": {"$gte": 0}}},
    ),
    "joined": (
        "Reading { name, title, status, priority, amount, active, labels, "
        "meta { source, version }, itemCount, itemTotal, parent { name, status, active }, "
        "items { name, amount, active, labels } }",
        {},
    ),
}
ALERTS_PER_READING = 4


def model_documents(name: str, n: int, parent_ids: list[str] | None = None) -> list[dict]:
    """n stored documents of one of the 50 models: `documents(n)` with the model's id prefix and
    extra field, a title missing from every sixth, `createdBy` the editor's on every other one,
    and, given parent ids, `parentId` spread over them evenly."""
    i = MODEL_NAMES.index(name)
    prefix = name[:3].lower()
    out = []
    for k, doc in enumerate(documents(n, seed=7 + i)):
        doc["_id"] = f"{prefix}_{k:08x}"
        doc[f"extra{i % 7}"] = f"{prefix}-{k % 13}"
        if parent_ids is not None:
            doc["parentId"] = parent_ids[k % len(parent_ids)]
        if k % 6 == 1:
            del doc["title"]
        if k % 2 == 0:
            doc["createdBy"] = "u-ed-1"
        out.append(doc)
    return out


def _type_word(definition) -> str:
    return definition if isinstance(definition, str) else definition.get("type", "")


def sqlite_database(sqlite3, docs: dict[str, list[dict]]):
    """An in-memory SQLite database holding `docs` (model name → stored documents) as the SQL
    translation lays tables out: one column per declared field, `_id`, the owner column, arrays
    and objects as JSON text, and the present list of every row's declared keys."""
    conn = sqlite3.connect(":memory:")
    for name, batch in docs.items():
        fields = model_definition(MODEL_NAMES.index(name))["fields"]
        declared = {"_id", *fields, "createdAt", "updatedAt"}
        json_cols = {f for f, definition in fields.items() if _type_word(definition) in ("array", "object")}
        cols = ["_id", *fields, "createdAt", "updatedAt", "createdBy"]
        names = ", ".join(f'"{c}"' for c in cols)
        conn.execute(f'CREATE TABLE "{name}" ({names}, __present TEXT)')

        def cell(col, value):
            if value is None:
                return None
            if col in json_cols:
                return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
            return int(value) if isinstance(value, bool) else value

        rows = [[cell(c, d.get(c)) for c in cols]
                + [f",{','.join(sorted(k for k in d if k in declared))},"]
                for d in batch]
        conn.executemany(f'INSERT INTO "{name}" ({names}, __present) VALUES '
                         f'({", ".join("?" * (len(cols) + 1))})', rows)
    return conn


def restore_database(sqlite3, readings: int, alerts_per_reading: int = ALERTS_PER_READING):
    """`Reading` documents, each with `alerts_per_reading` alerts, and a sensor for every two."""
    sensors = model_documents("Sensor", max(1, readings // 2))
    reads = model_documents("Reading", readings, [s["_id"] for s in sensors])
    alerts = model_documents("Alert", readings * alerts_per_reading, [r["_id"] for r in reads])
    return sqlite_database(sqlite3, {"Sensor": sensors, "Reading": reads, "Alert": alerts})


# ---- writes ----------------------------------------------------------------------------------

# `Team` grants writes to editors by role and to everyone else only on documents they created,
# so a guest's update goes through the creator probe.
WRITE_MODEL = "Team"
WRITE_NOW = 1_760_000_000_000


def write_documents(n: int) -> list[dict]:
    """New documents as a host hands them to an insert: no `_id`, no stamps."""
    out = documents(n, seed=5)
    for doc in out:
        for key in ("_id", "createdBy", "createdAt", "updatedAt"):
            del doc[key]
    return out


UPDATE_CONDITION = {"_id": "tea_00000011"}
UPDATE_DATA = {"status": "review", "priority": 4, "labels": ["q4", "urgent"],
               "meta": {"source": "api", "version": 3}, "internalNote": "checked"}


def mutation_data(children: int = 3, grandchildren: int = 2) -> dict:
    """A `Task` with comments under `items`, each with tags under its own `items`; one comment
    carries its `_id`, so it is written as an upsert."""
    data = write_documents(1)[0]
    data["items"] = []
    for c in range(children):
        child = {"name": f"Comment {c}", "status": "open", "priority": c,
                 "items": [{"name": f"tag-{c}-{g}", "labels": ["auto"]}
                           for g in range(grandchildren)]}
        if c == 1:
            child["_id"] = "com_00000042"
        data["items"].append(child)
    return data


MUTATION_MODEL = "Task"  # open to everyone; its comments and tags admit editors

RAW_SQL = (
    "SELECT o.\"_id\", o.\"name\", SUM(i.\"amount\") AS total -- per order, paid ones only\n"
    "FROM \"Order\" o JOIN \"OrderItem\" i ON i.\"parentId\" = o.\"_id\"\n"
    "WHERE o.\"status\" = :status AND o.\"createdAt\" >= :since AND o.\"name\" <> 'a:b' "
    "AND i.\"amount\"::numeric > :min_amount\n"
    "GROUP BY o.\"_id\", o.\"name\" HAVING SUM(i.\"amount\") > :min_total "
    "ORDER BY total DESC LIMIT :limit"
)
RAW_PARAMS = {"status": "paid", "since": 1_750_000_000_000, "min_amount": 10.5,
              "min_total": 1000, "limit": 50}


# ---- federation ------------------------------------------------------------------------------

# Bookings (second MongoDB source) with their owner (default source), their venue and rooms
# (same source), the rooms' devices (SQLite) and the devices' sensors (same SQLite source).
FEDERATED = (
    "Booking(condition: $cond, sort: $sort, limit: $limit) { name, status, amount, "
    "owner { name, status }, parent { name }, "
    "items(condition: $icond) { name, status, items(sort: $dsort) { name, amount, "
    "items { name } } } }",
    {"cond": {"status": {"$in": ["open", "paid"]}}, "sort": {"amount": -1}, "limit": 10_000,
     "icond": {"active": True}, "dsort": {"amount": -1}},
)


def federated_results(n: int) -> dict[str, list[dict]]:
    """What the fetch units of FEDERATED return, by model, for n bookings: two rooms each, two
    devices per room with one or two sensors, and the 97 users the bookings' owners are among."""
    rnd = random.Random(11)
    bookings, devices = [], []
    for k in range(n):
        rooms = []
        for r in range(2):
            room_id = f"roo_{2 * k + r:08x}"
            rooms.append({"_id": room_id, "name": f"Room {2 * k + r}",
                          "status": _STATUS[(k + r) % len(_STATUS)]})
            for d in range(2):
                j = 4 * k + 2 * r + d
                devices.append({"_id": f"dev_{j:08x}", "name": f"Device {j}",
                                "amount": round(rnd.random() * 500, 2), "parentId": room_id,
                                "items": [{"_id": f"sen_{j:08x}_{s}", "name": f"Sensor {s}"}
                                          for s in range(1 + j % 2)]})
        bookings.append({"_id": f"boo_{k:08x}", "name": f"Booking {k}",
                         "status": _STATUS[k % len(_STATUS)],
                         "amount": round(rnd.random() * 2_000, 2), "ownerId": f"usr_{k % 97:06x}",
                         "parentId": f"ven_{k % 40:08x}",
                         "parent": {"_id": f"ven_{k % 40:08x}", "name": f"Venue {k % 40}"},
                         "items": rooms})
    users = [{"_id": f"usr_{u:06x}", "name": f"User {u}", "status": _STATUS[u % len(_STATUS)]}
             for u in range(97)]
    return {"Booking": bookings, "Device": devices, "User": users}
