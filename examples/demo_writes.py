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
from demo_out import heading, show, shows, step

NOW = 1_700_000_000


class HostIds:
    """The host's id source: the model's idPrefix and a running number."""

    def __init__(self, start: Any = 1) -> None:
        self.counter = itertools.count(start)

    def __call__(self, prefix: Any) -> Any:
        return f"{prefix}-{next(self.counter)}"


def fill_ids(value: Any, ids: list[Any]) -> Any:
    """A copy of a command with the ids a pre-command found in place of "__REL_PRED_IDS__"."""
    if value == "__REL_PRED_IDS__":
        return list(ids)
    if isinstance(value, dict):
        return {key: fill_ids(item, ids) for key, item in value.items()}
    if isinstance(value, list):
        return [fill_ids(item, ids) for item in value]
    return value


def run_pre_command(plan: Any, run: Any) -> Any:
    """A write plan (or a probe request) ready to run: a command whose condition names a relation
    carries a `preCommand`, run first, whose ids go in place of "__REL_PRED_IDS__" in every command
    of the plan (a remove's findCommand and deleteCommand, a probe's findOne)."""
    for cmd in plan.values():
        if isinstance(cmd, dict) and "preCommand" in cmd:
            ids = [doc["_id"] for doc in run(cmd["preCommand"])]
            return {key: fill_ids({k: v for k, v in c.items() if k != "preCommand"}, ids)
                    if isinstance(c, dict) else c for key, c in plan.items()}
    return plan


def with_probe(plan_call: Any, run: Any, trace: Any) -> Any:
    """Calls a write planner, answering a probe request the way the protocol asks, and returns the
    plan with its pre-command run."""
    plan = plan_call()
    if "needsProbe" not in plan:
        return run_pre_command(plan, run)
    probe = run_pre_command(plan, run)["needsProbe"]
    found = run(probe)
    trace("needsProbe", {"filter": probe["filter"], "projection": probe["projection"]})
    trace("probe found", found)
    return run_pre_command(plan_call(probe_found=found is not None, probe_doc=found), run)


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

    step("admin inserts a post (plan_insert, then its insertOne):")
    insert(reg, db, admin, ids, {"title": "admin's idea", "price": 4, "qty": 5})
    shows("the planner added _id, createdBy and the time stamps; status is not stored: its "
          "default \"draft\" is in returns alone, with the types' defaults and total")
    step("ann inserts a post:")
    insert(reg, db, ann, ids, {"title": "ann's idea", "price": 4, "qty": 5})
    shows("the same, stamped createdBy u-ann: a post she may change later, as its creator")

    step("admin updates Bo's post p2 (plan_update, then its findOneAndUpdate):")
    update(reg, db, admin, "p2", {"title": "Pricing (edited)", "qty": 2})
    shows("admin is named by the write rule: no probe, the filter is the condition as given; "
          "apply_write_defaults completed the document the update returned")
    step("ann updates her own post p3, answering the probe first:")
    update(reg, db, ann, "p3", {"status": "published"})
    shows("Ann writes as \"creator\": the probe asks, among the posts she may see (her own), "
          "for a match she did not create ($nor); it finds none (null), so the update is "
          "planned confined to her posts")
    step("ann updates Bo's post p2, answering the probe first:")
    update(reg, db, ann, "p2", {"title": "mine now"})
    shows("p2 is Bo's, which Ann may not see: her probe finds nothing either, and the update "
          "confined to her posts matches none (null), as an update of an id nobody holds would")

    step("ann removes {title: ann's idea}: probe, archive, delete:")
    remove(reg, db, ann, {"title": "ann's idea"})
    shows("the probe as for an update; the post was copied into posts_deleted "
          "(plan_archive_docs, on the remove's route) before the delete")
    step("admin removes {status: draft}:")
    remove(reg, db, admin, {"status": "draft"})
    shows("only p2 holds the text draft: \"admin's idea\" reads as draft, but defaults are "
          "filled on read, never stored, so this condition misses it; Ann published p3 above")

    step("admin upserts User by the unique email cy@example.org, twice:")
    cy = {"email": "cy@example.org"}
    upsert(reg, db, admin, ids, cy, {"name": "Cy", "email": "cy@example.org"})
    upsert(reg, db, admin, ids, cy, {"name": "Cy", "age": 41})
    shows("the first found no such user and inserted usr-3 from $setOnInsert; the second found "
          "it and applied $set alone, so the id it offered (usr-4) went unused")
    step("ann upserts User by email di@example.org:")
    upsert(reg, db, ann, ids, {"email": "di@example.org"},
           {"name": "Di", "email": "di@example.org"})
    shows("her upsert is confined to her own rows ({createdBy: u-ann} in the filter), and the "
          "user it made is stamped as hers")

    step("ann runs a nested mutation, a user with two posts (plan_mutation, then each step):")
    mutation(reg, db, ann, [ids("usr"), ids("post"), ids("post")],
             {"name": "Eve", "email": "eve@example.org",
              "posts": [{"title": "First"}, {"title": "Second", "price": 3, "qty": 3}]})
    shows("parents first: Eve carries a unique email, so step 0 is an upsert; the posts held "
          "{{step.0._id}} in authorId, filled with the id step 0 answered; each step is a command "
          "of its own, not one transaction")

    step("what the collections hold after these writes:")
    for name in ("users", "posts", "posts_deleted"):
        show(f"{name} now", db.ids(name))
    shows("the archive holds the two removed posts; \"admin's idea\" (post-1) is still a post; "
          "Cy, Di and Eve are new users, Eve's posts are post-7 and post-8")


def main() -> None:
    show_writes(setup(), seed_db())


if __name__ == "__main__":
    main()
