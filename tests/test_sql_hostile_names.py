"""Names an engine reads otherwise than as the data they name: a column called `true` (SQLite
takes the bare word TRUE for such a column), a JSON key led by "-" (MariaDB's paths find no such
key) and a field name longer than an engine's identifiers (PostgreSQL cuts them at 63 bytes,
MariaDB takes 64 characters). Each gives MongoDB's answer, or is refused naming the key on the
engine that cannot address it."""

import copy

import pytest

from differential import case, find, count, load, make_registry, run_case
from pipeline_support import new_db

# ---- keywords as column names -------------------------------------------------------------------

KEYWORDS = {
    "name": "Kw",
    "collection": "kws",
    "timestamps": False,
    "fields": {"true": "number", "false": "number", "null": "string", "n": "number",
               "meta": "object"},
}
# With TRUE read as the column `true`, a negation "(c) IS NOT TRUE" keeps a row where c equals
# the row's `true`: "a" (c true, `true` 0) would be kept and "c" (c false, `true` 0) and "d"
# (c unknown, `true` NULL) dropped.
KEYWORD_DOCS = {"Kw": [
    {"_id": "a", "true": 0, "false": 1, "null": "x", "n": 1, "meta": {"k": 1}},
    {"_id": "b", "true": 1, "false": 0, "null": None, "n": 2, "meta": {"k": 2}},
    {"_id": "c", "true": 0, "n": 1, "meta": {"k": 2}},
    {"_id": "d", "n": 3},
]}

NEGATIONS = [
    ("ne on a path", {"meta.k": {"$ne": 1}}),
    ("nin on a path", {"meta.k": {"$nin": [1, 7]}}),
    ("not on a path", {"meta.k": {"$not": {"$lt": 2}}}),
    ("nor", {"$nor": [{"meta.k": 1}, {"n": 3}]}),
    ("ne on a column", {"n": {"$ne": 1}}),
    ("nin on a column", {"n": {"$nin": [2, 3]}}),
    ("ne on the column true", {"true": {"$ne": 0}}),
    ("not exists through a path", {"meta.k": {"$exists": False}}),
]

KEYWORD_CASES = [case(f"find, {n}", find("kws", f)) for n, f in NEGATIONS] + [
    case("count, ne on a path", count("kws", {"meta.k": {"$ne": 1}})),
    case("the keyword columns read back", find("kws", {"false": {"$ne": 0}},
                                               {"true": 1, "false": 1, "null": 1})),
]


@pytest.mark.parametrize("c", KEYWORD_CASES, ids=lambda c: c.name)
def test_a_column_named_like_a_keyword_changes_no_negation(request, engine_name, c):
    run_case(request, c, engine_name, [KEYWORDS], KEYWORD_DOCS)


@pytest.mark.parametrize("condition", [f for _, f in NEGATIONS[:4]],
                         ids=[n for n, _ in NEGATIONS[:4]])
def test_a_remove_by_a_negation_deletes_the_rows_mongodb_deletes(engine, condition):
    reg = make_registry([KEYWORDS])
    db = load(engine, [KEYWORDS], KEYWORD_DOCS)
    plan = reg.plan_remove("Kw", condition)
    engine.run_command(reg, plan["deleteCommand"])
    db["kws"].delete_many(condition)
    assert [d["_id"] for d in engine.dump("kws")] == sorted(d["_id"] for d in db["kws"].find())


# A paged relation's rows come through a window over the related table: SQLite names a derived
# table's column `true` or `false` otherwise, so selecting either failed ("no such column").
BOX = {"name": "Box", "collection": "boxes", "timestamps": False, "fields": {"n": "number"},
       "relations": {"kws": {"model": "Kw", "localField": "n", "foreignField": "n"}}}
BOX_DOCS = {**KEYWORD_DOCS, "Box": [{"_id": "x", "n": 1}, {"_id": "y", "n": 3}]}


@pytest.mark.parametrize("c", [
    case("paged", "Box(sort: $s) { n kws(sort: $ks, limit: $l) { true false } }",
         params={"s": {"_id": 1}, "ks": {"_id": -1}, "l": 1}, nested_order=True),
    case("skipped", "Box(sort: $s) { kws(sort: $ks, skip: $k) { false null } }",
         params={"s": {"_id": 1}, "ks": {"_id": 1}, "k": 1}, nested_order=True),
], ids=lambda c: c.name)
def test_a_paged_relation_selects_columns_named_like_keywords(request, engine_name, c):
    run_case(request, c, engine_name, [KEYWORDS, BOX], BOX_DOCS)


# ---- JSON keys a path syntax cannot address -----------------------------------------------------

DOC = {"name": "Doc", "collection": "docs", "timestamps": False,
       "fields": {"name": "string", "meta": "object"}}
DASH_DOCS = [
    {"_id": "a", "name": "A", "meta": {"-1": 1, "k": 1}},
    {"_id": "b", "name": "B", "meta": {"-1": 2, "-": "x"}},
    {"_id": "c", "name": "C", "meta": {}},
]
LOC = {"collection": "docs", "source": "default", "namespace": None}
DASH_FILTERS = [
    {"meta.-1": 1},
    {"meta.-1": {"$exists": True}},
    {"meta.-1": {"$ne": 1}},
    {"meta.-": {"$in": ["x", None]}},
]
# MariaDB reads `$."-1"` as no key: each would count nothing, or match every row when negated.
REFUSED_ON = {"mysql"}


def dash_refusal(key):
    return f'JSON 路径键 "{key}" 以 - 开头：后端 mysql 的 JSON 路径无法表达它'


@pytest.mark.parametrize("flt", DASH_FILTERS, ids=str)
def test_a_key_led_by_a_dash_is_read_as_mongodb_reads_it_or_refused(engine, flt):
    reg = make_registry([DOC])
    db = load(engine, [DOC], {"Doc": DASH_DOCS})
    key = next(iter(flt))[len("meta."):]
    cmds = [{**LOC, "kind": "find", "filter": flt, "projection": None},
            {**LOC, "kind": "countDocuments", "filter": flt},
            {**LOC, "kind": "find", "filter": {}, "projection": {f"meta.{key}": 1}}]
    if engine.name in REFUSED_ON:
        for cmd in cmds:
            with pytest.raises(RuntimeError, match=dash_refusal(key)):
                engine.translate(reg, cmd)
        return
    found = engine.read(reg, cmds[0])
    assert sorted(d["_id"] for d in found) == sorted(d["_id"] for d in db["docs"].find(flt))
    [stmt] = engine.translate(reg, cmds[1])["stmts"]
    [row] = engine.execute(stmt)
    assert list(row.values()) == [db["docs"].count_documents(flt)]
    projected = sorted(engine.read(reg, cmds[2]), key=lambda d: d["_id"])
    assert projected == list(db["docs"].find({}, {f"meta.{key}": 1}).sort("_id"))


@pytest.mark.parametrize("kind, body", [
    ("updateMany", {"filter": {}, "update": {"$set": {"meta.-1": 5}}}),
    ("updateMany", {"filter": {"_id": "a"}, "update": {"$unset": {"meta.-1": ""}}}),
    ("findOneAndUpdate", {"filter": {"_id": "c"}, "update": {"$set": {"meta.-1": 5}},
                          "options": {"upsert": True}}),
    ("deleteMany", {"filter": {"meta.-1": {"$ne": 1}}}),
], ids=["set", "unset", "upsert", "remove"])
def test_a_write_through_a_key_led_by_a_dash_leaves_the_table_mongodb_leaves_or_is_refused(
        engine, kind, body):
    reg = make_registry([DOC])
    db = load(engine, [DOC], {"Doc": DASH_DOCS})
    cmd = {**LOC, "kind": kind, **body}
    before = engine.dump("docs")
    if engine.name in REFUSED_ON:
        with pytest.raises(RuntimeError, match=dash_refusal("-1")):
            engine.translate(reg, cmd)
        assert engine.dump("docs") == before
        return
    engine.run_command(reg, cmd)
    coll = db["docs"]
    if kind == "updateMany":
        coll.update_many(body["filter"], body["update"])
    elif kind == "findOneAndUpdate":
        coll.find_one_and_update(body["filter"], body["update"], upsert=True)
    else:
        coll.delete_many(body["filter"])
    assert engine.dump("docs") == sorted(coll.find(), key=lambda d: d["_id"])


@pytest.mark.parametrize("gql", ["Doc(sort: $s) { name }",
                                 "Owner { name docs(sort: $s) { name } }"], ids=["root", "relation"])
def test_a_sort_by_a_key_led_by_a_dash_orders_nothing_on_mysql_and_says_so(gql):
    owner = {"name": "Owner", "collection": "owners", "timestamps": False,
             "fields": {"name": "string"},
             "relations": {"docs": {"model": "Doc", "type": "many", "localField": "name",
                                    "foreignField": "name"}}}
    reg = make_registry([DOC, owner])
    [cmd] = reg.plan_query(gql, {"s": {"meta.-1": 1}})["commands"]
    out = reg.dialect_translate("mysql", cmd)
    assert any("meta.-1" in w for w in out["warnings"]), out["warnings"]
    assert '"-1"' not in out["stmts"][0]["text"]


# ---- names longer than PostgreSQL's identifiers -------------------------------------------------

# PostgreSQL keeps 63 bytes of a name, in the table and in every statement alike, so the column is
# found; a result column named by it would come back under the cut name and read as missing.
# (MariaDB takes names of up to 64 characters.)
LONG_NAMES = ["f" * 63, "g" * 64, "é" * 40]


@pytest.mark.parametrize("name", LONG_NAMES, ids=lambda n: f"{n[0]} times {len(n)}")
def test_a_field_name_past_postgres_identifiers_reads_and_writes_as_on_mongodb(engine, name):
    model = {"name": "Wide", "collection": "wides", "timestamps": False,
             "fields": {"a": "string", name: "string", "meta": "object"}}
    reg = make_registry([model])
    engine.create(model)
    db = new_db()
    coll = db["wides"]
    loc = {"collection": "wides", "source": "default", "namespace": None}

    def run(cmd):
        return engine.run_command(reg, {**loc, **cmd})

    doc = {"_id": "w1", name: "x", "a": "1"}
    run({"kind": "insertOne", "doc": doc})
    coll.insert_one(copy.deepcopy(doc))
    assert run({"kind": "find", "filter": {name: "x"}, "projection": None}) == list(
        coll.find({name: "x"}))
    for before in (False, True):
        for upsert, flt in ((False, {"_id": "w1"}), (True, {"_id": "w2"})):
            update = {"$set": {name: f"y{before}{upsert}", "meta.k": 1}}
            got = run({"kind": "findOneAndUpdate", "filter": flt, "update": update,
                       "options": {"upsert": upsert,
                                   "returnDocument": "before" if before else "after"}})
            want = coll.find_one_and_update(flt, update, upsert=upsert,
                                            return_document=not before)
            assert got == ([] if want is None else [want])
    # (The table read through the translation: a plain SELECT would meet the cut name too.)
    assert sorted(run({"kind": "find", "filter": {}, "projection": None}),
                  key=lambda d: d["_id"]) == list(coll.find().sort("_id"))
