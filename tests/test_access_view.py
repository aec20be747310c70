"""A caller's rights hold wherever a value can reach: what a callback is handed, what an archive
twin shows, what a command fetches, what a computed column may depend on, who may insert as a
document's creator, the filter an upsert runs and seeds its new document from, and what a write
hands back through process_node. Each rule is checked with a reproducer on the stores it reads
from (mongomock as the MongoDB reference, SQLite, and for the archive twin every engine)."""

import contextlib
import copy

import pytest

import quillet_py
from differential import SqlRun, load, make_registry, mongo_command, reference_command, run_plan
from differential import sql_command
from engines import open_engine
from write_support import merged, new_db, rbac_doc_denied, run

NOW = 1_700_000_000
NO_ACCESS = "ERR_PERMISSION:无访问权限"
WRITE_DENIED = "ERR_PERMISSION:无写入权限"


def refusal(call, *args, **kwargs):
    with pytest.raises(RuntimeError) as e:
        call(*args, **kwargs)
    return str(e.value)


def read(store, reg, gql, ctx, params=None):
    """What the caller gets from `store` ({"mongo": db} or {"sql": engine}): the plan run,
    prepare_query, strip_query."""
    plan = reg.plan_query(gql, params or {}, ctx)
    if "mongo" in store:
        def cmd_run(cmd):
            return mongo_command(store["mongo"], reference_command(cmd))
    else:
        def cmd_run(cmd):
            return sql_command(store["sql"], reg, cmd, SqlRun())
    items = reg.prepare_query(plan["postprocess"], run_plan(cmd_run, reg, plan), ctx)["items"]
    return reg.strip_query(plan["postprocess"], items, ctx)["items"]


def stores_of(models, docs):
    """mongomock and SQLite holding `docs`."""
    engine = open_engine("sqlite")
    db = load(engine, models, docs)
    return engine, [{"mongo": db}, {"sql": engine}]


# ---- a callback is handed what the caller may read ----------------------------------------------

TICKET = {
    "name": "Ticket", "collection": "tickets", "timestamps": False,
    "fields": {"title": "string", "eventId": "string"},
    "relations": {"event": {"model": "Event", "type": "one", "localField": "eventId",
                            "foreignField": "_id"}},
    "computes": {"mine": {"fn": True, "type": "string",
                          "depends": ["createdBy", "internalNote"]}},
}
EVENT = {"name": "Event", "collection": "events", "timestamps": False,
         "fields": {"name": "string"}}
VIEWER_POLICY = {"mode": "overlay", "grants": [
    {"role": "viewer", "model": "Ticket", "actions": ["read"], "readFields": ["title", "mine"]},
]}
VIEWER = {"role": "viewer", "userId": "u-viewer"}
STORED = {"Ticket": [{"_id": "t1", "title": "Boiler", "eventId": "e1",
                      "createdBy": "u-secret-boss", "internalNote": "fire him"}],
          "Event": [{"_id": "e1", "name": "Expo"}]}


def mine(doc):
    return f"{doc.get('createdBy')}|{doc.get('internalNote')}"


def ticket_registry():
    reg = make_registry([TICKET, EVENT], VIEWER_POLICY)
    reg.set_fn("mine", mine)
    return reg


@pytest.fixture(scope="module")
def ticket_stores():
    engine, stores = stores_of([TICKET, EVENT], STORED)
    yield stores
    engine.close()


@pytest.mark.parametrize("store", [0, 1], ids=["mongo", "sqlite"])
@pytest.mark.parametrize("gql, params", [
    ("Ticket { title mine }", {}),
    # Paged with a relation selected: phase one pages the ids, phase two reads the documents.
    ("Ticket(sort: $s, limit: $l) { title mine event { name } }", {"s": {"_id": 1}, "l": 5}),
])
def test_a_callback_gets_no_name_the_field_set_hides(ticket_stores, store, gql, params):
    reg = ticket_registry()
    (doc,) = read(ticket_stores[store], reg, gql, VIEWER, params)
    assert doc["mine"] == "None|None"
    assert "createdBy" not in doc and "internalNote" not in doc


def test_process_node_hands_the_callback_what_a_read_would():
    reg = ticket_registry()
    stored = copy.deepcopy(STORED["Ticket"][0])
    assert reg.process_node("Ticket { title mine }", stored, VIEWER)["doc"] == {
        "_id": "t1", "title": "Boiler", "mine": "None|None"}
    # Without a field set undeclared names are readable, to conditions and callbacks alike.
    assert reg.process_node("Ticket { title mine }", stored, {"role": "clerk"})["doc"][
        "mine"] == "u-secret-boss|fire him"


def test_what_the_callback_is_not_handed_no_condition_may_name():
    reg = ticket_registry()
    for name in ("createdBy", "internalNote"):
        assert refusal(reg.plan_query, "Ticket(condition: $c) { title }",
                       {"c": {name: "x"}}, VIEWER) == NO_ACCESS


# ---- an archive twin is judged by its model's grants ---------------------------------------------

SEAT = {
    "name": "Seat", "collection": "seats", "idPrefix": "seat", "timestamps": False,
    "read": ["staff", "volunteer"], "write": ["staff"],
    "fields": {"eventId": "string", "seat": "string", "price": "int"},
}
SEAT_POLICY = {"mode": "overlay", "grants": [
    {"role": "volunteer", "model": "Seat", "actions": ["read"], "readFields": ["seat"],
     "condition": {"eventId": "evt-1"}},
]}
STAFF = {"role": "staff", "userId": "s1"}
VOLUNTEER = {"role": "volunteer", "userId": "v1"}
SEATS = [{"_id": "a", "eventId": "evt-1", "seat": "A1", "price": 10},
         {"_id": "b", "eventId": "evt-2", "seat": "B1", "price": 99}]


def remove_as_staff(reg, execute, condition):
    """plan_remove's archive road: the find, the archive, then the delete."""
    plan = reg.plan_remove("Seat", condition, STAFF)
    found = execute(plan["findCommand"])
    execute(reg.plan_archive_docs("Seat", found, NOW)["command"])
    execute(plan["deleteCommand"])


@pytest.mark.parametrize("engine_name", ["mongo", "sqlite", "postgresql", "mysql"])
def test_an_archived_document_stays_inside_the_grant(engine_name):
    reg = make_registry([SEAT], SEAT_POLICY)
    if engine_name == "mongo":
        db = new_db()
        db.seats.insert_many(copy.deepcopy(SEATS))

        def execute(cmd):
            return run(db, cmd)
        store = {"mongo": db}
    else:
        engine = open_engine(engine_name)
        engine.create(SEAT)
        engine.insert("seats", SEATS)

        def execute(cmd):
            return engine.run_command(reg, cmd)
        store = {"sql": engine}
    try:
        for seat in ("a", "b"):
            remove_as_staff(reg, execute, {"_id": seat})
        gql = "SeatDeleted(sort: $s) { eventId seat price }"
        assert read(store, reg, gql, VOLUNTEER, {"s": {"_id": 1}}) == [{"_id": "a", "seat": "A1"}]
        assert [d["price"] for d in read(store, reg, gql, STAFF, {"s": {"_id": 1}})] == [10, 99]
    finally:
        if engine_name != "mongo":
            engine.close()


def test_the_rbac_methods_answer_for_the_twin_as_for_its_model():
    reg = make_registry([SEAT], SEAT_POLICY)
    for model in ("Seat", "SeatDeleted"):
        assert reg.rbac_row_condition(model, "read", VOLUNTEER) == {"eventId": "evt-1"}
        assert reg.rbac_readable_fields(model, VOLUNTEER) == ["seat"]
        assert reg.rbac_can(model, "read", VOLUNTEER) is True
        assert reg.rbac_can(model, "remove", VOLUNTEER) is False
    # A grant naming the twin itself judges it by its own grants.
    own = {"role": "volunteer", "model": "SeatDeleted", "actions": ["read"]}
    reg.set_rbac({**SEAT_POLICY, "grants": [*SEAT_POLICY["grants"], own]})
    assert reg.rbac_row_condition("SeatDeleted", "read", VOLUNTEER) is None
    assert reg.rbac_row_condition("Seat", "read", VOLUNTEER) == {"eventId": "evt-1"}
    # In enforce mode a managed role without a grant on the twin still gets its model's.
    reg.set_rbac({**SEAT_POLICY, "mode": "enforce", "roles": {"volunteer": {}}})
    assert reg.rbac_can("SeatDeleted", "read", VOLUNTEER) is True
    assert reg.rbac_row_condition("SeatDeleted", "read", VOLUNTEER) == {"eventId": "evt-1"}


# ---- no command fetches what the caller may not read ---------------------------------------------

NOTE = {
    "name": "Note", "collection": "notes", "timestamps": False,
    "fields": {"status": "string",
               "meta": {"type": "object", "read": ["admin"],
                        "fields": {"x": "string", "y": "string"}},
               "ownerId": "string"},
    "relations": {"owner": {"model": "Person", "type": "one", "localField": "ownerId",
                            "foreignField": "_id"}},
}
PERSON = {"name": "Person", "collection": "people", "timestamps": False,
          "fields": {"name": "string", "phone": {"type": "string", "read": ["admin"]},
                     "card": {"type": "object", "read": ["admin"], "fields": {"no": "string"}}}}
GUEST = {"role": "guest", "userId": "g1"}
ADMIN = {"role": "admin", "userId": "root"}


def fetched_paths(value):
    """Every key a command's projections name, through lookups."""
    out = set()
    if isinstance(value, dict):
        for key, item in value.items():
            if key in ("projection", "$project") and isinstance(item, dict):
                out.update(item)
            out |= fetched_paths(item)
    elif isinstance(value, list):
        for item in value:
            out |= fetched_paths(item)
    return out


@pytest.mark.parametrize("gql", [
    "Note { status meta { x } }",
    "Note { status meta.x }",
    "Note { status meta }",
    "Note { status owner { name phone card.no } }",
])
def test_a_path_is_judged_by_its_head(gql):
    reg = make_registry([NOTE, PERSON])
    plan = reg.plan_query(gql, {}, GUEST)
    paths = fetched_paths(plan["commands"])
    assert not any(p.split(".")[0] in ("meta", "phone", "card") for p in paths), paths
    for cmd in plan["commands"]:
        for stmt in reg.dialect_translate("sqlite", cmd)["stmts"]:
            assert '"meta"' not in stmt["text"] and '"phone"' not in stmt["text"]
            assert '"card"' not in stmt["text"]
    # The admin's command fetches them.
    assert any(p.split(".")[0] in ("meta", "phone", "card")
               for p in fetched_paths(reg.plan_query(gql, {}, ADMIN)["commands"]))


# ---- a dependency the caller may not read is left out --------------------------------------------

def acct(column, manager_read=None, column_read=None):
    relations = {"manager": {"model": "Boss", "type": "one", "localField": "bossId",
                             "foreignField": "_id"}}
    if manager_read is not None:
        relations["manager"]["read"] = manager_read
    column = dict(column, depends=["name", "manager"])
    if column_read is not None:
        column["read"] = column_read
    return {"name": "Acct", "collection": "accts", "timestamps": False,
            "fields": {"name": "string", "bossId": "string"},
            "relations": relations, "computes": {"label": column}}


def boss(read_rule=None):
    out = {"name": "Boss", "collection": "bosses", "timestamps": False,
           "fields": {"name": "string"}}
    if read_rule is not None:
        out["read"] = read_rule
    return out


ACCTS = {"Acct": [{"_id": "a1", "name": "Ann", "bossId": "b1"}],
         "Boss": [{"_id": "b1", "name": "Zed"}]}


def label(doc):
    return f"{doc.get('name')} under {(doc.get('manager') or {}).get('name')}"


@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize("store", [0, 1], ids=["mongo", "sqlite"])
@pytest.mark.parametrize("where", ["relation", "target", "column"])
def test_a_dependency_the_caller_may_not_read_never_refuses_the_read(kind, store, where):
    column = {"fn": True} if kind == "sync" else {"asyncFn": True}
    models = [acct(column, manager_read=["admin"] if where == "relation" else None,
                   column_read=["admin"] if where == "column" else None),
              boss(["admin"] if where == "target" else None)]
    engine, stores = stores_of(models, ACCTS)
    try:
        reg = make_registry(models)
        reg.set_fn("label", label)
        assert reg.can_read("Acct", GUEST)
        assert read(stores[store], reg, "Acct { _id }", GUEST) == [{"_id": "a1"}]
        (doc,) = read(stores[store], reg, "Acct { name label }", GUEST)
        if kind == "async":
            assert "label" not in doc  # the host runs it
        elif where == "column":
            assert doc == {"_id": "a1", "name": "Ann"}
        else:
            assert doc == {"_id": "a1", "name": "Ann", "label": "Ann under None"}
        (doc,) = read(stores[store], reg, "Acct { name label }", ADMIN)
        if kind == "sync":
            assert doc["label"] == "Ann under Zed"
    finally:
        engine.close()


# How the guest is kept from Boss while the relation's own rule admits it: Boss's read rule, or a
# policy managing the guest without a grant on Boss.
CLOSED_BOSS = {
    "rule": ([acct({"fn": True}), boss(["admin"])], None, NO_ACCESS),
    "rbac": ([acct({"fn": True}), boss()],
             {"mode": "enforce", "roles": {"guest": {}},
              "grants": [{"role": "guest", "model": "Acct", "actions": ["read"]}]},
             "ERR_PERMISSION:RBAC:角色对 [Boss] 无 [read] 权限"),
}


@pytest.mark.parametrize("closed", sorted(CLOSED_BOSS))
def test_a_relation_to_a_model_the_caller_may_not_read_is_none_of_its_members(closed):
    # A copy of the related document stored under the relation's name is neither fetched, nor
    # handed to a callback, nor shown by process_node: the caller's read of the relation is refused.
    models, policy, message = CLOSED_BOSS[closed]
    reg = make_registry(models, policy)
    reg.set_fn("label", label)
    stored = {"_id": "a1", "name": "Ann", "bossId": "b1", "manager": {"_id": "b1", "name": "Zed"}}
    db = new_db()
    db.accts.insert_one(copy.deepcopy(stored))
    gql = "Acct { name label }"
    assert "manager" not in fetched_paths(reg.plan_query(gql, {}, GUEST)["commands"])
    assert read({"mongo": db}, reg, gql, GUEST) == [
        {"_id": "a1", "name": "Ann", "label": "Ann under None"}]
    assert reg.process_node(gql, copy.deepcopy(stored), GUEST)["doc"]["label"] == "Ann under None"
    gql = "Acct { name manager { name } }"
    assert refusal(reg.plan_query, gql, {}, GUEST) == message
    assert reg.process_node(gql, copy.deepcopy(stored), GUEST)["doc"] == {"_id": "a1", "name": "Ann"}
    assert reg.process_node(gql, copy.deepcopy(stored), ADMIN)["doc"]["manager"] == {"name": "Zed"}


# ---- an insert admitted only as the document's creator needs a creator ----------------------------

DRAFT = {"name": "Draft", "collection": "drafts", "idPrefix": "d", "timestamps": False,
         "write": ["editor", "creator"], "fields": {"title": "string", "slug": "string"},
         "indexes": [{"keys": {"slug": 1}, "options": {"unique": True}}]}
NAMELESS = {"role": "writer"}  # only the "creator" entry admits it, and it has no userId


@pytest.mark.parametrize("road", [
    lambda reg, ctx: reg.plan_insert("Draft", {"title": "t"}, NOW, "d1", ctx),
    lambda reg, ctx: reg.plan_insert_many("Draft", [{"title": "t"}], NOW, ["d1"], ctx),
    lambda reg, ctx: reg.plan_mutation("Draft", {"title": "t"}, NOW, ["d1"], ctx),
    lambda reg, ctx: reg.plan_mutation("Draft", {"slug": "s", "title": "t"}, NOW, ["d1"], ctx),
    lambda reg, ctx: reg.plan_upsert("Draft", {"slug": "s"}, {"title": "t"}, None, NOW, "d1", ctx),
    # The call after the probe, which found no document: the upsert would insert one.
    lambda reg, ctx: reg.plan_update("Draft", {"_id": "d1"}, {"title": "t"}, {"upsert": True}, NOW,
                                     ctx, False),
], ids=["insert", "insert_many", "mutation", "mutation_upsert", "upsert", "upserting_update"])
def test_a_creator_only_insert_needs_a_user_id(road):
    reg = make_registry([DRAFT])
    assert refusal(road, reg, NAMELESS) == WRITE_DENIED
    assert road(reg, {"role": "writer", "userId": "w1"})
    assert road(reg, {"role": "editor"})


# ---- a restriction merged into an upsert fixes no path twice --------------------------------------

def fixed_paths(filter, out=None):
    """The paths the conjunction of `filter` fixes by equality, each as often as it does."""
    out = [] if out is None else out
    for key, value in (filter or {}).items():
        if key == "$and":
            for member in value:
                fixed_paths(member, out)
        elif not key.startswith("$") and not (isinstance(value, dict) and any(
                k.startswith("$") and k != "$eq" for k in value)):
            out.append(key)
    return out


COUNTER = {"name": "Counter", "collection": "counters", "idPrefix": "c", "timestamps": False,
           "read": ["member", "user"], "write": ["member", "creator"],
           "fields": {"n": "int", "s": "string", "pin": {"type": "string", "read": ["creator"]}}}
COUNTER_POLICY = {"mode": "overlay", "grants": [
    {"role": "member", "model": "Counter", "actions": ["read", "insert", "update"],
     "condition": {"n": 1}},
]}
MEMBER = {"role": "member", "userId": "m1"}
USER = {"role": "user", "userId": "u1"}  # writes as the creator only


# The roads whose filter an upsert runs; plan_update's is its call after a probe that found nothing.
UPSERTS = [
    pytest.param(lambda reg, condition, ctx: reg.plan_upsert(
        "Counter", condition, {"s": "x"}, None, NOW, "t8", ctx), id="plan_upsert"),
    pytest.param(lambda reg, condition, ctx: reg.plan_update(
        "Counter", condition, {"s": "x"}, {"upsert": True}, NOW, ctx, False), id="upserting_update"),
]


@pytest.mark.parametrize("road", UPSERTS)
@pytest.mark.parametrize("ctx, condition, stored", [
    # The grant's equality and the caller's.
    (MEMBER, {"_id": "t8", "n": 1}, {"_id": "t8", "n": 1, "s": "x", "createdBy": "m1"}),
    # The database takes 1.0 for the grant's 1: one equality, and a document inside its rows.
    (MEMBER, {"_id": "t8", "n": 1.0}, {"_id": "t8", "n": 1.0, "s": "x", "createdBy": "m1"}),
    # The owner equality of a creator-only writer and the one joined to a creator-only field.
    (USER, {"_id": "t8", "pin": "7"}, {"_id": "t8", "pin": "7", "s": "x", "createdBy": "u1"}),
    # The caller naming its own createdBy.
    (USER, {"_id": "t8", "createdBy": "u1"}, {"_id": "t8", "s": "x", "createdBy": "u1"}),
], ids=["grant", "float-twin", "creator-field", "own-creator"])
def test_an_upsert_filter_fixes_each_path_once(ctx, condition, stored, road):
    reg = make_registry([COUNTER], COUNTER_POLICY)
    cmd = road(reg, condition, ctx)["command"]
    paths = fixed_paths(cmd["filter"])
    assert len(paths) == len(set(paths)), cmd["filter"]
    db = new_db()
    run(db, {**cmd, "filter": merged(cmd["filter"])})  # mongomock seeds from plain filters only
    assert list(db.counters.find()) == [stored]
    engine = open_engine("sqlite")
    try:
        engine.create(COUNTER, rbac=COUNTER_POLICY)
        engine.run_command(reg, cmd)
        assert engine.dump("counters") == [stored]
    finally:
        engine.close()


@pytest.mark.parametrize("road", UPSERTS)
@pytest.mark.parametrize("condition", [
    # Against the grant: no document the grant admits.
    {"_id": "t8", "n": 2},
    # No double equals the integer: the database keeps both equalities apart.
    {"_id": "t8", "n": 1.5},
], ids=["other-value", "other-number"])
def test_an_upsert_outside_the_grant_is_refused_as_its_insert(road, condition):
    reg = make_registry([COUNTER], COUNTER_POLICY)
    denied = rbac_doc_denied("Counter", "insert")
    assert refusal(road, reg, condition, MEMBER) == denied
    assert refusal(reg.plan_insert, "Counter", {**condition, "s": "x"}, NOW, "t8", MEMBER) == denied


@pytest.mark.parametrize("road", UPSERTS)
@pytest.mark.parametrize("first, second", [(1, 2), (2**53 + 1, float(2**53))],
                         ids=["two-values", "apart-past-2**53"])
def test_two_values_for_one_path_make_no_document(road, first, second):
    reg = make_registry([COUNTER], COUNTER_POLICY)
    # The caller's own two values.
    both = {"$and": [{"_id": "t8", "n": first}, {"n": second}]}
    assert "两个不同的等值" in refusal(road, reg, both, quillet_py.system_context())


# ---- an upsert's condition seeds no name the caller could not insert -----------------------------

PLAN = {"name": "Plan", "collection": "plans", "timestamps": False,
        "fields": {"n": "int"}}
CLERK = {"userId": "u1", "roles": ["clerk"]}
UNDECLARED = ('ERR_PERMISSION:upsert 的条件为字段 "tier" 给出了值：'
              "未匹配时新建的文档会写入它，而调用方无权写入该字段")


@pytest.mark.parametrize("condition", [
    {"_id": "a9", "tier": "gold"},
    {"_id": "a9", "tier": {"$eq": "gold"}},
    {"_id": "a9", "tier": {"$in": ["gold"]}},
    {"$and": [{"_id": "a9"}, {"tier": "gold"}]},
])
@pytest.mark.parametrize("ctx", [CLERK, quillet_py.system_context()], ids=["clerk", "system"])
def test_an_upsert_condition_seeds_no_undeclared_name(condition, ctx):
    reg = make_registry([PLAN])
    assert refusal(reg.plan_upsert, "Plan", condition, {"n": 0}, None, 1, "a9", ctx) == \
        UNDECLARED
    # As an insert drops it.
    doc = reg.plan_insert("Plan", {"_id": "a9", "tier": "gold", "n": 0}, 1, "a9", ctx)
    assert "tier" not in doc["command"]["doc"]
    # Without a context nothing is trimmed, on either road.
    assert reg.plan_upsert("Plan", condition, {"n": 0}, None, 1, "a9")["command"]


# ---- a write's result shows what a read would -----------------------------------------------------

STAFFER = {"name": "Staffer", "collection": "staffers", "idPrefix": "e", "timestamps": False,
           "read": ["auditor"], "write": ["clerk"],
           "fields": {"name": "string", "salary": "int", "dept": "string"}}
AUDITOR = {"role": "auditor"}


@contextlib.contextmanager
def staffers(store, definition, docs):
    """A runner of write commands on `store` holding `docs`: what a command hands back."""
    if store == "mongo":
        db = new_db()
        db.staffers.insert_many(copy.deepcopy(docs))
        yield lambda reg, cmd: run(db, cmd)
        return
    engine = open_engine(store)
    try:
        engine.create(definition)
        engine.insert("staffers", copy.deepcopy(docs))
        yield lambda reg, cmd: (engine.run_command(reg, cmd) or [None])[0]
    finally:
        engine.close()


@pytest.mark.parametrize("store", ["mongo", "sqlite"])
@pytest.mark.parametrize("options", [None, {"returnDocument": "before"}])
def test_a_write_result_shows_only_what_the_writers_read_would(options, store):
    reg = make_registry([STAFFER])
    clerk = {"role": "clerk", "userId": "c1"}
    assert refusal(reg.plan_query, "Staffer { name salary }", {}, clerk) == NO_ACCESS
    cmd = reg.plan_update("Staffer", {"_id": "e1"}, {"name": "Bo"}, options, NOW, clerk)["command"]
    with staffers(store, STAFFER, [{"_id": "e1", "name": "Bo", "salary": 9000, "dept": "x"}]) as go:
        returned = reg.apply_write_defaults("Staffer", go(reg, cmd))
    assert reg.process_node("Staffer { name salary }", returned, clerk)["doc"] == {"_id": "e1"}
    assert reg.process_node("Staffer { name salary }", returned, AUDITOR)["doc"] == {
        "_id": "e1", "name": "Bo", "salary": 9000}


CREW = {"name": "Crew", "collection": "crews", "timestamps": False,
        "fields": {"name": "string", "leadId": "string"},
        "relations": {"lead": {"model": "Hand", "type": "one", "localField": "leadId",
                               "foreignField": "_id"},
                      "hands": {"model": "Hand", "type": "many", "localField": "_id",
                                "foreignField": "crewId"}}}
HANDS = [{"_id": "h1", "name": "Al", "crewId": "c1", "dept": "x", "createdBy": "g1"},
         {"_id": "h2", "name": "Bo", "crewId": "c1", "dept": "y", "createdBy": "other"}]
# How the guest's reads of Hand are confined to h1: its owner condition, or a grant's condition.
CONFINED_HANDS = {
    "owner": ({"read": ["creator", "admin"]}, None),
    "grant": ({}, {"mode": "overlay", "grants": [
        {"role": "guest", "model": "Hand", "actions": ["read"], "condition": {"dept": "x"}}]}),
}


@pytest.mark.parametrize("store", [0, 1], ids=["mongo", "sqlite"])
@pytest.mark.parametrize("confined", sorted(CONFINED_HANDS))
def test_process_node_joins_only_the_related_documents_a_read_would(confined, store):
    rule, policy = CONFINED_HANDS[confined]
    hand = {"name": "Hand", "collection": "hands", "timestamps": False, **rule,
            "fields": {"name": "string", "crewId": "string", "dept": "string"}}
    reg = make_registry([CREW, hand], policy)
    engine, stores = stores_of([CREW, hand], {
        "Crew": [{"_id": "c1", "name": "Night", "leadId": "h2"}], "Hand": HANDS})
    gql = "Crew { name lead { name } hands { name } }"
    expected = [{"_id": "c1", "name": "Night", "lead": None, "hands": [{"name": "Al"}]}]
    try:
        assert read(stores[store], reg, gql, GUEST) == expected
    finally:
        engine.close()
    # The same crew as a host composed it, every related document in it.
    composed = {"_id": "c1", "name": "Night", "leadId": "h2", "lead": copy.deepcopy(HANDS[1]),
                "hands": copy.deepcopy(HANDS)}
    assert [reg.process_node(gql, composed, GUEST)["doc"]] == expected
    assert reg.process_node(gql, composed, ADMIN)["doc"]["hands"] == [{"name": "Al"}, {"name": "Bo"}]


@pytest.mark.parametrize("store", ["mongo", "sqlite"])
def test_a_write_result_outside_the_read_rows_shows_only_its_id(store):
    policy = {"mode": "overlay", "grants": [
        {"role": "clerk", "model": "Staffer", "actions": ["read"], "condition": {"dept": "x"}},
        {"role": "clerk", "model": "Staffer", "actions": ["update"]},
    ]}
    definition = {**STAFFER, "read": ["clerk"]}
    reg = make_registry([definition], policy)
    clerk = {"role": "clerk", "userId": "c1"}
    docs = [{"_id": "e1", "name": "Bo", "salary": 9000, "dept": "y"},
            {"_id": "e2", "name": "Al", "salary": 10, "dept": "x"}]
    shown = []
    with staffers(store, definition, docs) as go:
        for staffer in ("e1", "e2"):
            cmd = reg.plan_update("Staffer", {"_id": staffer}, {"salary": 1}, None, NOW, clerk)
            returned = go(reg, cmd["command"])
            shown.append(reg.process_node("Staffer { name salary }", returned, clerk)["doc"])
    assert shown == [{"_id": "e1"}, {"_id": "e2", "name": "Al", "salary": 1}]
