"""The host's read loop on in-memory collections.

A host asks the registry for the pipeline of a query, runs it against its database, and hands the
documents back: `prepare_query` completes them (defaults, synchronous computed columns, trimming to
what the caller may read) and lists the asynchronous columns, the host runs those itself, and
`strip_query` removes what was added to the query only on their behalf.

Here the "database" is a dict of lists and the runner below understands just the stages such a
query produces ($match with $expr equality, $lookup with let and a sub-pipeline, $unwind,
$project by inclusion, $sort, $skip, $limit).
"""

import json
from typing import Any

import quillet_py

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


# ---- a tiny pipeline runner --------------------------------------------------------------------


def _value(expr: Any, doc: Any, env: Any) -> Any:
    if isinstance(expr, str) and expr.startswith("$$"):
        return env.get(expr[2:])
    if isinstance(expr, str) and expr.startswith("$"):
        return _path(doc, expr[1:])
    if isinstance(expr, dict) and "$ifNull" in expr:
        first, fallback = expr["$ifNull"]
        got = _value(first, doc, env)
        return _value(fallback, doc, env) if got is None else got
    return expr


def _path(doc: Any, path: Any) -> Any:
    for part in path.split("."):
        if not isinstance(doc, dict):
            return None
        doc = doc.get(part)
    return doc


def _matches(cond: Any, doc: Any, env: Any) -> Any:
    for key, want in cond.items():
        if key == "$and":
            ok = all(_matches(c, doc, env) for c in want)
        elif key == "$expr":
            op, (left, right) = next(iter(want.items()))
            left, right = _value(left, doc, env), _value(right, doc, env)
            ok = left == right if op == "$eq" else left in (right or [])
        else:
            ok = _path(doc, key) == want
        if not ok:
            return False
    return True


def run_pipeline(db: Any, collection: Any, stages: Any, env: Any = None) -> Any:
    rows = [dict(d) for d in db[collection]]
    for stage in stages:
        ((op, arg),) = stage.items()
        if op == "$match":
            rows = [r for r in rows if _matches(arg, r, env or {})]
        elif op == "$lookup":
            for r in rows:
                inner = {k: _value(v, r, env or {}) for k, v in arg.get("let", {}).items()}
                r[arg["as"]] = run_pipeline(db, arg["from"], arg["pipeline"], inner)
        elif op == "$unwind":
            key = arg["path"][1:]
            for r in rows:
                r[key] = r[key][0] if r.get(key) else None
        elif op == "$project":
            rows = [{k: r[k] for k in r if k in arg or k.split(".")[0] in arg} for r in rows]
        elif op == "$sort":
            for key, direction in reversed(list(arg.items())):
                rows.sort(key=lambda r: (_path(r, key) is not None, _path(r, key)),
                          reverse=direction < 0)
        elif op == "$skip":
            rows = rows[arg:]
        elif op == "$limit":
            rows = rows[:arg]
        else:
            raise NotImplementedError(op)
    return rows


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
    rows = run_pipeline(DATA, POST, stages)
    prepared = reg.prepare_query(postprocess, rows, CTX)
    items = prepared["items"]
    for fn_ref in prepared["fnRefs"]:
        for doc in items:
            doc[fn_ref] = ASYNC_FNS[fn_ref](doc)
    return reg.strip_query(postprocess, items, CTX)["items"]


def main() -> None:
    for doc in run_read_loop(quillet_py.Registry()):
        print(json.dumps(doc, ensure_ascii=False, sort_keys=True))


if __name__ == "__main__":
    main()
