"""How the demo prints: one labelled value a line, as compact JSON cut to a readable width.

Every step reads the same way: a first line saying what the host did, its values indented under
it, and a last line, after an arrow, saying what the result shows."""

import json
from typing import Any

WIDTH = 160


def compact(value: Any, width: Any = None) -> Any:
    width = width or WIDTH
    text = value if isinstance(value, str) else json.dumps(
        value, ensure_ascii=False, sort_keys=True, separators=(",", ":"))
    return text if len(text) <= width else text[: width - 1] + "…"


def show(label: Any, value: Any, width: Any = None, indent: Any = "  ") -> Any:
    print(f"{indent}{label}: {compact(value, width)}")


def step(did: str) -> None:
    """A step's first line: what the host did."""
    print(did)


def shows(meaning: str) -> None:
    """A step's last line: what its result shows, whole (never cut to the width)."""
    print(f"  → {meaning}")


def heading(text: Any) -> Any:
    print(f"\n== {text} ==")
