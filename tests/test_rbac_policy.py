"""The RBAC policy format through `set_rbac`: every validation message in order, raised as
RuntimeError unchanged, and a failed policy keeps the one held."""

import pytest

import quillet_py

BASE = {"role": "sales", "model": "Order", "actions": ["read"]}


@pytest.fixture
def reg():
    r = quillet_py.Registry()
    r.register({"name": "Order", "fields": {"status": {"type": "string"}, "total": {"type": "int"}}})
    return r


def refused(reg, policy):
    with pytest.raises(RuntimeError) as info:
        reg.set_rbac(policy)
    return str(info.value)


def grant(**changes):
    g = dict(BASE)
    for key, value in changes.items():
        if value is ...:
            g.pop(key, None)
        else:
            g[key] = value
    return {"grants": [g]}


ACCEPTED = [
    {},
    {"mode": None, "roles": None, "grants": None},
    {"grants": []},
    {"mode": "overlay"},
    {"mode": "enforce", "roles": {"auditor": None}},
    {"roles": {"x": 1}},
    grant(note="ignored", ownerOnly="false"),
    grant(actions=["write", "write", "insert"]),
    grant(readFields=["a", "a"], writeFields=None, condition={"status": "open", "level": 2}),
    grant(condition={}),
    grant(model="*", ownerOnly=None),
]


@pytest.mark.parametrize("policy", ACCEPTED)
def test_accepted_policies(reg, policy):
    assert reg.set_rbac(policy) is None
    assert reg.rbac_enabled() is True


REFUSED = [
    # 1. not an object
    ([], "RBAC 策略必须是对象"),
    ("overlay", "RBAC 策略必须是对象"),
    (1, "RBAC 策略必须是对象"),
    # 2. mode
    ({"mode": "Overlay"}, 'RBAC mode "Overlay" 非法（仅支持 overlay / enforce）'),
    ({"mode": 1}, "RBAC mode 1 非法（仅支持 overlay / enforce）"),
    ({"mode": True}, "RBAC mode true 非法（仅支持 overlay / enforce）"),
    # 3. roles not an object
    ({"roles": ["admin"]}, 'RBAC roles 必须是对象，实际 ["admin"]'),
    ({"roles": ("a", 1.5)}, 'RBAC roles 必须是对象，实际 ["a",1.5]'),
    # 4. empty role name
    ({"roles": {"": None}}, "RBAC roles 含空角色名"),
    # 5. enforce without managed roles
    ({"mode": "enforce"}, "RBAC mode=enforce 时 roles 不能为空（无受管角色 = 策略空转，属配置错误）"),
    (
        {"mode": "enforce", "roles": {}},
        "RBAC mode=enforce 时 roles 不能为空（无受管角色 = 策略空转，属配置错误）",
    ),
    # 6. grants not an array
    ({"grants": {}}, "RBAC grants 必须是数组，实际 {}"),
    ({"grants": {"b": [1, None], "a": "x"}}, 'RBAC grants 必须是数组，实际 {"a":"x","b":[1,null]}'),
    # 7. a grant that is not an object
    ({"grants": [BASE, "g"]}, "RBAC grants[1] 必须是对象"),
    # 8. role, model
    (grant(role=...), "RBAC grants[0].role 必须是非空字符串"),
    (grant(role=""), "RBAC grants[0].role 必须是非空字符串"),
    (grant(model=None), "RBAC grants[0].model 必须是非空字符串"),
    (grant(role=1, model=1), "RBAC grants[0].role 必须是非空字符串"),
    # 9.-12. actions
    (grant(actions=...), "RBAC grants[0].actions 必须是非空数组"),
    (grant(actions="read"), "RBAC grants[0].actions 必须是非空数组"),
    (grant(actions=[]), "RBAC grants[0].actions 不能为空（不授权请移除该 grant）"),
    (grant(actions=["read", 5]), "RBAC grants[0].actions 含非字符串项 5"),
    (grant(actions=[None]), "RBAC grants[0].actions 含非字符串项 null"),
    (
        grant(actions=["Read"]),
        'RBAC grants[0].actions 含非法值 "Read"（仅支持 read/insert/update/remove/write）',
    ),
    # 13.-15. readFields, writeFields
    (grant(readFields=["a", ""]), 'RBAC grants[0].readFields 含非法项 ""（须非空字符串）'),
    (grant(writeFields=[1]), "RBAC grants[0].writeFields 含非法项 1（须非空字符串）"),
    (grant(readFields=[]), "RBAC grants[0].readFields 不能为空数组（全禁请移除该 grant）"),
    (grant(writeFields=()), "RBAC grants[0].writeFields 不能为空数组（全禁请移除该 grant）"),
    (grant(writeFields="a"), 'RBAC grants[0].writeFields 必须是字符串数组，实际 "a"'),
    (grant(readFields={"a": 1}), 'RBAC grants[0].readFields 必须是字符串数组，实际 {"a":1}'),
    (grant(readFields=0, writeFields=[]), "RBAC grants[0].readFields 必须是字符串数组，实际 0"),
    # 16.-18. condition
    (grant(condition=[1]), "RBAC grants[0].condition 必须是对象（等值条件），实际 [1]"),
    (
        grant(condition={"$or": 1}),
        'RBAC grants[0].condition 键 "$or" 非法（第一批仅支持等值字段条件，键不得以 $ 开头）',
    ),
    (
        grant(condition={"status": ["a"]}),
        'RBAC grants[0].condition["status"] 必须是标量（string/number/bool/null），实际 ["a"]',
    ),
    (
        grant(condition={"b": {}, "a": [2]}),
        'RBAC grants[0].condition["a"] 必须是标量（string/number/bool/null），实际 [2]',
    ),
    # order between the steps
    (
        {"mode": "x", "grants": 1},
        'RBAC mode "x" 非法（仅支持 overlay / enforce）',
    ),
    (grant(actions=[], readFields=[]), "RBAC grants[0].actions 不能为空（不授权请移除该 grant）"),
    (grant(condition=1, writeFields=[]), "RBAC grants[0].writeFields 不能为空数组（全禁请移除该 grant）"),
    (
        {"grants": [BASE, dict(BASE, actions=["x"]), dict(BASE, role="")]},
        'RBAC grants[1].actions 含非法值 "x"（仅支持 read/insert/update/remove/write）',
    ),
]


@pytest.mark.parametrize(("policy", "message"), REFUSED)
def test_refused_policies(reg, policy, message):
    assert refused(reg, policy) == message
    assert reg.rbac_enabled() is False


ENFORCED = {
    "mode": "enforce",
    "roles": {"sales": {}},
    "grants": [{"role": "sales", "model": "Order", "actions": ["read"], "readFields": ["status"]}],
}
SALES = {"role": "sales", "userId": "u1"}


@pytest.mark.parametrize(("policy", "message"), REFUSED)
def test_a_failed_policy_keeps_the_one_held(reg, policy, message):
    reg.set_rbac(ENFORCED)
    assert refused(reg, policy) == message
    assert reg.rbac_enabled() is True
    # The held policy still decides: read is granted, insert is not, the field limit stays.
    assert reg.rbac_can("Order", "read", SALES) is True
    assert reg.rbac_can("Order", "insert", SALES) is False
    assert reg.rbac_readable_fields("Order", SALES) == ["status"]


def test_a_valid_policy_replaces_and_none_removes(reg):
    reg.set_rbac(ENFORCED)
    assert reg.rbac_can("Order", "insert", SALES) is False
    reg.set_rbac({"grants": [{"role": "sales", "model": "*", "actions": ["write"]}]})
    assert reg.rbac_can("Order", "insert", SALES) is True
    assert reg.rbac_can("Order", "read", SALES) is False
    reg.set_rbac(None)
    assert reg.rbac_enabled() is False
    assert reg.rbac_can("Order", "read", SALES) is True


def test_owner_only_and_condition_become_row_conditions(reg):
    # ownerOnly "no" is truthy; the condition is kept unchanged.
    reg.set_rbac(grant(ownerOnly="no", condition={"status": "open"}))
    assert reg.rbac_row_condition("Order", "read", SALES) == {
        "$and": [{"createdBy": "u1"}, {"status": "open"}]
    }
    # ownerOnly 0 is falsy: the condition alone; an empty condition object is kept as it is.
    reg.set_rbac(grant(ownerOnly=0, condition={"status": "open"}))
    assert reg.rbac_row_condition("Order", "read", SALES) == {"status": "open"}
    reg.set_rbac(grant(condition={}))
    assert reg.rbac_row_condition("Order", "read", SALES) == {}


def test_write_expands_to_the_three_write_actions(reg):
    reg.set_rbac(grant(actions=["write"]))
    assert [a for a in ("read", "insert", "update", "remove") if reg.rbac_can("Order", a, SALES)] == [
        "insert",
        "update",
        "remove",
    ]
