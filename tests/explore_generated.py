"""Runs fresh seeds of the differential generator (tests/generated.py) on the SQL engines and
prints each difference shrunk to a minimal case, ready to paste as a regression case.

    python tests/explore_generated.py --seeds 200 [--start 1000] [--engines sqlite,mysql]
                                      [--requests 12] [--mending all,name,...]

Start the servers first (scripts/db_servers.sh start). A difference shrinks by dropping
documents, keys of documents, declared fields, creator rules, selected names, condition branches
and keys, pipeline stages and update operators, for as long as the difference stays; reads print in
differential.py's `case(...)` form, writes (and reads over an RBAC policy) in `write_case(...)`
form (tests/generated.py), the callers named as generated.py names them (SYSTEM, ADMIN, MEMBER,
OTHER)."""

import argparse
import collections
import copy
import pprint
import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import generated as g  # noqa: E402
from engines import ENGINES, Engine, sql_tables  # noqa: E402


def differs(engine_name, definitions, docs, req, switches, rbac):
    eng = Engine(engine_name)
    try:
        return g.run(g.Stores(eng, definitions, docs, switches, rbac), req)
    except Exception:  # a harness failure while shrinking: not the difference sought
        return None
    finally:
        eng.close()


# ---- candidates ---------------------------------------------------------------------------------


def smaller_json(value, logical=False):
    """Smaller forms of a condition, pipeline or update: a key or element dropped, a logical node
    replaced by one of its members, a member made smaller."""
    if isinstance(value, dict):
        keys = list(value)
        if len(keys) > 1:
            for k in keys:
                # A sort's last `_id` keeps a page to one answer: dropping it only shows ties.
                if k != "_id" or value[k] not in (1, -1):
                    yield {x: v for x, v in value.items() if x != k}
        for k in keys:
            v = value[k]
            if k in ("$and", "$or", "$nor") and isinstance(v, list):
                for member in v:
                    yield member
            if k == "$not" and isinstance(v, dict) and not any(x.startswith("$") for x in v):
                yield v
            for smaller in smaller_json(v, k in ("$and", "$or", "$nor")):
                yield {**value, k: smaller}
    elif isinstance(value, list):
        if len(value) > 1 or not logical:
            for i in range(len(value)):
                yield value[:i] + value[i + 1:]
        for i, v in enumerate(value):
            for smaller in smaller_json(v):
                yield value[:i] + [smaller] + value[i + 1:]


def smaller_requests(req):
    args = req.args
    if req.kind == "then":
        for first in smaller_requests(args["first"]):
            yield g.Request(req.kind, req.model, req.caller, first=first, then=args["then"])
        for then in smaller_requests(args["then"]):
            yield g.Request(req.kind, req.model, req.caller, first=args["first"], then=then)
        yield args["then"]
        return
    if len(args.get("parts") or []) > 1:
        for i in range(len(args["parts"])):
            yield g.Request(req.kind, req.model, req.caller,
                            **{**args, "parts": args["parts"][:i] + args["parts"][i + 1:]})
    for key in ("params", "condition", "data", "command", "options"):
        if isinstance(args.get(key), (dict, list)):
            for smaller in smaller_json(args[key]):
                yield g.Request(req.kind, req.model, req.caller, **{**args, key: smaller})
    if req.caller not in ("system", "none"):
        yield g.Request(req.kind, req.model, "system", **args)


def kept_keys(definitions):
    """Keys the generator gives every document (the unique key, the link, what aggregate columns
    read): dropping one would show a difference the generator leaves out on purpose."""
    keys = {"_id", "code", "pid"}
    for d in definitions:
        for spec in (d.get("computes") or {}).values():
            for path in (spec.get("agg") or {}).values():
                keys.add(path.split(".", 1)[-1])
    return keys


def smaller_worlds(definitions, docs):
    kept = kept_keys(definitions)
    for name, items in docs.items():
        for i in range(len(items)):
            yield definitions, {**docs, name: items[:i] + items[i + 1:]}
    for name, items in docs.items():
        for i, d in enumerate(items):
            for k in d:
                if k not in kept:
                    smaller = {x: v for x, v in d.items() if x != k}
                    yield definitions, {**docs, name: items[:i] + [smaller] + items[i + 1:]}
    for j, d in enumerate(definitions):
        for f in list(d.get("fields") or {}):
            # An aggregate column over a field the model does not declare is a difference the
            # generator leaves out (test_sql_generated_findings.py).
            if f in kept:
                continue
            nd = copy.deepcopy(d)
            del nd["fields"][f]
            yield definitions[:j] + [nd] + definitions[j + 1:], {
                **docs, d["name"]: [{k: v for k, v in x.items() if k != f}
                                    for x in docs.get(d["name"], [])]}
        for key in ("read", "write", "computes", "indexes"):
            if key in d:
                nd = {k: v for k, v in d.items() if k != key}
                yield definitions[:j] + [nd] + definitions[j + 1:], docs
        for f, spec in (d.get("fields") or {}).items():
            if isinstance(spec, dict) and "read" in spec:
                nd = copy.deepcopy(d)
                nd["fields"][f] = spec["type"]
                yield definitions[:j] + [nd] + definitions[j + 1:], docs
        for name, spec in (d.get("computes") or {}).items():
            nd = copy.deepcopy(d)
            del nd["computes"][name]
            yield definitions[:j] + [nd] + definitions[j + 1:], docs


def stamps_kept(definitions, docs, rbac):
    """The documents without a `createdBy` their model's table no longer has (its creator rules
    dropped): the reference would keep the key the engine cannot."""
    out = dict(docs)
    for d in definitions:
        if d["name"] in out and "createdBy" not in sql_tables.table_fields(d, rbac):
            out[d["name"]] = [{k: v for k, v in x.items() if k != "createdBy"}
                              for x in out[d["name"]]]
    return out


def signature(text):
    """What kind of difference a text reports, so that shrinking keeps to one fault."""
    first = text.splitlines()[0]
    return re.sub(r"\[.*\]|\d+|'[^']*'|\"[^\"]*\"", "", first)


def shrink(engine_name, definitions, docs, req, switches, text, rbac):
    want = signature(text)
    changed = True
    while changed:
        changed = False
        for d2, docs2 in smaller_worlds(definitions, docs):
            docs2 = stamps_kept(d2, docs2, rbac)
            out = differs(engine_name, d2, docs2, req, switches, rbac)
            if out and signature(out) == want:
                definitions, docs, text, changed = d2, docs2, out, True
                break
        if changed:
            continue
        for r2 in smaller_requests(req):
            out = differs(engine_name, definitions, docs, r2, switches, rbac)
            if out and signature(out) == want:
                req, text, changed = r2, out, True
                break
    return definitions, docs, req, text


# ---- printing -----------------------------------------------------------------------------------


def literal(value, indent):
    return pprint.pformat(value, width=100 - indent, sort_dicts=False).replace(
        "\n", "\n" + " " * indent)


CALLER_NAMES = {"none": "None", "system": "SYSTEM", "admin": "ADMIN", "member": "MEMBER",
                "other": "OTHER"}


def as_case(name, engine_name, definitions, docs, req, text, rbac):
    reason = text.splitlines()[0][:90]
    head = f"    # {engine_name}: {reason}\n"
    models = literal(definitions, 11)
    docs_text = literal(docs, 9)
    # A read over an RBAC policy needs its stamp columns: the generator's own form makes them.
    if req.kind in ("read", "read_one", "count", "command") and not rbac:
        if req.kind == "read":
            query = repr(req.gql())
        elif req.kind == "read_one":
            query = (f"lambda reg: reg.plan_query_one({req.gql()!r}, "
                     f"{literal(req.args.get('params'), 8)}, {CALLER_NAMES[req.caller]})")
        elif req.kind == "count":
            query = (f"lambda reg: reg.plan_count({req.model!r}, "
                     f"{literal(req.args['condition'], 8)}, {CALLER_NAMES[req.caller]})")
        else:
            query = literal(req.args["command"], 8)
        params = req.args.get("params")
        return (f"{head}    case({name!r},\n         {query},\n         models={models},\n"
                f"         docs={docs_text},\n"
                + (f"         params={literal(params, 16)},\n" if params and
                   req.kind == "read" else "")
                + (f"         ctx={CALLER_NAMES[req.caller]},\n" if req.kind == "read" else "")
                + f"         xfail={{{engine_name!r}: {reason!r}}}),\n")
    args = {k: v for k, v in req.args.items()}
    if req.kind == "then":
        args = {k: {"kind": r.kind, "model": r.model, "caller": r.caller, **r.args}
                for k, r in args.items()}
    return (f"{head}    write_case({name!r}, {req.kind!r}, {req.model!r}, "
            f"{CALLER_NAMES[req.caller]},\n               models={literal(definitions, 22)},\n"
            f"               docs={literal(docs, 20)},\n"
            f"               args={literal(args, 20)},\n"
            + (f"               rbac={literal(rbac, 20)},\n" if rbac else "")
            + 
            f"               xfail={{{engine_name!r}: {reason!r}}}),\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeds", type=int, default=50)
    ap.add_argument("--start", type=int, default=10000)
    ap.add_argument("--engines", default=",".join(ENGINES))
    ap.add_argument("--requests", type=int, default=12)
    ap.add_argument("--mending", default="",
                    help="faults to generate: names of switches, `all` for every MENDING one")
    ap.add_argument("--no-shrink", action="store_true")
    opts = ap.parse_args()
    switches = None
    if opts.mending:
        names = set(opts.mending.split(","))
        switches = (names - {"all"}) | (set(g.MENDING) if "all" in names else set())
        unknown = switches - set(g.MENDING) - set(g.FOUND)
        if unknown:
            ap.error(f"no such switch: {', '.join(sorted(unknown))}")
        # The switches already on stay on, those of found differences too.
        switches |= {n for n, on in {**g.MENDING, **g.FOUND}.items() if on}
    engine_names = opts.engines.split(",")
    found = 0
    seen = collections.Counter()
    planned = set()  # (seed, request) of a difference in the plan alone, shown for one engine
    for seed in range(opts.start, opts.start + opts.seeds):
        w = g.world(seed, switches)
        reqs = g.requests(w, opts.requests)
        for engine_name in engine_names:
            eng = Engine(engine_name)
            try:
                failing = []
                try:
                    stores = g.stores_of(eng, w)
                except Exception as e:
                    print(f"## seed {seed} on {engine_name}: the tables cannot be made: {e}")
                    continue
                for i, req in enumerate(reqs):
                    try:
                        text = g.run(stores, req)
                    except Exception as e:
                        text = f"harness failure {type(e).__name__}: {e}"
                    if text:
                        failing.append((i, req, text))
            finally:
                eng.close()
            for i, req, text in failing:
                if g.planner_finding(text):
                    if (seed, i) in planned:
                        continue
                    planned.add((seed, i))
                found += 1
                first = text.splitlines()[0][:100]
                seen[(engine_name, first)] += 1
                print(f"## seed {seed} request {i} on {engine_name}: {first}", flush=True)
                if opts.no_shrink:
                    print(text[:3000])
                    continue
                d, docs, r, small = shrink(engine_name, w.definitions, w.docs, req, switches,
                                          text, w.rbac)
                print(as_case(f"seed {seed} request {i}", engine_name, d, docs, r,
                              small or text, w.rbac))
                print("\n".join("    # " + line for line in (small or text).splitlines()[:12]))
                print(flush=True)
    for (engine_name, first), n in seen.most_common():
        print(f"# {n:4} on {engine_name}: {first}")
    print(f"# {found} differences over {opts.seeds} seeds; outcomes: {dict(g.OUTCOMES)}")


if __name__ == "__main__":
    main()
