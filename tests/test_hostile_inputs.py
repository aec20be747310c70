"""Hostile input through the entry points that take outside values: every call ends with a result
or a clear exception, leaves the registry as it was when it fails, and frees its borrow.

A clear exception is one of the kinds the frame raises, with a message, and never the internal
error the frame reports when a C++ exception escapes the core."""

import json

import pytest

from quillet_py import Registry

UNSUPPORTED = "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"
INT_RANGE = "整数超出 nlohmann::json 可表示范围"
TOO_DEEP = "值的嵌套层数超出上限（256 层）"
NOT_UTF8 = "字符串无法编码为 UTF-8（含孤立代理字符 U+DC80）"
ODD = 'q"uo\\te\x00nul\tétoile✓😀'  # quotes, backslash, NUL, control, non-ASCII, astral
ODD_KEY = ODD.replace("\x00", "")
LONG = "n" * 1_000_000


def deep(depth, kind="list"):
    value = 0
    for _ in range(depth):
        value = {"k": value} if kind == "dict" else (value,) if kind == "tuple" else [value]
    return value


def self_list():
    a = [1]
    a.append(a)
    return a


def self_dict():
    d = {"a": 1}
    d["d"] = [d]
    return d


class Mutator:
    """A dict key whose str() changes the value being converted around it."""

    def __init__(self, action):
        self.action = action

    def __str__(self):
        self.action()
        return "k"


def dict_swapping_keys():
    d = {}
    d[Mutator(lambda: (d.pop("x"), d.__setitem__("y", 1)))] = 1
    d["x"] = [2]
    return d


def dict_clearing_itself(**entries):
    d = dict(entries)
    d[Mutator(d.clear)] = [1, 2]
    return d


def dict_replacing_the_value():
    d = {}
    key = Mutator(lambda: d.__setitem__(key, "new"))
    d[key] = ["old" * 100]
    return d


def list_emptied_by_an_item():
    items = [1, None, 3, 4]
    items[1] = {Mutator(items.clear): [5]}
    return items


def list_grown_by_an_item():
    items = [0]
    items.append({Mutator(lambda: items.extend(range(10_000))): 1})
    return items


@pytest.fixture
def reg():
    r = Registry()
    r.register(
        {
            "name": "M",
            "fields": {"a": "int", "tags": {"type": "array"}, "s": "string"},
            "relations": {"posts": {"model": "P", "foreignField": "mid"}},
        }
    )
    r.register({"name": "P", "fields": {"t": "string", "mid": "string"}})
    return r


def assert_clear(exc):
    assert isinstance(
        exc, (RuntimeError, TypeError, ValueError, RecursionError, UnicodeEncodeError)
    ), repr(exc)
    assert str(exc) and "内部错误" not in str(exc), repr(exc)


def state(reg):
    return reg.list(), reg.profile(), reg.rbac_enabled()


# ---- values no entry point may take: each value argument, and the caller context ----

ENTRY_POINTS = {
    "register": lambda r, v: r.register({"name": "X", "fields": v}),
    "set_rbac": lambda r, v: r.set_rbac({"grants": v}),
    "filter_writable_data": lambda r, v: r.filter_writable_data("M", None, v),
    "ctx": lambda r, v: r.filter_writable_data("M", {"roles": v}, {}),
    "resolve_datasource": lambda r, v: r.resolve_datasource("M", v),
    "build_pipeline": lambda r, v: r.build_pipeline("M(condition: $c) { a }", {"c": v}),
    # converted whole before its keys are looked at
    "route_override": lambda r, v: r.plan_query("M { a }", route_override={"namespace": v}),
}

# (value, exception, message, the end of the message): a value that cannot cross is named by
# the argument (which differs per entry point) and the subscripts down to it.
REFUSED = {
    "list 300 deep": (lambda: deep(300), RecursionError, TOO_DEEP, None),
    "dict 300 deep": (lambda: deep(300, "dict"), RecursionError, TOO_DEEP, None),
    "tuple 300 deep": (lambda: deep(300, "tuple"), RecursionError, TOO_DEEP, None),
    "100000 deep": (lambda: deep(100_000), RecursionError, TOO_DEEP, None),
    "self-containing list": (self_list, RecursionError, TOO_DEEP, None),
    "self-containing dict": (self_dict, RecursionError, TOO_DEEP, None),
    "int 10**400": (lambda: [1, {"n": 10**400}], TypeError, INT_RANGE, '[1]["n"]'),
    "int -10**400": (lambda: {"a": [-(10**400)]}, TypeError, INT_RANGE, '["a"][0]'),
    "lone surrogate key": (lambda: {"ok": {"\udc80": 1}}, TypeError, NOT_UTF8,
                           '["ok"] 的键 "\\udc80"'),
    "set inside": (lambda: {"a": [1, {2}]}, TypeError, UNSUPPORTED, '["a"][1] 的类型是 set'),
}


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("value", REFUSED)
def test_unconvertible_values_are_refused_without_a_trace(reg, entry, value):
    make, exc, message, end = REFUSED[value]
    before = state(reg)
    with pytest.raises(exc) as info:
        ENTRY_POINTS[entry](reg, make())
    if end is None:
        assert str(info.value) == message
    else:
        assert str(info.value).startswith(message + "：") and str(info.value).endswith(end), (
            str(info.value))
    assert state(reg) == before
    reg.set_profile("standard")  # the exclusive borrow is free too


# ---- route overrides: only a dict of a text `source` and a text or None `namespace` ----

def command_locations(value):
    if isinstance(value, list):
        return [loc for item in value for loc in command_locations(item)]
    if not isinstance(value, dict):
        return []
    own = [(value["source"], value["namespace"])] if "source" in value else []
    return own + [loc for item in value.values() for loc in command_locations(item)]


ROUTED = {
    "plan_query": lambda r, v: r.plan_query("M { a posts { t } }", route_override=v),
    "plan_insert": lambda r, v: r.plan_insert("M", {"_id": "m1"}, route_override=v),
    "plan_remove": lambda r, v: r.plan_remove("M", {"posts": {"$exists": True}}, route_override=v),
}

ROUTES = {
    "tenant name": ("tenant2", TypeError, None),
    "list": (["ledger", "tenant2"], TypeError, None),
    "tuple": (("ledger", "tenant2"), TypeError, None),
    "int": (7, TypeError, None),
    "True": (True, TypeError, None),
    "capitalised key": ({"Namespace": "tenant2"}, ValueError,
                        'route_override 不支持的键 "Namespace"（仅 source / namespace）'),
    "number namespace": ({"namespace": 5}, ValueError,
                         "route_override.namespace 必须是 null 或非空字符串"),
    "odd key": ({ODD: 1}, ValueError, f'route_override 不支持的键 "{ODD}"（仅 source / namespace）'),
    "1 MB key": ({LONG: 1}, ValueError, f'route_override 不支持的键 "{LONG}"（仅 source / namespace）'),
    "odd texts": ({"source": ODD, "namespace": LONG}, None, None),
}


@pytest.mark.parametrize("entry", ROUTED)
@pytest.mark.parametrize("case", ROUTES)
def test_route_overrides_route_or_are_refused_before_planning(reg, entry, case):
    value, exc, message = ROUTES[case]
    before = state(reg)
    if exc is None:
        plan = ROUTED[entry](reg, value)
        assert set(command_locations(plan)) == {(ODD, LONG)}
        return
    with pytest.raises(exc) as info:
        ROUTED[entry](reg, value)
    assert_clear(info.value)
    assert "route_override" in str(info.value)
    if message is not None:
        assert str(info.value) == message
    assert state(reg) == before
    reg.set_profile("standard")


# ---- values that convert: a result or a clear core error, never a crash ----

# (call, check of the result or None for "any result", expected error or None for "any clear one")
# An error given as a text must be raised as RuntimeError with exactly that message.
ACCEPTED = {
    # names
    "register a 1 MB name": (
        lambda r: (r.register({"name": LONG}), r.has(LONG), r.resolve_datasource(LONG)),
        lambda out: out == (None, True, "mongo"),
    ),
    "register an odd name": (
        lambda r: (r.register({"name": ODD}), r.has(ODD), r.schema_datasource(ODD), r.list()[-1]),
        lambda out: out == (None, True, None, ODD + "Deleted"),
    ),
    "unknown odd name": (lambda r: r.resolve_datasource(ODD), "Schema 未注册: " + ODD),
    "unknown 1 MB name": (lambda r: r.resolve_datasource(LONG), "Schema 未注册: " + LONG),
    "odd data source": (
        lambda r: (
            r.register({"name": "D", "datasource": ODD, "namespace": ODD, "collection": ODD}),
            r.resolve_datasource("D", {"sources": {ODD: "postgres"}}),
        ),
        lambda out: out == (None, "postgres"),
    ),
    "odd backend kind": (
        lambda r: r.resolve_datasource("M", {"sources": {"default": ODD}}),
        None,
    ),
    "odd field and relation names": (
        lambda r: r.register(
            {
                "name": "F",
                "fields": {ODD: "string", "$where": "string", "$": {}, "a.b": "int", "": "int"},
                "relations": {"$r": {"model": ODD, "localField": ODD, "foreignField": "$"}},
                "computes": {ODD: {"fn": True, "fnRef": ODD, "depends": [ODD, "$x"]}},
            }
        ),
        None,
    ),
    "odd aggregate path": (
        lambda r: r.register({"name": "G", "computes": {"c": {"agg": {"$sum": ODD + ".x.y"}}}}),
        None,
    ),
    # RBAC policies
    "odd roles and models": (
        lambda r: (
            r.register({"name": ODD}),
            r.set_rbac({"grants": [{"role": ODD, "model": ODD, "actions": ["read"]}]}),
            r.rbac_can(ODD, "read", {"role": ODD}),
            r.rbac_can(ODD, "remove", {"role": ODD}),
        ),
        lambda out: out == (None, None, True, False),  # the grant matched the odd texts exactly
    ),
    "odd action": (
        lambda r: r.set_rbac({"grants": [{"role": "a", "model": "M", "actions": [ODD]}]}),
        None,
    ),
    "$ key in a grant condition": (
        lambda r: r.set_rbac(
            {
                "grants": [
                    {"role": "a", "model": "M", "actions": ["read"], "condition": {"$where": 1}}
                ]
            }
        ),
        'RBAC grants[0].condition 键 "$where" 非法（第一批仅支持等值字段条件，键不得以 $ 开头）',
    ),
    "huge numbers in a grant condition": (
        lambda r: r.set_rbac(
            {
                "grants": [
                    {
                        "role": "a",
                        "model": "M",
                        "actions": ["read"],
                        "condition": {"n": 2**64 + 1, "m": -(2**70), "f": 1e308},
                    }
                ]
            }
        ),
        lambda out: out is None,
    ),
    "10000 grants": (
        lambda r: r.set_rbac(
            {
                "grants": [
                    {"role": f"r{i}", "model": "*", "actions": ["read"]} for i in range(10_000)
                ]
            }
        ),
        lambda out: out is None,
    ),
    # data passed through
    "$ keys in data": (
        lambda r: r.filter_writable_data("M", None, {"$set": {"a": 1}, "$": [ODD], ODD: "$"}),
        lambda out: out == {"$": [ODD], "$set": {"a": 1}, ODD: "$"},
    ),
    "$ keys in data under a context": (
        lambda r: r.filter_writable_data("M", {"role": ODD, "userId": ODD}, {"$set": 1, "a": 2}),
        None,
    ),
    "10 MB string": (
        lambda r: (
            r.filter_writable_data("M", None, {"s": "x" * 10_000_000})["s"] == "x" * 10_000_000
        ),
        lambda out: out is True,
    ),
    "100000 keys": (
        lambda r: len(r.filter_writable_data("M", None, {str(i): i for i in range(100_000)})),
        lambda out: out == 100_000,
    ),
    "huge and extreme numbers": (
        lambda r: r.filter_writable_data("M", None, [2**64 - 1, -(2**63), 2**64, 1e308, -0.0]),
        lambda out: out == [2**64 - 1, -(2**63), float(2**64), 1e308, 0.0],
    ),
    # values that change while they are converted: memory stays sound whatever the answer
    "dict key swaps entries": (
        lambda r: r.filter_writable_data("M", None, dict_swapping_keys()),
        None,
    ),
    "dict key clears the dict": (
        lambda r: r.filter_writable_data("M", None, dict_clearing_itself()),
        None,
    ),
    "dict key replaces its value": (
        lambda r: r.filter_writable_data("M", None, dict_replacing_the_value()),
        None,
    ),
    "list item empties the list": (
        lambda r: r.filter_writable_data("M", None, list_emptied_by_an_item()),
        None,
    ),
    "list item grows the list": (
        lambda r: len(r.filter_writable_data("M", None, list_grown_by_an_item())),
        None,
    ),
    "register with a key that clears the definition": (
        lambda r: r.register(dict_clearing_itself(name="C")),
        None,
    ),
    # queries
    "100000 selected fields": (
        lambda r: len(r.build_pipeline("M { " + "a " * 100_000 + "}")["ast"]["fields"]),
        lambda out: out == 100_000,
    ),
    "GQL nested 10000 deep": (
        lambda r: r.build_pipeline("M" + "{posts" * 10_000 + "}" * 10_000),
        None,
    ),
    "GQL of quotes, NULs and non-ASCII": (
        lambda r: r.build_pipeline('M { "a" \x00 \\b ✓😀 ' + ODD + " }"),
        None,
    ),
    "GQL with an odd model": (lambda r: r.build_pipeline(ODD + " { a }"), None),
    "GQL 1 MB word": (lambda r: r.build_pipeline("M { " + LONG + " }"), None),
    "$where in a condition": (
        lambda r: r.build_pipeline("M(condition: $c) { a }", {"c": {"a": 1, "x": {"$where": "1"}}}),
        "条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件",
    ),
    "odd condition keys": (
        lambda r: r.build_pipeline(
            "M(condition: $c) { a }", {"c": {ODD_KEY: 1, "$": 2, "": 3, ".": 4}}
        ),
        lambda out: out["pipeline"] == [{"$match": {"": 3, "$": 2, ".": 4, ODD_KEY: 1}}],
    ),
    # MongoDB takes no name holding NUL.
    "condition key holding NUL": (
        lambda r: r.build_pipeline("M(condition: $c) { a }", {"c": {ODD: 1}}),
        "条件的键 " + json.dumps(ODD, ensure_ascii=False)
        + " 含 NUL 字符：MongoDB 不接受含 NUL 的字段名，拒绝处理该条件",
    ),
    "condition 250 deep": (
        lambda r: r.build_pipeline("M(condition: $c) { a }", {"c": {"$or": [deep(250, "dict")]}}),
        None,
    ),
    "relation predicate 250 deep": (
        lambda r: r.build_pipeline("M(condition: $c) { a }", {"c": {"posts": deep(250, "dict")}}),
        None,
    ),
    "odd group and having": (
        lambda r: r.build_pipeline(
            "M(group: $g, having: $h) { a }",
            {"g": {"by": [ODD, "$a"], "aggs": {ODD: {"$sum": "$$"}}}, "h": {ODD: {"$gt": 1}}},
        ),
        None,
    ),
    "extreme paging and sort": (
        lambda r: r.build_pipeline(
            "M(limit: $l, skip: $s, sort: $o) { a posts(limit: $l, sort: $o) { t } }",
            {"l": 2**64 - 1, "s": -(2**63), "o": {ODD: 1, "$x": "y", "posts.t": -1}},
        ),
        None,
    ),
    "pass-through pipeline": (
        lambda r: r.build_pipeline(
            "M($pipeline: $p, condition: $c, limit: $l) { a }",
            {"p": [{"$merge": ODD}, {"$match": deep(250)}], "c": {ODD: 1}, "l": 1e308},
        ),
        None,
    ),
    "parameters that are no object": (
        lambda r: r.build_pipeline("M(condition: $c) { a }", [ODD, 10**300]),
        None,
    ),
}


@pytest.mark.parametrize("case", ACCEPTED)
def test_hostile_but_convertible_input_gives_a_result_or_a_clear_error(reg, case):
    call, expect = ACCEPTED[case]
    try:
        out = call(reg)
    except Exception as e:  # noqa: BLE001 - any kind is judged below
        assert not callable(expect), f"{case}: expected a result, got {e!r}"
        assert_clear(e)
        if isinstance(expect, str):
            assert type(e) is RuntimeError and str(e) == expect
    else:
        assert not isinstance(expect, str), f"{case}: expected {expect!r}, got a result"
        if callable(expect):
            assert expect(out), f"{case}: {str(out)[:300]}"
    # whatever happened, the borrow is free for either kind of call
    reg.set_profile("standard")
    assert reg.has("M")
