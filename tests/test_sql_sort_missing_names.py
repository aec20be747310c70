"""A sort on a name the table has no column for (a name the model does not declare, or a dotted
path below a plain column) reads it as MongoDB reads a key no document holds: every row ties on
it and the later keys order them. Run on mongomock and on SQLite, PostgreSQL and MariaDB, for the
host's own caller and for a caller without a field set, who may sort by such a name too (a field
set refuses it: test_undeclared_names)."""

import dataclasses

import pytest

import quillet_py
from differential import case, run_case

SHELF = {"name": "Shelf", "collection": "shelves", "timestamps": False,
         "fields": {"label": "string", "rank": "int"},
         "relations": {"books": {"model": "Book", "foreignField": "shelfId"}}}
BOOK = {"name": "Book", "collection": "books", "timestamps": False,
        "fields": {"shelfId": "string", "title": "string", "rank": "int"},
        "relations": {"shelf": {"model": "Shelf", "type": "one", "localField": "shelfId",
                                "foreignField": "_id"}}}
MODELS = [SHELF, BOOK]
# No document holds `note`; ranks differ within every page a case takes.
DOCS = {
    "Shelf": [{"_id": "s1", "label": "a", "rank": 2}, {"_id": "s2", "label": "b", "rank": 4},
              {"_id": "s3", "label": "c", "rank": 1}, {"_id": "s4", "label": "d", "rank": 3}],
    "Book": [{"_id": "b1", "shelfId": "s1", "title": "x", "rank": 1},
             {"_id": "b2", "shelfId": "s1", "title": "y", "rank": 3},
             {"_id": "b3", "shelfId": "s2", "title": "z", "rank": 2},
             {"_id": "b4", "shelfId": "s1", "title": "w", "rank": 2},
             {"_id": "b5", "shelfId": "s2", "title": "v", "rank": 5}],
}

SHELVES = "Shelf(sort: $s) { label rank }"
PAGE = "Shelf(sort: $s, limit: $l) { label rank }"
BOOKS = "Shelf(sort: $s) { label books(sort: $bs) { title rank } }"
BOOK_PAGE = "Shelf(sort: $s) { label books(sort: $bs, limit: $l) { title rank } }"
BY_ID = {"_id": 1}

CASES = [
    case("undeclared name alone", SHELVES, params={"s": {"note": 1}}),
    case("undeclared name before a declared key", SHELVES, params={"s": {"note": -1, "rank": -1}}),
    case("undeclared name between declared keys", SHELVES,
         params={"s": {"label": 1, "note": 1, "rank": 1}}),
    case("page after an undeclared name", PAGE, params={"s": {"note": 1, "rank": -1}, "l": 2}),
    case("dotted path below an undeclared name", PAGE,
         params={"s": {"note.at": -1, "rank": 1}, "l": 3}),
    case("dotted path below a plain column", PAGE,
         params={"s": {"label.x": 1, "rank": -1}, "l": 2}),
    case("pipeline sort stage", "Shelf(pipeline: $p) { label rank }",
         params={"p": [{"$sort": {"note": 1, "rank": 1}}, {"$limit": 3}]}),
    case("relation sort", BOOKS, params={"s": BY_ID, "bs": {"note": 1, "rank": -1}},
         nested_order=True),
    case("paged relation sort", BOOK_PAGE,
         params={"s": BY_ID, "bs": {"note": -1, "rank": -1}, "l": 1}, nested_order=True),
    case("paged relation sort on an undeclared name alone", BOOK_PAGE,
         params={"s": BY_ID, "bs": {"note": 1}, "l": 5}),
    case("two-phase page", "Shelf(sort: $s, limit: $l) { label rank books { title } }",
         params={"s": {"note": 1, "rank": -1}, "l": 2}),
    case("through a one relation", "Book(sort: $s, limit: $l) { title rank shelf { label } }",
         params={"s": {"shelf.note": 1, "rank": -1}, "l": 3}),
    # A paged relation numbers its rows before the relations below it are joined: a key through
    # one of them has a value there, which the window cannot order by.
    case("paged relation sort through a nested relation",
         "Shelf(sort: $s) { label books(sort: $bs, limit: $l) { title shelf { label } } }",
         params={"s": BY_ID, "bs": {"shelf.label": 1}, "l": 1}, expect="refused",
         message="$lookup 关系 books 的子 $sort 字段 shelf.label 无法映射到本层标量列，窗口函数下推不支持"),
]

CALLERS = {"no context": None, "system": quillet_py.system_context(),
           "reader": {"role": "reader", "userId": "u1"}}


@pytest.mark.parametrize("caller", CALLERS)
@pytest.mark.parametrize("c", CASES)
def test_a_name_without_a_column_sorts_as_missing(request, engine_name, c, caller):
    run_case(request, dataclasses.replace(c, ctx=CALLERS[caller]), engine_name, MODELS, DOCS)
