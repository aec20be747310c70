"""The schema registry through the registration-and-switches methods: registration with archive
twins, the definition-layer gate, location triples, atomic registration, and the role, meta and
RBAC switches."""

import pytest

import quillet_py

GATE_REFUSED = "ERR_PERMISSION: 无权注册或覆盖定义 {}"


@pytest.fixture
def reg():
    return quillet_py.Registry()


def conflict(source, ns, collection, other, other_collection):
    shown = "None" if ns is None else f'Some("{ns}")'
    return (
        f"定位三元组冲突: ({source}, {shown}, {collection}) 已被 schema `{other}`"
        f"（collection = {other_collection}）占用"
    )


def refused(call, *args):
    with pytest.raises(RuntimeError) as exc:
        call(*args)
    return str(exc.value)


# --- registration and archive twins -----------------------------------------------------------


def test_fresh_registry_is_empty(reg):
    assert reg.list() == []
    assert reg.rbac_enabled() is False
    assert reg.has("Order") is False
    assert reg.can_register(None) is True


def test_register_adds_the_archive_twin(reg):
    assert reg.register({"name": "Order", "collection": "orders"}) is None
    assert reg.has("Order") is True
    assert reg.has("OrderDeleted") is True
    assert reg.list() == ["Order", "OrderDeleted"]


def test_has_is_exact(reg):
    reg.register({"name": "Order"})
    assert reg.has("order") is False
    assert reg.has("Order ") is False


def test_list_returns_a_new_list(reg):
    reg.register({"name": "Order"})
    names = reg.list()
    names.append("x")
    assert reg.list() == ["Order", "OrderDeleted"]


def test_re_registration_replaces_and_appends_again(reg):
    reg.register({"name": "Order", "collection": "orders"})
    reg.register({"name": "Order", "collection": "orders"})
    assert reg.list() == ["Order", "OrderDeleted", "Order", "OrderDeleted"]


@pytest.mark.parametrize("flag", [True, 1, "x", "false", [], {}, [0], 0.5])
def test_truthy_is_archive_registers_no_twin(reg, flag):
    reg.register({"name": "Trash", "_isArchive": flag})
    assert reg.list() == ["Trash"]


@pytest.mark.parametrize("flag", [False, 0, 0.0, "", None])
def test_falsy_is_archive_registers_a_twin(reg, flag):
    reg.register({"name": "Order", "_isArchive": flag})
    assert reg.list() == ["Order", "OrderDeleted"]


def test_name_ending_in_deleted_registers_no_twin(reg):
    reg.register({"name": "OrderDeleted"})
    assert reg.list() == ["OrderDeleted"]


def test_lower_case_deleted_suffix_gets_a_twin(reg):
    reg.register({"name": "Orderdeleted"})
    assert reg.list() == ["Orderdeleted", "OrderdeletedDeleted"]


def test_empty_name_is_a_name(reg):
    reg.register({"name": ""})
    assert reg.list() == ["", "Deleted"]
    assert reg.has("")


def test_collection_defaults_to_the_name(reg):
    reg.register({"name": "Order"})
    reg.register({"name": "Other", "collection": ""})
    # Order's collection is "Order": another model over it conflicts, and so does its twin.
    assert refused(reg.register, {"name": "X", "collection": "Order"}) == conflict(
        "default", None, "Order", "Order", "Order"
    )
    assert refused(reg.register, {"name": "Y", "collection": "Order_deleted"}) == conflict(
        "default", None, "Order_deleted", "OrderDeleted", "Order_deleted"
    )
    assert refused(reg.register, {"name": "Z", "collection": "Other"}) == conflict(
        "default", None, "Other", "Other", "Other"
    )


# --- refusals and their order -----------------------------------------------------------------


@pytest.mark.parametrize("defn", [None, 5, "Order", [], [{"name": "Order"}], True, 1.5])
def test_definition_must_be_an_object(reg, defn):
    assert refused(reg.register, defn) == "schema 定义必须是对象"


@pytest.mark.parametrize(
    "defn", [{}, {"name": None}, {"name": 5}, {"name": ["a"]}, {"collection": "x"}]
)
def test_definition_needs_a_text_name(reg, defn):
    assert refused(reg.register, defn) == "schema 缺少 name"


def test_missing_name_is_reported_before_the_gate(reg):
    reg.set_meta_policy(True, [])
    assert refused(reg.register, {"name": 1}) == "schema 缺少 name"


def test_gate_is_reported_before_build_errors(reg):
    reg.set_meta_policy(True, [])
    msg = refused(reg.register, {"name": "T", "timestamps": "h", "fields": {"a": 1}})
    assert msg == GATE_REFUSED.format("T")


def test_build_error_is_reported_before_location_conflicts(reg):
    reg.register({"name": "A", "collection": "c"})
    msg = refused(reg.register, {"name": "B", "collection": "c", "fields": {"x": 1}})
    assert msg == "字段 x 定义类型非法（须为类型字符串或对象）"


def test_failed_registration_changes_nothing(reg):
    reg.register({"name": "A"})
    for bad in ({"name": "B", "fields": {"x": 1}}, {"name": "A", "timestamps": 3}, [], {}):
        with pytest.raises(RuntimeError):
            reg.register(bad)
    assert reg.list() == ["A", "ADeleted"]
    assert not reg.has("B")


# --- location triples -------------------------------------------------------------------------


def test_same_collection_conflicts_without_qualifiers(reg):
    reg.register({"name": "A", "collection": "orders"})
    assert refused(reg.register, {"name": "B", "collection": "orders"}) == conflict(
        "default", None, "orders", "A", "orders"
    )


def test_explicit_default_source_conflicts_with_an_undeclared_one(reg):
    reg.register({"name": "A", "collection": "orders"})
    assert refused(
        reg.register, {"name": "B", "collection": "orders", "datasource": "default"}
    ) == conflict("default", None, "orders", "A", "orders")


def test_empty_datasource_and_namespace_count_as_absent(reg):
    reg.register({"name": "A", "collection": "orders"})
    assert refused(
        reg.register, {"name": "B", "collection": "orders", "datasource": "", "namespace": ""}
    ) == conflict("default", None, "orders", "A", "orders")


def test_different_sources_share_a_collection(reg):
    reg.register({"name": "A", "collection": "orders"})
    reg.register({"name": "B", "collection": "orders", "datasource": "main"})
    reg.register({"name": "C", "collection": "orders", "datasource": "Main"})
    assert refused(
        reg.register, {"name": "D", "collection": "orders", "datasource": "main"}
    ) == conflict("main", None, "orders", "B", "orders")


def test_different_namespaces_share_a_collection(reg):
    reg.register({"name": "A", "collection": "orders", "namespace": "a"})
    reg.register({"name": "B", "collection": "orders", "namespace": "b"})
    reg.register({"name": "C", "collection": "orders"})
    assert refused(
        reg.register, {"name": "D", "collection": "orders", "namespace": "a"}
    ) == conflict("default", "a", "orders", "A", "orders")
    assert refused(
        reg.register,
        {"name": "E", "collection": "orders", "namespace": "b", "datasource": "default"},
    ) == conflict("default", "b", "orders", "B", "orders")


def test_conflict_message_quotes_the_namespace(reg):
    reg.register({"name": "A", "collection": "c", "namespace": 'x"y', "datasource": "pg"})
    assert (
        refused(
            reg.register, {"name": "B", "collection": "c", "namespace": 'x"y', "datasource": "pg"}
        )
        == '定位三元组冲突: (pg, Some("x\\"y"), c) 已被 schema `A`（collection = c）占用'
    )


def test_same_name_is_not_compared_with_itself(reg):
    reg.register({"name": "A", "collection": "orders"})
    reg.register({"name": "A", "collection": "orders", "fields": {"x": "int"}})
    assert reg.list() == ["A", "ADeleted", "A", "ADeleted"]


def test_re_registration_frees_the_old_location(reg):
    reg.register({"name": "A", "collection": "orders"})
    reg.register({"name": "A", "collection": "orders2"})
    reg.register({"name": "B", "collection": "orders"})
    assert reg.has("BDeleted")


def test_twins_conflict_across_sources_only_within_one(reg):
    reg.register({"name": "A", "collection": "x", "datasource": "s1"})
    reg.register({"name": "B", "collection": "x", "datasource": "s2"})
    assert refused(
        reg.register, {"name": "C", "collection": "x_deleted", "datasource": "s1"}
    ) == conflict("s1", None, "x_deleted", "ADeleted", "x_deleted")


# --- atomic registration ----------------------------------------------------------------------


def test_twin_conflict_leaves_nothing_behind(reg):
    reg.register({"name": "Trash", "collection": "orders_deleted", "_isArchive": True})
    msg = refused(reg.register, {"name": "Order", "collection": "orders"})
    assert msg == conflict("default", None, "orders_deleted", "Trash", "orders_deleted")
    assert not reg.has("Order")
    assert not reg.has("OrderDeleted")
    assert reg.list() == ["Trash"]
    # orders itself was not taken by the failed call.
    reg.register({"name": "Keep", "collection": "orders", "_isArchive": True})
    assert reg.list() == ["Trash", "Keep"]


def test_twin_conflict_in_a_namespace(reg):
    reg.register({"name": "T", "collection": "o_deleted", "namespace": "n", "_isArchive": 1})
    assert refused(reg.register, {"name": "O", "collection": "o", "namespace": "n"}) == conflict(
        "default", "n", "o_deleted", "T", "o_deleted"
    )
    reg.register({"name": "O", "collection": "o", "namespace": "m"})
    assert reg.list() == ["T", "O", "ODeleted"]


def test_failed_re_registration_keeps_both_old_schemas(reg):
    reg.register({"name": "Order", "collection": "orders"})
    reg.register({"name": "Busy", "collection": "busy"})
    assert refused(reg.register, {"name": "Order", "collection": "busy"}) == conflict(
        "default", None, "busy", "Busy", "busy"
    )
    assert reg.list() == ["Order", "OrderDeleted", "Busy", "BusyDeleted"]
    # Order still holds orders: another model there conflicts with it.
    assert refused(reg.register, {"name": "X", "collection": "orders"}) == conflict(
        "default", None, "orders", "Order", "orders"
    )


def test_model_may_move_onto_its_old_twins_collection(reg):
    reg.register({"name": "Order", "collection": "orders"})
    reg.register({"name": "Order", "collection": "orders_deleted"})
    assert reg.list() == ["Order", "OrderDeleted", "Order", "OrderDeleted"]
    # orders is free again; orders_deleted now belongs to Order itself.
    reg.register({"name": "Fresh", "collection": "orders", "_isArchive": True})
    assert refused(reg.register, {"name": "Other", "collection": "orders_deleted"}) == conflict(
        "default", None, "orders_deleted", "Order", "orders_deleted"
    )


# --- definition-layer gate --------------------------------------------------------------------


def test_open_gate_lets_everyone_register(reg):
    reg.register_with_ctx({"name": "A"}, None)
    reg.register_with_ctx({"name": "B"}, {"roles": ["nobody"]})
    assert reg.can_register(None) and reg.can_register({})


def test_closed_gate(reg):
    reg.set_meta_policy(True, ["admin"])
    assert refused(reg.register, {"name": "Order"}) == GATE_REFUSED.format("Order")
    assert refused(reg.register_with_ctx, {"name": "Order"}, None) == GATE_REFUSED.format("Order")
    assert refused(
        reg.register_with_ctx, {"name": "Order"}, {"role": "user"}
    ) == GATE_REFUSED.format("Order")
    assert refused(
        reg.register_with_ctx, {"name": "Order"}, {"role": "Admin"}
    ) == GATE_REFUSED.format("Order")
    assert reg.list() == []
    reg.register_with_ctx({"name": "A"}, {"role": "admin"})
    reg.register_with_ctx({"name": "B"}, {"roles": ["x", "admin"]})
    reg.register_with_ctx({"name": "C"}, {"internal": True})
    reg.register_with_ctx({"name": "D"}, quillet_py.system_context())
    assert reg.list() == ["A", "ADeleted", "B", "BDeleted", "C", "CDeleted", "D", "DDeleted"]


def test_closed_gate_uses_effective_roles(reg):
    reg.set_meta_policy(True, ["admin"])
    # roles wins over role when it has entries; an empty roles list falls back to role.
    assert refused(
        reg.register_with_ctx, {"name": "A"}, {"roles": ["user"], "role": "admin"}
    ) == GATE_REFUSED.format("A")
    reg.register_with_ctx({"name": "B"}, {"roles": [], "role": "admin"})
    reg.register_with_ctx({"name": "C"}, {"roles": [1, "admin"]})


def test_closed_gate_with_the_empty_role(reg):
    reg.set_meta_policy(True, [""])
    # A context without roles has the one empty role, which the list admits; no context does not.
    reg.register_with_ctx({"name": "A"}, {})
    reg.register_with_ctx({"name": "B"}, {"roles": "admin"})
    assert refused(reg.register, {"name": "C"}) == GATE_REFUSED.format("C")
    assert refused(reg.register_with_ctx, {"name": "C"}, {"role": "x"}) == GATE_REFUSED.format("C")
    assert reg.can_register({}) is True
    assert reg.can_register(None) is False


def test_closed_gate_with_no_roles_admits_only_internal(reg):
    reg.set_meta_policy(True, [])
    assert reg.can_register({}) is False
    assert reg.can_register({"role": ""}) is False
    assert reg.can_register({"internal": True}) is True
    # Only True makes a system call: anything else set there is a caller without roles.
    for internal in (1, "false", "true", [1], {"x": 1}, 0, False, None):
        assert reg.can_register({"internal": internal}) is False


def test_can_register_answers_without_registering(reg):
    assert reg.can_register(None) is True
    reg.set_meta_policy(True, ["admin"])
    assert reg.can_register(None) is False
    assert reg.can_register({"role": "admin"}) is True
    assert reg.can_register({"internal": True}) is True
    assert reg.can_register({"role": "user"}) is False
    assert reg.list() == []
    reg.set_meta_policy(False, [])
    assert reg.can_register(None) is True


def test_twin_passes_the_gate_for_a_permitted_caller(reg):
    reg.set_meta_policy(True, ["admin"])
    reg.register_with_ctx({"name": "Order"}, {"role": "admin"})
    assert reg.has("OrderDeleted")


def test_non_dict_ctx_is_refused_and_none_is_no_context(reg):
    reg.set_meta_policy(True, ["admin"])
    for ctx in ("admin", 5, ["admin"], True):
        with pytest.raises(TypeError, match="argument 'ctx' must be dict or None"):
            reg.register_with_ctx({"name": "A"}, ctx)
        with pytest.raises(TypeError, match="argument 'ctx' must be dict or None"):
            reg.can_register(ctx)
    assert refused(reg.register_with_ctx, {"name": "A"}, None) == GATE_REFUSED.format("A")
    assert reg.can_register(None) is False
    assert reg.list() == []


def test_register_with_ctx_refuses_unconvertible_ctx_first(reg):
    with pytest.raises(TypeError) as exc:
        reg.register_with_ctx(5, {"roles": {1, 2}})
    assert str(exc.value) == ("不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）："
                              'ctx["roles"] 的类型是 set')
    with pytest.raises(TypeError) as exc:
        reg.register_with_ctx(5, {1, 2})
    assert str(exc.value) == "Registry.register_with_ctx() argument 'ctx' must be dict or None, not set"


def test_register_with_ctx_converts_ctx_before_defn(reg):
    seen = []

    class Key:
        def __init__(self, tag):
            self.tag = tag

        def __str__(self):
            seen.append(self.tag)
            return self.tag

    reg.register_with_ctx({"name": "A", Key("defn"): 1}, {Key("ctx"): 1})
    assert seen == ["ctx", "defn"]


def test_register_with_ctx_takes_both_arguments(reg):
    with pytest.raises(TypeError):
        reg.register_with_ctx({"name": "A"})
    reg.register_with_ctx(defn={"name": "A"}, ctx=None)
    assert reg.has("A")


def test_can_register_requires_ctx(reg):
    with pytest.raises(TypeError):
        reg.can_register()
    with pytest.raises(TypeError):
        reg.can_register({1})


# --- clear_schemas ----------------------------------------------------------------------------


def test_clear_keeps_every_switch(reg):
    reg.register({"name": "A"})
    reg.set_rbac({})
    reg.set_exempt_roles(["ops"])
    reg.set_meta_policy(True, ["admin"])
    reg.set_unconfigured_policy("closed")
    assert reg.clear_schemas() is None
    assert reg.list() == []
    assert not reg.has("A") and not reg.has("ADeleted")
    assert reg.rbac_enabled() is True
    assert reg.can_register(None) is False
    # The location index is emptied too.
    reg.register_with_ctx({"name": "B", "collection": "A"}, {"internal": True})
    assert reg.list() == ["B", "BDeleted"]


# --- RBAC policy ------------------------------------------------------------------------------


def test_set_rbac_and_remove(reg):
    assert reg.set_rbac(None) is None
    assert reg.rbac_enabled() is False
    assert reg.set_rbac({}) is None
    assert reg.rbac_enabled() is True
    reg.set_rbac(None)
    assert reg.rbac_enabled() is False


def test_set_rbac_parse_error_keeps_the_policy(reg):
    assert refused(reg.set_rbac, []) == "RBAC 策略必须是对象"
    assert reg.rbac_enabled() is False
    reg.set_rbac({"mode": "overlay"})
    assert (
        refused(reg.set_rbac, {"mode": "Overlay"})
        == 'RBAC mode "Overlay" 非法（仅支持 overlay / enforce）'
    )
    assert reg.rbac_enabled() is True
    assert refused(reg.set_rbac, {"mode": "enforce"}) == (
        "RBAC mode=enforce 时 roles 不能为空（无受管角色 = 策略空转，属配置错误）"
    )
    assert reg.rbac_enabled() is True


def test_set_rbac_requires_its_argument(reg):
    with pytest.raises(TypeError):
        reg.set_rbac()
    with pytest.raises(TypeError):
        reg.set_rbac({"a"})


# --- role switches ----------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["set_exempt_roles", "set_deny_write_roles"])
def test_role_lists_accept_sequences_of_str(reg, method):
    setter = getattr(reg, method)
    assert setter(["a", "b", "a"]) is None
    assert setter(("admin", "ops")) is None
    assert setter([]) is None


@pytest.mark.parametrize("method", ["set_exempt_roles", "set_deny_write_roles"])
@pytest.mark.parametrize("bad", ["admin", {"admin"}, {"admin": 1}, ["a", 1], [None], 5, None])
def test_role_lists_refuse_other_values(reg, method, bad):
    with pytest.raises(TypeError):
        getattr(reg, method)(bad)


def test_set_unconfigured_policy(reg):
    assert reg.set_unconfigured_policy("open") is None
    assert reg.set_unconfigured_policy("closed") is None
    for bad in ("OPEN", " open", "Closed", ""):
        assert refused(reg.set_unconfigured_policy, bad) == (
            f"未知 unconfigured_policy: {bad}（仅 open / closed）"
        )
    with pytest.raises(TypeError):
        reg.set_unconfigured_policy(None)


def test_set_meta_policy_argument_kinds(reg):
    assert reg.set_meta_policy(True, ("admin",)) is None
    assert reg.can_register({"role": "admin"}) is True
    with pytest.raises(TypeError):
        reg.set_meta_policy(1, ["admin"])
    with pytest.raises(TypeError):
        reg.set_meta_policy(False, "admin")
    # A failed call changes nothing.
    assert reg.can_register(None) is False


def test_meta_policy_is_replaced_whole(reg):
    reg.set_meta_policy(True, ["admin"])
    reg.set_meta_policy(True, ["ops"])
    assert reg.can_register({"role": "admin"}) is False
    assert reg.can_register({"role": "ops"}) is True


# --- Python surface ---------------------------------------------------------------------------


SIGNATURES = {
    "register": "($self, defn)",
    "register_with_ctx": "($self, defn, ctx)",
    "can_register": "($self, ctx)",
    "has": "($self, name)",
    "list": "($self)",
    "clear_schemas": "($self)",
    "set_rbac": "($self, policy)",
    "rbac_enabled": "($self)",
    "set_exempt_roles": "($self, roles)",
    "set_deny_write_roles": "($self, roles)",
    "set_unconfigured_policy": "($self, policy)",
    "set_meta_policy": "($self, closed, roles)",
}


@pytest.mark.parametrize("name, sig", sorted(SIGNATURES.items()))
def test_text_signatures(name, sig):
    assert getattr(quillet_py.Registry, name).__text_signature__ == sig


DOCS = {
    "register": "注册 schema（自动派生 `<Name>Deleted` 归档表；`timestamps` 非 false 时补时间戳字段）",
    "clear_schemas": "清空 schema 注册表（测试隔离 / 动态重建；不动 require_context / profile 配置开关）",
    "set_rbac": "注入/清除 RBAC 动态策略（dict 或 None）；解析失败抛错（fail-fast）。\n"
    "判决唯一在 core：宿主仅透传配置与查询面，plan 链路拦截自动生效。",
    "rbac_enabled": "RBAC 策略是否已注入",
    "set_exempt_roles": "豁免角色清单（命中者在一切判决环节直接放行）。判决唯一在 core：本层零判决。",
    "set_deny_write_roles": "拒写角色清单（命中者一切写路径拒绝，读不受影响）",
    "set_unconfigured_policy": '未配置姿态（"open" / "closed"）；未知值抛错（fail-fast，对齐 set_rbac）',
    "set_meta_policy": "定义层门禁策略（`closed=True` 时仅 internal 或 `roles` 白名单可注册/覆盖）。\n"
    "判决唯一在 core；默认 Open（全放行，保持既有 parity）。",
    "register_with_ctx": "带 ctx 的 schema 注册（`ctx=None` = 无上下文）；拒绝抛 `ERR_PERMISSION:` 前缀错误。",
}


@pytest.mark.parametrize("name, doc", sorted(DOCS.items()))
def test_docstrings(name, doc):
    assert getattr(quillet_py.Registry, name).__doc__ == doc


@pytest.mark.parametrize("name", ["has", "list"])
def test_empty_docstrings(name):
    assert getattr(quillet_py.Registry, name).__doc__ in (None, "")


def test_has_requires_a_str(reg):
    with pytest.raises(TypeError):
        reg.has(5)
    with pytest.raises(TypeError):
        reg.has(None)
