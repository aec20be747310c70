"""Integers past 2**53 beside doubles, on every engine as on MongoDB: an `int` column, a `number`
column and a path into an `object` field (each holding integers and doubles there) compared
with both, through every comparison operator and lists."""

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
