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
