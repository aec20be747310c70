"""Bounds on what one call may cost and how it ends: the size of GQL text, the C stack that
nested values need, numbers beyond every range, and host callbacks that ask the host to stop."""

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


# ---- numbers beyond every range ----------------------------------------------------------------


@pytest.mark.parametrize("total", [10**400, -(10**400)])
def test_total_beyond_a_double_is_the_usual_type_error(reg, total):
    with pytest.raises(TypeError) as err:
        reg.plan_query_with_count("Item { name }", None, None, total)
    assert str(err.value) == INT_RANGE
    with pytest.raises(TypeError) as err:
        reg.filter_writable_data("Item", None, {"n": total})
    assert str(err.value) == INT_RANGE


def test_total_accepts_ints_floats_and_bools(reg):
    for total in (0, 25, 2**70, 7.5, True):
        assert "hasMore" in reg.plan_query_with_count("Item { name }", None, None, total)
