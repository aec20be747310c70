"""Write plans on the MongoDB source, for an admin and for Ann, who writes only through the
"creator" entry of the write rules.

The core has no clock and no id source: the host passes `now` and new ids. When a write right
depends on the stored document (Ann may change only what she created), the first call answers
{"needsProbe": findOne}; the host runs it and calls again with probe_found / probe_doc. A remove
on a model with an archive twin fetches the doomed documents first, archives them with
plan_archive_docs (a second call, given the remove's route so that a tenant's copies stay in
the tenant's archive), then deletes. A nested mutation is a list of steps whose children point to
their parent with "{{step.N._id}}", which the host fills in as it runs them.

demo_host.py calls show_writes(reg, db)."""

import itertools
from typing import Any

import quillet_py

from demo_app import CALLERS, MODELS, seed_db, setup
from demo_mongo import fill_link, link_fields
from demo_out import heading, show

NOW = 1_700_000_000


class HostIds:
    """The host's id source: the model's idPrefix and a running number."""

    def __init__(self, start: Any = 1) -> None:
        self.counter = itertools.count(start)

    def __call__(self, prefix: Any) -> Any:
        return f"{prefix}-{next(self.counter)}"


def with_probe(plan_call: Any, run: Any, trace: Any) -> Any:
    """Calls a write planner, answering a probe request the way the protocol asks."""
    plan = plan_call()
    if "needsProbe" not in plan:
        return plan
    probe = plan["needsProbe"]
    found = run(probe)
    trace("needsProbe", {"filter": probe["filter"], "projection": probe["projection"]})
    trace("probe found", found)
    return plan_call(probe_found=found is not None, probe_doc=found)


def route_of(cmd: Any) -> Any:
    """A command's location as a route_override: the archive step of a remove is a second
    planning call, which reaches the remove's tenant only when given the remove's own route."""
    return {"source": cmd["source"], "namespace": cmd["namespace"]}


def insert(reg: quillet_py.Registry, db: Any, ctx: Any, ids: Any, data: Any) -> Any:
    plan = reg.plan_insert("Post", data, NOW, ids("post"), ctx)
    db.run(plan["command"])
    show("insertOne doc", plan["command"]["doc"])
    show("returns", plan["returns"])


def update(reg: quillet_py.Registry, db: Any, ctx: Any, post_id: Any, data: Any) -> Any:
    def call(**probe: Any) -> Any:
        return reg.plan_update("Post", {"_id": post_id}, data, None, NOW, ctx, **probe)

    try:
        plan = with_probe(call, db.run, show)
    except RuntimeError as refusal:
        show("refused", str(refusal))
        return
    cmd = plan["command"]
    show("findOneAndUpdate", {"filter": cmd["filter"], "update": cmd["update"]})
    show("after (apply_write_defaults)", reg.apply_write_defaults("Post", db.run(cmd)))


def remove(reg: quillet_py.Registry, db: Any, ctx: Any, condition: Any) -> Any:
    def call(**probe: Any) -> Any:
        return reg.plan_remove("Post", condition, ctx, **probe)

    try:
        plan = with_probe(call, db.run, show)
    except RuntimeError as refusal:
        show("refused", str(refusal))
        return
    show("delete filter", plan["deleteCommand"]["filter"])
    if plan["archiveCollection"]:
        find = plan["findCommand"]
        doomed = db.run(find)
        archive = reg.plan_archive_docs("Post", doomed, NOW,
                                        route_override=route_of(find))["command"]
        db.run(archive)
        show(f"archived into {archive['collection']}", [d["_id"] for d in archive["docs"]])
    show("deleted", db.run(plan["deleteCommand"]))


def upsert(reg: quillet_py.Registry, db: Any, ctx: Any, ids: Any, condition: Any, data: Any) -> Any:
    plan = reg.plan_upsert("User", condition, data, None, NOW, ids("usr"), ctx)
    cmd = plan["command"]
    show("upsert", {"filter": cmd["filter"], "update": cmd["update"]})
    show("stored", db.run(cmd))


def mutation(reg: quillet_py.Registry, db: Any, ctx: Any, new_ids: Any, data: Any) -> Any:
    plan = reg.plan_mutation("User", data, NOW, new_ids, ctx)
    written: list[Any] = []
    links = link_fields(MODELS)
    steps = plan["steps"]
    for n, step in enumerate(steps):
        cmd = step["command"]
        body = cmd.get("doc") or {"filter": cmd["filter"], "update": cmd["update"]}
        show(f"step {n} {step['model']} {cmd['kind']}", body)
        for earlier, got in enumerate(written):
            # A child holds its parent's placeholder in its link fields only.
            fields = links.get((steps[earlier]["model"], step["model"]), set())
            cmd = fill_link(cmd, fields, f"{{{{step.{earlier}._id}}}}", got)
        out = db.run(cmd)
        written.append(out["_id"] if isinstance(out, dict) else out)
    show("step ids, filled into later steps", written)
    show("degraded", plan["degraded"])


def show_writes(reg: quillet_py.Registry, db: Any, callers: Any = None) -> Any:
    callers = callers or CALLERS
    admin, ann = callers["admin"], callers["ann"]
    ids = HostIds()
    heading(f"write plans on MongoDB (mongomock), now = {NOW}")

    for who, ctx in (("admin", admin), ("ann", ann)):
        print(f"plan_insert Post as {who}:")
        insert(reg, db, ctx, ids, {"title": f"{who}'s idea", "price": 4, "qty": 5})

    print("plan_update as admin, Bo's post p2:")
    update(reg, db, admin, "p2", {"title": "Pricing (edited)", "qty": 2})
    print("plan_update as ann, her own post p3:")
    update(reg, db, ann, "p3", {"status": "published"})
    print("plan_update as ann, Bo's post p2:")
    update(reg, db, ann, "p2", {"title": "mine now"})

    print("plan_remove as ann, {title: ann's idea}:")
    remove(reg, db, ann, {"title": "ann's idea"})
    # Defaults are filled in on reads, never stored: post-1 holds no status, so this misses it.
    print("plan_remove as admin, {status: draft}:")
    remove(reg, db, admin, {"status": "draft"})

    print("plan_upsert User by unique email as admin (inserts, then updates):")
    cy = {"email": "cy@example.org"}
    upsert(reg, db, admin, ids, cy, {"name": "Cy", "email": "cy@example.org"})
    upsert(reg, db, admin, ids, cy, {"name": "Cy", "age": 41})
    print("plan_upsert User as ann (confined to what she created):")
    upsert(reg, db, ann, ids, {"email": "di@example.org"},
           {"name": "Di", "email": "di@example.org"})

    print("plan_mutation User with posts as ann:")
    mutation(reg, db, ann, [ids("usr"), ids("post"), ids("post")],
             {"name": "Eve", "email": "eve@example.org",
              "posts": [{"title": "First"}, {"title": "Second", "price": 3, "qty": 3}]})

    for name in ("users", "posts", "posts_deleted"):
        show(f"{name} now", db.ids(name))


def main() -> None:
    show_writes(setup(), seed_db())


if __name__ == "__main__":
    main()
