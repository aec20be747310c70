"""Aggregate computed columns through build_pipeline: one `$lookup` per selected column into its
temporary array and one `$addFields` turning the arrays into values, their place after paging,
their values on a small collection, and the read rights they need."""

import pytest

import quillet_py
from pipeline_support import new_db, run_pipeline

PERM = "ERR_PERMISSION:无访问权限"
GUEST = {"role": "guest", "userId": "u1"}
ADMIN = {"role": "admin", "userId": "u1"}

COURSE = {
    "name": "Course", "collection": "courses", "timestamps": False,
    "fields": {"_id": "string", "title": "string", "lessonIds": "array"},
    "relations": {
        "lessons": {"model": "Lesson", "foreignField": "courseId"},
        "picked": {"model": "Lesson", "localField": "lessonIds", "foreignField": "_id"},
        "hiddenRel": {"model": "Lesson", "foreignField": "courseId", "read": ["admin"]},
        "vaults": {"model": "Vault", "foreignField": "courseId"},
    },
    "computes": {
        "lessonCount": {"agg": {"$count": "lessons"}},
        "totalDuration": {"agg": {"$sum": "lessons.duration"}},
        "avgDuration": {"agg": {"$avg": "lessons.duration"}},
        "minDuration": {"agg": {"$min": "lessons.duration"}},
        "maxDuration": {"agg": {"$max": "lessons.duration"}},
        "pickedCount": {"agg": {"$count": "picked"}},
        "total": {"agg": {"$sum": "lessons.duration"}},
        "adminCount": {"agg": {"$count": "lessons"}, "read": ["admin"]},
        "hiddenCount": {"agg": {"$count": "hiddenRel"}},
        "secretSum": {"agg": {"$sum": "lessons.secret"}},
        "vaultCount": {"agg": {"$count": "vaults"}},
    },
}
LESSON = {"name": "Lesson", "collection": "lessons", "timestamps": False,
          "fields": {"_id": "string", "courseId": "string", "duration": "int",
                     "secret": {"type": "int", "read": ["admin"]}}}
VAULT = {"name": "Vault", "collection": "vaults", "timestamps": False, "read": ["admin"],
         "fields": {"courseId": "string"}}


def make_registry(lesson=LESSON):
    reg = quillet_py.Registry()
    for s in (COURSE, lesson, VAULT):
        reg.register(s)
    return reg


@pytest.fixture(scope="module")
def reg():
    return make_registry()


def stages(reg, selection, ctx=None, gql_params="", params=None):
    gql = f"Course{gql_params} {{ {selection} }}"
    return reg.build_pipeline(gql, params or {}, ctx)["pipeline"]


def refusal(reg, selection, ctx):
    with pytest.raises(RuntimeError) as e:
        stages(reg, selection, ctx)
    return str(e.value)


JOIN = {"$expr": {"$eq": ["$courseId", "$$aggv"]}}


def lookup(as_, match=JOIN, let=None):
    return {"$lookup": {"as": as_, "from": "lessons",
                        "let": {"aggv": let or {"$ifNull": ["$_id", None]}},
                        "pipeline": [{"$match": match}]}}


def rows(name):
    return {"$ifNull": ["$_" + name, []]}


def test_count_column_stages(reg):
    assert stages(reg, "title lessonCount") == [
        lookup("_lessonCount"),
        {"$addFields": {"lessonCount": {"$size": rows("lessonCount")}}},
    ]


@pytest.mark.parametrize("column, value", [
    ("totalDuration", {"$cond": [{"$eq": [{"$size": rows("totalDuration")}, 0]}, None,
                                 {"$sum": "$_totalDuration.duration"}]}),
    ("avgDuration", {"$avg": "$_avgDuration.duration"}),
    ("minDuration", {"$min": "$_minDuration.duration"}),
    ("maxDuration", {"$max": "$_maxDuration.duration"}),
])
def test_field_column_stages(reg, column, value):
    assert stages(reg, column) == [lookup("_" + column), {"$addFields": {column: value}}]


def test_columns_share_one_add_fields_stage_in_column_order(reg):
    got = stages(reg, "totalDuration lessonCount.x title")
    assert [s["$lookup"]["as"] for s in got[:-1]] == ["_lessonCount", "_totalDuration"]
    assert sorted(got[-1]["$addFields"]) == ["lessonCount", "totalDuration"]


@pytest.mark.parametrize("selection", ["title", "totals", "lessonCountX"])
def test_unselected_columns_give_no_stage(reg, selection):
    assert stages(reg, selection) == []


def test_columns_come_after_paging(reg):
    got = stages(reg, "lessonCount", gql_params="($sort: $s, $limit: $l)",
                 params={"s": {"title": 1}, "l": 5})
    assert [next(iter(s)) for s in got] == ["$sort", "$limit", "$lookup", "$addFields"]


def test_array_local_field_joins_with_in(reg):
    assert stages(reg, "pickedCount")[0] == {"$lookup": {
        "as": "_pickedCount", "from": "lessons",
        "let": {"aggv": {"$cond": [{"$isArray": "$lessonIds"}, "$lessonIds", []]}},
        "pipeline": [{"$match": {"$expr": {"$in": ["$_id", "$$aggv"]}}}]}}


def test_column_values_on_a_small_collection(reg):
    db = new_db()
    db.lessons.insert_many([
        {"_id": "l1", "courseId": "c1", "duration": 10},
        {"_id": "l2", "courseId": "c1", "duration": 30},
        {"_id": "l3", "courseId": "c2", "duration": 5},
    ])
    db.courses.insert_many([{"_id": "c1", "lessonIds": ["l1", "l3"]},
                            {"_id": "c2", "lessonIds": "l3"}, {"_id": "c3"}])
    got = run_pipeline(db, "courses", stages(
        reg, "lessonCount totalDuration avgDuration minDuration maxDuration pickedCount"))
    values = {c["_id"]: (c["lessonCount"], c["totalDuration"], c.get("avgDuration"),
                         c.get("minDuration"), c.get("maxDuration"), c["pickedCount"])
              for c in got}
    assert values == {
        "c1": (2, 40, 20.0, 10, 30, 2),
        "c2": (1, 5, 5.0, 5, 5, 0),  # a non-array local value joins nothing
        "c3": (0, None, None, None, None, 0),  # no related row: the sum is unknown, not 0
    }


def test_related_rows_are_limited_to_the_callers_own():
    reg = make_registry({**LESSON, "read": ["creator"]})
    assert stages(reg, "lessonCount", GUEST)[0] == lookup(
        "_lessonCount", {"$and": [JOIN, {"createdBy": "u1"}]})


# ---- read rights --------------------------------------------------------------------------------


@pytest.mark.parametrize("column", [
    "adminCount",  # the column's own rule
    "secretSum",   # aggregated field not readable: the column's value is made of it alone
])
def test_unreadable_column_is_passed_over(reg, column):
    assert stages(reg, column, GUEST) == []
    assert len(stages(reg, column, ADMIN)) == 2


@pytest.mark.parametrize("column", [
    "hiddenCount",  # relation not readable
    "vaultCount",   # target model not readable
])
def test_readable_column_over_unreadable_data_fails(reg, column):
    assert refusal(reg, column, GUEST) == PERM
    assert len(stages(reg, column, None)) == 2
    assert len(stages(reg, column, ADMIN)) == 2


def test_rbac_read_right_on_the_target_model():
    reg = make_registry()
    reg.set_rbac({"mode": "enforce", "roles": {"guest": {}},
                  "grants": [{"role": "guest", "model": "Course", "actions": ["read"]}]})
    assert refusal(reg, "lessonCount", GUEST) == "ERR_PERMISSION:RBAC:角色对 [Lesson] 无 [read] 权限"
