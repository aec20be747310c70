"""Names beyond ASCII in query texts: GQL names hold ASCII letters, digits, "_", "$" and "." only,
so a model or field registered under another name cannot be queried, and a text naming one is
refused, naming the character, instead of being read as the name without it."""

import pytest

from quillet_py import Registry


@pytest.fixture
def reg():
    r = Registry()
    for name, collection in (("t", "plain"), ("té", "accented")):
        r.register({"name": name, "collection": collection, "timestamps": False,
                    "fields": {"a": "string", "aé": "string"}})
    return r


@pytest.mark.parametrize("gql, char", [
    ("té { a }", "é"),        # would read model "t", another collection
    ("t { aé }", "é"),        # would read field "a"
    ("t { a 名 }", "名"),      # a character standing alone, dropped before
    ("t(limit: $l…) { a }", "…"),
])
@pytest.mark.parametrize("road", ["build_pipeline", "plan_query"])
def test_text_with_a_character_no_name_holds_is_refused(reg, gql, char, road):
    with pytest.raises(RuntimeError) as e:
        getattr(reg, road)(gql, {"l": 1})
    message = str(e.value)
    assert message.startswith("ERR_GQL_PARSE:GQL 中的字符 \"" + char + "\""), message


def test_white_space_beyond_ascii_still_separates_names(reg):
    out = reg.build_pipeline("t\u3000{\u00a0a\u2028a }")
    assert out["ast"]["model"] == "t" and out["ast"]["fields"] == ["a", "a"]
