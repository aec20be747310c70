"""Schema definitions: what `register` accepts, coerces and refuses, with the exact messages and
the order in which the first failure is chosen. The normalised records themselves are checked in
core/tests/test_schema.cpp, since no method of this group hands them back."""

import pytest

import quillet_py


@pytest.fixture
def reg():
    return quillet_py.Registry()


def refused(reg, defn):
    with pytest.raises(RuntimeError) as exc:
        reg.register(defn)
    return str(exc.value)


# --- the minimal definition -------------------------------------------------------------------


def test_name_only_definition_registers_with_its_twin(reg):
    reg.register({"name": "Order"})
    assert reg.list() == ["Order", "OrderDeleted"]
    assert reg.has("Order") and reg.has("OrderDeleted")


def test_unlisted_keys_are_ignored(reg):
    reg.register({"name": "Order", "whatever": {"deep": [1, 2]}, "Fields": 5})
    assert reg.has("Order")


# --- timestamps -------------------------------------------------------------------------------


@pytest.mark.parametrize("value", [True, False, None, "ms", "s"])
def test_timestamps_accepted_forms(reg, value):
    reg.register({"name": "T", "timestamps": value})
    assert reg.has("T")


@pytest.mark.parametrize(
    "value, shown",
    [
        ("hours", '"hours"'),
        ("MS", '"MS"'),
        ("", '""'),
        ('a"b\\c', '"a\\"b\\\\c"'),
        ("x\ny\t", '"x\\ny\\t"'),
        ("\x01", '"\\u{1}"'),
        (1, "1"),
        (0, "0"),
        (1.5, "1.5"),
        (-3, "-3"),
        ([], "[]"),
        (["ms"], '["ms"]'),
        ({"unit": "ms"}, '{"unit":"ms"}'),
    ],
)
def test_timestamps_refused_forms(reg, value, shown):
    msg = refused(reg, {"name": "T", "timestamps": value})
    assert msg == "timestamps 仅支持 true/false/'ms'/'s'，实际 " + shown
    assert reg.list() == []


def test_declared_created_at_keeps_its_own_definition(reg):
    reg.register({"name": "T", "fields": {"createdAt": "date", "updatedAt": {"type": 5}}})
    assert reg.has("T")


# --- fields -----------------------------------------------------------------------------------


@pytest.mark.parametrize("value", [5, True, None, [], ["string"], 1.5])
def test_field_of_wrong_kind_is_refused(reg, value):
    msg = refused(reg, {"name": "T", "fields": {"price": value}})
    assert msg == "字段 price 定义类型非法（须为类型字符串或对象）"


@pytest.mark.parametrize("value", [5, [], ["a"], "string", None, True])
def test_fields_that_are_not_an_object_give_no_fields(reg, value):
    reg.register({"name": "T", "fields": value})
    assert reg.has("T")


def test_first_failing_field_in_key_order_is_reported(reg):
    msg = refused(reg, {"name": "T", "fields": {"z": 1, "b": 2, "a": "string", "B": None}})
    # Byte-wise order: "B" < "a" < "b" < "z".
    assert msg == "字段 B 定义类型非法（须为类型字符串或对象）"


def test_field_object_members_are_coerced(reg):
    reg.register(
        {
            "name": "T",
            "fields": {
                "a": {"type": 3, "required": "yes", "default": None, "read": "admin"},
                "b": {"fields": 0, "write": [1, "x"]},
                "c": {},
                "_id": {"type": "int", "strategy": "autoincrement"},
                "d": {"strategy": True},
                "e": {"strategy": None},
            },
        }
    )
    assert reg.has("T")


@pytest.mark.parametrize(
    "field, strategy",
    [
        ("_id", "uuid"),
        ("_id", "AUTOINCREMENT"),
        ("_id", ""),
        ("seq", "autoincrement"),
        ("id", "autoincrement"),
    ],
)
def test_strategy_refusals(reg, field, strategy):
    msg = refused(reg, {"name": "T", "fields": {field: {"strategy": strategy}}})
    assert msg == (
        f'字段 {field} 的 strategy "{strategy}" 非法（仅支持 "autoincrement"，且仅限 _id 字段）'
    )


def test_field_errors_come_before_relation_and_compute_errors(reg):
    msg = refused(
        reg,
        {
            "name": "T",
            "computes": {"c": {"agg": 5}},
            "fields": {"x": 5},
        },
    )
    assert msg == "字段 x 定义类型非法（须为类型字符串或对象）"


def test_timestamps_error_comes_before_field_errors(reg):
    msg = refused(reg, {"name": "T", "timestamps": "h", "fields": {"x": 5}})
    assert msg == "timestamps 仅支持 true/false/'ms'/'s'，实际 \"h\""


# --- relations --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "relations",
    [
        {"lessons": {"model": "Lesson"}},
        {"lessons": "Lesson"},
        {"lessons": {}},
        {"lessons": 5},
        {"lessons": {"model": 3, "type": "", "localField": 1, "foreignField": None}},
        {"lessons": {"model": "Lesson", "type": "weird"}},
        [],
        "x",
        None,
    ],
)
def test_relations_are_coerced_never_refused(reg, relations):
    reg.register({"name": "T", "relations": relations})
    assert reg.has("T")


# --- computed columns -------------------------------------------------------------------------

LESSONS = {"lessons": {"model": "Lesson"}}


def with_agg(agg, **extra):
    col = {"agg": agg, **extra}
    return {"name": "Course", "relations": LESSONS, "computes": {"total": col}}


@pytest.mark.parametrize(
    "agg",
    [
        {"$count": "lessons"},
        {"$sum": "lessons.duration"},
        {"$avg": "lessons.duration"},
        {"$min": "lessons.x"},
        {"$max": "lessons.y"},
    ],
)
def test_accepted_aggregates(reg, agg):
    reg.register(with_agg(agg))
    assert reg.has("Course")


@pytest.mark.parametrize("agg", [None, False, 0, 0.0, ""])
def test_falsy_agg_counts_as_absent_even_beside_fn(reg, agg):
    reg.register(with_agg(agg, fn=True))
    reg.register(with_agg(agg, asyncFn=1))
    assert reg.has("Course")


COL = '计算列 "total" '


@pytest.mark.parametrize(
    "agg, extra, message",
    [
        # 1. beside fn / asyncFn (truthiness decides the switches)
        ({"$count": "lessons"}, {"fn": True}, COL + "不能同时声明 agg 与 fn/asyncFn（二选一）"),
        (
            {"$count": "lessons"},
            {"asyncFn": "yes"},
            COL + "不能同时声明 agg 与 fn/asyncFn（二选一）",
        ),
        ("nonsense", {"fn": 1}, COL + "不能同时声明 agg 与 fn/asyncFn（二选一）"),
        # 2. not an object
        ("lessons", {}, COL + '的 agg 必须是对象，如 {"$count": "lessons"}'),
        (["$count"], {}, COL + '的 agg 必须是对象，如 {"$count": "lessons"}'),
        ([], {}, COL + '的 agg 必须是对象，如 {"$count": "lessons"}'),
        (True, {}, COL + '的 agg 必须是对象，如 {"$count": "lessons"}'),
        # 3. exactly one key
        ({}, {}, COL + "的 agg 必须且只能声明一个算子键"),
        ({"$count": "lessons", "$sum": "lessons.d"}, {}, COL + "的 agg 必须且只能声明一个算子键"),
        # 4. operator whitelist
        (
            {"$median": "lessons.d"},
            {},
            COL + "的 agg 算子 $median 不在白名单（$count/$sum/$avg/$min/$max）",
        ),
        (
            {"$COUNT": "lessons"},
            {},
            COL + "的 agg 算子 $COUNT 不在白名单（$count/$sum/$avg/$min/$max）",
        ),
        (
            {"count": "lessons"},
            {},
            COL + "的 agg 算子 count 不在白名单（$count/$sum/$avg/$min/$max）",
        ),
        # 5. a relation path text
        (
            {"$sum": "*"},
            {},
            COL + '的 agg 取值必须是关系路径字符串（如 "lessons" / "lessons.duration"）',
        ),
        (
            {"$count": ""},
            {},
            COL + '的 agg 取值必须是关系路径字符串（如 "lessons" / "lessons.duration"）',
        ),
        (
            {"$count": 1},
            {},
            COL + '的 agg 取值必须是关系路径字符串（如 "lessons" / "lessons.duration"）',
        ),
        (
            {"$count": None},
            {},
            COL + '的 agg 取值必须是关系路径字符串（如 "lessons" / "lessons.duration"）',
        ),
        # 6. the relation must be declared in this definition
        ({"$count": "chapters"}, {}, COL + '的 agg 引用的关系 "chapters" 未在 schema 中定义'),
        ({"$sum": "chapters.x.y"}, {}, COL + '的 agg 引用的关系 "chapters" 未在 schema 中定义'),
        ({"$count": "Lessons"}, {}, COL + '的 agg 引用的关系 "Lessons" 未在 schema 中定义'),
        ({"$sum": ".x"}, {}, COL + '的 agg 引用的关系 "" 未在 schema 中定义'),
        # 7. one level only
        (
            {"$sum": "lessons.duration.x"},
            {},
            COL
            + '的 agg 关系路径 "lessons.duration.x" 非法：仅支持单级「关系.字段」（二级路径首批不支持）',
        ),
        (
            {"$sum": "lessons."},
            {},
            COL + '的 agg 关系路径 "lessons." 非法：仅支持单级「关系.字段」（二级路径首批不支持）',
        ),
        (
            {"$count": "lessons.a.b"},
            {},
            COL
            + '的 agg 关系路径 "lessons.a.b" 非法：仅支持单级「关系.字段」（二级路径首批不支持）',
        ),
        # 8. $count takes no field; the others need one
        (
            {"$count": "lessons.duration"},
            {},
            COL + '的 $count 仅支持关系整行计数（如 "lessons"），按字段计数待 P5',
        ),
        (
            {"$sum": "lessons"},
            {},
            COL + '的 agg 算子 $sum 必须引用关系字段（如 "lessons.duration"）',
        ),
        (
            {"$max": "lessons"},
            {},
            COL + '的 agg 算子 $max 必须引用关系字段（如 "lessons.duration"）',
        ),
    ],
)
def test_aggregate_checks(reg, agg, extra, message):
    assert refused(reg, with_agg(agg, **extra)) == message
    assert reg.list() == []


def test_aggregate_needs_a_relation_of_the_same_definition(reg):
    reg.register({"name": "Lesson", "relations": {"chapters": {"model": "Chapter"}}})
    msg = refused(reg, {"name": "Course", "computes": {"n": {"agg": {"$count": "chapters"}}}})
    assert msg == '计算列 "n" 的 agg 引用的关系 "chapters" 未在 schema 中定义'


def test_aggregates_checked_against_relations_given_as_bare_values(reg):
    # A relation declared by a non-object still counts as declared.
    reg.register(
        {
            "name": "C",
            "relations": {"lessons": 1},
            "computes": {"n": {"agg": {"$count": "lessons"}}},
        }
    )
    assert reg.has("C")


def test_first_failing_compute_in_key_order_is_reported(reg):
    msg = refused(
        reg,
        {
            "name": "C",
            "relations": LESSONS,
            "computes": {"b": {"agg": {"$sum": "lessons"}}, "a": {"agg": {"$count": "nope"}}},
        },
    )
    assert msg == '计算列 "a" 的 agg 引用的关系 "nope" 未在 schema 中定义'


@pytest.mark.parametrize(
    "compute", [5, "x", [], {}, {"type": 1, "fnRef": "", "depends": "a", "read": "x"}]
)
def test_computes_are_coerced(reg, compute):
    reg.register({"name": "C", "computes": {"c": compute}})
    assert reg.has("C")


def test_computes_not_an_object_give_no_columns(reg):
    reg.register({"name": "C", "computes": ["a"]})
    assert reg.has("C")


def test_compute_error_comes_after_relations_and_before_other_keys(reg):
    # fields ok, relations ok, then the compute fails; idPrefix etc. are never refused.
    msg = refused(
        reg,
        {"name": "C", "idPrefix": 5, "indexes": "x", "computes": {"c": {"agg": {"$count": "r"}}}},
    )
    assert msg == '计算列 "c" 的 agg 引用的关系 "r" 未在 schema 中定义'


# --- other keys -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "extra",
    [
        {"idPrefix": ""},
        {"idPrefix": 5},
        {"read": []},
        {"read": "admin"},
        {"read": ["admin", 3]},
        {"write": [None]},
        {"indexes": {"a": 1}},
        {"indexes": [{"fields": {"a": 1}}, "junk"]},
        {"datasource": ""},
        {"namespace": ""},
        {"datasource": 5, "namespace": []},
    ],
)
def test_other_keys_are_coerced(reg, extra):
    reg.register({"name": "T", **extra})
    assert reg.has("T")
