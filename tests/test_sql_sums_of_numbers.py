"""`$sum` and `$avg` add numbers only: MongoDB passes over dates, strings, booleans and missing
values, so a sum of none is 0 and an average null. On SQL the declared type decides (a `date`,
`string` or `boolean` field adds nothing, whatever the engine would make of its column), in raw
`$group` stages, group queries and their having, relation aggregate predicates and aggregate
computed columns (a name the table has no column for adds nothing too); a column whose type word says nothing adds the values it holds as numbers."""

import json

import pytest

from differential import aggregate, canon, case, make_registry, run_case
from pipeline_support import new_db, run_pipeline

WRITER = {
    "name": "Writer", "collection": "writers", "timestamps": False,
    "fields": {"name": "string", "born": "date", "nick": "string", "rank": "int"},
    "relations": {"posts": {"model": "Post", "foreignField": "writerId"}},
    "computes": {"publishedSum": {"agg": {"$sum": "posts.publishedAt"}},
                 "publishedAvg": {"agg": {"$avg": "posts.publishedAt"}},
                 "titleSum": {"agg": {"$sum": "posts.title"}},
                 "likeSum": {"agg": {"$sum": "posts.likes"}}},
}
POST = {
    "name": "Post", "collection": "posts", "timestamps": False,
    "fields": {"writerId": "string", "publishedAt": "date", "title": "string", "likes": "int"},
}
MODELS = [WRITER, POST]

# Dates as the text a host hands over: SQLite keeps it (and would sum its leading year),
# PostgreSQL and MariaDB read it into their timestamp columns.
DOCS = {
    "Writer": [
        {"_id": "w1", "name": "Ann", "born": "1986-04-02", "nick": "12", "rank": 3},
        {"_id": "w2", "name": "Bo", "born": "1990-11-30T08:00:00", "nick": "bo", "rank": 4},
        {"_id": "w3", "name": "Cy", "born": None, "rank": 5},
    ],
    "Post": [
        {"_id": "p1", "writerId": "w1", "publishedAt": "2020-01-05", "title": "7", "likes": 2},
        {"_id": "p2", "writerId": "w1", "publishedAt": "2021-03-01", "title": "b", "likes": 3},
        {"_id": "p3", "writerId": "w2", "publishedAt": "2019-07-07", "title": "c", "likes": 1},
    ],
}

S = {"_id": 1}


def group(*stages):
    return aggregate("writers", *stages)


CASES = [
    case("whole-table sum and average of a date",
         group({"$group": {"_id": None, "s": {"$sum": "$born"}, "a": {"$avg": "$born"}}},
               {"$project": {"_id": 0, "s": 1, "a": 1}})),
    # A boolean adds nothing either, but mongomock counts true as 1: not compared here.
    case("sums of strings and ids add nothing",
         group({"$group": {"_id": "$rank", "nick": {"$sum": "$nick"}, "id": {"$sum": "$_id"},
                           "avg": {"$avg": "$nick"}, "r": {"$sum": "$rank"}}},
               {"$sort": {"_id": 1}})),
    case("accumulators of a name without a column",
         group({"$group": {"_id": "$rank", "s": {"$sum": "$shoe"}, "a": {"$avg": "$shoe"},
                           "lo": {"$min": "$shoe"}, "hi": {"$max": "$name.first"}}},
               {"$sort": {"_id": 1}})),
    case("having over a date sum admits no group",
         "Writer(group: $g, having: $h) { name s }",
         params={"g": {"by": ["name"], "agg": {"s": {"$sum": "born"}}},
                 "h": {"s": {"$gt": 0}}}),
    case("group average of a date is null", "Writer(group: $g, sort: $s) { name a n }",
         params={"g": {"by": ["name"], "agg": {"a": {"$avg": "born"}, "n": {"$sum": "rank"}}},
                 "s": {"name": 1}}),
    case("relation sum predicate over dates admits no row",
         "Writer(condition: $c, sort: $s) { name }",
         params={"c": {"posts": {"$sum": {"$of": "publishedAt", "$gt": 0}}}, "s": S}),
    case("relation sum predicate over dates equals zero",
         "Writer(condition: $c, sort: $s) { name }",
         params={"c": {"posts": {"$sum": {"$of": "publishedAt", "$eq": 0}}}, "s": S}),
    case("relation average predicate over strings",
         "Writer(condition: $c, sort: $s) { name }",
         params={"c": {"$not": {"posts": {"$avg": {"$of": "title", "$gte": 0}}}}, "s": S}),
    case("aggregate columns over dates and strings",
         "Writer(sort: $s) { name publishedSum publishedAvg titleSum likeSum }",
         params={"s": S}),
]


@pytest.mark.parametrize("c", CASES)
def test_sums_take_numbers_only(request, engine_name, c):
    run_case(request, c, engine_name, MODELS, DOCS)


# ---- a column of a type word the translation does not know --------------------------------------

GAUGE = {"name": "Gauge", "collection": "gauges", "timestamps": False,
         "fields": {"site": "string", "reading": "mixed"}}
READINGS = [("g1", "a", 5), ("g2", "a", 2.5), ("g3", "a", "7"), ("g4", "a", None),
            ("g5", "b", "x"), ("g6", "b", {"v": 1}), ("g7", "b", [3]),
            # Integers whose total leaves the 64-bit range before a double joins them.
            ("g8", "c", 2**62), ("g9", "c", 2**62), ("g10", "c", 2**62), ("g11", "c", 2**62),
            ("g12", "c", 0.5),
            # An integer no double holds beside a double: MongoDB adds the integer exactly.
            ("g13", "d", 2**53 + 1), ("g14", "d", 0.5)]
# MariaDB adds a JSON column's numbers as doubles (README): 2**53 + 1 is 2**53 there.
AS_DOUBLES = {"mysql": {"d": {"_id": "d", "s": 2**53, "a": 2**52}}}
# The host keeps such a field in a column that holds any JSON value (SQLite: no type at all).
READING_COLUMN = {"sqlite": "", "postgresql": "jsonb", "mysql": "JSON"}


def test_a_column_of_any_values_adds_its_numbers(engine):
    q = engine.quote
    engine._run(f"CREATE TABLE {q('gauges')} ({q('_id')} VARCHAR(20) PRIMARY KEY, "
                f"{q('site')} TEXT, {q('reading')} {READING_COLUMN[engine.name]}, "
                f"{q('__present')} TEXT)")
    mark = "?" if engine.name == "sqlite" else "%s"
    value = mark + ("::jsonb" if engine.name == "postgresql" else "")
    for _id, site, reading in READINGS:
        held = reading if engine.name == "sqlite" and not isinstance(reading, (list, dict)) \
            else json.dumps(reading)
        engine._run(f"INSERT INTO {q('gauges')} VALUES ({mark}, {mark}, {value}, {mark})",
                    [_id, site, held, ",_id,reading,site,"])
    db = new_db()
    db.gauges.insert_many([{"_id": i, "site": s, "reading": r} for i, s, r in READINGS])

    reg = make_registry([GAUGE])
    cmd = {"kind": "aggregate", "collection": "gauges", "source": "default", "namespace": None,
           "pipeline": [{"$group": {"_id": "$site", "s": {"$sum": "$reading"},
                                    "a": {"$avg": "$reading"}}}, {"$sort": {"_id": 1}}]}
    expected = run_pipeline(db, "gauges", cmd["pipeline"])
    assert [canon(d) for d in expected] == [{"_id": "a", "s": 7.5, "a": 3.75},
                                            {"_id": "b", "s": 0, "a": None},
                                            {"_id": "c", "s": 2.0**64, "a": 2.0**64 / 5},
                                            {"_id": "d", "s": 2**53 + 2, "a": 2**52 + 1}]
    differs = AS_DOUBLES.get(engine.name, {})
    assert [canon(d) for d in engine.read(reg, cmd)] == \
        [canon(differs.get(d["_id"], d)) for d in expected]
