"""The host's read loop on a MongoDB stand-in (mongomock, with the lookup runner of
mongomock_lookup.py).

A host asks the registry for the pipeline of a query, runs it against its database, and hands the
documents back: `prepare_query` completes them (defaults, synchronous computed columns, trimming to
what the caller may read) and lists the asynchronous columns, the host runs those itself, and
`strip_query` removes what was added to the query only on their behalf.

The collections are named after the models, which declare no collection of their own.
"""

from typing import Any

import quillet_py
from demo_mongo import MongoDemoDB
from demo_out import heading, show, shows, step

POST = "DemoPost"
AUTHOR = "DemoAuthor"

MODELS: list[dict[str, Any]] = [
    {
        "name": AUTHOR,
        "timestamps": False,
        "fields": {"name": "string", "email": {"type": "string", "read": ["staff"]}},
    },
    {
        "name": POST,
        "timestamps": False,
        "fields": {
            "title": "string",
            "body": {"type": "string", "default": ""},
            "authorId": "string",
            "memo": {"type": "string", "read": ["creator"]},
        },
        "relations": {
            "author": {"model": AUTHOR, "type": "one", "localField": "authorId",
                       "foreignField": "_id"},
        },
        "computes": {
            "words": {"fn": True, "type": "int", "depends": ["body"]},
            "byline": {"asyncFn": True, "depends": ["author"]},
        },
    },
]

DATA = {
    AUTHOR: [
        {"_id": "a1", "name": "Ann", "email": "ann@example.org"},
        {"_id": "a2", "name": "Bo", "email": "bo@example.org"},
    ],
    POST: [
        {"_id": "p1", "title": "Hello", "body": "first post here", "authorId": "a1",
         "memo": "draft notes", "createdBy": "u1"},
        {"_id": "p2", "title": "Again", "authorId": "a2", "memo": "not yours", "createdBy": "u2"},
    ],
}

CTX = {"role": "guest", "userId": "u1"}

# The host's own implementations of asynchronous columns, by fn_ref.
ASYNC_FNS = {"byline": lambda doc: "by " + ((doc.get("author") or {}).get("name") or "nobody")}


def _gql(ast: Any) -> Any:
    """The GQL text of an Ast value, so the injected query can be built like any other."""
    params = ", ".join(f"{k}: {v}" for k, v in ast.get("params", {}).items())
    inner = list(ast.get("fields", []))
    inner += [name + " " + _gql(rel) for name, rel in ast.get("relations", {}).items()]
    head = ast.get("model", "")
    return (head + (f"({params})" if params else "") + " { " + " ".join(inner) + " }").strip()


# ---- the read loop -----------------------------------------------------------------------------


def run_read_loop(reg: quillet_py.Registry) -> Any:
    """Runs one read through the whole loop on `reg` and returns the documents the caller sees."""
    for model in MODELS:
        if not reg.has(model["name"]):
            reg.register(model)
    reg.set_fn("words", lambda doc: len((doc.get("body") or "").split()))

    gql = f"{POST}(limit: $limit) {{ title memo words }}"
    params = {"limit": 10}

    # What the read planner does before building: add the inputs of asynchronous columns.
    injected = reg.inject_depends(gql)
    built = reg.build_pipeline(_gql(injected["ast"]), params, CTX)
    record = injected["injectInfo"]
    postprocess = {"ast": injected["ast"], "inject": record if record["inject"] else None}

    stages = built["pipeline"]
    if built["projection"]:
        stages = stages + [{"$project": built["projection"]}]
    rows = MongoDemoDB(DATA).run({"kind": "aggregate", "collection": POST, "pipeline": stages})
    prepared = reg.prepare_query(postprocess, rows, CTX)
    items = prepared["items"]
    for fn_ref in prepared["fnRefs"]:
        for doc in items:
            doc[fn_ref] = ASYNC_FNS[fn_ref](doc)
    return reg.strip_query(postprocess, items, CTX)["items"]


def show_read_loop(reg: quillet_py.Registry) -> Any:
    heading("the read loop, by hand")
    step(f"a guest ({CTX['userId']}) reads {POST} {{ title memo words }}: inject_depends, "
         "build_pipeline, mongomock, prepare_query, the host's byline, strip_query:")
    for doc in run_read_loop(reg):
        show("document", doc)
    shows("memo comes back on p1 alone, which u1 created (memo is read by \"creator\"); words "
          "is the synchronous column; byline, asynchronous, is listed in fnRefs selected or not, "
          "and the host computed it from the author fetched for it, which strip_query removed")


def main() -> None:
    show_read_loop(quillet_py.Registry())


if __name__ == "__main__":
    main()
