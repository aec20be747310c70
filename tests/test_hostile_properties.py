"""Hostile host objects mixed into every road that reads host values, as a property over generated
values: dict and list subclasses, OrderedDicts moved around, keys with their own __str__, and
__iter__/__str__ hooks that change some container of the same value while it is converted. They go
into conversion (`filter_writable_data`), post-processing (`prepare_query` on both roads,
`strip_query`, `process_node`; host documents and callback results) and planning (`plan_query`
parameters).

The oracle: while no hook changes anything, a hostile value behaves exactly as its plain reading
(dicts in the order they iterate, keys as their str(), lists as they iterate), result or error
alike, key order included. Once a hook has changed something, the call gives a result or a
RuntimeError/TypeError/RecursionError, never anything else. The examples run in a child
interpreter (`isolated`), so a crash fails the test; the child prints each example before running
it, so a crash names its input."""

from isolated import run_isolated

CHILD = r'''
import collections
import math

from hypothesis import given, settings
from hypothesis import strategies as st

from quillet_py import Registry

CLEAR = (RuntimeError, TypeError, RecursionError)

r = Registry()
r.register({"name": "M", "timestamps": False,
            "fields": {"v": "any", "w": "any", "s": "string"},
            "computes": {"a": {"fn": True, "type": "any"}}})
POST = {"ast": {"model": "M", "params": {}, "fields": ["v", "w", "a"], "relations": {}},
        "inject": None}
STRIP = {"ast": {"model": "M", "params": {}, "fields": ["v", "w"], "relations": {}},
         "inject": {"inject": {"fields": ["s"]}}}
GQL = "M(condition: $c, sort: $o, limit: 5) { v w }"


class World:
    """The containers of one built value, and whether its hooks may act and have acted."""

    def __init__(self):
        self.containers = []
        self.armed = False
        self.changed = False

    def act(self, hook):
        if not self.armed or hook is None or not self.containers:
            return
        action, target = hook
        c = self.containers[target % len(self.containers)]
        self.changed = True
        if isinstance(c, dict):
            keys = list(c)
            if action == "clear":
                c.clear()
            elif action == "add":
                c["added" + str(len(keys))] = 1
            elif keys and action == "swap":
                del c[keys[0]]
                c["swapped" + str(len(keys))] = 2
            elif keys and action == "readd":
                c[keys[0]] = c.pop(keys[0])
            elif keys:
                dict.__setitem__(c, keys[0], ["replaced"])
        else:
            if action == "clear":
                c.clear()
            elif action == "add":
                c.append("added")
            elif c and action == "swap":
                c[0] = ["swapped"]
            elif c:
                c.pop()


class Key:
    def __init__(self, world, text, hook):
        self.world, self.text, self.hook = world, text, hook

    def __str__(self):
        self.world.act(self.hook)
        return self.text

    def __repr__(self):
        return f"Key({self.text!r})"


class HookList(list):
    def __iter__(self):
        self.world.act(self.hook)
        return super().__iter__()


class SubDict(dict):
    pass


class ReversedDict(dict):
    def __iter__(self):
        return iter(list(super().__iter__())[::-1])


def build(recipe, world):
    if recipe[0] == "s":
        return recipe[1]
    _, kind, children, hook = recipe
    items = [(key, build(child, world)) for key, child in children]
    if kind in ("list", "hlist", "tuple"):
        values = [v for _, v in items]
        if kind == "tuple":
            return tuple(values)
        out = HookList(values) if kind == "hlist" else values
        if kind == "hlist":
            out.world, out.hook = world, hook
    else:
        cls = {"dict": dict, "sub": SubDict, "odict": collections.OrderedDict,
               "rdict": ReversedDict}[kind]
        out = cls()
        for (form, text, key_hook), v in items:
            key = Key(world, text, key_hook) if form == "key" else int(text) if form == "int" else text
            out[key] = v
        if kind == "odict" and len(out) > 1:
            out.move_to_end(next(iter(out)))
    world.containers.append(out)
    return out


def plain(o):
    """The reading of `o` when nothing changes it."""
    if isinstance(o, float):
        return o if math.isfinite(o) else None
    if isinstance(o, (list, tuple)):
        return [plain(x) for x in o]
    if isinstance(o, dict):
        out = {}
        for k in o:
            out[k if isinstance(k, str) else str(k)] = plain(dict.__getitem__(o, k))
        return out
    return o


def ordered(v):
    if isinstance(v, dict):
        return [(k, ordered(x)) for k, x in v.items()]
    if isinstance(v, list):
        return [ordered(x) for x in v]
    return v


def outcome(call):
    try:
        return ("ok", ordered(call()))
    except CLEAR as e:
        return (type(e).__name__, str(e))


def make(recipe):
    """The hostile value, armed, and its plain reading."""
    world = World()
    value = build(recipe, world)
    expected = plain(value)  # hooks not armed yet: this reading changes nothing
    world.armed = True
    return value, expected, world


hooks = st.none() | st.tuples(st.sampled_from(["clear", "add", "swap", "readd", "set"]),
                              st.integers(0, 7))
text = st.sampled_from(["a", "b", "c", "_id", "v", "1", "ключ", ""])
keys = (st.tuples(st.just("str"), text, st.none())
        | st.tuples(st.just("key"), text, hooks)
        | st.tuples(st.just("int"), st.sampled_from(["1", "2"]), st.none()))
scalars = st.tuples(st.just("s"), st.none() | st.booleans() | st.integers(-5, 5)
                    | st.sampled_from([0.5, float("nan"), "x", "ключ"]))
recipes = st.recursive(
    scalars,
    lambda inner: st.tuples(
        st.just("c"),
        st.sampled_from(["dict", "sub", "odict", "rdict", "list", "hlist", "tuple"]),
        st.lists(st.tuples(keys, inner), max_size=4),
        hooks,
    ),
    max_leaves=12,
)


def check(name, recipe, call_hostile, call_plain):
    """`call_hostile(value)` against `call_plain(expected)` for the value of `recipe`."""
    value, expected, world = make(recipe)
    got = outcome(lambda: call_hostile(value))
    if world.changed:
        assert got[0] in ("ok",) + tuple(c.__name__ for c in CLEAR), (name, got)
    else:
        assert got == outcome(lambda: call_plain(expected)), (name, recipe, got)


@settings(max_examples=40, deadline=None, database=None)
@given(recipes, recipes)
def test_hostile_values_read_as_their_plain_reading(first, second):
    print(repr((first, second)), flush=True)
    check("convert", first, lambda v: r.filter_writable_data("M", None, v),
          lambda e: r.filter_writable_data("M", None, e))
    check("plan", first,
          lambda v: r.plan_query(GQL, {"c": {"v": v}, "o": v}),
          lambda e: r.plan_query(GQL, {"c": {"v": e}, "o": e}))
    for road in (list, tuple):
        # a hostile host document, then a hostile callback result
        r.set_fn("a", lambda d: 1)
        check(f"prepare {road.__name__} doc", first,
              lambda v: r.prepare_query(POST, road([{"_id": "1", "v": v, "w": [1]}])),
              lambda e: r.prepare_query(POST, road([{"_id": "1", "v": e, "w": [1]}])))
        value, expected, world = make(second)
        r.set_fn("a", lambda d: value)
        got = outcome(lambda: r.prepare_query(POST, road([{"_id": "1", "v": 1}, {"_id": "2"}])))
        if not world.changed:
            r.set_fn("a", lambda d: expected)
            assert got == outcome(
                lambda: r.prepare_query(POST, road([{"_id": "1", "v": 1}, {"_id": "2"}]))
            ), ("prepare result", second, got)
        else:
            assert got[0] in ("ok",) + tuple(c.__name__ for c in CLEAR), got
    check("strip", first,
          lambda v: r.strip_query(STRIP, [{"_id": "1", "v": v, "s": v}, {"w": v}]),
          lambda e: r.strip_query(STRIP, [{"_id": "1", "v": e, "s": e}, {"w": e}]))
    r.set_fn("a", lambda d: None)
    check("process_node", first,
          lambda v: r.process_node("M { v a }", {"_id": "1", "v": v}),
          lambda e: r.process_node("M { v a }", {"_id": "1", "v": e}))


test_hostile_values_read_as_their_plain_reading()
print("done")
'''


def test_hostile_values_convert_as_their_plain_reading_or_fail_clearly():
    out = run_isolated(CHILD)
    assert out.splitlines()[-1] == "done"
