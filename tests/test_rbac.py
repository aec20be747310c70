"""RBAC decisions through the Registry: action checks in overlay and enforce mode, the field sets
under read and write limits, and the row conditions of owner-only and conditional grants."""

import pytest

import quillet_py

IMPOSSIBLE = {"__rbac_impossible__": True}

GRANTS = [
    {"role": "reader", "model": "Post", "actions": ["read"], "readFields": ["title", "status"]},
    {"role": "author", "model": "*", "actions": ["read", "write"], "ownerOnly": True,
     "writeFields": ["title", "body"]},
    {"role": "author", "model": "Post", "actions": ["update"], "condition": {"status": "draft"},
     "writeFields": ["status"]},
    {"role": "moderator", "model": "Post", "actions": ["read", "remove"]},
]
ROLES = {"reader": {}, "author": {}, "moderator": {}, "auditor": {}}

CALLERS = {
    "none": None,
    "internal": {"internal": True},
    "exempt": {"roles": ["root", "reader"], "userId": "u1"},
    "reader": {"role": "reader", "userId": "u1"},
    "author": {"role": "author", "userId": "u1"},
    "moderator": {"role": "moderator", "userId": "u1"},
    "auditor": {"role": "auditor", "userId": "u1"},
    "stranger": {"role": "guest", "userId": "u1"},
}


def make_registry(mode):
    reg = quillet_py.Registry()
    post_fields = {"_id": {"type": "string"}, "title": {}, "body": {}, "status": {}, "secret": {}}
    reg.register({"name": "Post", "timestamps": False, "fields": post_fields})
    reg.register({"name": "Note", "timestamps": False, "fields": {"text": {}}})
    reg.set_exempt_roles(["root"])
    if mode is not None:
        policy = {"mode": mode, "grants": GRANTS}
        if mode == "enforce":
            policy["roles"] = ROLES
        reg.set_rbac(policy)
    return reg


@pytest.fixture(scope="module", params=["overlay", "enforce"])
def mode_reg(request):
    return request.param, make_registry(request.param)


@pytest.fixture
def reg():
    return make_registry("overlay")


ACTIONS = {"r": "read", "i": "insert", "u": "update", "d": "remove"}

# Actions rbac_can allows, per caller: (Post, Note) in overlay mode, then in enforce mode.
ALLOWED = {
    "none": ("riud riud", "riud riud"),
    "internal": ("riud riud", "riud riud"),
    "exempt": ("riud riud", "riud riud"),
    # Overlay leaves a model no grant of the caller covers alone; enforce refuses it to a caller
    # holding a managed role.
    "reader": ("r riud", "r -"),
    "author": ("riud riud", "riud riud"),
    "moderator": ("rd riud", "rd -"),
    "auditor": ("riud riud", "- -"),
    # Holds no managed role: enforce does not intervene either.
    "stranger": ("riud riud", "riud riud"),
}


@pytest.mark.parametrize("caller", ALLOWED)
def test_action_table(mode_reg, caller):
    mode, reg = mode_reg
    cells = ALLOWED[caller][0 if mode == "overlay" else 1].split()
    for model, cell in zip(("Post", "Note"), cells):
        got = "".join(k for k, a in ACTIONS.items() if reg.rbac_can(model, a, CALLERS[caller]))
        assert (got or "-") == cell, f"{caller} on {model} in {mode}"


def test_without_policy_everything_is_allowed():
    reg = make_registry(None)
    for action in ACTIONS.values():
        assert reg.rbac_can("Post", action, CALLERS["auditor"]) is True
    assert reg.rbac_row_condition("Post", "read", CALLERS["author"]) is None


@pytest.mark.parametrize("action", ["write", "Read", "", "delete"])
def test_rbac_can_refuses_unknown_actions(reg, action):
    msg = f'RBAC action "{action}" 非法（仅支持 read / insert / update / remove）'
    with pytest.raises(RuntimeError) as exc:
        reg.rbac_can("Post", action, CALLERS["author"])
    assert str(exc.value) == msg


def test_rbac_can_looks_up_the_model_before_the_action(reg):
    with pytest.raises(RuntimeError, match="^Schema 未注册: Nope$"):
        reg.rbac_can("Nope", "write")


@pytest.mark.parametrize("action", ["insert", "write", "READ"])
def test_row_condition_refuses_other_actions_before_the_model(reg, action):
    msg = f'RBAC row_condition 的 action "{action}" 非法（仅支持 read / update / remove）'
    for model in ("Post", "Nope"):
        with pytest.raises(ValueError) as exc:
            reg.rbac_row_condition(model, action, CALLERS["author"])
        assert str(exc.value) == msg


@pytest.mark.parametrize(
    "ctx, action, row",
    [
        # One restricted grant: its owner part.
        (CALLERS["author"], "read", {"createdBy": "u1"}),
        ({"role": "author"}, "read", IMPOSSIBLE),
        ({"role": "author", "userId": ""}, "remove", IMPOSSIBLE),
        # Two restricted grants: their OR, in policy order.
        (CALLERS["author"], "update", {"$or": [{"createdBy": "u1"}, {"status": "draft"}]}),
        # An unrestricted applicable grant opens every row, wherever it stands.
        ({"roles": ["author", "moderator"], "userId": "u1"}, "remove", None),
        (CALLERS["moderator"], "read", None),
        # Grants without the action play no part.
        (CALLERS["moderator"], "update", None),
        (CALLERS["reader"], "read", None),
        (CALLERS["exempt"], "read", None),
        (CALLERS["internal"], "read", None),
        (None, "read", None),
    ],
)
def test_row_conditions(reg, ctx, action, row):
    assert reg.rbac_row_condition("Post", action, ctx) == row


def test_row_condition_of_owner_and_condition_grant():
    reg = make_registry(None)
    reg.set_rbac({"grants": [{"role": "author", "model": "Post", "actions": ["read"],
                              "ownerOnly": 1, "condition": {"lang": "en", "n": 5}}]})
    assert reg.rbac_row_condition("Post", "read", CALLERS["author"]) == {
        "$and": [{"createdBy": "u1"}, {"lang": "en", "n": 5}]}
    assert reg.rbac_row_condition(model="Note", action="read", ctx=CALLERS["author"]) is None


def test_star_grant_covers_every_model(reg):
    assert reg.rbac_row_condition("Note", "update", CALLERS["author"]) == {"createdBy": "u1"}


# --- field sets ---------------------------------------------------------------------------------

ALL = ["_id", "body", "secret", "status", "title"]


@pytest.mark.parametrize(
    "ctx, readable, writable",
    [
        (None, None, None),
        # The limit keeps a statically readable "_id".
        (CALLERS["reader"], ["_id", "status", "title"], ALL),
        # Write limits of several grants widen each other.
        (CALLERS["author"], ALL, ["_id", "body", "status", "title"]),
        # One read grant without readFields lifts the limit of the other.
        ({"roles": ["reader", "author"], "userId": "u1"}, ALL, ["_id", "body", "status", "title"]),
        (CALLERS["moderator"], ALL, ALL),
        (CALLERS["exempt"], ALL, ALL),
        (CALLERS["stranger"], ALL, ALL),
    ],
)
def test_rbac_field_sets(mode_reg, ctx, readable, writable):
    _, reg = mode_reg
    assert reg.rbac_readable_fields("Post", ctx) == readable
    assert reg.rbac_writable_fields("Post", ctx) == writable


def test_a_write_grant_without_write_fields_lifts_the_limit(reg):
    reg.set_rbac({"grants": GRANTS + [{"role": "author", "model": "Post", "actions": ["insert"]}]})
    assert reg.rbac_writable_fields("Post", CALLERS["author"]) == ALL


def test_rbac_field_sets_narrow_the_static_sets(reg):
    reg.register({"name": "Draft", "timestamps": False,
                  "fields": {"title": {"read": ["boss"], "write": ["boss"]}, "body": {}}})
    reg.set_rbac({"grants": [{"role": "author", "model": "Draft", "actions": ["read", "write"],
                              "readFields": ["title", "body"], "writeFields": ["title"]}]})
    ctx = CALLERS["author"]
    assert reg.readable_fields("Draft", ctx) == ["body"]
    assert reg.rbac_readable_fields("Draft", ctx) == ["body"]
    assert reg.rbac_writable_fields("Draft", ctx) == []


def test_static_and_rbac_sets_agree_without_a_limit():
    reg = make_registry(None)
    for ctx in CALLERS.values():
        assert reg.rbac_readable_fields("Post", ctx) == reg.readable_fields("Post", ctx)
        assert reg.rbac_writable_fields("Post", ctx) == reg.writable_fields("Post", ctx)


def test_filter_writable_data_ignores_rbac(reg):
    data = {"_id": 1, "secret": 2, "title": 3}
    assert reg.filter_writable_data("Post", CALLERS["author"], data) == data
