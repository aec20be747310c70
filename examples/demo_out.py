"""How the demo prints: one labelled value a line, as compact JSON cut to a readable width."""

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


def heading(text: Any) -> Any:
    print(f"\n== {text} ==")
