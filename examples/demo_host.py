"""A small host: sets up a Registry the way an application would (the application's models,
policy and callers are in demo_app.py), then shows what the planner answers, road by road:
access decisions, pipelines, the read loop, read plans and write plans on MongoDB, the same work
on an SQLite source, and one read federated over both.

Run with ./run-demo."""

import json
import pathlib
import sys
from typing import Any

import quillet_py

sys.path.insert(0, str(pathlib.Path(__file__).parent))

from demo_app import CALLERS, DS_CONFIG, seed_db, setup
from demo_federation import show_federation
from demo_out import heading
from demo_pipeline import show_pipelines
from demo_plans import show_read_plans
from demo_read_loop import run_read_loop
from demo_sql import show_sql
from demo_writes import show_writes


def show(label: Any, value: Any) -> Any:
    print(f"  {label}: {json.dumps(value, ensure_ascii=False, sort_keys=True)}")


def show_registry(reg: quillet_py.Registry) -> Any:
    print("registered schemas:", reg.list())
    print("profile:", reg.profile(), "| rbac:", reg.rbac_enabled(),
          "| require_context:", reg.require_context())
    print("data sources:", {m: reg.resolve_datasource(m, DS_CONFIG) for m in ("Post", "Invoice")})


def show_decisions(reg: quillet_py.Registry) -> Any:
    for name, ctx in CALLERS.items():
        print(f"caller {name} {ctx}:")
        show("can read Post", reg.can_read("Post", ctx))
        show("can write Post", reg.can_write("Post", ctx))
        show("readable User fields", reg.readable_fields("User", ctx))
        show("RBAC readable Post fields", reg.rbac_readable_fields("Post", ctx))
        show("RBAC row condition (read Post)", reg.rbac_row_condition("Post", "read", ctx))
        show("owner condition on {status: draft}",
             reg.merge_owner_condition("Post", ctx, {"status": "draft"}))
        show("writable data", reg.filter_writable_data("User", ctx, {"name": "n", "email": "e@x"}))


def main() -> None:
    reg = setup()
    show_registry(reg)
    show_decisions(reg)
    show_pipelines(reg)
    heading("read loop")
    print("pipeline run on mongomock, prepare_query, async columns, strip_query")
    for doc in run_read_loop(reg):
        show("document", doc)
    show_read_plans(reg, seed_db())
    show_writes(reg, seed_db())
    ledger = show_sql(reg)
    show_federation(reg, seed_db(), ledger)


if __name__ == "__main__":
    main()
