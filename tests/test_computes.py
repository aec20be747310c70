"""Computed fields through the Registry: defaults on the write path (apply_write_defaults) and the
read path (process_node), synchronous columns through the host callback bridge, trimming to what
the caller may read, and the list of asynchronous columns the host runs."""

import pytest

import quillet_py

GUEST = {"role": "guest", "userId": "u1"}
STAFF = {"role": "staff", "userId": "u1"}
READER = {"role": "reader", "userId": "u1"}

WRITE_MODELS = [
    {
        "name": "Item",
        "timestamps": False,
        "fields": {
            "_id": {"type": "string", "default": "gen"},
            "name": {"type": "string", "default": "anon"},
            "count": "int",
            "ratio": "number",
            "flag": {"type": "boolean", "default": True},
            "tags": "array",
            "meta": {
                "type": "object",
                "fields": {
                    "color": {"type": "string", "default": "red"},
                    "size": "int",
                    "dims": {"type": "object", "fields": {"w": "int", "unit": "Meter"}},
                },
            },
        },
    },
    {
        "name": "Counter",
        "timestamps": False,
        "fields": {"_id": {"type": "int", "strategy": "autoincrement"}, "n": "int"},
    },
    {
        "name": "Order",
        "timestamps": False,
        "fields": {"price": {"type": "int", "default": 3}, "qty": "int"},
        "computes": {
            "a_total": {"fn": True, "type": "int", "depends": ["price", "qty"]},
            "b_double": {"fn": True, "type": "int", "fnRef": "double"},
            "c_none": {"fn": True, "type": "int"},
        },
    },
]

READ_MODELS = [
    {
        "name": "User",
        "timestamps": False,
        "fields": {
            "name": "string",
            "salary": {"type": "int", "read": ["hr"]},
            "phone": {"type": "string", "read": ["creator"]},
        },
    },
    {"name": "Lesson", "timestamps": False, "fields": {"title": "string", "courseId": "string"}},
    {
        "name": "Course",
        "timestamps": False,
        "fields": {
            "title": {"type": "string", "default": "untitled"},
            "level": "int",
            "price": {"type": "int", "default": 10},
            "qty": {"type": "int", "default": 2},
            "note": {"type": "string", "read": ["creator", "staff"]},
            "salary": {"type": "object", "read": ["hr"]},
            "addr": {
                "type": "object",
                "fields": {"city": {"type": "string", "default": "SH"}, "zip": "string"},
            },
            "ownerId": "string",
        },
        "relations": {
            "owner": {"model": "User", "type": "one", "localField": "ownerId",
                      "foreignField": "_id"},
            "lessons": {"model": "Lesson", "foreignField": "courseId"},
            "drafts": {"model": "Lesson", "foreignField": "courseId", "read": ["staff"]},
            "mine": {"model": "Lesson", "foreignField": "courseId", "read": ["creator"]},
            "ghost": {"model": "Nowhere"},
            "hidden": {"model": "Nowhere", "read": ["staff"]},
        },
        "computes": {
            "amount": {"fn": True, "type": "int", "depends": ["price", "qty"]},
            "label": {"fn": True, "type": "any", "fnRef": "labelFn"},
            "bonus": {"fn": True, "type": "int", "read": ["staff"]},
            "lessonCount": {"agg": {"$count": "lessons"}, "type": "int"},
        },
    },
]


@pytest.fixture
def wreg():
    reg = quillet_py.Registry()
    for m in WRITE_MODELS:
        reg.register(m)
    return reg


@pytest.fixture
def reg():
    r = quillet_py.Registry()
    for m in READ_MODELS:
        r.register(m)
    r.set_fn("amount", lambda d: d["price"] * d["qty"] if isinstance(d, dict) else None)
    r.set_fn("labelFn", lambda d: None)
    r.set_fn("bonus", lambda d: None)
    return r


def node(reg, gql, doc, ctx=None):
    return reg.process_node(gql, doc, ctx)["doc"]


# ---- write path --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "doc, expected",
    [
        # Every declared field gets its explicit or type default; "number" has none; a missing
        # object field gets {} and is then filled with its nested defaults, at every level.
        ({}, {"_id": "gen", "name": "anon", "count": 0, "flag": True, "tags": [],
              "meta": {"color": "red", "size": 0, "dims": {"w": 0}}}),
        # Null is replaced; false, 0, "" and wrong kinds stay; undeclared keys are untouched; a
        # present object keeps its values and gains what it lacks.
        ({"_id": None, "name": "", "count": None, "flag": False, "tags": "x", "extra": 1,
          "meta": {"size": 3, "dims": None}},
         {"_id": "gen", "name": "", "count": 0, "flag": False, "tags": "x", "extra": 1,
          "meta": {"color": "red", "size": 3, "dims": {"w": 0}}}),
        # A nested object held as a non-object is not descended into.
        ({"meta": {"dims": 7}}, {"_id": "gen", "name": "anon", "count": 0, "flag": True,
                                 "tags": [], "meta": {"color": "red", "size": 0, "dims": 7}}),
    ],
)
def test_write_defaults_fill_declared_fields(wreg, doc, expected):
    assert wreg.apply_write_defaults("Item", doc) == expected


def test_write_defaults_leave_an_autoincrement_id_to_the_database(wreg):
    assert wreg.apply_write_defaults("Counter", {}) == {"n": 0}
    assert wreg.apply_write_defaults("Counter", {"_id": None}) == {"_id": None, "n": 0}


def test_write_sync_columns_run_in_name_order_and_keep_null(wreg):
    wreg.set_fn("a_total", lambda d: d["price"] * d["qty"])
    wreg.set_fn("double", lambda d: d["a_total"] * 2)
    wreg.set_fn("c_none", lambda d: None)
    out = wreg.apply_write_defaults("Order", {"qty": 4, "c_none": 9})
    # qty given, price from its default; b sees a; a null result replaces and stays null.
    assert out == {"price": 3, "qty": 4, "a_total": 12, "b_double": 24, "c_none": None}


@pytest.mark.parametrize("doc", [None, [1, {"x": None}], 5, "text"])
def test_write_path_returns_non_objects_unchanged_without_callbacks(wreg, doc):
    assert wreg.apply_write_defaults("Order", doc) == doc


def test_write_defaults_check_the_model_before_converting_the_doc(wreg):
    with pytest.raises(RuntimeError, match="^Schema 未注册: Nope$"):
        wreg.apply_write_defaults("Nope", {1, 2})
    with pytest.raises(TypeError):
        wreg.apply_write_defaults("Item", {1, 2})


def test_write_result_is_not_trimmed(reg):
    # The write path ignores rights: a caller's view comes from process_node afterwards.
    out = reg.apply_write_defaults("Course", {"salary": {"base": 1}, "note": "n"})
    assert out["salary"] == {"base": 1} and out["note"] == "n" and out["amount"] == 20


# ---- callback bridge ---------------------------------------------------------------------------


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def raise_(exc):
    def cb(doc):
        raise exc

    return cb


@pytest.mark.parametrize(
    "callback, message",
    [
        (raise_(ValueError("bad amount")), "ValueError: bad amount"),
        (raise_(KeyError()), "KeyError: "),
        (5, "TypeError: 'int' object is not callable"),
        (lambda d: {1, 2},
         "TypeError: 不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）："
         '回调 "a_total" 的返回值 的类型是 set'),
        (raise_(BadStr()), "BadStr: <exception str() failed>"),
    ],
)
@pytest.mark.parametrize("path", ["write", "read"])
def test_callback_failure_is_the_whole_error(wreg, callback, message, path):
    wreg.set_fn("a_total", callback)
    wreg.set_fn("double", lambda d: 1)
    wreg.set_fn("c_none", lambda d: 1)
    with pytest.raises(RuntimeError) as err:
        if path == "write":
            wreg.apply_write_defaults("Order", {})
        else:
            wreg.process_node("Order { price }", {"_id": 1})
    assert str(err.value) == message


def test_missing_callback_names_the_fn_ref(wreg):
    wreg.set_fn("a_total", lambda d: 1)
    with pytest.raises(RuntimeError, match="^计算列 double 未注册同步实现$"):
        wreg.apply_write_defaults("Order", {})
    with pytest.raises(RuntimeError, match="^计算列 double 未注册同步实现$"):
        wreg.process_node("Order", {"_id": 1})


def test_callback_sees_the_documents_order_and_results_convert(wreg):
    seen = []
    wreg.set_fn("a_total", lambda d: seen.append(list(d)) or d["price"] * 2)
    wreg.set_fn("double", lambda d: float("nan"))
    wreg.set_fn("c_none", lambda d: (1, "x"))
    out = wreg.apply_write_defaults("Order", {"zeta": 1, "alpha": 2})
    assert seen == [["zeta", "alpha", "price", "qty"]]
    assert out["a_total"] == 6 and type(out["a_total"]) is int
    assert out["b_double"] is None and out["c_none"] == [1, "x"]


def test_set_fn_replaces_and_clear_fns_forgets(wreg):
    wreg.set_fn("a_total", lambda d: 1)
    wreg.set_fn("a_total", lambda d: 2)
    wreg.set_fn("double", lambda d: 0)
    wreg.set_fn("c_none", lambda d: 0)
    assert wreg.apply_write_defaults("Order", {})["a_total"] == 2
    wreg.clear_fns()
    with pytest.raises(RuntimeError, match="^计算列 a_total 未注册同步实现$"):
        wreg.apply_write_defaults("Order", {})


def test_callback_may_read_but_not_change_the_registry(wreg):
    seen = {}

    def peek(doc):
        seen["has"] = wreg.has("Order")
        seen["list"] = wreg.list()
        return 1

    def mutate(doc):
        wreg.register({"name": "Late"})
        return 1

    wreg.set_fn("a_total", peek)
    wreg.set_fn("double", mutate)
    wreg.set_fn("c_none", lambda d: 1)
    with pytest.raises(RuntimeError) as err:
        wreg.apply_write_defaults("Order", {})
    assert str(err.value) == "RuntimeError: Already borrowed"
    assert seen["has"] is True and "Order" in seen["list"]
    assert not wreg.has("Late")


# ---- read path: defaults, computes, selection ---------------------------------------------------


def test_read_defaults_only_for_requested_fields_and_dependencies(reg):
    doc = node(reg, "Course { title level amount }", {"_id": 1})
    # title: explicit default; level: int without default stays missing; price and qty fill in
    # as dependencies of amount, then go again.
    assert doc == {"_id": 1, "title": "untitled", "amount": 20}


def test_sync_column_left_null_gets_its_type_default_on_reads(reg):
    assert node(reg, "Course { label bonus }", {"_id": 1}) == {"_id": 1, "label": None, "bonus": 0}


@pytest.mark.parametrize(
    "gql, addr, expected",
    [
        ("Course { addr.city }", {"zip": "1"}, {"city": "SH"}),
        ("Course { addr.city addr.zip }", {"zip": "1", "x": 2}, {"city": "SH", "zip": "1"}),
        ("Course { addr { city } }", {"zip": "1"}, {"city": "SH"}),
        # A path runs through the object under each segment, as a projection reads it: a key
        # literally named "geo.lat" is none of it.
        ("Course { addr.geo.lat }", {"geo.lat": 1, "geo": {"lat": 2, "lon": 3}},
         {"geo": {"lat": 2}}),
        ("Course { addr addr.city }", {"city": "B", "zip": "1"}, {"city": "B"}),
    ],
)
def test_dotted_fields_fill_nested_defaults_and_cut_the_parent(reg, gql, addr, expected):
    assert node(reg, gql, {"_id": 1, "addr": addr}) == {"_id": 1, "addr": expected}


def test_dotted_field_without_parent_gets_nothing(reg):
    assert node(reg, "Course { addr.city }", {"_id": 1}) == {"_id": 1}


def test_empty_selection_keeps_id_and_requested_relations(reg):
    assert node(reg, "Course", {"_id": 1, "title": "t", "x": 1}) == {"_id": 1}
    doc = node(reg, "Course { owner { name } lessons { title } }", {"_id": 1})
    assert doc == {"_id": 1, "owner": None, "lessons": []}


def test_related_documents_lose_id_unless_selected(reg):
    doc = {"_id": 1, "lessons": [{"_id": "l1", "title": "a", "x": 1}, 3],
           "owner": {"_id": "u", "name": "n"}}
    assert node(reg, "Course { lessons { title } owner { _id name } }", doc) == {
        "_id": 1, "lessons": [{"title": "a"}, 3], "owner": {"_id": "u", "name": "n"}}


def test_null_and_list_documents(reg):
    calls = []
    reg.set_fn("labelFn", lambda d: calls.append(d))
    assert node(reg, "Course { title }", None) is None
    assert calls == []
    assert node(reg, "Course { title lessons { title } }", [1, {"a": 2}]) == [1, {"a": 2}]
    assert calls == [[1, {"a": 2}]]


def test_unregistered_relation_target_fails_even_for_a_list(reg):
    for doc in ({"_id": 1}, [1]):
        with pytest.raises(RuntimeError, match="^Schema 未注册: Nowhere$"):
            reg.process_node("Course { ghost { x } }", doc)


@pytest.mark.parametrize("ctx", [None, GUEST])
def test_undeclared_relation_is_dropped_with_or_without_context(reg, ctx):
    doc = {"_id": 1, "extra": [{"_id": 2}]}
    assert node(reg, "Course { extra { a } }", doc, ctx) == {"_id": 1}


# ---- read path: trimming -----------------------------------------------------------------------

FULL = {"_id": 1, "title": "t", "note": "n", "salary": {"base": 1}, "createdBy": "u1",
        "drafts": [{"_id": 5, "title": "d"}], "mine": [{"title": "m"}],
        "owner": {"_id": "u", "name": "n", "salary": 9, "phone": "p", "createdBy": "u1"}}
GQL = ("Course { title note salary.base bonus drafts { title } mine { title } "
       "owner { name salary phone } }")


@pytest.mark.parametrize(
    "ctx, created_by, expected_keys, owner_keys",
    [
        (None, "u1", {"_id", "title", "note", "salary", "bonus", "drafts", "mine", "owner"},
         {"name", "salary", "phone"}),
        # guest: salary (field rule), bonus (compute rule) and drafts (relation rule) go; note
        # and mine admit the creator only, judged against this document.
        (GUEST, "u1", {"_id", "title", "note", "mine", "owner"}, {"name", "phone"}),
        (GUEST, "u2", {"_id", "title", "owner"}, {"name", "phone"}),
        (STAFF, "u2", {"_id", "title", "note", "bonus", "drafts", "owner"}, {"name", "phone"}),
        ({"role": "hr", "userId": "u9"}, "u2", {"_id", "title", "salary", "owner"},
         {"name", "salary"}),
    ],
)
def test_trimming_by_static_rules(reg, ctx, created_by, expected_keys, owner_keys):
    doc = dict(FULL, createdBy=created_by)
    out = node(reg, GQL, doc, ctx)
    assert set(out) == expected_keys
    # createdBy reached the processing for the creator checks only.
    assert set(out["owner"]) == owner_keys


def test_unreadable_relation_is_not_processed(reg):
    # The unregistered target shows whether the relation was processed.
    assert node(reg, "Course { hidden { x } }", {"_id": 1, "hidden": [1]}, GUEST) == {"_id": 1}
    with pytest.raises(RuntimeError, match="^Schema 未注册: Nowhere$"):
        reg.process_node("Course { hidden { x } }", {"_id": 1}, STAFF)


def test_undeclared_created_by_never_survives(reg):
    doc = {"_id": 1, "note": "n", "createdBy": "u1"}
    assert node(reg, "Course { note }", doc, GUEST) == {"_id": 1, "note": "n"}
    assert node(reg, "Course { note createdBy }", doc, GUEST) == {"_id": 1, "note": "n"}


def test_rbac_read_fields_narrow_fields_and_columns(reg):
    reg.set_rbac({"grants": [
        # amount is computed from what the reader reads: price and qty, named though unselected.
        {"role": "reader", "model": "Course", "actions": ["read"],
         "readFields": ["title", "amount", "price", "qty"]},
        {"role": "reader", "model": "User", "actions": ["read"], "readFields": ["phone"]},
    ]})
    doc = {"_id": 1, "title": "t", "level": 2, "owner": {"name": "n", "phone": "p",
                                                          "createdBy": "u1"}}
    out = node(reg, "Course { title level amount label owner { name phone } }", doc, READER)
    assert out == {"_id": 1, "title": "t", "amount": 20, "owner": {"phone": "p"}}


@pytest.mark.parametrize("ctx", [None, STAFF])
def test_aggregate_array_never_survives(reg, ctx):
    doc = {"_id": 1, "lessonCount": 2, "_lessonCount": [{"title": "hidden"}]}
    out = node(reg, "Course { lessonCount _lessonCount }", doc, ctx)
    assert out == {"_id": 1, "lessonCount": 2}


def test_declared_underscore_field_is_not_an_aggregate_array():
    reg = quillet_py.Registry()
    reg.register({"name": "L", "timestamps": False})
    reg.register({"name": "C", "timestamps": False, "fields": {"_n": "array"},
                  "relations": {"ls": {"model": "L"}},
                  "computes": {"n": {"agg": {"$count": "ls"}}}})
    assert node(reg, "C { _n }", {"_id": 1, "_n": [1]}) == {"_id": 1, "_n": [1]}


# ---- asynchronous columns ----------------------------------------------------------------------


@pytest.fixture
def areg():
    reg = quillet_py.Registry()
    reg.register({
        "name": "Doc",
        "timestamps": False,
        "fields": {"title": "string"},
        "computes": {
            "a_open": {"asyncFn": True},
            "b_staff": {"asyncFn": True, "read": ["staff"], "fnRef": "shared"},
            "c_mine": {"asyncFn": True, "read": ["creator"], "fnRef": "shared"},
            "d_both": {"asyncFn": True, "fn": True},
            "e_sync": {"fn": True},
        },
    })
    return reg


@pytest.mark.parametrize(
    "ctx, refs",
    [
        (None, ["a_open", "shared", "shared", "d_both"]),
        (GUEST, ["a_open", "shared", "d_both"]),
        (STAFF, ["a_open", "shared", "shared", "d_both"]),
    ],
)
def test_async_fn_refs_follow_read_rules(areg, ctx, refs):
    assert areg.async_fn_refs("Doc", ctx) == refs


def test_async_fn_refs_follow_rbac_read_fields(areg):
    areg.set_rbac({"grants": [{"role": "reader", "model": "Doc", "actions": ["read"],
                               "readFields": ["title", "d_both"]}]})
    assert areg.async_fn_refs("Doc", READER) == ["d_both"]
    assert areg.async_fn_refs("Doc", GUEST) == ["a_open", "shared", "d_both"]


def test_async_fn_refs_errors(areg):
    with pytest.raises(RuntimeError, match="^Schema 未注册: Nope$"):
        areg.async_fn_refs("Nope", {1})
    with pytest.raises(TypeError):
        areg.async_fn_refs(3)
