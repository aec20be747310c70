"""Related documents whose members a caller reads only through a "creator" rule are judged one by
one by their own `createdBy`: the SQL joins select the stamp as the lookups project it, so a
caller gets the member on the related documents it created and nowhere else, on every engine as
on the document store (one and many relations, nested and paged relations, two-phase reads)."""

import pytest

from differential import (SqlRun, case, finish_read, load, make_registry, run_case, run_plan,
                          sql_command)

PATIENT = {
    "name": "Patient", "collection": "patients", "timestamps": False,
    "fields": {"name": "string", "ssn": {"type": "string", "read": ["admin", "creator"]}},
    "relations": {"visits": {"model": "Visit", "foreignField": "patientId"}},
}
VISIT = {
    "name": "Visit", "collection": "visits", "timestamps": False,
    "fields": {"patientId": "string", "day": "int",
               "diagnosis": {"type": "string", "read": ["admin", "creator"]}},
    "relations": {
        "patient": {"model": "Patient", "type": "one", "localField": "patientId",
                    "foreignField": "_id"},
        # The notes of a visit are shown on the visits the caller created.
        "notes": {"model": "Note", "foreignField": "visitId", "read": ["admin", "creator"]},
    },
}
NOTE = {"name": "Note", "collection": "notes", "timestamps": False,
        "fields": {"visitId": "string", "text": "string"}}
MODELS = [PATIENT, VISIT, NOTE]

DOCS = {
    "Patient": [{"_id": "p1", "name": "Ann", "ssn": "111", "createdBy": "u1"},
                {"_id": "p2", "name": "Bo", "ssn": "222", "createdBy": "u2"},
                {"_id": "p3", "name": "Cy", "ssn": "333"}],
    "Visit": [
        {"_id": "v1", "patientId": "p1", "day": 1, "diagnosis": "flu", "createdBy": "u1"},
        {"_id": "v2", "patientId": "p1", "day": 2, "diagnosis": "cold", "createdBy": "u2"},
        {"_id": "v3", "patientId": "p2", "day": 3, "diagnosis": "gout", "createdBy": "u1"},
        {"_id": "v4", "patientId": "p3", "day": 4, "diagnosis": "none"},
    ],
    "Note": [{"_id": "n1", "visitId": "v1", "text": "rest"},
             {"_id": "n2", "visitId": "v2", "text": "tea"}],
}

INTERN = {"role": "intern", "userId": "u1"}
ADMIN = {"role": "admin", "userId": "a1"}
S = {"_id": 1}

CASES = [
    case("many relation", "Patient(sort: $s) { name visits { day diagnosis } }",
         params={"s": S}, ctx=INTERN),
    case("one relation", "Visit(sort: $s) { day patient { name ssn } }",
         params={"s": S}, ctx=INTERN),
    case("relation judged by the related creator",
         "Patient(sort: $s) { name visits { day notes { text } } }", params={"s": S}, ctx=INTERN),
    case("nested relations", "Visit(sort: $s) { day patient { ssn visits { day diagnosis } } }",
         params={"s": S}, ctx=INTERN),
    case("paged relation",
         "Patient(sort: $s) { name visits(sort: $vs, limit: $l) { day diagnosis } }",
         params={"s": S, "vs": {"day": -1}, "l": 1}, ctx=INTERN, nested_order=True),
    case("two-phase read",
         "Patient(sort: $s, limit: $l) { name ssn visits { day diagnosis } }",
         params={"s": S, "l": 2}, ctx=INTERN),
    case("admin reads every related member",
         "Visit(sort: $s) { day patient { ssn } notes { text } }", params={"s": S}, ctx=ADMIN),
    case("no caller", "Patient(sort: $s) { name visits { diagnosis } }", params={"s": S}),
]


@pytest.mark.parametrize("c", CASES)
def test_creator_members_of_joined_documents(request, engine_name, c):
    run_case(request, c, engine_name, MODELS, DOCS)


def test_the_intern_sees_its_own_related_members_only():
    """The answers the cases compare, spelled out once on SQLite: v1 and v3 are the intern's
    visits, and p1 the intern's patient."""
    from engines import open_engine

    eng = open_engine("sqlite")
    try:
        load(eng, MODELS, DOCS)
        reg = make_registry(MODELS)

        def read(gql):
            plan = reg.plan_query(gql, {"s": S}, INTERN)
            docs = run_plan(lambda cmd: sql_command(eng, reg, cmd, SqlRun()), reg, plan)
            return finish_read(reg, plan, docs, INTERN)

        docs = read("Patient(sort: $s) { name visits { day diagnosis } }")
        assert {v["day"]: v.get("diagnosis") for d in docs for v in d["visits"]} == \
            {1: "flu", 2: None, 3: "gout", 4: None}
        docs = read("Visit(sort: $s) { day patient { ssn } }")
        assert [d["patient"].get("ssn") for d in docs] == ["111", "111", None, None]
    finally:
        eng.close()
