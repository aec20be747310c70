"""Host objects that change what is being converted, or that reach from one callback into another.

A dict or list changed while it is read (by a list subclass's __iter__, a key's __str__) is refused
with a RuntimeError, never read half-changed, and never crashes the process; a callback sees none
of another callback's changes, whatever container it reaches; a dict subclass converts in the
order it iterates.

The bodies that once freed memory still in use run in a child interpreter (`isolated`), so a
regression fails its test instead of ending the run."""

import collections
import copy

import pytest

from isolated import run_isolated
from quillet_py import Registry

DICT_CHANGED = "dictionary (changed size|keys changed) during iteration"


# The registry, the post-processing input and a value whose conversion swaps the keys of the dict
# around it: its __iter__ deletes every other key of its owner and adds as many new ones, so the
# owner's size never changes.
SETUP = """
import re

from quillet_py import Registry

r = Registry()
r.register({"name": "D", "timestamps": False, "fields": {"n": "int", "s": "string"},
            "computes": {"a": {"fn": True, "type": "any"}}})
POST = {"ast": {"model": "D", "params": {}, "fields": ["n", "a"], "relations": {}},
        "inject": None}
STRIP = {"ast": {"model": "D", "params": {}, "fields": ["n"], "relations": {}},
         "inject": {"inject": {"fields": ["s"]}}}


class Swapper(list):
    owner = None

    def __iter__(self):
        for k in [k for k in self.owner if self.owner[k] is not self]:
            del self.owner[k]
        for i in range(5):
            self.owner[f"new{i}" + "x" * 30] = ["fresh" * 10] * 3
        return iter([1, 2])


def swapping(**first):
    d = dict(first)
    s = Swapper()
    d["a"] = s
    for i in range(5):
        d[f"k{i}" + "y" * 30] = ["v" * 40] * 3
    s.owner = d
    return d


def refused(call, times=200):
    for _ in range(times):
        try:
            call()
        except RuntimeError as e:
            assert re.search("dictionary (changed size|keys changed) during iteration",
                                str(e)), repr(e)
        else:
            raise AssertionError("a dict changed during conversion was accepted")
"""

SWAPPED_ROADS = {
    "callback result, list road": "r.set_fn('a', lambda d: swapping())\n"
    "refused(lambda: r.prepare_query(POST, [{'_id': '1', 'n': 1}]))",
    "callback result, tuple road": "r.set_fn('a', lambda d: swapping())\n"
    "refused(lambda: r.prepare_query(POST, ({'_id': '1', 'n': 1},)))",
    "callback result, process_node": "r.set_fn('a', lambda d: swapping())\n"
    "refused(lambda: r.process_node('D { n a }', {'_id': '1'}))",
    "host batch of prepare_query": "r.set_fn('a', lambda d: 1)\n"
    "refused(lambda: r.prepare_query(POST, [swapping(_id='1')]))",
    "host batch of strip_query": "refused(lambda: r.strip_query(STRIP, [swapping(_id='1')]))",
    "host batch nested in a list": "r.set_fn('a', lambda d: 1)\n"
    "refused(lambda: r.prepare_query(POST, [{'_id': '1', 'l': [swapping()]}]))",
    "data argument": "refused(lambda: r.filter_writable_data('D', None, swapping()))",
    "planning parameters": "refused(lambda: r.plan_query('D(condition: $c) { n }', "
    "{'c': {'n': 1}, 'x': swapping()}))",
    "caller context": "refused(lambda: r.filter_writable_data('D', swapping(role='x'), {}))",
}


@pytest.mark.parametrize("road", SWAPPED_ROADS)
def test_a_dict_swapping_its_keys_while_converted_is_refused_without_a_crash(road):
    out = run_isolated(SETUP + SWAPPED_ROADS[road] + "\nprint('done')\n")
    assert out.strip() == "done"


# A list emptied, or a list subclass's storage changed, by one of its own items.
LIST_CASES = """
class Clearing:
    def __init__(self, target):
        self.target = target

    def __str__(self):
        self.target.clear()
        self.target.extend([{"x" * 50: i} for i in range(8)])
        return "k"


def clearing_list(kind=list):
    items = kind([["p" * 60] * 4 for _ in range(8)])
    items.insert(1, {Clearing(items): 1})
    return items


for kind in (list, type("L", (list,), {})):
    for call in (
        lambda: r.filter_writable_data("D", None, {"l": clearing_list(kind)}),
        lambda: r.prepare_query(POST, [{"_id": "1", "l": clearing_list(kind)}]),
        lambda: r.strip_query(STRIP, [{"_id": "1", "l": clearing_list(kind)}]),
    ):
        r.set_fn("a", lambda d: 1)
        for _ in range(50):
            try:
                call()
            except RuntimeError as e:
                assert re.search("list changed (size )?during iteration", str(e)), repr(e)
            else:
                raise AssertionError("a list changed during conversion was accepted")
print("done")
"""


def test_a_list_changed_by_its_own_item_is_refused_without_a_crash():
    assert run_isolated(SETUP + LIST_CASES).strip() == "done"


# ---- no key twice ----


class Hook:
    """A key whose str() runs an action first."""

    def __init__(self, action, text="k"):
        self.action = action
        self.text = text

    def __str__(self):
        self.action()
        return self.text


def readding_outer(**first):
    """{"a": 1, "b": {key: 2}}, where converting the key pops "a" and puts it back last."""
    outer = {**first, "a": 1}
    outer["b"] = {Hook(lambda: outer.__setitem__("a", outer.pop("a"))): 2}
    return outer


@pytest.fixture
def reg():
    r = Registry()
    r.register({"name": "D", "timestamps": False,
                "fields": {"n": "int", "tags": "array", "meta": "object"},
                "computes": {"a": {"fn": True, "type": "any"}, "b": {"fn": True, "type": "any"}}})
    return r


POST = {"ast": {"model": "D", "params": {}, "fields": ["n", "tags", "a", "b"], "relations": {}},
        "inject": None}

KEY_TWICE_ROADS = {
    "data argument": lambda r: r.filter_writable_data("D", None, readding_outer()),
    "planning parameters": lambda r: r.plan_query("D(condition: $c) { n }", {"c": readding_outer()}),
    "callback result, list road": lambda r: (
        r.set_fn("a", lambda d: readding_outer()),
        r.prepare_query(POST, [{"_id": "1"}]),
    ),
    "callback result, tuple road": lambda r: (
        r.set_fn("a", lambda d: readding_outer()),
        r.prepare_query(POST, ({"_id": "1"},)),
    ),
    "host batch": lambda r: r.prepare_query(POST, [readding_outer(_id="1")]),
}


@pytest.mark.parametrize("road", KEY_TWICE_ROADS)
def test_a_key_put_back_while_its_dict_is_converted_is_refused(reg, road):
    reg.set_fn("a", lambda d: None)
    reg.set_fn("b", lambda d: None)
    with pytest.raises(RuntimeError, match=DICT_CHANGED):
        KEY_TWICE_ROADS[road](reg)


def test_host_code_that_leaves_its_dict_alone_costs_no_refusal(reg):
    calls = []

    def value():
        return {"a": 1, "b": {Hook(lambda: calls.append(1)): [1, 2]}, 3: "three"}

    expected = {"a": 1, "b": {"k": [1, 2]}, "3": "three"}
    assert reg.filter_writable_data("D", None, value()) == expected
    reg.set_fn("a", lambda d: value())
    reg.set_fn("b", lambda d: None)
    for road in (list, tuple):
        out = reg.prepare_query(POST, road([{"_id": "1"}]))["items"]
        assert out == [{"_id": "1", "a": expected, "b": None}]
    assert len(calls) == 3


# ---- a callback never sees another callback's change ----


def change(doc, container):
    if container == "tags":
        doc["tags"].append("planted")
        doc["tags"][0:0] = ["first"]
        next(x for x in doc["tags"] if isinstance(x, list)).append("deep")
    else:
        doc["meta"]["k"].append("planted")
        doc["meta"]["new"] = True


@pytest.mark.parametrize("road", [list, tuple])
@pytest.mark.parametrize("container", ["tags", "meta"])
def test_a_callback_changing_a_host_container_through_a_closure_reaches_nothing(
    reg, road, container
):
    docs = [{"_id": "1", "n": 1, "tags": ["x", ["deep"]], "meta": {"k": [1]}},
            {"_id": "2", "n": 2, "tags": ["y", []], "meta": {"k": [2]}}]
    before = copy.deepcopy(docs)
    seen_b = []

    def a(d):
        # its own argument left alone: the host's documents changed instead, all of them
        for doc in docs:
            change(doc, container)
        return "a"

    reg.set_fn("a", a)
    reg.set_fn("b", lambda d: seen_b.append(copy.deepcopy(d)))
    post = {"ast": {"model": "D", "params": {}, "fields": ["n", "tags", "meta", "a", "b"],
                    "relations": {}}, "inject": None}
    out = reg.prepare_query(post, road(docs))["items"]
    # Read in place, a document's containers are read once, at its turn: the second one after
    # the first document's callback changed it once. Converted up front, before any change.
    expected = copy.deepcopy(before)
    if road is list:
        change(expected[1], container)
    for k in range(2):
        assert seen_b[k] == {**expected[k], "a": "a"}
        assert out[k] == {**expected[k], "a": "a", "b": None}


# ---- a dict subclass converts in the order it iterates ----


class ReversedDict(dict):
    def __iter__(self):
        return iter(list(super().__iter__())[::-1])


def moved(pairs, key):
    od = collections.OrderedDict(pairs)
    od.move_to_end(key)
    return od


def test_an_ordered_dict_converts_in_its_order(reg):
    od = moved([("a", 1), ("b", 2), ("c", {"z": 1, "y": 2})], "a")
    out = reg.filter_writable_data("D", None, {"od": od, "l": [od]})
    assert list(out["od"]) == ["b", "c", "a"] and list(out["l"][0]) == ["b", "c", "a"]
    assert out["od"] == dict(od)
    rd = ReversedDict([("a", 1), ("b", 2), (3, "three")])
    assert list(reg.filter_writable_data("D", None, rd)) == ["3", "b", "a"]


def test_a_sort_given_as_an_ordered_dict_is_planned_in_its_order(reg):
    r = Registry()
    r.register({"name": "M", "fields": {"a": "int", "b": "int", "c": "int"}})
    sort = moved([("a", 1), ("b", -1), ("c", 1)], "a")
    plan = r.plan_query("M(sort: $o) { a b c }", {"o": sort})
    stage = next(s for s in plan["commands"][0]["pipeline"] if "$sort" in s)
    assert list(stage["$sort"].items()) == [("b", -1), ("c", 1), ("a", 1)]


@pytest.mark.parametrize("road", [list, tuple])
def test_ordered_documents_and_results_keep_their_order_in_post_processing(reg, road):
    docs = [moved([("_id", "1"), ("n", 1), ("tags", ["t"])], "_id")]
    seen = []
    reg.set_fn("a", lambda d: (seen.append(list(d)), moved([("x", 1), ("y", 2)], "x"))[1])
    reg.set_fn("b", lambda d: None)
    out = reg.prepare_query(POST, road(docs))["items"]
    assert seen == [["n", "tags", "_id"]]
    assert list(out[0]["a"]) == ["y", "x"]


class Lying(dict):
    def __init__(self, pairs, keys):
        super().__init__(pairs)
        self.keys_told = keys

    def __iter__(self):
        return iter(self.keys_told)


@pytest.mark.parametrize("told", [["a"], ["a", "a"], ["a", "b", "c"], ["a", "zz"]],
                         ids=["fewer", "twice", "more", "foreign"])
def test_a_dict_subclass_iterating_other_keys_than_it_holds_is_refused(reg, told):
    with pytest.raises(RuntimeError, match=DICT_CHANGED):
        reg.filter_writable_data("D", None, {"x": Lying({"a": 1, "b": 2}, told)})
