"""Conversion across the Python boundary as properties over generated values.

`filter_writable_data` without a context and `merge_owner_condition` without a context hand their
value back untouched, so each call is one trip Python → JSON → Python. Every value made of None,
bool, 64-bit int, finite float, str, list, tuple and dict comes back equal up to the conversion
rules; every value with one thing outside them raises that thing's exception and nothing else."""

import math

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from quillet_py import Registry

UNSUPPORTED = "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"
INT_RANGE = "整数超出 nlohmann::json 可表示范围"
NOT_UTF8 = "字符串无法编码为 UTF-8（含孤立代理字符 U+D800）"
MAX_DEPTH = 256

# The sanitizer build runs these too, hence no deadline; no example database is written into the
# tree, and the module-scoped registry is meant to be shared by all examples.
settings.register_profile(
    "convert",
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture],
)


@pytest.fixture(scope="module")
def reg():
    r = Registry()
    r.register({"name": "M"})
    return r


def through(reg, value):
    return reg.filter_writable_data("M", None, value)


# ---- generated values ----

text = st.text(st.characters(exclude_categories=("Cs",)), max_size=12)
scalars = (
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**64 - 1)
    | st.floats()  # NaN and the infinities come back as None
    | text
)
# Keys that are no str convert by their str(): ints, bools, None and tuples of them.
odd_keys = st.integers() | st.booleans() | st.none() | st.tuples(st.integers(), text)
values = st.recursive(
    scalars,
    lambda inner: (
        st.lists(inner, max_size=5)
        | st.lists(inner, max_size=5).map(tuple)
        | st.dictionaries(text, inner, max_size=5)
        | st.dictionaries(text | odd_keys, inner, max_size=5)
    ),
    max_leaves=40,
)


def expected(value):
    """What the trip must give back, by the stated rules."""
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, int):
        return value if -(2**63) <= value < 2**64 else float(value)
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, (list, tuple)):
        return [expected(v) for v in value]
    out = {}
    # In the dict's order; a later key with the same text replaces the earlier entry's value,
    # which keeps its place.
    for k, v in value.items():
        out[k if isinstance(k, str) else str(k)] = expected(v)
    return out


def assert_same(got, want):
    """Equal, of the same types at every level, dict keys in the same order, -0.0 kept."""
    assert type(got) is type(want), (got, want)
    if isinstance(want, list):
        assert len(got) == len(want)
        for g, w in zip(got, want):
            assert_same(g, w)
    elif isinstance(want, dict):
        assert list(got) == list(want)
        for k in want:
            assert_same(got[k], want[k])
    elif isinstance(want, float):
        assert got == want and math.copysign(1, got) == math.copysign(1, want)
    else:
        assert got == want


@settings(settings.get_profile("convert"), max_examples=300)
@given(values)
def test_supported_values_survive_the_trip(reg, value):
    assert_same(through(reg, value), expected(value))


@settings(settings.get_profile("convert"))
@given(st.dictionaries(text, values, max_size=6))
def test_conditions_survive_the_owner_merge_without_context(reg, condition):
    assert_same(reg.merge_owner_condition("M", None, condition), expected(condition))


@settings(settings.get_profile("convert"))
@given(
    st.integers(min_value=2**64, max_value=2**1000)
    | st.integers(min_value=-(2**1000), max_value=-(2**63) - 1)
)
def test_integers_beyond_64_bits_come_back_as_the_nearest_double(reg, n):
    got = through(reg, [n])
    assert type(got[0]) is float and got[0] == float(n)


# ---- one thing outside the rules, anywhere in an otherwise good value ----

# (what to plant, the message's start, and what follows the place: every one is a TypeError
# naming the argument and the subscripts down to the value)
BAD_LEAVES = {
    "set": (lambda: {1, 2}, UNSUPPORTED, " 的类型是 set"),
    "frozenset": (lambda: frozenset(), UNSUPPORTED, " 的类型是 frozenset"),
    "bytes": (lambda: b"x", UNSUPPORTED, " 的类型是 bytes"),
    "bytearray": (lambda: bytearray(b"x"), UNSUPPORTED, " 的类型是 bytearray"),
    "complex": (lambda: 1j, UNSUPPORTED, " 的类型是 complex"),
    "object": (lambda: object(), UNSUPPORTED, " 的类型是 object"),
    "huge int": (lambda: 10**400, INT_RANGE, ""),
    "huge negative int": (lambda: -(10**400), INT_RANGE, ""),
    "lone surrogate": (lambda: "ok\ud800", NOT_UTF8, ""),
}


def subscript(key):
    """How a message writes a step into a dict: the key's text (its str() for one that is no
    str), quoted."""
    text = key if isinstance(key, str) else str(key)
    out = ""
    for ch in text:
        if ch in '"\\':
            out += "\\" + ch
        elif ord(ch) < 0x20:
            out += f"\\u{ord(ch):04x}"
        else:
            out += ch
    return f'["{out}"]'


@st.composite
def planted(draw, bad):
    """A good value with `bad` put at one drawn place: a leaf, a list item, a dict value, or (for
    a str) a dict key; and the place a message names for it below the argument."""
    value = draw(values)
    path = []
    steps = []
    node = value
    while isinstance(node, (list, tuple, dict)) and node and draw(st.booleans()):
        if isinstance(node, dict):
            key = draw(st.sampled_from(list(node)))
            path.append(key)
            steps.append(subscript(key))
            node = node[key]
        else:
            i = draw(st.integers(0, len(node) - 1))
            path.append(i)
            steps.append(f"[{i}]")
            node = node[i]
    place = [""]

    def put(container, steps):
        if not steps:
            if isinstance(bad, str) and draw(st.booleans()):
                place[0] = ' 的键 "ok\\ud800"'
                return {bad: container}
            if draw(st.booleans()):
                place[0] = "[1]"
                return [container, bad]
            place[0] = '["k"]'
            return {"k": bad}
        head, rest = steps[0], steps[1:]
        if isinstance(container, dict):
            out = dict(container)
            out[head] = put(container[head], rest)
            return out
        items = list(container)
        items[head] = put(container[head], rest)
        return type(container)(items)

    value = put(value, path)
    return value, "".join(steps) + place[0]


@pytest.mark.parametrize("kind", BAD_LEAVES)
def test_one_unsupported_leaf_raises_its_exception(reg, kind):
    make, message, after = BAD_LEAVES[kind]

    @settings(settings.get_profile("convert"), max_examples=60)
    @given(st.data())
    def check(data):
        value, place = data.draw(planted(make()))
        with pytest.raises(TypeError) as info:
            through(reg, value)
        assert str(info.value) == f"{message}：data{place}{after}"
        # the failed call released its borrow
        assert reg.has("M")

    check()


def nest(depth, kinds):
    value = 0
    for i in range(depth):
        kind = kinds[i % len(kinds)]
        value = {"k": value} if kind == "dict" else (value,) if kind == "tuple" else [value]
    return value


@settings(settings.get_profile("convert"), max_examples=40)
@given(
    st.integers(MAX_DEPTH - 3, MAX_DEPTH + 3),
    st.lists(st.sampled_from(["list", "tuple", "dict"]), min_size=1, max_size=3),
)
def test_nesting_bound_is_exact(reg, depth, kinds):
    value = nest(depth, kinds)
    if depth <= MAX_DEPTH:
        assert_same(through(reg, value), expected(value))
    else:
        with pytest.raises(RecursionError):
            through(reg, value)
