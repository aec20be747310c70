"""Bounds on what one call may cost and how it ends: the size of GQL text, the C stack that
nested values need, numbers beyond every range, and host callbacks that ask the host to stop."""

import os
import subprocess
import sys
import textwrap
import threading

import pytest

from quillet_py import Registry

MIB = 1 << 20
GQL_TOO_LONG = "ERR_GQL_PARSE:GQL 文本超出上限（1048576 字节），实际 {} 字节"
INT_RANGE = "整数超出 nlohmann::json 可表示范围"
TOO_DEEP = "值的嵌套层数超出上限（256 层）"
DEEPEST = 256  # nested containers the conversion admits


@pytest.fixture
def reg():
    r = Registry()
    r.register({"name": "Item", "timestamps": False,
                "fields": {"name": "string", "n": "int", "meta": "object"},
                "computes": {"total": {"fn": True, "type": "int", "depends": ["n"]}}})
    r.set_fn("total", lambda d: 1)
    return r


# ---- GQL text size -----------------------------------------------------------------------------

GQL_METHODS = {
    "build_pipeline": lambda r, gql: r.build_pipeline(gql),
    "plan_query": lambda r, gql: r.plan_query(gql),
    "plan_query_one": lambda r, gql: r.plan_query_one(gql),
    "plan_query_with_count": lambda r, gql: r.plan_query_with_count(gql),
    "resolve_page": lambda r, gql: r.resolve_page(gql),
    "plan_federated": lambda r, gql: r.plan_federated(gql),
    "process_node": lambda r, gql: r.process_node(gql, {"_id": 1}),
    "inject_depends": lambda r, gql: r.inject_depends(gql),
}


def padded(size, query="Item { name }"):
    """A query that parses, padded with white space to `size` bytes."""
    return query + " " * (size - len(query))


@pytest.mark.parametrize("method", GQL_METHODS, ids=str)
def test_gql_text_above_one_mib_is_refused_by_every_method(reg, method):
    call = GQL_METHODS[method]
    call(reg, padded(MIB))  # at the limit: an ordinary query
    for size in (MIB + 1, 3 * MIB):
        with pytest.raises(RuntimeError) as err:
            call(reg, padded(size))
        assert err.type is RuntimeError and str(err.value) == GQL_TOO_LONG.format(size)
    # Counted in bytes of UTF-8, not in characters.
    with pytest.raises(RuntimeError, match="^ERR_GQL_PARSE:GQL 文本超出上限"):
        call(reg, "Item { name } " + "é" * (MIB // 2))


def test_text_that_does_not_parse_costs_no_token_list():
    # A megabyte of "{" used to become a million tokens as Python-bound values before the parser
    # refused the first one; peak memory is what shows it.
    script = textwrap.dedent(
        """
        import resource
        from quillet_py import Registry
        r = Registry()
        r.register({"name": "Item"})
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for text in ("{" * (1 << 20), "Item { " + "a " * ((1 << 19) - 8)):
            try:
                r.build_pipeline(text)
            except RuntimeError as e:
                assert str(e).startswith("ERR_GQL_PARSE:"), e
            else:
                raise AssertionError("parsed")
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    growth_kib = int(out.stdout)
    assert growth_kib < 150 * 1024


# ---- nesting and the C stack -------------------------------------------------------------------


def postprocess(reg, gql):
    """The post-processing record of a read plan for `gql`."""
    return {"ast": reg.inject_depends(gql)["ast"], "inject": None}


def nested(depth, kinds):
    value = "leaf"
    for i in range(depth):
        kind = kinds[i % len(kinds)]
        if kind == "dict":
            value = {"k": value, "other": i}
        elif kind == "wide":
            value = {f"k{j:03d}": (value if j == 7 else j) for j in range(80)}
        elif kind == "tuple":
            value = (value,)
        else:
            value = [value, i]
    return value


def strip_tuples(value):
    if isinstance(value, (list, tuple)):
        return [strip_tuples(v) for v in value]
    if isinstance(value, dict):
        return {k: strip_tuples(v) for k, v in value.items()}
    return value


# The budget holds for the module as it ships. Under the sanitizers every frame carries red zones
# several times its own size; that run checks memory errors, so it gets a stack to match.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
SMALL_STACK = (8 if SANITIZED else 1) * 256 * 1024


def in_small_thread(fn, stack=SMALL_STACK):
    """Runs fn in a thread with `stack` bytes of stack; its result, or the exception it raised."""
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            out["error"] = e

    old = threading.stack_size(stack)
    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    if "error" in out:
        raise out["error"]
    return out["value"]


# Each path with the depth at which it places the value.
PATHS = {
    # Python → JSON → Python, plain and through the core's handling of a document.
    "filter_writable_data": (0, lambda r, v: r.filter_writable_data("Item", None, v)),
    "apply_write_defaults": (1, lambda r, v: r.apply_write_defaults("Item", {"meta": v})["meta"]),
    # The direct copy of documents handed to callbacks and returned to the host.
    "prepare_query": (2, lambda r, v: r.prepare_query(
        postprocess(r, "Item { total meta }"), [{"meta": v}], None
    )["items"][0]["meta"]),
}
SHAPES = [["dict"], ["list"], ["tuple"], ["wide"], ["dict", "list", "wide", "tuple"]]


@pytest.mark.parametrize("kinds", SHAPES, ids=lambda k: "-".join(k))
@pytest.mark.parametrize("path", PATHS, ids=str)
def test_deepest_admitted_value_converts_in_a_256_kib_thread(reg, path, kinds):
    at, call = PATHS[path]
    value = nested(DEEPEST - at, kinds)
    assert in_small_thread(lambda: call(reg, value)) == strip_tuples(value)
    with pytest.raises(RecursionError, match=TOO_DEEP):
        in_small_thread(lambda: call(reg, nested(DEEPEST - at + 1, kinds)))


def test_deep_callback_documents_and_results_in_a_256_kib_thread(reg):
    # Each sync callback gets the document as Python values and hands back its own.
    seen = []

    def total(doc):
        seen.append(doc["meta"])
        return nested(DEEPEST - 1, ["dict", "list"])

    reg.set_fn("total", total)
    meta = nested(DEEPEST - 1, ["list", "wide"])
    out = in_small_thread(lambda: reg.apply_write_defaults("Item", {"meta": meta}))
    assert seen == [strip_tuples(meta)]
    assert out["total"] == nested(DEEPEST - 1, ["dict", "list"])


def test_deep_query_parameters_in_a_256_kib_thread(reg):
    condition = nested(DEEPEST - 2, ["dict"])
    params = {"condition": {"meta": condition}}
    plan = in_small_thread(lambda: reg.plan_query("Item(condition: @condition) { name }", params))
    assert plan


def translate_all(reg, command):
    return [reg.dialect_translate(b, command) for b in ("sqlite", "postgres", "mysql")]


# Entry points whose core walks the value too: copying, filtering, wrapping it into commands,
# translating it to SQL, merging it. Each gets a value nested 248 deep, so that the commands built
# around it (which some of these take back in) stay inside the limit.
CORE_WALKS = {
    "plan_insert": lambda r, v: r.plan_insert("Item", {"_id": "i1", "meta": v}),
    "plan_update": lambda r, v: r.plan_update("Item", {"meta": v}, {"$set": {"meta": v}}),
    "plan_update_many": lambda r, v: r.plan_update_many("Item", {"meta": v}, {"$set": {"n": 1}}),
    "plan_upsert": lambda r, v: r.plan_upsert("Item", {"_id": "a"}, {"meta": v}),
    "plan_remove": lambda r, v: r.plan_remove("Item", {"meta": v}),
    "plan_count": lambda r, v: r.plan_count("Item", {"meta": v}),
    "plan_archive_docs": lambda r, v: r.plan_archive_docs("Item", [{"_id": "a", "meta": v}]),
    "merge_owner_condition": lambda r, v: r.merge_owner_condition(
        "Item", {"userId": "u"}, {"meta": v}),
    "plan_federated": lambda r, v: r.plan_federated(
        "Item(condition: @c) { name }", {"c": {"meta": v}}),
    "translate find": lambda r, v: translate_all(r, r.plan_query(
        "Item(condition: @c) { name }", {"c": {"meta": {"k": v}}})["commands"][0]),
    "translate update": lambda r, v: translate_all(
        r, r.plan_update("Item", {"_id": "a"}, {"$set": {"meta": v}})["command"]),
    "merge_federated": lambda r, v: r.merge_federated(
        r.plan_federated("Item { name }"), [[{"_id": 1, "meta": v}]]),
    "restore_sort_order": lambda r, v: r.restore_sort_order([{"_id": 1, "m": v}], [1], {"m": v}),
}


@pytest.mark.parametrize("path", CORE_WALKS, ids=str)
def test_core_walks_of_a_deep_value_fit_a_256_kib_thread(reg, path):
    value = nested(DEEPEST - 8, ["dict", "list"])
    assert in_small_thread(lambda: CORE_WALKS[path](reg, value)) is not None


# ---- numbers beyond every range ----------------------------------------------------------------


@pytest.mark.parametrize("total", [10**400, -(10**400)])
def test_total_beyond_a_double_is_the_usual_type_error(reg, total):
    with pytest.raises(TypeError) as err:
        reg.plan_query_with_count("Item { name }", None, None, total)
    assert str(err.value) == f"{INT_RANGE}：total"
    with pytest.raises(TypeError) as err:
        reg.filter_writable_data("Item", None, {"n": total})
    assert str(err.value) == f'{INT_RANGE}：data["n"]'


def test_total_accepts_ints_floats_and_bools(reg):
    for total in (0, 25, 2**70, 7.5, True):
        assert "hasMore" in reg.plan_query_with_count("Item { name }", None, None, total)


# ---- callbacks that ask the host to stop -------------------------------------------------------


class Abort(BaseException):
    pass


STOPS = [KeyboardInterrupt, SystemExit, GeneratorExit, Abort]
CALLBACK_PATHS = {
    "apply_write_defaults": lambda r: r.apply_write_defaults("Item", {"n": 1}),
    "process_node": lambda r: r.process_node("Item { total }", {"_id": 1, "n": 1}),
    "prepare_query": lambda r: r.prepare_query(
        postprocess(r, "Item { total }"), [{"_id": i} for i in range(3)]
    ),
    "prepare_query, general way": lambda r: r.prepare_query(
        postprocess(r, "Item { total }"), tuple({"_id": i} for i in range(3))
    ),
    "plan_insert": lambda r: r.plan_insert("Item", {"_id": "i1", "n": 1}, 0, ""),
}


@pytest.mark.parametrize("stop", STOPS, ids=lambda e: e.__name__)
@pytest.mark.parametrize("path", CALLBACK_PATHS, ids=str)
def test_stop_requests_from_callbacks_propagate_unchanged(reg, path, stop):
    raised = stop("stop here")
    calls = []

    def total(doc):
        calls.append(doc)
        raise raised

    reg.set_fn("total", total)
    with pytest.raises(stop) as err:
        CALLBACK_PATHS[path](reg)
    assert err.value is raised
    assert len(calls) == 1  # nothing ran after the stop
    # The call ended cleanly: the registry is free for the next one.
    reg.set_fn("total", lambda d: 5)
    assert reg.apply_write_defaults("Item", {"n": 1})["total"] == 5


def test_ordinary_exceptions_still_become_runtime_error(reg):
    def total(doc):
        raise LookupError("no such price")

    reg.set_fn("total", total)
    for path in CALLBACK_PATHS.values():
        with pytest.raises(RuntimeError) as err:
            path(reg)
        assert err.type is RuntimeError and str(err.value) == "LookupError: no such price"


def test_stop_request_from_a_result_key_propagates(reg):
    class Key:
        def __str__(self):
            raise KeyboardInterrupt

    reg.set_fn("total", lambda d: {Key(): 1})
    with pytest.raises(KeyboardInterrupt):
        reg.apply_write_defaults("Item", {"n": 1})
