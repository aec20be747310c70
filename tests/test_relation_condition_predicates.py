"""A relation predicate tests the rows of a related model from the root condition. Inside a
relation's own condition the lookup would test it as a stored key that no document holds: refused
at planning, pointing to the root condition, where the same predicate is served on both stores."""

import pytest

from differential import case, make_registry, run_case

BOOK = {"name": "Book", "collection": "books", "timestamps": False,
        "fields": {"title": "string"},
        "relations": {"loans": {"model": "Loan", "foreignField": "bookId"}}}
LOAN = {"name": "Loan", "collection": "loans", "timestamps": False,
        "fields": {"bookId": "string", "who": "string",
                   # A field bearing a relation's name is a field.
                   "shelf": "string"},
        "relations": {
            "book": {"model": "Book", "type": "one", "localField": "bookId",
                     "foreignField": "_id"},
            "shelf": {"model": "Book", "type": "one", "localField": "shelf",
                      "foreignField": "_id"}}}
MODELS = [BOOK, LOAN]
DOCS = {"Book": [{"_id": "b1", "title": "Dune"}, {"_id": "b2", "title": "Emma"}],
        "Loan": [{"_id": "l1", "bookId": "b1", "who": "ann", "shelf": "b1"},
                 {"_id": "l2", "bookId": "b1", "who": "bo", "shelf": "b2"},
                 {"_id": "l3", "bookId": "b2", "who": "cy", "shelf": "b2"}]}

PREDICATES = {
    "plain filter": {"book": {"title": "Dune"}},
    "count": {"book": {"$count": {"$gte": 1}}},
    "exists": {"book": {"$exists": True}},
    "inside or": {"$or": [{"who": "ann"}, {"book": {"title": "Dune"}}]},
    "negated": {"$not": {"book": {"title": "Dune"}}},
}


@pytest.mark.parametrize("condition", [
    *PREDICATES.values(),
    {"book.title": "Dune"},
], ids=[*PREDICATES, "path across the relation"])
def test_a_predicate_in_a_relation_condition_is_refused(condition):
    reg = make_registry(MODELS)
    with pytest.raises(RuntimeError) as e:
        reg.plan_query("Book { title loans(condition: $c) { who } }", {"c": condition})
    message = str(e.value)
    assert message.startswith('关系 "loans" 的 condition 键 "book')
    assert '引用了模型 "Loan" 的关系' in message
    assert "请把关系谓词写在根查询的 condition 中" in message


def test_a_field_bearing_a_relation_name_stays_a_field_condition():
    reg = make_registry(MODELS)
    assert reg.plan_query("Book { title loans(condition: $c) { who } }",
                          {"c": {"shelf": "b2"}})["commands"]


ROOT_CASES = [
    case(f"root {name}", "Loan(condition: $c, sort: $s) { who }",
         params={"c": c, "s": {"_id": 1}})
    for name, c in PREDICATES.items()
] + [
    case("relation condition on a same-named field",
         "Book(sort: $s) { title loans(condition: $c) { who } }",
         params={"c": {"shelf": "b2"}, "s": {"_id": 1}}),
]


@pytest.mark.parametrize("c", ROOT_CASES)
def test_the_root_condition_serves_the_predicate(request, c):
    run_case(request, c, "sqlite", MODELS, DOCS)
