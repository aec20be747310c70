"""Relation aggregate predicates through build_pipeline: every predicate form, the `__rp`/`__rn`
lookups and the rewritten condition, nested relation paths, predicates over an array local field,
the read rights predicates need, their refusals, and what the stages select on a small
collection."""

import pytest

import quillet_py
from pipeline_support import new_db, run_pipeline

PERM = "ERR_PERMISSION:无访问权限"
GUEST = {"role": "guest", "userId": "u1"}
ADMIN = {"role": "admin", "userId": "u1"}


def one(model, local, foreign="_id", **extra):
    return {"model": model, "type": "one", "localField": local, "foreignField": foreign, **extra}


SCHEMAS = {
    "Customer": {
        "fields": {"_id": "string", "name": "string", "status": "string", "region": "string",
                   "friendIds": "array"},
        "relations": {
            "orders": {"model": "Order", "foreignField": "customerId"},
            "reviews": {"model": "Review", "foreignField": "customerId"},
            "coupons": {"model": "Coupon", "foreignField": "customerId"},
            "friends": {"model": "Customer", "localField": "friendIds", "foreignField": "_id"},
            "secretOrders": {"model": "Order", "foreignField": "customerId", "read": ["admin"]},
            "vaults": {"model": "Vault", "foreignField": "customerId"},
        }},
    "Order": {
        "fields": {"customerId": "string", "productId": "string", "amount": "int",
                   "status": "string", "coupon": "string", "items": "array",
                   "meta": {"type": "object", "fields": {"x": "string"}},
                   "secret": {"type": "int", "read": ["admin"]}},
        "relations": {
            "customer": one("Customer", "customerId"),
            "product": one("Product", "productId"),
            "hiddenProduct": one("Product", "productId", read=["admin"]),
            "lockbox": one("Vault", "productId"),
        }},
    "Product": {"fields": {"_id": "string", "name": "string", "makerId": "string"},
                "relations": {"maker": one("Maker", "makerId")}},
    "Maker": {"fields": {"name": "string"}},
    "Review": {"fields": {"customerId": "string", "stars": "int"}},
    "Coupon": {"fields": {"customerId": "string"}},
    "Vault": {"read": ["admin"], "fields": {"_id": "string", "customerId": "string"}},
}


def make_registry(profile="standard", **overrides):
    reg = quillet_py.Registry()
    for name, body in SCHEMAS.items():
        body = {**body, **overrides.get(name, {})}
        reg.register({"name": name, "collection": name.lower() + "s", "timestamps": False, **body})
    reg.set_profile(profile)
    return reg


@pytest.fixture(scope="module")
def reg():
    return make_registry()


def pipeline(reg, condition, ctx=None, selection="name"):
    gql = f"Customer($condition: $c) {{ {selection} }}"
    return reg.build_pipeline(gql, {"c": condition}, ctx)["pipeline"]


def refusal(reg, condition, ctx=None):
    with pytest.raises(RuntimeError) as e:
        pipeline(reg, condition, ctx)
    return str(e.value)


JOIN = {"$expr": {"$eq": ["$customerId", "$$rel__id"]}}
LET = {"rel__id": {"$ifNull": ["$_id", None]}}
N = {"$count": "*"}
COUNT_ROWS = {"$sum": 1}


def orders_lookup(as_, match, group, having):
    return {"$lookup": {"as": as_, "from": "orders", "let": LET, "pipeline": [
        {"$match": match}, {"$group": {"_id": "$customerId", **group}}, {"$match": having}]}}


# ---- forms --------------------------------------------------------------------------------------


def test_worked_example(reg):
    assert pipeline(reg, {"status": "active",
                          "orders": {"$sum": {"$of": "amount", "$gt": 100}}}) == [
        orders_lookup("__rp0__orders", JOIN, {"v": {"$sum": "$amount"}}, {"v": {"$gt": 100}}),
        {"$match": {"__rp0__orders.0": {"$exists": True}, "status": "active"}},
    ]


PAID = {"status": "paid"}
ANY = {"n": {"$gt": 0}}


@pytest.mark.parametrize("condition, match, group, having, exists", [
    ({"orders": PAID}, {"$and": [JOIN, PAID]}, {"n": COUNT_ROWS}, ANY, True),
    ({"orders": {"$exists": True}}, JOIN, {"n": COUNT_ROWS}, ANY, True),
    ({"orders": {"$exists": False}}, JOIN, {"n": COUNT_ROWS}, ANY, False),
    ({"$not": {"orders": {"$exists": False}}}, JOIN, {"n": COUNT_ROWS}, ANY, True),
    ({"$not": {"orders": PAID}}, {"$and": [JOIN, PAID]}, {"n": COUNT_ROWS}, ANY, False),
    ({"orders": {"$count": {"$gte": 3}}}, JOIN, {"n": COUNT_ROWS}, {"n": {"$gte": 3}}, True),
    ({"orders": {"$count": {"$of": "coupon", "$gte": 1}}}, JOIN,
     {"n": {"$sum": {"$cond": [{"$eq": [{"$ifNull": ["$coupon", None]}, None]}, 0, 1]}}},
     {"n": {"$gte": 1}}, True),
    ({"orders": {"$filter": PAID, "$avg": {"$of": "amount", "$lt": 9}}},
     {"$and": [JOIN, PAID]}, {"v": {"$avg": "$amount"}}, {"v": {"$lt": 9}}, True),
    ({"orders": {"$min": {"$of": "amount", "$ne": None}}}, JOIN, {"v": {"$min": "$amount"}},
     {"v": {"$ne": None}}, True),
    ({"orders": {"$filter": None, "$max": {"$of": "amount", "$eq": [1]}}}, JOIN,
     {"v": {"$max": "$amount"}}, {"v": {"$eq": [1]}}, True),
    # Only the aggregates the having references are computed.
    ({"orders": {"filter": PAID, "agg": {"t": {"$sum": "amount"}, "c": N},
                 "having": {"$or": [{"t": {"$gt": 5}}, {"t": None}]}}},
     {"$and": [JOIN, PAID]}, {"t": {"$sum": "$amount"}},
     {"$or": [{"t": {"$gt": 5}}, {"t": None}]}, True),
])
def test_predicate_forms(reg, condition, match, group, having, exists):
    assert pipeline(reg, condition) == [
        orders_lookup("__rp0__orders", match, group, having),
        {"$match": {"__rp0__orders.0": {"$exists": exists}}},
    ]


def test_predicates_are_numbered_depth_first_in_key_order(reg):
    got = pipeline(reg, {"$or": [{"orders": PAID}, {"reviews": {"stars": 5}}],
                         "coupons": {"$exists": True}, "region.x": 1})
    assert [s["$lookup"]["as"] for s in got[:-1]] == [
        "__rp0__orders", "__rp1__reviews", "__rp2__coupons"]
    assert [s["$lookup"]["from"] for s in got[:-1]] == ["orders", "reviews", "coupons"]
    assert got[-1] == {"$match": {
        "$or": [{"__rp0__orders.0": {"$exists": True}}, {"__rp1__reviews.0": {"$exists": True}}],
        "__rp2__coupons.0": {"$exists": True},
        "region.x": 1,
    }}


def test_two_predicates_in_one_object_must_both_hold(reg):
    got = pipeline(reg, {"orders": PAID, "reviews": {"$exists": False}, "status": 1})
    assert got[-1] == {"$match": {"__rp0__orders.0": {"$exists": True},
                                  "__rp1__reviews.0": {"$exists": False}, "status": 1}}


def test_condition_without_predicates_is_kept(reg):
    condition = {"status": {"$not": {"$eq": "x"}}, "$expr": {"$gt": ["$a", 1]}}
    assert pipeline(reg, condition) == [{"$match": condition}]


def test_predicate_lookups_come_before_relation_lookups_and_paging(reg):
    gql = "Customer($condition: $c, $limit: $l) { name reviews { stars } }"
    got = reg.build_pipeline(gql, {"c": {"orders": PAID}, "l": 3})["pipeline"]
    assert [(next(iter(s)), s.get("$lookup", {}).get("as")) for s in got] == [
        ("$lookup", "__rp0__orders"), ("$match", None), ("$lookup", "reviews"), ("$limit", None)]


# ---- nested relation paths ----------------------------------------------------------------------


def test_nested_paths_get_their_own_lookups_and_prefixed_filters(reg):
    got = pipeline(reg, {"orders": {"$filter": {"status": "paid", "customer.name": "x",
                                                "product.name": {"$in": ["a"]},
                                                "customer.region": "n"},
                                    "$exists": True}})
    assert got[0] == {"$lookup": {"as": "__rp0__orders", "from": "orders", "let": LET,
                                  "pipeline": [
        {"$lookup": {"as": "__rn0__customer", "from": "customers",
                     "let": {"nrel_customerId": {"$ifNull": ["$customerId", None]}},
                     "pipeline": [{"$match": {"$expr": {"$eq": ["$_id", "$$nrel_customerId"]}}}]}},
        {"$lookup": {"as": "__rn1__product", "from": "products",
                     "let": {"nrel_productId": {"$ifNull": ["$productId", None]}},
                     "pipeline": [{"$match": {"$expr": {"$eq": ["$_id", "$$nrel_productId"]}}}]}},
        {"$match": {"$and": [
            JOIN, {"status": "paid"},
            {"$and": [{"__rn0__customer.name": "x"}, {"__rn0__customer.region": "n"}]},
            {"__rn1__product.name": {"$in": ["a"]}}]}},
        {"$group": {"_id": "$customerId", "n": COUNT_ROWS}},
        {"$match": ANY}]}}


@pytest.mark.parametrize("plain, short", [
    ({"customer.name": "x"}, {"$filter": {"customer.name": "x"}, "$exists": True}),
    ({"customer.name": "x", "product.name": {"$in": ["a"]}},
     {"$filter": {"customer.name": "x", "product.name": {"$in": ["a"]}}, "$exists": True}),
])
def test_plain_filter_of_nested_paths_alone_is_the_filter_form(reg, plain, short):
    # Nothing of the related model's own fields is left: its rows are tested by the nested
    # lookups alone, as under `$filter`.
    for outer in (lambda p: {"orders": p}, lambda p: {"$not": {"orders": p}}):
        assert pipeline(reg, outer(plain)) == pipeline(reg, outer(short))


def test_nested_paths_alone_leave_no_filter_in_main_form(reg):
    got = pipeline(reg, {"orders": {"filter": {"$and": [{"customer.name": "x"}]},
                                    "agg": {"n": N}, "having": {"n": {"$gt": 1}}}})
    sub = got[0]["$lookup"]["pipeline"]
    assert sub[1] == {"$match": {"$and": [JOIN, {"$and": [{}]},
                                          {"__rn0__customer.name": "x"}]}}


def test_nested_lookup_carries_the_nested_models_owner_condition():
    reg = make_registry(Product={"read": ["creator"]})
    got = pipeline(reg, {"orders": {"$filter": {"product.name": "x"}, "$exists": True}}, GUEST)
    nested = got[0]["$lookup"]["pipeline"][0]["$lookup"]
    assert nested["pipeline"] == [{"$match": {"$and": [
        {"$expr": {"$eq": ["$_id", "$$nrel_productId"]}}, {"createdBy": "u1"}]}}]


def test_predicate_lookup_carries_the_targets_owner_condition():
    reg = make_registry(Order={"read": ["creator"]})
    got = pipeline(reg, {"orders": PAID}, GUEST)
    assert got[0]["$lookup"]["pipeline"][0] == {"$match": {"$and": [
        JOIN, PAID, {"createdBy": "u1"}]}}


# ---- array local fields and what the stages select ---------------------------------------------


def test_array_local_field_groups_per_root_document(reg):
    got = pipeline(reg, {"friends": {"$count": {"$gte": 2}}})
    assert got[0] == {"$lookup": {
        "as": "__rp0__friends", "from": "customers",
        "let": {"rel_friendIds": {"$cond": [{"$isArray": "$friendIds"}, "$friendIds", []]}},
        "pipeline": [{"$match": {"$expr": {"$in": ["$_id", "$$rel_friendIds"]}}},
                     {"$group": {"_id": None, "n": COUNT_ROWS}},
                     {"$match": {"n": {"$gte": 2}}}]}}


CUSTOMERS = [
    {"_id": "c1", "name": "a", "friendIds": ["c2", "c3"]},
    {"_id": "c2", "name": "b", "friendIds": ["c1"]},
    {"_id": "c3", "name": "c", "friendIds": []},
]
ORDERS = [
    {"_id": "o1", "customerId": "c1", "amount": 5, "status": "paid", "productId": "p1"},
    {"_id": "o2", "customerId": "c1", "amount": 7, "status": "open", "productId": "p2"},
    {"_id": "o3", "customerId": "c1", "amount": 1, "status": "paid", "productId": "p2"},
    {"_id": "o4", "customerId": "c2", "amount": 9, "status": "open", "productId": "p1"},
]
PRODUCTS = [{"_id": "p1", "name": "pen"}, {"_id": "p2", "name": "ink"}]


@pytest.fixture
def db():
    db = new_db()
    db.customers.insert_many([dict(c) for c in CUSTOMERS])
    db.orders.insert_many([dict(o) for o in ORDERS])
    db.products.insert_many([dict(p) for p in PRODUCTS])
    return db


@pytest.mark.parametrize("condition, ids", [
    ({"friends": {"$count": {"$gte": 2}}}, ["c1"]),
    ({"orders": {"$count": {"$gte": 2}}}, ["c1"]),
    ({"orders": {"$sum": {"$of": "amount", "$gt": 8}}}, ["c1", "c2"]),
    ({"orders": {"filter": PAID, "agg": {"t": {"$sum": "amount"}}, "having": {"t": 6}}}, ["c1"]),
    ({"orders": {"$filter": {"product.name": "pen"}, "$exists": True}}, ["c1", "c2"]),
    ({"orders": {"status": "open", "product.name": "ink"}}, ["c1"]),
    ({"orders": {"product.name": "ink"}}, ["c1"]),
    ({"$not": {"orders": {"product.name": "pen"}}}, ["c3"]),
    ({"orders": {"$exists": False}}, ["c3"]),
    # No related row, nothing to count: "fewer than 2" does not hold for c3 ...
    ({"orders": {"$count": {"$lt": 2}}}, ["c2"]),
    ({"orders": {"$count": {"$eq": 0}}}, []),
    # ... while the negated opposite does.
    ({"$not": {"orders": {"$count": {"$gte": 2}}}}, ["c2", "c3"]),
    # Every related document has `_id`, declared or not (Order does not declare it).
    ({"orders": {"_id": {"$in": ["o2", "o4"]}}}, ["c1", "c2"]),
    ({"orders": {"_id": {"$gt": "o3"}, "status": "open"}}, ["c2"]),
    ({"$not": {"orders": {"_id": "o4"}}}, ["c1", "c3"]),
])
def test_predicates_select_documents(reg, db, condition, ids):
    got = run_pipeline(db, "customers", pipeline(reg, condition))
    assert [c["_id"] for c in got] == ids


# ---- read rights --------------------------------------------------------------------------------


@pytest.mark.parametrize("condition", [
    {"secretOrders": {"$exists": True}},                          # relation not readable
    {"$or": [{"status": 1}, {"secretOrders": PAID}]},             # ... also inside $or
    {"orders": {"secret": 1}},                                    # filter field not readable
    {"orders": {"$filter": {"$and": [{"status": 1}, {"secret": 2}]}, "$exists": True}},
    {"orders": {"$sum": {"$of": "secret", "$gt": 1}}},            # aggregated field
    {"vaults": {"$exists": True}},                                # target model not readable
    {"orders": {"$filter": {"hiddenProduct.name": "x"}, "$exists": True}},  # nested relation
    {"orders": {"$filter": {"lockbox.customerId": "x"}, "$exists": True}},  # nested model
])
def test_predicates_need_read_rights(reg, condition):
    assert refusal(reg, condition, GUEST) == PERM
    assert pipeline(reg, condition, None)
    assert pipeline(reg, condition, ADMIN)


def test_predicates_need_the_rbac_read_right_on_every_model_they_read():
    reg = make_registry()
    reg.set_rbac({"mode": "enforce", "roles": {"guest": {}}, "grants": [
        {"role": "guest", "model": "Customer", "actions": ["read"]},
        {"role": "guest", "model": "Review", "actions": ["read"]}]})
    assert pipeline(reg, {"reviews": {"stars": 5}}, GUEST)
    assert refusal(reg, {"orders": PAID}, GUEST) == (
        "ERR_PERMISSION:RBAC:角色对 [Order] 无 [read] 权限")
    reg.set_rbac({"mode": "enforce", "roles": {"guest": {}}, "grants": [
        {"role": "guest", "model": "Customer", "actions": ["read"]},
        {"role": "guest", "model": "Order", "actions": ["read"]}]})
    assert refusal(reg, {"orders": {"$filter": {"product.name": "x"}, "$exists": True}},
                   GUEST) == "ERR_PERMISSION:RBAC:角色对 [Product] 无 [read] 权限"


def test_rbac_read_fields_limit_filter_fields():
    reg = make_registry()
    reg.set_rbac({"grants": [{"role": "guest", "model": "Order", "actions": ["read"],
                              "readFields": ["customerId", "status"]}]})
    assert pipeline(reg, {"orders": PAID}, GUEST)
    assert refusal(reg, {"orders": {"amount": 1}}, GUEST) == PERM
    # `_id` is read on every document, outside the set too.
    assert pipeline(reg, {"orders": {"_id": "o1", "customer._id": "c1"}}, GUEST)


# ---- refusals -----------------------------------------------------------------------------------


def rp(message):
    return '关系聚合谓词 "orders" ' + message


@pytest.mark.parametrize("condition, message", [
    # the value and the choice of form
    ({"orders": None}, rp("必须是对象（主形式 filter/agg/having 或简写形式）")),
    ({"orders": 5}, rp("必须是对象（主形式 filter/agg/having 或简写形式）")),
    ({"orders": [PAID]}, rp("必须是对象（主形式 filter/agg/having 或简写形式）")),
    ({"orders": {}}, rp("简写形式必须恰有一个聚合谓词（$exists/$count/$sum/$avg/$min/$max；多谓词请用主形式 having）")),
    ({"orders": {"$count": {"$gt": 1}, "$exists": True}},
     rp("简写形式必须恰有一个聚合谓词（$exists/$count/$sum/$avg/$min/$max；多谓词请用主形式 having）")),
    ({"orders": {"$or": [PAID]}}, rp('简写形式不支持的键 "$or"（仅 $filter ＋ 恰好一个聚合谓词）')),
    ({"orders": {"$filter": 1, "$zzz": 1}}, rp("的 filter 必须是对象")),
    ({"orders": {"$exists": True, "$aaa": 1}}, rp('简写形式不支持的键 "$aaa"（仅 $filter ＋ 恰好一个聚合谓词）')),
    ({"orders": {"$exists": 1}}, rp("的 $exists 必须是布尔")),
    # main form
    ({"orders": {"filter": None}}, rp("主形式必须提供 having")),
    ({"orders": {"having": {}, "extra": 1}}, rp('主形式仅支持 filter/agg/having，收到 "extra"')),
    ({"orders": {"having": []}}, rp("的 having 必须是条件对象")),
    ({"orders": {"having": {"n": 1}}}, rp("省略 agg 时无法推导 having 引用的聚合（请显式声明 agg）")),
    ({"orders": {"agg": {}, "having": {"n": 1}}},
     rp("的 agg 非法: $group 至少需要 by 键或 agg 别名之一")),
    ({"orders": {"agg": {"t": {"$sum": "tags"}}, "having": {"t": 1}}},
     rp('的 agg 非法: $group 的 agg "t"（$sum）引用了 schema 外字段 "tags"')),
    ({"orders": {"agg": {"t": N}, "having": {"x": 1}}},
     rp('的 having 非法: $having 引用了未声明的字段 "x"（仅可引用 by 键 / agg 别名）')),
    ({"orders": {"agg": {"t": N}, "having": {}}}, rp("的 having 未引用任何 agg 别名")),
    ({"orders": {"agg": {"t": N}, "having": {"$and": [1]}}}, rp("的 having 未引用任何 agg 别名")),
    # shorthand values
    ({"orders": {"$sum": 5}}, rp("的 $sum 值必须是对象")),
    ({"orders": {"$sum": {"$gt": 100}}}, rp("的 $sum 必须带 $of 字段")),
    ({"orders": {"$sum": {"$of": "amount", "$gt": 1, "$lt": 9}}},
     rp("的 $sum 仅允许一个比较算子（多谓词请用主形式 having）")),
    ({"orders": {"$sum": {"$of": "amount"}}}, rp("的 $sum 缺少比较算子（$gt/$gte/$lt/$lte/$eq/$ne）")),
    ({"orders": {"$count": {"$in": [1]}}}, rp('的 $count 不支持的键 "$in"（仅 $of ＋ 一个比较算子）')),
    ({"orders": {"$count": {"$of": 1, "$gt": 1}}}, rp("的 $of 必须是字段名")),
    ({"orders": {"$sum": {"$of": "customer", "$gt": 1}}},
     rp('引用了关系字段 "customer"（仅支持一级关系的标量字段；二级路径首批不支持）')),
    ({"orders": {"$sum": {"$of": "meta.x", "$gt": 1}}}, rp('字段 "meta.x" 不可为点号路径（仅支持标量字段）')),
    ({"orders": {"$max": {"$of": "items", "$gt": 1}}}, rp('字段 "items" 是数组字段（U1/D2：仅支持标量域）')),
    ({"orders": {"$max": {"$of": "meta", "$gt": 1}}}, rp('字段 "meta" 是对象字段（U2/D2：仅支持标量域）')),
    ({"orders": {"$count": {"$of": "nope", "$gt": 1}}}, rp('引用了 schema 外字段 "nope"')),
    # filters
    ({"orders": {"$filter": {"$or": PAID}, "$exists": True}}, rp("的 filter 中 $or 需要数组")),
    ({"orders": {"$filter": {"$and": [1]}, "$exists": True}}, rp("的 filter 必须是对象")),
    ({"orders": {"$filter": {"$expr": {}}, "$exists": True}}, rp('的 filter 不支持操作符 "$expr"（仅字段条件）')),
    ({"orders": {"nope": "o1"}}, rp('引用了 schema 外字段 "nope"')),
    ({"orders": {"items.0": "x"}},
     rp('字段 "items.0" 是数组字段索引路径（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）')),
    ({"orders": {"$filter": {"$or": [{"customer.name": "x"}]}, "$exists": True}},
     rp('字段 "customer.name" 是嵌套关系路径（不支持出现在 $or/$nor 内：两端下推语义无法逐字节对齐）')),
    ({"orders": {"$filter": {"$nor": [{"$and": [{"customer.name": "x"}]}]}, "$exists": True}},
     rp('字段 "customer.name" 是嵌套关系路径（不支持出现在 $or/$nor 内：两端下推语义无法逐字节对齐）')),
    ({"orders": {"customer": "x"}},
     rp('字段 "customer" 是关系引用（须写成 关系名.字段 形式，如 "customer.<字段>"）')),
    ({"orders": {"product.maker.name": "x"}},
     rp('字段 "product.maker.name" 是三级关系路径（本轮仅支持一层嵌套关系下钻）')),
    ({"orders": {"customer.nope": "x"}}, rp('引用了 schema 外字段 "nope"')),
    # the walk of the condition
    ({"$not": {"status": "x"}}, '$not 仅支持包裹关系聚合谓词（否定 = anti-join），收到键 "status"'),
    ({"$not": {}}, "$not 仅支持包裹单个关系聚合谓词（否定 = anti-join）"),
    ({"$not": {"orders": PAID, "reviews": PAID}}, "$not 仅支持包裹单个关系聚合谓词（否定 = anti-join）"),
    ({"$not": [PAID]}, "$not 需要对象（仅支持包裹单个关系聚合谓词）"),
    ({"orders.amount": 5}, '二级关系路径 "orders.amount" 首批不支持（关系聚合谓词仅支持一级关系）'),
    ({"$or": "x"}, "$or 需要数组"),
])
def test_predicate_refusals(reg, condition, message):
    assert refusal(reg, condition) == message


def test_empty_logic_group_is_refused_by_the_condition_check(reg):
    assert "逻辑组为空" in refusal(reg, {"$or": []})
    assert "逻辑组为空" in refusal(reg, {"orders": {"$filter": {"$and": []}, "$exists": True}})


def test_target_model_must_be_registered():
    reg = quillet_py.Registry()
    reg.register({"name": "Customer", "relations": {"orders": {"model": "Order"}}})
    assert refusal(reg, {"orders": {"$exists": True}}) == "Schema 未注册: Order"


T2Q = "ERR_TEXT2QUERY:text2query 档功能收缩 "


@pytest.mark.parametrize("condition, message", [
    ({"orders": {"customer.name": "x", "status": 1}},
     T2Q + '[8c-2 嵌套关系路径]：关系聚合谓词 "orders" 字段 "customer.name" 是嵌套关系路径（8c-2）'),
    ({"orders": {"$filter": {"$or": [{"customer": 1}]}, "$exists": True}},  # refused anyway
     T2Q + '[8c-2 嵌套关系路径]：关系聚合谓词 "orders" 字段 "customer" 是嵌套关系路径（8c-2）'),
    ({"orders": {"items": "x"}}, T2Q + '[U1 数组字段条件]：关系聚合谓词 "orders" 字段 "items" 是数组字段（U1/D2）'),
    ({"orders": {"meta": {}}}, T2Q + '[U2 对象字段条件]：关系聚合谓词 "orders" 字段 "meta" 是对象字段（U2/D2）'),
    ({"orders": {"meta.x": "a"}},
     T2Q + '[U3 对象点号路径条件]：关系聚合谓词 "orders" 字段 "meta.x" 是对象点号路径（U3/D2）'),
])
def test_text2query_predicate_filters(condition, message):
    # The guard speaks before any other check of the key.
    assert refusal(make_registry("text2query"), condition) == message


def test_shapes_text2query_refuses_pass_in_standard(reg):
    for condition in ({"orders": {"customer.name": "x", "status": 1}}, {"orders": {"items": "x"}},
                      {"orders": {"meta": {}}}, {"orders": {"meta.x": "a"}}):
        assert pipeline(reg, condition)
