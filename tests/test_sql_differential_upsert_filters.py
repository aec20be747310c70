"""Upserts whose filter is more than the plain equality of one key, on SQLite, PostgreSQL and
MariaDB against the MongoDB reference: the table afterwards and the document returned are
MongoDB's, or both refuse the write as a duplicate key.

MongoDB matches the first document the whole filter names and updates it; with none it inserts a
document built from the filter's equalities (plain ones, `$eq`, and `$in` / `$all` of one value;
at the top level, inside `$and` and inside an `$or` of one member, never from an `$or` of
several) and the update. So an `$or` of unique keys updates whichever row one of them names, and
a nested mutation's upsert by one unique key is served on MySQL as on the others.

mongomock builds the new document from a filter's top-level plain equalities and `$eq` alone:
`as_mongodb_seeds` hands it the same filter in that form (it matches the same documents)."""

import copy

import pytest
import quillet_py

from differential import canon, make_registry
from pipeline_support import new_db
from test_sql_differential_writes import DUPLICATE, mongo_write, sql_write, table_of
from write_support import fill

NOW = 1_700_000_000
SYSTEM = quillet_py.system_context()

USER = {
    "name": "User",
    "collection": "users",
    "idPrefix": "usr-",
    "fields": {"email": "string", "name": "string"},
    "indexes": [{"keys": {"email": 1}, "options": {"unique": True}}],
}
USERS = [
    {"_id": "usr-05", "email": "u5@example.test", "name": "Five", "createdAt": 1, "updatedAt": 1},
    {"_id": "usr-09", "email": "u9@example.test", "name": "Nine", "createdAt": 1, "updatedAt": 1},
]


def as_mongodb_seeds(filter):
    """The filter with its conjuncts (`$and` members, an `$or` of one member) at the top level
    and `$in` / `$all` of one value as the plain equality: what MongoDB reads the same way."""
    out, rest = {}, []

    def add(part):
        if not isinstance(part, dict):
            raise ValueError(part)
        for key, cond in part.items():
            if key == "$and" and isinstance(cond, list):
                for member in cond:
                    add(member)
            elif key == "$or" and isinstance(cond, list) and len(cond) == 1:
                add(cond[0])
            elif key.startswith("$") or key in out:
                rest.append({key: cond})
            elif isinstance(cond, dict) and any(k.startswith("$") for k in cond):
                # One equality operator as the plain value, the other operators beside it.
                others = dict(cond)
                for op in ("$eq", "$in", "$all"):
                    value = others.get(op)
                    if op not in others or (op != "$eq" and not (
                            isinstance(value, list) and len(value) == 1)):
                        continue
                    del others[op]
                    out[key] = value if op == "$eq" else value[0]
                    break
                if others:
                    rest.append({key: others})
            else:
                out[key] = cond

    try:
        add(filter)
    except ValueError:
        return filter
    if rest:
        out["$and"] = rest
    return out


def upsert(condition, data, new_id="usr-x9"):
    return lambda reg: reg.plan_upsert("User", condition, data, None, NOW, new_id,
                                       SYSTEM)["command"]


def upserting_update(condition, update):
    return lambda reg: reg.plan_update("User", condition, update, {"upsert": True}, NOW,
                                       SYSTEM)["command"]


CASES = [
    # An "$or" of the id and the email: the row either names is updated.
    ("or of keys, the email's row",
     upsert({"$or": [{"_id": "usr-x9"}, {"email": "u9@example.test"}]}, {"name": "OrKey"})),
    ("or of keys, the id's row",
     upsert({"$or": [{"_id": "usr-05"}, {"email": "nobody@example.test"}]}, {"name": "OrKey"})),
    ("or of keys naming two rows",
     upsert({"$or": [{"email": "u9@example.test"}, {"_id": "usr-05"}]}, {"name": "OrKey"})),
    # None: the new document takes nothing of the "$or", its id from the host.
    ("or of keys, no row",
     upsert({"$or": [{"_id": "usr-x9"}, {"email": "new@example.test"}]}, {"name": "OrKey"})),
    ("or of keys, no row, the new id taken",
     upsert({"$or": [{"_id": "usr-x9"}, {"email": "new@example.test"}]}, {"name": "OrKey"},
            new_id="usr-05")),
    ("or of keys by an upserting update",
     upserting_update({"$or": [{"_id": "usr-x9"}, {"email": "u9@example.test"}]},
                      {"$set": {"name": "OrKey"}, "$setOnInsert": {"_id": "usr-x9"}})),
    ("or of a key and another field",
     upsert({"$or": [{"name": "Five"}, {"email": "new@example.test"}]}, {"email": "f@x"})),
    # An "$or" of one member is that member.
    ("or of one key, its row", upsert({"$or": [{"email": "u9@example.test"}]}, {"name": "One"})),
    ("or of one key, no row", upsert({"$or": [{"email": "new@example.test"}]}, {"name": "One"})),
    # `$eq` is an equality.
    ("eq beside the id, no row",
     upsert({"_id": "usr-x7", "name": {"$eq": "Seven"}}, {"email": "u7@example.test"})),
    ("eq beside the id, its row",
     upsert({"_id": "usr-09", "name": {"$eq": "Nine"}}, {"email": "n9@example.test"})),
    ("eq beside the id, the id's row holds another value",
     upsert({"_id": "usr-09", "name": {"$eq": "Other"}}, {"email": "n9@example.test"})),
    ("eq on the email, its row", upsert({"email": {"$eq": "u5@example.test"}}, {"name": "Eq"})),
    # `$in` and `$all` of one value are equalities too, alone, beside other operators, inside
    # "$and" and inside an "$or" of one member.
    ("in and all of one value, no row",
     upsert({"_id": {"$in": ["usr-x6"]}, "name": {"$all": ["Six"]}}, {"email": "u6@x"})),
    ("in of one value, its row", upsert({"_id": {"$in": ["usr-09"]}}, {"name": "In"})),
    ("in of one value on the email, its row",
     upsert({"email": {"$in": ["u9@example.test"]}}, {"name": "In"})),
    ("in beside a comparison, no row",
     upsert({"_id": {"$in": ["usr-x4"], "$gt": "usr"}, "name": {"$all": ["Four"], "$ne": "x"}},
            {"email": "u4@x"})),
    ("in and all inside and and a one-member or",
     upsert({"_id": {"$in": ["usr-x3"]},
             "$and": [{"$or": [{"name": {"$all": ["Three"]}}]}, {"email": {"$eq": "u3@x"}}]},
            {"email": "u3@x"})),
    ("all of one value, the id's row holds another value",
     upsert({"_id": "usr-05", "name": {"$all": ["Other"]}}, {"email": "z@x"})),
]


def load(engine):
    engine.create(USER)
    engine.insert("users", USERS)
    db = new_db()
    db["users"].insert_many(copy.deepcopy(USERS))
    db["users"].create_index("email", unique=True)
    return db


@pytest.mark.parametrize("name, make", [pytest.param(*c, id=c[0]) for c in CASES])
def test_upsert_by_its_whole_filter_gives_mongodb_answer(engine, name, make):
    reg = make_registry([USER])
    db = load(engine)
    cmd = make(reg)
    before = engine.dump("users")

    returned = mongo_write(db, {**cmd, "filter": as_mongodb_seeds(cmd["filter"])})
    if returned == DUPLICATE:
        with pytest.raises(Exception) as e:
            sql_write(engine, reg, cmd)
        assert "uplicate" in str(e.value) or "UNIQUE" in str(e.value), e.value
        assert engine.dump("users") == before
        return
    got = sql_write(engine, reg, cmd)
    assert table_of(engine.dump("users")) == table_of(db["users"].find())
    assert [canon(d) for d in got] == [canon(d) for d in returned]


TICKET_COUNT = {"name": "Counter", "collection": "counters", "idPrefix": "t", "timestamps": False,
                "fields": {"n": "int", "s": "string"}}


@pytest.mark.parametrize("condition, stored", [
    ({"_id": "t1", "n": {"$eq": 1}}, []),
    ({"_id": "t1", "n": {"$eq": 1}}, [{"_id": "t1", "n": 1, "s": "old"}]),
    ({"_id": "t1", "n": 1}, []),
], ids=["eq, no row", "eq, its row", "plain equality, no row"])
def test_eq_is_the_equality_it_is(engine, condition, stored):
    reg = make_registry([TICKET_COUNT])
    engine.create(TICKET_COUNT)
    engine.insert("counters", stored)
    db = new_db()
    if stored:
        db["counters"].insert_many(copy.deepcopy(stored))
    cmd = reg.plan_upsert("Counter", condition, {"s": "x"}, None, NOW, "t9", SYSTEM)["command"]
    returned = mongo_write(db, {**cmd, "filter": as_mongodb_seeds(cmd["filter"])})
    got = sql_write(engine, reg, cmd)
    assert table_of(engine.dump("counters")) == table_of(db["counters"].find()) == \
        [{"_id": "t1", "n": 1, "s": "x"}]
    assert [canon(d) for d in got] == [canon(d) for d in returned]


@pytest.mark.parametrize("stored", [[], [{"_id": "t1", "n": 2}]], ids=["no row", "its row"])
def test_upsert_of_no_data_makes_sure_the_row_exists(engine, stored):
    reg = make_registry([TICKET_COUNT])
    engine.create(TICKET_COUNT)
    engine.insert("counters", stored)
    db = new_db()
    if stored:
        db["counters"].insert_many(copy.deepcopy(stored))
    cmd = reg.plan_upsert("Counter", {"_id": "t1"}, {}, None, NOW, "t9", SYSTEM)["command"]
    returned = mongo_write(db, cmd)
    assert [canon(d) for d in sql_write(engine, reg, cmd)] == [canon(d) for d in returned]
    assert table_of(engine.dump("counters")) == table_of(db["counters"].find())


# ---- a nested mutation on a model with a unique key ----------------------------------------

ATTENDEE = {
    "name": "Attendee",
    "collection": "attendees",
    "idPrefix": "att",
    "fields": {"name": "string", "email": "string"},
    "indexes": [{"keys": {"email": 1}, "options": {"unique": True}}],
    "relations": {"tickets": {"model": "Ticket", "foreignField": "attendeeId"}},
}
TICKET = {
    "name": "Ticket",
    "collection": "tickets",
    "idPrefix": "tkt",
    "fields": {"attendeeId": "string", "seat": "string"},
}
ATTENDEES = [
    {"_id": "att-1", "name": "Ann", "email": "ann@example.org", "createdAt": 1, "updatedAt": 1},
    {"_id": "att-2", "name": "Bo", "email": "bo@example.org", "createdAt": 1, "updatedAt": 1},
]
ORGANISER = {"role": "organiser", "userId": "o1"}


def order(email, ids):
    return lambda reg, ctx: reg.plan_mutation(
        "Attendee", {"name": "Carol", "email": email,
                     "tickets": [{"seat": "A1"}, {"seat": "A2"}]}, NOW, ids, ctx)


MUTATIONS = [
    ("a new attendee", order("carol@example.org", ["att-3", "tkt-1", "tkt-2"])),
    ("an attendee of that email", order("ann@example.org", ["att-3", "tkt-1", "tkt-2"])),
    # The email's row is updated; the host's new id, another row's, is not used.
    ("an attendee of that email, the new id taken",
     order("ann@example.org", ["att-2", "tkt-1", "tkt-2"])),
    # A new attendee whose id is another row's: MongoDB refuses it as a duplicate key.
    ("a new attendee, the new id taken", order("carol@example.org", ["att-2", "tkt-1", "tkt-2"])),
]


def run_steps(plan, run):
    """Runs a mutation's steps in order, each step's `_id` filled into the later ones; the ids
    the steps wrote."""
    ids = []
    for n, step in enumerate(plan["steps"]):
        cmd = step["command"]
        for k, done in enumerate(ids):
            cmd = fill(cmd, "{{step.%d._id}}" % k, done)
        ids.append(run(cmd))
        assert ids[-1] is not None, f"step {n} wrote no document"
    return ids


def mongo_step(db):
    def run(cmd):
        if cmd["kind"] == "findOneAndUpdate":
            cmd = {**cmd, "filter": as_mongodb_seeds(cmd["filter"])}
        out = mongo_write(db, cmd)
        if out == DUPLICATE:
            raise RuntimeError(DUPLICATE)
        return out[0]["_id"] if out else cmd["doc"]["_id"]
    return run


def sql_step(engine, reg):
    def run(cmd):
        docs = sql_write(engine, reg, cmd)
        return docs[0]["_id"] if docs else cmd["doc"]["_id"]
    return run


@pytest.mark.parametrize("ctx", [SYSTEM, ORGANISER], ids=["host", "caller"])
@pytest.mark.parametrize("name, plan_of", [pytest.param(*c, id=c[0]) for c in MUTATIONS])
def test_nested_mutation_keyed_by_a_unique_email_gives_mongodb_answer(engine, name, plan_of, ctx):
    reg = make_registry([ATTENDEE, TICKET])
    engine.create(ATTENDEE, TICKET)
    engine.insert("attendees", ATTENDEES)
    db = new_db()
    db["attendees"].insert_many(copy.deepcopy(ATTENDEES))
    db["attendees"].create_index("email", unique=True)
    plan = plan_of(reg, ctx)
    assert plan["steps"][0]["command"]["kind"] == "findOneAndUpdate"

    try:
        expected = run_steps(plan, mongo_step(db))
    except RuntimeError:
        expected = DUPLICATE
    if expected == DUPLICATE:
        with pytest.raises(Exception) as e:
            run_steps(plan, sql_step(engine, reg))
        assert "uplicate" in str(e.value) or "UNIQUE" in str(e.value), e.value
        assert table_of(engine.dump("attendees")) == table_of(ATTENDEES)
        assert engine.dump("tickets") == []
        return
    assert run_steps(plan, sql_step(engine, reg)) == expected
    for collection in ("attendees", "tickets"):
        assert table_of(engine.dump(collection)) == table_of(db[collection].find())


SEQ = {"name": "Seq", "collection": "seqs", "timestamps": False,
       "fields": {"_id": {"type": "int", "strategy": "autoincrement"}, "email": "string",
                  "name": "string"},
       "indexes": [{"keys": {"email": 1}, "options": {"unique": True}}]}


def test_upsert_by_an_or_takes_a_database_assigned_id(engine):
    # The filter chooses no row: the new one takes the next id the database assigns, and the
    # next upsert by the same "$or" finds it.
    reg = make_registry([SEQ])
    engine.create(SEQ)
    cmd = {"kind": "findOneAndUpdate", "collection": "seqs", "source": "default",
           "namespace": None, "filter": {"$or": [{"email": "n@x"}, {"name": "N"}]},
           "update": {"$set": {"email": "n@x", "name": "N"}},
           "options": {"upsert": True, "returnDocument": "after"}}
    (first,) = sql_write(engine, reg, cmd)
    assert isinstance(first["_id"], int) and first["name"] == "N"
    again = {**cmd, "update": {"$set": {"name": "N2"}}}
    assert sql_write(engine, reg, again) == [{**first, "name": "N2"}]
    assert [{k: v for k, v in d.items() if k != "_id"} for d in engine.dump("seqs")] == [
        {"email": "n@x", "name": "N2"}]
