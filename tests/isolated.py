"""Running a test body in a child interpreter, so that a crash fails the test instead of ending
the run.

The child imports the very module the tests import. It runs with the allocator's debug hooks, so
a use after free shows in a release build too; under the sanitizer build (plain malloc, runtimes
preloaded) the hooks go on top of malloc, and the child inherits the preloaded runtimes, the
sanitizer options and the import path of the instrumented module."""

import os
import subprocess
import sys
import textwrap

import quillet_py


def run_isolated(body):
    """Runs the Python source `body` in a child interpreter; returns its standard output, and
    fails with the child's output when it exits with anything but 0."""
    env = dict(os.environ)
    env["PYTHONMALLOC"] = "malloc_debug" if env.get("PYTHONMALLOC") == "malloc" else "debug"
    prelude = (
        "import quillet_py\n"
        f"assert quillet_py.__file__ == {quillet_py.__file__!r}, quillet_py.__file__\n"
    )
    proc = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(body)],
        env=env,
        capture_output=True,
        text=True,
    )
    assert proc.returncode == 0, (
        f"child exited with {proc.returncode}\n{proc.stdout[-3000:]}\n{proc.stderr[-6000:]}"
    )
    return proc.stdout


# Objects that pass for a dict at a glance: a mapping that would run host code (and stop the
# process) if anything looked inside it, an object whose __class__ claims dict, a dict subclass
# whose iteration raises, and one whose iteration empties it.
HOSTILE_DICTS = """
import collections.abc


class Boom(collections.abc.Mapping):
    def __getitem__(self, key):
        raise SystemExit("looked inside")

    def __iter__(self):
        raise SystemExit("looked inside")

    def __len__(self):
        raise SystemExit("looked inside")


class Liar:
    @property
    def __class__(self):
        return dict


class Raising(dict):
    def __iter__(self):
        raise ValueError("no keys today")


class Clearing(dict):
    def __iter__(self):
        self.clear()
        return iter([KEY])


def outcome(arg):
    try:
        CALL(arg)
    except Exception as e:
        return f"{type(e).__name__}: {e}"
    return "passed"


for arg in (Boom(), Liar(), Raising({KEY: VALUE}), Clearing({KEY: VALUE})):
    for _ in range(3):
        print(outcome(arg))
r.set_profile("standard")
print("done")
"""


def hostile_dict_outcomes(setup, call, key, value):
    """Runs `call` (a Python expression of one argument, over the registry `r` that the source
    `setup` makes) three times with each of the objects of HOSTILE_DICTS, the two dict subclasses
    holding `key`: `value`, in a child interpreter; returns the lines it printed, one outcome per
    call and "done" once the registry still answers."""
    body = (textwrap.dedent(setup) + f"KEY = {key!r}\nVALUE = {value!r}\nCALL = {call}\n"
            + HOSTILE_DICTS)
    return run_isolated(body).splitlines()


def hostile_dict_expected(type_error):
    """What hostile_dict_outcomes gives when the type check names the argument in `type_error`
    (the message without its ", not <type>" end)."""
    return [
        *[f"TypeError: {type_error}, not Boom"] * 3,
        *[f"TypeError: {type_error}, not Liar"] * 3,
        *["ValueError: no keys today"] * 3,
        *["RuntimeError: dictionary keys changed during iteration"] * 3,
        "done",
    ]
