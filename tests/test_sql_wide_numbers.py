"""Integers past 2**53 beside doubles, on every engine as on MongoDB: an `int` column, a `number`
column and a path into an `object` field (each holding integers and doubles there) compared
with both, through every comparison operator and lists; a sort by such a path, among values of
every type and arrays; an array element compared with a double."""

import pytest

from differential import case, count, run_case

BIG = 2**53 + 1  # no double equals it
READING = {"name": "Reading", "collection": "readings", "timestamps": False,
           "fields": {"n": "int", "x": "number", "o": "object"}}
READINGS = {"Reading": [
    {"_id": "r1", "n": BIG, "x": 2.0**53, "o": {"k": BIG}},
    {"_id": "r2", "n": 2**53, "x": 2.0**53 + 2, "o": {"k": 2.0**53}},
    {"_id": "r3", "n": -BIG, "x": 0.5, "o": {"k": 2**63 - 1}},
    {"_id": "r4", "n": 1, "x": -(2.0**53), "o": {"k": 0.5}},
]}


@pytest.mark.parametrize("c", [
    case("int column in a list with a double", count("readings", {"n": {"$in": [2.0**53, 5]}})),
    case("int column not in a list with a double", count("readings", {"n": {"$nin": [2.0**53]}})),
    case("int column below a negative double", count("readings", {"n": {"$lt": -(2.0**53)}})),
    case("number column at or above an integer", count("readings", {"x": {"$gte": BIG}})),
    case("number column at or below an integer", count("readings", {"x": {"$lte": BIG}})),
    case("number column equal to an integer", count("readings", {"x": BIG})),
    case("number column unequal to an integer", count("readings", {"x": {"$ne": BIG}})),
    case("number column in a list", count("readings", {"x": {"$in": [BIG, 0.5]}})),
    case("number column above a negative integer", count("readings", {"x": {"$gt": -BIG}})),
    case("path at or above an integer", count("readings", {"o.k": {"$gte": BIG}})),
    case("path below an integer", count("readings", {"o.k": {"$lt": BIG}})),
    case("path equal to a double", count("readings", {"o.k": 2.0**53})),
    case("path unequal to a double", count("readings", {"o.k": {"$ne": 2.0**53}})),
    case("path in a list of the largest integer", count("readings",
                                                      {"o.k": {"$in": [2**63 - 1, 7]}})),
    case("int column beside a double past the integers", count("readings", {"n": {"$lt": 1e19}}),
         expect="refused", message="超出 64 位整数范围"),
    case("number column beside a double past the integers",
         count("readings", {"x": {"$lt": 1e19}})),
])
def test_wide_numbers_compare_exactly_through_every_operator(request, engine_name, c):
    run_case(request, c, engine_name, [READING], READINGS)


# MongoDB's ascending order (null and missing first, then numbers, strings, objects, arrays,
# booleans), each id below the one before it: the sorts break ties by id against that order, so
# two values an engine ties come back in the wrong order. From 2**53 + 3 to 2**53 + 5 every
# number is the double 2**53 + 4 to an engine that reads them as doubles, and 2**53 + 7 is
# 2**53 + 8. An array sorts by its least element ascending and by its greatest descending:
# LEAST's is 2**53 + 3, GREATEST's (placed here by it) 2**53 + 7. mongomock sorts an array by its
# first element, so each array leads with the one its sort reads and stays out of the other sort.
LEAST = [2**53 + 3, 2.0**53 + 6]
GREATEST = [2**53 + 7, 2**53 + 3]
ORDERED = [{}, {"n": None}, {"n": -1e300}, {"n": -(2**63)}, {"n": -BIG}, {"n": -(2.0**53)},
           {"n": 0.5}, {"n": 2.0**53}, {"n": BIG}, {"n": 2**53 + 2}, {"n": LEAST},
           {"n": 2.0**53 + 4}, {"n": 2**53 + 5}, {"n": GREATEST}, {"n": 2.0**53 + 8},
           {"n": 2.0**60}, {"n": [2.0**60 + 256]}, {"n": 2**63 - 100}, {"n": 2**63 - 1},
           {"n": 1e300}, {"n": "1"}, {"n": {"k": 1}}, {"n": [False]}, {"n": True}]
WIDE = {"name": "Wide", "collection": "wides", "timestamps": False, "fields": {"o": "object"}}
WIDES = {"Wide": [{"_id": f"w{len(ORDERED) - i:02}", "o": o} for i, o in enumerate(ORDERED)]}


def without(values):
    (doc,) = [d for d in WIDES["Wide"] if d["o"].get("n") == values]
    return {"_id": {"$ne": doc["_id"]}}


@pytest.mark.parametrize("c", [
    case("ascending", "Wide(condition: $c, sort: $s) { o }",
         params={"c": without(GREATEST), "s": {"o.n": 1, "_id": 1}}),
    case("descending", "Wide(condition: $c, sort: $s) { o }",
         params={"c": without(LEAST), "s": {"o.n": -1, "_id": -1}}),
])
def test_a_sort_by_a_path_orders_wide_integers_and_doubles_exactly(request, engine_name, c):
    run_case(request, c, engine_name, [WIDE], WIDES)


@pytest.mark.parametrize("c", [
    case("array element equal to a double", count("wides", {"o.n": 2.0**53 + 6})),
    case("path equal to a double past 1e16", count("wides", {"o.n": 2.0**60})),
    case("path equal to the integer of that double", count("wides", {"o.n": 2**60})),
    case("path equal to the integer after it", count("wides", {"o.n": 2**60 + 1})),
    case("path equal to an array of such a double", count("wides", {"o.n": [2.0**60 + 256]})),
])
def test_a_path_matches_doubles_past_2_53_exactly(request, engine_name, c):
    run_case(request, c, engine_name, [WIDE], WIDES)
