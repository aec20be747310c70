"""Every synchronous column's callback gets a document of its own: whatever it does to that
argument, nested containers included, and whenever it does it, never reaches another callback,
the result or the host's own documents. Checked on both roads of prepare_query: a list of plain
dicts (read in place) and a tuple (the general way)."""

import copy

import pytest

import quillet_py

SCHEMA = {
    "name": "Doc",
    "timestamps": False,
    "fields": {"name": "string", "n": "int", "tags": {"type": "array", "default": []},
               "meta": "object", "extra": "string"},
    "computes": {
        "a": {"fn": True, "type": "any"},
        "b": {"fn": True, "type": "any"},
        "c": {"fn": True, "type": "any"},
    },
}

FIELDS = ["name", "n", "tags", "meta", "a", "b", "c"]
POST = {"ast": {"model": "Doc", "params": {}, "fields": FIELDS, "relations": {}}, "inject": None}


def documents():
    return [{"_id": f"d{k}", "name": f"doc {k}", "n": k, "tags": ["x", ["deep", k]],
             "meta": {"z": {"k": k, "list": [1, {"m": k}]}, "a": [k]}, "extra": "e"}
            for k in range(4)] + [{"_id": "bare", "name": "no containers"}]


ROADS = [pytest.param(list, id="list"), pytest.param(tuple, id="tuple")]


def vandal(d):
    """Changes everything it can reach of its argument, all the way down."""
    d["name"] = "changed"
    d.pop("n", None)
    d["planted"] = True
    d.setdefault("tags", []).append("planted")
    for v in list(d.values()):
        if isinstance(v, list):
            for item in v:
                if isinstance(item, list):
                    item.append("planted")
        if isinstance(v, dict):
            v["planted"] = 1
            for inner in v.values():
                if isinstance(inner, dict):
                    inner.clear()
                if isinstance(inner, list):
                    inner.append("planted")


@pytest.fixture
def reg():
    r = quillet_py.Registry()
    r.register(SCHEMA)
    return r


def clean_args(docs):
    """What each callback must see: the stored document with the defaults filled in and the
    earlier columns' values."""
    seen = {"a": [], "b": [], "c": []}
    for doc in docs:
        state = {**doc}
        state.setdefault("tags", [])
        for name, value in (("a", 1), ("b", 2), ("c", 3)):
            seen[name].append(copy.deepcopy(state))
            state[name] = value
    return seen


@pytest.mark.parametrize("road", ROADS)
def test_a_callback_changing_its_argument_reaches_nothing_else(reg, road):
    docs = documents()
    before = copy.deepcopy(docs)
    seen = {"a": [], "b": [], "c": []}

    def column(name, value, spoil):
        def fn(d):
            seen[name].append(copy.deepcopy(d))
            if spoil:
                vandal(d)
            return value
        return fn

    reg.set_fn("a", column("a", 1, True))
    reg.set_fn("b", column("b", 2, True))
    reg.set_fn("c", column("c", 3, False))
    out = reg.prepare_query(POST, road(docs))["items"]

    assert seen == clean_args(before)
    assert docs == before
    expected = [{**{k: v for k, v in d.items() if k != "extra"}, "a": 1, "b": 2, "c": 3}
                for d in before]
    for e in expected:
        e.setdefault("tags", [])
    assert out == expected


@pytest.mark.parametrize("road", ROADS)
def test_an_argument_kept_and_changed_later_reaches_nothing(reg, road):
    # The first column keeps every argument it gets; the last column spoils them all, also those
    # of earlier documents, while later documents are still being processed.
    kept = []
    seen_c = []

    def keep(d):
        kept.append(d)
        return {"held": d["tags"]}

    def spoil(d):
        for old in kept:
            vandal(old)
        vandal(d)
        return None

    reg.set_fn("a", keep)
    reg.set_fn("b", spoil)
    reg.set_fn("c", lambda d: seen_c.append(copy.deepcopy(d)))
    docs = documents()
    before = copy.deepcopy(docs)
    out = reg.prepare_query(POST, road(docs))["items"]

    assert docs == before
    for doc, got, c_arg in zip(before, out, seen_c):
        tags = doc.get("tags", [])
        assert got["a"] == {"held": tags}
        assert got["name"] == doc["name"] and got.get("meta") == doc.get("meta")
        assert c_arg == {**doc, "tags": tags, "a": {"held": tags}, "b": None}


@pytest.mark.parametrize("road", ROADS)
def test_results_share_no_container_with_the_host_or_each_other(reg, road):
    shared = ["s"]
    docs = [{"_id": "1", "tags": shared, "meta": {"l": shared}},
            {"_id": "2", "tags": shared, "meta": {"l": shared}}]
    result = {"r": [1]}
    reg.set_fn("a", lambda d: result)
    reg.set_fn("b", lambda d: None)
    reg.set_fn("c", lambda d: None)
    out = reg.prepare_query(POST, road(docs))["items"]
    out[0]["tags"].append("x")
    out[0]["meta"]["l"].append("x")
    out[0]["a"]["r"].append("x")
    assert shared == ["s"] and result == {"r": [1]}
    assert out[1] == {"_id": "2", "tags": ["s"], "meta": {"l": ["s"]}, "a": {"r": [1]},
                      "b": None, "c": None}


@pytest.mark.parametrize("change, expected", [
    # Values put in place of a document's own are not seen: the batch was read before any
    # callback ran, as conversion reads it.
    (lambda doc: doc.update(n=float("nan"), tags=("t", 1), meta={1, 2}, **{"7": 7}),
     {"_id": "2", "n": 1, "tags": [], "meta": {"a": 1}, "a": None, "b": None, "c": None}),
    (lambda doc: doc.update({7: "seven"}),
     {"_id": "2", "n": 1, "tags": [], "meta": {"a": 1}, "a": None, "b": None, "c": None}),
    # What changes inside its containers is read at the document's turn, as conversion reads it.
    (lambda doc: doc["meta"].update(x=(1, float("inf"))),
     {"_id": "2", "n": 1, "tags": [], "meta": {"a": 1, "x": [1, None]}, "a": None, "b": None,
      "c": None}),
    (lambda doc: doc["meta"].update(x={1, 2}), TypeError),
])
def test_a_later_document_changed_by_a_callback_never_breaks_the_call(reg, change, expected):
    docs = [{"_id": "1"}, {"_id": "2", "n": 1, "meta": {"a": 1}}]
    seen = []

    def first(d):
        seen.append(ordered(d))
        if d["_id"] == "1":
            change(docs[1])

    reg.set_fn("a", first)
    reg.set_fn("b", lambda d: None)
    reg.set_fn("c", lambda d: None)
    if expected is TypeError:
        with pytest.raises(TypeError):
            reg.prepare_query(POST, docs)
        return
    out = reg.prepare_query(POST, docs)["items"]
    assert out[1] == expected
    # The later document's callbacks see it as the output has it.
    assert seen[1] == ordered({k: v for k, v in out[1].items() if k not in ("a", "b", "c")})


def ordered(v):
    """A value with every dict as its list of items, so that key order counts."""
    if isinstance(v, dict):
        return [(k, ordered(x)) for k, x in v.items()]
    if isinstance(v, list):
        return [ordered(x) for x in v]
    return v


def pop_and_put_back(d, key):
    value = d.pop(key)
    d[key] = value


def rename(d, key):
    """The same values in the same order, one of them under another key."""
    items = list(d.items())
    d.clear()
    d.update(("renamed" if k == key else k, v) for k, v in items)


KEPT = []

# What a callback may do to an argument whose containers hold plain values only; the next
# callback must see the document as it is, key order included, whatever was done.
FLAT_SPOILERS = {
    "item replaced in place": lambda d: d["tags"].__setitem__(0, "changed"),
    "nested value replaced": lambda d: d["meta"].__setitem__("a", 2),
    "item appended and popped": lambda d: (d["tags"].append("x"), d["tags"].pop()),
    "key moved to the end": lambda d: pop_and_put_back(d, "name"),
    "nested key moved to the end": lambda d: pop_and_put_back(d["meta"], "a"),
    "same value set again": lambda d: d.__setitem__("n", d["n"]),
    "key renamed in place": lambda d: rename(d, "name"),
    "nested key renamed in place": lambda d: rename(d["meta"], "a"),
    "emptied and refilled with copies": lambda d: d.update(copy.deepcopy(d)),
    "container kept": lambda d: KEPT.append(d["tags"]),
    "argument kept": lambda d: KEPT.append(d),
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("spoiler", FLAT_SPOILERS.values(), ids=FLAT_SPOILERS.keys())
def test_a_callback_never_sees_what_the_one_before_did(reg, road, spoiler):
    docs = [{"_id": f"d{k}", "name": f"doc {k}", "n": k, "tags": ["x", "y"],
             "meta": {"a": 1, "b": "two"}} for k in range(3)]
    before = copy.deepcopy(docs)
    seen = {"a": [], "b": [], "c": []}
    KEPT.clear()

    def column(name, value, act):
        def fn(d):
            # Whatever an earlier callback kept is changed once it has returned.
            for held in KEPT:
                if isinstance(held, list):
                    held.append("late")
                else:
                    held["name"] = "late"
                    held["tags"].append("late")
            seen[name].append(ordered(d))
            act(d)
            return value
        return fn

    reg.set_fn("a", column("a", [1], spoiler))
    reg.set_fn("b", column("b", {"two": 2}, spoiler))
    reg.set_fn("c", column("c", 3, lambda d: None))
    out = reg.prepare_query(POST, road(docs))["items"]

    expected = {"a": [], "b": [], "c": []}
    for doc in before:
        expected["a"].append(ordered(doc))
        expected["b"].append(ordered({**doc, "a": [1]}))
        expected["c"].append(ordered({**doc, "a": [1], "b": {"two": 2}}))
    assert seen == expected
    assert docs == before
    assert [ordered(d) for d in out] == [
        ordered({**d, "a": [1], "b": {"two": 2}, "c": 3}) for d in before]
    KEPT.clear()


# Changes a callback makes deep inside its argument only, leaving the argument itself and its
# own containers' items as they were; each with the stored tags it needs.
DEEP_SPOILERS = {
    "value in a nested dict": (["x", "y"], lambda d: d["meta"]["z"].__setitem__("k", "changed")),
    "list in a nested dict": (["x", "y"], lambda d: d["meta"]["l"].clear()),
    "item of a nested list": (["x", ["deep"]], lambda d: d["tags"][1].append("changed")),
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("tags, spoiler", DEEP_SPOILERS.values(), ids=DEEP_SPOILERS.keys())
def test_changes_deep_inside_an_argument_reach_no_later_callback(reg, road, tags, spoiler):
    docs = [{"_id": f"d{k}", "tags": copy.deepcopy(tags), "meta": {"z": {"k": k}, "l": [1, 2]}}
            for k in range(3)]
    before = copy.deepcopy(docs)
    seen = {"a": [], "b": [], "c": []}

    def column(name, act):
        def fn(d):
            seen[name].append(ordered(d))
            act(d)
            return None
        return fn

    reg.set_fn("a", column("a", spoiler))
    reg.set_fn("b", column("b", spoiler))
    reg.set_fn("c", column("c", spoiler))
    out = reg.prepare_query(POST, road(docs))["items"]

    assert seen == {
        "a": [ordered(d) for d in before],
        "b": [ordered({**d, "a": None}) for d in before],
        "c": [ordered({**d, "a": None, "b": None}) for d in before],
    }
    assert docs == before
    assert out == [{**d, "a": None, "b": None, "c": None} for d in before]


def test_a_column_named_as_a_stored_list_replaces_it_for_later_callbacks():
    reg = quillet_py.Registry()
    reg.register({"name": "Doc", "timestamps": False, "fields": {"a": "array"},
                  "computes": {"a": {"fn": True, "type": "any"}, "b": {"fn": True, "type": "any"}}})
    seen = []
    reg.set_fn("a", lambda d: seen.append(copy.deepcopy(d)) or ["new"])
    reg.set_fn("b", lambda d: seen.append(copy.deepcopy(d)))
    post = {"ast": {"model": "Doc", "params": {}, "fields": ["a", "b"], "relations": {}},
            "inject": None}
    docs = [{"_id": str(k), "a": ["old", k]} for k in range(2)]
    out = reg.prepare_query(post, docs)["items"]
    assert seen == [{"_id": "0", "a": ["old", 0]}, {"_id": "0", "a": ["new"]},
                    {"_id": "1", "a": ["old", 1]}, {"_id": "1", "a": ["new"]}]
    assert out == [{"_id": "0", "a": ["new"], "b": None}, {"_id": "1", "a": ["new"], "b": None}]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("keeps", [
    pytest.param(lambda d: [d], id="the argument"),
    pytest.param(lambda d: [d["tags"], d["meta"]], id="its containers"),
    pytest.param(lambda d: [], id="nothing"),
])
def test_what_the_last_callback_keeps_is_not_the_result(reg, road, keeps):
    # Every key of these documents stays, so the last callback's argument holds the result
    # exactly: whatever the callback kept of it and spoils afterwards must not be the result.
    kept = []
    reg.set_fn("a", lambda d: None)
    reg.set_fn("b", lambda d: None)
    reg.set_fn("c", lambda d: kept.extend(keeps(d)) or 1)
    docs = [{"_id": f"k{k}", "name": f"doc {k}", "n": k, "tags": ["t", [k]], "meta": {"m": [k]}}
            for k in range(3)]
    expected = [{**copy.deepcopy(d), "a": None, "b": None, "c": 1} for d in docs]
    out = reg.prepare_query(POST, road(docs))["items"]
    for held in kept:
        if isinstance(held, dict):
            vandal(held)
        else:
            held.append("planted")
    assert out == expected
    stripped = reg.strip_query(POST, out)["items"]
    out[0]["tags"].append("late")
    assert stripped == expected
