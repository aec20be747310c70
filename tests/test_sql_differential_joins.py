"""Array and object fields of joined models come back as on the root: through many and one
relations, nested relations and paged (windowed) relations, with their values, empty arrays and
objects, nulls and missing keys told apart."""

import pytest

from differential import case, run_case

OWNER = {
    "name": "Owner",
    "collection": "owners",
    "timestamps": False,
    "fields": {"name": "string", "tags": "array"},
    "relations": {
        "pets": {"model": "Pet", "foreignField": "ownerId"},
        "card": {"model": "Card", "type": "one", "foreignField": "ownerId"},
    },
}
PET = {
    "name": "Pet",
    "collection": "pets",
    "timestamps": False,
    "fields": {"ownerId": "string", "name": "string", "tags": "array", "info": "object",
               "rank": "int"},
    "relations": {"toys": {"model": "Toy", "foreignField": "petId"}},
}
TOY = {"name": "Toy", "collection": "toys", "timestamps": False,
       "fields": {"petId": "string", "colors": "array", "spec": "object"}}
CARD = {"name": "Card", "collection": "cards", "timestamps": False,
        "fields": {"ownerId": "string", "data": "object", "list": "array"}}
MODELS = [OWNER, PET, TOY, CARD]

DOCS = {
    "Owner": [{"_id": "o1", "name": "Ann", "tags": ["x"]}, {"_id": "o2", "name": "Bo"},
              {"_id": "o3", "name": "Cy", "tags": []}],
    "Pet": [
        {"_id": "p1", "ownerId": "o1", "name": "rex", "rank": 1, "tags": ["dog", "big"],
         "info": {"age": 3, "vet": {"name": "V", "ok": True}, "shots": [1, 2]}},
        {"_id": "p2", "ownerId": "o1", "name": "tom", "rank": 2, "tags": [], "info": {}},
        {"_id": "p3", "ownerId": "o2", "name": "kit", "rank": 1, "tags": None, "info": None},
        {"_id": "p4", "ownerId": "o2", "name": "bat", "rank": 2},
        {"_id": "p5", "ownerId": "o1", "name": "eel", "rank": 3,
         "tags": [{"k": "v"}, [1]], "info": {"s": "t", "n": None}},
    ],
    "Toy": [
        {"_id": "t1", "petId": "p1", "colors": ["red"], "spec": {"w": 1.5}},
        {"_id": "t2", "petId": "p1", "colors": []},
        {"_id": "t3", "petId": "p3", "spec": None},
    ],
    "Card": [
        {"_id": "c1", "ownerId": "o1", "data": {"no": 7, "list": ["a"]}, "list": [1, 2]},
        {"_id": "c2", "ownerId": "o2", "data": None},
    ],
}

S = {"_id": 1}

CASES = [
    case("many relation", "Owner(sort: $s) { name tags pets { name tags info } }",
         params={"s": S}),
    case("one relation", "Owner(sort: $s) { name card { data list } }", params={"s": S}),
    case("nested relations", "Owner(sort: $s) { name pets { name info toys { colors spec } } }",
         params={"s": S}),
    case("one and many together",
         "Owner(sort: $s) { name card { list } pets { tags } }", params={"s": S}),
    case("paged relation", "Owner(sort: $s) { name pets(sort: $ps, limit: $l) { name tags } }",
         params={"s": S, "ps": {"rank": -1}, "l": 2}, nested_order=True),
    case("sorted relation", "Owner(sort: $s) { name pets(sort: $ps) { info } }",
         params={"s": S, "ps": {"rank": 1}}, nested_order=True),
    case("relation of a relation's one side",
         "Pet(sort: $s) { name toys { colors } }", params={"s": S}),
    case("related fields only", "Owner(sort: $s) { name pets { tags } }", params={"s": S}),
    case("dotted path into a related object", "Owner(sort: $s) { name pets { name info.age } }",
         params={"s": S}, expect="refused", message="内的点号路径"),
]


@pytest.mark.parametrize("c", CASES)
def test_joined_json_fields_come_back(request, engine_name, c):
    run_case(request, c, engine_name, MODELS, DOCS)
