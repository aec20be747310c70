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
                "a": {"type": 3, "required": "yes", "default": None, "read": None},
                "b": {"fields": 0, "write": []},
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
    "compute", [5, "x", [], {}, {"type": 1, "fnRef": "", "depends": "a", "read": None}]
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
        {"read": None},
        {"write": None},
        {"write": []},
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


# --- rules ------------------------------------------------------------------------------------

CLERK = {"userId": "u1", "roles": ["clerk"]}

# Where a rule sits: the definition that holds `rule` there, and how the message names the place.
RULE_PLACES = {
    "model": (lambda rule: {"name": "T", **rule}, "schema T"),
    "field": (
        lambda rule: {"name": "T", "fields": {"email": {"type": "string", **rule}}},
        "schema T 字段 email",
    ),
    "relation": (
        lambda rule: {"name": "T", "relations": {"posts": {"model": "Post", **rule}}},
        'schema T 关系 "posts"',
    ),
    "compute": (
        lambda rule: {"name": "T", "computes": {"total": {"fn": True, **rule}}},
        'schema T 计算列 "total"',
    ),
}
RULED = [("model", "read"), ("model", "write"), ("field", "read"), ("field", "write"),
         ("relation", "read"), ("compute", "read")]
MALFORMED = [
    ("admin", '"admin"'),
    ({"admin": 1}, '{"admin":1}'),
    (5, "5"),
    (True, "true"),
    ([["admin"]], '[["admin"]]'),
    (["admin", 3], '["admin",3]'),
    ([None], "[null]"),
]


@pytest.mark.parametrize("place, key", RULED)
@pytest.mark.parametrize("value, shown", MALFORMED)
def test_malformed_rule_is_refused_naming_model_member_and_value(reg, place, key, value, shown):
    # Read as "not configured", any of these would open the member to every caller.
    make, named = RULE_PLACES[place]
    msg = refused(reg, make({key: value}))
    assert msg == f"{named} 的 {key} 规则须为角色字符串数组（缺省或 null 为未配置），实际 {shown}"
    assert reg.list() == []


@pytest.mark.parametrize(
    "place, why",
    [("relation", "经关系的写入按目标模型的 write 规则判定"), ("compute", "计算列的值不由调用方写入")],
)
@pytest.mark.parametrize("value", [["admin"], [], "admin"])
def test_write_rule_of_a_relation_or_computed_column_is_refused(reg, place, why, value):
    make, named = RULE_PLACES[place]
    assert refused(reg, make({"write": value})) == f"{named} 不接受 write 规则：{why}"


ADDRESS = {"type": "object", "fields": {"zip": {"type": "string"}}}


@pytest.mark.parametrize("key", ["read", "write"])
@pytest.mark.parametrize("value", [["admin"], [], "admin"])
@pytest.mark.parametrize(
    "nest, path",
    [
        (lambda rule: {"zip": {"type": "string", **rule}}, "address.zip"),
        (lambda rule: {"geo": {"type": "object", "fields": {"lat": rule}}}, "address.geo.lat"),
    ],
)
def test_rule_inside_an_object_field_is_refused(reg, key, value, nest, path):
    # Never judged on any road: the object field's own rules decide for all of it.
    address = {"type": "object", "fields": nest({key: value})}
    msg = refused(reg, {"name": "T", "fields": {"address": address}})
    assert msg == (f"schema T 字段 {path} 的 {key} 规则不会生效：嵌套字段不支持 read/write，"
                   "请把规则声明在对象字段 address 上")


def test_rule_of_the_object_field_covers_its_nested_fields(reg):
    # What the refusal points to: the object field's own rules keep a clerk from address.zip.
    reg.register(
        {
            "name": "Customer",
            "fields": {
                "name": "string",
                "address": {**ADDRESS, "read": ["admin"], "write": ["admin"]},
                "note": {**ADDRESS, "fields": {"zip": {"type": "string", "read": None}}},
            },
        }
    )
    assert "address" not in reg.readable_fields("Customer", CLERK)
    assert "address" not in reg.writable_fields("Customer", CLERK)
    assert "address" in reg.readable_fields("Customer", {"roles": ["admin"]})


def test_null_rules_mean_not_configured_and_empty_ones_keep_their_meaning(reg):
    reg.set_unconfigured_policy("closed")
    reg.register(
        {
            "name": "T",
            "read": None,
            "fields": {"a": {"type": "string", "read": None}, "b": {"read": []}, "c": "string"},
            "relations": {"p": {"model": "T", "read": None, "write": None},
                          "q": {"model": "T", "read": []}},
            "computes": {"x": {"fn": True, "read": None, "write": None},
                         "y": {"fn": True, "read": []}},
        }
    )
    # A member without a rule is readable under either policy; an empty list follows the policy.
    assert {"a", "c"} <= set(reg.readable_fields("T", CLERK))
    assert "b" not in reg.readable_fields("T", CLERK)
    assert reg.readable_relations("T", CLERK) == ["p"]
    assert reg.readable_computes("T", CLERK) == ["x"]
    assert reg.can_read("T", CLERK) is False
    assert reg.can_read("TDeleted", CLERK) is False

    reg.set_unconfigured_policy("open")
    reg.register({"name": "Open", "read": None, "write": None})
    reg.register({"name": "Shut", "read": [], "write": []})
    assert [reg.can_read(m, CLERK) for m in ("Open", "Shut", "ShutDeleted")] == [True] * 3
    # An explicitly empty write list makes the model and its twin read-only.
    assert [reg.can_write(m, CLERK) for m in ("Open", "Shut", "ShutDeleted")] == [
        True, False, False]


@pytest.mark.parametrize("how", ["register", "register_with_ctx", "merged"])
def test_refused_rule_leaves_the_registered_schema_in_force(reg, how):
    reg.register({"name": "T", "read": ["admin"]})
    bad = {"name": "T", "read": "admin"}
    if how == "merged":
        # An overlay's rule replaces the base's whole, and is judged when the result registers.
        (bad,) = reg.merge_schema([{"name": "T", "read": ["admin"]}], [bad])
    with pytest.raises(RuntimeError) as exc:
        if how == "register_with_ctx":
            reg.register_with_ctx(bad, {"internal": True})
        else:
            reg.register(bad)
    assert str(exc.value).startswith("schema T 的 read 规则须为角色字符串数组")
    assert reg.list() == ["T", "TDeleted"]
    assert reg.can_read("T", CLERK) is False and reg.can_read("TDeleted", CLERK) is False


# --- keys that look like rules ------------------------------------------------------------------

# A key a host meant as a rule but that no planner reads would leave the member open: one that
# differs from read or write only in case or by a trailing "s", and on a model the names of the
# writes one write rule covers.
RULE_LIKE = {
    "Read": "read", "READ": "read", "reads": "read", "Reads": "read",
    "Write": "write", "writes": "write", "WRITES": "write",
}
NO_WRITE_RULE = {"relation": "经关系的写入按目标模型的 write 规则判定",
                 "compute": "计算列的值不由调用方写入"}


@pytest.mark.parametrize("place", RULE_PLACES)
@pytest.mark.parametrize("key", RULE_LIKE)
def test_a_key_that_differs_from_a_rule_in_case_or_a_trailing_s_is_refused(reg, place, key):
    make, named = RULE_PLACES[place]
    rule = RULE_LIKE[key]
    msg = refused(reg, make({key: ["admin"]}))
    if rule == "write" and place in NO_WRITE_RULE:
        assert msg == (f'{named} 的键 "{key}" 不是规则，不会生效，这里也不接受 write 规则：'
                       f"{NO_WRITE_RULE[place]}")
    else:
        assert msg == f'{named} 的键 "{key}" 不是规则，不会生效：规则键区分大小写、不带 s，请写作 "{rule}"'
    assert reg.list() == []


@pytest.mark.parametrize("key", ["insert", "update", "remove", "delete", "create", "Remove",
                                 "deletes", "UPDATE"])
def test_a_model_key_named_for_one_kind_of_write_is_refused(reg, key):
    assert refused(reg, {"name": "T", key: ["admin"]}) == (
        f'schema T 的键 "{key}" 不是规则，不会生效：模型只有 read 与 write 两条规则，'
        '一条 write 规则管所有写入（插入、更新、删除），请写作 "write"')


def test_other_unknown_keys_keep_their_meaning(reg):
    # Ignored as before: what no rule resembles, a rule-like key left null, and the names of
    # writes anywhere but on the model itself.
    reg.register({
        "name": "T", "description": "x", "owner": ["admin"], "Read": None, "remove": None,
        "fields": {"a": {"type": "string", "update": ["admin"], "readers": ["x"], "Write": None}},
        "relations": {"p": {"model": "T", "insert": ["admin"]}},
        "computes": {"c": {"fn": True, "reads": None}},
    })
    assert reg.has("T") and reg.can_write("T", CLERK)


def test_rule_like_key_inside_an_object_field_is_refused_as_a_rule_there(reg):
    address = {"type": "object", "fields": {"zip": {"type": "string", "Reads": ["admin"]}}}
    assert refused(reg, {"name": "T", "fields": {"address": address}}) == (
        "schema T 字段 address.zip 的 Reads 规则不会生效：嵌套字段不支持 read/write，"
        "请把规则声明在对象字段 address 上")


ID_READ = "每次读取都返回 _id，任何调用方都可按它筛选、排序；读取由模型的 read 规则控制"
ID_WRITE = "新文档的 _id 来自数据、new_id 或数据库，更新从不改写 _id；写入由模型的 write 规则控制"


@pytest.mark.parametrize("key, message", [
    ("read", f"schema T 字段 _id 不接受 read 规则：{ID_READ}"),
    ("write", f"schema T 字段 _id 不接受 write 规则：{ID_WRITE}"),
    ("Read", f'schema T 字段 _id 的键 "Read" 不是规则，不会生效，这里也不接受 read 规则：{ID_READ}'),
    ("writes", f'schema T 字段 _id 的键 "writes" 不是规则，不会生效，这里也不接受 write 规则：'
               f"{ID_WRITE}"),
])
@pytest.mark.parametrize("value", [["admin"], []])
def test_rules_on_id_are_refused(reg, key, value, message):
    # Half enforced they would hide `_id` from readable_fields and refuse a condition on it, while
    # every read returns it and an insert writes the caller's own.
    assert refused(reg, {"name": "T", "fields": {"_id": {"type": "string", key: value}}}) == message
    assert reg.list() == []


def test_id_without_rules_and_created_by_with_its_own_register(reg):
    reg.register({"name": "T", "fields": {
        "_id": {"type": "string", "read": None, "strategy": "autoincrement"},
        "createdBy": {"type": "string", "read": ["admin"], "write": ["admin"]},
    }})
    assert "_id" in reg.readable_fields("T", CLERK)
    assert "createdBy" not in reg.readable_fields("T", CLERK)
