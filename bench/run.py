"""Benchmarks of the Registry entry points against the floor a Python host cannot go below.

    .venv/bin/python bench/run.py            # full run: many repetitions, all sizes
    .venv/bin/python bench/run.py --quick    # every case briefly (CI: catches rot and leaks)
    .venv/bin/python bench/run.py --only conv,scale

Each case runs ours and its floor interleaved in this process, many repetitions, and reports
medians. Ratios are what the targets judge; absolute times are for information only. The run
fails (exit status 1) on an exception, on an output that differs from its floor's, and on a leak
in the memory case; it never fails on speed. A case whose entry point this build lacks is skipped
with a note.
"""

from __future__ import annotations

import argparse
import gc
import json
import marshal
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time
import traceback
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))

import fixtures  # noqa: E402
import quillet_py  # noqa: E402

QUICK = False


# ---- timing ----------------------------------------------------------------------------------

def _sample(fn: Callable[[], object], number: int) -> float:
    """Seconds per call over `number` back-to-back calls, with the collector off (as timeit)."""
    gc_was = gc.isenabled()
    gc.disable()
    try:
        t0 = time.perf_counter_ns()
        for _ in range(number):
            fn()
        t1 = time.perf_counter_ns()
    finally:
        if gc_was:
            gc.enable()
    return (t1 - t0) / 1e9 / number


def _calibrate(fn: Callable[[], object], sample_time: float) -> int:
    number = 1
    while True:
        t = _sample(fn, number) * number
        if t >= sample_time / 4 or number >= 1 << 20:
            return max(1, int(number * sample_time / max(t, 1e-9)))
        number *= 4


def measure(fns: list[Callable[[], object]], reps: int | None = None,
            sample_time: float | None = None) -> list[float]:
    """Median seconds per call of each function; samples interleaved, order rotated per
    repetition so that neither side always runs first."""
    reps = reps or (5 if QUICK else 31)
    sample_time = sample_time or (0.002 if QUICK else 0.02)
    for fn in fns:
        fn()  # warm-up
    numbers = [_calibrate(fn, sample_time) for fn in fns]
    samples: list[list[float]] = [[] for _ in fns]
    for rep in range(reps):
        order = list(range(len(fns)))
        k = rep % len(fns)
        order = order[k:] + order[:k]
        for i in order:
            samples[i].append(_sample(fns[i], numbers[i]))
        gc.collect()
    return [statistics.median(s) for s in samples]


# ---- report ----------------------------------------------------------------------------------

@dataclass
class Row:
    case: str
    ours: float
    floor: float
    size: str
    target: float | None = None  # ours/floor must be at most this
    note: str = ""
    extra_ok: bool = True  # a further condition of the target (noted in `note`)

    @property
    def ratio(self) -> float:
        return self.ours / self.floor

    @property
    def met(self) -> str:
        if self.target is None:
            return ""
        return "yes" if self.ratio <= self.target and self.extra_ok else "NO"


@dataclass
class ScaleRow:
    case: str
    unit: str
    small: tuple[int, float]  # (n, seconds per unit)
    large: tuple[int, float]
    target: float | None = 1.3
    counted: bool = False  # per unit values are instruction counts, not seconds

    @property
    def ratio(self) -> float:
        return self.large[1] / self.small[1]

    def fmt(self, value: float) -> str:
        return f"{value:,.0f} instr" if self.counted else fmt_time(value)

    @property
    def met(self) -> str:
        if self.target is None:
            return ""
        return "yes" if self.ratio <= self.target else "NO"


def fmt_target(target: float | None) -> str:
    # A case without a target reports its ratio only; it is never counted as unmet.
    return "—" if target is None else f"≤ {target:g}"


@dataclass
class Report:
    rows: list[Row] = field(default_factory=list)
    scale: list[ScaleRow] = field(default_factory=list)
    memory: list[tuple[str, str, str]] = field(default_factory=list)  # (case, value, verdict)
    failures: list[str] = field(default_factory=list)


def fmt_time(s: float) -> str:
    for unit, k in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if s >= k:
            return f"{s / k:.3g} {unit}"
    return f"{s / 1e-9:.3g} ns"


def print_table(headers: list[str], rows: list[list[str]]) -> None:
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(headers)]
    line = "| " + " | ".join(h.ljust(w) for h, w in zip(headers, widths)) + " |"
    print(line)
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")
    print()


def print_report(rep: Report) -> None:
    if rep.rows:
        print_table(
            ["case", "ours", "floor", "ours/floor", "target", "met", "work", "note"],
            [[r.case, fmt_time(r.ours), fmt_time(r.floor), f"{r.ratio:.2f}",
              fmt_target(r.target), r.met, r.size, r.note]
             for r in rep.rows])
    if rep.scale:
        print_table(
            ["scaling case", "per unit at n", "per unit at 8n", "8n/n", "target", "met"],
            [[f"{s.case} ({s.unit}, n={s.small[0]} → {s.large[0]})", s.fmt(s.small[1]),
              s.fmt(s.large[1]), f"{s.ratio:.2f}", fmt_target(s.target), s.met]
             for s in rep.scale])
    if rep.memory:
        print_table(["memory case", "value", "verdict"], [list(m) for m in rep.memory])


def check_same(rep: Report, case: str, ours: object, floor: object) -> None:
    if ours != floor:
        rep.failures.append(f"{case}: output differs from its floor's")


# ---- case 1: conversion ----------------------------------------------------------------------

def case_conversion(rep: Report) -> None:
    reg = fixtures.make_registry(quillet_py)
    sizes = [1, 10, 100, 1000] if QUICK else [1, 10, 100, 1000, 10_000]
    for n in sizes:
        batch = fixtures.documents(n)
        check_same(rep, "conversion", reg.filter_writable_data("Project", None, batch),
                   json.loads(json.dumps(batch)))
        ours, floor, js = measure([
            lambda: reg.filter_writable_data("Project", None, batch),
            lambda: marshal.loads(marshal.dumps(batch)),
            lambda: json.loads(json.dumps(batch)),
        ])
        speedup = js / ours
        rep.rows.append(Row(f"conversion: filter_writable_data, {n} docs", ours, floor,
                            f"{n} docs", 1.6, f"json round trip {speedup:.2f}× slower (≥ 1.8)",
                            speedup >= 1.8))


# ---- case 2: parsing and building ------------------------------------------------------------

def has_method(name: str) -> bool:
    return hasattr(quillet_py.Registry, name)



def first_call(label: str, fn: Callable[[], object]) -> object:
    """The untimed first call of a case. An error fails the run, naming the case: every entry
    point a case reaches exists in this build (missing methods are skipped before this)."""
    try:
        return fn()
    except RuntimeError as exc:
        raise RuntimeError(f"{label}: {exc}") from None


def against_json(rep: Report, label: str, fn: Callable[[], object], work: str = "") -> object:
    """Times a planning or translation call against `json.loads` of the JSON text of the very
    result it returns: building that result as Python objects is what no host can avoid."""
    result = first_call(label, fn)
    text = json.dumps(result, ensure_ascii=False)
    check_same(rep, label, result, json.loads(text))
    ours, floor = measure([fn, lambda: json.loads(text)])
    out = f"{len(text)} B out"
    rep.rows.append(Row(label, ours, floor, f"{work}, {out}" if work else out))
    return result


def case_build(rep: Report) -> None:
    if not has_method("build_pipeline"):
        print("build_pipeline: not in this build, case skipped\n")
        return
    reg = fixtures.make_registry(quillet_py)
    callers = (["anonymous", "editor", "rbac_support"] if QUICK else list(fixtures.CALLERS))
    for shape, (gql, params) in fixtures.QUERIES.items():
        for caller in callers:
            ctx = fixtures.CALLERS[caller]
            try:
                result = reg.build_pipeline(gql, params, ctx)
            except RuntimeError as exc:
                raise RuntimeError(f"{shape} as {caller}: {exc}") from None
            text = json.dumps(result, ensure_ascii=False)
            check_same(rep, f"build {shape}/{caller}", result, json.loads(text))
            ours, floor = measure([lambda: reg.build_pipeline(gql, params, ctx),
                                   lambda: json.loads(text)])
            rep.rows.append(Row(f"build_pipeline: {shape}, {caller}", ours, floor,
                                f"{len(gql)} chars, {len(text)} B out", 2.5))


# ---- case 3: post-processing -----------------------------------------------------------------

def _post_plan():
    defaults = [("active", True), ("amount", 0.0), ("labels", []), ("priority", 0),
                ("status", "draft"), ("title", "")]
    needed = {"_id", *fixtures.POST_FIELDS, "name", "title", "score", "dueAt", "status"}
    defaults = [(k, v) for k, v in defaults if k in needed]
    callbacks = [(k, fixtures.SYNC_CALLBACKS[k]) for k in fixtures.SYNC_FN_REFS]
    keep = sorted(set(fixtures.POST_FIELDS) | {"_id"})
    return defaults, callbacks, keep


def _with_defaults(src: dict, defaults: list) -> dict:
    """A copy of a document with the explicit defaults where it holds nothing."""
    doc = dict(src)
    for k, v in defaults:
        if doc.get(k) is None:
            doc[k] = v
    return doc


def post_floor(docs: list[dict]) -> list[dict]:
    """What prepare_query + strip_query do for POST_FIELDS with no context, in plain Python, the
    naive way: explicit defaults of requested fields and dependencies, every sync column through
    its callback, all callbacks handed the one working dict, then the requested keys in sorted
    order."""
    defaults, callbacks, keep = _post_plan()
    out = []
    for src in docs:
        doc = _with_defaults(src, defaults)
        for name, fn in callbacks:
            doc[name] = fn(doc)
        out.append({k: doc[k] for k in keep if k in doc})
    return out


def _own(v):
    """A callback's own copy of a value: containers copied all the way down, dict keys sorted
    (what the argument of a sync column holds); immutable values shared."""
    t = type(v)
    if t is list:
        return [_own(x) for x in v]
    if t is dict:
        return {k: _own(v[k]) for k in sorted(v)}
    return v


def post_floor_isolated(docs: list[dict]) -> list[dict]:
    """The same loop honouring isolation as prepare_query does: each callback gets a sorted copy
    of the document of its own, containers copied, so nothing it changes reaches the document or
    the next callback."""
    defaults, callbacks, keep = _post_plan()
    out = []
    for src in docs:
        doc = _with_defaults(src, defaults)
        for name, fn in callbacks:
            doc[name] = fn({k: _own(doc[k]) for k in sorted(doc)})
        out.append({k: doc[k] for k in keep if k in doc})
    return out


def _own_in_order(v):
    """As _own, dict keys in their own order (the order the callbacks now get)."""
    t = type(v)
    if t is list:
        return [_own_in_order(x) for x in v]
    if t is dict:
        return {k: _own_in_order(x) for k, x in v.items()}
    return v


def post_floor_isolated_in_order(docs: list[dict]) -> list[dict]:
    """The isolating loop copying each document in its own key order: no sort per callback."""
    defaults, callbacks, keep = _post_plan()
    out = []
    for src in docs:
        doc = _with_defaults(src, defaults)
        for name, fn in callbacks:
            doc[name] = fn({k: _own_in_order(x) for k, x in doc.items()})
        out.append({k: doc[k] for k in keep if k in doc})
    return out


POST_MODEL = fixtures.POST_MODEL

# Callers whose reads of POST_MODEL are limited: what they may never read, what they read on the
# documents they created only (the rules of fixtures.model_definition for the model).
LIMITED_POST_CALLERS = {
    "viewer": (fixtures.CALLERS["viewer"], {"internalNote", "costPrice"}, set()),
    "creator": ({"role": "guest", "userId": "usr_000001"}, {"internalNote", "costPrice"},
                {"isOverdue"}),
}


def post_floor_isolated_as(docs: list[dict], ctx: dict, hidden: set[str],
                           own_only: set[str]) -> list[dict]:
    """The isolating loop for a caller whose reads are limited: each callback gets a sorted copy
    of its own of what the caller may read on that document (a member read through "creator"
    only on the documents it created), and the output keeps what it may read of the selection."""
    defaults, callbacks, keep = _post_plan()
    user = ctx.get("userId")
    out = []
    for src in docs:
        doc = _with_defaults(src, defaults)
        unseen = hidden if doc.get("createdBy") == user else hidden | own_only
        view = {k: v for k, v in doc.items() if k not in unseen}
        for name, fn in callbacks:
            doc[name] = fn({k: _own(view[k]) for k in sorted(view)})
            if name not in unseen:
                view[name] = doc[name]
        out.append({k: doc[k] for k in keep if k in doc and k not in unseen})
    return out


def post_ours(reg, post: dict, docs: list[dict], ctx: dict | None = None) -> list[dict]:
    items = reg.prepare_query(post, docs, ctx)["items"]
    return reg.strip_query(post, items, ctx)["items"]


def plain_floor(docs: list[dict]) -> list[dict]:
    """The plain loop of a host without a caller: each document copied, the column set on it."""
    c1 = fixtures.plain_c1
    out = []
    for src in docs:
        doc = {"_id": src["_id"], "title": src["title"], "n": src["n"]}
        doc["c1"] = c1(doc)
        out.append(doc)
    return out


def plain_post(rep: Report) -> None:
    """The common road: one synchronous column, no caller, against the plain loop; and the cost
    of a one-document request."""
    reg = fixtures.plain_registry(quillet_py)
    post = reg.plan_query(fixtures.PLAIN_GQL, {}, None)["postprocess"]
    for n in (1000, 1):
        docs = fixtures.plain_documents(n)
        check_same(rep, "post-processing, plain road", post_ours(reg, post, docs),
                   plain_floor(docs))
        ours, floor = measure([lambda: post_ours(reg, post, docs), lambda: plain_floor(docs)])
        rep.rows.append(Row(f"prepare_query + strip_query, 1 sync column, no caller, {n} docs, "
                            "vs the plain loop", ours, floor, f"{n} docs",
                            2.0 if n > 1 else None, "the loop's copy is the callback's argument"))


def case_post(rep: Report) -> None:
    if not (has_method("prepare_query") and has_method("strip_query")):
        print("prepare_query / strip_query: not in this build, case skipped\n")
        return
    plain_post(rep)
    reg = fixtures.make_registry(quillet_py)
    post = fixtures.postprocess_value()
    for n in (1000, 8000):
        docs = fixtures.documents(n)
        out = post_ours(reg, post, docs)
        check_same(rep, "post-processing", out, post_floor(docs))
        check_same(rep, "post-processing", out, post_floor_isolated(docs))
        check_same(rep, "post-processing", out, post_floor_isolated_in_order(docs))
        # The part no core work can remove: prepare_query takes the documents in and hands the
        # trimmed ones back, strip_query takes those in and hands them back.
        ours, naive, isolated, in_order, passes = measure([
            lambda: post_ours(reg, post, docs),
            lambda: post_floor(docs),
            lambda: post_floor_isolated(docs),
            lambda: post_floor_isolated_in_order(docs),
            lambda: (reg.filter_writable_data(POST_MODEL, None, docs),
                     reg.filter_writable_data(POST_MODEL, None, out)),
        ])
        label = f"prepare_query + strip_query, 3 sync columns, {n} docs"
        rep.rows.append(Row(f"{label}, vs the isolating loop", ours, isolated, f"{n} docs", 0.25,
                            f"its conversions alone: {passes / isolated:.2f}× floor"))
        rep.rows.append(Row(f"{label}, vs the isolating loop copying in key order", ours,
                            in_order, f"{n} docs", None, "no sort per callback"))
        rep.rows.append(Row(f"{label}, vs the naive loop", ours, naive, f"{n} docs", 3.3,
                            "one dict for every callback: no isolation"))
    # A limited caller: the rights of each document judged once per request, not per document.
    docs = fixtures.documents(1000)
    for caller, (ctx, hidden, own_only) in LIMITED_POST_CALLERS.items():
        out = post_ours(reg, post, docs, ctx)
        check_same(rep, f"post-processing as {caller}", out,
                   post_floor_isolated_as(docs, ctx, hidden, own_only))
        ours, isolated = measure([
            lambda: post_ours(reg, post, docs, ctx),
            lambda: post_floor_isolated_as(docs, ctx, hidden, own_only),
        ])
        rep.rows.append(Row(f"prepare_query + strip_query, 3 sync columns, 1000 docs, {caller}, "
                            "vs the loop isolating what it may read", ours, isolated,
                            "1000 docs", 2.0))


# ---- case 4: read planning -------------------------------------------------------------------

def case_plan(rep: Report) -> None:
    if not all(has_method(m) for m in ("plan_query", "plan_query_with_count", "plan_count")):
        print("plan_query / plan_query_with_count / plan_count: not in this build, case skipped\n")
        return
    reg = fixtures.make_registry(quillet_py)
    # Not rbac_analyst: its read-field limit leaves out fields every shape filters, sorts or
    # selects by, and plans refuse what a caller may not read.
    callers = (["editor", "rbac_support"] if QUICK else
               ["anonymous", "editor", "creator", "rbac_support"])
    for shape, (gql, params) in fixtures.QUERIES.items():
        for caller in callers:
            ctx = fixtures.CALLERS[caller]
            if shape in fixtures.CROSS_SOURCE_QUERIES:
                against_json(rep, f"plan_federated: {shape}, {caller}",
                             lambda: reg.plan_federated(gql, params, ctx, fixtures.DS_CONFIG),
                             f"{len(gql)} chars")
                continue
            against_json(rep, f"plan_query: {shape}, {caller}",
                         lambda: reg.plan_query(gql, params, ctx), f"{len(gql)} chars")
    editor = fixtures.CALLERS["editor"]
    for shape in ("flat", "two_levels"):
        gql, params = fixtures.QUERIES[shape]
        paged = {**params, "page": 2, "pageSize": 20}
        against_json(rep, f"plan_query_with_count: {shape}, editor, page 2",
                     lambda: reg.plan_query_with_count(gql, paged, editor, 1000.0),
                     f"{len(gql)} chars")
    cond = fixtures.QUERIES["flat"][1]["cond"]
    for caller in ("editor", "rbac_support"):
        ctx = fixtures.CALLERS[caller]
        against_json(rep, f"plan_count: Project, {caller}",
                     lambda: reg.plan_count("Project", cond, ctx))


# ---- case 5: write planning ------------------------------------------------------------------

def case_write(rep: Report) -> None:
    names = ("plan_insert", "plan_update", "plan_insert_many", "plan_mutation")
    if not all(has_method(m) for m in names):
        print("write plans: not in this build, case skipped\n")
        return
    reg = fixtures.make_registry(quillet_py)
    model, now = fixtures.WRITE_MODEL, fixtures.WRITE_NOW
    editor, guest = fixtures.CALLERS["editor"], fixtures.CALLERS["creator"]
    doc = fixtures.write_documents(1)[0]
    against_json(rep, f"plan_insert: {model}, editor",
                 lambda: reg.plan_insert(model, doc, now, "tea_new00001", editor), "1 doc")

    cond, data = fixtures.UPDATE_CONDITION, fixtures.UPDATE_DATA
    against_json(rep, f"plan_update: {model}, editor",
                 lambda: reg.plan_update(model, cond, data, None, now, editor))
    # The guest may write only what it created: the first call asks for the probe, the second
    # decides on the probed document. Both are what a host pays for one update.
    probed = {"_id": cond["_id"], "createdBy": guest["userId"]}
    pair = against_json(rep, f"plan_update: {model}, creator probe, both calls",
                        lambda: [reg.plan_update(model, cond, data, None, now, guest),
                                 reg.plan_update(model, cond, data, None, now, guest, True,
                                                 probed)], "2 calls")
    if not ("needsProbe" in pair[0] and "command" in pair[1]):
        rep.failures.append("plan_update: the creator probe did not run as the case expects")

    for n in ([10, 100] if QUICK else [10, 100, 1000]):
        docs = fixtures.write_documents(n)
        ids = [f"tea_new{k:05d}" for k in range(n)]
        against_json(rep, f"plan_insert_many: {model}, editor, {n} docs",
                     lambda: reg.plan_insert_many(model, docs, now, ids, editor), f"{n} docs")

    for children, grand in ([(3, 2)] if QUICK else [(3, 2), (10, 5)]):
        tree = fixtures.mutation_data(children, grand)
        ids = [f"id{k:05d}" for k in range(1 + children * (1 + grand))]
        steps = 1 + children * (1 + grand)
        against_json(rep, f"plan_mutation: {fixtures.MUTATION_MODEL}, editor, {steps} steps",
                     lambda: reg.plan_mutation(fixtures.MUTATION_MODEL, tree, now, ids, editor),
                     f"{steps} records")


# ---- case 6: SQL translation and row restoration ---------------------------------------------

BACKENDS = ("sqlite", "postgres", "mysql")


def fill_phase1(cmd: dict, ids: list[str]) -> dict:
    """Phase 2 of a two-phase read as the host runs it: the ids of phase 1 in place of their
    placeholder."""
    return json.loads(json.dumps(cmd).replace('"{{phase1.ids}}"', json.dumps(ids)))


def sql_rows(reg, gql: str, params: dict, readings: int):
    """The row shape and the rows of the one statement of a read of `Reading`, run on SQLite."""
    conn = fixtures.restore_database(sqlite3, readings)
    plan = reg.plan_query(gql, params, fixtures.CALLERS["editor"])
    [cmd] = plan["commands"]
    [stmt] = reg.dialect_translate("sqlite", cmd)["stmts"]
    cur = conn.execute(stmt["text"], stmt["params"])
    names = [d[0] for d in cur.description]
    rows = [dict(zip(names, r)) for r in cur]
    conn.close()
    return stmt["rowShape"], rows


def _decode_bool(v):
    if type(v) is str:
        try:
            f = float(v)
        except ValueError:
            return v
    elif type(v) is int or type(v) is float:
        f = v
    else:
        return v
    return True if f == 1 else False if f == 0 else v


def _compile_shape(cols: list[dict], d: int):
    """The columns of one nesting level: its leaves (alias, path from here, always, bool, json),
    its relations (key, single, id alias, aliases, the level below) and the alias of its own
    present list, which a related document carries beside its fields."""
    own_present = next((c["alias"] for c in cols
                        if c.get("presentList") and len(c["path"]) == d + 1), None)
    leaves = [(c["alias"], tuple(c["path"][d:]), c["always"], c["bool"], c["json"])
              for c in cols if not c.get("presentList") and (
                  len(c["path"]) == d + 1 or (len(c["path"]) > d + 1 and not c["isArray"]))]
    keys: dict[str, None] = {}
    for c in cols:
        if c["isArray"] and len(c["path"]) > d + 1:
            keys.setdefault(c["path"][d])
    rels = []
    for key in keys:
        rcols = [c for c in cols
                 if c["isArray"] and len(c["path"]) > d + 1 and c["path"][d] == key]
        head = rcols[0]
        single = head["ones"][d] if len(head["ones"]) > d else head["one"]
        rid = next((c["alias"] for c in rcols
                    if len(c["path"]) == d + 2 and c["path"][d + 1] == "_id"), None)
        rels.append((key, single, rid, [c["alias"] for c in rcols],
                     _compile_shape(rcols, d + 1)))
    return leaves, rels, own_present


def _fold(level, rows: list, present: str | None) -> dict:
    leaves, rels, _ = level
    first = rows[0] if type(rows[0]) is dict else {}
    doc: dict = {}
    for alias, path, always, as_bool, as_json in leaves:
        v = first.get(alias)
        if as_json and type(v) is str:
            try:
                v = json.loads(v)
            except ValueError:
                pass
        if as_bool:
            v = _decode_bool(v)
        target = doc
        for seg in path[:-1]:
            nxt = target.setdefault(seg, {})
            if type(nxt) is not dict:
                target = None
                break
            target = nxt
        if target is None or not path:
            continue
        key = path[-1]
        if v is None and not always:
            if present is not None and f",{key}," in present:
                target[key] = None
        else:
            target[key] = v
    for key, single, rid, aliases, below in rels:
        kids: dict = {}
        for row in rows:
            if type(row) is not dict or all(row.get(a) is None for a in aliases):
                continue  # not a row, or the outer join found nothing
            kid = row.get(rid) if rid is not None else None
            kids.setdefault((len(kids),) if kid is None else kid, []).append(row)
        below_present = below[2]
        built = []
        for group in kids.values():
            listed = group[0].get(below_present) if below_present is not None else None
            built.append(_fold(below, group, listed if type(listed) is str else None))
        if not single:
            doc[key] = built
        elif built:
            doc[key] = built[0]  # a single relation nothing joined leaves no key
    return doc


def restore_floor(shape: dict, rows: list) -> list[dict]:
    """What restore_rows does, in plain Python: rows grouped by `_id` in order of first
    appearance, leaves from each group's first row, relations regrouped by their own `_id`,
    booleans and JSON text decoded, null leaves kept where the present list names them. The ids
    in these rows are texts, so they serve as dict keys as they are."""
    cols = shape["columns"]
    level = _compile_shape(cols, 0)
    id_alias = next((c["alias"] for c in cols if not c["isArray"] and c["path"] == ["_id"]), None)
    present_alias = shape.get("present") or None
    groups: dict = {}
    for i, row in enumerate(rows):
        if id_alias is not None and type(row) is dict and id_alias in row:
            key = row[id_alias]
        else:
            key = (i,)
        groups.setdefault(key, []).append(row)
    out = []
    for group in groups.values():
        head = group[0]
        present = head.get(present_alias) if present_alias and type(head) is dict else None
        out.append(_fold(level, group, present if type(present) is str else None))
    return out


def case_sql(rep: Report) -> None:
    if not all(has_method(m) for m in ("dialect_translate", "restore_rows", "raw_stmt_compile")):
        print("dialect_translate / restore_rows / raw_stmt_compile: not in this build, "
              "case skipped\n")
        return
    reg = fixtures.make_registry(quillet_py)
    editor = fixtures.CALLERS["editor"]
    for backend in BACKENDS:
        model = fixtures.SQL_MODELS[backend]
        # The host translates for the kind its source has; the fixtures must agree with that.
        kind = reg.resolve_datasource(model, fixtures.DS_CONFIG)
        if kind != backend:
            rep.failures.append(f"{model} lives on a {kind} source, not on {backend}")
        for shape in fixtures.SQL_QUERIES:
            gql, params = fixtures.sql_query(shape, backend)
            label = f"dialect_translate: {shape}, {backend} ({model})"
            plan = first_call(label, lambda: reg.plan_query(gql, params, editor))
            ids = [f"{model[:3].lower()}_{k:08x}" for k in range(params.get("limit", 20))]
            cmds = [fill_phase1(c, ids) for c in plan["commands"]]
            against_json(rep, label, lambda: [reg.dialect_translate(backend, c) for c in cmds],
                         f"{plan['mode']}, {len(cmds)} cmd")

    for backend in BACKENDS:
        against_json(rep, f"raw_stmt_compile: {backend}, {len(fixtures.RAW_PARAMS)} named",
                     lambda: reg.raw_stmt_compile(backend, fixtures.RAW_SQL, fixtures.RAW_PARAMS),
                     f"{len(fixtures.RAW_SQL)} chars")

    for shape, (gql, params) in fixtures.RESTORE_QUERIES.items():
        per = 1 if shape == "flat" else fixtures.ALERTS_PER_READING
        label = f"restore_rows: {shape}, 1000 rows"
        got = first_call(label, lambda: sql_rows(reg, gql, params, 1000 // per))
        row_shape, rows = got
        docs = first_call(label, lambda: reg.restore_rows(row_shape, rows))
        check_same(rep, label, docs, restore_floor(row_shape, rows))
        ours, floor = measure([lambda: reg.restore_rows(row_shape, rows),
                               lambda: restore_floor(row_shape, rows)])
        rep.rows.append(Row(label, ours, floor,
                            f"{len(rows)} rows, {len(row_shape['columns'])} cols → "
                            f"{len(docs)} docs"))


# ---- case 6b: the SQL road against SQLAlchemy Core -------------------------------------------

def case_peer(rep: Report) -> None:
    """plan_query + dialect_translate against SQLAlchemy Core building the equivalent select()
    and compiling it: through the compiled cache of its execution path (the target) and
    uncached."""
    try:
        import sql_peer
    except ImportError as exc:
        print(f"SQLAlchemy not importable ({exc}), case skipped\n")
        return
    if not (has_method("plan_query") and has_method("dialect_translate")):
        print("plan_query / dialect_translate: not in this build, case skipped\n")
        return
    from sqlalchemy.util import LRUCache
    reg = fixtures.make_registry(quillet_py)
    editor = fixtures.CALLERS["editor"]
    db = sql_peer.sample_database(sqlite3)
    for shape, (gql, params, build) in sql_peer.SHAPES.items():
        label = f"SQL road vs SQLAlchemy: {shape}"
        plan = first_call(label, lambda: reg.plan_query(gql, params, editor))
        # Phase 2 as the host translates it: with phase 1's ids in place (the substitution is
        # the host's, as SQLAlchemy's host passes the ids to its own statement).
        filled = [fill_phase1(c, sql_peer.JOIN_IDS) for c in plan["commands"]]
        for backend in ("postgres", "sqlite"):
            dialect = sql_peer.DIALECTS[backend]
            cache = LRUCache(500)

            def ours():
                p = reg.plan_query(gql, params, editor)
                cmds = p["commands"]
                if p["mode"] == "two_phase":
                    cmds = [cmds[0], filled[1]]
                return [reg.dialect_translate(backend, c) for c in cmds]

            def theirs_cached():
                return sql_peer.cached(build(backend), dialect, cache)

            def theirs_uncached():
                return sql_peer.uncached(build(backend), dialect)

            got = first_call(label, ours)
            stmts = [(s["text"], s["params"]) for out in got for s in out["stmts"]]
            peer = theirs_cached()
            if peer != theirs_uncached() or len(peer) != len(stmts):
                rep.failures.append(f"{label}, {backend}: the peer's routes disagree")
            for (text, ps), (peer_text, peer_ps) in zip(stmts, peer):
                # PostgreSQL: the same values bound; SQLite: the same rows (the peer binds
                # booleans as 0/1 there and adds OFFSET 0 to a LIMIT).
                if backend == "postgres" and sorted(map(repr, ps)) != sorted(map(repr, peer_ps)):
                    rep.failures.append(f"{label}, {backend}: parameters differ from the peer's")
                if backend == "sqlite":
                    rows = sorted(map(repr, db.execute(text, ps).fetchall()))
                    if not rows or rows != sorted(map(repr, db.execute(peer_text,
                                                                        peer_ps).fetchall())):
                        rep.failures.append(f"{label}: rows differ from the peer's")
            t_ours, t_cached, t_uncached = measure([ours, theirs_cached, theirs_uncached])
            rep.rows.append(Row(f"{label}, {backend}", t_ours, t_cached,
                                f"{len(stmts)} stmt", 0.25,
                                f"SQLAlchemy cached {fmt_time(t_cached)}, uncached "
                                f"{fmt_time(t_uncached)}: ours/uncached {t_ours / t_uncached:.2f}"))
    db.close()


# ---- case 7: federation ----------------------------------------------------------------------

def id_key(v) -> str:
    """The text join keys are compared by: an `$oid` object's string, a string itself, anything
    else its compact JSON text."""
    if type(v) is str:
        return v
    if type(v) is dict and type(v.get("$oid")) is str:
        return v["$oid"]
    return json.dumps(v, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def _copy(row):
    return dict(row) if type(row) is dict else row


def merge_floor(plan: dict, results: list[list[dict]]) -> list[dict]:
    """What merge_federated does, in plain Python: per edge a hash join of the unit's rows on the
    foreign key against every parent reached by the edge's path. Nothing of `results` is
    changed: the root documents, and every container on the way down a path, are copied before
    a relation is set in them."""
    cap = plan["maxRowsPerSource"]
    for i, res in enumerate(results):
        if len(res) > cap:
            raise ValueError(f"unit {i} returned {len(res)} rows, over {cap}")
    unit = {s["key"]: i for i, s in enumerate(plan["sources"])}
    out = [_copy(d) for d in results[0]] if results else []
    strips: list[tuple[list[str], str]] = []
    for edge in plan["join"]["edges"]:
        rel, local, foreign = edge["rel"], edge["local"], edge["foreign"]
        by_key: dict[str, list] = {}
        for row in results[unit[edge["key"]]]:
            fk = row.get(foreign) if type(row) is dict else None
            by_key.setdefault(id_key(fk), []).append(row)
        parents = out
        for name in edge["path"]:
            below = []
            for p in parents:
                if type(p) is not dict or name not in p:
                    continue
                v = p[name]
                if type(v) is list:
                    v = p[name] = [_copy(x) for x in v]
                    below.extend(v)
                else:
                    if type(v) is dict:
                        v = p[name] = dict(v)
                    below.append(v)
            parents = below
        one = edge["cardinality"] == "one"
        limit = edge.get("limit")
        limit = limit if type(limit) is int and limit >= 0 else None
        for p in parents:
            if type(p) is not dict:
                continue
            hits = by_key.get(id_key(p.get(local)), ())
            if one:
                p[rel] = _copy(hits[0]) if hits else None
            else:
                p[rel] = [_copy(r) for r in hits[:limit]]
        # Join keys the caller did not select come out after every edge has joined.
        if edge.get("stripLocal") is True and local and local != "_id":
            strips.append((edge["path"], local))
        if edge.get("stripForeign") is True and foreign and foreign != "_id":
            strips.append((edge["path"] + [rel], foreign))
    for path, key in strips:
        for doc in _at_path(out, path):
            if type(doc) is dict:
                doc.pop(key, None)
    return out


def _at_path(docs: list, path: list[str]) -> list:
    """The values reached from `docs` along `path`, lists flattened on the way."""
    level = list(docs)
    for name in path:
        below = []
        for d in level:
            if type(d) is not dict or name not in d:
                continue
            v = d[name]
            below.extend(v if type(v) is list else [v])
        level = below
    return level


def case_fed(rep: Report) -> None:
    if not (has_method("plan_federated") and has_method("merge_federated")):
        print("plan_federated / merge_federated: not in this build, case skipped\n")
        return
    reg = fixtures.make_registry(quillet_py)
    gql, params = fixtures.FEDERATED
    for caller in (["editor"] if QUICK else ["anonymous", "editor", "rbac_support"]):
        ctx = fixtures.CALLERS[caller]
        against_json(rep, f"plan_federated: Booking, {caller}",
                     lambda: reg.plan_federated(gql, params, ctx, fixtures.DS_CONFIG),
                     f"{len(gql)} chars")

    plan = first_call("merge_federated", lambda: reg.plan_federated(
        gql, params, fixtures.CALLERS["editor"], fixtures.DS_CONFIG))
    for n in ([50, 1000] if QUICK else [50, 1000, 10_000]):
        by_model = fixtures.federated_results(n)
        results = [by_model[s["model"]] for s in plan["sources"]]
        label = f"merge_federated: {n} bookings"
        out = first_call(label, lambda: reg.merge_federated(plan, results))
        check_same(rep, label, out, merge_floor(plan, results))
        ours, floor = measure([lambda: reg.merge_federated(plan, results),
                               lambda: merge_floor(plan, results)])
        rep.rows.append(Row(label, ours, floor,
                            f"{sum(map(len, results))} rows in {len(results)} units, "
                            f"{len(plan['join']['edges'])} edges"))


# ---- case 8: scaling -------------------------------------------------------------------------

def scale_pair(rep: Report, case: str, unit: str, n: int, make: Callable[[int], Callable],
               reps: int | None = None, target: float | None = 1.3) -> None:
    small, large = make(n), make(8 * n)
    t_small, t_large = measure([small, large], reps=reps)
    rep.scale.append(ScaleRow(case, unit, (n, t_small / n), (8 * n, t_large / (8 * n)), target))


def case_scaling(rep: Report) -> None:
    n_models = 1250
    defs = {n: fixtures.scaled_definitions(n) for n in (n_models, 8 * n_models)}

    def register(n: int) -> Callable:
        def run():
            reg = quillet_py.Registry()
            for d in defs[n]:
                reg.register(d)
        return run

    scale_pair(rep, "register", "per model", n_models, register, reps=3 if QUICK else 9)

    if has_method("build_pipeline"):
        def wide(k: int) -> Callable:
            reg = quillet_py.Registry()
            for d in fixtures.wide_definition(k):
                reg.register(d)
            gql, params = fixtures.wide_query(k)
            return lambda: reg.build_pipeline(gql, params, None)

        scale_pair(rep, "build_pipeline, k relations", "per relation", 4, wide)

        reg = fixtures.make_registry(quillet_py)

        def long(n: int) -> Callable:
            gql, params = fixtures.long_query(n)
            return lambda: reg.build_pipeline(gql, params, None)

        scale_pair(rep, "build_pipeline, GQL of n items", "per item", 100, long)
    else:
        print("build_pipeline: not in this build, scaling cases skipped\n")

    if has_method("prepare_query"):
        reg = fixtures.make_registry(quillet_py)
        post = fixtures.postprocess_value()
        batches = {m: fixtures.documents(m) for m in (1000, 8000)}

        def prep(m: int) -> Callable:
            docs = batches[m]
            return lambda: reg.prepare_query(post, docs)

        scale_pair(rep, "prepare_query, m documents", "per document", 1000, prep)
    else:
        print("prepare_query: not in this build, scaling case skipped\n")

    if has_method("restore_rows") and has_method("dialect_translate"):
        reg = fixtures.make_registry(quillet_py)
        gql, params = fixtures.RESTORE_QUERIES["joined"]
        label = "restore_rows: scaling case"
        inputs = {n: first_call(label, lambda: sql_rows(
            reg, gql, params, n // fixtures.ALERTS_PER_READING)) for n in (1000, 8000)}
        for got in inputs.values():
            first_call(label, lambda: reg.restore_rows(*got))

        def restore(n: int) -> Callable:
            row_shape, rows = inputs[n]
            return lambda: reg.restore_rows(row_shape, rows)

        scale_pair(rep, "restore_rows, n rows", "per row", 1000, restore, target=None)

        def translate(n: int) -> Callable:
            gql, params = fixtures.condition_query(n)
            [cmd] = reg.plan_query(gql, params, None)["commands"]
            return lambda: reg.dialect_translate("sqlite", cmd)

        label = "dialect_translate: scaling case"
        for n in (50, 400):
            first_call(label, translate(n))
        scale_pair(rep, "dialect_translate, filter of n conditions", "per condition", 50,
                   translate, target=None)
    else:
        print("restore_rows / dialect_translate: not in this build, scaling cases skipped\n")

    if has_method("dialect_translate"):
        wide_writes(rep)
    else:
        print("dialect_translate: not in this build, wide-write scaling cases skipped\n")


def check_wide(rep: Report, label: str, out: dict, params: list, keys: list[str]) -> None:
    """A wrong wide translation fails the run: its PostgreSQL statements bind `params` with
    placeholders numbered in text order, and name every key (as a column, or as a row-shape
    path of a read)."""
    bound, named = [], set()
    for stmt in out["stmts"]:
        # A check a write runs first (a dotted set into an object field) binds what it tests.
        if (stmt["rowShape"] or {}).get("checkMessage"):
            continue
        numbers = [int(m) for m in re.findall(r"\$(\d+)", stmt["text"])]
        if numbers != list(range(1, len(stmt["params"]) + 1)):
            rep.failures.append(f"{label}: placeholders out of their parameters' order")
        bound += stmt["params"]
        named.update(re.findall(r'"([^"]*)"', stmt["text"]))
        named.update(p for p in stmt["params"] if isinstance(p, str))
        for col in (stmt["rowShape"] or {"columns": []})["columns"]:
            named.update(col["path"])
    if bound != params:
        rep.failures.append(f"{label}: parameters differ from the keys' values")
    if not named.issuperset(keys):
        rep.failures.append(f"{label}: a key is missing from the statements")


def wide_writes(rep: Report) -> None:
    """dialect_translate of commands naming n keys each, on a table of n fields."""
    n = 5000
    regs, commands = {}, {}
    for size in (n, 8 * n):
        regs[size] = quillet_py.Registry()
        regs[size].register(fixtures.wide_model(size))
        commands[size] = fixtures.wide_commands(size)
    for name in commands[n]:
        label = f"dialect_translate, {name}: scaling case"
        for size in (n, 8 * n):
            cmd, params = commands[size][name]
            keys = fixtures.wide_keys(size)
            check_wide(rep, label, first_call(label, lambda: regs[size].dialect_translate(
                "postgres", cmd)), params, keys)

        def translate(size: int, name: str = name) -> Callable:
            cmd = commands[size][name][0]
            return lambda: regs[size].dialect_translate("postgres", cmd)

        # Wall time is reported only: past a few MiB per call the C library and the interpreter
        # hand freed blocks back to the kernel and fault them in again on the next call, a cost
        # that grows with the size of each block rather than with the work per key.
        scale_pair(rep, f"dialect_translate, {name} (n keys)", "per key", n, translate,
                   target=None)
    if QUICK:
        return
    if not shutil.which("valgrind"):
        print("valgrind: not found, the wide writes' instruction counts not measured\n")
        return
    jobs = [(name, size) for name in commands[n] for size in (n, 8 * n)]
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        counts = dict(zip(jobs, pool.map(lambda job: wide_instructions(*job), jobs)))
    for name in commands[n]:
        rep.scale.append(ScaleRow(f"dialect_translate, {name} (n keys)", "instructions per key",
                                  (n, counts[(name, n)] / n),
                                  (8 * n, counts[(name, 8 * n)] / (8 * n)), counted=True))


# One wide translation in a fresh interpreter, counted from the module's entry point on: the
# conversion of the command, the translation and the conversion of its statements back.
_WIDE_CALL = """
import sys
sys.path[:0] = {paths!r}
import fixtures, quillet_py
reg = quillet_py.Registry()
reg.register(fixtures.wide_model({size}))
reg.dialect_translate("postgres", fixtures.wide_commands({size})[{name!r}][0])
"""


def wide_instructions(name: str, size: int) -> int:
    """Instructions of one dialect_translate call (callgrind, which counts the same for the same
    binary and input whatever else the machine runs)."""
    script = _WIDE_CALL.format(paths=sys.path[:], size=size, name=name)
    out = subprocess.run(["valgrind", "--tool=callgrind", "--collect-atstart=no",
                          "--toggle-collect=quillet::py::*dialect_translate*",
                          "--callgrind-out-file=/dev/null", sys.executable, "-c", script],
                         check=True, capture_output=True, text=True)
    found = re.search(r"Collected : (\d+)", out.stderr)
    if not found:
        raise RuntimeError(f"callgrind counted nothing for {name} at {size} keys")
    return int(found.group(1))


# ---- case 9: memory --------------------------------------------------------------------------

# Run in a fresh interpreter: the peak of this process says nothing about registration.
# VmHWM (not ru_maxrss, which survives exec) is the peak resident size of the new image.
_REGISTER_PEAK = """
import sys
sys.path[:0] = {paths!r}
import fixtures, quillet_py
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
defs = fixtures.scaled_definitions({n})
reg = quillet_py.Registry()
before = hwm()
for d in defs:
    reg.register(d)
after = hwm()
print(after - before)
"""


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def case_memory(rep: Report) -> None:
    n = 10_000
    script = _REGISTER_PEAK.format(paths=sys.path[:], n=n)
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                         text=True)
    growth = int(out.stdout.strip())
    rep.memory.append((f"peak RSS growth, register {n} models",
                       f"{growth / n / 1024:.1f} KiB per model ({growth / 2**20:.1f} MiB)", ""))

    if not has_method("build_pipeline"):
        print("build_pipeline: not in this build, leak case skipped\n")
        return
    reg = fixtures.make_registry(quillet_py)
    gql, params = fixtures.QUERIES["three_levels"]
    ctx = fixtures.CALLERS["rbac_analyst"]
    calls = 10_000 if QUICK else 100_000
    growth, per_call, leak = rss_growth(lambda: reg.build_pipeline(gql, params, ctx), calls)
    rep.memory.append((f"RSS across {calls} build_pipeline calls (three_levels, rbac_analyst)",
                       f"{growth / 1024:+.0f} KiB over the last {calls * 3 // 4} calls "
                       f"({per_call:+.2f} B/call)", "LEAK" if leak else "no leak"))
    if leak:
        rep.failures.append(f"build_pipeline leaks about {per_call:.0f} bytes per call")

    # The JSON heap keeps freed memory for reuse: a batch converted again and again must reuse it.
    conv = fixtures.make_registry(quillet_py)
    batch = fixtures.documents(10)
    growth, per_call, leak = rss_growth(lambda: conv.filter_writable_data("Project", None, batch),
                                        calls)
    rep.memory.append((f"RSS across {calls} filter_writable_data calls (10 docs)",
                       f"{growth / 1024:+.0f} KiB over the last {calls * 3 // 4} calls "
                       f"({per_call:+.2f} B/call)", "LEAK" if leak else "no leak"))
    if leak:
        rep.failures.append(f"filter_writable_data leaks about {per_call:.0f} bytes per call")


def rss_growth(fn: Callable[[], object], calls: int) -> tuple[int, float, bool]:
    """RSS growth over the last three quarters of `calls` calls (the first quarter lets
    allocator pools and arenas settle), per call, and whether that is a leak."""
    chunk = calls // 4
    for _ in range(chunk):
        fn()
    gc.collect()
    start = rss_bytes()
    for _ in range(3 * chunk):
        fn()
    gc.collect()
    growth = rss_bytes() - start
    per_call = growth / (3 * chunk)
    # A leak of even one small object per call shows as steady growth; allocator noise stays
    # well under a page per thousand calls.
    return growth, per_call, growth > 128 * 1024 and per_call > 4


# ---- main ------------------------------------------------------------------------------------

CASES = {
    "conv": case_conversion,
    "build": case_build,
    "post": case_post,
    "plan": case_plan,
    "write": case_write,
    "sql": case_sql,
    "peer": case_peer,
    "fed": case_fed,
    "scale": case_scaling,
    "mem": case_memory,
}


def main() -> int:
    global QUICK
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="every case briefly (CI)")
    ap.add_argument("--only", default="", help="comma-separated subset of " + ",".join(CASES))
    args = ap.parse_args()
    QUICK = args.quick
    chosen = [c for c in args.only.split(",") if c] or list(CASES)
    unknown = [c for c in chosen if c not in CASES]
    if unknown:
        ap.error(f"unknown case(s): {', '.join(unknown)}")

    print(f"quillet_py {getattr(quillet_py, '__file__', '?')}, JSON values on "
          f"{getattr(quillet_py, '_json_allocator', 'the standard allocator')}")
    print(f"Python {sys.version.split()[0]}, {os.cpu_count()} cores, "
          f"{'quick' if QUICK else 'full'} mode\n")
    rep = Report()
    for name in chosen:
        try:
            CASES[name](rep)
        except Exception as exc:
            # Keep the other cases' rows; the run still fails.
            rep.failures.append(f"case {name}: {type(exc).__name__}: {exc}")
            traceback.print_exc()
    print_report(rep)
    for f in rep.failures:
        print("FAIL:", f)
    return 1 if rep.failures else 0


if __name__ == "__main__":
    sys.exit(main())
