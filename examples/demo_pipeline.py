"""What one nested GQL read becomes for two callers: the aggregation pipeline (with the owner and
RBAC row conditions inside the relation lookups) and the projection of the root documents.

demo_host.py calls show_pipelines(reg) with the registry of demo_app.py."""

import json
from typing import Any

import quillet_py

QUERY = (
    "User(condition: $cond, sort: $sort, limit: $limit) {"
    "  name email"
    "  posts(condition: $postCond, sort: $postSort, limit: $postLimit) {"
    "    title total author { name }"
    "  }"
    "}"
)

PARAMS = {
    "cond": {"name": {"$regex": "^A"}},
    "sort": {"name": 1},
    "limit": 20,
    "postCond": {"price": {"$gt": 0}},
    "postSort": {"title": 1},
    "postLimit": 5,
}

CALLERS = {
    "admin": {"userId": "u-admin", "roles": ["admin"]},
    "staff": {"userId": "u-staff", "roles": ["staff"]},
}


def _compact(value: Any) -> Any:
    return json.dumps(value, ensure_ascii=False, sort_keys=True)


def show_pipelines(reg: quillet_py.Registry, callers: Any = None) -> Any:
    """Prints the pipeline and projection of QUERY for each caller (default: admin and staff)."""
    print("pipeline of", " ".join(QUERY.split()))
    print("  params:", _compact(PARAMS))
    for name, ctx in (callers or CALLERS).items():
        out = reg.build_pipeline(QUERY, PARAMS, ctx)
        print(f"caller {name} {ctx}:")
        print("  pipeline (one stage a line):")
        for stage in out["pipeline"]:
            print("    " + _compact(stage))
        print("  projection: " + _compact(out["projection"]))


def main() -> None:
    from demo_app import setup

    show_pipelines(setup())


if __name__ == "__main__":
    main()
