"""A small host: sets up a Registry the way an application would, then shows what the planner
answers for two callers.

Run with ./run-demo."""

import json
import pathlib
import sys

import quillet_py

sys.path.insert(0, str(pathlib.Path(__file__).parent))

MODELS = [
    {
        "name": "User",
        "collection": "users",
        "fields": {
            "name": {"type": "string", "required": True},
            "email": {"type": "string", "read": ["admin", "creator"]},
            "age": {"type": "number", "default": 0},
        },
        "relations": {
            "posts": {"model": "Post", "type": "many", "localField": "_id", "foreignField": "authorId"},
        },
        "read": ["admin", "staff", "creator"],
        "write": ["admin", "creator"],
    },
    {
        "name": "Post",
        "collection": "posts",
        "fields": {
            "title": {"type": "string", "required": True},
            "status": {"type": "string", "default": "draft"},
            "authorId": {"type": "string"},
            "price": {"type": "number"},
            "qty": {"type": "number"},
        },
        "relations": {
            "author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
        },
        "computes": {
            "total": {"type": "number", "depends": ["price", "qty"], "fn": True},
        },
        "read": ["admin", "staff", "creator"],
        "write": ["admin", "creator"],
    },
]

POLICY = {
    "mode": "overlay",
    "grants": [
        {"role": "staff", "model": "Post", "actions": ["read"], "readFields": ["title", "status", "authorId"],
         "condition": {"status": "published"}},
    ],
}

CALLERS = {
    "admin": {"userId": "u-admin", "roles": ["admin"]},
    "staff": {"userId": "u-staff", "roles": ["staff"]},
}


def show(label, value):
    print(f"  {label}: {json.dumps(value, ensure_ascii=False, sort_keys=True)}")


def setup() -> quillet_py.Registry:
    reg = quillet_py.Registry()
    for model in MODELS:
        reg.register(model)
    reg.set_rbac(POLICY)
    reg.set_fn("total", lambda doc: (doc.get("price") or 0) * (doc.get("qty") or 0))
    return reg


def show_registry(reg):
    print("registered schemas:", reg.list())
    print("profile:", reg.profile(), "| rbac:", reg.rbac_enabled(), "| require_context:", reg.require_context())
    print("Post data source:", reg.resolve_datasource("Post"))


def show_decisions(reg):
    for name, ctx in CALLERS.items():
        print(f"caller {name} {ctx}:")
        show("can read Post", reg.can_read("Post", ctx))
        show("can write Post", reg.can_write("Post", ctx))
        show("readable User fields", reg.readable_fields("User", ctx))
        show("RBAC readable Post fields", reg.rbac_readable_fields("Post", ctx))
        show("RBAC row condition (read Post)", reg.rbac_row_condition("Post", "read", ctx))
        show("owner condition on {status: draft}", reg.merge_owner_condition("Post", ctx, {"status": "draft"}))
        show("writable data", reg.filter_writable_data("User", ctx, {"name": "n", "email": "e@x"}))


def main() -> None:
    reg = setup()
    show_registry(reg)
    show_decisions(reg)
    try:
        from demo_pipeline import show_pipelines
    except ImportError:
        show_pipelines = None
    if show_pipelines and hasattr(reg, "build_pipeline"):
        show_pipelines(reg)
    try:
        from demo_read_loop import run_read_loop
    except ImportError:
        run_read_loop = None
    if run_read_loop and hasattr(reg, "prepare_query"):
        print("read loop: pipeline run on in-memory documents, prepare_query, async columns, strip_query")
        for doc in run_read_loop(reg):
            show("document", doc)


if __name__ == "__main__":
    main()
