"""What a route override may be: a dict (a subclass too) or None. Every other value, on every
method that takes one, is a TypeError naming `route_override` and the type it got; a dict whose
`source` is not a non-empty string, whose `namespace` is neither None nor a non-empty string, or
that holds any other key is a ValueError naming the key. Both are raised before anything is
planned: the calls below name an unknown model, whose own error would come from the plan.

The tenant's name, a list of source and namespace, a number, or a misspelt key once planned
against the home tenant without a word, and a number under `namespace` was written into every
command."""

import collections
import inspect
import types

import pytest

import quillet_py
from isolated import hostile_dict_expected, hostile_dict_outcomes

T2Q_REFUSAL = "ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）"

NOTE = {"name": "Note", "collection": "notes", "datasource": "pg1", "namespace": "home",
        "timestamps": False, "fields": {"title": "string"}}
DOC = {"_id": "n1", "title": "t"}
STAFF = {"userId": "u1", "roles": ["staff"]}

# Every method that takes a route override, called with arguments it accepts for `model` (and the
# context `c` where it takes one).
CALLS = {
    "plan_archive_docs": lambda r, m, o, c: r.plan_archive_docs(m, [DOC], 1, route_override=o),
    "plan_count": lambda r, m, o, c: r.plan_count(m, {}, c, route_override=o),
    "plan_exists": lambda r, m, o, c: r.plan_exists(m, {"title": "t"}, route_override=o),
    "plan_insert": lambda r, m, o, c: r.plan_insert(m, DOC, 1, ctx=c, route_override=o),
    "plan_insert_many": lambda r, m, o, c: r.plan_insert_many(m, [DOC], 1, ctx=c,
                                                              route_override=o),
    "plan_mutation": lambda r, m, o, c: r.plan_mutation(m, DOC, 1, ctx=c, route_override=o),
    "plan_query": lambda r, m, o, c: r.plan_query(m + " { title }", {}, c, route_override=o),
    "plan_query_one": lambda r, m, o, c: r.plan_query_one(m + " { title }", {}, c,
                                                          route_override=o),
    "plan_query_with_count": lambda r, m, o, c: r.plan_query_with_count(
        m + " { title }", {"page": 1, "pageSize": 5}, c, route_override=o),
    "plan_remove": lambda r, m, o, c: r.plan_remove(m, {"_id": "n1"}, c, route_override=o),
    "plan_update": lambda r, m, o, c: r.plan_update(m, {"_id": "n1"}, {"title": "u"}, ctx=c,
                                                    route_override=o),
    "plan_update_many": lambda r, m, o, c: r.plan_update_many(
        m, {"title": "t"}, {"title": "u"}, ctx=c, route_override=o),
    "plan_upsert": lambda r, m, o, c: r.plan_upsert(m, {"_id": "n1"}, {"title": "u"},
                                                    new_id="n1", ctx=c, route_override=o),
}


class Route(collections.abc.Mapping):
    """A mapping that is no dict."""

    def __getitem__(self, key):
        return {"namespace": "tenant2"}[key]

    def __iter__(self):
        return iter(["namespace"])

    def __len__(self):
        return 1


NOT_ROUTES = {
    "tenant name": "tenant2",
    "list": ["ledger", "tenant2"],
    "tuple": ("ledger", "tenant2"),
    "int": 7,
    "True": True,
    "False": False,
    "set": {"tenant2"},
    "mapping proxy": types.MappingProxyType({"namespace": "tenant2"}),
    "mapping": Route(),
}

SOURCE = "route_override.source 必须是非空字符串"
NAMESPACE = "route_override.namespace 必须是 null 或非空字符串"


def unknown(key):
    return f'route_override 不支持的键 "{key}"（仅 source / namespace）'


BAD_ROUTES = [
    pytest.param({"Namespace": "tenant2"}, unknown("Namespace"), id="Namespace"),
    pytest.param({"tenant": "tenant2", "source": "s2"}, unknown("tenant"), id="other key"),
    # The first key in sorted order is reported, whatever order the host wrote them in.
    pytest.param({"source": 5, "Namespace": 1}, unknown("Namespace"), id="two faults"),
    pytest.param({"collection": "x", "namespace": "n"}, unknown("collection"), id="collection"),
    pytest.param({"namespace": 5}, NAMESPACE, id="namespace 5"),
    pytest.param({"namespace": ""}, NAMESPACE, id="namespace empty"),
    pytest.param({"namespace": False}, NAMESPACE, id="namespace False"),
    pytest.param({"namespace": ["tenant2"]}, NAMESPACE, id="namespace list"),
    pytest.param({"namespace": {"kind": "k", "collection": "c"}}, NAMESPACE, id="namespace dict"),
    pytest.param({"source": ""}, SOURCE, id="source empty"),
    pytest.param({"source": 7, "namespace": "tenant2"}, SOURCE, id="source 7"),
    pytest.param({"source": None}, SOURCE, id="source None"),
]


class Sub(dict):
    pass


def make_registry(profile="standard"):
    r = quillet_py.Registry()
    r.register(NOTE)
    r.set_profile(profile)
    return r


@pytest.fixture
def reg():
    return make_registry()


def state(r):
    return r.list(), r.profile(), r.rbac_enabled()


def locations(value, found=None):
    """(source, namespace) of every command document in a plan; payloads hold no `source`."""
    found = [] if found is None else found
    if isinstance(value, list):
        for item in value:
            locations(item, found)
    elif isinstance(value, dict):
        if {"kind", "collection", "source"} <= value.keys():
            found.append((value["source"], value["namespace"]))
        for item in value.values():
            locations(item, found)
    return found


def test_the_table_names_every_method_that_takes_a_route():
    takes = {name for name in dir(quillet_py.Registry) if not name.startswith("_")
             and "route_override" in inspect.signature(getattr(quillet_py.Registry,
                                                               name)).parameters}
    assert takes == set(CALLS)


@pytest.mark.parametrize("value", NOT_ROUTES.values(), ids=NOT_ROUTES.keys())
@pytest.mark.parametrize("method", CALLS)
def test_a_value_that_is_neither_a_dict_nor_none_is_refused(reg, method, value):
    before = state(reg)
    with pytest.raises(TypeError) as exc:
        CALLS[method](reg, "Nope", value, None)
    assert str(exc.value) == (f"Registry.{method}() argument 'route_override' must be dict or "
                              f"None, not {type(value).__name__}")
    assert state(reg) == before
    reg.set_profile("standard")  # the exclusive borrow is free too


@pytest.mark.parametrize("value, message", BAD_ROUTES)
@pytest.mark.parametrize("method", CALLS)
def test_a_dict_other_than_source_and_namespace_is_refused(reg, method, value, message):
    before = state(reg)
    with pytest.raises(ValueError) as exc:
        CALLS[method](reg, "Nope", value, None)
    assert str(exc.value) == message
    assert state(reg) == before
    reg.set_profile("standard")


ROUTES = [
    pytest.param({"source": "s2"}, ("s2", "home"), id="source"),
    pytest.param({"namespace": "tenant2"}, ("pg1", "tenant2"), id="namespace"),
    pytest.param({"namespace": None}, ("pg1", None), id="namespace None"),
    pytest.param({"namespace": "tenant2", "source": "s2"}, ("s2", "tenant2"), id="both"),
    pytest.param(Sub(source="s2"), ("s2", "home"), id="dict subclass"),
    pytest.param(collections.OrderedDict(namespace="tenant2"), ("pg1", "tenant2"),
                 id="OrderedDict"),
]


@pytest.mark.parametrize("value, location", ROUTES)
@pytest.mark.parametrize("method", CALLS)
def test_a_dict_of_source_and_namespace_routes_every_command(reg, method, value, location):
    found = locations(CALLS[method](reg, "Note", value, None))
    assert found and set(found) == {location}


@pytest.mark.parametrize("method", CALLS)
def test_the_empty_dict_and_none_change_nothing(reg, method):
    plain = CALLS[method](reg, "Note", None, None)
    assert set(locations(plain)) == {("pg1", "home")}
    assert CALLS[method](reg, "Note", {}, None) == plain


@pytest.mark.parametrize("method", CALLS)
def test_text2query_refuses_every_override_after_the_checks_of_its_value(method):
    t2q = make_registry("text2query")
    CALLS[method](t2q, "Note", None, STAFF)
    # The value's own faults are argument errors and come first; a dict that passes them is
    # refused as every override is, the empty one included.
    with pytest.raises(TypeError, match="argument 'route_override' must be dict or None"):
        CALLS[method](t2q, "Note", "tenant2", STAFF)
    with pytest.raises(ValueError, match="^" + unknown("Namespace")):
        CALLS[method](t2q, "Note", {"Namespace": "tenant2"}, STAFF)
    for value in ({}, {"source": "s2"}, {"namespace": None}):
        with pytest.raises(RuntimeError) as exc:
            CALLS[method](t2q, "Note", value, STAFF)
        assert str(exc.value) == T2Q_REFUSAL


# Objects that would run host code if anything looked inside them: the refusal looks at the type
# only, and a dict subclass whose iteration misbehaves fails as conversion fails.
def test_hostile_route_objects_never_crash_the_module():
    setup = """
        from quillet_py import Registry
        r = Registry()
        r.register({"name": "Note", "fields": {"title": "string"}})
    """
    lines = hostile_dict_outcomes(setup, 'lambda o: r.plan_count("Note", route_override=o)',
                                  "namespace", "t")
    assert lines == hostile_dict_expected(
        "Registry.plan_count() argument 'route_override' must be dict or None")
