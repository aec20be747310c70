"""An update leaves what it changes inside the caller's update rows, and a write after a
pre-command still reaches only those rows.

A grant's `condition` confines which documents a caller's update reaches; a change to a field that
condition tests could carry a document out (a clerk of warehouse w1 moving an order to w2, a row it
could not have inserted and can no longer read). Such a change is planned only as a `$set` to a
value that keeps the document inside some grant's rows; every other operator on such a field is
refused, on every update road. A write by relation predicate runs on the ids its pre-command found
within the caller's rows, and keeps those rows in its own filter: a document moved out between the
two commands is not written. Run on mongomock and, through dialect_translate, on SQLite,
PostgreSQL and MariaDB."""

import copy

import pytest

import quillet_py
from differential import finish_read, make_registry
from engines import open_engine
from write_support import (
    REL_IDS, fill, new_db, rbac_doc_denied, refusal, rows_refused, run,
)

ORDER = {
    "name": "Order",
    "collection": "orders",
    "idPrefix": "o",
    "timestamps": False,
    "fields": {"warehouseId": "string", "item": "string", "qty": "int", "status": "string"},
    "relations": {"lines": {"model": "Line", "foreignField": "orderId"}},
}
LINE = {"name": "Line", "collection": "lines", "idPrefix": "l", "timestamps": False,
        "fields": {"orderId": "string", "sku": "string"}}
MODELS = (ORDER, LINE)

W1 = {"warehouseId": "w1"}
POLICY = {"mode": "overlay", "grants": [
    {"role": "clerk", "model": "Order", "actions": ["read", "insert", "update", "remove"],
     "condition": W1},
    {"role": "clerk", "model": "Line", "actions": ["read"]},
    # Updates in w1, inserts anywhere: only the update side can refuse its upserts.
    {"role": "stocker", "model": "Order", "actions": ["read", "update"], "condition": W1},
    {"role": "stocker", "model": "Order", "actions": ["insert"]},
    # Two warehouses: moving an order between them keeps it in its rows.
    {"role": "picker", "model": "Order", "actions": ["read", "update"], "condition": W1},
    {"role": "picker", "model": "Order", "actions": ["read", "update"],
     "condition": {"warehouseId": "w2"}},
    {"role": "packer", "model": "Order", "actions": ["read", "update"],
     "condition": {"warehouseId": "w1", "status": "open"}},
    {"role": "manager", "model": "*", "actions": ["read", "insert", "update", "remove"]},
]}
CLERK = {"role": "clerk", "userId": "u-clerk"}
STOCKER = {"role": "stocker", "userId": "u-stock"}
PICKER = {"role": "picker", "userId": "u-pick"}
PACKER = {"role": "packer", "userId": "u-pack"}
MANAGER = {"role": "manager", "userId": "u-boss"}
SYSTEM = quillet_py.system_context()

ORDERS = [
    {"_id": "o1", "warehouseId": "w1", "item": "a", "qty": 1, "status": "open"},
    {"_id": "o2", "warehouseId": "w2", "item": "b", "qty": 2, "status": "open"},
    {"_id": "o3", "warehouseId": "w1", "item": "c", "qty": 3, "status": "shipped"},
]
LINES = [{"_id": "l1", "orderId": "o1"}, {"_id": "l2", "orderId": "o2"},
         {"_id": "l3", "orderId": "o3"}]


def registry():
    return make_registry(MODELS, POLICY)


# ---- hosts ------------------------------------------------------------------------------------

class MongoHost:
    def __init__(self, reg):
        self.reg = reg
        self.db = new_db()
        self.db.orders.insert_many(copy.deepcopy(ORDERS))
        self.db.lines.insert_many(copy.deepcopy(LINES))

    def run(self, cmd):
        got = run(self.db, cmd)
        return got if isinstance(got, list) else [got]

    def orders(self):
        return sorted(self.db.orders.find(), key=lambda d: d["_id"])


class SqlHost:
    def __init__(self, reg, engine):
        self.reg = reg
        self.engine = engine
        engine.create(*MODELS, rbac=POLICY)
        engine.insert("orders", ORDERS)
        engine.insert("lines", LINES)

    def run(self, cmd):
        return self.engine.run_command(self.reg, cmd)

    def orders(self):
        return self.engine.dump("orders")


@pytest.fixture(params=["mongo", "sqlite", "postgresql", "mysql"])
def host(request):
    if request.param == "mongo":
        yield MongoHost(registry())
        return
    engine = open_engine(request.param)
    try:
        yield SqlHost(registry(), engine)
    finally:
        engine.close()


def with_pre(host, cmd):
    """Runs a write's pre-command and puts the ids it found in place of the placeholder."""
    cmd = dict(cmd)
    ids = [d["_id"] for d in host.run(cmd.pop("preCommand"))]
    return fill(cmd, REL_IDS, ids)


def read_ids(host, ctx):
    plan = host.reg.plan_query("Order { warehouseId }", None, ctx)
    docs = [d for cmd in plan["commands"] for d in host.run(cmd)]
    return sorted(d["_id"] for d in finish_read(host.reg, plan, docs, ctx))


# ---- the update roads -------------------------------------------------------------------------
# Each plans the caller's change of order o1 and answers the command.

def by_update(reg, ctx, data):
    return reg.plan_update("Order", {"_id": "o1"}, data, None, 0, ctx)["command"]


def by_update_many(reg, ctx, data):
    return reg.plan_update_many("Order", {"item": "a"}, data, 0, ctx)["command"]


def by_upserting_update(reg, ctx, data):
    return reg.plan_update("Order", {"_id": "o1"}, data, {"upsert": True}, 0, ctx)["command"]


def by_upsert(reg, ctx, data):
    return reg.plan_upsert("Order", {"_id": "o1"}, data, None, 0, "", ctx)["command"]


def by_mutation(reg, ctx, data):
    (step,) = reg.plan_mutation("Order", {"_id": "o1", **data}, 0, [], ctx)["steps"]
    return step["command"]


OPERATOR_ROADS = [by_update, by_update_many, by_upserting_update]
FIELD_ROADS = [*OPERATOR_ROADS, by_upsert, by_mutation]


def road_id(road):
    return road.__name__.removeprefix("by_")


def test_a_clerk_may_not_move_an_order_out_of_its_warehouse(host):
    reg = host.reg
    assert refusal(reg.plan_insert, "Order", {"warehouseId": "w2"}, 0, "o9",
                   CLERK) == rbac_doc_denied("Order", "insert")
    for data in ({"$set": {"warehouseId": "w2"}}, {"$unset": {"warehouseId": ""}}):
        assert refusal(reg.plan_update, "Order", {"_id": "o1"}, data, None, 0,
                       CLERK) == rows_refused("Order", "warehouseId")
    # The same order changed within w1 is the clerk's to write, and stays its to read.
    cmd = reg.plan_update("Order", {"_id": "o1"}, {"$set": {"warehouseId": "w1", "qty": 7}}, None,
                          0, CLERK)["command"]
    assert cmd["filter"] == {"$and": [{"_id": "o1"}, W1]}
    host.run(cmd)
    assert [(d["_id"], d["warehouseId"], d["qty"]) for d in host.orders()] == [
        ("o1", "w1", 7), ("o2", "w2", 2), ("o3", "w1", 3)]
    assert read_ids(host, CLERK) == ["o1", "o3"]


@pytest.mark.parametrize("data", [
    {"$set": {"warehouseId": "w2"}},
    {"$set": {"warehouseId": "W1"}},
    {"$unset": {"warehouseId": ""}},
    {"$rename": {"warehouseId": "item"}},
    {"$rename": {"item": "warehouseId"}},
    {"$inc": {"warehouseId": 1}},
    {"$max": {"warehouseId": "w9"}},
    # The value asked for, then changed again by another operator.
    {"$set": {"warehouseId": "w1"}, "$min": {"warehouseId": "a"}},
])
@pytest.mark.parametrize("road", OPERATOR_ROADS, ids=road_id)
def test_an_operator_that_could_move_an_order_out_is_refused(road, data):
    assert refusal(road, registry(), STOCKER, data) == rows_refused("Order", "warehouseId")


@pytest.mark.parametrize("data", [{"warehouseId": "w2"}, {"qty": 5, "warehouseId": 1}])
@pytest.mark.parametrize("road", FIELD_ROADS, ids=road_id)
def test_a_field_value_outside_the_rows_is_refused(road, data):
    assert refusal(road, registry(), STOCKER, data) == rows_refused("Order", "warehouseId")


def test_a_field_of_a_two_field_condition_is_named():
    reg = registry()
    assert refusal(by_update, reg, PACKER, {"status": "shipped"}) == rows_refused(
        "Order", "status")
    assert by_update(reg, PACKER, {"status": "open", "warehouseId": "w1", "qty": 4})


# (caller, road, data, o1 afterwards: its warehouse and quantity)
KEPT = [
    (STOCKER, by_update, {"$set": {"warehouseId": "w1", "qty": 9}}, ("w1", 9)),
    (STOCKER, by_update_many, {"warehouseId": "w1", "qty": 9}, ("w1", 9)),
    (STOCKER, by_upserting_update, {"$set": {"warehouseId": "w1", "qty": 9}}, ("w1", 9)),
    (STOCKER, by_upsert, {"warehouseId": "w1", "qty": 9}, ("w1", 9)),
    (STOCKER, by_mutation, {"warehouseId": "w1", "qty": 9}, ("w1", 9)),
    (PICKER, by_update, {"$set": {"warehouseId": "w2"}}, ("w2", 1)),
    # No row condition on its updates: a manager moves orders where it likes.
    (MANAGER, by_update, {"$set": {"warehouseId": "w7"}, "$inc": {"qty": 1}}, ("w7", 2)),
    (MANAGER, by_update_many, {"$unset": {"warehouseId": ""}}, (None, 1)),
]


@pytest.mark.parametrize("ctx, road, data, after", [
    pytest.param(*c, id=f"{c[0]['role']}-{road_id(c[1])}-{i}") for i, c in enumerate(KEPT)])
def test_a_change_that_keeps_the_order_in_the_rows_is_written(host, ctx, road, data, after):
    host.run(road(host.reg, ctx, data))
    (o1,) = [d for d in host.orders() if d["_id"] == "o1"]
    assert (o1.get("warehouseId"), o1["qty"]) == after
    assert "o1" in read_ids(host, ctx)  # still among the caller's rows
    assert [d for d in host.orders() if d["_id"] != "o1"] == ORDERS[1:]


# ---- a write after its pre-command ------------------------------------------------------------

BY_LINES = {"lines": {"$exists": True}}


def move_o1_out(host):
    """Another writer moves o1 to w2 between the pre-command and the write."""
    host.run(host.reg.plan_update("Order", {"_id": "o1"}, {"warehouseId": "w2"}, None, 0,
                                  SYSTEM)["command"])


def test_a_bulk_update_after_its_pre_command_keeps_the_callers_rows(host):
    cmd = host.reg.plan_update_many("Order", BY_LINES, {"$set": {"qty": 0}}, 0,
                                    CLERK)["command"]
    assert cmd["filter"] == {"_id": {"$in": REL_IDS}, "$and": [W1]}
    write = with_pre(host, cmd)
    assert write["filter"]["_id"]["$in"] == ["o1", "o3"]
    move_o1_out(host)
    host.run(write)
    assert {d["_id"]: d["qty"] for d in host.orders()} == {"o1": 1, "o2": 2, "o3": 0}


def test_a_remove_after_its_pre_command_keeps_the_callers_rows(host):
    out = host.reg.plan_remove("Order", BY_LINES, CLERK)
    delete = out["deleteCommand"]
    assert delete["filter"] == out["findCommand"]["filter"] == {"_id": {"$in": REL_IDS},
                                                                 "$and": [W1]}
    ids = [d["_id"] for d in host.run(delete["preCommand"])]
    assert ids == ["o1", "o3"]
    move_o1_out(host)
    found = host.run(fill(out["findCommand"], REL_IDS, ids))
    assert [d["_id"] for d in found] == ["o3"]
    host.run(fill({k: v for k, v in delete.items() if k != "preCommand"}, REL_IDS, ids))
    assert [d["_id"] for d in host.orders()] == ["o1", "o2"]


def test_a_caller_without_a_row_restriction_writes_the_ids_alone():
    cmd = registry().plan_update_many("Order", BY_LINES, {"qty": 0}, 0, MANAGER)["command"]
    assert cmd["filter"] == {"_id": {"$in": REL_IDS}}
