"""The shell scripts that CI runs pass or fail for a reason, not at random."""

import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCRIPTS = sorted(
    p
    for p in [*ROOT.glob("scripts/*.sh"), ROOT / "run-tests", ROOT / "run-demo", ROOT / ".ci" / "run"]
    if p.is_file()
)

# A reader that stops early (grep -q / -m, head) makes the writer before it die of SIGPIPE, and
# pipefail turns that into a failure whenever the writer is still writing.
EARLY_EXIT = re.compile(r"\|\s*(grep\b[^|;&]*\s-[a-zA-Z]*[qm]|head\b)")


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda p: str(p.relative_to(ROOT)))
def test_no_pipe_into_an_early_exiting_reader_under_pipefail(script):
    text = script.read_text()
    if "pipefail" not in text:
        return
    offending = [
        f"{script.name}:{n}: {line.strip()}"
        for n, line in enumerate(text.splitlines(), 1)
        if not line.lstrip().startswith("#") and EARLY_EXIT.search(line)
    ]
    assert not offending


SYSTEM_FT = any(pathlib.Path(d, "python3.13t").exists() for d in ("/usr/bin", "/bin", "/usr/local/bin"))
needs_no_system_ft = pytest.mark.skipif(SYSTEM_FT, reason="this machine has its own python3.13t")


def stub_python(path, free_threaded):
    """An executable that answers the interpreter check the way a (non-)free-threaded 3.13 does."""
    path.parent.mkdir(parents=True)
    path.write_text(f"#!/bin/sh\nexit {0 if free_threaded else 1}\n")
    path.chmod(0o755)
    return path


@needs_no_system_ft
@pytest.mark.parametrize(
    "version, free_threaded, found",
    [("3.13.1t", True, True), ("3.13t-dev", True, True), ("3.13.1t", False, False)],
)
def test_free_threaded_run_finds_pyenvs_builds(tmp_path, version, free_threaded, found):
    stub = stub_python(tmp_path / ".pyenv" / "versions" / version / "bin" / "python3.13t",
                       free_threaded)
    env = {"HOME": str(tmp_path), "PATH": "/usr/bin:/bin"}
    out = subprocess.run(["bash", str(ROOT / "scripts" / "free_threaded.sh"), "--find"],
                         capture_output=True, text=True, env=env)
    if found:
        assert (out.returncode, out.stdout.strip()) == (0, str(stub))
    else:
        assert (out.returncode, out.stdout) == (1, "")


@needs_no_system_ft
def test_free_threaded_run_says_plainly_when_it_cannot_run(tmp_path):
    env = {"HOME": str(tmp_path), "PATH": "/usr/bin:/bin"}
    out = subprocess.run(["bash", str(ROOT / "scripts" / "free_threaded.sh")],
                         capture_output=True, text=True, env=env)
    assert out.returncode == 0
    assert out.stdout.startswith("free-threaded: NOT RUN: no free-threaded CPython 3.13")
