"""One Registry used from several threads while Python code inside a call lets other threads run.

A computed-column callback and a dict key's __str__ run under the borrow of the call that
invoked them; while they sleep or wait, other threads call the same object. The borrow word is
the object's only guard: a call either completes or fails at once with the exact borrow error,
no call waits, and the object is consistent once every thread is done."""

import random
import threading
import time

import pytest

from quillet_py import Registry

SHARED_BUSY = "Already mutably borrowed"  # a shared call while an exclusive one runs
EXCLUSIVE_BUSY = "Already borrowed"  # an exclusive call while any call runs
WAIT = 10  # seconds a hand-off may take before the test gives up instead of hanging


def make_registry():
    reg = Registry()
    reg.register(
        {
            "name": "M",
            "timestamps": False,
            "fields": {"a": "int"},
            "computes": {"double": {"fn": True, "depends": ["a"]}},
        }
    )
    reg.set_fn("double", lambda doc: doc["a"] * 2)
    return reg


class Gate:
    """Python code run inside a call: it tells it has started, then waits to be let go. Waiting on
    an Event releases the interpreter, so the test thread runs meanwhile."""

    def __init__(self):
        self.inside = threading.Event()
        self.go = threading.Event()

    def hold(self):
        self.inside.set()
        assert self.go.wait(WAIT)


class GateKey:
    def __init__(self, gate):
        self.gate = gate

    def __str__(self):
        self.gate.hold()
        return "k"


def run_in_thread(fn):
    box = {}

    def body():
        try:
            box["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the test thread
            box["error"] = e

    t = threading.Thread(target=body)
    t.start()
    return t, box


def outcome(fn, *args):
    try:
        return ("ok", fn(*args))
    except RuntimeError as e:
        return ("error", str(e))


SHARED_CALLS = {
    "has": lambda r: r.has("M"),
    "list": lambda r: r.list()[:1],
    "profile": lambda r: r.profile(),
    "filter_writable_data": lambda r: r.filter_writable_data("M", None, {"a": 1}),
    "process_node": lambda r: r.process_node("M { a double }", {"a": 2})["doc"],
}
EXCLUSIVE_CALLS = {
    "register": lambda r: r.register({"name": "Other"}),
    "set_profile": lambda r: r.set_profile("text2query"),
    "set_fn": lambda r: r.set_fn("x", len),
    "set_rbac": lambda r: r.set_rbac(None),
}
SHARED_RESULTS = {
    "has": True,
    "list": ["M"],
    "profile": "standard",
    "filter_writable_data": {"a": 1},
    "process_node": {"a": 2, "double": 4},
}


def callback_holder(reg, gate):
    def callback(doc):
        if doc["a"] == 21:  # only the holder's own document waits
            gate.hold()
        return doc["a"] * 2

    reg.set_fn("double", callback)
    return lambda: reg.process_node("M { a double }", {"a": 21}, None)["doc"]


def key_holder(reg, gate):
    return lambda: reg.filter_writable_data("M", None, {GateKey(gate): 1})


@pytest.mark.parametrize("holder", [callback_holder, key_holder], ids=["callback", "dict_key"])
def test_other_threads_during_a_shared_call(holder):
    reg = make_registry()
    gate = Gate()
    t, box = run_in_thread(holder(reg, gate))
    assert gate.inside.wait(WAIT)
    try:
        for name, call in SHARED_CALLS.items():
            assert outcome(call, reg) == ("ok", SHARED_RESULTS[name]), name
        for name, call in EXCLUSIVE_CALLS.items():
            assert outcome(call, reg) == ("error", EXCLUSIVE_BUSY), name
    finally:
        gate.go.set()
        t.join(WAIT)
    assert "error" not in box, box.get("error")
    assert box["value"] in ({"a": 21, "double": 42}, {"k": 1})
    # refused mutations left nothing behind, and the borrow is free again
    assert reg.list() == ["M", "MDeleted"] and reg.profile() == "standard"
    reg.register({"name": "Other"})
    assert reg.has("Other")


def test_other_threads_during_an_exclusive_call():
    reg = make_registry()
    gate = Gate()
    defn = {"name": "Late", "fields": {"a": "int"}, GateKey(gate): "ignored"}
    t, box = run_in_thread(lambda: reg.register(defn))
    assert gate.inside.wait(WAIT)
    try:
        for name, call in SHARED_CALLS.items():
            assert outcome(call, reg) == ("error", SHARED_BUSY), name
        for name, call in EXCLUSIVE_CALLS.items():
            assert outcome(call, reg) == ("error", EXCLUSIVE_BUSY), name
    finally:
        gate.go.set()
        t.join(WAIT)
    assert box == {"value": None}
    assert reg.list() == ["M", "MDeleted", "Late", "LateDeleted"]
    assert reg.profile() == "standard"


class SleepKey:
    """A dict key whose __str__ sleeps, so the interpreter switches threads inside conversion."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        time.sleep(0.0005)
        return self.text


def test_mixed_threads_see_results_or_exact_borrow_errors():
    reg = make_registry()

    def double(doc):
        time.sleep(0.0005)
        return doc["a"] * 2

    reg.set_fn("double", double)
    outcomes = []
    lock = threading.Lock()
    registered = {0: [], 1: []}  # per writer, in the order its calls succeeded
    errors = []

    def record(kind, result):
        with lock:
            outcomes.append((kind, result))

    def reader(seed):
        rnd = random.Random(seed)
        for i in range(60):
            if rnd.random() < 0.5:
                got = outcome(reg.filter_writable_data, "M", None, {SleepKey("k"): i})
                assert got in (("ok", {"k": i}), ("error", SHARED_BUSY)), got
            else:
                got = outcome(reg.process_node, "M { a double }", {"a": i})
                assert got in (
                    ("ok", {"doc": {"a": i, "double": 2 * i}}),
                    ("error", SHARED_BUSY),
                ), got
            record("shared", got[0])
            time.sleep(rnd.uniform(0, 0.002))  # gaps in which a mutating call can get through

    def writer(tid):
        for i in range(40):
            name = f"W{tid}x{i}"
            if i % 3 == 0:
                got = outcome(reg.set_profile, ("standard", "text2query")[i % 2])
            else:
                got = outcome(reg.register, {"name": name, SleepKey("x"): 1})
                if got[0] == "ok":
                    registered[tid].append(name)
            assert got in (("ok", None), ("error", EXCLUSIVE_BUSY)), got
            record("exclusive", got[0])
            time.sleep(0.0002)

    def guarded(target, arg):
        try:
            target(arg)
        except BaseException as e:  # noqa: BLE001 - reported by the test thread
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(reader, s)) for s in range(4)]
    threads += [threading.Thread(target=guarded, args=(writer, t)) for t in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "a call waited"
    assert not errors, errors[0]
    assert len(outcomes) == 4 * 60 + 2 * 40

    # Consistent afterwards: exactly the successful registrations, each with its archive twin
    # right behind it, and the borrow free for every kind of call.
    names = reg.list()
    assert names[:2] == ["M", "MDeleted"]
    models = names[2::2]
    assert names[3::2] == [n + "Deleted" for n in models]
    for tid, mine in registered.items():
        assert [n for n in models if n.startswith(f"W{tid}x")] == mine
    assert all(reg.has(n) for n in models)
    assert reg.profile() in ("standard", "text2query")
    reg.set_profile("standard")
    assert reg.process_node("M { a double }", {"a": 5})["doc"] == {"a": 5, "double": 10}
