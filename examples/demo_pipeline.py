"""What one nested GQL read becomes for two callers: the aggregation pipeline (with the owner and
RBAC row conditions inside the relation lookups) and the projection of the root documents.

demo_host.py calls show_pipelines(reg) with the registry of demo_app.py."""

import json
from typing import Any

import quillet_py
from demo_out import heading, shows, step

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

# What each caller's pipeline shows, by the caller's name.
MEANINGS = {
    "admin": "one $lookup per relation, nested as the query nests; the posts' condition, sort and "
             "limit run inside it, for each user; createdBy is fetched for the \"creator\" checks",
    "staff": "the same stages but one test: staff's grant {status: published} joins the posts "
             "lookup; plan_query would refuse staff this read, whose posts condition names price, "
             "a field its grant leaves out",
}


def _compact(value: Any) -> Any:
    return json.dumps(value, ensure_ascii=False, sort_keys=True)


def show_pipelines(reg: quillet_py.Registry, callers: Any = None) -> Any:
    """Prints the pipeline and projection of QUERY for each caller (default: admin and staff)."""
    heading("build_pipeline: one nested read for two callers")
    step("query " + " ".join(QUERY.split()))
    print("  params:", _compact(PARAMS))
    shows("build_pipeline is the builder's unchecked view, to inspect pipelines; plan_query is "
          "the road for callers, with every check")
    for name, ctx in (callers or CALLERS).items():
        out = reg.build_pipeline(QUERY, PARAMS, ctx)
        step(f"caller {name} {ctx}:")
        print("  pipeline (one stage a line):")
        for stage in out["pipeline"]:
            print("    " + _compact(stage))
        print("  projection: " + _compact(out["projection"]))
        if name in MEANINGS:
            shows(MEANINGS[name])


def main() -> None:
    from demo_app import setup

    show_pipelines(setup())


if __name__ == "__main__":
    main()
