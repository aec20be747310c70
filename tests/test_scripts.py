"""The shell scripts that CI runs pass or fail for a reason, not at random."""

import pathlib
import re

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
