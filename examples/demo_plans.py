"""Read plans on the MongoDB source, run the way a host runs them.

`plan_query` answers with a mode: "find" (one find command), "two_phase" (an id page, then the
full pipeline for those ids) or "aggregate" (one pipeline). The host runs the commands, fills the
phase-1 ids into phase 2 and puts the phase-2 documents back into phase-1 order with
`restore_sort_order`; `prepare_query` then completes the documents and lists the asynchronous
columns, the host computes those, and `strip_query` drops what was fetched only for them.

demo_host.py calls show_read_plans(reg, db); run_read_plan and finish_read are also the read loop
of the SQL and federation demos."""

from typing import Any

import quillet_py
from demo_app import ASYNC_FNS, CALLERS, seed_db, setup
from demo_mongo import fill_ids
from demo_out import compact, heading, show, shows, step

PHASE1_IDS = "{{phase1.ids}}"

# (caller, query, parameters, what the answer shows).
READS: list[tuple[str, str, dict[str, Any], str]] = [
    # RBAC limits staff to published posts: its row condition joins the caller's.
    # A condition may only name fields the caller reads: staff filters by title, not price.
    ("staff", "Post(condition: $cond) { title status price }",
     {"cond": {"title": {"$ne": "Pricing"}}},
     "no relation, so one find; its filter joins staff's condition and its grant's "
     "{status: published} by $and, so only published posts come, and without price, which the "
     "grant leaves out and the find does not even fetch"),
    # A relation (injected for the asynchronous badge) plus paging: page the ids first.
    ("admin", "User(sort: $sort, limit: $limit) { name email badge }",
     {"sort": {"name": -1}, "limit": 2},
     "badge's posts (a relation) and a limit make two phases: phase 1 pages the ids, phase 2 "
     "reads those users with their posts in the database's order, which restore_sort_order "
     "undoes; the posts fetched for badge are stripped again"),
    # A sort on a related field needs the lookup before the sort: one pipeline. Ann reads
    # through the "creator" entry only, so an owner condition joins the query.
    ("ann", "Post(sort: $sort) { title total author { name } }", {"sort": {"author.name": 1}},
     "a sort by author.name needs the lookup before the sort: one pipeline; Ann reads as "
     "\"creator\" alone, so its first stage keeps her own posts, and total is computed after"),
]


def run_read_plan(reg: quillet_py.Registry, plan: Any, run_command: Any, trace: Any = None) -> Any:
    """The documents of a read plan; `run_command` runs one command document on the plan's source
    and returns its documents. `trace(label, value)` hears about the two-phase steps."""
    commands = plan["commands"]
    if plan["mode"] != "two_phase":
        (command,) = commands
        return run_command(command)
    phase1, phase2 = commands
    ids = [d["_id"] for d in run_command(phase1)]
    items = run_command(fill_ids(phase2, PHASE1_IDS, ids))
    restored = reg.restore_sort_order(items, ids, plan["sort"])["items"]
    if trace:
        trace("phase-1 ids", ids)
        trace("phase-2 order", [d["_id"] for d in items])
        trace("restore_sort_order", [d["_id"] for d in restored])
    return restored


def finish_read(reg: quillet_py.Registry, postprocess: Any, docs: Any, ctx: Any,
                trace: Any = None) -> Any:
    """prepare_query, the host's asynchronous columns, strip_query: what the caller gets."""
    prepared = reg.prepare_query(postprocess, docs, ctx)
    items = prepared["items"]
    for fn_ref in prepared["fnRefs"]:
        for doc in items:
            doc[fn_ref] = ASYNC_FNS[fn_ref](doc)
    if trace and prepared["fnRefs"]:
        trace("prepare_query fnRefs", prepared["fnRefs"])
    if trace and (postprocess or {}).get("inject"):
        trace("injected for them", postprocess["inject"])
        trace("before strip_query", items[0] if items else None)
    return reg.strip_query(postprocess, items, ctx)["items"]


def show_read_plans(reg: quillet_py.Registry, db: Any, callers: Any = None) -> Any:
    """Plans, runs and finishes each read of READS on the MongoDB stand-in `db`."""
    callers = callers or CALLERS
    heading("read plans on MongoDB (mongomock)")
    for who, gql, params, meaning in READS:
        ctx = callers[who]
        plan = reg.plan_query(gql, params, ctx)
        step(f"{who} reads {gql}  params {compact(params)}")
        line = f"  mode {plan['mode']}"
        if "sort" in params:
            by_relation = reg.sorts_by_relation({"$sort": params["sort"]})
            line += f" (sorts_by_relation: {by_relation}), plan sort {compact(plan['sort'])}"
        print(line)
        for cmd in plan["commands"]:
            own = {k: v for k, v in cmd.items() if k not in ("collection", "source", "namespace")}
            show(f"{cmd['collection']}", own)
        docs = run_read_plan(reg, plan, db.run, show)
        for doc in finish_read(reg, plan["postprocess"], docs, ctx, show):
            show("document", doc)
        shows(f"mode {plan['mode']}: {meaning}")


def main() -> None:
    show_read_plans(setup(), seed_db())


if __name__ == "__main__":
    main()
