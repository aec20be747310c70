"""The SQL road of a host that does not use the planner: SQLAlchemy Core builds the equivalent
`select()` of each read shape, for the same tables, and compiles it for PostgreSQL or SQLite.

Two routes per statement:
- cached: what `Connection.execute` does before it reaches the driver: the statement's cache key,
  the compiled form looked up in a compiled cache (hit after the first call), the bound values
  gathered, expanding IN lists rendered, the positional parameter list made;
- uncached: `stmt.compile(dialect=...)` with the IN lists rendered, and the parameter list.

Both give (text, parameters) per statement. The tables and their aliases are declared once, as a
host declares them at start-up; the statement is built on every call, as a host's request
handler builds them.
"""

from __future__ import annotations

from typing import Callable

import sqlalchemy as sa
from sqlalchemy.dialects import postgresql, sqlite

import fixtures

DIALECTS = {
    "postgres": postgresql.dialect(paramstyle="numeric_dollar"),
    "sqlite": sqlite.dialect(),
}

# The model of each shape and the models its relations reach: Order, its parent (Product) and
# its items (OrderItem), all on the PostgreSQL source.
MODEL, PARENT, ITEMS = "Order", "Product", "OrderItem"

_TYPES = {"string": sa.String, "int": sa.Integer, "double": sa.Float, "boolean": sa.Boolean,
          "long": sa.BigInteger, "array": sa.JSON, "object": sa.JSON}


def _fields(model: str) -> dict:
    return fixtures.model_definition(fixtures.MODEL_NAMES.index(model))["fields"]


def _table(md: sa.MetaData, model: str) -> sa.Table:
    cols = [sa.Column("_id", sa.String, primary_key=True)]
    for name, definition in _fields(model).items():
        word = definition if isinstance(definition, str) else definition["type"]
        cols.append(sa.Column(name, _TYPES[word]))
    cols += [sa.Column("createdAt", sa.BigInteger), sa.Column("updatedAt", sa.BigInteger),
             sa.Column("createdBy", sa.String), sa.Column("__present", sa.String)]
    return sa.Table(model, md, *cols)


METADATA = sa.MetaData()
TABLES = {m: _table(METADATA, m) for m in (MODEL, PARENT, ITEMS)}
# Aliases are immutable and reusable: declared once with the tables, as a quick host does (making
# one costs more than a third of building the find statement).
T = TABLES[MODEL].alias("t")
R0 = TABLES[PARENT].alias("r0")
R1 = TABLES[ITEMS].alias("r1")


def _lit(text: str):
    return sa.literal_column(f"'{text}'")


def _meta_leaf(col, key: str, backend: str):
    """A member of a JSON object column as the JSON text of its value; '~1' for a missing member
    of an object; null for a column that is no object."""
    if backend == "postgres":
        value = sa.cast(col.op("#>")(_lit("{" + key + "}")), sa.Text)
        is_object = sa.func.jsonb_typeof(col.op("#>")(_lit("{}"))) == _lit("object")
    else:
        path = _lit(f"$.{key}")
        value = sa.case({_lit("true"): _lit("true"), _lit("false"): _lit("false"),
                         _lit("null"): _lit("null"),
                         _lit("text"): sa.func.json_quote(sa.func.json_extract(col, path))},
                        value=sa.func.json_type(col, path),
                        else_=sa.func.json_extract(col, path))
        is_object = sa.func.json_type(col, _lit("$")) == _lit("object")
    return sa.func.coalesce(value, sa.case((is_object, _lit("~1"))))


def _desc(col, backend: str):
    # PostgreSQL sorts nulls first in descending order, unlike MongoDB and SQLite.
    return col.desc().nulls_last() if backend == "postgres" else col.desc()


def find(backend: str) -> list:
    gql, params = fixtures.SQL_QUERIES["find"]
    cond = params["cond"]
    c = T.c
    stmt = (sa.select(c._id, c.active, c.amount, c.dueAt, c.labels,
                      _meta_leaf(c.meta, "source", backend).label("meta_source"),
                      _meta_leaf(c.meta, "version", backend).label("meta_version"),
                      c.name, c.priority, c.score, c.status, c.title,
                      c["__present"].label("__present"))
            .where(c.active == sa.bindparam(None, cond["active"]),
                   c.amount >= cond["amount"]["$gte"],
                   c.status.in_(cond["status"]["$in"])))
    return [stmt]


# The paged join: a page of roots by their own order (phase 1), then the page's roots with their
# parent and their active items, items by amount (phase 2).
JOIN_GQL = ("Order(condition: $cond, sort: $sort, skip: $skip, limit: $limit) "
            "{ name, status, amount, parent { name, status }, "
            "items(condition: $icond, sort: $isort) { name, amount, active } }")
JOIN_PARAMS = {"cond": {"status": {"$in": ["open", "paid"]}, "amount": {"$gte": 10}},
               "sort": {"amount": -1}, "skip": 20, "limit": 20,
               "icond": {"active": True}, "isort": {"amount": -1}}
JOIN_IDS = [f"ord_{k:08x}" for k in range(20, 40)]

# A joined model's columns are those its lookup projects: `_id`, the selected fields (with the
# creator stamp where the caller's rights on the model depend on it), the present list.
def _related_columns(alias, names: list[str], prefix: str) -> list:
    return [alias.c[n].label(f"{prefix}{n}") for n in ["_id", *names, "__present"]]


def join(backend: str, ids: list[str] = JOIN_IDS) -> list:
    p = JOIN_PARAMS
    c = T.c
    phase1 = (sa.select(c._id, c["__present"].label("__present"))
              .where(c.amount >= p["cond"]["amount"]["$gte"],
                     c.status.in_(p["cond"]["status"]["$in"]))
              .order_by(_desc(c.amount, backend))
              .limit(p["limit"]).offset(p["skip"]))
    t, r0, r1 = T, R0, R1
    c = t.c
    phase2 = (sa.select(c._id, c.amount, c.dueAt, c.name, c.priority, c.score,
                        c.status, c.title,
                        *_related_columns(r0, ["name", "status"], "parent_0_"),
                        *_related_columns(r1, ["active", "amount", "name"], "items_1_"),
                        c["__present"].label("__present"))
              .select_from(t.outerjoin(r0, r0.c._id == c.parentId)
                           .outerjoin(r1, sa.and_(r1.c.parentId == c._id,
                                                  r1.c.active == sa.bindparam(
                                                      None, p["icond"]["active"]))))
              .where(c._id.in_(ids))
              .order_by(_desc(r1.c.amount, backend)))
    return [phase1, phase2]


GROUP_GQL = "Order(group: $g, condition: $c, having: $h, sort: $s, limit: $l) { status n total }"
GROUP_PARAMS = {"g": {"by": ["status"], "agg": {"n": {"$count": "*"},
                                                "total": {"$sum": "amount"}}},
                "c": {"active": True}, "h": {"n": {"$gte": 2}}, "s": {"total": -1}, "l": 10}


def group(backend: str) -> list:
    p = GROUP_PARAMS
    c = T.c
    total = sa.func.sum(c.amount)
    stmt = (sa.select(c.status.label("b0"), sa.func.count().label("a0"), total.label("a1"))
            .where(c.active == sa.bindparam(None, p["c"]["active"]))
            .group_by(c.status)
            .having(sa.func.count() >= p["h"]["n"]["$gte"])
            .order_by(_desc(total, backend))
            .limit(p["l"]))
    return [stmt]


# shape → (GQL, parameters, builder of the statements)
SHAPES: dict[str, tuple[str, dict, Callable[[str], list]]] = {
    "find": (*fixtures.sql_query("find", "postgres"), find),
    "join, paged": (JOIN_GQL, JOIN_PARAMS, join),
    "group": (GROUP_GQL, GROUP_PARAMS, group),
}


def cached(stmts: list, dialect, cache: dict) -> list[tuple[str, list]]:
    """What the execution path makes of each statement: compiled form from the cache, bound
    values, IN lists rendered, the positional list the driver receives."""
    out = []
    for stmt in stmts:
        compiled, extracted, collected, _ = stmt._compile_w_cache(
            dialect, compiled_cache=cache, column_keys=[])
        params = compiled.construct_params(extracted_parameters=extracted, escape_names=False,
                                           _collected_params=collected)
        if compiled.literal_execute_params or compiled.post_compile_params:
            expanded = compiled._process_parameters_for_postcompile(params)
            text, order = expanded.statement, expanded.positiontup
            processors = {**compiled._bind_processors, **expanded.processors}
        else:
            text, order = compiled.string, compiled.positiontup
            processors = compiled._bind_processors
        out.append((text, [processors[k](params[k]) if k in processors else params[k]
                           for k in order]))
    return out


def uncached(stmts: list, dialect) -> list[tuple[str, list]]:
    out = []
    for stmt in stmts:
        compiled = stmt.compile(dialect=dialect, compile_kwargs={"render_postcompile": True})
        params = compiled.params
        out.append((compiled.string, [params[k] for k in compiled.positiontup]))
    return out


def sample_database(sqlite3):
    """Orders, their products and items in SQLite, laid out as the translated statements
    expect: both roads' statements run on it and must give the same rows."""
    products = fixtures.model_documents(PARENT, 30)
    orders = fixtures.model_documents(MODEL, 60, [p["_id"] for p in products])
    items = fixtures.model_documents(ITEMS, 240, [o["_id"] for o in orders])
    for k, doc in enumerate(orders):
        doc["status"] = ("open", "paid", "draft")[k % 3]
    return fixtures.sqlite_database(sqlite3, {MODEL: orders, PARENT: products, ITEMS: items})
