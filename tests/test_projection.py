"""Projections of ordinary queries (the `projection` of Registry.build_pipeline): selected plain and
dotted fields, parent over child, computed-column dependencies, aggregate columns, relation
names, readability under a context, and the two mends: no key beside one of its dotted children,
and `createdBy` for models whose member read rules name "creator". The pass-through projection
has no Python surface of its own; core/tests/test_projection.cpp covers it."""

import pytest

import quillet_py

HR = {"role": "hr", "userId": "u1"}
CLERK = {"role": "clerk", "userId": "u1"}

COURSE_FIELDS = {
    "title": "string",
    "price": "int",
    "notes": "string",
    "salary": {"type": "object", "read": ["hr"]},
    "address": {"type": "object", "fields": {"city": "string", "zip": "string"}},
}


def registry(computes=None, fields=None, relations=None, rbac=None):
    reg = quillet_py.Registry()
    reg.register({
        "name": "Course",
        "timestamps": False,
        "fields": COURSE_FIELDS if fields is None else fields,
        "relations": {"lessons": {"model": "Lesson", "foreignField": "courseId"}}
        if relations is None else relations,
        "computes": computes or {},
    })
    reg.register({"name": "Lesson", "timestamps": False,
                  "fields": {"title": "string", "courseId": "string"}})
    if rbac:
        reg.set_rbac(rbac)
    return reg


def projection(reg, gql, ctx=None):
    return reg.build_pipeline(gql, None, ctx)["projection"]


# ---- steps 1 to 6: the selected fields ----------------------------------------------------------


@pytest.mark.parametrize(
    "gql, extra",
    [
        ("Course", {}),
        ("Course { lessons { title } }", {"lessons": 1}),
        ("Course { total lessons { title } }", {"total": 1, "lessons": 1}),
        # A relation written as a plain field, undeclared names and a path under a computed
        # column include nothing.
        ("Course { lessons }", {}),
        ("Course { ghost nope.x }", {}),
        ("Course { total.net }", {}),
    ],
)
def test_selection_without_an_included_field_reads_id_and_what_columns_need(gql, extra):
    # Never the whole document: `_id`, the dependency of label, and what the pipeline writes.
    reg = registry({"total": {"agg": {"$count": "lessons"}},
                    "label": {"fn": True, "depends": ["title"]}})
    assert projection(reg, gql) == {"_id": 1, "title": 1, **extra}


def test_two_declared_fields():
    assert projection(registry(), "Course { price title }") == {"_id": 1, "title": 1, "price": 1}


def test_duplicates_and_undeclared_names_are_ignored():
    assert projection(registry(), "Course { title ghost title }") == {"_id": 1, "title": 1}


def test_dotted_path_under_a_declared_head_is_included_as_written():
    assert projection(registry(), "Course { address.city }") == {"_id": 1, "address.city": 1}
    assert projection(registry(), "Course { title ghost.city }") == {"_id": 1, "title": 1}


def test_dotted_path_needs_declared_fields():
    assert projection(registry(fields={}), "Course { address.city }") == {"_id": 1}


@pytest.mark.parametrize("gql", ["Course { address.city address }",
                                 "Course { address address.city }",
                                 "Course { address.zip address address.city }"])
def test_parent_over_child_in_either_order(gql):
    assert projection(registry(), gql) == {"_id": 1, "address": 1}


def test_computed_column_name_that_is_also_a_declared_field_is_passed_over():
    reg = registry({"title": {"fn": True, "depends": ["price"]}})
    assert projection(reg, "Course { title notes }") == {"_id": 1, "notes": 1, "price": 1}


# ---- step 7: dependencies ---------------------------------------------------------------------


def test_sync_and_async_dependencies_are_added_whether_selected_or_not():
    reg = registry({"label": {"fn": True, "depends": ["title"]},
                    "summary": {"asyncFn": True, "depends": ["notes"]}})
    assert projection(reg, "Course { price }") == {"_id": 1, "price": 1, "title": 1, "notes": 1}


def test_dependencies_of_plain_and_aggregate_columns_are_not_added():
    reg = registry({"plain": {"depends": ["title"]},
                    "total": {"agg": {"$count": "lessons"}, "depends": ["notes"]}})
    assert projection(reg, "Course { price }") == {"_id": 1, "price": 1}


def test_brace_form_dependency_adds_its_relation_and_plain_ones_stay_as_written():
    reg = registry({"label": {"fn": True,
                              "depends": ["lessons { title }", " \u3000{ x }", " price "]}})
    assert projection(reg, "Course { title }") == {
        "_id": 1, "title": 1, "lessons": 1, " price ": 1}


def test_brace_form_key_is_trimmed_of_unicode_white_space():
    reg = registry({"label": {"fn": True, "depends": ["\u3000lessons\u00a0{ title }"]}})
    assert projection(reg, "Course { title }") == {"_id": 1, "title": 1, "lessons": 1}


@pytest.mark.parametrize(
    "gql, expected",
    [
        # Narrowed by the dotted selection: the dependency does not widen it again.
        ("Course { address.city }", {"address.city": 1}),
        ("Course { title }", {"title": 1, "address": 1}),
        ("Course { address }", {"address": 1}),
    ],
)
def test_dependency_on_a_dotted_head(gql, expected):
    reg = registry({"where": {"fn": True, "depends": ["address"]}})
    assert projection(reg, gql) == {"_id": 1, **expected}


# ---- steps 8 and 9: aggregate columns and relations ---------------------------------------------


def test_selected_aggregate_column_adds_its_name_a_sync_one_only_its_dependencies():
    reg = registry({"total": {"agg": {"$count": "lessons"}},
                    "label": {"fn": True, "depends": ["notes"]}})
    assert projection(reg, "Course { title total label }") == {
        "_id": 1, "title": 1, "total": 1, "notes": 1}


def test_dotted_selection_of_an_aggregate_column_adds_nothing():
    reg = registry({"total": {"agg": {"$count": "lessons"}}})
    assert projection(reg, "Course { title total.net }") == {"_id": 1, "title": 1}


def test_selected_relations_are_added():
    assert projection(registry(), "Course { title lessons { title } }") == {
        "_id": 1, "title": 1, "lessons": 1}


# ---- mend: no key beside one of its dotted children -------------------------------------------


def test_dependency_under_a_selected_field_is_covered_by_it():
    reg = registry({"city": {"fn": True, "depends": ["address.city", "lessons.title"]}})
    assert projection(reg, "Course { address lessons { title } }") == {
        "_id": 1, "address": 1, "lessons": 1}


def test_deeper_dotted_dependencies_are_covered_by_any_prefix():
    reg = registry({"c": {"fn": True, "depends": ["address.city.name", "notes.x"]}})
    assert projection(reg, "Course { address.city notes }") == {
        "_id": 1, "address.city": 1, "notes": 1}


# ---- step 10: readability -----------------------------------------------------------------------


def test_unreadable_declared_field_is_removed_other_keys_stay():
    reg = registry({"total": {"agg": {"$count": "lessons"}}})
    gql = "Course { title salary salary.grade total lessons { title } }"
    # salary.grade is passed over because salary itself is selected, and salary is unreadable.
    assert projection(reg, gql, CLERK) == {"_id": 1, "title": 1, "total": 1, "lessons": 1}
    # A path is judged by its head: the command never fetches what the caller may not read.
    assert projection(reg, "Course { title salary.grade }", CLERK) == {"_id": 1, "title": 1}
    assert projection(reg, gql, HR) == {"_id": 1, "title": 1, "salary": 1, "total": 1,
                                        "lessons": 1}


def test_without_context_nothing_is_removed():
    assert projection(registry(), "Course { title salary }") == {"_id": 1, "title": 1, "salary": 1}


def test_rbac_read_fields_narrow_the_projection():
    rbac = {"grants": [{"role": "clerk", "model": "Course", "actions": ["read"],
                        "readFields": ["title"]}]}
    reg = registry(rbac=rbac)
    assert projection(reg, "Course { title price address.city }", CLERK) == {"_id": 1, "title": 1}


def test_declared_id_stays():
    # `_id` takes no rules (refused at registration): every read returns it.
    fields = {"_id": {"type": "string"}, "title": "string"}
    reg = registry(fields=fields, relations={})
    assert projection(reg, "Course { _id title }", CLERK) == {"_id": 1, "title": 1}


def test_model_without_declared_fields_reads_id_only():
    reg = registry(fields={}, relations={})
    assert projection(reg, "Course { title }", CLERK) == {"_id": 1}


# ---- mend: createdBy for creator rules on members -----------------------------------------------


@pytest.mark.parametrize(
    "where",
    ["field", "relation", "compute"],
)
def test_created_by_is_added_when_a_member_read_rule_names_creator(where):
    fields = dict(COURSE_FIELDS)
    relations = {"lessons": {"model": "Lesson", "foreignField": "courseId"}}
    computes = {}
    if where == "field":
        fields["notes"] = {"type": "string", "read": ["creator"]}
    elif where == "relation":
        relations["lessons"]["read"] = ["hr", "creator"]
    else:
        computes["k"] = {"fn": True, "read": ["creator"]}
    reg = registry(computes, fields, relations)
    # The clerk reads the member on its own documents only: the trim needs each one's creator.
    assert projection(reg, "Course { title }", CLERK) == {"_id": 1, "title": 1, "createdBy": 1}
    # Without a context nothing is judged per document, and the stamp is not fetched.
    assert projection(reg, "Course { title }") == {"_id": 1, "title": 1}
    # It survives readability, also when createdBy is a declared field the caller may not read.
    fields["createdBy"] = {"type": "string", "read": ["hr"]}
    reg = registry(computes, fields, relations)
    assert projection(reg, "Course { title }", CLERK) == {"_id": 1, "title": 1, "createdBy": 1}


def test_created_by_is_added_without_selected_fields_but_not_for_model_level_creator():
    fields = dict(COURSE_FIELDS, notes={"type": "string", "read": ["creator"]})
    assert projection(registry(fields=fields), "Course { lessons { title } }", CLERK) == {
        "_id": 1, "lessons": 1, "createdBy": 1}
    reg = quillet_py.Registry()
    reg.register({"name": "Own", "timestamps": False, "read": ["creator"],
                  "fields": {"title": "string"}})
    assert projection(reg, "Own { title }") == {"_id": 1, "title": 1}
