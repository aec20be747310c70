"""Group queries through build_pipeline: the `$group` stage for plain, dotted and one-relation keys,
aliased aggregates, having and sort on aliases, paging, the single row of a whole-table group, the
read rights a group query needs, and every refusal of the group parameter and its selection."""

import pytest

import quillet_py
from pipeline_support import new_db, run_pipeline

N = {"$count": "*"}
PERM = "ERR_PERMISSION:无访问权限"

SCHEMAS = [
    {"name": "Customer", "collection": "customers", "timestamps": False,
     "fields": {"_id": "string", "status": "string", "score": "int", "tier": "string",
                "address": {"type": "object", "fields": {"city": "string"}}, "tags": "array",
                "ownerId": "string", "vaultId": "string",
                "secret": {"type": "string", "read": ["admin"]}},
     "relations": {"owner": {"model": "User", "type": "one", "localField": "ownerId",
                             "foreignField": "_id"},
                   "vault": {"model": "Vault", "type": "one", "localField": "vaultId",
                             "foreignField": "_id"},
                   "orders": {"model": "Order", "foreignField": "customerId"},
                   "odd": {"model": "User", "type": "One", "localField": "ownerId",
                           "foreignField": "_id"},
                   "ghost": {"model": "Nobody", "type": "one"}}},
    {"name": "User", "collection": "users", "timestamps": False,
     "fields": {"_id": "string", "city": "string", "zip": "string"}},
    {"name": "Vault", "collection": "vaults", "timestamps": False, "read": ["admin"],
     "fields": {"_id": "string", "code": "string"}},
    {"name": "Order", "collection": "orders", "timestamps": False,
     "fields": {"customerId": "string", "amount": "int"}},
]

GUEST = {"role": "guest", "userId": "u1"}


def make_registry(profile="standard"):
    reg = quillet_py.Registry()
    for s in SCHEMAS:
        reg.register(s)
    reg.set_profile(profile)
    return reg


@pytest.fixture(scope="module")
def reg():
    return make_registry()


def group_query(reg, group, fields, ctx=None, **params):
    """The stages of `Customer(group: …, <params>) { fields }`."""
    names = ["group", *params]
    args = ", ".join(f"${k}: ${k}" for k in names)
    gql = f"Customer({args}) {{ {' '.join(fields)} }}"
    return reg.build_pipeline(gql, {"group": group, **params}, ctx)["pipeline"]


def refusal(reg, group, fields, ctx=None, **params):
    with pytest.raises(RuntimeError) as e:
        group_query(reg, group, fields, ctx, **params)
    return str(e.value)


# ---- stage shapes -------------------------------------------------------------------------------


def test_one_key_groups_on_the_field_and_projects_it_from_id(reg):
    assert group_query(reg, {"by": ["status"], "agg": {"n": N}}, ["status", "n"]) == [
        {"$group": {"_id": "$status", "n": {"$sum": 1}}},
        {"$project": {"_id": 0, "n": 1, "status": "$_id"}},
    ]


def test_keys_through_a_one_relation_join_it_once_with_a_guarded_let(reg):
    stages = group_query(reg, {"by": ["status", "owner.city", "owner.zip"], "agg": {"n": N}},
                         ["status", "owner.city", "n"])
    # A customer without ownerId must join no user, not every user lacking _id.
    assert stages == [
        {"$lookup": {"as": "owner", "from": "users",
                     "let": {"g_owner": {"$ifNull": ["$ownerId", None]}},
                     "pipeline": [{"$match": {"$expr": {"$eq": ["$_id", "$$g_owner"]}}}]}},
        {"$unwind": {"path": "$owner", "preserveNullAndEmptyArrays": True}},
        {"$group": {"_id": {"owner": {"city": "$owner.city", "zip": "$owner.zip"},
                            "status": "$status"},
                    "n": {"$sum": 1}}},
        {"$project": {"_id": 0, "n": 1, "owner.city": "$_id.owner.city", "status": "$_id.status"}},
    ]


def test_one_relation_lookup_carries_the_owner_condition_of_its_target():
    reg = make_registry()
    reg.register({"name": "User", "collection": "users", "timestamps": False,
                  "read": ["creator"], "fields": {"_id": "string", "city": "string"}})
    lookup = group_query(reg, {"by": ["owner.city"]}, ["owner.city"], GUEST)[0]["$lookup"]
    assert lookup["pipeline"] == [{"$match": {"$and": [
        {"$expr": {"$eq": ["$_id", "$$g_owner"]}}, {"createdBy": "u1"}]}}]


def test_whole_table_group_always_answers_one_row(reg):
    assert group_query(reg, {"agg": {"n": N, "s": {"$sum": "score"}, "unused": N}},
                       ["n", "s"]) == [
        {"$group": {"_id": None, "n": {"$sum": 1}, "s": {"$sum": "$score"}}},
        {"$facet": {"__rows": []}},
        {"$replaceRoot": {"newRoot": {"$ifNull": [
            {"$arrayElemAt": ["$__rows", 0]}, {"_id": None, "n": 0, "s": None}]}}},
        {"$project": {"_id": 0, "n": 1, "s": 1}},
    ]


def test_object_path_key_groups_on_the_path_without_lookup(reg):
    assert group_query(reg, {"by": ["address.city"]}, ["address.city"]) == [
        {"$group": {"_id": "$address.city"}},
        {"$project": {"_id": 0, "address.city": "$_id"}},
    ]
    t2q = make_registry("text2query")
    assert refusal(t2q, {"by": ["address.city"]}, ["address.city"]) == (
        "ERR_TEXT2QUERY:text2query 档禁用 [$group.by object 点号路径]（功能收缩）")


def test_having_and_sort_work_on_group_rows(reg):
    group = {"by": ["status", "tier"], "agg": {"n": N, "top": {"$max": "score"},
                                               "low": {"$min": "score"}, "idle": N}}
    stages = group_query(reg, group, ["status", "n"],
                         condition={"score": {"$gt": 1}},
                         having={"$or": [{"top": {"$gt": 5}}, {"tier": "gold"}]},
                         sort={"low": 1, "status": -1}, skip=2, limit=3)
    assert stages == [
        {"$match": {"score": {"$gt": 1}}},
        # top is needed by having and low by sort: computed, yet only n is projected.
        {"$group": {"_id": {"status": "$status", "tier": "$tier"}, "low": {"$min": "$score"},
                    "n": {"$sum": 1}, "top": {"$max": "$score"}}},
        {"$match": {"$or": [{"top": {"$gt": 5}}, {"_id.tier": "gold"}]}},
        {"$sort": {"_id.status": -1, "low": 1}},
        {"$skip": 2},
        {"$limit": 3},
        {"$project": {"_id": 0, "n": 1, "status": "$_id.status"}},
    ]
    one = group_query(reg, {"by": ["status"], "agg": {"n": N}}, ["n"],
                      having={"status": "a"}, sort={"status": 1})
    assert one[1:3] == [{"$match": {"_id": "a"}}, {"$sort": {"_id": 1}}]


def test_text2query_group_always_has_a_limit():
    t2q = make_registry("text2query")
    stages = group_query(t2q, {"by": ["status"]}, ["status"], limit=2500)
    assert stages[-2:] == [{"$limit": 1000}, {"$project": {"_id": 0, "status": "$_id"}}]
    assert group_query(t2q, {"by": ["status"]}, ["status"])[-2] == {"$limit": 1000}


def test_id_key_is_projected_as_itself(reg):
    stages = group_query(reg, {"by": ["_id"]}, ["_id"])
    assert stages[-1] == {"$project": {"_id": 1}}


def test_group_takes_the_plain_condition_after_its_lookups(reg):
    stages = group_query(reg, {"by": ["owner.city"]}, ["owner.city"],
                         condition={"status": {"$in": ["a", "b"]}})
    assert [next(iter(s)) for s in stages] == ["$lookup", "$unwind", "$match", "$group",
                                               "$project"]
    assert stages[2] == {"$match": {"status": {"$in": ["a", "b"]}}}


# ---- rows, run on a small collection ------------------------------------------------------------


CUSTOMERS = [
    {"_id": "c1", "status": "a", "score": 4, "ownerId": "u1"},
    {"_id": "c2", "status": "a", "score": 8, "ownerId": "u2"},
    {"_id": "c3", "status": "b", "score": 1},
    {"_id": "c4", "status": "b", "score": 3, "ownerId": "u1"},
    {"_id": "c5", "status": "c", "ownerId": "u2"},
]
USERS = [{"_id": "u1", "city": "Oslo"}, {"_id": "u2", "city": "Rome"}]


@pytest.fixture
def db():
    db = new_db()
    db.users.insert_many([dict(u) for u in USERS])
    db.customers.insert_many([dict(c) for c in CUSTOMERS])
    return db


def test_group_rows_with_having_sort_and_paging(reg, db):
    group = {"by": ["status"], "agg": {"n": N, "total": {"$sum": "score"},
                                       "scored": {"$count": "score"}, "best": {"$max": "score"}}}
    stages = group_query(reg, group, ["status", "n", "scored"],
                         having={"n": {"$gt": 1}}, sort={"best": -1})
    assert run_pipeline(db, "customers", stages) == [
        {"n": 2, "scored": 2, "status": "a"},
        {"n": 2, "scored": 2, "status": "b"},
    ]
    paged = group_query(reg, group, ["status", "total"], sort={"total": 1}, skip=1, limit=1)
    assert run_pipeline(db, "customers", paged) == [{"status": "b", "total": 4}]


def test_count_of_a_field_skips_rows_without_it(reg, db):
    stages = group_query(reg, {"agg": {"scored": {"$count": "score"}, "n": N}}, ["scored", "n"])
    assert run_pipeline(db, "customers", stages) == [{"n": 5, "scored": 4}]


def test_whole_table_group_over_no_rows(reg, db):
    group = {"agg": {"n": N, "s": {"$sum": "score"}}}
    # The database's $group emits no row for no input (mongomock's emits one), so the stages
    # after it are run on nothing.
    plain = group_query(reg, group, ["n", "s"])
    assert "$group" in plain[0]
    assert run_pipeline(db, "empty", plain[1:]) == [{"n": 0, "s": None}]
    filtered = group_query(reg, group, ["n"], having={"n": {"$gt": 0}})
    assert run_pipeline(db, "empty", filtered[1:]) == []
    db.two.insert_many([dict(c) for c in CUSTOMERS[:2]])
    assert run_pipeline(db, "two", filtered) == [{"n": 2}]


def test_one_relation_key_groups_by_the_related_field(reg, db):
    stages = group_query(reg, {"by": ["owner.city"], "agg": {"n": N}}, ["owner.city", "n"],
                         sort={"n": 1})
    rows = run_pipeline(db, "customers", stages)
    # Projected dotted keys nest in the database; mongomock keeps them flat.
    city = [r["owner.city"] if "owner.city" in r else r.get("owner", {}).get("city") for r in rows]
    # c3 has no owner: it joins nothing and forms the group of a missing city.
    assert dict(zip(city, [r["n"] for r in rows])) == {None: 1, "Oslo": 2, "Rome": 2}
    assert rows[0]["n"] == 1


# ---- read rights --------------------------------------------------------------------------------


@pytest.mark.parametrize("group", [
    {"by": ["vault.code"]},                      # target model not readable
    {"by": ["secret"]},                          # key field not readable
    {"agg": {"m": {"$max": "secret"}}},          # aggregated field not readable
])
def test_group_needs_read_rights(reg, group):
    fields = [*group.get("by", []), *group.get("agg", {})]
    assert refusal(reg, group, fields, GUEST) == PERM
    assert group_query(reg, group, fields, None)
    assert group_query(reg, group, fields, {"role": "admin", "userId": "u1"})


def test_group_needs_the_rbac_read_right_on_a_joined_model():
    reg = make_registry()
    reg.set_rbac({"mode": "enforce", "roles": {"guest": {}},
                  "grants": [{"role": "guest", "model": "Customer", "actions": ["read"]}]})
    assert refusal(reg, {"by": ["owner.city"]}, ["owner.city"], GUEST) == (
        "ERR_PERMISSION:RBAC:角色对 [User] 无 [read] 权限")
    assert group_query(reg, {"by": ["status"]}, ["status"], GUEST)


# ---- refusals -----------------------------------------------------------------------------------


@pytest.mark.parametrize("group, message", [
    ("status", "$group 参数必须是对象 { by, agg }"),
    ({}, "$group 至少需要 by 键或 agg 别名之一"),
    ({"by": []}, "$group 至少需要 by 键或 agg 别名之一"),
    ({"by": None, "agg": {}}, "$group 至少需要 by 键或 agg 别名之一"),
    ({"other": 1}, "$group 至少需要 by 键或 agg 别名之一"),
    ({"by": "status"}, "$group.by 必须是字段名数组（省略 / [] = 全表单组）"),
    ({"by": ["status", 3]}, "$group.by 的元素必须是字段名字符串"),
    ({"by": ["owner"]}, '$group 的 by 键 "owner" 是关系名（分组键仅支持标量域，不支持关系字段）'),
    ({"by": ["orders.amount"]},
     '$group 的 by 键 "orders.amount" 走 many 关系 "orders"（会扇出行数破坏聚合语义；仅支持 one 关系路径）'),
    ({"by": ["odd.city"]},
     '$group 的 by 键 "odd.city" 走 many 关系 "odd"（会扇出行数破坏聚合语义；仅支持 one 关系路径）'),
    ({"by": ["owner.street"]},
     '$group 的 by 键 "owner.street" 引用了关系 "owner" 的 schema 外字段 "street"'),
    ({"by": ["ghost.x.y"]}, '$group 的 by 键 "ghost.x.y" 引用了关系 "ghost" 的 schema 外字段 "x"'),
    ({"by": ["nope.x"]}, '$group 的 by 键 "nope.x" 引用了 schema 外字段 "nope"'),
    ({"by": ["tags"]}, '$group 的 by 键 "tags" 是数组字段（分组键仅支持标量域）'),
    ({"by": ["address"]},
     '$group 的 by 键 "address" 是对象字段（须用点号路径指明子字段，如 "address.<子字段>")'),
    ({"by": ["status", "status"]}, '$group.by 存在重复键 "status"'),
    ({"agg": []}, "$group.agg 必须是对象 { 别名: { 算子: 字段 } }"),
    ({"agg": {"": N}}, "$group.agg 的别名不能为空"),
    ({"by": ["status"], "agg": {"status": N}}, '$group.agg 别名 "status" 与 by 键冲突'),
    ({"by": ["status"], "agg": {"_id": N}}, '$group.agg 别名 "_id" 是保留名（_id 承载分组键）'),
    ({"agg": {"n": 1}}, '$group.agg "n" 的定义必须是对象'),
    ({"agg": {"n": {}}}, '$group.agg "n" 必须恰有一个算子键'),
    ({"agg": {"n": {"$count": "*", "$sum": "score"}}}, '$group.agg "n" 必须恰有一个算子键'),
    ({"agg": {"n": {"$Count": "*"}}},
     '$group.agg "n" 的算子 $Count 不在白名单（$count/$sum/$avg/$min/$max）'),
    ({"agg": {"n": {"$sum": 1}}}, '$group.agg "n"（$sum）必须带标量字段名（$count 可用 "*"）'),
    ({"agg": {"s": {"$sum": "*"}}}, '$group 的 agg "s"（$sum）引用了 schema 外字段 "*"'),
    ({"agg": {"s": {"$sum": "orders"}}}, '$group 的 agg "s"（$sum）引用了关系 "orders"（仅支持标量字段）'),
    ({"agg": {"s": {"$sum": "address.city"}}},
     '$group 的 agg "s"（$sum）字段 "address.city" 不可为点号路径（仅支持标量字段）'),
    ({"agg": {"s": {"$max": "tags"}}}, '$group 的 agg "s"（$max）字段 "tags" 必须是标量字段'),
    ({"agg": {"b": {"$sum": "x"}, "a": {"$sum": "y"}}}, '$group 的 agg "a"（$sum）引用了 schema 外字段 "y"'),
])
def test_group_parameter_refusals(reg, group, message):
    assert refusal(reg, group, ["n"]) == message


SPEC = {"by": ["status"], "agg": {"n": N}}


@pytest.mark.parametrize("gql, params, message", [
    ("Customer($group: $g) { orders { amount } }", {},
     "$group 查询不支持关系字段（选择集仅可为 by 键 / agg 别名，无关系下钻）"),
    ("Customer($group: $g) { status address { city } }", {},
     "$group 查询不支持关系字段（选择集仅可为 by 键 / agg 别名，无关系下钻）"),
    ("Customer($group: $g)", {}, "$group 查询必须显式选择输出字段（by 键 / agg 别名）"),
    ("Customer($group: $g) { n score tier }", {},
     '选择集字段 "score" 未在 $group 的 by 键 / agg 别名中声明'),
    ("Customer($group: $g, $having: $h) { n }", {"h": {"$where": "1"}}, None),
    ("Customer($group: $g, $having: $h) { n }", {"h": "n"}, "$having 必须是条件对象"),
    ("Customer($group: $g, $having: $h) { n }", {"h": {"$or": {"n": 1}}}, "$having 的 $or 需要数组"),
    ("Customer($group: $g, $having: $h) { n }", {"h": {"$expr": {}}},
     "$having 不支持操作符 $expr（仅可引用 by 键 / agg 别名，支持 $and/$or/$nor）"),
    ("Customer($group: $g, $having: $h) { n }", {"h": {"x": 1}},
     '$having 引用了未声明的字段 "x"（仅可引用 by 键 / agg 别名）'),
    ("Customer($group: $g, $sort: $s) { n }", {"s": [["n", 1]]},
     'sort 必须是对象（字段 → 1 / -1），收到 [["n",1]]'),
    ("Customer($group: $g, $sort: $s) { n }", {"s": {"n": 1, "score": 1}},
     '$sort 键 "score" 不在 $group 的 by 键 / agg 别名域内'),
    ("Customer($group: $g, $condition: $c) { n }", {"c": {"orders": {"$exists": True}}},
     "$group 查询暂不支持关系聚合谓词（§9.6 属 $condition 段，与分组终结路径暂未互通）"),
])
def test_group_selection_and_parameter_refusals(reg, gql, params, message):
    with pytest.raises(RuntimeError) as e:
        reg.build_pipeline(gql, {"g": SPEC, **params})
    if message is None:  # the condition denylist speaks first, in its own words
        assert "$where" in str(e.value)
    else:
        assert str(e.value) == message


def test_having_passes_non_object_logic_items_and_empty_sort(reg):
    stages = group_query(reg, SPEC, ["n"], having={"$and": [1, "x"]}, sort={})
    assert stages[1:3] == [{"$match": {"$and": [1, "x"]}}, {"$sort": {}}]
