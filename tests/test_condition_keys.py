"""Keys with control characters. MongoDB takes no name holding NUL, so a condition key holding one
is refused while planning, on every road that takes a condition, with the key shown escaped. Other
control characters in a path into an `object` field give MongoDB's answer where the SQL engines
can address them alike, and are refused on all three where they cannot: no engine answers
otherwise (see differential.py)."""

import pytest

import quillet_py
from differential import aggregate, case, find, make_registry, run_case

KEY = "meta.a\x00b"
MESSAGE = '条件的键 "meta.a\\u0000b" 含 NUL 字符：MongoDB 不接受含 NUL 的字段名，拒绝处理该条件'

NOTE = {
    "name": "Note",
    "collection": "notes",
    "timestamps": False,
    "fields": {"title": "string", "meta": "object", "ownerId": "string"},
    "relations": {"owner": {"model": "Person", "type": "one", "localField": "ownerId",
                            "foreignField": "_id"}},
}
PERSON = {"name": "Person", "collection": "people", "timestamps": False,
          "fields": {"name": "string", "meta": "object"},
          "relations": {"notes": {"model": "Note", "foreignField": "ownerId"}}}
MODELS = [NOTE, PERSON]
SYSTEM = quillet_py.system_context()
BAD = {KEY: 1}

ROADS = {
    "plan_query condition": lambda r: r.plan_query("Note(condition: $c) { title }", {"c": BAD},
                                                  SYSTEM),
    "inside an $or": lambda r: r.plan_query("Note(condition: $c) { title }",
                                            {"c": {"$or": [{"title": "x"}, BAD]}}, SYSTEM),
    "as an operator": lambda r: r.plan_query("Note(condition: $c) { title }",
                                             {"c": {"title": {"$e\x00q": 1}}}, SYSTEM),
    "in an embedded document": lambda r: r.plan_query("Note(condition: $c) { title }",
                                                      {"c": {"meta": {"a\x00b": 1}}}, SYSTEM),
    "relation condition": lambda r: r.plan_query("Person { name notes(condition: $c) { title } }",
                                                 {"c": BAD}, SYSTEM),
    "relation predicate": lambda r: r.plan_query("Person(condition: $c) { name }",
                                                 {"c": {"notes": BAD}}, SYSTEM),
    "group having": lambda r: r.plan_query(
        "Note(group: $g, having: $h) { title n }",
        {"g": {"by": ["title"], "agg": {"n": {"$count": "*"}}}, "h": {"n\x00": 1}}, SYSTEM),
    "host pipeline $match": lambda r: r.plan_query("Note(pipeline: $p) { title }",
                                                   {"p": [{"$match": BAD}]}, SYSTEM),
    "host pipeline stage name": lambda r: r.plan_query("Note(pipeline: $p) { title }",
                                                       {"p": [{"$ma\x00tch": {}}]}, SYSTEM),
    "plan_query_one": lambda r: r.plan_query_one("Note(condition: $c) { title }", {"c": BAD},
                                                 SYSTEM),
    "plan_query_with_count": lambda r: r.plan_query_with_count(
        "Note(condition: $c) { title }", {"c": BAD}, SYSTEM),
    "plan_count": lambda r: r.plan_count("Note", BAD, SYSTEM),
    "plan_exists": lambda r: r.plan_exists("Note", BAD),
    "plan_update": lambda r: r.plan_update("Note", BAD, {"title": "t"}, None, 1, SYSTEM),
    "plan_update_many": lambda r: r.plan_update_many("Note", BAD, {"title": "t"}, 1, SYSTEM),
    "plan_upsert": lambda r: r.plan_upsert("Note", {"_id": "n9", **BAD}, {"title": "t"}, None, 1,
                                           "n9", SYSTEM),
    "plan_remove": lambda r: r.plan_remove("Note", BAD, SYSTEM),
    "build_pipeline": lambda r: r.build_pipeline("Note(condition: $c) { title }", {"c": BAD}),
    "plan_federated": lambda r: r.plan_federated("Note(condition: $c) { title }", {"c": BAD},
                                                 SYSTEM),
}


@pytest.mark.parametrize("road", ROADS)
def test_a_key_holding_nul_is_refused_while_planning(road):
    reg = make_registry(MODELS)
    with pytest.raises(RuntimeError) as e:
        ROADS[road](reg)
    assert "含 NUL 字符：MongoDB 不接受含 NUL 的字段名" in str(e.value)


def test_the_message_names_the_key_escaped():
    reg = make_registry(MODELS)
    with pytest.raises(RuntimeError) as e:
        reg.plan_count("Note", BAD, SYSTEM)
    assert str(e.value) == MESSAGE


@pytest.mark.parametrize("backend", ["sqlite", "postgres", "mysql"])
@pytest.mark.parametrize("kind", ["find", "countDocuments", "deleteMany"])
def test_a_command_with_such_a_key_is_refused_by_the_translation(backend, kind):
    reg = make_registry(MODELS)
    cmd = {"kind": kind, "collection": "notes", "source": "default", "namespace": None,
           "filter": {"title": "x", "$or": [BAD]}}
    with pytest.raises(RuntimeError) as e:
        reg.dialect_translate(backend, cmd)
    assert str(e.value) == MESSAGE


DOCS = {
    "Note": [
        {"_id": "n1", "title": "lf", "meta": {"a\nb": 1}},
        {"_id": "n2", "title": "tab", "meta": {"a\tb": 2, "plain": 1}},
        {"_id": "n3", "title": "none", "meta": {"ab": 3}},
        {"_id": "n4", "title": "no meta"},
    ],
    "Person": [],
}


def notes(name, filter, **kw):
    return case(name, find("notes", filter, {"_id": 1}), **kw)


CONTROL = "控制字符"
CASES = [
    # The reproducer: one engine found nothing, one matched, one refused.
    notes("line feed key exists", {"meta.a\nb": {"$exists": True}}, expect="refused",
          message=CONTROL),
    notes("line feed key equals", {"meta.a\nb": 1}, expect="refused", message=CONTROL),
    notes("tab key below an or", {"$or": [{"meta.a\tb": 2}, {"title": "none"}]},
          expect="refused", message=CONTROL),
    case("escape key in a sort",
         aggregate("notes", {"$sort": {"meta.a\x1bb": 1}}, {"$project": {"_id": 1}}),
         expect="refused", message="$sort"),
    case("projection of a control key", find("notes", {}, {"_id": 1, "meta.a\nb": 1}),
         expect="refused", message=CONTROL),
    # Keys without control characters are addressed alike everywhere.
    notes("plain key beside them", {"meta.plain": {"$exists": True}}),
    notes("key with a blank", {"meta.a b": {"$exists": False}}),
]


@pytest.mark.parametrize("c", CASES)
def test_control_characters_in_a_path_answer_alike_or_are_refused(request, engine_name, c):
    run_case(request, c, engine_name, MODELS, DOCS)
