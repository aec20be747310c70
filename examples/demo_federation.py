"""One query across two sources: users live in MongoDB, their invoices in the SQLite ledger.

`plan_federated` splits the query into fetch units, one per place the rows live, plus the join
edges between them. The host runs every unit on its own source (the ledger's through
dialect_translate and restore_rows), collects one result list per unit in the order of "sources",
and `merge_federated` joins them in memory. The plan's "postprocess" describes the whole query, so
the read finishes with prepare_query and strip_query as any other read.

demo_host.py calls show_federation(reg, db, ledger) with the MongoDB stand-in and the ledger of
the SQL demo."""

from typing import Any

import quillet_py
from demo_app import CALLERS, DS_CONFIG, seed_db, setup
from demo_out import compact, heading, show, shows, step
from demo_plans import finish_read, run_read_plan
from demo_sql import ledger_for

GQL = "User(sort: $sort) { name badge invoices { number amount paid } }"
PARAMS = {"sort": {"name": 1}}

# Paging a split-off relation cannot happen per parent: the plan says so instead of failing.
PAGED = "User { name invoices(sort: $isort, limit: $n) { number } }"
PAGED_PARAMS = {"isort": {"amount": -1}, "n": 1}


def run_federated(reg: quillet_py.Registry, plan: Any, db: Any, ledger: Any, ctx: Any,
                  trace: Any = None) -> Any:
    """Runs every fetch unit of `plan` on its own source, merges them and finishes the read."""
    results = []
    for unit in plan["sources"]:
        kind = reg.resolve_datasource(unit["model"], DS_CONFIG)
        run = db.run if kind == "mongo" else ledger.run
        docs = run_read_plan(reg, unit, run)
        results.append(docs)
        if trace:
            trace(f"unit {unit['key']}", f"{unit['model']} on {unit['source']} ({kind}), "
                  f"mode {unit['mode']}, {len(docs)} rows")
            for cmd in unit["commands"]:
                trace("    command",
                      {k: cmd[k] for k in ("kind", "collection", "pipeline") if k in cmd})
    merged = reg.merge_federated(plan, results)
    if trace:
        trace("merge_federated", merged[0] if merged else None)
    return finish_read(reg, plan["postprocess"], merged, ctx)


def show_federation(reg: quillet_py.Registry, db: Any, ledger: Any, ctx: Any = None) -> Any:
    ctx = ctx or CALLERS["admin"]
    heading("federated read over MongoDB and the SQLite ledger")
    step(f"admin reads {GQL}  params {compact(PARAMS)} (plan_federated):")
    plan = reg.plan_federated(GQL, PARAMS, ctx, DS_CONFIG)
    show("join edges", plan["join"]["edges"])
    for doc in run_federated(reg, plan, db, ledger, ctx, show):
        show("document", doc)
    shows("the users ran on MongoDB, the invoices on SQLite; merge_federated joined them in "
          "memory on userId, then the read finished as any other (badge, the default of paid)")

    step(f"admin reads {PAGED}  params {compact(PAGED_PARAMS)}:")
    paged = reg.plan_federated(PAGED, PAGED_PARAMS, ctx, DS_CONFIG)
    for note in paged["degraded"]:
        show(f"degraded {note['code']}", note["message"])
    for doc in run_federated(reg, paged, db, ledger, ctx):
        show("paged", doc)
    shows("a relation on another source cannot be paged per parent: the sort and limit apply to "
          "the invoices' whole fetch, one invoice in all, and degraded says so; page in memory "
          "after the join instead")


def main() -> None:
    reg = setup()
    show_federation(reg, seed_db(), ledger_for(reg))


if __name__ == "__main__":
    main()
