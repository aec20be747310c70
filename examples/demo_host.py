"""A small host: sets up a Registry the way an application would (the application's models,
policy and callers are in demo_app.py), then shows what the planner answers, road by road:
access decisions, pipelines, the read loop, read plans and write plans on MongoDB, the same work
on an SQLite source, and one read federated over both. Each step says what the host did and what
the result shows; a summary closes the run.

Run with ./run-demo."""

import pathlib
import sys
from typing import Any

import quillet_py

sys.path.insert(0, str(pathlib.Path(__file__).parent))

from demo_app import CALLERS, DS_CONFIG, seed_db, setup
from demo_federation import show_federation
from demo_out import heading, show, shows, step
from demo_pipeline import show_pipelines
from demo_plans import show_read_plans
from demo_read_loop import show_read_loop
from demo_sql import show_sql
from demo_writes import show_writes

# What each caller's answers show, by the caller's name in demo_app.CALLERS.
DECISIONS = {
    "admin": "admin is named by every rule: every field, no RBAC row condition, no owner condition",
    "staff": "staff reads Post through its RBAC grant (three fields, published posts only); "
             "can_write answers the static rules alone, which staff passes as \"creator\", "
             "while its grant allows it no write",
    "ann": "Ann holds no role a rule names: she passes as \"creator\" alone, so the owner "
           "condition {createdBy: u-ann} joins what she asks; no grant covers her, so RBAC "
           "does not narrow her",
}


def show_registry(reg: quillet_py.Registry) -> Any:
    heading("the registry")
    step("setup() registered the models of demo_app.py, its RBAC policy and Post.total's callback:")
    show("registered schemas", reg.list())
    show("profile, rbac, require_context", [reg.profile(), reg.rbac_enabled(),
                                            reg.require_context()])
    show("data sources", {m: reg.resolve_datasource(m, DS_CONFIG) for m in ("Post", "Invoice")})
    shows("each model got an archive twin (…Deleted); DS_CONFIG puts Invoice on the SQLite source "
          "\"ledger\" and leaves Post on MongoDB")


def show_decisions(reg: quillet_py.Registry) -> Any:
    heading("access decisions, asked one at a time (as a host hides a button)")
    for name, ctx in CALLERS.items():
        step(f"caller {name} {ctx}:")
        show("can read Post", reg.can_read("Post", ctx))
        show("can write Post", reg.can_write("Post", ctx))
        show("RBAC can update Post", reg.rbac_can("Post", "update", ctx))
        show("readable User fields", reg.readable_fields("User", ctx))
        show("RBAC readable Post fields", reg.rbac_readable_fields("Post", ctx))
        show("RBAC row condition (read Post)", reg.rbac_row_condition("Post", "read", ctx))
        show("owner condition on {status: draft}",
             reg.merge_owner_condition("Post", ctx, {"status": "draft"}))
        show("writable data", reg.filter_writable_data("User", ctx, {"name": "n", "email": "e@x"}))
        shows(DECISIONS[name])


def show_summary() -> None:
    heading("summary")
    print("  MongoDB, on mongomock (examples/mongomock_lookup.py runs the $lookup … let stages it "
          "lacks): the read loop by hand, read plans in all three modes, and writes through the "
          "probe, the archive, upserts and a nested mutation, on users and posts")
    print("  SQLite, in memory through sqlite3: the same planners on customers and invoices, "
          "each command translated by dialect_translate and its rows folded by restore_rows; the "
          "host's own SQL; definitions read from the catalogue")
    print("  both: one read federated over the two, users from MongoDB joined in memory with "
          "their invoices from SQLite")
    print("  planned only, on no store: the access decisions and build_pipeline's pipelines")
    print("  read next: docs/host-guide.md (a host written block by block, every call explained), "
          "docs/query-guide.md (conditions on related rows), and each road alone: "
          "python examples/demo_writes.py (or demo_plans, demo_sql, demo_federation, …)")


def main() -> None:
    reg = setup()
    show_registry(reg)
    show_decisions(reg)
    show_pipelines(reg)
    show_read_loop(reg)
    show_read_plans(reg, seed_db())
    show_writes(reg, seed_db())
    ledger = show_sql(reg)
    show_federation(reg, seed_db(), ledger)
    show_summary()


if __name__ == "__main__":
    main()
