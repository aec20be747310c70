"""A nested mutation moves an existing child under its new parent only for a caller who may write
the link.

A child record that names an existing document (by `_id` or a unique key) becomes an upsert that
writes the parent's id into the child's foreign field: an update of that field on a stored
document, which takes the same right plan_update asks for (field rules, RBAC writeFields, a field
writable only by its creator). Without it the record is refused, naming the field; a child the
mutation creates is linked as always."""

import pytest

import quillet_py
from test_member_creator_stamp import MongoHost, SqliteHost, run_steps

NODE = {
    "name": "Node",
    "collection": "nodes",
    "idPrefix": "n",
    "timestamps": False,
    "fields": {"s": "string", "key": "string", "ref": {"type": "string", "write": ["b"]}},
    "relations": {"kids": {"model": "Node", "foreignField": "ref"}},
    "indexes": [{"keys": {"key": 1}, "options": {"unique": True}}],
}
# Node n2 hangs under n1.
STORED = [{"_id": "n1", "s": "root"}, {"_id": "n2", "s": "kid", "key": "k2", "ref": "n1"}]

B = {"role": "b", "userId": "u1"}
C = {"role": "c", "userId": "u1"}
POLICY = {"mode": "overlay", "grants": [
    {"role": "b", "model": "Node", "actions": ["read", "insert", "update"]},
    {"role": "narrow", "model": "Node", "actions": ["read", "insert", "update"],
     "writeFields": ["s", "key"]},
]}


def registry(node=NODE):
    reg = quillet_py.Registry()
    reg.register(node)
    reg.set_rbac(POLICY)
    return reg


def relink_refused(field="ref"):
    return (f'ERR_PERMISSION:无权改写关联字段 "{field}"：带 _id 或唯一键的子记录可能是已有的 '
            "Node 文档，嵌套写入不能把它挂到新的父记录下")


@pytest.mark.parametrize("kid", [{"_id": "n2", "s": "x"}, {"key": "k2", "s": "x"}],
                         ids=["by _id", "by unique key"])
@pytest.mark.parametrize("ctx", [C, {"role": "narrow", "userId": "u1"}],
                         ids=["field rule", "writeFields"])
def test_a_caller_who_may_not_write_the_link_cannot_move_an_existing_child(ctx, kid):
    with pytest.raises(RuntimeError) as e:
        registry().plan_mutation("Node", {"s": "x", "kids": [kid]}, 1, ["n9"], ctx)
    assert str(e.value) == relink_refused()


def test_a_link_writable_only_by_its_creator_moves_no_child_of_unknown_owner():
    node = {**NODE, "fields": {**NODE["fields"], "ref": {"type": "string",
                                                         "write": ["creator"]}}}
    with pytest.raises(RuntimeError) as e:
        registry(node).plan_mutation("Node", {"s": "x", "kids": [{"_id": "n2"}]}, 1, ["n9"], C)
    assert str(e.value) == relink_refused()


@pytest.fixture(params=["mongo", "sqlite"])
def host(request):
    h = MongoHost((NODE,)) if request.param == "mongo" else SqliteHost((NODE,))
    if request.param == "mongo":
        h.db.nodes.insert_many([dict(d) for d in STORED])
    else:
        h.engine.insert("nodes", STORED)
    yield h
    if request.param == "sqlite":
        h.engine.close()


def test_a_caller_who_may_write_the_link_moves_the_child(host):
    reg = registry()
    data = {"s": "new", "kids": [{"_id": "n2", "s": "moved"}, {"s": "c"}]}
    plan = reg.plan_mutation("Node", data, 1, ["n9", "n10"], B)
    assert run_steps(reg, host, plan) == ["n9", "n2", "n10"]
    got = {d["_id"]: (d["s"], d.get("ref")) for d in host.dump("nodes")}
    assert got == {"n1": ("root", None), "n2": ("moved", "n9"), "n9": ("new", None),
                   "n10": ("c", "n9")}


def test_a_child_the_mutation_creates_is_linked_whoever_the_caller(host):
    reg = registry()
    plan = reg.plan_mutation("Node", {"s": "new", "kids": [{"s": "c"}]}, 1, ["n9", "n10"], C)
    run_steps(reg, host, plan)
    got = {d["_id"]: (d["s"], d.get("ref")) for d in host.dump("nodes")}
    assert got["n10"] == ("c", "n9") and got["n2"] == ("kid", "n1")
