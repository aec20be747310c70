"""What a caller context may be: a dict (a subclass too) or None. Every other value, on every
method that takes one, is a TypeError naming `ctx` and the type it got, raised before anything is
planned or changed; and only `internal: True` makes a system call.

A user id, a role list or a number where the dict belongs once read as no context, which passes
every check while contexts are not required; an `internal` set to "false", "0" or [1] once made a
system call."""

import collections
import inspect
import types

import pytest

import quillet_py
from isolated import hostile_dict_expected, hostile_dict_outcomes

NOTE = {
    "name": "Note",
    "fields": {"title": "string", "secret": {"type": "string", "read": ["editor"]}},
    "relations": {"owner": {"model": "User", "localField": "ownerId", "foreignField": "_id"}},
    "computes": {"len": {"fn": True, "type": "int"}, "later": {"asyncFn": True, "type": "int"}},
    "read": ["editor"],
    "write": ["editor"],
}
USER = {"name": "User", "fields": {"name": "string"}}
POST = {"ast": {"model": "Note", "params": {}, "fields": ["title", "len"], "relations": {}},
        "inject": None}

# Every method that takes a context, called with arguments it accepts.
CALLS = {
    "async_fn_refs": lambda r, c: r.async_fn_refs("Note", c),
    "build_pipeline": lambda r, c: r.build_pipeline("Note { title }", {}, c),
    "can_read": lambda r, c: r.can_read("Note", c),
    "can_register": lambda r, c: r.can_register(c),
    "can_write": lambda r, c: r.can_write("Note", c),
    "filter_writable_data": lambda r, c: r.filter_writable_data("Note", c, {"title": "t"}),
    "merge_owner_condition": lambda r, c: r.merge_owner_condition("Note", c, {"title": "t"}),
    "plan_count": lambda r, c: r.plan_count("Note", {}, c),
    "plan_federated": lambda r, c: r.plan_federated("Note { title }", {}, c),
    "plan_insert": lambda r, c: r.plan_insert("Note", {"_id": "n1", "title": "t"}, 1, "", c),
    "plan_insert_many": lambda r, c: r.plan_insert_many("Note", [{"_id": "n1", "title": "t"}], 1, [], c),
    "plan_mutation": lambda r, c: r.plan_mutation("Note", {"_id": "n1", "title": "t"}, 1, [], c),
    "plan_query": lambda r, c: r.plan_query("Note { title }", {}, c),
    "plan_query_one": lambda r, c: r.plan_query_one("Note { title }", {}, c),
    "plan_query_with_count": lambda r, c: r.plan_query_with_count("Note { title }", {}, c),
    "plan_remove": lambda r, c: r.plan_remove("Note", {"title": "t"}, c),
    "plan_update": lambda r, c: r.plan_update("Note", {"title": "t"}, {"title": "u"}, None, 1, c),
    "plan_update_many": lambda r, c: r.plan_update_many("Note", {"title": "t"}, {"title": "u"}, 1,
                                                        c),
    "plan_upsert": lambda r, c: r.plan_upsert("Note", {"title": "t"}, {"title": "u"}, None, 1,
                                              "n1", c),
    "prepare_query": lambda r, c: r.prepare_query(POST, [{"_id": "n1", "title": "t"}], c),
    "process_node": lambda r, c: r.process_node("Note { title len }", {"_id": "n1"}, c),
    "rbac_can": lambda r, c: r.rbac_can("Note", "read", c),
    "rbac_readable_fields": lambda r, c: r.rbac_readable_fields("Note", c),
    "rbac_row_condition": lambda r, c: r.rbac_row_condition("Note", "read", c),
    "rbac_writable_fields": lambda r, c: r.rbac_writable_fields("Note", c),
    "readable_computes": lambda r, c: r.readable_computes("Note", c),
    "readable_fields": lambda r, c: r.readable_fields("Note", c),
    "readable_relations": lambda r, c: r.readable_relations("Note", c),
    "register_with_ctx": lambda r, c: r.register_with_ctx({"name": "Extra"}, c),
    "should_inject_owner": lambda r, c: r.should_inject_owner("Note", c),
    "strip_query": lambda r, c: r.strip_query(POST, [{"_id": "n1", "title": "t"}], c),
    "writable_fields": lambda r, c: r.writable_fields("Note", c),
}


class Roles(collections.abc.Mapping):
    """A mapping that is no dict."""

    def __getitem__(self, key):
        return {"roles": ["editor"]}[key]

    def __iter__(self):
        return iter(["roles"])

    def __len__(self):
        return 1


NOT_CONTEXTS = {
    "user id": "u-ann",
    "role list": ["author"],
    "tuple": ("u-ann",),
    "int": 7,
    "bool": True,
    "float": 1.5,
    "bytes": b"u-ann",
    "set": {"editor"},
    "mapping proxy": types.MappingProxyType({"roles": ["editor"]}),
    "mapping": Roles(),
    "list of a context": [{"roles": ["editor"]}],
}


class Sub(dict):
    pass


def make_registry():
    r = quillet_py.Registry()
    r.register(USER)
    r.register(NOTE)
    r.set_fn("len", lambda d: len(d.get("title") or ""))
    r.set_rbac({"grants": [{"role": "editor", "model": "*", "actions": ["read", "insert",
                                                                        "update", "remove"]}]})
    return r


@pytest.fixture
def reg():
    return make_registry()


def state(r):
    return r.list(), r.rbac_enabled(), r.require_context()


def test_the_table_names_every_method_that_takes_a_context():
    takes = {name for name in dir(quillet_py.Registry) if not name.startswith("_")
             and "ctx" in inspect.signature(getattr(quillet_py.Registry, name)).parameters}
    assert takes == set(CALLS)


@pytest.mark.parametrize("value", NOT_CONTEXTS.values(), ids=NOT_CONTEXTS.keys())
@pytest.mark.parametrize("method", CALLS)
def test_a_value_that_is_neither_a_dict_nor_none_is_refused(reg, method, value):
    before = state(reg)
    with pytest.raises(TypeError) as exc:
        CALLS[method](reg, value)
    assert str(exc.value) == (f"Registry.{method}() argument 'ctx' must be dict or None, "
                              f"not {type(value).__name__}")
    assert state(reg) == before
    reg.set_profile("standard")  # the exclusive borrow is free too


def outcome(call, reg, ctx):
    """The result, or the message of the planner's refusal."""
    try:
        return call(reg, ctx)
    except RuntimeError as e:
        return f"refused: {e}"


@pytest.mark.parametrize("method", CALLS)
def test_none_a_dict_and_a_dict_subclass_are_contexts(method):
    editor = {"userId": "u1", "roles": ["editor"]}
    for ctx in (None, {}, editor):
        outcome(CALLS[method], make_registry(), ctx)
    as_dict = outcome(CALLS[method], make_registry(), editor)
    assert outcome(CALLS[method], make_registry(), Sub(editor)) == as_dict
    assert outcome(CALLS[method], make_registry(), collections.OrderedDict(editor)) == as_dict


def test_what_a_mistaken_context_once_passed_is_refused(reg):
    # A user id where the dict belongs read as no context: the write rule ("editor") and the read
    # rule were never asked.
    for call in (lambda c: reg.plan_insert("Note", {"_id": "n1", "title": "t"}, 1, "", c),
                 lambda c: reg.plan_query("Note { title secret }", {}, c)):
        call(None)  # no context still passes while contexts are not required
        with pytest.raises(TypeError, match="argument 'ctx' must be dict or None, not str"):
            call("u-ann")
    reg.set_require_context(True)
    with pytest.raises(RuntimeError, match="^ERR_NO_CONTEXT:"):
        reg.plan_insert("Note", {"_id": "n1", "title": "t"}, 1, "", None)


INTERNAL = [
    pytest.param(True, True, id="True"),
    pytest.param(False, False, id="False"),
    pytest.param(None, False, id="None"),
    pytest.param("false", False, id="'false'"),
    pytest.param("0", False, id="'0'"),
    pytest.param("true", False, id="'true'"),
    pytest.param([1], False, id="[1]"),
    pytest.param({"on": True}, False, id="dict"),
    pytest.param(1, False, id="1"),
    pytest.param(1.0, False, id="1.0"),
]


@pytest.mark.parametrize("internal, system", INTERNAL)
def test_only_internal_true_is_a_system_call(reg, internal, system):
    ctx = {"internal": internal}
    assert reg.can_write("Note", ctx) is system
    assert reg.can_read("Note", ctx) is system
    reg.set_meta_policy(True, [])
    assert reg.can_register(ctx) is system
    insert = lambda: reg.plan_insert("Note", {"_id": "n1", "title": "t"}, 1, "", ctx)  # noqa: E731
    query = lambda: reg.plan_query("Note { title }", {}, ctx)  # noqa: E731
    if system:
        insert()
        query()
        return
    for call in (insert, query):
        with pytest.raises(RuntimeError, match="^ERR_PERMISSION:"):
            call()


# Objects that would run host code if anything looked inside them: the refusal looks at the type
# only, and a dict subclass whose iteration misbehaves fails as conversion fails.
def test_hostile_context_objects_never_crash_the_module():
    setup = """
        from quillet_py import Registry
        r = Registry()
        r.register({"name": "Note", "fields": {"title": "string"}, "write": ["editor"]})
    """
    lines = hostile_dict_outcomes(setup, 'lambda ctx: r.can_write("Note", ctx)', "roles",
                                  ["editor"])
    assert lines == hostile_dict_expected(
        "Registry.can_write() argument 'ctx' must be dict or None")
