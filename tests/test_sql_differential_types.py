"""SQL filters compare values as MongoDB does across types: a value of another type than the
column's matches no row (and its negations keep every row, null and missing ones included),
`$regex` matches strings alone, an embedded document never equals a scalar column (`_id`, a text
column unless declared otherwise, included), and
PostgreSQL's patterns keep PCRE's meaning of "." and "[^…]" around line ends. Every read runs on
the reference and on SQLite, PostgreSQL and MariaDB (see differential.py); deletes and updates by
the same conditions leave the table the reference leaves."""

import pytest

from differential import canon, case, find, load, make_registry, run_case

TYPED = {
    "name": "Typed",
    "collection": "typed",
    "timestamps": False,
    "fields": {"name": "string", "level": "int", "score": "number", "flag": "boolean",
               "meta": "object"},
}
MODELS = [TYPED]
DOCS = {"Typed": [
    {"_id": "r1", "name": "ann", "level": 1, "score": 1.5, "flag": True, "meta": {"a": {"c": 1}}},
    {"_id": "r2", "name": "5", "level": 5, "score": 5.0, "flag": False, "meta": {"a": 1}},
    {"_id": "r3", "name": "1", "level": 0, "score": 0, "flag": False},
    {"_id": "r4", "name": None, "level": None, "score": None, "flag": None, "meta": None},
    {"_id": "r5"},
    {"_id": "r6", "name": "true", "level": 2, "score": -2.5, "flag": True, "meta": {}},
    # Text that an engine comparing text with a number by its digits would rank above 5.
    {"_id": "r7", "name": "9", "level": -1, "score": 9.5},
]}
IDS = [d["_id"] for d in DOCS["Typed"]]

COLUMNS = ("name", "level", "score", "flag")
VALUES = (5, 2.5, "5", "x", True, False, {"a": 1}, [1])
OPS = ("$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in", "$nin")


def bracket(v):
    if isinstance(v, bool):
        return "bool"
    if isinstance(v, (int, float)):
        return "number"
    return type(v).__name__


def mongodb_ids(field, value):
    """MongoDB's ids for the equality of a boolean with a number column or of a number with the
    boolean column, where the reference takes true for 1 (and so false for 0)."""
    return [d["_id"] for d in DOCS["Typed"]
            if bracket(d.get(field)) == bracket(value) and d.get(field) == value]


def typed(name, filter, **kw):
    return case(name, find("typed", filter, {"_id": 1}), **kw)


def matrix():
    out = []
    for field in COLUMNS:
        for value in VALUES:
            for op in OPS:
                arg = [value] if op in ("$in", "$nin") else value
                kw = {}
                cross = {bracket(value), "number" if field in ("level", "score") else
                         "bool" if field == "flag" else "str"}
                if op in ("$eq", "$ne", "$in", "$nin") and cross == {"bool", "number"}:
                    eq = mongodb_ids(field, value)
                    kw["reference_ids"] = eq if op in ("$eq", "$in") else \
                        [i for i in IDS if i not in eq]
                out.append(typed(f"{field} {op} {value!r}", {field: {op: arg}}, **kw))
    return out


MATRIX = matrix()

MIXED = [
    # The examples.
    typed("text column equals a number", {"name": 5}),
    typed("text column not equal to a number", {"name": {"$ne": 5}}),
    typed("int column nin a string", {"level": {"$nin": ["x"]}}),
    typed("text column above a number", {"name": {"$gt": 5}}),
    # Lists mixing held and foreign types keep the held ones (and null).
    typed("in mixes types on text", {"name": {"$in": [5, "5", True, None]}}),
    typed("nin mixes types on int", {"level": {"$nin": ["1", 1, None]}}),
    typed("in mixes types on number", {"score": {"$in": ["x", 0, 1.5]}}),
    typed("in mixes types on bool", {"flag": {"$in": ["true", True]}}),
    typed("nin only foreign on bool", {"flag": {"$nin": [1, "x"]}},
          reference_ids=IDS),
    # Negations and logical wrappers around constant comparisons.
    typed("not gt foreign", {"name": {"$not": {"$gt": 5}}}),
    typed("not eq foreign on int", {"level": {"$not": {"$eq": "1"}}}),
    typed("nor foreign", {"$nor": [{"level": "1"}, {"name": 5}]}),
    typed("nor foreign and held", {"$nor": [{"level": "1"}, {"name": "ann"}]}),
    typed("or foreign and held", {"$or": [{"score": "5"}, {"level": 5}]}),
    typed("or only foreign", {"$or": [{"score": "5"}, {"flag": "true"}]}),
    typed("and foreign", {"$and": [{"name": {"$ne": 1}}, {"level": {"$lt": "9"}}]}),
    typed("nor of ne foreign", {"$nor": [{"name": {"$ne": 5}}]}),
    typed("range held with foreign bound", {"level": {"$gte": 1, "$lt": "9"}}),
    typed("range held", {"level": {"$gte": 1, "$lt": 5}}),
    # A fraction against the int column is a number like any other.
    typed("int column equals a fraction", {"level": 2.5}),
    typed("int column above a fraction", {"level": {"$gt": 1.5}}),
    typed("number column equals an int", {"score": 5}),
    # Booleans and numbers stay apart in both directions.
    typed("bool column equals 1", {"flag": 1}, reference_ids=[]),
    typed("bool column ne 0", {"flag": {"$ne": 0}}, reference_ids=IDS),
    typed("int column equals true", {"level": True}, reference_ids=[]),
    typed("int column nin false", {"level": {"$nin": [False]}}, reference_ids=IDS),
    typed("bool column above false", {"flag": {"$gt": False}}),
    typed("bool column in true", {"flag": {"$in": [True]}}),
]

REGEX = [
    typed(f"{field} {form}", {field: cond}) for field in COLUMNS for form, cond in (
        ("regex", {"$regex": "1|5|t"}),
        ("not regex", {"$not": {"$regex": "1|5|t"}}),
        ("regex i", {"$regex": "T", "$options": "i"}),
    )
] + [
    typed("regex on int inside nor", {"$nor": [{"level": {"$regex": "1"}}]}),
    typed("regex on number inside or", {"$or": [{"score": {"$regex": "5"}}, {"_id": "r3"}]}),
    typed("regex on bool and text", {"flag": {"$not": {"$regex": "t"}}, "name": {"$regex": "n"}}),
]

EMBEDDED = [
    typed("id equals a document", {"_id": {"A": "1"}}),
    typed("id not equal to a document", {"_id": {"$ne": {"A": "1"}}}),
    typed("id in documents", {"_id": {"$in": [{"A": "1"}, "r2"]}}),
    typed("text column equals a document", {"name": {"first": "ann"}}),
    typed("int column equals a document in nor", {"$nor": [{"level": {"n": 1}}]}),
    typed("text column equals an array", {"name": ["ann"]}),
    typed("dotted path equals a document", {"meta.a": {"c": 1}}, expect="refused",
          message="嵌入文档"),
    typed("dotted path equals a document in or", {"$or": [{"meta.a": {"c": 1}}, {"level": 1}]},
          expect="refused", message="嵌入文档"),
    typed("not with a document is refused", {"name": {"$not": {"first": "ann"}}},
          expect="refused", message="不支持的过滤条件操作符: first"),
]

# `_id` is a text column unless declared otherwise: a value of another type matches no id, as
# within one type MongoDB compares, and its negations keep every document.
IDS_OF_OTHER_TYPES = [
    typed("id below a number", {"_id": {"$lt": 5}}),
    typed("id above a number", {"_id": {"$gt": 5}}),
    typed("id at least zero", {"_id": {"$gte": 0}}),
    typed("id at most a fraction", {"_id": {"$lte": 5.5}}),
    typed("id equals a number", {"_id": 5}),
    typed("id equals true", {"_id": True}),
    typed("id not equal to a number", {"_id": {"$ne": 5}}),
    typed("id in mixed types", {"_id": {"$in": [5, "r1", True, None, "r3"]}}),
    typed("id nin mixed types", {"_id": {"$nin": [5, "r2", False]}}),
    typed("id not below a number", {"_id": {"$not": {"$lt": 5}}}),
    typed("id range with a foreign bound", {"_id": {"$gte": "r2", "$lt": 9}}),
    typed("id range of its own type", {"_id": {"$gt": "r2", "$lte": "r6"}}),
    typed("id regex", {"_id": {"$regex": "^r[13]"}}),
    typed("id foreign in an or", {"$or": [{"_id": {"$lt": 5}}, {"level": 5}]}),
]

COUNTER = {"name": "Counter", "collection": "counters", "timestamps": False,
           "fields": {"_id": {"type": "int", "strategy": "autoincrement"}, "label": "string"}}
NUMBERED = {"Counter": [{"_id": 1, "label": "one"}, {"_id": 2, "label": "two"},
                        {"_id": 10, "label": "ten"}]}


def numbered(name, filter, **kw):
    return case(name, find("counters", filter, {"_id": 1}), models=[COUNTER], docs=NUMBERED, **kw)


# A database-assigned id is a number: a string matches none of them.
NUMBERED_IDS = [
    numbered("numbered id equals a string", {"_id": "1"}),
    numbered("numbered id below a string", {"_id": {"$lt": "5"}}),
    numbered("numbered id not equal to a string", {"_id": {"$ne": "2"}}),
    numbered("numbered id in mixed types", {"_id": {"$in": ["1", 2, "10"]}}),
    numbered("numbered id above a number", {"_id": {"$gt": 1}}),
]

LINES = {"Typed": [
    {"_id": "n1", "name": "x\nab"}, {"_id": "n2", "name": "xcab"}, {"_id": "n3", "name": "xab"},
    {"_id": "n4", "name": "a\n"}, {"_id": "n5", "name": "ab\nc"}, {"_id": "n6", "name": "x.ab"},
    {"_id": "n7", "name": "]\n"}, {"_id": "n8", "name": None}, {"_id": "n9"},
]}


def lines(name, filter, **kw):
    return case(name, find("typed", filter, {"_id": 1}), docs=LINES, **kw)


NEWLINES = [
    lines("negated class crosses a line end", {"name": {"$regex": "x[^a]ab"}}),
    lines("dot stops at a line end", {"name": {"$regex": "x.ab"}}),
    lines("dot crosses with s", {"name": {"$regex": "x.ab", "$options": "s"}}),
    lines("negated class with m", {"name": {"$regex": "x[^a]ab", "$options": "m"}}),
    lines("dot with m", {"name": {"$regex": "x.ab", "$options": "m"}}),
    lines("dot with ms", {"name": {"$regex": "x.ab", "$options": "ms"}}),
    lines("dot with i", {"name": {"$regex": "X.AB", "$options": "i"}}),
    lines("escaped dot", {"name": {"$regex": "x\\.ab"}}),
    lines("dot in a class", {"name": {"$regex": "x[.]ab"}}),
    lines("class led by a bracket", {"name": {"$regex": "^[]x]."}}),
    lines("class of line ends", {"name": {"$regex": "^[^\n]*$"}}),
    lines("dollar before a final line end", {"name": {"$regex": "a$"}}),
    lines("dollar at the end", {"name": {"$regex": "c$"}}),
    lines("dollar with m", {"name": {"$regex": "b$", "$options": "m"}}),
    lines("caret and dollar with m", {"name": {"$regex": "^ab$", "$options": "m"}}),
    lines("dollar in a class", {"name": {"$regex": "[$]"}}),
    lines("x with a comment", {"name": {"$regex": "x . a  # [ a comment\n b", "$options": "x"}}),
    lines("not dot", {"name": {"$not": {"$regex": "x.ab"}}}),
    lines("nor negated class", {"$nor": [{"name": {"$regex": "x[^a]ab"}}]}),
    lines("leading flags group", {"name": {"$regex": "(?s)x.ab"}}),
    lines("non-capturing group", {"name": {"$regex": "(?:x)[^a]ab|(?=c)."}}),
    # PCRE's \Z also matches before a final line end (the reference's Python re does not).
    lines("end or before a final line end", {"name": {"$regex": "a\\Z"}}, reference_ids=["n4"]),
]


@pytest.mark.parametrize("c", MATRIX + MIXED + REGEX + EMBEDDED + IDS_OF_OTHER_TYPES + NUMBERED_IDS
                         + NEWLINES)
def test_typed_filter_matches_the_reference(request, engine_name, c):
    run_case(request, c, engine_name, MODELS, DOCS)


# ---- writes by the same conditions ------------------------------------------------------------------

WRITES = [
    ("delete by ne foreign", {"kind": "deleteMany", "filter": {"name": {"$ne": 5}}}),
    ("delete by nin foreign", {"kind": "deleteMany", "filter": {"level": {"$nin": ["x"]}}}),
    ("delete by nor regex on bool", {"kind": "deleteMany",
                                     "filter": {"$nor": [{"flag": {"$regex": "t"}}]}}),
    ("update by eq foreign", {"kind": "updateMany", "filter": {"name": 5},
                              "update": {"$set": {"level": 99}}}),
    ("update by regex on int", {"kind": "updateMany", "filter": {"level": {"$regex": "1"}},
                                "update": {"$set": {"level": 99}}}),
    ("update by ne document", {"kind": "updateMany", "filter": {"_id": {"$ne": {"A": "1"}}},
                               "update": {"$set": {"score": 0}}}),
    ("delete by id below a number", {"kind": "deleteMany", "filter": {"_id": {"$lt": 5}}}),
    ("update by id in mixed types", {"kind": "updateMany", "filter": {"_id": {"$in": [1, "r2"]}},
                                     "update": {"$set": {"level": 7}}}),
    ("update by gt foreign or held", {"kind": "updateMany",
                                      "filter": {"$or": [{"name": {"$gt": 5}}, {"level": 5}]},
                                      "update": {"$set": {"name": "five"}}}),
]


@pytest.mark.parametrize("name, cmd", WRITES, ids=[w[0] for w in WRITES])
def test_typed_write_filter_leaves_the_table_mongodb_leaves(engine, name, cmd):
    cmd = {"collection": "typed", "source": "default", "namespace": None, **cmd}
    reg = make_registry(MODELS)
    db = load(engine, MODELS, DOCS)
    coll = db["typed"]
    if cmd["kind"] == "deleteMany":
        coll.delete_many(cmd["filter"])
    else:
        coll.update_many(cmd["filter"], cmd["update"])
    out = reg.dialect_translate(engine.backend, cmd)
    for stmt in out["stmts"]:
        engine.execute(stmt)
    by_id = lambda d: d["_id"]  # noqa: E731
    assert sorted(map(canon, engine.dump("typed")), key=by_id) == \
        sorted(map(canon, coll.find()), key=by_id)
