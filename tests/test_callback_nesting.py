"""Callbacks that call the registry again, each call nesting one more level on the C stack.

Whatever the interpreter's recursion limit, the nesting ends in a RecursionError before the
thread's stack runs out: a limit raised by the host must not let it crash the process. Every
level sees the error, it reaches the outermost caller unchanged, and the registry is free and
usable afterwards. The bodies run in a child interpreter, so a crash fails its test instead of
ending the run."""

import pytest

from isolated import run_isolated

BODY = """
import re
import sys
import threading

from quillet_py import Registry

LIMIT = {limit}
IN_THREAD = {in_thread}
REFUSED = re.compile(
    r"^宿主回调嵌套调用本模块过深：Registry\\.[a-z_]+\\(\\) 在 C 栈耗尽前被拒绝（已嵌套 \\d+ 层）$"
)
INTERPRETER = "maximum recursion depth exceeded"

r = Registry()
r.register({{"name": "C", "timestamps": False, "fields": {{"x": "string"}},
            "computes": {{"g": {{"fn": True}}}}}})
r.register({{"name": "D", "timestamps": False, "fields": {{"x": "string"}}}})
POST = {{"ast": r.inject_depends("C {{ x g }}")["ast"], "inject": None}}

# Each road by which a callback's value is computed, calling that same road again: the method, its
# arguments for a document and the value taken from its result. The callback calls the method
# itself, so that each level holds one Python frame.
ROADS = {{
    "process_node": (r.process_node, lambda d: ("C {{ x g }}", d, None),
                     lambda out: out["doc"].get("x")),
    "prepare_query": (r.prepare_query, lambda d: (POST, [d]),
                      lambda out: out["items"][0].get("x")),
    "prepare_query, general way": (r.prepare_query, lambda d: (POST, (d,)),
                                   lambda out: out["items"][0].get("x")),
    "apply_write_defaults": (r.apply_write_defaults, lambda d: ("C", d),
                             lambda out: out.get("x")),
}}


def nest(road, recover=False):
    method, args, pick = ROADS[road]
    entered = []
    seen = []

    def g(doc):
        entered.append(1)
        try:
            return pick(method(*args(doc)))
        except RecursionError as e:
            seen.append(e)
            if recover:
                return "deep"
            raise

    r.set_fn("g", g)
    try:
        out = pick(method(*args({{"_id": 1, "x": "y"}})))
    except RecursionError as e:
        assert not recover
        # The error of the deepest level, unchanged at every level above it.
        assert seen and all(s is e for s in seen), (road, len(seen))
        assert len(seen) == len(entered), (road, len(seen), len(entered))
        # The interpreter's own count may end a nesting first: its recursion limit, or its bound
        # on nested C calls (10,000, three a level).
        refused = REFUSED.match(str(e))
        assert refused or str(e).startswith(INTERPRETER), (road, str(e))
        if LIMIT > 1000 and road == "process_node":
            # A level of this road takes some 3 KiB of stack: it runs out long before either.
            assert refused, (road, str(e))
    else:
        assert recover and out == "y" and len(seen) == 1, (road, out, len(seen))
    # Nothing stays borrowed: a mutating call succeeds, and a call that nests once still does.
    r.set_fn("g", lambda d: r.process_node("D {{ x }}", d, None)["doc"]["x"] + "!")
    assert r.process_node("C {{ x g }}", {{"_id": 2, "x": "z"}}, None)["doc"]["g"] == "z!"


def main():
    sys.setrecursionlimit(LIMIT)
    for road in ROADS:
        nest(road)
        nest(road, recover=True)


if IN_THREAD:
    failure = []

    def run():
        try:
            main()
        except BaseException as e:
            failure.append(e)

    t = threading.Thread(target=run)  # the default stack size
    t.start()
    t.join()
    if failure:
        raise failure[0]
else:
    main()
print("done")
"""


@pytest.mark.parametrize("in_thread", [False, True], ids=["main thread", "thread"])
@pytest.mark.parametrize("limit", [1000, 3000, 100_000])
def test_nesting_through_callbacks_ends_in_recursion_error(limit, in_thread):
    out = run_isolated(BODY.format(limit=limit, in_thread=in_thread))
    assert out.splitlines()[-1] == "done"
