"""Values crossing the Python boundary, and the borrow rules seen from re-entrant Python code.

`filter_writable_data` without a context hands its data back unchanged, so it shows both
directions of the conversion."""

import datetime
import decimal
import math

import pytest

from quillet_py import Registry

UNSUPPORTED = "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"
NOT_UTF8 = "字符串无法编码为 UTF-8"


@pytest.fixture
def reg():
    r = Registry()
    r.register({"name": "M"})
    return r


def roundtrip(reg, value):
    return reg.filter_writable_data("M", None, value)


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, True),
        (False, False),
        (1, 1),
        (0, 0),
        (-1, -1),
        (2**63 - 1, 2**63 - 1),
        (-(2**63), -(2**63)),
        (2**63, 2**63),
        (2**64 - 1, 2**64 - 1),
        (2.0, 2.0),
        ("héllo ✓", "héllo ✓"),
        ("a\x00b", "a\x00b"),
        ((1, "a"), [1, "a"]),
        ([1, (2, 3), {"k": (4,)}], [1, [2, 3], {"k": [4]}]),
        ({2: "x", "1": "y"}, {"1": "y", "2": "x"}),
        ({1: "a", "1": "b"}, {"1": "b"}),
        ({"1": "b", 1: "a"}, {"1": "a"}),
        ({True: 1, None: 2, (1, 2): 3}, {"True": 1, "None": 2, "(1, 2)": 3}),
    ],
)
def test_values_survive_the_round_trip(reg, value, expected):
    out = roundtrip(reg, value)
    assert out == expected
    assert type(out) is type(expected)


def test_bool_stays_bool_and_int_stays_int(reg):
    out = roundtrip(reg, [True, 1, 1.0])
    assert [type(x) for x in out] == [bool, int, float]


def test_integer_beyond_64_bits_becomes_a_float(reg):
    out = roundtrip(reg, 2**64)
    assert type(out) is float and out == 18446744073709551616.0
    assert roundtrip(reg, -(2**63) - 1) == float(-(2**63) - 1)


def test_integer_beyond_double_range_is_refused(reg):
    with pytest.raises(TypeError) as exc:
        roundtrip(reg, 10**400)
    assert str(exc.value) == "整数超出 nlohmann::json 可表示范围：data"


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_non_finite_floats_become_none(reg, value):
    assert roundtrip(reg, [value]) == [None]


def test_dict_keys_come_back_in_the_dicts_order(reg):
    out = roundtrip(reg, {"b": 1, "a": {"z": 1, "y": [{"d": 0, "c": 1}]}, "B": 3, "é": 4})
    assert list(out) == ["b", "a", "B", "é"]
    assert list(out["a"]) == ["z", "y"] and list(out["a"]["y"][0]) == ["d", "c"]


def test_a_large_dict_round_trips_in_order(reg):
    # Keys are found through an index past a few entries: inserting and reading stay linear.
    keys = [f"k{(i * 7919) % 100_000}" for i in range(100_000)]
    value = {k: i for i, k in enumerate(keys)}
    out = roundtrip(reg, value)
    assert list(out) == keys and out == value


def test_subclasses_convert_by_their_base(reg):
    class MyInt(int):
        pass

    class MyStr(str):
        pass

    class MyDict(dict):
        def items(self):  # storage order counts, not an overridden items()
            return [("zzz", 0)]

    out = roundtrip(reg, {"i": MyInt(5), "s": MyStr("x"), "d": MyDict(a=1)})
    assert out == {"i": 5, "s": "x", "d": {"a": 1}}
    assert type(out["i"]) is int and type(out["s"]) is str and type(out["d"]) is dict


class ObjectId:
    """A driver's id type, as a host would pass one by mistake."""


ObjectId.__module__ = "bson.objectid"


class MyList(list):
    pass


# The message keeps its first words, so hosts that match them still do, and then names the
# value's place (the argument and the subscripts down to it) and its type as Python spells it.
@pytest.mark.parametrize("value, place, type_name", [
    ({1, 2}, "data", "set"),
    (frozenset(), "data", "frozenset"),
    (b"x", "data", "bytes"),
    (bytearray(b"x"), "data", "bytearray"),
    (object(), "data", "object"),
    ({"cond": {"at": datetime.datetime(2024, 1, 2)}}, 'data["cond"]["at"]', "datetime.datetime"),
    ({"_id": ObjectId()}, 'data["_id"]', "bson.objectid.ObjectId"),
    ({"a": {1, 2}}, 'data["a"]', "set"),
    ([1, [b"x"]], "data[1][0]", "bytes"),
    ((0, {"t": (1, decimal.Decimal("1.5"))}), 'data[1]["t"][1]', "decimal.Decimal"),
    (MyList([0, 0, {1}]), "data[2]", "set"),
    ({7: [None, {1}]}, 'data["7"][1]', "set"),  # a key that is no str is named by its str()
    ({'q"\\\n': {1}}, 'data["q\\"\\\\\\u000a"]', "set"),
])
def test_unsupported_types_are_refused_naming_the_place(reg, value, place, type_name):
    with pytest.raises(TypeError) as exc:
        roundtrip(reg, value)
    assert str(exc.value) == f"{UNSUPPORTED}：{place} 的类型是 {type_name}"


def test_the_place_starts_at_the_argument_of_each_method(reg):
    with pytest.raises(TypeError) as exc:
        reg.plan_query("M(condition: $cond) { a }", {"cond": {"at": datetime.date(2024, 1, 2)}})
    assert str(exc.value) == f'{UNSUPPORTED}：params["cond"]["at"] 的类型是 datetime.date'
    with pytest.raises(TypeError) as exc:
        reg.filter_writable_data("M", {"userId": "u", "roles": [b"r"]}, {})
    assert str(exc.value) == f'{UNSUPPORTED}：ctx["roles"][0] 的类型是 bytes'


# A text with a lone surrogate has no UTF-8 form: refused as the values above are, with the
# place of the text, or of the dict whose key it is.
@pytest.mark.parametrize("value, message", [
    ("\ud800", f"{NOT_UTF8}（含孤立代理字符 U+D800）：data"),
    ({"\udfff": 1}, f'{NOT_UTF8}（含孤立代理字符 U+DFFF）：data 的键 "\\udfff"'),
    (["ok", "x\ud834"], f"{NOT_UTF8}（含孤立代理字符 U+D834）：data[1]"),
    ({"a": {"k\udc80y": 1}}, f'{NOT_UTF8}（含孤立代理字符 U+DC80）：data["a"] 的键 "k\\udc80y"'),
])
def test_lone_surrogates_are_refused_naming_the_place(reg, value, message):
    with pytest.raises(TypeError) as exc:
        roundtrip(reg, value)
    assert str(exc.value) == message


def test_lone_surrogate_in_a_text_argument_is_refused_naming_it(reg):
    with pytest.raises(TypeError) as exc:
        reg.plan_query("M { a\ud800 }")
    assert str(exc.value) == f"{NOT_UTF8}（含孤立代理字符 U+D800）：gql"
    with pytest.raises(TypeError) as exc:
        reg.set_exempt_roles(["ok", "r\udc00"])
    assert str(exc.value) == f"{NOT_UTF8}（含孤立代理字符 U+DC00）：roles[1]"


def test_key_whose_str_raises_propagates_unchanged(reg):
    class Bad:
        def __str__(self):
            raise KeyError("nope")

    with pytest.raises(KeyError, match="nope"):
        roundtrip(reg, {Bad(): 1})


def test_dict_changed_by_a_key_str_is_reported(reg):
    d = {}

    class Grow:
        def __str__(self):
            d["extra"] = 1
            return "k"

        def __hash__(self):
            return 1

    d[Grow()] = 1
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        roundtrip(reg, d)


def test_dict_changed_by_a_value_without_changing_size_is_refused(reg):
    # Converting the list subclass runs its __iter__, which swaps one key for another and
    # replaces a later value: the dict no longer holds what was read, and no half-changed
    # reading comes back.
    d = {}

    class Swap(list):
        def __iter__(self):
            del d["b"]
            d["z"] = 3
            d["c"] = 20
            return iter([1])

    d.update({"a": Swap(), "b": 1, "c": 2})
    with pytest.raises(RuntimeError, match="dictionary keys changed during iteration"):
        roundtrip(reg, d)


def test_same_keys_in_another_order_come_back_in_their_own_order(reg):
    keys = ["delta", "alpha", "charlie", "bravo"]
    batch = [{k: i for i, k in enumerate(keys)}, {k: i for i, k in enumerate(reversed(keys))},
             {k: 0 for k in keys[1:] + ["echo"]}, {k: 1 for k in keys}]
    out = roundtrip(reg, batch)
    assert out == batch
    for doc, given in zip(out, batch):
        assert list(doc) == list(given)


@pytest.mark.parametrize("kind", [list, tuple, dict])
def test_deep_nesting_raises_recursion_error(reg, kind):
    value = 1
    for _ in range(300):
        value = {"k": value} if kind is dict else kind([value])
    with pytest.raises(RecursionError):
        roundtrip(reg, value)
    shallow = 1
    for _ in range(200):
        shallow = [shallow]
    assert roundtrip(reg, shallow) == shallow


def test_self_containing_list_raises_recursion_error(reg):
    a = []
    a.append(a)
    with pytest.raises(RecursionError):
        roundtrip(reg, a)
    assert isinstance(RecursionError(), RuntimeError)


def test_core_messages_arrive_unchanged_as_runtime_error(reg):
    with pytest.raises(RuntimeError) as exc:
        reg.register([])
    assert exc.type is RuntimeError
    assert exc.value.args == ("schema 定义必须是对象",)


def test_context_that_is_not_a_dict_is_refused(reg):
    # A text where the dict belongs would read as no context, which trims nothing.
    reg.register({"name": "W", "fields": {"a": {"type": "string", "write": ["admin"]}}})
    assert reg.filter_writable_data("W", None, {"a": 1}) == {"a": 1}
    for ctx in ("x", {1, 2}):
        with pytest.raises(TypeError, match="argument 'ctx' must be dict or None"):
            reg.filter_writable_data("W", ctx, {"a": 1})


# ---- batches: values that repeat from one document to the next ----


def batch_document(k):
    return {
        "_id": f"d{k}",
        "状态": "开放" if k % 2 else "关闭",
        "name": f"name {k}",
        "status": ["draft", "open"][k % 2],
        "z" * 70: k,
        "a": k % 3 == 0,
        "": None,
        "tags": [f"t{k % 3}", "x"],
        "meta": {"v": k, "source": "web"},
        "score": k / 4,
    }


def test_a_batch_of_same_shaped_documents_round_trips(reg):
    batch = [batch_document(k) for k in range(40)]
    out = roundtrip(reg, batch)
    assert out == batch
    for doc, given in zip(out, batch):
        assert list(doc) == list(given)


def test_documents_of_a_batch_share_no_mutable_value(reg):
    out = roundtrip(reg, [batch_document(k) for k in range(10)])
    out[0]["tags"].append("changed")
    out[0]["meta"]["v"] = -1
    out[0]["status"] = "gone"
    assert out[2] == batch_document(2)


def test_each_callback_gets_a_fresh_document():
    r = Registry()
    r.register({
        "name": "P",
        "fields": {"name": "string", "tags": "array", "meta": "object",
                   **{f"f{i}": "int" for i in range(8)}},
        "computes": {"c1": {"fn": True}, "c2": {"fn": True}},
    })
    seen = []

    def c1(doc):
        seen.append(repr(doc))
        doc["tags"].append("changed")
        doc["meta"]["m"] = None
        doc.pop("name")
        doc["extra"] = 1
        return "v1"

    def c2(doc):
        seen.append(repr(doc))
        doc.clear()
        return "v2"

    r.set_fn("c1", c1)
    r.set_fn("c2", c2)
    docs = [{"_id": f"i{k}", "name": f"n{k}", "tags": ["a"], "meta": {"m": k},
             **{f"f{i}": i for i in range(8)}} for k in range(3)]
    post = {"ast": {"model": "P", "params": {}, "fields": ["name", "tags", "meta", "c1", "c2"],
                    "relations": {}}}
    out = r.prepare_query(post, docs)["items"]
    plain = {f"f{i}": i for i in range(8)}
    for k in range(3):
        doc = {"_id": f"i{k}", "name": f"n{k}", "tags": ["a"], "meta": {"m": k}, **plain}
        assert seen[2 * k] == repr(doc)
        assert seen[2 * k + 1] == repr({**doc, "c1": "v1"})
        assert out[k] == {"_id": f"i{k}", "c1": "v1", "c2": "v2", "meta": {"m": k},
                          "name": f"n{k}", "tags": ["a"]}


# ---- borrowing seen from Python code that runs inside a call ----


class CallsBack:
    """A dict key whose __str__ runs `action` on the registry during conversion."""

    def __init__(self, action):
        self.action = action
        self.outcome = None

    def __str__(self):
        try:
            self.outcome = ("ok", self.action())
        except RuntimeError as e:
            self.outcome = ("error", str(e))
        return "k"


def test_shared_calls_nest_and_mutating_calls_fail_inside_a_shared_call(reg):
    nested = CallsBack(lambda: reg.filter_writable_data("M", None, {"x": 1}))
    mutating = CallsBack(lambda: reg.set_profile("text2query"))
    out = reg.filter_writable_data("M", None, {nested: 1, mutating: 2})
    assert out == {"k": 2}
    assert nested.outcome == ("ok", {"x": 1})
    assert mutating.outcome == ("error", "Already borrowed")
    assert reg.profile() == "standard"
    reg.set_profile("text2query")  # the borrow was released
    assert reg.profile() == "text2query"


def test_every_call_fails_inside_a_mutating_call(reg):
    shared = CallsBack(lambda: reg.has("M"))
    mutating = CallsBack(lambda: reg.clear_schemas())
    reg.register({"name": "N", "fields": {shared: {"type": "string"}, mutating: "string"}})
    assert shared.outcome == ("error", "Already mutably borrowed")
    assert mutating.outcome == ("error", "Already borrowed")
    assert reg.has("M") and reg.has("N")


def test_borrow_is_released_when_the_call_fails(reg):
    def bad_key():
        class K:
            def __str__(self):
                raise ValueError("boom")

        return {K(): 1}

    with pytest.raises(ValueError):
        reg.register(bad_key())
    with pytest.raises(ValueError):
        reg.filter_writable_data("M", None, bad_key())
    reg.set_profile("text2query")
    assert reg.profile() == "text2query"


def test_refusals_name_their_place_while_host_code_runs_around_them():
    # Host code that runs while a refused value unwinds (a finaliser that converts a value of its
    # own, refused too), keys whose str() has no UTF-8 form, and type names spelt oddly: each
    # refusal names its own place, and nothing crashes.
    from isolated import run_isolated

    out = run_isolated('''
        reg = quillet_py.Registry()
        reg.register({"name": "M"})
        seen = []

        class Dying:
            def __del__(self):
                try:
                    reg.filter_writable_data("M", None, {"inner": [frozenset()]})
                except TypeError as e:
                    seen.append(str(e))

        class Items(list):
            def __iter__(self):
                yield {"bad": {2}, "k": [Dying()]}

        class Odd:
            pass

        Odd.__module__ = 5  # not a text: the qualified name alone

        class Surrogate:
            def __str__(self):
                return "s\\udc99"

        odd_text = type("Text", (str,), {})("x\\ud801")  # a str subclass as a key
        for value in (Items([0]), [Odd()], {Surrogate(): 1}, {"a": {odd_text: 0}}):
            try:
                reg.filter_writable_data("M", None, value)
            except TypeError as e:
                print(e)
        print(*seen, sep="\\n")
    ''')
    assert out.splitlines() == [
        f'{UNSUPPORTED}：data[0]["bad"] 的类型是 set',
        f"{UNSUPPORTED}：data[0] 的类型是 Odd",
        f'{NOT_UTF8}（含孤立代理字符 U+DC99）：data 的键 "s\\udc99"',
        f'{NOT_UTF8}（含孤立代理字符 U+D801）：data["a"] 的键 "x\\ud801"',
        f'{UNSUPPORTED}：data["inner"][0] 的类型是 frozenset',
    ]
