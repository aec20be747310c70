"""Command documents as the plans hand them out: location keys, and the route override every
planning method applies to its whole result (text2query refusal included)."""

import pytest

from pipeline_support import registry_of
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


def test_find_without_a_selection_reads_the_id_only(reg):
    (cmd,) = commands(reg.plan_query("Bio(condition: $c)", {"c": {"text": "x"}}))
    assert cmd["kind"] == "find"
    assert cmd["projection"] == {"_id": 1}


@pytest.mark.parametrize(
    "override, source, namespace",
    [
        ({"source": "s2"}, "s2", "tenant_a"),
        ({"namespace": None}, "pg1", None),
        ({"namespace": "tenant_b"}, "pg1", "tenant_b"),
        ({"source": "s2", "namespace": "tenant_b"}, "s2", "tenant_b"),
        ({}, "pg1", "tenant_a"),
        (None, "pg1", "tenant_a"),
    ],
)
def test_route_override_rewrites_the_keys_it_holds(reg, override, source, namespace):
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


# A model whose documents hold "kind" and "collection" of their own, as many hosts' do.
SHAPED = [{
    "name": "Item", "collection": "items", "idPrefix": "it", "timestamps": False,
    "fields": {"kind": "string", "collection": "string", "n": "int",
               "meta": {"type": "object", "fields": {"kind": "string", "collection": "string"}}},
    "relations": {"parts": {"model": "Part", "foreignField": "itemId"}},
}, {
    "name": "Part", "collection": "parts", "idPrefix": "pt", "timestamps": False,
    "fields": {"kind": "string", "collection": "string", "itemId": "string"},
}]
LOOKS = {"kind": "k", "collection": "c"}
ROUTE = {"source": "s2", "namespace": "n2"}


def shaped_plans(reg):
    cond = {"$or": [dict(LOOKS), {"meta": dict(LOOKS)}]}
    doc = {"_id": "it1", **LOOKS, "meta": dict(LOOKS)}
    return {
        "query": reg.plan_query("Item(condition: $c) { kind }", {"c": cond},
                                route_override=ROUTE),
        "count": reg.plan_count("Item", cond, route_override=ROUTE),
        "exists": reg.plan_exists("Item", cond, route_override=ROUTE),
        "insert": reg.plan_insert("Item", doc, route_override=ROUTE),
        "insert_many": reg.plan_insert_many("Item", [doc], route_override=ROUTE),
        "update": reg.plan_update("Item", {"_id": "it1", **LOOKS}, {"meta": dict(LOOKS)},
                                  route_override=ROUTE),
        "update_many": reg.plan_update_many("Item", cond, {"meta": dict(LOOKS)},
                                            route_override=ROUTE),
        "upsert": reg.plan_upsert("Item", {"_id": "it1"}, {"meta": dict(LOOKS)}, new_id="it1",
                                  route_override=ROUTE),
        "remove": reg.plan_remove("Item", {"parts": {"$exists": True}, **LOOKS},
                                  route_override=ROUTE),
        "mutation": reg.plan_mutation("Item", {**doc, "parts": [{"_id": "pt1", **LOOKS}]},
                                      new_ids=["x1", "x2"], route_override=ROUTE),
        "archive": reg.plan_archive_docs("Item", [doc], route_override=ROUTE),
    }


def shaped_objects(value, inside_payload=False, found=None):
    """Every object with both keys, and whether it sits in a payload (a command's filter,
    documents, update or options, or a plan's returns/postprocess) rather than being a command."""
    found = [] if found is None else found
    if isinstance(value, list):
        for item in value:
            shaped_objects(item, inside_payload, found)
    elif isinstance(value, dict):
        command = "kind" in value and "collection" in value and not inside_payload
        if "kind" in value and "collection" in value:
            found.append((value, not command))
        for key, item in value.items():
            payload = inside_payload or (command and key not in ("preCommand",)) or key in (
                "returns", "postprocess", "degraded")
            shaped_objects(item, payload, found)
    return found


def test_route_override_leaves_payloads_shaped_like_commands_alone():
    reg = registry_of(SHAPED)
    for name, plan in shaped_plans(reg).items():
        found = shaped_objects(plan)
        commands_found = [obj for obj, payload in found if not payload]
        payloads = [obj for obj, payload in found if payload]
        assert commands_found and payloads, name
        for cmd in commands_found:
            assert (cmd["source"], cmd["namespace"]) == ("s2", "n2"), name
        for obj in payloads:
            assert "source" not in obj and "namespace" not in obj, (name, obj)


def test_namespace_shaped_like_a_command_is_refused(reg):
    ns = {"kind": "k", "collection": "c"}
    with pytest.raises(ValueError, match="^route_override.namespace 必须是 null 或非空字符串$"):
        reg.plan_query("Bio { text }", route_override={"namespace": ns})


@pytest.mark.parametrize("override", [{}, {"source": "s2"}, {"namespace": None}])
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
