"""Command documents as the plans hand them out: location keys, and the route override every
planning method applies to its whole result (text2query refusal included)."""

import pytest

from plan_support import STAFF, make_registry, reg, t2q  # noqa: F401

TWO_PHASE = "Book(sort: $s, limit: $l) { title author { name } }"
TWO_PHASE_PARAMS = {"s": {"score": -1}, "l": 2}
T2Q_REFUSAL = "ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）"


def commands(plan):
    return plan["commands"]


def test_location_keys_come_from_the_schema(reg):
    plain = reg.plan_query(TWO_PHASE, TWO_PHASE_PARAMS, STAFF)
    assert plain["mode"] == "two_phase"
    for cmd in commands(plain):
        assert (cmd["collection"], cmd["source"], cmd["namespace"]) == ("books", "default", None)
    placed = reg.plan_query("Placed { v }")
    (cmd,) = commands(placed)
    assert (cmd["collection"], cmd["source"], cmd["namespace"]) == ("placed", "pg1", "tenant_a")


def test_find_without_projection_still_carries_the_key(reg):
    (cmd,) = commands(reg.plan_query("Bio(condition: $c)", {"c": {"text": "x"}}))
    assert cmd["kind"] == "find"
    assert "projection" in cmd and cmd["projection"] is None


@pytest.mark.parametrize(
    "override, source, namespace",
    [
        ({"source": "s2"}, "s2", "tenant_a"),
        ({"namespace": None}, "pg1", None),
        ({"source": ""}, "pg1", "tenant_a"),
        ({"source": 7, "namespace": "tenant_b"}, "pg1", "tenant_b"),
        ({"source": "s2", "namespace": "tenant_b", "collection": "elsewhere"}, "s2", "tenant_b"),
        ({}, "pg1", "tenant_a"),
        ("s2", "pg1", "tenant_a"),
        (False, "pg1", "tenant_a"),
        (None, "pg1", "tenant_a"),
    ],
)
def test_route_override_reads_only_its_two_keys(reg, override, source, namespace):
    plan = reg.plan_query("Placed { v }", route_override=override)
    (cmd,) = commands(plan)
    assert (cmd["collection"], cmd["source"], cmd["namespace"]) == ("placed", source, namespace)


def test_route_override_reaches_every_command_but_not_postprocess(reg):
    plan = reg.plan_query(TWO_PHASE, TWO_PHASE_PARAMS, STAFF,
                          route_override={"source": "s2", "namespace": "n2"})
    for cmd in commands(plan):
        assert (cmd["source"], cmd["namespace"]) == ("s2", "n2")
    assert "source" not in plan["postprocess"]
    assert plan["sort"] == {"$sort": {"score": -1}}


def test_route_override_reaches_every_command_of_a_remove_plan(reg):
    # A relation predicate gives the delete a pre-command nested inside it.
    plan = reg.plan_remove("Author", {"books": {"$count": {"$gt": 1}}},
                           route_override={"source": "s2", "namespace": "n2"})
    found = [plan["findCommand"], plan["deleteCommand"], plan["deleteCommand"]["preCommand"]]
    assert [c["kind"] for c in found] == ["find", "deleteMany", "aggregate"]
    for cmd in found:
        assert (cmd["collection"], cmd["source"], cmd["namespace"]) == ("authors", "s2", "n2")
    assert plan["archiveCollection"] == "authors_deleted"


def test_objects_shaped_like_commands_inside_a_filter_are_rewritten(reg):
    cond = {"$or": [{"kind": "k", "collection": "c"}, {"kind": "k"}]}
    plan = reg.plan_query("Bio(condition: $c) { text }", {"c": cond},
                          route_override={"source": "s2"})
    (cmd,) = commands(plan)
    first, second = cmd["filter"]["$or"]
    assert first == {"kind": "k", "collection": "c", "source": "s2"}
    assert second == {"kind": "k"}


def test_namespace_shaped_like_a_command_does_not_loop(reg):
    ns = {"kind": "k", "collection": "c"}
    plan = reg.plan_query("Bio { text }", route_override={"namespace": ns})
    assert commands(plan)[0]["namespace"] == ns


@pytest.mark.parametrize("override", [{}, "x", {"source": "s2"}, False])
def test_text2query_refuses_any_non_null_override(t2q, override):
    with pytest.raises(RuntimeError) as e:
        t2q.plan_query("Bio { text }", ctx=STAFF, route_override=override)
    assert str(e.value) == T2Q_REFUSAL


def test_text2query_passes_none_and_plan_errors_win(t2q):
    assert t2q.plan_query("Bio { text }", ctx=STAFF, route_override=None)["mode"] == "aggregate"
    with pytest.raises(RuntimeError, match="^ERR_GQL_PARSE:"):
        t2q.plan_query("Bio(", ctx=STAFF, route_override={"source": "x"})
    with pytest.raises(RuntimeError, match="^Schema 未注册: Nope$"):
        t2q.plan_query("Nope { a }", ctx=STAFF, route_override={})


def test_route_override_is_converted_before_planning(reg):
    with pytest.raises(TypeError, match="不支持的 Python 类型"):
        reg.plan_query("Nope { a }", route_override={"source": {1, 2}})
