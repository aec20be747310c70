"""The row an upsert creates is one its caller could have inserted.

When no document matches, the database builds the new one from the filter's equalities (plain,
`$eq`, `$in` and `$all` of one value, in the members of `$and` and of an `$or` of one member) and
the update over them; the SQL translation does the same. So:

- a condition may give a value only to `_id` and to fields the caller may write: one naming a
  field outside its writable set (a field rule, an RBAC `writeFields` limit) is refused on every
  upsert road, where an insert would only drop the field;
- the new document must lie inside an insert grant that admits the caller, judged as plan_insert
  judges its document: a condition contradicting the grant's condition makes no document the
  grant admits, and the SQL translation refuses a filter giving one field two different values,
  as MongoDB refuses it.

Callers whose writes are not limited plan and store what they did before."""

import copy

import pytest

from differential import canon, make_registry
from engines import open_engine
from write_support import merged, new_db, rbac_doc_denied, run

NOW = 1_700_000_000


def refusal(call, *args, **kwargs):
    with pytest.raises(RuntimeError) as e:
        call(*args, **kwargs)
    return str(e.value)


def as_equalities(filter):
    """`$in` and `$all` of one value as the plain equality they are: MongoDB seeds a new
    document from either (and matches the same documents), mongomock from the plain form only."""
    if isinstance(filter, list):
        return [as_equalities(f) for f in filter]
    if not isinstance(filter, dict):
        return filter
    out = {}
    for key, cond in filter.items():
        if key.startswith("$"):
            out[key] = as_equalities(cond)
        elif (isinstance(cond, dict) and len(cond) == 1 and set(cond) <= {"$in", "$all"}
              and isinstance(next(iter(cond.values())), list)
              and len(next(iter(cond.values()))) == 1):
            out[key] = next(iter(cond.values()))[0]
        else:
            out[key] = cond
    return out


class Hosts:
    """mongomock, and one SQL engine holding the same tables."""

    def __init__(self, reg, engine, models):
        self.reg = reg
        self.engine = engine
        self.db = new_db()
        engine.create(*models)

    def mongo(self, cmd):
        if cmd["kind"] == "findOneAndUpdate":
            cmd = {**cmd, "filter": merged(as_equalities(cmd["filter"]))}
        run(self.db, copy.deepcopy(cmd))

    def sql(self, cmd):
        for stmt in self.reg.dialect_translate(self.engine.backend, cmd)["stmts"]:
            self.engine.execute(stmt)

    def both(self, cmd):
        self.mongo(cmd)
        self.sql(cmd)

    def rows(self, collection):
        """The stored documents, the same on both."""
        mongo = sorted(self.db[collection].find(), key=lambda d: d["_id"])
        assert [canon(d) for d in mongo] == [canon(d) for d in self.engine.dump(collection)]
        return mongo


# ---- the condition writes nothing the caller may not write ----------------------------------

LOAN = {
    "name": "Loan",
    "collection": "loans",
    "idPrefix": "loan",
    "timestamps": False,
    "fields": {"bookId": "string", "fee": "int", "returned": "boolean",
               "lock": {"type": "string", "write": ["admin"]}},
    "indexes": [{"keys": {"bookId": 1}, "options": {"unique": True}}],
}
LOAN_POLICY = {"mode": "overlay", "grants": [
    {"role": "member", "model": "Loan", "actions": ["read", "insert", "update"],
     "writeFields": ["returned", "bookId"]},
]}
MEMBER = {"role": "member", "userId": "m1"}
ADMIN = {"role": "admin", "userId": "a1"}  # no grant: the policy leaves it alone


def unwritable(field):
    return (f'ERR_PERMISSION:upsert 的条件为字段 "{field}" 给出了值：'
            "未匹配时新建的文档会写入它，而调用方无权写入该字段")


def by_upsert(reg, condition, ctx):
    return reg.plan_upsert("Loan", condition, {"returned": True}, None, NOW, "l9", ctx)["command"]


def by_upserting_update(reg, condition, ctx):
    return reg.plan_update("Loan", condition, {"returned": True}, {"upsert": True}, NOW,
                           ctx)["command"]


ROADS = [by_upsert, by_upserting_update]

# (condition, the field refused): fee is outside writeFields, lock outside its field rule.
UNWRITABLE = [
    ({"bookId": "b9", "fee": 9999, "lock": "mine"}, "fee"),
    ({"bookId": "b9", "lock": "mine"}, "lock"),
    ({"bookId": "b9", "lock": {"$eq": "mine"}}, "lock"),
    ({"bookId": "b9", "fee": {"$eq": 9999, "$gte": 0}}, "fee"),
    ({"$and": [{"bookId": "b9"}, {"fee": 9999}]}, "fee"),
    ({"$and": [{"bookId": "b9"}, {"$and": [{"lock.key": "mine"}]}]}, "lock"),
    ({"$or": [{"bookId": "b9", "lock": "mine"}]}, "lock"),
    # A grant listing what its holder writes admits no undeclared field either.
    ({"bookId": "b9", "note": "x"}, "note"),
    # A one-item `$in` or `$all` is the equality it holds: alone, beside other operators, inside
    # `$and` and in the `$or` branch a translation keys its row by.
    ({"bookId": "b9", "lock": {"$in": ["mine"]}}, "lock"),
    ({"lock": {"$all": ["mine"]}}, "lock"),
    ({"bookId": "b9", "lock": {"$ne": "x", "$in": ["mine"]}}, "lock"),
    ({"bookId": "b9", "fee": {"$gte": 0, "$all": [9999]}}, "fee"),
    ({"$and": [{"bookId": "b9"}, {"lock": {"$in": ["mine"]}}]}, "lock"),
    ({"$or": [{"bookId": "b9", "lock": {"$all": ["mine"]}}, {"_id": "l9"}]}, "lock"),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("condition, field", UNWRITABLE)
def test_condition_seeding_an_unwritable_field_is_refused(road, condition, field):
    reg = make_registry([LOAN], LOAN_POLICY)
    assert refusal(road, reg, condition, MEMBER) == unwritable(field)


def test_upserting_update_refuses_before_asking_for_a_probe():
    # Only the "creator" entry admits the member: its update is probed, its condition is not.
    reg = make_registry([{**LOAN, "write": ["creator"]}], LOAN_POLICY)
    assert refusal(by_upserting_update, reg, {"bookId": "b9", "fee": 1}, MEMBER) == \
        unwritable("fee")
    assert "needsProbe" in reg.plan_update("Loan", {"bookId": "b9"}, {"returned": True},
                                           {"upsert": True}, NOW, MEMBER)


@pytest.fixture
def loans():
    reg = make_registry([LOAN], LOAN_POLICY)
    engine = open_engine("sqlite")
    try:
        yield Hosts(reg, engine, [LOAN])
    finally:
        engine.close()


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("condition", [{"_id": "l9", "bookId": "b9"},
                                       {"$and": [{"_id": "l9"}, {"bookId": "b9"}]}])
def test_condition_on_writable_fields_seeds_the_stored_row(loans, road, condition):
    loans.both(road(loans.reg, condition, MEMBER))
    assert loans.rows("loans") == [{"_id": "l9", "bookId": "b9", "returned": True}]


@pytest.mark.parametrize("condition", [
    {"_id": "l9", "bookId": {"$eq": "b9"}},
    {"_id": {"$eq": "l9"}, "bookId": {"$in": ["b9"]}},
    {"_id": "l9", "bookId": {"$all": ["b9"]}},
    {"$and": [{"_id": {"$in": ["l9"]}}, {"bookId": {"$eq": "b9", "$gte": "a"}}]},
])
def test_condition_by_an_equality_operator_seeds_the_stored_row(loans, condition):
    # `$eq`, and `$in` and `$all` of one value, are equalities the new document takes.
    loans.both(by_upsert(loans.reg, condition, MEMBER))
    assert loans.rows("loans") == [{"_id": "l9", "bookId": "b9", "returned": True}]


@pytest.mark.parametrize("seed", [{"$in": ["mine"]}, {"$all": ["mine"]}])
def test_a_one_item_list_seeds_what_the_check_reads(loans, seed):
    # The admin may write the lock: its upsert plans the condition as given, and the stored row
    # holds the value the member's upsert is refused for.
    condition = {"_id": "l9", "bookId": "b9", "lock": seed}
    cmd = by_upsert(loans.reg, condition, ADMIN)
    assert cmd["filter"] == condition
    loans.both(cmd)
    assert loans.rows("loans") == [
        {"_id": "l9", "bookId": "b9", "lock": "mine", "returned": True}]
    assert refusal(by_upsert, loans.reg, condition, MEMBER) == unwritable("lock")


@pytest.mark.parametrize("condition", [
    {"_id": "l9", "bookId": "b9", "lock": {"$in": ["mine", "yours"]}},
    {"_id": "l9", "bookId": "b9", "lock": {"$all": []}},
    {"_id": "l9", "bookId": "b9", "lock": {"$nin": ["mine"]}},
])
def test_a_list_of_other_lengths_seeds_nothing(loans, condition):
    # MongoDB gives the new document no lock from these (two `$all` items it refuses outright).
    assert by_upsert(loans.reg, condition, MEMBER)["filter"] == condition


def test_mutation_upsert_step_stores_only_writable_fields(loans):
    # A record is the document's data: its unwritable fields go, as an insert drops them, and
    # its keys (`_id`, the unique bookId) come from what is left.
    data = {"_id": "l9", "bookId": "b9", "fee": 9999, "lock": "mine", "returned": True}
    (step,) = loans.reg.plan_mutation("Loan", data, NOW, [], MEMBER)["steps"]
    assert step["command"]["filter"] == {"$or": [{"_id": "l9"}, {"bookId": "b9"}]}
    loans.both(step["command"])
    assert loans.rows("loans") == [{"_id": "l9", "bookId": "b9", "returned": True}]


@pytest.mark.parametrize("road", ROADS)
def test_caller_without_write_limits_stores_the_condition(loans, road):
    if road is by_upserting_update:
        # plan_update makes no id: the host names the new document.
        def road(reg, condition, ctx):
            data = {"$set": {"returned": True}, "$setOnInsert": {"_id": "l9"}}
            return reg.plan_update("Loan", condition, data, {"upsert": True}, NOW, ctx)["command"]
    condition = {"bookId": "b9", "fee": 9999, "lock": "mine"}
    # A name the model does not declare is dropped from what a caller inserts, so no upsert
    # condition may seed a new document with it either.
    assert refusal(road, loans.reg, {**condition, "note": "x"}, ADMIN) == unwritable("note")
    cmd = road(loans.reg, condition, ADMIN)
    assert cmd["filter"] == condition
    loans.both(cmd)
    assert loans.rows("loans") == [
        {"_id": "l9", "bookId": "b9", "fee": 9999, "lock": "mine", "returned": True}]


# ---- the new row stays inside the insert grant ----------------------------------------------

TICKET = {
    "name": "Ticket",
    "collection": "tickets",
    "idPrefix": "t",
    "timestamps": False,
    "fields": {"n": "int", "s": "string"},
}
TICKET_POLICY = {"mode": "overlay", "grants": [
    {"role": "agent", "model": "Ticket", "actions": ["read", "insert", "update"],
     "condition": {"n": 1}},
]}
AGENT = {"role": "agent", "userId": "g1"}
BOSS = {"role": "boss", "userId": "b1"}  # no grant: the policy leaves it alone
OUTSIDE = rbac_doc_denied("Ticket", "insert")


def ticket_upsert(condition, data=None, ctx=AGENT):
    return lambda reg: reg.plan_upsert("Ticket", condition, data or {"s": "x"}, None, 1, "t8",
                                       ctx)["command"]


def ticket_update(condition, data=None, ctx=AGENT):
    return lambda reg: reg.plan_update("Ticket", condition, data or {"s": "x"}, {"upsert": True},
                                       1, ctx)["command"]


def ticket_mutation(data, ctx=AGENT):
    def plan(reg):
        (step,) = reg.plan_mutation("Ticket", data, 1, [], ctx)["steps"]
        return step["command"]
    return plan


OUTSIDE_ROADS = [
    ticket_upsert({"_id": "t8", "n": 0}),
    ticket_upsert({"_id": "t8", "n": {"$eq": 0}}),
    ticket_upsert({"$and": [{"_id": "t8"}, {"n": 0}]}),
    # A one-item `$in` or `$all` gives the new document its value as an equality does.
    ticket_upsert({"_id": "t8", "n": {"$in": [0], "$gte": 0}}),
    ticket_upsert({"$and": [{"_id": "t8"}, {"n": {"$all": [0]}}]}),
    ticket_update({"_id": "t8", "n": {"$in": [0]}}),
    ticket_upsert({"_id": "t8"}, {"s": "x", "n": 0}),
    ticket_update({"_id": "t8", "n": 0}),
    ticket_update({"_id": "t8"}, {"$set": {"s": "x"}, "$setOnInsert": {"n": 0}}),
    ticket_mutation({"_id": "t8", "n": 0, "s": "x"}),
]


def test_a_one_item_list_in_the_grant_stores_its_row_on_mongodb():
    # The new document takes n from the one-item list, inside the grant's condition; the same
    # list with a value outside it makes a document the grant does not admit.
    reg = make_registry([TICKET], TICKET_POLICY)
    assert refusal(ticket_upsert({"_id": "t8", "n": {"$in": [0]}}), reg) == OUTSIDE
    for seed in ({"$in": [1]}, {"$all": [1]}):
        cmd = ticket_upsert({"_id": "t8", "n": seed})(reg)
        db = new_db()
        run(db, {**cmd, "filter": merged(as_equalities(cmd["filter"]))})
        assert list(db.tickets.find()) == [{"_id": "t8", "n": 1, "s": "x"}]


@pytest.mark.parametrize("plan", OUTSIDE_ROADS)
def test_upsert_making_a_row_outside_the_insert_grant_is_refused(plan):
    reg = make_registry([TICKET], TICKET_POLICY)
    assert refusal(reg.plan_insert, "Ticket", {"n": 0}, 1, "t8", AGENT) == OUTSIDE
    assert refusal(plan, reg) == OUTSIDE


HOSTS = ["mongo", "sqlite", "postgresql", "mysql"]


@pytest.fixture(params=HOSTS)
def tickets(request):
    reg = make_registry([TICKET], TICKET_POLICY)
    engine = open_engine("sqlite" if request.param == "mongo" else request.param)
    try:
        yield request.param, Hosts(reg, engine, [TICKET])
    finally:
        engine.close()


# (id, plan, the stored n)
INSIDE = [
    ("condition in the grant", ticket_upsert({"_id": "t8", "n": 1}), 1),
    ("data in the grant", ticket_upsert({"_id": "t8"}, {"s": "x", "n": 1}), 1),
    ("upserting update", ticket_update({"_id": "t8", "n": 1}), 1),
    ("mutation", ticket_mutation({"_id": "t8", "n": 1, "s": "x"}), 1),
    ("one-item list in the grant", ticket_upsert({"_id": "t8", "n": {"$in": [1]}}), 1),
    ("one-item list in $and", ticket_upsert({"$and": [{"_id": "t8"}, {"n": {"$all": [1]}}]}), 1),
    ("caller the policy leaves alone", ticket_upsert({"_id": "t8"}, {"s": "x", "n": 0}, BOSS), 0),
]


@pytest.mark.parametrize("plan, n", [pytest.param(*c[1:], id=c[0]) for c in INSIDE])
def test_upsert_inside_the_rights_stores_its_row(tickets, plan, n):
    name, hosts = tickets
    cmd = plan(hosts.reg)
    if name == "mongo":
        hosts.mongo(cmd)
        rows = list(hosts.db.tickets.find())
    else:
        hosts.sql(cmd)
        rows = hosts.engine.dump("tickets")
    assert [canon(r) for r in rows] == [{"_id": "t8", "n": n, "s": "x"}]


# Filters giving `n` two values: MongoDB refuses to build the new document. (An "$or" of several
# members gives none: no one document stands for it.)
TWO_VALUES = [
    {"$and": [{"_id": "t8", "n": 0}, {"n": 1}]},
    {"$and": [{"_id": "t8", "n": {"$eq": 0}}, {"n": 1}]},
    {"_id": "t8", "n": 0, "$or": [{"n": 1}]},
    {"_id": "t8", "n": {"$in": [0]}, "$and": [{"n": {"$all": [1]}}]},
]


@pytest.mark.parametrize("filter", TWO_VALUES)
def test_translation_refuses_a_field_given_two_values(engine, filter):
    reg = make_registry([TICKET], TICKET_POLICY)
    engine.create(TICKET)
    cmd = {"kind": "findOneAndUpdate", "collection": "tickets", "source": "default",
           "namespace": None, "filter": filter, "update": {"$set": {"s": "x"}},
           "options": {"returnDocument": "after", "upsert": True}}
    with pytest.raises(RuntimeError) as e:
        reg.dialect_translate(engine.backend, cmd)
    assert str(e.value) == ('upsert 条件给字段 "n" 两个不同的等值：新文档无法同时取两者'
                            "（MongoDB 拒绝该 upsert），拒绝翻译")
