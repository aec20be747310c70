"""A field or relation a caller reads only through a "creator" entry is visible on the documents it
created and nowhere else: group queries, relation predicates and aggregate computed columns judge
it per document, over the caller's own rows, or refuse. Each plan runs on mongomock and, translated,
on SQLite, with the same answer."""

import json
import sqlite3

import pytest

from pipeline_support import expand_dots, new_db, registry_of, run_pipeline

MODELS = [
    {"name": "Deck", "collection": "decks", "timestamps": False,
     "fields": {"name": "string", "createdBy": "string"},
     "relations": {
         "cards": {"model": "Card", "foreignField": "deckId"},
         "mine": {"model": "Card", "foreignField": "deckId", "read": ["boss", "creator"]},
     },
     "computes": {"pointSum": {"agg": {"$sum": "cards.points"}},
                  "cardCount": {"agg": {"$count": "cards"}},
                  "mineCount": {"agg": {"$count": "mine"}}}},
    {"name": "Card", "collection": "cards", "timestamps": False,
     "fields": {"title": "string", "deckId": "string", "createdBy": "string",
                "pin": {"type": "int", "read": ["boss", "creator"]},
                "points": {"type": "int", "read": ["boss", "creator"]}},
     "relations": {"deck": {"model": "Deck", "type": "one", "localField": "deckId",
                            "foreignField": "_id", "read": ["boss", "creator"]}}},
    # Every row the caller reads here is its own already.
    {"name": "Box", "collection": "boxes", "timestamps": False, "read": ["boss", "creator"],
     "fields": {"name": "string", "createdBy": "string"},
     "relations": {"mine": {"model": "Card", "foreignField": "deckId",
                            "read": ["boss", "creator"]}},
     "computes": {"mineCount": {"agg": {"$count": "mine"}}}},
]

USER = {"role": "user", "userId": "u1"}
BOSS = {"role": "boss", "userId": "b1"}

DATA = {
    "decks": [{"_id": "d1", "name": "one", "createdBy": "u1"},
              {"_id": "d2", "name": "two", "createdBy": "u2"}],
    "boxes": [{"_id": "d1", "name": "box", "createdBy": "u1"},
              {"_id": "d2", "name": "other", "createdBy": "u2"}],
    "cards": [
        {"_id": "c1", "title": "a", "deckId": "d1", "pin": 1, "points": 10, "createdBy": "u1"},
        {"_id": "c2", "title": "b", "deckId": "d1", "pin": 2, "points": 20, "createdBy": "u2"},
        {"_id": "c3", "title": "c", "deckId": "d2", "pin": 3, "points": 30, "createdBy": "u2"},
        {"_id": "c4", "title": "d", "deckId": "d2", "pin": 4, "points": 40, "createdBy": "u1"},
    ],
}


@pytest.fixture(scope="module")
def reg():
    return registry_of(MODELS)


@pytest.fixture(scope="module")
def mongo():
    db = new_db()
    for coll, docs in DATA.items():
        db[coll].insert_many([dict(d) for d in docs])
    return db


@pytest.fixture(scope="module")
def sqlite():
    conn = sqlite3.connect(":memory:")
    for m in MODELS:
        cols = ["_id"] + list(m["fields"])
        conn.execute(f'CREATE TABLE "{m["collection"]}" '
                     f'({", ".join(repr(c) for c in cols)}, __present)')
        for doc in DATA[m["collection"]]:
            present = "," + "".join(k + "," for k in sorted(doc))
            values = [doc.get(c) for c in cols] + [present]
            conn.execute(f'INSERT INTO "{m["collection"]}" VALUES '
                         f'({", ".join("?" * len(values))})', values)
    return conn


def run_both(reg, mongo, sqlite, gql, params, ctx):
    """The plan's rows on mongomock and on SQLite; they must agree."""
    plan = reg.plan_query(gql, params, ctx)
    assert plan["mode"] == "aggregate", plan
    (cmd,) = plan["commands"]
    on_mongo = [expand_dots(d) for d in run_pipeline(mongo, cmd["collection"], cmd["pipeline"])]
    (stmt,) = reg.dialect_translate("sqlite", cmd)["stmts"]
    cur = sqlite.execute(stmt["text"], [json.dumps(p) if isinstance(p, (list, dict)) else p
                                        for p in stmt["params"]])
    names = [d[0] for d in cur.description]
    on_sql = reg.restore_rows(stmt["rowShape"], [dict(zip(names, r)) for r in cur.fetchall()])
    assert on_sql == on_mongo
    return on_mongo


GROUPS = [
    # The highest pin per deck: a caller sees pins of its own cards only.
    ({"by": ["deckId"], "agg": {"top": {"$max": "pin"}}}, "deckId top",
     [{"deckId": "d1", "top": 1}, {"deckId": "d2", "top": 4}],
     [{"deckId": "d1", "top": 2}, {"deckId": "d2", "top": 4}]),
    ({"by": ["pin"], "agg": {"n": {"$count": "*"}}}, "pin n",
     [{"pin": 1, "n": 1}, {"pin": 4, "n": 1}],
     [{"pin": p, "n": 1} for p in (1, 2, 3, 4)]),
    # A key across a relation seen only on one's own cards.
    ({"by": ["deck.name"], "agg": {"n": {"$count": "*"}}}, "deck.name n",
     [{"deck": {"name": "one"}, "n": 1}, {"deck": {"name": "two"}, "n": 1}],
     [{"deck": {"name": "one"}, "n": 2}, {"deck": {"name": "two"}, "n": 2}]),
    ({"by": ["deckId"], "agg": {"n": {"$count": "*"}}}, "deckId n",
     [{"deckId": "d1", "n": 2}, {"deckId": "d2", "n": 2}],
     [{"deckId": "d1", "n": 2}, {"deckId": "d2", "n": 2}]),
]


@pytest.mark.parametrize("group, selection, as_user, as_boss", GROUPS)
def test_groups_over_creator_fields_take_the_callers_own_rows(reg, mongo, sqlite, group,
                                                              selection, as_user, as_boss):
    key = group["by"][0]
    gql = f"Card(group: $g, sort: $s) {{ {selection} }}"
    params = {"g": group, "s": {key: 1}}
    assert run_both(reg, mongo, sqlite, gql, params, USER) == as_user
    assert run_both(reg, mongo, sqlite, gql, params, BOSS) == as_boss


PREDICATES = [
    # A relation seen only on one's own decks selects among those alone, also inside `$or`.
    ({"mine": {"$exists": True}}, ["d1"], ["d1", "d2"]),
    ({"$or": [{"mine": {"$count": {"$gte": 2}}}, {"name": "none"}]}, ["d1"], ["d1", "d2"]),
    ({"$nor": [{"mine": {"$exists": True}}]}, ["d2"], []),
    # Filtering or aggregating the related rows by a creator field counts one's own rows only.
    ({"cards": {"$filter": {"pin": 2}, "$exists": True}}, [], ["d1"]),
    ({"cards": {"$sum": {"$of": "points", "$gte": 50}}}, [], ["d2"]),
    ({"cards": {"$filter": {"title": "b"}, "$exists": True}}, ["d1"], ["d1"]),
]


@pytest.mark.parametrize("condition, as_user, as_boss", PREDICATES)
def test_predicates_judge_creator_members_per_document(reg, mongo, sqlite, condition, as_user,
                                                       as_boss):
    gql = "Deck(condition: $c, sort: $s) { name }"
    params = {"c": condition, "s": {"_id": 1}}
    for ctx, expected in ((USER, as_user), (BOSS, as_boss)):
        assert [d["_id"] for d in run_both(reg, mongo, sqlite, gql, params, ctx)] == expected


def test_aggregate_columns_count_only_what_the_caller_sees(reg, mongo, sqlite):
    gql = "Deck(sort: $s) { name pointSum cardCount }"
    params = {"s": {"_id": 1}}
    values = lambda ctx: [(d["pointSum"], d["cardCount"])
                          for d in run_both(reg, mongo, sqlite, gql, params, ctx)]
    assert values(USER) == [(10, 2), (40, 2)]
    assert values(BOSS) == [(30, 2), (70, 2)]


def test_a_column_over_a_creator_relation_is_refused_unless_the_rows_are_ones_own(reg, mongo,
                                                                                   sqlite):
    with pytest.raises(RuntimeError, match='^ERR_PERMISSION:计算列 "mineCount" 聚合的关系 "mine"'):
        reg.plan_query("Deck { name mineCount }", {}, USER)
    assert [d["mineCount"] for d in run_both(reg, mongo, sqlite, "Deck(sort: $s) { name mineCount }",
                                             {"s": {"_id": 1}}, BOSS)] == [2, 2]
    # Boxes are read through the owner condition: every row is the caller's own.
    boxes = run_both(reg, mongo, sqlite, "Box(sort: $s) { name mineCount }", {"s": {"_id": 1}},
                     USER)
    assert [(d["_id"], d["mineCount"]) for d in boxes] == [("d1", 2)]


CONDITIONS = [
    ({"pin": 2}, [], ["c2"]),
    ({"$or": [{"pin": 2}, {"title": "d"}]}, ["c4"], ["c2", "c4"]),
    # Under a negation the joined test is false on other callers' cards whatever their pins: all
    # of them pass, so nothing about their pins shows.
    ({"$nor": [{"pin": {"$gte": 2}}]}, ["c1", "c2", "c3"], ["c1"]),
    ({"points": {"$gt": 15}, "title": {"$ne": "x"}}, ["c4"], ["c2", "c3", "c4"]),
]


@pytest.mark.parametrize("condition, as_user, as_boss", CONDITIONS)
def test_conditions_on_creator_fields_hold_on_the_callers_own_rows(reg, mongo, sqlite, condition,
                                                                   as_user, as_boss):
    gql = "Card(condition: $c, sort: $s, skip: $k) { title }"
    params = {"c": condition, "s": {"_id": 1}, "k": 0}
    for ctx, expected in ((USER, as_user), (BOSS, as_boss)):
        assert [d["_id"] for d in run_both(reg, mongo, sqlite, gql, params, ctx)] == expected
    # The host's parameters are left as written.
    assert params["c"] == condition


def test_every_other_road_of_a_condition_holds_on_own_rows_too(reg, mongo):
    expr = {"$expr": {"$gt": ["$points", 15]}}
    plan = reg.plan_query("Card(condition: $c) { title }", {"c": expr}, USER)
    assert [d["_id"] for d in mongo.cards.find(plan["commands"][0]["filter"])] == ["c4"]
    # Selected relations, pass-through stages and counts.
    plan = reg.plan_query("Deck(sort: $s) { name cards(condition: $c) { title } }",
                          {"s": {"_id": 1}, "c": {"pin": {"$gte": 2}}}, USER)
    (cmd,) = plan["commands"]
    docs = run_pipeline(mongo, cmd["collection"], cmd["pipeline"])
    assert [[c["_id"] for c in d["cards"]] for d in docs] == [[], ["c4"]]
    plan = reg.plan_query("Card(pipeline: $p) { title }", {"p": [{"$match": {"pin": 2}}]}, USER)
    (cmd,) = plan["commands"]
    assert run_pipeline(mongo, cmd["collection"], cmd["pipeline"]) == []
    count = reg.plan_count("Card", {"pin": 2}, USER)
    assert mongo.cards.count_documents(count["filter"]) == 0
    listed = reg.plan_query_with_count("Card(condition: $c) { title }", {"c": {"pin": 2}}, USER)
    assert mongo.cards.count_documents(listed["countCommand"]["filter"]) == 0
    assert mongo.cards.count_documents(reg.plan_count("Card", {"pin": 2}, BOSS)["filter"]) == 1


@pytest.mark.parametrize("gql, params", [
    ("Card(sort: $s) { title }", {"s": {"pin": 1}}),
    ("Deck { cards(sort: $s) { title } }", {"s": {"points": -1}}),
    ("Card(pipeline: $p) { title }", {"p": [{"$sort": {"pin": 1}}]}),
])
def test_sorting_by_a_creator_field_is_refused(reg, gql, params):
    with pytest.raises(RuntimeError, match='^ERR_PERMISSION:排序键 "(pin|points)" 仅在本人创建'):
        reg.plan_query(gql, params, USER)
    reg.plan_query(gql, params, BOSS)
