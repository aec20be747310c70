"""Differences the differential generator found (tests/explore_generated.py), shrunk and kept as
plain cases on SQLite, PostgreSQL and MariaDB. Each fails today (strict xfail, per engine, with
its reason) and passes once the translation gives MongoDB's answer or refuses with a message; the
generator leaves their inputs out until then (behind a switch of generated.FOUND, the ownerOnly
case behind the creator-stamp switch of generated.MENDING, or, for the host group over no rows
and the aggregate column over an undeclared field, not generated at all).

Where mongomock answers unlike MongoDB for these inputs, the case spells out MongoDB's answer."""

import math

import pytest

import generated
from differential import (Refused, SqlRun, case, count, find, make_registry, run_case, run_plan,
                          sql_command)

ALL = ("sqlite", "postgresql", "mysql")


def answer(engine, models, docs, gql, params):
    """The documents a system read gives on the engine, or "refused" with the message."""
    stores = generated.Stores(engine, models, docs)
    stores.fresh()
    reg = stores.registry()
    plan = reg.plan_query(gql, params, generated.SYSTEM)
    try:
        return run_plan(lambda cmd: sql_command(engine, reg, cmd, SqlRun()), reg, plan)
    except Refused:
        return "refused"


# ---- a sort by a path into an object field that holds arrays ---------------------------------------
# MongoDB sorts by an array's smallest element ascending and by its largest descending (mongomock
# descending by the smallest); SQL ranked the arrays after the objects and ordered them whole. A
# sort by an `array` field itself is refused.

BOX = {"name": "Box", "collection": "boxes", "timestamps": False, "fields": {"meta": "object"}}
BOXES = [{"_id": "a1", "meta": {"k": [1, 5]}}, {"_id": "a2", "meta": {"k": 3}},
         {"_id": "a3", "meta": {"k": {"q": 1}}}, {"_id": "a4", "meta": {"k": [2, 4]}}]


@pytest.mark.parametrize("direction, mongodb", [(1, ["a1", "a4", "a2", "a3"]),
                                                (-1, ["a3", "a1", "a4", "a2"])])
def test_sort_by_a_path_holding_arrays_orders_by_their_elements(engine, direction, mongodb):
    got = answer(engine, [BOX], {"Box": BOXES}, "Box(sort: $s) { meta }",
                 {"s": {"meta.k": direction}})
    assert got == "refused" or [d["_id"] for d in got] == mongodb


# ---- a host $group of the whole table over no rows ------------------------------------------------
# MongoDB's $group makes no document of no documents; SQL's aggregate without GROUP BY makes one
# row of them. mongomock makes one document too. (The planner's own group query adds its default
# row to the pipeline, on every store alike: not this case.)

ITEM = {"name": "Item", "collection": "items", "timestamps": False, "fields": {"n": "int"}}
ITEMS = [{"_id": "i1", "n": 1}, {"_id": "i2", "n": 2}]


@pytest.mark.parametrize("stages", [
    [{"$match": {"n": 5}}, {"$group": {"_id": None, "c": {"$sum": 1}, "s": {"$sum": "$n"}}}],
    [{"$match": {"n": 5}}, {"$group": {"_id": None, "c": {"$sum": 1}}},
     {"$project": {"_id": 0, "c": 1}}],
], ids=["group", "group and projection"])
def test_host_group_of_the_whole_table_over_no_rows_makes_no_document(engine, stages):
    got = answer(engine, [ITEM], {"Item": ITEMS}, "Item(pipeline: $p) { c }", {"p": stages})
    assert got == "refused" or got == []


# ---- a sort by a path into an object field that holds embedded documents ---------------------------
# MongoDB orders embedded documents by their fields in order (a number before a string); SQL
# ranks them after strings and leaves them tied, the later keys deciding: a difference the README
# accepts, kept here as MongoDB's answer so that a mend shows.

SHELF = {"name": "Shelf", "collection": "shelves", "timestamps": False,
         "fields": {"size": "object"}}
SHELVES = {"Shelf": [{"_id": "g2", "size": {"k": {"q": 1, "r": "b"}}},
                     {"_id": "g4", "size": {"k": {"q": 2, "r": "a"}}},
                     {"_id": "g5", "size": {"k": {"q": "q", "r": "a"}}}]}
DOCUMENTS_TIED = {e: "embedded documents on a sort path tie (README: accepted)" for e in ALL}


@pytest.mark.parametrize("c", [
    case("ascending, ties by id descending", "Shelf(sort: $s) { size }",
         params={"s": {"size.k": 1, "_id": -1}}, ctx=generated.SYSTEM, xfail=DOCUMENTS_TIED),
    case("descending", "Shelf(sort: $s) { size }", params={"s": {"size.k": -1}},
         ctx=generated.SYSTEM, xfail=DOCUMENTS_TIED),
])
def test_sort_by_a_path_holding_documents_orders_by_their_fields(request, engine_name, c):
    run_case(request, c, engine_name, [SHELF], SHELVES)


# ---- an ownerOnly grant on a related model, read inside a subquery -------------------------------
# The root's own rows keep `t."createdBy" = ?`; an aggregate column over the related rows, a
# relation predicate and a remove by one must too, or the member's own related rows count as none.

ORDER = {"name": "Order", "collection": "orders", "timestamps": False,
         "fields": {"code": "string"},
         "relations": {"lines": {"model": "Line", "foreignField": "orderId"}},
         "computes": {"lineCount": {"agg": {"$count": "lines"}}}}
LINE = {"name": "Line", "collection": "lines", "timestamps": False,
        "fields": {"code": "string", "orderId": "string"},
        "relations": {"order": {"model": "Order", "type": "one", "localField": "orderId",
                                "foreignField": "_id"}}}
OWNED = [ORDER, LINE]
OWNED_DOCS = {"Order": [{"_id": "o1", "code": "a", "createdBy": "u1"},
                        {"_id": "o2", "code": "b", "createdBy": "u2"}],
              "Line": [{"_id": "l1", "orderId": "o1", "code": "x", "createdBy": "u1"},
                       {"_id": "l2", "orderId": "o1", "code": "y", "createdBy": "u2"},
                       {"_id": "l3", "orderId": "o2", "code": "z", "createdBy": "u1"}]}
GRANTS = {"mode": "overlay", "grants": [
    {"role": "member", "model": "Line", "actions": ["read", "remove"], "ownerOnly": True},
    {"role": "member", "model": "Order", "actions": ["read"], "ownerOnly": True}]}


@pytest.mark.parametrize("model, head, parts, params", [
    ("Order", "Order(sort: $s)", ["code", "lineCount"], {"s": {"_id": 1}}),
    ("Order", "Order(condition: $c, sort: $s)", ["code"],
     {"c": {"lines": {"code": "x"}}, "s": {"_id": 1}}),
    ("Line", "Line(condition: $c, sort: $s)", ["code"],
     {"c": {"order": {"$count": {"$gte": 1}}}, "s": {"_id": 1}}),
], ids=["aggregate column over owned related rows", "relation predicate over owned related rows",
        "relation predicate over an owned one relation"])
def test_owner_only_rows_inside_subqueries(engine, model, head, parts, params):
    stores = generated.Stores(engine, OWNED, OWNED_DOCS, rbac=GRANTS)
    text = generated.run(stores, generated.Request("read", model, "member", head=head,
                                                   parts=parts, params=params))
    assert text is None, text


@pytest.mark.parametrize("c", [
    generated.write_case("remove by a relation predicate over owned rows", "remove", "Line",
                         generated.MEMBER, OWNED, OWNED_DOCS,
                         {"condition": {"order": {"code": "a"}}}, rbac=GRANTS),
])
def test_owner_only_writes_by_relation(request, engine, c):
    generated.run_write_case(request, c, engine)


# ---- integers past 2**53 beside doubles -----------------------------------------------------------
# MongoDB compares a 64-bit integer with a double exactly; PostgreSQL and MariaDB compared both as
# doubles, so 2**53 + 1 equalled 2.0**53 and was not above it.

BIG = 2**53 + 1
NUMBERS = {"name": "Reading", "collection": "readings", "timestamps": False,
           "fields": {"n": "int", "x": "number", "o": "object"}}
READINGS = {"Reading": [{"_id": "r1", "n": BIG, "x": 2.0**53, "o": {"k": BIG}},
                        {"_id": "r2", "n": 2**53, "x": 0.5, "o": {"k": 0.5}},
                        {"_id": "r3", "n": 1, "x": 1.0, "o": {"k": 2**63 - 1}}]}


@pytest.mark.parametrize("c", [
    case("int column above a double", count("readings", {"n": {"$gt": 2.0**53}})),
    case("int column equal to a double", count("readings", {"n": 2.0**53})),
    case("double column below an integer", count("readings", {"x": {"$lt": BIG}})),
    case("object path above a double", count("readings", {"o.k": {"$gt": 2.0**53}})),
    case("object path equal to an integer", count("readings", {"o.k": 2**53})),
])
def test_integers_past_double_precision_compare_exactly(request, engine_name, c):
    run_case(request, c, engine_name, [NUMBERS], READINGS)


# ---- an average of integers past 2**53 ------------------------------------------------------------
# MongoDB adds the integers exactly and divides the sum: (2**53 + 1 + 2) / 2 is the double
# 4503599627370498. Each engine made every value a double before adding, 2**53 + 1 becoming
# 2**53, and answered 4503599627370497, in a group query, a host `$group`, an aggregate column and
# a relation predicate alike.

POT = {"name": "Pot", "collection": "pots", "timestamps": False, "fields": {"code": "string"},
       "relations": {"beans": {"model": "Bean", "foreignField": "pid"}},
       "computes": {"mean": {"agg": {"$avg": "beans.n"}}}}
BEAN = {"name": "Bean", "collection": "beans", "timestamps": False,
        "fields": {"n": "int", "pid": "string"}}
BEANS = {"Pot": [{"_id": "p1", "code": "a"}],
         "Bean": [{"_id": "b1", "n": BIG, "pid": "p1"}, {"_id": "b2", "n": 2, "pid": "p1"}]}


@pytest.mark.parametrize("model, head, parts, params", [
    ("Bean", "Bean(group: $g)", ["m"], {"g": {"by": [], "agg": {"m": {"$avg": "n"}}}}),
    ("Bean", "Bean(pipeline: $p)", ["m"],
     {"p": [{"$group": {"_id": None, "m": {"$avg": "$n"}}}]}),
    ("Pot", "Pot(sort: $s)", ["mean"], {"s": {"_id": 1}}),
    ("Pot", "Pot(condition: $c, sort: $s)", ["code"],
     {"c": {"beans": {"$avg": {"$of": "n", "$gte": 4503599627370498}}}, "s": {"_id": 1}}),
], ids=["group query", "host group", "aggregate column", "relation predicate"])
def test_an_average_of_integers_past_double_precision_is_their_exact_mean(
        engine, model, head, parts, params):
    stores = generated.Stores(engine, [POT, BEAN], BEANS)
    text = generated.run(stores, generated.Request("read", model, "system", head=head,
                                                   parts=parts, params=params))
    assert text is None, text


# ---- doubles from 1e16 on inside an object field ----------------------------------------------------
# Written as its shortest form ("4.611686018427388e+18" for 2.0**62), a double was kept by
# PostgreSQL's jsonb as the decimal 4611686018427388000, another number: the document read back
# held that integer, 2**62 no longer equalled the document holding 2.0**62, and
# 4611686018427388000 did.

VAULT = {"name": "Vault", "collection": "vaults", "timestamps": False, "fields": {"o": "object"}}
VAULT_DOCS = {"Vault": [{"_id": "b1", "o": {"k": 2.0**62}}, {"_id": "b2", "o": {"k": 2**62}},
                    {"_id": "b3", "o": {"k": 1e17}}]}
@pytest.mark.parametrize("c", [
    case("read back", find("vaults", {"_id": "b1"})),
    case("equal to the integer", count("vaults", {"o.k": 2**62})),
    case("equal to the decimal", count("vaults", {"o.k": 4611686018427388000})),
    case("above the integer", count("vaults", {"o.k": {"$gt": 2**62}})),
])
def test_a_large_double_in_an_object_keeps_its_value(request, engine_name, c):
    run_case(request, c, engine_name, [VAULT], VAULT_DOCS)


# ---- the sign of a negative zero -------------------------------------------------------------------
# MongoDB keeps -0.0 as it is given. A `number` column on SQLite (REAL) and on MariaDB (DOUBLE)
# hands back 0.0, and so does PostgreSQL's jsonb in an object field (a decimal has no negative
# zero); the comparison of the differential suites takes -0.0 for 0, so the case reads the sign.

GAUGE = {"name": "Gauge", "collection": "gauges", "timestamps": False,
         "fields": {"x": "number", "o": "object"}}


@pytest.mark.parametrize("field, loses_it", [("x", ("sqlite", "mysql")), ("o", ("postgresql",))],
                         ids=["number column", "object field"])
def test_a_negative_zero_reads_back_negative(request, engine, field, loses_it):
    if engine.name in loses_it:
        request.applymarker(pytest.mark.xfail(strict=True, reason="the column keeps no sign of 0"))
    got = answer(engine, [GAUGE], {"Gauge": [{"_id": "g1", "x": -0.0, "o": {"k": -0.0}}]},
                 "Gauge(sort: $s) { x o }", {"s": {"_id": 1}})
    value = got[0]["x"] if field == "x" else got[0]["o"]["k"]
    assert math.copysign(1.0, value) == -1.0, got


# ---- a value of another type written into a scalar column ------------------------------------------
# MongoDB stores the value as given; a typed column would convert it (2.5 into an `int` column is
# 2, "7" is 7, 5 into a `string` column is "5", 1 into a `boolean` one is true) or the server would
# fail: the translation refuses each, naming the field, and the table stays as it was.

TYPED = {"name": "Typed", "collection": "typed", "timestamps": False,
         "fields": {"n": "int", "x": "number", "s": "string", "b": "boolean"}}
TYPED_DOCS = {"Typed": [{"_id": "t1", "n": 2, "x": 1.5, "s": "q", "b": True}, {"_id": "t2"}]}
EVERY_ROW = {"_id": {"$exists": True}}


def typed_write(name, update):
    return generated.write_case(name, "update_many", "Typed", generated.SYSTEM, [TYPED],
                                TYPED_DOCS, {"condition": EVERY_ROW, "data": update})


@pytest.mark.parametrize("c", [
    typed_write("inc of an int column by a fraction", {"$inc": {"n": 0.5}}),
    typed_write("fraction into an int column", {"$set": {"n": 2.5}}),
    typed_write("digits into an int column", {"$set": {"n": "7"}}),
    typed_write("text into a number column", {"$set": {"x": "text"}}),
    typed_write("a number into a string column", {"$set": {"s": 5}}),
    typed_write("a number into a boolean column", {"$set": {"b": 1}}),
    typed_write("text into a boolean column", {"$set": {"b": "yes"}}),
])
def test_values_of_another_type_keep_their_type(request, engine, c):
    generated.run_write_case(request, c, engine)


# ---- regular expressions the engines read otherwise -------------------------------------------------
# PostgreSQL matched a path into an object field under COLLATE "C", where case folding covers
# ASCII letters only ("É" is not "é" under the `i` option; a column folds it). A pattern the
# engine's regular expressions lack (`\p{L}`, `\z` for Python's re, which the SQLite host
# registers) failed at the server; it is refused.

WORDS = {"name": "Word", "collection": "words", "timestamps": False,
         "fields": {"s": "string", "o": "object"}}
WORD_DOCS = {"Word": [{"_id": f"w{i}", "s": v, "o": {"k": v}}
                      for i, v in enumerate(["É", "é", "été", "abc", "ab"])]}


@pytest.mark.parametrize("condition", [
    {"o.k": {"$regex": "é", "$options": "i"}},
    {"o.k": {"$regex": "^É", "$options": "i"}},
    {"s": {"$regex": "\\p{L}"}},
    {"s": {"$regex": "b\\z"}},
], ids=["object path, i, a lower-case pattern", "object path, i, an upper-case pattern",
        "a Unicode property class", "the end of text"])
def test_patterns_mean_what_they_mean_on_mongodb(engine, condition):
    stores = generated.Stores(engine, [WORDS], WORD_DOCS)
    cmd = {"kind": "countDocuments", "collection": "words", "source": "default",
           "namespace": None, "filter": condition}
    text = generated.run(stores, generated.Request("command", "Word", "system", command=cmd))
    assert text is None, text


# ---- a write meeting a unique key part way --------------------------------------------------------
# MongoDB's ordered insertMany, and its updateMany, keep the documents written before the one that
# meets a unique key and report the duplicate; SQL's one statement fails whole and writes none of
# them, as the README lists (a command's statements run in one transaction, which the failure
# takes back whole): the engine's table stays as it was.

COUPON = {"name": "Coupon", "collection": "coupons", "timestamps": False,
          "fields": {"code": "string", "n": "int"},
          "indexes": [{"keys": {"code": 1}, "options": {"unique": True}}]}


@pytest.mark.parametrize("c", [
    generated.write_case("the second of three meets a unique key", "insert_many", "Coupon",
                         generated.SYSTEM, [COUPON], {"Coupon": [{"_id": "k1", "code": "c1"}]},
                         {"docs": [{"_id": "n1", "code": "x"}, {"_id": "n2", "code": "c1"},
                                   {"_id": "n3", "code": "y"}]}),
    generated.write_case("an updateMany giving two documents one unique value", "update_many",
                         "Coupon", generated.SYSTEM, [COUPON],
                         {"Coupon": [{"_id": "k1", "code": "c1"}, {"_id": "k2", "code": "c2"}]},
                         {"condition": {"code": {"$in": ["c1", "c2"]}},
                          "data": {"$set": {"code": "same"}}}),
])
def test_a_write_meeting_a_unique_key_part_way_writes_none_of_its_documents(request, engine, c):
    generated.run_write_case(request, c, engine)


# ---- a dotted projection of a name beginning with a space ------------------------------------------
# MariaDB removes the leading spaces of a result column's alias (` sp_j` comes back as `sp_j`),
# so the projected key reads as missing.

SPACED = {"name": "Spaced", "collection": "spaced", "timestamps": False,
          "fields": {" sp": "object", "code": "string"}}


@pytest.mark.parametrize("c", [
    case("projection of a key below a name led by a space",
         find("spaced", {}, {" sp.j": 1, "_id": 1})),
])
def test_projection_below_a_name_led_by_a_space(request, engine_name, c):
    run_case(request, c, engine_name, [SPACED],
             {"Spaced": [{"_id": "s1", " sp": {"j": 1}, "code": "x"},
                         {"_id": "s2", " sp": {}, "code": "y"}]})


# ---- a declared field whose name ends with a space ---------------------------------------------------
# MariaDB and MySQL take no column name ending with a space ("Incorrect column name 'x '"), so no
# table can hold the field: every mysql statement over the table is refused, naming the field,
# those reaching it through a relation too.

TRAILING = {"name": "Trail", "collection": "trails", "timestamps": False,
            "fields": {"x ": "int", "code": "string", "campId": "string"}}
CAMP = {"name": "Camp", "collection": "camps", "timestamps": False, "fields": {"code": "string"},
        "relations": {"trails": {"model": "Trail", "foreignField": "campId"}},
        "computes": {"trailCount": {"agg": {"$count": "trails"}}}}


@pytest.mark.parametrize("commands", [
    lambda reg: [{"kind": "find", "collection": "trails", "source": "default", "namespace": None,
                  "filter": {"code": "a"}, "projection": None}],
    lambda reg: [reg.plan_insert("Trail", {"_id": "t1", "code": "a"}, 0, "t1",
                                 generated.SYSTEM)["command"]],
    lambda reg: reg.plan_query("Camp { code trailCount }", None, generated.SYSTEM)["commands"],
    lambda reg: reg.plan_query("Camp(condition: $c) { code }", {"c": {"trails": {"code": "a"}}},
                               generated.SYSTEM)["commands"],
    lambda reg: reg.plan_query("Camp { code trails { code } }", None, generated.SYSTEM)["commands"],
], ids=["find", "insert", "aggregate column", "relation predicate", "relation"])
def test_a_field_name_ending_with_a_space_is_refused_on_mysql(commands):
    registry = make_registry([TRAILING, CAMP])
    for cmd in commands(registry):
        registry.dialect_translate("sqlite", cmd)
        with pytest.raises(RuntimeError, match='字段名 "x " 以空白字符结尾'):
            registry.dialect_translate("mysql", cmd)


# ---- an aggregate computed column over a field the related model does not declare ------------------
# MongoDB reads the missing field as missing: `$min` gives null and `$sum` 0. SQL must read it so
# too, not select a column the related table lacks (the server would fail: "no such column:
# c.rank"; on PostgreSQL `rank` names a function). (mongomock leaves such a column out, so
# MongoDB's answer is spelled out.)

OWNER = {"name": "Holder", "collection": "holders", "timestamps": False,
         "fields": {"code": "string"},
         "relations": {"parts": {"model": "Piece", "foreignField": "pid"}},
         "computes": {"low": {"agg": {"$min": "parts.rank"}},
                      "tot": {"agg": {"$sum": "parts.rank"}}}}
PIECE = {"name": "Piece", "collection": "pieces", "timestamps": False, "fields": {"pid": "string"}}


@pytest.mark.parametrize("column, mongodb", [("low", None), ("tot", 0)])
def test_aggregate_column_over_an_undeclared_related_field(engine, column, mongodb):
    try:
        got = answer(engine, [OWNER, PIECE], {"Holder": [{"_id": "h1", "code": "a"}],
                                               "Piece": [{"_id": "p1", "pid": "h1"}]},
                     f"Holder(sort: $s) {{ code {column} }}", {"s": {"_id": 1}})
    except Exception as e:  # the server's error
        pytest.fail(f"{type(e).__name__}: {e}")
    assert got == "refused" or got == [{"_id": "h1", "code": "a", column: mongodb}]
