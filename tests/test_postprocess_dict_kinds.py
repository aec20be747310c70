"""Each document of a batch is read once, whatever kind of dict the host passes: its callbacks and
its output hold the same values, those the document had when the batch was read, however a
callback changes the host's later documents meanwhile (an item store, an attribute store on the
object whose `__dict__` the document is, a new or deleted attribute). An instance's attribute dict
may keep its values in the object itself, where a store to the attribute changes the dict without
the dict's own operations; the list of such dicts must read as the tuple of them does.

The batch runs in a child interpreter (`isolated`), as the other hostile host cases do."""

import json

import pytest

from isolated import run_isolated

BODY = """
import json

from quillet_py import Registry


class Instance:
    pass


class Slotted:
    __slots__ = ("__dict__",)


class Wide:
    pass


class Held:
    pass


class Sub(dict):
    pass


def instance(cls, k, extra=0):
    o = cls()
    for i in range(extra):  # so many attributes that the dict holds its values itself
        setattr(o, f"pad{i}", i)
    o._id = f"d{k}"
    o.n = k
    return o, o.__dict__


def held(k):
    o = Held()
    o.__dict__ = {"_id": f"d{k}", "n": k}
    return o, o.__dict__


def sub(k):
    d = Sub(_id=f"d{k}", n=k)
    return d, d


KINDS = {
    "dict": lambda k: (lambda d: (d, d))({"_id": f"d{k}", "n": k}),
    "instance": lambda k: instance(Instance, k),
    "instance with a __dict__ slot": lambda k: instance(Slotted, k),
    "wide instance": lambda k: instance(Wide, k, extra=40),
    "instance given a dict": held,
    "dict subclass": sub,
}


def store(holder, key, value):
    if isinstance(holder, dict):
        holder[key] = value
    else:
        setattr(holder, key, value)


def delete(holder, key):
    if isinstance(holder, dict):
        holder.pop(key, None)
    elif hasattr(holder, key):
        delattr(holder, key)


CHANGES = {
    "nothing": lambda h: None,
    "value replaced": lambda h: store(h, "n", 100),
    "key added": lambda h: store(h, "m", "planted"),
    "key deleted": lambda h: delete(h, "n"),
    "key deleted and put back": lambda h: (delete(h, "n"), store(h, "n", 100)),
}

r = Registry()
r.register({"name": "Doc", "timestamps": False, "fields": {"n": "int", "m": "string"},
            "computes": {"a": {"fn": True, "type": "any"}, "b": {"fn": True, "type": "any"}}})
POST = {"ast": {"model": "Doc", "params": {}, "fields": ["n", "m", "a", "b"], "relations": {}},
        "inject": None}


def run(kind, change, road):
    made = [KINDS[kind](k) for k in range(4)]
    holders = [h for h, _ in made]
    seen = []

    def stored(d):
        return sorted((k, v) for k, v in d.items() if not k.startswith("pad"))

    def a(d):
        seen.append(["a", stored(d)])
        for h in holders:
            CHANGES[change](h)
        return d.get("n")

    def b(d):
        seen.append(["b", stored(d)])
        return d.get("n")

    r.set_fn("a", a)
    r.set_fn("b", b)
    docs = road(d for _, d in made)
    return {"seen": seen, "items": r.prepare_query(POST, docs)["items"]}


out = {}
for kind in KINDS:
    for change in CHANGES:
        out[f"{kind}/{change}"] = {road.__name__: run(kind, change, road)
                                   for road in (list, tuple)}
print(json.dumps(out))
"""

KINDS = ["dict", "instance", "instance with a __dict__ slot", "wide instance",
         "instance given a dict", "dict subclass"]
CHANGES = ["nothing", "value replaced", "key added", "key deleted", "key deleted and put back"]


@pytest.fixture(scope="module")
def batches():
    return json.loads(run_isolated(BODY))


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("kind", KINDS)
def test_a_document_is_read_once_whatever_kind_of_dict_it_is(batches, kind, change):
    got = batches[f"{kind}/{change}"]
    # Every document as the batch held it when it was read, its callbacks seeing what its
    # output holds.
    expected_items = [{"_id": f"d{k}", "n": k, "a": k, "b": k} for k in range(4)]
    expected_seen = []
    for k in range(4):
        stored = [["_id", f"d{k}"], ["n", k]]
        expected_seen += [["a", stored], ["b", sorted([*stored, ["a", k]])]]
    assert got["list"]["items"] == expected_items
    assert got["list"]["seen"] == expected_seen
    assert got["list"] == got["tuple"]
