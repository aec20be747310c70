"""Static access control through the Registry: model rights against exempt, deny-write and plain
callers, the unconfigured policy, the owner condition of "creator" reads, and the member sets
with the trimming of write data."""

import pytest

import quillet_py

IMPOSSIBLE = {"__rbac_impossible__": True}

# Model rules: absent, explicitly empty, one role, one role plus "creator".
MODELS = {
    "Open": {},
    "Empty": {"read": [], "write": []},
    "Staff": {"read": ["editor"], "write": ["editor"]},
    "Mine": {"read": ["editor", "creator"], "write": ["editor", "creator"]},
}

CALLERS = {
    "none": None,
    "internal": {"internal": True},
    "internal_banned": {"internal": True, "role": "banned"},
    "exempt": {"role": "root", "userId": "u1"},
    "exempt_banned": {"roles": ["root", "banned"], "userId": "u1"},
    "banned": {"role": "banned", "userId": "u1"},
    "editor": {"role": "editor", "userId": "u1"},
    "guest": {"role": "guest", "userId": "u1"},
    "guest_no_user": {"role": "guest"},
    "role_named_creator": {"role": "creator", "userId": "u1"},
    "roleless": {},
}

# Per caller, one cell per model in MODELS order: r = can_read, w = can_write, o = reads get the
# owner condition; "-" = none of them. First under the open policy, then under the closed one.
RIGHTS = {
    #                       Open  Empty Staff Mine         Open  Empty Staff Mine
    "none":               ("rw    rw    rw    rw",   "rw    rw    rw    rw"),
    "internal":           ("rw    rw    rw    rw",   "rw    rw    rw    rw"),
    "internal_banned":    ("r     r     r     r",    "r     r     r     r"),
    "exempt":             ("rw    rw    rw    rw",   "rw    rw    rw    rw"),
    "exempt_banned":      ("r     r     r     r",    "r     r     r     r"),
    "banned":             ("r     r     -     ro",   "-     -     -     ro"),
    "editor":             ("rw    r     rw    rw",   "-     -     rw    rw"),
    "guest":              ("rw    r     -     rwo",  "-     -     -     rwo"),
    "guest_no_user":      ("rw    r     -     rwo",  "-     -     -     rwo"),
    "role_named_creator": ("rw    r     -     rwo",  "-     -     -     rwo"),
    "roleless":           ("rw    r     -     rwo",  "-     -     -     rwo"),
}


def make_registry(policy="open"):
    reg = quillet_py.Registry()
    for name, rules in MODELS.items():
        reg.register({"name": name, "timestamps": False, **rules})
    reg.set_exempt_roles(["root"])
    reg.set_deny_write_roles(["banned"])
    reg.set_unconfigured_policy(policy)
    return reg


@pytest.fixture(scope="module", params=["open", "closed"])
def policy_reg(request):
    return request.param, make_registry(request.param)


@pytest.fixture
def reg():
    return make_registry()


@pytest.mark.parametrize("caller", RIGHTS)
def test_model_rights_table(policy_reg, caller):
    policy, reg = policy_reg
    cells = RIGHTS[caller][0 if policy == "open" else 1].split()
    ctx = CALLERS[caller]
    for model, cell in zip(MODELS, cells):
        got = (
            ("r" if reg.can_read(model, ctx) else "")
            + ("w" if reg.can_write(model, ctx) else "")
            + ("o" if reg.should_inject_owner(model, ctx) else "")
        ) or "-"
        assert got == cell, f"{caller} on {model} under {policy}"


def test_empty_role_entry_matches_only_roleless_callers(reg):
    reg.register({"name": "Blank", "read": [""], "write": ["Editor"]})
    reg.set_unconfigured_policy("closed")
    assert reg.can_read("Blank", {}) is True
    assert reg.can_read("Blank", {"roles": [], "role": ""}) is True
    assert reg.can_read("Blank", {"role": "guest"}) is False
    # Role names compare exactly.
    assert reg.can_write("Blank", {"role": "editor"}) is False
    assert reg.can_write("Blank", {"role": "Editor"}) is True


def test_a_non_dict_ctx_is_refused(reg):
    for ctx in ([{"role": "guest"}], "guest", 1):
        for call in (reg.can_write, reg.readable_fields, reg.should_inject_owner):
            with pytest.raises(TypeError, match="argument 'ctx' must be dict or None"):
                call("Mine", ctx)


def test_unknown_model_is_reported_before_a_bad_context(reg):
    methods = [
        reg.can_read, reg.can_write, reg.should_inject_owner, reg.merge_owner_condition,
        reg.readable_fields, reg.readable_relations, reg.readable_computes,
        reg.writable_fields, reg.filter_writable_data,
        reg.rbac_readable_fields, reg.rbac_writable_fields,
    ]
    for method in methods:
        with pytest.raises(RuntimeError, match="^Schema 未注册: Nope$"):
            method("Nope", object())
    with pytest.raises(TypeError):
        reg.can_read("Open", object())
    with pytest.raises(TypeError, match="model"):
        reg.can_read(5)


# --- owner condition ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "caller, condition, merged",
    [
        ("guest", None, {"createdBy": "u1"}),
        ("guest", {"a": 1}, {"$and": [{"a": 1}, {"createdBy": "u1"}]}),
        ("guest", {}, {"$and": [{}, {"createdBy": "u1"}]}),
        ("guest", [], {"$and": [[], {"createdBy": "u1"}]}),
        ("guest", 0, {"createdBy": "u1"}),
        ("guest", "", {"createdBy": "u1"}),
        ("guest", False, {"createdBy": "u1"}),
        ("guest_no_user", {"a": 1}, {"$and": [{"a": 1}, IMPOSSIBLE]}),
        ("guest_no_user", None, IMPOSSIBLE),
        ("role_named_creator", None, {"createdBy": "u1"}),
        # Nothing to merge: the condition comes back as given.
        ("editor", {"a": 1}, {"a": 1}),
        ("editor", None, None),
        ("none", {"a": 1}, {"a": 1}),
        ("internal", 0, 0),
        ("exempt", None, None),
    ],
)
def test_merge_owner_condition(reg, caller, condition, merged):
    assert reg.merge_owner_condition("Mine", CALLERS[caller], condition) == merged


def test_empty_user_id_gets_the_never_matching_condition(reg):
    ctx = {"role": "guest", "userId": ""}
    assert reg.should_inject_owner("Mine", ctx) is True
    assert reg.merge_owner_condition("Mine", ctx=ctx) == IMPOSSIBLE


def test_no_owner_condition_without_a_creator_entry(reg):
    for model in ("Open", "Empty", "Staff"):
        assert reg.merge_owner_condition(model, CALLERS["guest"], {"a": 1}) == {"a": 1}


# --- member sets --------------------------------------------------------------------------------

DOC = {
    "name": "Doc",
    "timestamps": False,
    "write": ["editor"],
    "fields": {
        "title": {"type": "string"},
        "secret": {"read": ["editor"], "write": ["editor"]},
        "shut": {"read": [], "write": []},
        "mine": {"read": ["creator"]},
        "address": {"type": "object"},
    },
    "relations": {"author": {"model": "User"}, "audit": {"model": "Log", "read": ["editor"]}},
    "computes": {"score": {}, "cost": {"read": ["editor"]}},
}


@pytest.fixture
def doc_reg(reg):
    reg.register(DOC)
    return reg


@pytest.mark.parametrize(
    "policy, caller, fields, relations, computes, writable",
    [
        ("open", "none", None, None, None, None),
        ("open", "editor", ["address", "mine", "secret", "shut", "title"], ["audit", "author"],
         ["cost", "score"], ["address", "mine", "secret", "shut", "title"]),
        # The model refuses the guest's writes; only a field's own passing rule admits it.
        ("open", "guest", ["address", "mine", "shut", "title"], ["author"], ["score"], ["shut"]),
        ("closed", "guest", ["address", "mine", "title"], ["author"], ["score"], []),
        # A deny-write role loses the model but keeps fields whose own rule it passes.
        ("open", "banned", ["address", "mine", "shut", "title"], ["author"], ["score"], ["shut"]),
        ("open", "exempt_banned", ["address", "mine", "secret", "shut", "title"],
         ["audit", "author"], ["cost", "score"], ["secret", "shut"]),
        ("open", "internal", ["address", "mine", "secret", "shut", "title"], ["audit", "author"],
         ["cost", "score"], ["address", "mine", "secret", "shut", "title"]),
    ],
)
def test_member_sets(doc_reg, policy, caller, fields, relations, computes, writable):
    doc_reg.set_unconfigured_policy(policy)
    ctx = CALLERS[caller]
    assert doc_reg.readable_fields("Doc", ctx) == fields
    assert doc_reg.readable_relations("Doc", ctx) == relations
    assert doc_reg.readable_computes("Doc", ctx) == computes
    assert doc_reg.writable_fields("Doc", ctx) == writable


def test_explicitly_empty_model_write_list_leaves_fields_with_own_rules(reg):
    reg.register({"name": "Frozen", "timestamps": False, "write": [],
                  "fields": {"a": {}, "b": {"write": ["guest"]}}})
    assert reg.writable_fields("Frozen", CALLERS["guest"]) == ["b"]
    assert reg.writable_fields("Frozen", CALLERS["exempt"]) == ["a", "b"]


DATA = {"_id": 1, "_id.x": 2, "address.city": "x", "createdBy": "u9", "secret": 3, "title": "t"}


@pytest.mark.parametrize(
    "policy, caller, kept",
    [
        ("open", "editor", ["_id", "address.city", "secret", "title"]),
        ("open", "guest", ["_id"]),
        ("closed", "guest", ["_id"]),
    ],
)
def test_filter_writable_data_keeps_writable_roots_and_id(doc_reg, policy, caller, kept):
    doc_reg.set_unconfigured_policy(policy)
    out = doc_reg.filter_writable_data("Doc", CALLERS[caller], DATA)
    assert out == {k: DATA[k] for k in kept}


@pytest.mark.parametrize("data", [None, "text", 5])
def test_filter_writable_data_passes_scalars_through(doc_reg, data):
    assert doc_reg.filter_writable_data("Doc", CALLERS["guest"], data) == data


def test_filter_writable_data_without_context_is_a_copy(doc_reg):
    assert doc_reg.filter_writable_data("Doc", data=DATA) == DATA
    assert doc_reg.filter_writable_data("Doc") is None
    # Nothing is trimmed without a context, whatever the shape.
    assert doc_reg.filter_writable_data("Doc", data=[1, {"secret": 1}]) == [1, {"secret": 1}]


def test_id_field_declared_and_writable_keeps_its_paths(reg):
    reg.register({"name": "Keyed", "timestamps": False, "fields": {"_id": {"type": "string"}}})
    out = reg.filter_writable_data("Keyed", CALLERS["guest"], {"_id": 1, "_id.x": 2, "y": 3})
    assert out == {"_id": 1, "_id.x": 2}


# --- update data in every shape ------------------------------------------------------------------

LOAN = {"name": "Loan", "collection": "loans", "idPrefix": "l", "timestamps": False,
        "fields": {"bookId": "string", "fee": "int", "returned": "boolean",
                   "lock": {"type": "string", "write": ["admin"]}}}
CLERK = {"role": "clerk", "userId": "u1"}


@pytest.fixture
def loan_reg(reg):
    reg.register(LOAN)
    return reg


@pytest.mark.parametrize("data, kept", [
    # The reproducer: the writable field stays under its operator, the other one goes.
    ({"$set": {"lock": "x", "returned": True}}, {"$set": {"returned": True}}),
    ({"$set": {"lock": "x", "_id": "l2"}, "$inc": {"fee": 1, "lock.n": 1},
      "$unset": {"lock": "", "bookId": ""}},
     {"$set": {"_id": "l2"}, "$inc": {"fee": 1}, "$unset": {"bookId": ""}}),
    # An operand left empty stays: the result still reads as an update, one of nothing.
    ({"$set": {"lock": "x"}, "$inc": {"fee": 2}}, {"$set": {}, "$inc": {"fee": 2}}),
    ({"$unset": {"lock": ""}}, {"$unset": {}}),
    # A `$rename` writes its target as much as it empties its source.
    ({"$rename": {"fee": "lock", "bookId": "returned", "lock": "fee"}},
     {"$rename": {"bookId": "returned"}}),
])
def test_filter_writable_data_keeps_each_writable_field_under_its_operator(loan_reg, data, kept):
    assert loan_reg.filter_writable_data("Loan", CLERK, data) == kept
    # Planned, the trimmed data and the data as given make the same update; where nothing is
    # left, the data as given is refused naming what it may not write, the trimmed as empty.
    def outcome(d):
        try:
            return loan_reg.plan_update("Loan", {"_id": "l1"}, d, ctx=CLERK)["command"]["update"]
        except RuntimeError as e:
            return str(e)
    if outcome(kept) == "没有提供要更新的字段":
        assert outcome(data).startswith("ERR_PERMISSION:无权写入字段 [lock]")
    else:
        assert outcome(kept) == outcome(data)


@pytest.mark.parametrize("data", [
    [{"$set": {"lock": "$fee", "returned": True}}],  # a pipeline copies fee into lock
    [],
    {"$set": {"returned": True}, "lock": "x"},
    {"$set": "x"},
    {"$set": {"returned": True}, "$inc": None},
])
def test_filter_writable_data_refuses_what_an_update_refuses(loan_reg, data):
    with pytest.raises(RuntimeError) as e:
        loan_reg.plan_update("Loan", {"_id": "l1"}, data, ctx=CLERK)
    refused = str(e.value)
    assert refused.startswith("plan_update 的 data ")
    for ctx in (CLERK, {"internal": True}):
        with pytest.raises(RuntimeError) as e:
            loan_reg.filter_writable_data("Loan", ctx, data)
        assert str(e.value) == "filter_writable_data" + refused[len("plan_update"):]


def test_arguments_by_keyword(doc_reg):
    assert doc_reg.readable_fields(model="Doc", ctx=CALLERS["guest"]) == [
        "address", "mine", "shut", "title"]
    assert doc_reg.merge_owner_condition(condition={"a": 1}, model="Mine",
                                         ctx=CALLERS["guest"]) == {
        "$and": [{"a": 1}, {"createdBy": "u1"}]}


# --- method surface -----------------------------------------------------------------------------

SURFACE = {
    "can_read": ("(model, ctx=None)", None),
    "can_write": ("(model, ctx=None)", None),
    "should_inject_owner": ("(model, ctx=None)", None),
    "merge_owner_condition": (
        "(model, ctx=None, condition=None)",
        "非 admin 用户只看自己数据时叠加 owner 条件；无上下文时原样返回",
    ),
    "readable_fields": ("(model, ctx=None)", None),
    "readable_relations": ("(model, ctx=None)", None),
    "readable_computes": (
        "(model, ctx=None)",
        "可读计算列（read 白名单判决与 fields/relations 同构；`ctx=None` → None 不裁剪）",
    ),
    "writable_fields": ("(model, ctx=None)", None),
    "filter_writable_data": ("(model, ctx=None, data=None)", None),
    "rbac_can": (
        "(model, action, ctx=None)",
        "RBAC 动作判决：`action ∈ {read, insert, update, remove}`。\n"
        "策略未注入 / RBAC 不介入（无 ctx / internal / 豁免角色 / overlay 未覆盖 /\n"
        "enforce 未受管）→ true（与 plan 链路的实际拦截结果一致）。",
    ),
    "rbac_readable_fields": (
        "(model, ctx=None)",
        "RBAC 叠加后的可读字段集（静态 ∩ readFields）；`ctx=None` → None 不裁剪",
    ),
    "rbac_writable_fields": (
        "(model, ctx=None)",
        "RBAC 叠加后的可写字段集（静态 ∩ writeFields）；`ctx=None` → None 不裁剪",
    ),
    "rbac_row_condition": (
        "(model, action, ctx=None)",
        "RBAC 行级条件（ownerOnly / condition 的 OR 合并体）；None = 无行级收紧。\n"
        "`action ∈ {read, update, remove}`（insert 无行级语义）。",
    ),
}


@pytest.mark.parametrize("name", SURFACE)
def test_signatures_and_docstrings(name):
    method = getattr(quillet_py.Registry, name)
    params, doc = SURFACE[name]
    assert method.__text_signature__ == "($self, " + params[1:]
    assert method.__doc__ == doc
