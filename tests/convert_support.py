"""What the conversion of arguments says when a value cannot cross: a TypeError naming the
argument and the subscripts down to the value."""

import re

import pytest

SURROGATE = "\ud800"  # a text with no UTF-8 form


def refused_at(error):
    """pytest.raises for a row of an argument-order table: an exception class, or the place (a
    str) that the TypeError of a text holding a lone surrogate names."""
    if isinstance(error, str):
        return pytest.raises(TypeError, match=re.escape(f"（含孤立代理字符 U+D800）：{error}") + "$")
    return pytest.raises(error)
