"""The same planner on the SQL source "ledger": an in-memory SQLite database through sqlite3.

The host plans as for MongoDB, then hands each command document to `dialect_translate`, which
answers SQL statements with bound parameters (values never enter the SQL text). Statements that
return documents carry a `rowShape`; `restore_rows` folds their flat rows back into nested
documents. Each table holds `_id`, one column per declared field (JSON text for "array" and
"object" fields) and `__present`, the list of keys the stored document has, which keeps an absent
key apart from a null one. Raw SQL goes through `raw_stmt_compile`, and `schema_from_rows` derives
schema definitions from the database's own catalogue.

demo_host.py calls show_sql(reg), which returns the filled database for the federation demo."""

import functools
import sqlite3
from typing import Any

import quillet_py

from demo_app import CALLERS, DS_CONFIG, MODELS, setup
from demo_out import compact, heading, show, shows, step
from demo_plans import finish_read, run_read_plan
from demo_writes import NOW, HostIds, route_of, with_probe

BACKEND = "sqlite"

# Foreign keys the host declares in its tables; schema_from_rows reads them back as relations.
REFERENCES = {("invoices", "customerId"): "customers"}

# The column types the host gives each field type (JSON text for "array" and "object").
SQL_TYPES = {"string": "TEXT", "number": "NUMERIC", "boolean": "BOOLEAN", "array": "JSON",
             "object": "JSON"}


def sql_models(models: Any = MODELS, ds_config: Any = DS_CONFIG) -> Any:
    sql_kinds = ("sqlite", "mysql", "postgres")
    return [m for m in models if ds_config["sources"].get(m.get("datasource")) in sql_kinds]


def quote(name: Any) -> Any:
    return '"' + name.replace('"', '""') + '"'


def create_tables(conn: Any, models: Any) -> Any:
    """One table per model and one per archive twin, laid out as the write translation stores
    documents; a unique index per unique index of the model (an upsert's conflict target)."""
    for model in models:
        types = {k: v if isinstance(v, str) else v.get("type", "string")
                 for k, v in model["fields"].items()}
        if model.get("timestamps", True):
            types.update(createdAt="number", updatedAt="number")
        collection = model.get("collection", model["name"])
        for table, extra in ((collection, {}), (collection + "_deleted", {"deletedAt": "number"})):
            cols = ['"_id" TEXT PRIMARY KEY']
            for f, kind in sorted({**types, **extra}.items()):
                if f == "_id":
                    continue
                col = f"{quote(f)} {SQL_TYPES.get(kind, 'TEXT')}"
                ref = REFERENCES.get((collection, f))
                cols.append(col + (f' REFERENCES {quote(ref)}("_id")' if ref else ""))
            cols.append('"__present" TEXT')
            conn.execute(f"CREATE TABLE {quote(table)} ({', '.join(cols)})")
        for n, index in enumerate(model.get("indexes", [])):
            if (index.get("options") or {}).get("unique"):
                keys = ", ".join(quote(k) for k in index["keys"])
                conn.execute(f"CREATE UNIQUE INDEX {quote(f'{collection}_u{n}')} "
                             f"ON {quote(collection)} ({keys})")


def execute(conn: Any, stmt: Any) -> Any:
    """The rows of one statement as dicts keyed by column alias, and the rows it changed."""
    cur = conn.execute(stmt["text"], stmt["params"])
    names = [d[0] for d in cur.description or []]
    rows = [dict(zip(names, row)) for row in cur.fetchall()]
    return rows, cur.rowcount


def select(conn: Any, text: Any, params: Any = ()) -> Any:
    return execute(conn, {"text": text, "params": list(params)})[0]


class Ledger:
    """The host's side of the SQL source: translate, execute, restore."""

    def __init__(self, reg: quillet_py.Registry, conn: Any, trace: Any = None) -> None:
        self.reg, self.conn, self.trace = reg, conn, trace

    def run(self, cmd: Any) -> Any:
        """Runs one command document; the documents its last row-returning statement yields (a
        findOne its first document or None), else the row count of the write."""
        out = self.reg.dialect_translate(BACKEND, cmd)
        if out["warnings"] or out["unsupported"]:
            # This host takes no approximated result; a real one might log and go on.
            raise RuntimeError(f"translation compromises: {out['warnings']} {out['unsupported']}")
        docs, count = None, 0
        for stmt in out["stmts"]:
            if self.trace:
                self.trace("sql", f"{stmt['text']}  params {compact(stmt['params'], 80)}")
            rows, count = execute(self.conn, stmt)
            if stmt["rowShape"]:
                docs = self.reg.restore_rows(stmt["rowShape"], rows)
                if self.trace:
                    self.trace("restore_rows", f"{len(rows)} rows -> {len(docs)} documents")
        if cmd["kind"] == "findOne":
            return docs[0] if docs else None
        return docs if docs is not None else count


def ledger_for(reg: quillet_py.Registry) -> Any:
    """A fresh in-memory ledger database, its tables created and its first rows written through
    plan_insert_many."""
    conn = sqlite3.connect(":memory:")
    create_tables(conn, sql_models())
    ledger = Ledger(reg, conn)
    admin = CALLERS["admin"]
    customers: list[dict[str, Any]] = [
        {"name": "Acme", "email": "ops@acme.test", "tags": ["b2b", "eu"]},
        {"name": "Zed", "email": "zed@zed.test"}]
    plan = reg.plan_insert_many("Customer", customers, NOW, ["cus-1", "cus-2"], admin)
    ledger.run(plan["command"])
    invoices = [{"number": "A-1", "customerId": "cus-1", "userId": "u-ann", "amount": 120},
                {"number": "A-2", "customerId": "cus-1", "userId": "u-bo", "amount": 80},
                {"number": "A-3", "customerId": "cus-1", "userId": "u-ann", "amount": 30},
                {"number": "Z-1", "customerId": "cus-2", "userId": "u-ann", "amount": 45.5}]
    plan = reg.plan_insert_many("Invoice", invoices, NOW, [f"inv-{n}" for n in range(1, 5)],
                                admin)
    ledger.run(plan["command"])
    return ledger


def show_writes(reg: quillet_py.Registry, ledger: Any) -> Any:
    admin, ann = CALLERS["admin"], CALLERS["ann"]
    ids = HostIds(100)
    traced = Ledger(reg, ledger.conn, show)

    step("admin's plan_insert_many wrote the first customers and invoices; one row as stored:")
    (row,) = select(ledger.conn, 'SELECT * FROM "customers" WHERE "_id" = ?', ["cus-1"])
    show("customers row", row)
    shows("one column per field; tags, an array field, is JSON text; __present lists the keys "
          "the document holds, which keeps a missing key apart from a null")

    step("ann inserts a customer (plan_insert, dialect_translate, sqlite3):")
    plan = reg.plan_insert("Customer", {"name": "Ann's shop", "tags": ["retail"]}, NOW,
                           ids("cus"), ann)
    traced.run(plan["command"])
    mine = plan["command"]["doc"]["_id"]
    shows("the values are bound to the ? placeholders, never written into the SQL text; the row "
          "is stamped createdBy u-ann, as on MongoDB")

    step("admin marks invoice A-2 paid (plan_update):")
    plan = reg.plan_update("Invoice", {"number": "A-2"}, {"paid": True}, None, NOW, admin)
    (after,) = traced.run(plan["command"])
    show("document", after)
    shows("findOneAndUpdate became UPDATE … RETURNING of one row, which restore_rows folded back "
          "into the document")

    meanings = {
        mine: "her own customer: the probe, run as SQL, finds none she did not create, and the "
              "confined UPDATE changes her row",
        "cus-2": "Zed is admin's, which Ann may not see: the confined UPDATE matches no row "
                 "(0 rows), hence null, as for an id nobody holds",
    }
    for target in (mine, "cus-2"):
        step(f"ann updates customer {target}'s email, answering the probe first:")

        call = functools.partial(reg.plan_update, "Customer", {"_id": target},
                                 {"email": "ann@shop.test"}, None, NOW, ann)
        try:
            # A row ann may not see is not hers to change: the update finds nothing, as an
            # update of an id nobody holds would.
            rows = traced.run(with_probe(call, ledger.run, show)["command"])
            show("document", rows[0] if rows else None)
        except RuntimeError as refusal:
            show("refused", str(refusal))
        shows(meanings[target])

    step("admin upserts the customer with the unique email zed@zed.test (plan_upsert):")
    plan = reg.plan_upsert("Customer", {"email": "zed@zed.test"}, {"name": "Zed Ltd"}, None, NOW,
                           ids("cus"), admin)
    (stored,) = traced.run(plan["command"])
    show("document", stored)
    shows("INSERT … ON CONFLICT (email) DO UPDATE: the unique index is the conflict target, so "
          "Zed's row was updated in place and kept its id cus-2")

    step("admin removes the paid invoices: find, archive, delete (plan_remove):")
    removal = reg.plan_remove("Invoice", {"paid": True}, admin)
    doomed = traced.run(removal["findCommand"])
    archive = reg.plan_archive_docs("Invoice", doomed, NOW,
                                    route_override=route_of(removal["findCommand"]))
    traced.run(archive["command"])
    traced.run(removal["deleteCommand"])
    archived = select(ledger.conn, 'SELECT "_id", "deletedAt" FROM "invoices_deleted"')
    show("invoices_deleted", archived)
    shows("the find, the archive (a DELETE and an INSERT, so that a retried remove replaces its "
          "copy) and the delete are separate statements; A-2 now lives in invoices_deleted")


# (caller, query, parameters, what the answer shows).
READS: list[tuple[str, str, dict[str, Any], str]] = [
    # A "one" relation and paging: two phases, each translated to its own SELECT.
    ("admin", "Invoice(sort: $sort, limit: $limit) { number amount paid customer { name } }",
     {"sort": {"amount": -1}, "limit": 2},
     "two phases, each its own SELECT: the page of ids by amount, then those invoices with their "
     "customer joined; paid reads false on rows that never stored it (its default)"),
    # A "many" relation: one LEFT JOIN, its rows folded back into arrays by restore_rows.
    ("admin", "Customer(sort: $sort) { name tags invoices { number amount } }",
     {"sort": {"name": 1}},
     "a \"many\" relation is one LEFT JOIN: restore_rows folded its 4 rows into 3 customers, "
     "Ann's shop with an empty list"),
]


def show_reads(reg: quillet_py.Registry, ledger: Any) -> Any:
    traced = Ledger(reg, ledger.conn, show)
    for who, gql, params, meaning in READS:
        ctx = CALLERS[who]
        plan = reg.plan_query(gql, params, ctx)
        step(f"{who} reads {gql}  params {compact(params)}  -> mode {plan['mode']}")
        docs = run_read_plan(reg, plan, traced.run, show)
        for doc in finish_read(reg, plan["postprocess"], docs, ctx):
            show("document", doc)
        shows(meaning)


def show_raw(reg: quillet_py.Registry, ledger: Any) -> Any:
    step("the host's own SQL through raw_stmt_compile (named parameters become placeholders):")
    raw = reg.raw_stmt_compile(
        BACKEND,
        'SELECT c."name", SUM(i."amount") AS due FROM "invoices" i '
        'JOIN "customers" c ON c."_id" = i."customerId" '
        'WHERE i."amount" >= :least AND i."paid" IS NOT :paid '
        'GROUP BY c."name" ORDER BY due DESC',
        {"least": 10, "paid": True})
    show("compiled", raw)
    show("rows", select(ledger.conn, raw["sql"], raw["params"]))
    show("a DELETE is inferred as a write",
         reg.raw_stmt_compile(BACKEND, 'DELETE FROM "invoices" WHERE "_id" = ?', ["x"])["isWrite"])
    shows(":least and :paid became ? with their values in order (paid IS NOT true also takes the "
          "rows that never stored paid); the DELETE is flagged a write by its text")


def catalogue_rows(reg: quillet_py.Registry, conn: Any) -> Any:
    """SQLite's catalogue, read with raw statements and flattened for schema_from_rows."""
    def query(text: Any, params: Any = None) -> Any:
        raw = reg.raw_stmt_compile(BACKEND, text, params)
        return select(conn, raw["sql"], raw["params"])

    tables = query("SELECT name FROM sqlite_master WHERE type = :kind AND name NOT LIKE :internal "
                   "AND name NOT LIKE :archive ORDER BY name",
                   {"kind": "table", "internal": "sqlite_%", "archive": "%_deleted"})
    columns, fks = [], []
    for t in tables:
        table = {"t": t["name"]}
        for c in query('SELECT name, type, "notnull", pk FROM pragma_table_info(:t)', table):
            columns.append({"table": t["name"], **c})
        for fk in query('SELECT "from", "table", "to" FROM pragma_foreign_key_list(:t)', table):
            fks.append({"table": t["name"], "column": fk["from"], "refTable": fk["table"],
                        "refColumn": fk["to"]})
    return {"tables": tables, "columns": columns, "fks": fks}


def show_catalogue_definitions(reg: quillet_py.Registry, ledger: Any) -> Any:
    step("schema_from_rows over SQLite's own catalogue, read with raw statements:")
    for defn in reg.schema_from_rows(catalogue_rows(reg, ledger.conn), BACKEND):
        fields = {k: v["type"] for k, v in defn["fields"].items()}
        show(defn["name"], {"fields": fields, "relations": defn["relations"]})
    shows("one definition per table, named after it; the foreign key invoices.customerId became "
          "a relation, and the JSON column tags an object field")


def show_sql(reg: quillet_py.Registry) -> Any:
    """Runs the SQL road on a fresh ledger database and returns that database's Ledger."""
    heading(f"the SQL source ledger on {BACKEND} (in memory, through sqlite3)")
    ledger = ledger_for(reg)
    show_writes(reg, ledger)
    show_reads(reg, ledger)
    show_raw(reg, ledger)
    show_catalogue_definitions(reg, ledger)
    return ledger


def main() -> None:
    show_sql(setup())


if __name__ == "__main__":
    main()
