"""Writes naming hundreds of keys at once on the SQL engines: every key's value lands in its own
column and the present list follows each `$set`, `$inc` and `$unset`, however many there are
(placeholders are numbered past a hundred on PostgreSQL, and the present list's expression
nests one call per key)."""

import quillet_py

WIDTH = 300
KEYS = [f"c{j:03d}" for j in range(WIDTH)]
WIDE = {"name": "Wide", "timestamps": False,
        "fields": {**{k: "number" for k in KEYS}, "meta": "object"}}
LOC = {"collection": "Wide", "source": "default", "namespace": None}


def run(engine, reg, cmd):
    return engine.run_command(reg, {**LOC, **cmd})


def test_wide_inserts_and_updates_keep_every_key(engine):
    reg = quillet_py.Registry()
    reg.register(WIDE)
    engine.create(WIDE)
    first = {"_id": "w1", **{k: j for j, k in enumerate(KEYS)},
             "meta": {**{f"x{j}": j for j in range(5)}, "keep": True}}
    second = {"_id": "w2", **{k: -j for j, k in enumerate(KEYS) if j % 2}}
    third = {"_id": "w3", **{k: j for j, k in enumerate(KEYS) if j % 3 == 0}}
    run(engine, reg, {"kind": "insertOne", "doc": first})
    run(engine, reg, {"kind": "insertMany", "docs": [second, third]})

    # A third of the keys incremented, ten removed, the rest set; the object gets 50 keys of its
    # own and loses five. (SQLite bounds one statement: its parser takes some 25 nested calls,
    # so fewer than 30 removals, and a function at most 127 arguments, so at most 63 keys of
    # one object.)
    unsets = {k: "" for j, k in enumerate(KEYS) if j % 30 == 2}
    incs = {k: 1 for j, k in enumerate(KEYS) if j % 3 == 1}
    sets = {k: 1000 + j for j, k in enumerate(KEYS) if k not in unsets and k not in incs}
    meta = {f"m{j:03d}": j for j in range(50)}
    update = {"$set": {**sets, **{f"meta.{k}": v for k, v in meta.items()}},
              "$inc": incs, "$unset": {**unsets, **{f"meta.x{j}": "" for j in range(5)}}}
    run(engine, reg, {"kind": "updateMany", "filter": {"_id": {"$in": ["w1", "w2"]}},
                      "update": update})

    def updated(doc):
        out = {k: v for k, v in doc.items() if k not in unsets}
        out.update(sets)
        out.update({k: doc.get(k, 0) + 1 for k in incs})
        kept = {k: v for k, v in doc.get("meta", {}).items() if not k.startswith("x")}
        return {**out, "meta": {**kept, **meta}}

    docs = run(engine, reg, {"kind": "find", "filter": {}, "projection": None})
    assert sorted(docs, key=lambda d: d["_id"]) == [updated(first), updated(second), third]

    # The same width through the single-row roads, which return the document written.
    back = {k: -1 for k in KEYS}
    assert run(engine, reg, {"kind": "findOneAndUpdate", "filter": {"_id": "w3"},
                             "update": {"$set": back}, "options": {}}) == [{"_id": "w3", **back}]
    assert run(engine, reg, {"kind": "findOneAndUpdate", "filter": {"_id": "w4"},
                             "update": {"$set": {k: 4 for k in KEYS}},
                             "options": {"upsert": True}}) == [{"_id": "w4", **{k: 4 for k in KEYS}}]
