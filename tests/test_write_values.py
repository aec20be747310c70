"""Write data holds values, never conditions.

A record of plan_mutation, the data of plan_insert, plan_insert_many and plan_upsert: a field
whose value holds a key beginning with "$", at any depth, is refused for every caller, naming the
field and where the `$` key sits. The planner copies record values into filters (the unique-key
lookup of a mutation step, an upsert's equalities), where such a value would be a condition: a
`{"$regex": "^7"}` given as a unique key would find the stored document whose hidden key starts
with 7 and move it under the caller's record. Plain objects and lists are values at every depth."""

import json

import pytest

import quillet_py
from test_member_creator_stamp import MongoHost, SqliteHost, run_steps

NOW = 1_700_000_000

MEMBER = {
    "name": "Member",
    "collection": "members",
    "idPrefix": "m",
    "timestamps": False,
    "fields": {
        "token": {"type": "string", "read": ["admin"]},
        "nick": "string",
        "teamId": "string",
        "meta": "object",
        "tags": "array",
    },
    "indexes": [{"keys": {"token": 1}, "options": {"unique": True}}],
}
TEAM = {
    "name": "Team",
    "collection": "teams",
    "idPrefix": "t",
    "timestamps": False,
    "fields": {"name": "string"},
    "relations": {
        "members": {"model": "Member", "foreignField": "teamId"},
        "lead": {"model": "Member", "type": "one", "foreignField": "teamId"},
    },
}
MODELS = (MEMBER, TEAM)
# A member of another team; only an admin reads its token.
HIDDEN = {"_id": "m7", "token": "7abc", "nick": "old", "teamId": "t0"}

CLERK = {"role": "clerk", "userId": "c1"}
CALLERS = {"clerk": CLERK, "system": quillet_py.system_context(), "no context": None}


def registry():
    reg = quillet_py.Registry()
    for m in MODELS:
        reg.register(m)
    return reg


def holds_condition(where, field, path):
    return (f'{where}中字段 "{field}" 的值含以 $ 开头的键（{path}）：写入的值只能是数据，'
            "不接受查询条件或更新操作符，以 $ 开头的名称也不能作为字段名存储")


def in_mutation(step):
    return f"plan_mutation 中 steps[{step}]（模型 Member）的记录"


# Each road takes the member's fields and plans their write: (plan, where the message says).
ROADS = {
    "mutation record": (
        lambda reg, fields, ctx: reg.plan_mutation("Member", fields, NOW, ["m1"], ctx),
        in_mutation(0)),
    "many child": (
        lambda reg, fields, ctx: reg.plan_mutation(
            "Team", {"name": "probe", "members": [fields]}, NOW, ["t1", "m1"], ctx),
        in_mutation(1)),
    "one child": (
        lambda reg, fields, ctx: reg.plan_mutation(
            "Team", {"name": "probe", "lead": fields}, NOW, ["t1", "m1"], ctx),
        in_mutation(1)),
    "insert": (lambda reg, fields, ctx: reg.plan_insert("Member", fields, NOW, "m1", ctx),
               "plan_insert 的 data "),
    "insert many": (
        lambda reg, fields, ctx: reg.plan_insert_many(
            "Member", [{"nick": "first"}, fields], NOW, ["m1", "m2"], ctx),
        "plan_insert_many 的 docs[1] "),
    "upsert": (
        lambda reg, fields, ctx: reg.plan_upsert("Member", {"_id": "m1"}, fields, None, NOW,
                                                 "m1", ctx),
        "plan_upsert 的 data "),
}

# (the member's fields, the field named, the path of its "$" key)
CONDITIONS = [
    ({"token": {"$regex": "^7"}, "nick": "n"}, "token", "token.$regex"),
    ({"nick": "n", "token": {"$ne": None}}, "token", "token.$ne"),
    ({"meta": {"a": {"b": 1, "$gt": 1}}}, "meta", "meta.a.$gt"),
    ({"tags": ["x", {"k": {"$exists": True}}]}, "tags", "tags.1.k.$exists"),
    # The first such field in key order is named, whatever order the host wrote.
    ({"tags": [{"$in": [1]}], "meta": {"$set": {"a": 1}}}, "meta", "meta.$set"),
]


@pytest.mark.parametrize("caller", CALLERS)
@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("fields, field, path", CONDITIONS)
def test_a_value_holding_a_dollar_key_is_refused(road, caller, fields, field, path):
    plan, where = ROADS[road]
    with pytest.raises(RuntimeError) as e:
        plan(registry(), fields, CALLERS[caller])
    assert str(e.value) == holds_condition(where, field, path)


@pytest.mark.parametrize("caller", ["system", "no context"])
@pytest.mark.parametrize("road", ROADS)
def test_plain_nested_values_are_data(road, caller):
    fields = {"nick": "n", "meta": {"a": {"b": [1, {"c": "$not a key"}]}, "price$": 2},
              "tags": [["x"], {"k": "v"}]}
    assert ROADS[road][0](registry(), fields, CALLERS[caller])


@pytest.mark.parametrize("caller", CALLERS)
@pytest.mark.parametrize("plan, where", [
    (lambda reg, data, ctx: reg.plan_insert("Member", data, NOW, "m1", ctx), "plan_insert 的 data"),
    (lambda reg, data, ctx: reg.plan_insert_many("Member", [data], NOW, ["m1"], ctx),
     "plan_insert_many 的 docs[0]"),
], ids=["insert", "insert many"])
def test_insert_data_holding_an_operator_is_refused(plan, where, caller):
    # An operator names no field: kept, it would be stored as one (or trimmed unseen).
    with pytest.raises(RuntimeError) as e:
        plan(registry(), {"nick": "n", "$set": {"token": "7abc"}}, CALLERS[caller])
    assert str(e.value) == (f'{where} 是字段文档，不接受以 $ 开头的键 "$set"：插入只写入字段的值'
                            "（更新操作符请用 plan_update）")


@pytest.fixture(params=["mongo", "sqlite"])
def host(request):
    h = MongoHost(MODELS) if request.param == "mongo" else SqliteHost(MODELS)
    if request.param == "mongo":
        h.db.members.insert_one(dict(HIDDEN))
    else:
        h.engine.insert("members", [HIDDEN])
    yield h
    if request.param == "sqlite":
        h.engine.close()


def test_a_condition_as_unique_key_moves_no_stored_member(host):
    """The reproducer: the clerk's record matched the member whose hidden token starts with 7,
    overwrote its token and hung it under the clerk's new team, where the clerk reads it."""
    reg = registry()
    data = {"name": "probe", "members": [{"token": {"$regex": "^7"}, "nick": "n"}]}
    with pytest.raises(RuntimeError) as e:
        reg.plan_mutation("Team", data, NOW, ["t1", "m1"], CLERK)
    assert str(e.value) == holds_condition(in_mutation(1), "token", "token.$regex")
    # A record of values names its member by the token all the same, a field the clerk may not
    # test: refused, as an upsert by that condition is.
    plain = {"name": "probe", "members": [{"token": "7abc", "nick": "n"}]}
    for plan in (lambda: reg.plan_mutation("Team", plain, NOW, ["t1", "m1"], CLERK),
                 lambda: reg.plan_upsert("Member", {"token": "7abc"}, {"nick": "n"}, None, NOW,
                                         "m1", CLERK)):
        with pytest.raises(RuntimeError) as e:
            plan()
        assert str(e.value) == "ERR_PERMISSION:无访问权限"
    # A record without it is planned and stored; the hidden member stays where it was.
    plain = {"name": "probe", "members": [{"nick": "n"}]}
    run_steps(reg, host, reg.plan_mutation("Team", plain, NOW, ["t1", "m1"], CLERK))
    assert host.dump("members") == [{"_id": "m1", "nick": "n", "teamId": "t1"}, HIDDEN]
    assert host.dump("teams") == [{"_id": "t1", "name": "probe"}]


# ---- keys holding NUL ------------------------------------------------------------------------------
# MongoDB refuses a name holding NUL; SQLite and MariaDB would store it inside a JSON column and
# PostgreSQL fail at the server. Refused when planned, on every road and for every caller.


def shown(name):
    return json.dumps(name, ensure_ascii=False)


def value_holds_nul(field, path):
    return lambda where: (f"{where}中字段 {shown(field)} 的值含带 NUL 字符的键（{shown(path)}）："
                          "MongoDB 不接受含 NUL 的字段名，拒绝写入")


def name_holds_nul(field):
    return lambda where: (f"{where}中字段名 {shown(field)} 含 NUL 字符："
                          "MongoDB 不接受含 NUL 的字段名，拒绝写入")


def update_road(plan_of, method):
    return plan_of, f"{method} 的 data "


# The update roads take the fields as data in field form.
WRITE_ROADS = {
    **ROADS,
    "update": update_road(
        lambda reg, data, ctx: reg.plan_update("Member", {"_id": "m1"}, data, None, NOW, ctx),
        "plan_update"),
    "update many": update_road(
        lambda reg, data, ctx: reg.plan_update_many("Member", {"teamId": "t1"}, data, NOW, ctx),
        "plan_update_many"),
}

# (the member's fields, the message for where they are written)
NUL_KEYS = [
    ({"nick": "n", "meta": {"a\x00b": 1}}, value_holds_nul("meta", "meta.a\x00b")),
    ({"tags": ["x", {"k": {"\x00": True}}]}, value_holds_nul("tags", "tags.1.k.\x00")),
    ({"meta": {"a": 1}, "ni\x00ck": "n"}, name_holds_nul("ni\x00ck")),
    # The first such field in key order is named, whatever order the host wrote.
    ({"tags": [{"\x00": 1}], "meta": {"z\x00": 1}}, value_holds_nul("meta", "meta.z\x00")),
]


@pytest.mark.parametrize("caller", CALLERS)
@pytest.mark.parametrize("road", WRITE_ROADS)
@pytest.mark.parametrize("fields, message", NUL_KEYS)
def test_a_key_holding_nul_is_refused_on_every_write_road(road, caller, fields, message):
    plan, where = WRITE_ROADS[road]
    with pytest.raises(RuntimeError) as e:
        plan(registry(), fields, CALLERS[caller])
    assert str(e.value) == message(where)
    # Any other control character is a character of the name, as MongoDB stores it.
    other = json.loads(json.dumps(fields).replace("\\u0000", "\\u0001"))
    assert plan(registry(), other, CALLERS[caller])


def in_operand(op):
    return f'中更新操作符 "{op}" 的操作数'


# (update operators, the operator, the message for where its operand is written)
NUL_OPERANDS = [
    ({"$set": {"meta": {"a\x00": 1}}}, "$set", value_holds_nul("meta", "meta.a\x00")),
    ({"$set": {"meta.a\x00": 1}}, "$set", name_holds_nul("meta.a\x00")),
    ({"$push": {"tags": {"$each": [{"k\x00": 1}]}}}, "$push",
     value_holds_nul("tags", "tags.$each.0.k\x00")),
    ({"$addToSet": {"tags": {"k\x00": 1}}}, "$addToSet", value_holds_nul("tags", "tags.k\x00")),
    ({"$setOnInsert": {"meta": {"\x00": 1}}, "$set": {"nick": "n"}}, "$setOnInsert",
     value_holds_nul("meta", "meta.\x00")),
    ({"$unset": {"me\x00ta": ""}}, "$unset", name_holds_nul("me\x00ta")),
    # A rename's new name is a key the document would hold.
    ({"$rename": {"nick": "ni\x00ck"}}, "$rename", name_holds_nul("ni\x00ck")),
]


@pytest.mark.parametrize("caller", CALLERS)
@pytest.mark.parametrize("road", ["update", "update many"])
@pytest.mark.parametrize("data, op, message", NUL_OPERANDS)
def test_an_update_operand_holding_a_nul_key_is_refused(road, caller, data, op, message):
    plan, where = WRITE_ROADS[road]
    with pytest.raises(RuntimeError) as e:
        plan(registry(), data, CALLERS[caller])
    assert str(e.value) == message(where + in_operand(op))
