"""Dependency injection for computed columns computed after the read: what inject_depends adds to
a query and records, and what strip_dep_injected takes away again."""

import pytest

import quillet_py


def registry(depends_by_column, extra=None):
    reg = quillet_py.Registry()
    reg.register({"name": "User", "timestamps": False, "fields": {"name": "string"}})
    computes = {c: {"asyncFn": True, "depends": deps} for c, deps in depends_by_column.items()}
    reg.register({
        "name": "Post",
        "timestamps": False,
        "fields": {"title": "string", "authorId": "string"},
        "relations": {
            "author": {"model": "User", "type": "one", "localField": "authorId",
                       "foreignField": "_id"},
            "editors": {"model": "User"},
        },
        "computes": {**computes, **(extra or {})},
    })
    return reg


def rel(fields=(), relations=None):
    return {"fields": list(fields), "params": {}, "relations": relations or {}}


@pytest.mark.parametrize("extra", [
    {},
    {"s": {"fn": True, "depends": ["title", "authorId"]}},
    {"n": {"agg": {"$count": "editors"}}},
])
def test_model_without_relation_dependencies_injects_nothing(extra):
    reg = registry({}, extra=extra)
    out = reg.inject_depends("Post { title }")
    assert out == {"relDeps": [], "injectInfo": {"inject": {}},
                   "ast": {"fields": ["title"], "model": "Post", "params": {}, "relations": {}}}


def test_synchronous_columns_relation_dependencies_are_injected_too():
    reg = registry({"a": ["editors"]}, extra={"s": {"fn": True, "depends": ["author { name }"]}})
    out = reg.inject_depends("Post { title }")
    assert out["relDeps"] == [{"name": "editors", "fields": []},
                              {"name": "author", "fields": ["name"]}]
    assert out["injectInfo"] == {"inject": {"relations": {"author": "__all__",
                                                          "editors": "__all__"}}}


@pytest.mark.parametrize(
    "depends, rel_deps",
    [
        ([" author\t", "\u3000editors\u00a0"], [{"name": "author", "fields": []},
                                                {"name": "editors", "fields": []}]),
        (["author", "author { name _id }", "author { name title }"],
         [{"name": "author", "fields": ["name", "title"]}]),
        (["ghost { x }", "", "_id", "title", "author(limit: $l) { name editors { x } }"],
         [{"name": "author", "fields": ["name"]}]),
    ],
)
def test_rel_deps_are_collected_in_first_mention_order(depends, rel_deps):
    assert registry({"s": depends}).inject_depends("Post")["relDeps"] == rel_deps


def test_rel_deps_of_two_columns_share_one_slot():
    reg = registry({"a": ["author { name }"], "b": ["author"]})
    assert reg.inject_depends("Post")["relDeps"] == [{"name": "author", "fields": ["name"]}]


@pytest.mark.parametrize(
    "gql, depends, relations, record",
    [
        # Selected, with fields missing: they are added and recorded.
        ("Post { author { title name } }", ["author { name email }"],
         {"author": rel(["title", "name", "email"])}, {"author": ["email"]}),
        # Not selected: added with the named fields, recorded whole.
        ("Post { title }", ["author { name }"], {"author": rel(["name"])}, {"author": "__all__"}),
        ("Post { title }", ["author"], {"author": rel()}, {"author": "__all__"}),
        # Selected and needed whole: nothing changes, nothing is recorded.
        ("Post { author { title } }", ["author"], {"author": rel(["title"])}, None),
        # Every selection of a relation selected twice carries the dependency; the record holds
        # the union once. Of the two selections the JSON form keeps the later one.
        ("Post { author { name } author { title } }", ["author { name email }"],
         {"author": rel(["title", "name", "email"])}, {"author": ["email", "name"]}),
    ],
)
def test_injection_widens_or_adds_relations(gql, depends, relations, record):
    out = registry({"s": depends}).inject_depends(gql)
    assert out["ast"]["relations"] == relations
    expected = {"inject": {"relations": record}} if record else {"inject": {}}
    assert out["injectInfo"] == expected


def test_plain_dependencies_are_not_injected_here():
    out = registry({"s": ["title", "authorId"]}).inject_depends("Post")
    assert out["ast"]["fields"] == [] and out["injectInfo"] == {"inject": {}}


@pytest.mark.parametrize("dep", ["{ name }", "author { name"])
def test_brace_dependency_that_does_not_parse_fails(dep):
    with pytest.raises(RuntimeError, match="^ERR_GQL_PARSE:"):
        registry({"s": [dep]}).inject_depends("Post")


def test_inject_depends_argument_errors():
    reg = registry({})
    with pytest.raises(TypeError):
        reg.inject_depends(1)
    with pytest.raises(RuntimeError, match="^Schema 未注册: Nope$"):
        reg.inject_depends("Nope")
    with pytest.raises(RuntimeError, match="^ERR_GQL_PARSE:"):
        reg.inject_depends("{")


# ---- stripping ---------------------------------------------------------------------------------

RECORD = {"relations": {"author": "__all__", "editors": ["email", "phone"],
                        "bogus": 3, "odd": {"a": 1}},
          "fields": ["title", 7, "addr.city"]}


@pytest.mark.parametrize("info", [RECORD, {"inject": RECORD}])
def test_strip_reads_both_shapes(info):
    items = [
        {"_id": 1, "title": "t", "author": {"name": "a"}, "bogus": 1, "odd": {"a": 1},
         "editors": [{"name": "e", "email": "x"}, "scalar", {"phone": 1}],
         "addr": {"city": "c", "zip": "z"}, "addr.city": "literal"},
        {"_id": 2, "editors": {"email": "x", "name": "e"}, "addr": "plain"},
        "not a document",
    ]
    out = quillet_py.Registry().strip_dep_injected(info, items)["items"]
    assert out == [
        {"_id": 1, "bogus": 1, "odd": {"a": 1}, "editors": [{"name": "e"}, "scalar", {}],
         "addr": {"zip": "z"}},
        {"_id": 2, "editors": {"name": "e"}, "addr": "plain"},
        "not a document",
    ]
    assert items[0]["title"] == "t"  # the host's own objects stay as they were


@pytest.mark.parametrize("info", [None, 5, {}, {"inject": None}, {"inject": {"relations": []}}])
def test_strip_with_an_unreadable_record_does_nothing(info):
    items = [{"_id": 1, "author": {}}]
    assert quillet_py.Registry().strip_dep_injected(info, items) == {"items": items}


def test_strip_items_that_are_not_a_list_are_empty():
    assert quillet_py.Registry().strip_dep_injected(RECORD, {"a": 1}) == {"items": []}


def test_inject_then_strip_round_trip():
    reg = registry({"s": ["author", "editors { name }"]})
    out = reg.inject_depends("Post { title editors { title } }")
    items = [{"_id": 1, "title": "t", "author": {"name": "a"},
              "editors": [{"title": "x", "name": "n"}]}]
    stripped = reg.strip_dep_injected(out["injectInfo"], items)["items"]
    assert stripped == [{"_id": 1, "title": "t", "editors": [{"title": "x"}]}]
