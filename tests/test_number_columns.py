"""What `number` and `int` fields read back as: on SQL a `number` field is a floating-point column,
so an integer written there comes back as a float, where MongoDB keeps the integer; an `int` field
keeps integers exact on every engine, 64-bit ones included."""

import math

import mongomock

import quillet_py

ITEM = {
    "name": "Item",
    "collection": "items",
    "idPrefix": "it",
    "timestamps": False,
    "fields": {"price": "number", "qty": "int"},
}
DOCS = [{"price": 120, "qty": 2**53 + 1}, {"price": 2.5, "qty": -(2**63)}]
READ = "Item(sort: $s) { price qty }"
READ_ONE = "Item(condition: $c) { price }"


def registry():
    reg = quillet_py.Registry()
    reg.register(ITEM)
    return reg


def read_back(reg, run):
    system = quillet_py.system_context()
    run(reg.plan_insert_many("Item", DOCS, 0, ["it-1", "it-2"], system)["command"])
    (command,) = reg.plan_query(READ, {"s": {"_id": 1}}, system)["commands"]
    return [(d["price"], type(d["price"]), d["qty"], type(d["qty"])) for d in run(command)]


def test_on_sql_a_number_field_reads_back_floats_and_an_int_field_exact_integers(engine):
    reg = registry()
    engine.create(ITEM)

    def run(cmd):
        docs = []
        for stmt in engine.translate(reg, cmd)["stmts"]:
            rows = engine.execute(stmt)
            if stmt["rowShape"] is not None:
                docs += reg.restore_rows(stmt["rowShape"], rows)
        return docs

    assert read_back(reg, run) == [(120.0, float, 2**53 + 1, int), (2.5, float, -(2**63), int)]


def test_on_mongodb_both_keep_what_was_stored():
    reg = registry()
    coll = mongomock.MongoClient().db.items

    def run(cmd):
        if cmd["kind"] == "insertMany":
            return coll.insert_many(cmd["docs"]).inserted_ids
        return list(coll.aggregate(cmd["pipeline"]))

    assert read_back(reg, run) == [(120, int, 2**53 + 1, int), (2.5, float, -(2**63), int)]


# Values at the edge of what a floating column keeps as it is.
EDGES = [0.0, -0.0, 1.0, 2.5, 2.0**53, 1e300]


def test_write_results_give_a_number_field_as_reads_give_it(engine):
    """A findOneAndUpdate, an upsert that updates and one that inserts hand back each document as
    a read of it gives it: SQLite keeps small integral reals as integers and returns those so."""
    reg = registry()
    engine.create(ITEM)
    system = quillet_py.system_context()
    engine.run_command(reg, reg.plan_insert_many("Item", [{"price": 7.5}], 0, ["it-1"],
                                                 system)["command"])

    def seen(value):
        return value, type(value), math.copysign(1, value)

    for i, v in enumerate(EDGES):
        new_id = f"it-n{i}"
        writes = [reg.plan_update("Item", {"_id": "it-1"}, {"price": v}, None, 0, system),
                  reg.plan_upsert("Item", {"_id": "it-1"}, {"price": v}, None, 0, "it-x", system),
                  reg.plan_upsert("Item", {"_id": new_id}, {"price": v}, None, 0, new_id, system)]
        for write, at in zip(writes, ["it-1", "it-1", new_id]):
            (written,) = engine.run_command(reg, write["command"])
            (read,) = engine.read(reg, reg.plan_query(READ_ONE, {"c": {"_id": at}},
                                                      system)["commands"][0])
            assert seen(written["price"]) == seen(read["price"]), (v, write["command"]["kind"])
            assert read["price"] == v and isinstance(read["price"], float)
