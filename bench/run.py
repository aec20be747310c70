"""Benchmarks of the Registry entry points against the floor a Python host cannot go below.

    .venv/bin/python bench/run.py            # full run: many repetitions, all sizes
    .venv/bin/python bench/run.py --quick    # every case briefly (CI: catches rot and leaks)
    .venv/bin/python bench/run.py --only conv,scale

Each case runs ours and its floor interleaved in this process, many repetitions, and reports
medians. Ratios are what the targets judge; absolute times are for information only. The run
fails (exit status 1) on an exception, on an output that differs from its floor's, and on a leak
in the memory case; it never fails on speed.
"""

from __future__ import annotations

import argparse
import gc
import json
import marshal
import os
import statistics
import subprocess
import sys
import time
import traceback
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
    target: float = 1.3

    @property
    def ratio(self) -> float:
        return self.large[1] / self.small[1]

    @property
    def met(self) -> str:
        return "yes" if self.ratio <= self.target else "NO"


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
              f"≤ {r.target:g}" if r.target is not None else "", r.met, r.size, r.note]
             for r in rep.rows])
    if rep.scale:
        print_table(
            ["scaling case", "per unit at n", "per unit at 8n", "8n/n", "target", "met"],
            [[f"{s.case} ({s.unit}, n={s.small[0]} → {s.large[0]})", fmt_time(s.small[1]),
              fmt_time(s.large[1]), f"{s.ratio:.2f}", f"≤ {s.target:g}", s.met]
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
                            f"{n} docs", 2.0, f"json round trip {speedup:.2f}× slower (≥ 1.5)",
                            speedup >= 1.5))


# ---- case 2: parsing and building ------------------------------------------------------------

def has_method(name: str) -> bool:
    return hasattr(quillet_py.Registry, name)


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
                                f"{len(gql)} chars, {len(text)} B out", 3.0))


# ---- case 3: post-processing -----------------------------------------------------------------

def post_floor(docs: list[dict]) -> list[dict]:
    """What prepare_query + strip_query do for POST_FIELDS with no context, in plain Python:
    explicit defaults of requested fields and dependencies, every sync column through its
    callback, then the requested keys in sorted order."""
    defaults = [("active", True), ("amount", 0.0), ("labels", []), ("priority", 0),
                ("status", "draft"), ("title", "")]
    needed = {"_id", *fixtures.POST_FIELDS, "name", "title", "score", "dueAt", "status"}
    defaults = [(k, v) for k, v in defaults if k in needed]
    display, band, overdue = (fixtures.SYNC_CALLBACKS[k] for k in fixtures.SYNC_FN_REFS)
    keep = sorted(set(fixtures.POST_FIELDS) | {"_id"})
    out = []
    for src in docs:
        doc = dict(src)
        for k, v in defaults:
            if doc.get(k) is None:
                doc[k] = v
        doc["displayName"] = display(doc)
        doc["scoreBand"] = band(doc)
        doc["isOverdue"] = overdue(doc)
        out.append({k: doc[k] for k in keep if k in doc})
    return out


POST_MODEL = fixtures.POST_MODEL


def post_ours(reg, post: dict, docs: list[dict]) -> list[dict]:
    items = reg.prepare_query(post, docs)["items"]
    return reg.strip_query(post, items)["items"]


def case_post(rep: Report) -> None:
    if not (has_method("prepare_query") and has_method("strip_query")):
        print("prepare_query / strip_query: not in this build, case skipped\n")
        return
    reg = fixtures.make_registry(quillet_py)
    post = fixtures.postprocess_value()
    docs = fixtures.documents(1000)
    out = post_ours(reg, post, docs)
    check_same(rep, "post-processing", out, post_floor(docs))
    # The part no core work can remove: prepare_query takes the documents in and hands the
    # trimmed ones back, strip_query takes those in and hands them back.
    ours, floor, passes = measure([
        lambda: post_ours(reg, post, docs),
        lambda: post_floor(docs),
        lambda: (reg.filter_writable_data(POST_MODEL, None, docs),
                 reg.filter_writable_data(POST_MODEL, None, out)),
    ])
    rep.rows.append(Row("prepare_query + strip_query, 3 sync columns", ours, floor,
                        "1000 docs", 1.0,
                        f"its conversions alone: {passes / floor:.1f}× floor"))


# ---- case 4: scaling -------------------------------------------------------------------------

def scale_pair(rep: Report, case: str, unit: str, n: int, make: Callable[[int], Callable],
               reps: int | None = None) -> None:
    small, large = make(n), make(8 * n)
    t_small, t_large = measure([small, large], reps=reps)
    rep.scale.append(ScaleRow(case, unit, (n, t_small / n), (8 * n, t_large / (8 * n))))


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


# ---- case 5: memory --------------------------------------------------------------------------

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

    print(f"quillet_py {getattr(quillet_py, '__file__', '?')}")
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
