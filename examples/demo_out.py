"""How the demo prints: one labelled value a line, as compact JSON cut to a readable width."""

import json

WIDTH = 160


def compact(value, width=None):
    width = width or WIDTH
    text = value if isinstance(value, str) else json.dumps(
        value, ensure_ascii=False, sort_keys=True, separators=(",", ":"))
    return text if len(text) <= width else text[: width - 1] + "…"


def show(label, value, width=None, indent="  "):
    print(f"{indent}{label}: {compact(value, width)}")


def heading(text):
    print(f"\n== {text} ==")
