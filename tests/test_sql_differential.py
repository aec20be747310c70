"""SQL reads give what MongoDB gives: every case runs on the reference (mongomock) and on SQLite,
PostgreSQL and MariaDB through dialect_translate and restore_rows (see differential.py for what
counts as the same answer). Cases that fail today are marked xfail with the reason."""

import pytest

from differential import aggregate, case, count, find, find_one, load, make_registry, run_case

# ---- the shared models and documents ------------------------------------------------------------

AUTHOR = {
    "name": "Author",
    "collection": "authors",
    "timestamps": False,
    "fields": {
        "name": "string",
        "age": "int",
        "score": "float",
        "active": "boolean",
        "address": {"type": "object", "fields": {"city": "string", "zip": "string"}},
        "tags": "array",
        "meta": "object",
    },
    "relations": {
        "books": {"model": "Book", "foreignField": "authorId"},
        "bio": {"model": "Bio", "type": "one", "foreignField": "authorId"},
    },
    "computes": {
        "bookCount": {"agg": {"$count": "books"}},
        "pageSum": {"agg": {"$sum": "books.pages"}},
    },
}
BOOK = {
    "name": "Book",
    "collection": "books",
    "timestamps": False,
    "fields": {"title": "string", "authorId": "string", "pages": "int", "status": "string",
               "rating": "float"},
    "relations": {
        "author": {"model": "Author", "type": "one", "localField": "authorId",
                   "foreignField": "_id"},
        "chapters": {"model": "Chapter", "foreignField": "bookId"},
    },
}
CHAPTER = {"name": "Chapter", "collection": "chapters", "timestamps": False,
           "fields": {"bookId": "string", "n": "int", "title": "string"}}
BIO = {"name": "Bio", "collection": "bios", "timestamps": False,
       "fields": {"authorId": "string", "text": "string"}}

MODELS = [AUTHOR, BOOK, CHAPTER, BIO]

AUTHORS = [
    {"_id": "a1", "name": "Ann", "age": 40, "score": 1.5, "active": True,
     "address": {"city": "Oslo", "zip": "0150"}, "tags": ["a", "b"],
     "meta": {"n": 3, "ok": True, "list": [1, [2, 3]], "s": "x"}},
    {"_id": "a2", "name": "Bob", "age": None, "score": 2.0, "active": False,
     "address": {"city": "Rome"}, "tags": [], "meta": {"n": 10, "ok": False, "s": None}},
    {"_id": "a3", "name": "Cid", "score": None, "address": None, "tags": ["b", "c"],
     "meta": None},
    {"_id": "a4", "name": "Dee", "age": 30, "active": None, "address": {"city": None, "zip": "9"},
     "tags": ["a", ["x"]], "meta": {"n": 2.5, "list": []}},
    {"_id": "a5", "name": "Eve", "age": 40, "score": -1.0, "active": True, "tags": None,
     "meta": {"n": "3", "ok": 1}},
    {"_id": "a6", "name": "ann", "age": 25},
    {"_id": "a7", "age": 50, "score": 0.0, "active": False, "address": {}, "meta": {}},
]
BOOKS = [
    {"_id": "b1", "authorId": "a1", "title": "t1", "pages": 100, "status": "published",
     "rating": 4.5},
    {"_id": "b2", "authorId": "a2", "title": "t2", "pages": 250, "status": "draft"},
    {"_id": "b3", "authorId": "a1", "title": "t3", "pages": 80, "status": "published",
     "rating": None},
    {"_id": "b4", "authorId": "a3", "title": "t4", "pages": 100, "status": "published",
     "rating": 3.0},
    {"_id": "b5", "authorId": "a9", "title": "t5", "pages": None, "status": "draft"},
    {"_id": "b6", "authorId": "a5", "title": "t6", "pages": 30},
]
CHAPTERS = [
    {"_id": "c1", "bookId": "b1", "n": 1, "title": "one"},
    {"_id": "c2", "bookId": "b1", "n": 2, "title": "two"},
    {"_id": "c3", "bookId": "b3", "n": 1, "title": "uno"},
    {"_id": "c4", "bookId": "b2", "n": 1},
]
BIOS = [{"_id": "o1", "authorId": "a1", "text": "bio of a1"},
        {"_id": "o2", "authorId": "a4", "text": None}]

DOCS = {"Author": AUTHORS, "Book": BOOKS, "Chapter": CHAPTERS, "Bio": BIOS}


def authors(name, filter, projection=None, **kw):
    return case(name, find("authors", filter, projection), **kw)


# ---- filters on plain columns: present, missing and null values ----------------------------------

FILTERS = [
    authors("eq", {"name": "Ann"}),
    authors("eq int", {"age": 40}),
    authors("eq float", {"score": 2}),
    authors("eq bool", {"active": True}),
    authors("eq explicit", {"age": {"$eq": 30}}),
    authors("eq null", {"age": None}),
    authors("eq null op", {"age": {"$eq": None}}),
    authors("eq null bool", {"active": None}),
    authors("ne", {"name": {"$ne": "Ann"}}),
    authors("ne int", {"age": {"$ne": 40}}),
    authors("ne bool", {"active": {"$ne": True}}),
    authors("ne null", {"age": {"$ne": None}}),
    authors("gt", {"age": {"$gt": 30}}),
    authors("gte", {"age": {"$gte": 30}}),
    authors("lt", {"age": {"$lt": 40}}),
    authors("lte float", {"score": {"$lte": 1.5}}),
    authors("gt string", {"name": {"$gt": "Bob"}}),
    authors("range", {"age": {"$gt": 20, "$lt": 45}}),
    authors("gt null", {"age": {"$gt": None}}),
    # MongoDB reads $gte/$lte null as null equality, a missing field included; mongomock does not.
    authors("gte null", {"age": {"$gte": None}}, reference_ids=["a2", "a3"]),
    authors("in", {"age": {"$in": [25, 30]}}),
    authors("in strings", {"name": {"$in": ["Ann", "ann", "Zed"]}}),
    authors("in with null", {"age": {"$in": [30, None]}}),
    authors("in empty", {"age": {"$in": []}}),
    authors("nin", {"age": {"$nin": [40, 50]}}),
    authors("nin with null", {"age": {"$nin": [None]}}),
    authors("nin empty", {"age": {"$nin": []}}),
    authors("exists true", {"age": {"$exists": True}}),
    authors("exists false", {"age": {"$exists": False}}),
    authors("exists true on null", {"score": {"$exists": True}}),
    authors("exists 0", {"age": {"$exists": 0}}),
    authors("exists 1", {"age": {"$exists": 1}}),
    authors("not gt", {"age": {"$not": {"$gt": 30}}}),
    authors("not in", {"name": {"$not": {"$in": ["Ann", "Bob"]}}}),
    authors("not eq bool", {"active": {"$not": {"$eq": True}}}),
    authors("regex", {"name": {"$regex": "^A"}}),
    authors("regex middle", {"name": {"$regex": "n"}}),
    authors("regex i", {"name": {"$regex": "^a", "$options": "i"}}),
    authors("not regex", {"name": {"$not": {"$regex": "^A"}}}),
    authors("and", {"$and": [{"age": {"$gte": 30}}, {"active": True}]}),
    authors("and same field", {"$and": [{"age": {"$gte": 30}}, {"age": {"$lt": 45}}]}),
    authors("or", {"$or": [{"age": 25}, {"name": "Bob"}]}),
    authors("or with null", {"$or": [{"age": None}, {"score": {"$lt": 0}}]}),
    authors("nor", {"$nor": [{"age": 40}, {"active": False}]}),
    authors("nor null", {"$nor": [{"age": None}]}),
    authors("or inside and", {"$and": [{"$or": [{"age": 40}, {"age": 25}]},
                                       {"$or": [{"active": True}, {"active": {"$exists": False}}]}]}),
    authors("implicit and", {"age": {"$gte": 25}, "name": {"$ne": "Eve"}}),
    authors("id eq", {"_id": "a3"}),
    authors("id in", {"_id": {"$in": ["a1", "a7", "zz"]}}),
    authors("empty filter", {}),
    authors("case sensitive", {"name": "ann"}),
]

# ---- dotted paths into object fields, arrays --------------------------------------------------------

DOTTED = [
    authors("dotted eq string", {"address.city": "Oslo"}),
    # A path through a null object is missing, so null matches it in MongoDB (not in mongomock).
    authors("dotted eq null", {"address.city": None},
            reference_ids=["a3", "a4", "a5", "a6", "a7"]),
    authors("dotted ne", {"address.city": {"$ne": "Oslo"}}),
    authors("dotted exists", {"address.city": {"$exists": True}}),
    authors("dotted not exists", {"address.city": {"$exists": False}}),
    authors("dotted eq number", {"meta.n": 3}),
    authors("dotted eq float", {"meta.n": 2.5}),
    authors("dotted gt number", {"meta.n": {"$gt": 2}}),
    authors("dotted lte number", {"meta.n": {"$lte": 3}}),
    authors("dotted eq string number", {"meta.n": "3"}),
    authors("dotted gt string", {"meta.s": {"$gt": "a"}}),
    authors("dotted in numbers", {"meta.n": {"$in": [3, 10]}}),
    authors("dotted eq true", {"meta.ok": True}, reference_ids=["a1"]),
    authors("dotted eq false", {"meta.ok": False}),
    authors("dotted ne true", {"meta.ok": {"$ne": True}},
            reference_ids=["a2", "a3", "a4", "a5", "a6", "a7"]),
    authors("dotted eq 1 not true", {"meta.ok": 1}, reference_ids=["a5"]),
    authors("dotted regex", {"address.city": {"$regex": "^R"}}),
    authors("dotted zip text", {"address.zip": "0150"}),
    authors("array contains", {"tags": "b"}),
    authors("array contains nested array", {"tags": ["x"]}),
    authors("array eq whole", {"tags": ["a", "b"]}),
    authors("array in", {"tags": {"$in": ["c", "x"]}}),
    authors("array ne", {"tags": {"$ne": "a"}}),
    authors("array eq null", {"tags": None}),
    authors("array empty", {"tags": []}),
    authors("dotted array element", {"meta.list": 1}),
    authors("dotted array nested", {"meta.list": [2, 3]}),
    authors("object eq whole", {"address": {"city": "Rome"}}),
]

# ---- projections --------------------------------------------------------------------------------

PROJECTIONS = [
    authors("project fields", {}, {"name": 1, "age": 1}),
    authors("project without id", {"age": {"$gte": 30}}, {"_id": 0, "name": 1}),
    authors("project dotted string", {}, {"address.city": 1}),
    authors("project dotted number", {}, {"meta.n": 1}),
    authors("project dotted bool", {}, {"meta.ok": 1}),
    authors("project dotted array", {}, {"meta.list": 1}),
    authors("project array and object", {}, {"tags": 1, "meta": 1}),
]

# ---- sorts and paging ---------------------------------------------------------------------------

SORT_FIELDS = "{ name age score active }"


def authors_q(name, args, params, fields=SORT_FIELDS, **kw):
    return case(name, f"Author({args}) {fields}", params=params, **kw)


SORTS = [
    authors_q("sort int asc with nulls", "sort: $s", {"s": {"age": 1}}),
    authors_q("sort int desc with nulls", "sort: $s", {"s": {"age": -1}}),
    authors_q("sort float", "sort: $s", {"s": {"score": 1}}),
    authors_q("sort bool", "sort: $s", {"s": {"active": -1}}),
    authors_q("sort string", "sort: $s", {"s": {"name": 1}}),
    authors_q("sort two keys", "sort: $s", {"s": {"age": -1, "name": 1}}),
    authors_q("sort float one", "sort: $s", {"s": {"age": 1.0}}),
    authors_q("sort dotted number", "sort: $s", {"s": {"meta.n": 1}}, "{ name meta }"),
    authors_q("sort dotted string", "sort: $s", {"s": {"address.city": -1}}, "{ name address }"),
    authors_q("limit", "sort: $s, limit: $l", {"s": {"age": 1, "_id": 1}, "l": 3}),
    authors_q("skip", "sort: $s, skip: $k", {"s": {"name": 1}, "k": 2}),
    authors_q("skip limit", "sort: $s, skip: $k, limit: $l", {"s": {"age": -1, "_id": 1},
                                                             "k": 2, "l": 2}),
    authors_q("page past end", "sort: $s, skip: $k, limit: $l", {"s": {"_id": 1}, "k": 10,
                                                                "l": 2}),
    authors_q("condition sort page", "condition: $c, sort: $s, limit: $l",
              {"c": {"age": {"$ne": None}}, "s": {"age": 1, "_id": -1}, "l": 3}),
    case("aggregate skip before limit", aggregate("authors", {"$sort": {"_id": 1}},
                                                  {"$skip": 1}, {"$limit": 3})),
    case("aggregate limit float", aggregate("authors", {"$sort": {"_id": 1}}, {"$limit": 2.0})),
]

# ---- relations, two-phase reads -----------------------------------------------------------------

RELATIONS = [
    case("many relation", "Author(sort: $s) { name books { title pages } }",
         params={"s": {"_id": 1}}),
    case("one relation", "Book(sort: $s) { title author { name age } }",
         params={"s": {"_id": 1}}),
    case("one relation reverse", "Author(sort: $s) { name bio { text } }",
         params={"s": {"_id": 1}}),
    case("many relation null field", "Author(sort: $s) { name books { title rating } }",
         params={"s": {"_id": 1}}),
    case("nested relations", "Author(sort: $s) { name books { title chapters { n title } } }",
         params={"s": {"_id": 1}}),
    case("nested relation null field",
         "Book(sort: $s) { title author { age books { title rating } } }",
         params={"s": {"_id": 1}}),
    case("sort by one relation", "Book(sort: $s) { title author { name } }",
         params={"s": {"author.name": 1, "_id": 1}}),
    case("relation with condition", "Author(condition: $c, sort: $s) { name books { title } }",
         params={"c": {"age": {"$gte": 30}}, "s": {"_id": 1}}),
    case("relation sorted", "Author(sort: $s) { name books(sort: $bs) { title pages } }",
         params={"s": {"_id": 1}, "bs": {"pages": -1}}, nested_order=True),
    case("two phase", "Author(sort: $s, skip: $k, limit: $l) { name books { title } }",
         params={"s": {"age": -1, "_id": 1}, "k": 1, "l": 3}),
    case("two phase with condition",
         "Author(condition: $c, sort: $s, limit: $l) { name books { title pages } }",
         params={"c": {"name": {"$ne": None}}, "s": {"name": -1}, "l": 2}),
]

# ---- aggregate columns and relation predicates ------------------------------------------------------

# Accounts whose cards were issued by a bank of some region: a predicate path through a "one"
# relation of the related model.
CARD_MODELS = [
    {"name": "Account", "collection": "accounts", "timestamps": False, "fields": {"name": "string"},
     "relations": {"cards": {"model": "Card", "foreignField": "accountId"}}},
    {"name": "Card", "collection": "cards", "timestamps": False,
     "fields": {"accountId": "string", "bankId": "string"},
     "relations": {"bank": {"model": "Bank", "type": "one", "localField": "bankId",
                            "foreignField": "_id"}}},
    {"name": "Bank", "collection": "banks", "timestamps": False, "fields": {"region": "string"}},
]
CARD_DOCS = {
    "Account": [{"_id": "u1", "name": "a"}, {"_id": "u2", "name": "b"}, {"_id": "u3", "name": "c"}],
    "Card": [{"_id": "d1", "accountId": "u1", "bankId": "n1"},
             {"_id": "d2", "accountId": "u2", "bankId": "s1"},
             {"_id": "d3", "accountId": "u2", "bankId": "n1"},
             {"_id": "d4", "accountId": "u3", "bankId": "s1"}],
    "Bank": [{"_id": "n1", "region": "north"}, {"_id": "s1", "region": "south"}],
}

AGGREGATES = [
    case("count column", "Author(sort: $s) { name bookCount }", params={"s": {"_id": 1}}),
    case("sum column", "Author(sort: $s) { name pageSum }", params={"s": {"_id": 1}}),
    case("predicate count", "Author(condition: $c, sort: $s) { name }",
         params={"c": {"books": {"$count": {"$gte": 2}}}, "s": {"_id": 1}}),
    case("predicate exists", "Author(condition: $c, sort: $s) { name }",
         params={"c": {"books": {"$exists": True}}, "s": {"_id": 1}}),
    case("predicate not exists", "Author(condition: $c, sort: $s) { name }",
         params={"c": {"books": {"$exists": False}}, "s": {"_id": 1}}),
    case("predicate sum", "Author(condition: $c, sort: $s) { name }",
         params={"c": {"books": {"$sum": {"$of": "pages", "$gt": 150}}}, "s": {"_id": 1}}),
    case("predicate filter", "Author(condition: $c, sort: $s) { name }",
         params={"c": {"books": {"status": "published"}}, "s": {"_id": 1}}),
    case("predicate nested path", "Author(condition: $c, sort: $s) { name }",
         params={"c": {"books": {"$filter": {"chapters.n": 2}, "$exists": True}},
                 "s": {"_id": 1}}),
    # The plain filter form with nested relation paths alone means what the `$filter` form does.
    case("predicate nested path plain form", "Author(condition: $c, sort: $s) { name }",
         params={"c": {"books": {"chapters.n": 2}}, "s": {"_id": 1}}),
    case("predicate nested path plain form on a one relation",
         "Account(condition: $c, sort: $s) { name }",
         params={"c": {"cards": {"bank.region": "north"}}, "s": {"_id": 1}},
         models=CARD_MODELS, docs=CARD_DOCS),
    case("predicate nested path plain form negated", "Author(condition: $c, sort: $s) { name }",
         params={"c": {"$not": {"books": {"chapters.title": "uno"}}}, "s": {"_id": 1}}),
    # A related document's `_id` compares as any `_id` does: a number matches no text id.
    case("predicate on the related id", "Author(condition: $c, sort: $s) { name }",
         params={"c": {"books": {"_id": {"$in": ["b2", "b4", "b5"]}}}, "s": {"_id": 1}}),
    case("predicate on the related id of another type", "Author(condition: $c, sort: $s) { name }",
         params={"c": {"books": {"_id": {"$lt": 5}}}, "s": {"_id": 1}}),
    case("predicate negated on the related id", "Author(condition: $c, sort: $s) { name }",
         params={"c": {"$not": {"books": {"_id": {"$gte": "b3"}}}}, "s": {"_id": 1}}),
    case("predicate nested path to a one relation's id",
         "Account(condition: $c, sort: $s) { name }",
         params={"c": {"cards": {"bank._id": "n1"}}, "s": {"_id": 1}},
         models=CARD_MODELS, docs=CARD_DOCS),
    case("predicate in or", "Author(condition: $c, sort: $s) { name }",
         params={"c": {"$or": [{"books": {"$exists": False}}, {"age": 40}]}, "s": {"_id": 1}}),
    case("predicate not", "Author(condition: $c, sort: $s) { name }",
         params={"c": {"$not": {"books": {"$count": {"$gte": 1}}}}, "s": {"_id": 1}}),
]

# ---- group queries --------------------------------------------------------------------------------

N = {"$count": "*"}

GROUPS = [
    case("group by status", "Book(group: $g, sort: $s) { status n pages }",
         params={"g": {"by": ["status"], "agg": {"n": N, "pages": {"$sum": "pages"}}},
                 "s": {"status": 1}}),
    case("group having", "Book(group: $g, having: $h, sort: $s) { authorId n }",
         params={"g": {"by": ["authorId"], "agg": {"n": N}}, "h": {"n": {"$gte": 2}},
                 "s": {"authorId": 1}}),
    case("group avg min max", "Book(group: $g, sort: $s) { status avg low high }",
         params={"g": {"by": ["status"], "agg": {"avg": {"$avg": "pages"},
                                                 "low": {"$min": "pages"},
                                                 "high": {"$max": "rating"}}},
                 "s": {"status": -1}}),
    case("group condition page", "Book(group: $g, condition: $c, sort: $s, limit: $l) "
                                 "{ authorId n }",
         params={"g": {"by": ["authorId"], "agg": {"n": N}}, "c": {"pages": {"$gte": 50}},
                 "s": {"n": -1, "authorId": 1}, "l": 2}),
    case("group by relation field", "Book(group: $g, sort: $s) { author.name n }",
         params={"g": {"by": ["author.name"], "agg": {"n": N}}, "s": {"author.name": 1}}),
    case("group whole table", "Book(group: $g) { n total }",
         params={"g": {"agg": {"n": N, "total": {"$sum": "pages"}}}}),
    case("group bool key", "Author(group: $g, sort: $s) { active n }",
         params={"g": {"by": ["active"], "agg": {"n": N}}, "s": {"active": 1}}),
    case("group null key", "Author(group: $g, sort: $s) { age n }",
         params={"g": {"by": ["age"], "agg": {"n": N}}, "s": {"age": -1}}),
]

# ---- count, exists, findOne -----------------------------------------------------------------------

SCALARS = [
    case("count all", count("authors")),
    case("count filter", count("authors", {"age": {"$gte": 30}})),
    case("count null", count("authors", {"age": None})),
    case("count ne", count("authors", {"active": {"$ne": True}})),
    case("plan count", lambda reg: reg.plan_count("Author", {"tags": "a"}, None)),
    case("exists yes", lambda reg: reg.plan_exists("Author", {"age": 40})),
    case("exists no", lambda reg: reg.plan_exists("Author", {"age": 41})),
    case("find one", find_one("authors", {"age": 40})),
    case("find one none", find_one("authors", {"age": 99})),
    case("find one projected", find_one("authors", {"name": "Dee"}, {"meta": 1, "tags": 1})),
    case("plan query one", "Author(condition: $c, sort: $s) { name }",
         params={"c": {"age": {"$gte": 30}}, "s": {"age": 1}}),
]

# ---- what the translation refuses -----------------------------------------------------------------

REFUSED = [
    authors("unknown operator", {"tags": {"$size": 2}}, expect="refused"),
    authors("where", {"$where": "this.age > 1"}, expect="refused"),
    authors("regex not a string", {"name": {"$regex": 5}}, expect="refused"),
    authors("in not a list", {"age": {"$in": 5}}, expect="refused"),
    authors("nor empty", {"$nor": []}, expect="refused"),
]

# ---- empty and degenerate conditions ------------------------------------------------------------

DEGENERATE = [
    authors("empty field condition", {"name": {}}, expect="refused"),
    authors("empty and", {"$and": []}, expect="refused"),
    authors("empty or", {"$or": []}, expect="refused"),
    authors("empty in or matches all", {"$or": [{}, {"age": 40}]}),
    authors("empty in nor matches none", {"$nor": [{}]}),
    authors("not empty", {"name": {"$not": {}}}, expect="refused"),
    authors("never matching marker", {"__rbac_impossible__": True}),
    authors("long or", {"$or": [{"age": i} for i in range(10000)]}),
]

# ---- rows other programs wrote, regex options ------------------------------------------------------


def forget_present(eng):
    """Rows as a program unaware of `__present` leaves them: the column lists only `_id`."""
    info = eng.info("authors")
    eng._run(f"UPDATE {eng.table_name(info)} SET {eng.quote('__present')} = ',_id,'")


OTHERS = [
    case("exists on rows without present keys", find("authors", {"age": {"$exists": True}},
                                                     {"_id": 1}),
         docs={"Author": [{"_id": "r1", "age": 3}, {"_id": "r2"}]}, after_load=forget_present),
    case("missing on rows without present keys", find("authors", {"age": {"$exists": False}},
                                                      {"_id": 1}),
         docs={"Author": [{"_id": "r1", "age": 3}, {"_id": "r2"}]}, after_load=forget_present),
]

LINES = {"Author": [{"_id": "t1", "name": "one\ntwo"}, {"_id": "t2", "name": "Two"},
                    {"_id": "t3", "name": "t\nwo"}, {"_id": "t4", "name": "tw o"}]}


def lines(name, filter, **kw):
    return case(name, find("authors", filter, {"_id": 1, "name": 1}), docs=LINES, **kw)


REGEX = [
    lines("regex plain", {"name": {"$regex": "^t"}}),
    lines("regex m", {"name": {"$regex": "^two", "$options": "m"}}),
    lines("regex s", {"name": {"$regex": "t.wo", "$options": "s"}}),
    lines("regex x", {"name": {"$regex": "t w o", "$options": "x"}}),
    lines("regex im", {"name": {"$regex": "^TWO$", "$options": "im"}}),
    lines("regex unknown option", {"name": {"$regex": "t", "$options": "q"}}, expect="refused"),
    # PostgreSQL's own "\b" is a backspace and its "\B" a backslash: word boundaries are written
    # its way.
    lines("regex word boundary", {"name": {"$regex": "\\bt"}}),
    lines("regex inside a word", {"name": {"$regex": "\\Bw"}}),
]

# ---- more reads through plans -----------------------------------------------------------------------

# Books with and without pages: where NULL sorts among related documents. (Without an explicit
# null: a null field of a related document still comes back absent.)
NULL_PAGES = {
    "Author": [{"_id": "a1", "name": "A"}, {"_id": "a2", "name": "B"}],
    "Book": [{"_id": "b1", "authorId": "a1", "title": "x"},
             {"_id": "b2", "authorId": "a1", "title": "y", "pages": 5},
             {"_id": "b3", "authorId": "a1", "title": "z", "pages": 7},
             {"_id": "b4", "authorId": "a2", "title": "w", "pages": 3},
             {"_id": "b5", "authorId": "a2", "title": "v"}],
}

PLANS = [
    case("find mode", "Bio { text authorId }"),
    case("relation predicate two phase",
         "Author(condition: $c, sort: $s, limit: $l) { name books { title } }",
         params={"c": {"books": {"$count": {"$gte": 1}}}, "s": {"name": 1}, "l": 2}),
    case("relation paged", "Author(sort: $s) { name books(sort: $bs, limit: $l) { title } }",
         params={"s": {"_id": 1}, "bs": {"pages": 1}, "l": 1}, nested_order=True),
    case("relation paged with nulls ascending",
         "Author(sort: $s) { name books(sort: $bs, limit: $l) { title pages } }",
         params={"s": {"_id": 1}, "bs": {"pages": 1}, "l": 3}, nested_order=True,
         docs=NULL_PAGES),
    case("relation paged with nulls descending",
         "Author(sort: $s) { name books(sort: $bs, limit: $l) { title pages } }",
         params={"s": {"_id": 1}, "bs": {"pages": -1}, "l": 3}, nested_order=True,
         docs=NULL_PAGES),
    case("relation sorted with nulls", "Author(sort: $s) { name books(sort: $bs) { title pages } }",
         params={"s": {"_id": 1}, "bs": {"pages": -1}}, nested_order=True, docs=NULL_PAGES),
    case("nested one of many", "Book(sort: $s) { title author { name bio { text } } }",
         params={"s": {"_id": 1}}),
    # A sort by the column itself is refused before planning (its value exists only after the
    # page is read); a sort by a stored field orders the rows it is computed on.
    case("aggregate column sorted", "Author(sort: $s) { name bookCount }",
         params={"s": {"name": -1, "_id": 1}}),
    case("aggregate column with condition", "Author(condition: $c, sort: $s) { name pageSum }",
         params={"c": {"age": {"$gte": 30}}, "s": {"_id": 1}}),
    case("query one", lambda reg: reg.plan_query_one(
        "Author(condition: $c, sort: $s) { name }",
        {"c": {"name": {"$regex": "^[AE]"}}, "s": {"name": -1}}, None)),
    case("count with condition plan", lambda reg: reg.plan_count(
        "Book", {"status": "published", "pages": {"$gte": 100}}, None)),
    case("exists none", lambda reg: reg.plan_exists("Book", {"status": "gone"})),
    case("dotted exists null", find("authors", {"meta.s": {"$exists": True}}, {"_id": 1})),
    case("dotted exists missing object", find("authors", {"address.zip": {"$exists": False}},
                                              {"_id": 1})),
]

# ---- awkward keys and names -----------------------------------------------------------------------

ODD_KEYS = ['we"ird', "a[0]", "st*r", "a,b", "{x}", "sp ace", "it's"]
ODD_DOCS = {"Author": [{"_id": f"k{i}", "name": key, "meta": {key: i, "plain": i}}
                       for i, key in enumerate(ODD_KEYS)]}
LONG_A = "k" * 70 + "a"
LONG_B = "k" * 70 + "b"
LONG_DOCS = {"Author": [{"_id": "l1", "meta": {LONG_A: 1, LONG_B: 2}},
                        {"_id": "l2", "meta": {LONG_A: 3}}]}

KEYS = [
    *[case(f"json key {key}", find("authors", {f"meta.{key}": i}, {"_id": 1}), docs=ODD_DOCS)
      for i, key in enumerate(ODD_KEYS)],
    case("json key projected", find("authors", {}, {f"meta.{k}": 1 for k in ODD_KEYS}),
         docs=ODD_DOCS),
    case("long aliases", find("authors", {}, {f"meta.{LONG_A}": 1, f"meta.{LONG_B}": 1}),
         docs=LONG_DOCS),
]

# ---- aggregate pipelines: stage order and values --------------------------------------------------

BY_ID = {"$sort": {"_id": 1}}


def without_preserve(plan, as_object=False):
    """The plan's pipeline with its one-relation `$unwind` dropping documents without a match."""
    (cmd,) = plan["commands"]

    def unwind(stage):
        path = stage["$unwind"]["path"]
        return {"$unwind": {"path": path} if as_object else path}

    stages = [unwind(s) if "$unwind" in s else s for s in cmd["pipeline"]]
    return {**cmd, "pipeline": stages}


STAGES = [
    case("limit before skip", aggregate("authors", BY_ID, {"$limit": 4}, {"$skip": 1})),
    case("match after limit", aggregate("authors", BY_ID, {"$limit": 3},
                                         {"$match": {"age": {"$gte": 40}}}), expect="refused"),
    case("sort then limit then group", aggregate(
        "books", {"$sort": {"pages": -1, "_id": 1}}, {"$limit": 3},
        {"$group": {"_id": "$status", "n": {"$sum": 1}}}, {"$sort": {"_id": 1}}),
         expect="refused"),
    case("two groups", aggregate(
        "books", {"$group": {"_id": "$authorId", "n": {"$sum": 1}}},
        {"$group": {"_id": "$n", "authors": {"$sum": 1}}}, {"$sort": {"_id": 1}}),
         expect="refused"),
    case("unwind without preserve", lambda reg: without_preserve(
        reg.plan_query("Book(sort: $s) { title author { name } }", {"s": {"_id": 1}}, None)),
         expect="refused"),
    case("exclusion project", aggregate("authors", BY_ID, {"$project": {"meta": 0, "tags": 0}}),
         expect="refused"),
    case("unwind object without preserve", lambda reg: without_preserve(
        reg.plan_query("Book(sort: $s) { title author { name } }", {"s": {"_id": 1}}, None),
        as_object=True), expect="refused"),
    case("skip float", aggregate("authors", BY_ID, {"$skip": 2.0})),
    case("limit fraction", aggregate("authors", BY_ID, {"$limit": 1.5}), expect="refused"),
    case("sort minus one float", aggregate("authors", {"$sort": {"age": -1.0}})),
    case("sort two", aggregate("authors", {"$sort": {"age": 2}}), expect="refused"),
    case("sort zero", aggregate("authors", {"$sort": {"age": 0}}), expect="refused"),
    case("sort text", aggregate("authors", {"$sort": {"age": "asc"}}), expect="refused"),
    case("sort not an object", aggregate("authors", {"$sort": [["age", 1]]}), expect="refused"),
    case("pages of pages", aggregate("authors", BY_ID, {"$skip": 1}, {"$limit": 4}, {"$skip": 1},
                                     {"$limit": 2})),
    case("later sort replaces", aggregate("authors", {"$sort": {"name": 1}}, {"$sort": {"_id": -1}})),
    # Several sort keys apply in the order given, which is not their sorted order here.
    case("sort keys in the order given", aggregate("authors", {"$sort": {"score": -1, "age": 1}})),
    case("sort keys in the order given, both descending",
         aggregate("books", {"$sort": {"status": -1, "pages": -1}}, {"$limit": 4})),
    case("group sort keys in the order given", aggregate(
        "books", {"$group": {"_id": "$status", "n": {"$sum": 1}}}, {"$sort": {"n": -1, "_id": 1}},
        {"$project": {"_id": 0, "status": "$_id", "n": 1}})),
    case("plan sort keys in the order given", "Book(sort: $s, limit: $l) { title author { name } }",
         params={"s": {"status": -1, "pages": -1}, "l": 4}),
    case("two havings", aggregate(
        "books", {"$group": {"_id": "$authorId", "n": {"$sum": 1}}}, {"$match": {"n": {"$gte": 1}}},
        {"$sort": {"_id": 1}}, {"$match": {"n": {"$lte": 1}}},
        {"$project": {"_id": 0, "authorId": "$_id", "n": 1}})),
    case("group null key ascending", "Author(group: $g, sort: $s) { age n }",
         params={"g": {"by": ["age"], "agg": {"n": N}}, "s": {"age": 1}}),
]

# ---- read rules: the never-matching marker and group joins ------------------------------------------

WRITER = {"name": "Writer", "collection": "writers", "timestamps": False,
          "read": ["staff", "creator"], "fields": {"name": "string", "createdBy": "string"}}
POST = {"name": "Post", "collection": "posts", "timestamps": False,
        "fields": {"writerId": "string", "n": "int"},
        "relations": {"writer": {"model": "Writer", "type": "one", "localField": "writerId",
                                 "foreignField": "_id"}}}
RULE_MODELS = [WRITER, POST]
RULE_DOCS = {
    "Writer": [{"_id": "w1", "name": "mine", "createdBy": "u1"},
               {"_id": "w2", "name": "theirs", "createdBy": "u2"}],
    "Post": [{"_id": "p1", "writerId": "w1", "n": 1}, {"_id": "p2", "writerId": "w2", "n": 2},
             {"_id": "p3", "writerId": "w2", "n": 3}],
}
GUEST = {"role": "guest", "userId": "u1"}


def rules(name, gql, params=None, ctx=None, **kw):
    return case(name, gql, params=params or {}, ctx=ctx, models=RULE_MODELS, docs=RULE_DOCS, **kw)


RULES = [
    rules("own documents", "Writer { name }", ctx=GUEST),
    rules("no user id", "Writer { name }", ctx={"role": "guest"}),
    rules("staff reads all", "Writer { name }", ctx={"role": "staff", "userId": "u1"}),
    rules("group join keeps read rules", "Post(group: $g, sort: $s) { writer.name n }",
          params={"g": {"by": ["writer.name"], "agg": {"n": N}}, "s": {"writer.name": 1}},
          ctx=GUEST),
    rules("relation keeps read rules", "Post(sort: $s) { n writer { name } }",
          params={"s": {"_id": 1}}, ctx=GUEST),
]

CORPUS = FILTERS + DOTTED + PROJECTIONS + SORTS + RELATIONS + AGGREGATES + GROUPS + SCALARS + \
    REFUSED + DEGENERATE + OTHERS + REGEX + PLANS + KEYS + STAGES + RULES

# ---- what fails today -----------------------------------------------------------------------------
# Each entry: a case that gives another answer than the reference today, for every engine or for
# the engines named. Remove an entry when its mend lands (strict: a passing case fails the suite).

SQLITE_QUOTE = "SQLite cannot address a JSON key holding a double quote: refused"

PG_MY = ("postgresql", "mysql")


def on(engines, reason):
    return {e: reason for e in engines}


XFAIL = {
    'json key we"ird': {"sqlite": SQLITE_QUOTE},
    "json key projected": {"sqlite": SQLITE_QUOTE},
}


def with_xfail(params):
    names = {p.values[0].name for p in params}
    assert not set(XFAIL) - names, f"XFAIL names no case: {set(XFAIL) - names}"
    assert len(names) == len(params), "two cases share a name"
    for p in params:
        c = p.values[0]
        if c.name in XFAIL:
            c.xfail = XFAIL[c.name]
    return params


CORPUS = with_xfail(CORPUS)


@pytest.mark.parametrize("c", CORPUS)
def test_read_matches_the_reference(request, engine_name, c):
    run_case(request, c, engine_name, MODELS, DOCS)


def test_count_row_restores_to_the_count(request, engine):
    reg = make_registry(MODELS)
    load(engine, MODELS, DOCS)
    (stmt,) = reg.dialect_translate(engine.backend, count("authors", {"age": {"$gte": 30}}))["stmts"]
    restored = reg.restore_rows(stmt["rowShape"], engine.execute(stmt))
    assert restored == [{"count": 4}]
