"""A relation predicate tests the rows of a related model from the root condition. Inside a
relation's own condition the lookup would test it as a stored key that no document holds: refused
at planning, pointing to the root condition, where the same predicate is served on both stores."""

import pytest

import quillet_py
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


def named(place, key, relation="book"):
    return (f'关系 "loans" 的 condition 在 {place} 中以 "{key}" 引用了模型 "Loan" 的关系 '
            f'"{relation}"：关系的 condition 只比较关联文档自身的字段，不支持关系聚合谓词或跨关系路径'
            "（拒绝静默按存储键比较）；请把关系谓词写在根查询的 condition 中")


# Tests of a key no stored related document holds, under the operators that read field names.
NAMED_INSIDE = {
    "$type of $$ROOT": ({"$expr": {"$ne": [{"$type": "$$ROOT.book"}, "missing"]}},
                        named("$expr", "$$ROOT.book")),
    "path across the relation": ({"$expr": {"$eq": ["$book.title", "Dune"]}},
                                 named("$expr", "$book.title")),
    "$$CURRENT": ({"$expr": {"$eq": ["$$CURRENT.book", None]}}, named("$expr", "$$CURRENT.book")),
    "deep in an expression": (
        {"$expr": {"$and": [{"$eq": ["$who", "ann"]},
                            {"$gt": [{"$size": {"$ifNull": ["$book", []]}}, 0]}]}},
        named("$expr", "$book")),
    "$getField": ({"$expr": {"$eq": [{"$getField": "book"}, None]}},
                  named("$expr 的 $getField", "book")),
    "$getField of $$ROOT": (
        {"$expr": {"$eq": [{"$getField": {"field": "book", "input": "$$ROOT"}}, None]}},
        named("$expr 的 $getField", "book")),
    "$expr inside $or": ({"$or": [{"who": "ann"}, {"$expr": {"$eq": ["$book", None]}}]},
                         named("$expr", "$book")),
    # A variable bound to the whole document reads its keys as "$$ROOT" does.
    "$let of $$ROOT": (
        {"$expr": {"$let": {"vars": {"d": "$$ROOT"},
                            "in": {"$ne": [{"$type": "$$d.book"}, "missing"]}}}},
        named("$expr", "$$d.book")),
    "$let of a $let": (
        {"$expr": {"$let": {"vars": {"d": "$$CURRENT"}, "in": {"$let": {
            "vars": {"e": {"$mergeObjects": ["$$d", {}]}},
            "in": {"$eq": [{"$getField": {"field": "book", "input": "$$e"}}, None]}}}}}},
        named("$expr 的 $getField", "book")),
    "$map over [$$ROOT]": (
        {"$expr": {"$anyElementTrue": [{"$map": {"input": ["$$ROOT"], "as": "doc",
                                                 "in": {"$eq": ["$$doc.book.title", "Dune"]}}}]}},
        named("$expr", "$$doc.book.title")),
    "$filter of this": (
        {"$expr": {"$gt": [{"$size": {"$filter": {"input": ["$$ROOT"],
                                                  "cond": "$$this.book"}}}, 0]}},
        named("$expr", "$$this.book")),
    "$reduce from $$ROOT": (
        {"$expr": {"$eq": [{"$reduce": {"input": [1], "initialValue": "$$ROOT",
                                        "in": "$$value.book"}}, None]}},
        named("$expr", "$$value.book")),
    "required": ({"$jsonSchema": {"required": ["book"]}}, named("$jsonSchema 的 required", "book")),
    "properties": ({"$jsonSchema": {"properties": {"book": {"bsonType": "object"}}}},
                   named("$jsonSchema 的 properties", "book")),
    "dependencies": ({"$jsonSchema": {"dependencies": {"who": ["book"]}}},
                     named("$jsonSchema 的 dependencies", "book")),
    "under not and anyOf": (
        {"$jsonSchema": {"anyOf": [{"required": ["who"]}, {"not": {"required": ["book"]}}]}},
        named("$jsonSchema 的 required", "book")),
    "under allOf in $and": ({"$and": [{"$jsonSchema": {"allOf": [{"required": ["book"]}]}}]},
                            named("$jsonSchema 的 required", "book")),
}

CALLERS = {"no context": None, "system": quillet_py.system_context(),
           "member": {"role": "member", "userId": "u1"}}


# A limited caller's read refuses a dependency before the pipeline is built.
READ_REFUSED = {"dependencies": "ERR_PERMISSION:条件的 $jsonSchema 不支持 dependencies"
                                "（受限调用方只能按名称引用可读字段）"}


@pytest.mark.parametrize("caller", CALLERS)
@pytest.mark.parametrize("name", NAMED_INSIDE)
def test_a_relation_named_inside_expr_or_json_schema_is_refused(caller, name):
    condition, message = NAMED_INSIDE[name]
    reg = make_registry(MODELS)
    for plan in (reg.plan_query, reg.build_pipeline):
        with pytest.raises(RuntimeError) as e:
            plan("Book { title loans(condition: $c) { who } }", {"c": condition}, CALLERS[caller])
        limited_read = caller == "member" and plan == reg.plan_query
        assert str(e.value) == (READ_REFUSED.get(name, message) if limited_read else message)


# What these operators say about the related document's own fields, and about nothing named.
OWN_FIELDS = {
    "a field bearing a relation name": {"$expr": {"$eq": ["$shelf", "b2"]}},
    "a literal text": {"$expr": {"$ne": [{"$literal": "$book"}, "$who"]}},
    "the whole document": {"$expr": {"$eq": [{"$type": "$$ROOT"}, "object"]}},
    # Variables bound to other values than the document: a field's value, a path below the
    # document, the document's name rebound in an inner scope.
    "variables of other values": {"$expr": {"$and": [
        {"$let": {"vars": {"d": "$$ROOT.who"}, "in": {"$eq": ["$$d.book", None]}}},
        {"$anyElementTrue": [{"$map": {"input": ["$who"], "in": {"$eq": ["$$this.book", 1]}}}]},
        {"$let": {"vars": {"d": "$$ROOT"},
                  "in": {"$let": {"vars": {"d": "$who"}, "in": {"$eq": ["$$d.book", 1]}}}}},
    ]}},
    "a document schema of own fields": {"$jsonSchema": {"required": ["who"],
                                                        "properties": {"shelf": {}}}},
}


@pytest.mark.parametrize("condition", OWN_FIELDS.values(), ids=OWN_FIELDS)
def test_expressions_of_own_fields_stay_planned(condition):
    reg = make_registry(MODELS)
    pipeline = reg.build_pipeline("Book { title loans(condition: $c) { who } }",
                                  {"c": condition})["pipeline"]
    assert pipeline[0]["$lookup"]["pipeline"][0] == {"$match": {"$and": [
        {"$expr": {"$eq": ["$bookId", "$$rel__id"]}}, condition]}}

