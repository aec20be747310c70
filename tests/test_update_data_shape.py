"""Update data has one shape: fields, or operators each with an object operand.

Operator data that also holds field keys would carry those keys into the update past the writable
filter of the operands (a caller's `"ssn"` beside its `"$set"`), and an operand that is not an
object passes every filter: a database refuses such a command or applies half of it. Both are
refused on plan_update, plan_update_many and in the records of plan_mutation, whoever calls; so is
a list, a pipeline update whose expressions would copy any field into any other."""

import pytest

import quillet_py
from write_support import new_db, run

PERSON = {
    "name": "Person",
    "collection": "people",
    "idPrefix": "p",
    "timestamps": False,
    "fields": {"name": "string", "status": "string", "n": "int", "tags": "array",
               "ssn": {"type": "string", "write": ["hr"]}},
    "indexes": [{"keys": {"name": 1}, "options": {"unique": True}}],
}
TEAM = {
    "name": "Team",
    "collection": "teams",
    "idPrefix": "t",
    "timestamps": False,
    "fields": {"title": "string"},
    "relations": {"members": {"model": "Person", "foreignField": "teamId"},
                  "lead": {"model": "Person", "type": "one", "foreignField": "teamId"}},
}

CALLERS = {
    "clerk": {"role": "clerk", "userId": "u1"},  # may not write ssn
    "internal": {"internal": True},
    "no context": None,
}


@pytest.fixture(scope="module")
def reg():
    r = quillet_py.Registry()
    r.register(PERSON)
    r.register(TEAM)
    return r


def mixed(op, field):
    return f' 的 data 不能混用更新操作符与字段：操作符 "{op}" 旁有字段 "{field}"（字段请写进 $set）'


def operand(op, text):
    return f' 的 data 中更新操作符 "{op}" 的操作数必须是对象，实际为 {text}'


def unknown(op):
    return (f' 的 data 含未知的更新操作符 "{op}"（操作符区分大小写）：只接受 $set、$unset、$inc、$mul、'
            "$min、$max、$rename、$setOnInsert、$currentDate、$addToSet、$push、$pop、$pull、$pullAll "
            "与 $bit，拒绝规划")


PIPELINE = (" 的 data 不能是列表（聚合管道形式的更新不受支持：其中的表达式可把任意字段的值写入任意字段）"
            "：请改用字段文档或更新操作符文档")

SHAPES = [
    ({"$set": {"status": "a"}, "name": "Hacked", "ssn": "999"}, mixed("$set", "name")),
    # Named in key order, whatever order the host wrote them in.
    ({"ssn": "999", "$unset": {"status": ""}, "$inc": {"n": 1}}, mixed("$inc", "ssn")),
    ({"$set": {"status": "a"}, "_id": "p2"}, mixed("$set", "_id")),
    ({"$set": "memo"}, operand("$set", '"memo"')),
    ({"$rename": "x"}, operand("$rename", '"x"')),
    ({"$inc": [1]}, operand("$inc", "[1]")),
    ({"$set": {"status": "a"}, "$unset": None}, operand("$unset", "null")),
    # An operator of another name passes no check that reads operators by name: the clerk's
    # "$Rename" of ssn would move the value it may not read under a name it may.
    ({"$Rename": {"ssn": "name"}}, unknown("$Rename")),
    ({"$SET": {"ssn": "1"}}, unknown("$SET")),
    ({"$set": {"status": "a"}, "$Inc": {"n": 1}}, unknown("$Inc")),
    ({"$copy": {"ssn": "name"}}, unknown("$copy")),
    ({"$": {"name": "x"}}, unknown("$")),
    # A pipeline's expressions copy any field into any other, past every operand filter.
    ([{"$set": {"status": "$ssn"}}], PIPELINE),
    ([1], PIPELINE),
]


def update(reg, data, ctx):
    return reg.plan_update("Person", {"_id": "p1"}, data, ctx=ctx)


def update_many(reg, data, ctx):
    return reg.plan_update_many("Person", {"status": "x"}, data, ctx=ctx)


def upsert(reg, data, ctx):
    return reg.plan_update("Person", {"_id": "p1"}, data, {"upsert": True}, ctx=ctx)


PLACES = {"plan_update": update, "plan_update_many": update_many}
REFUSING = {**PLACES, "upserting plan_update": upsert}


@pytest.mark.parametrize("caller", CALLERS)
@pytest.mark.parametrize("method", REFUSING)
@pytest.mark.parametrize("data, message", SHAPES)
def test_mixed_or_malformed_update_data_is_refused(reg, method, caller, data, message):
    with pytest.raises(RuntimeError) as e:
        REFUSING[method](reg, data, CALLERS[caller])
    assert str(e.value) == method.removeprefix("upserting ") + message


@pytest.mark.parametrize("caller", CALLERS)
@pytest.mark.parametrize("data", [
    {"name": "n", "$set": {"status": "a"}},
    {"$set": "memo"},
    {"_id": "p2", "$inc": {"n": 1}},
    {"$Rename": {"ssn": "name"}},
])
@pytest.mark.parametrize("build", [
    lambda data: ("Person", data),
    lambda data: ("Team", {"title": "t", "members": [data]}),
    lambda data: ("Team", {"title": "t", "lead": data}),
], ids=["record", "many child", "one child"])
def test_a_mutation_record_holding_an_operator_is_refused(reg, build, data, caller):
    model, payload = build(data)
    with pytest.raises(RuntimeError) as e:
        reg.plan_mutation(model, payload, new_ids=["x1", "x2"], ctx=CALLERS[caller])
    op = next(k for k in sorted(data) if k.startswith("$"))
    assert str(e.value) == (f'plan_mutation 的记录是字段文档，不接受操作符 "{op}"：'
                            "需要更新操作符时请用 plan_update")


def test_the_refused_update_leaves_the_document_as_it_was(reg):
    """The reproducer: mongomock would apply the operator and the field keys both."""
    db = new_db()
    db.people.insert_one({"_id": "p1", "name": "Ann", "status": "x", "ssn": "123"})
    with pytest.raises(RuntimeError):
        update(reg, {"$set": {"status": "a"}, "name": "Hacked", "ssn": "999"}, CALLERS["clerk"])
    # The same change in one shape is planned, the field the clerk may not write trimmed.
    run(db, update(reg, {"$set": {"status": "a", "name": "Hacked", "ssn": "999"}},
                   CALLERS["clerk"])["command"])
    assert db.people.find_one({"_id": "p1"}) == {"_id": "p1", "name": "Hacked", "status": "a",
                                                 "ssn": "123"}


@pytest.mark.parametrize("data", [
    {"$set": {"status": "a"}},
    {"$set": {"status": "a"}, "$inc": {"n": 1}, "$unset": {"name": ""}},
    {"status": "a"},
])
def test_data_of_one_shape_is_planned(reg, data):
    expected = data if "$set" in data else {"$set": data}
    for place in PLACES.values():
        assert place(reg, data, CALLERS["internal"])["command"]["update"] == expected


@pytest.mark.parametrize("data", [
    {"$currentDate": {"status": True}},
    {"$min": {"n": 1}, "$max": {"n": 9}, "$mul": {"n": 2}},
    {"$push": {"tags": {"$each": ["a"]}}, "$addToSet": {"tags": "b"}, "$pop": {"tags": 1}},
    {"$pull": {"tags": "a"}, "$pullAll": {"tags": ["b"]}, "$bit": {"n": {"and": 1}}},
    {"$rename": {"status": "name"}, "$setOnInsert": {"n": 0}},
])
def test_every_operator_the_database_knows_is_planned(reg, data):
    for place in REFUSING.values():
        assert place(reg, data, CALLERS["clerk"])["command"]["update"] == data
