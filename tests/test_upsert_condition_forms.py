"""An upsert's condition read alike by every check.

MongoDB reads a one-branch `$or` as its branch and an `$in` repeating one value as that equality,
when it matches and when it builds the document an upsert inserts. The check of the fields a
condition gives a value to, the insert grants' check of the new document and the merge of the
caller's row restriction (which MongoDB refuses to see fixing a path twice) read those forms the
same way. Run on mongomock, given the filter as MongoDB reads it (mongomock seeds a new document
from plain equalities only), and through dialect_translate on SQLite."""

import copy

import pytest

from differential import make_registry
from engines import open_engine
from write_support import new_db, rbac_doc_denied, refusal, run

EMP = {
    "name": "Emp",
    "collection": "emps",
    "idPrefix": "e",
    "timestamps": False,
    "fields": {"name": "string", "dept": "string",
               "salary": {"type": "int", "write": ["hr"]}},
}
POLICY = {"mode": "overlay", "grants": [
    {"role": "sales", "model": "Emp", "actions": ["read", "insert", "update"],
     "condition": {"dept": "sales"}},
    # Updates anywhere, inserts into sales only.
    {"role": "filer", "model": "Emp", "actions": ["read", "update"]},
    {"role": "filer", "model": "Emp", "actions": ["insert"], "condition": {"dept": "sales"}},
    {"role": "staff", "model": "Emp", "actions": ["read", "insert", "update"]},
]}
SALES = {"role": "sales", "userId": "u-sales"}
FILER = {"role": "filer", "userId": "u-filer"}
STAFF = {"role": "staff", "userId": "u-staff"}
STORED = [{"_id": "e1", "name": "Ann", "dept": "sales"}]


def registry():
    return make_registry([EMP], POLICY)


def seed_refused(field):
    return (f'ERR_PERMISSION:upsert 的条件为字段 "{field}" 给出了值：'
            "未匹配时新建的文档会写入它，而调用方无权写入该字段")


def as_mongodb_reads(filter):
    """The filter with the forms MongoDB reads as equalities written plainly, for mongomock."""
    if isinstance(filter, list):
        return [as_mongodb_reads(f) for f in filter]
    if not isinstance(filter, dict):
        return filter
    out = {}
    for key, value in filter.items():
        if key == "$or" and len(value) == 1:
            out.update(as_mongodb_reads(value[0]))
        elif isinstance(value, dict) and list(value) == ["$in"] and len(set(map(repr,
                                                                                 value["$in"]))) == 1:
            out[key] = value["$in"][0]
        else:
            out[key] = as_mongodb_reads(value)
    return out


class Mongo:
    def __init__(self, reg):
        self.reg = reg
        self.db = new_db()
        self.db.emps.insert_many(copy.deepcopy(STORED))

    def run(self, cmd):
        run(self.db, {**cmd, "filter": as_mongodb_reads(cmd["filter"])})

    def rows(self):
        return sorted(self.db.emps.find(), key=lambda d: d["_id"])


class Sqlite:
    def __init__(self, reg):
        self.reg = reg
        self.engine = open_engine("sqlite")
        self.engine.create(EMP)
        self.engine.insert("emps", STORED)

    def run(self, cmd):
        self.engine.run_command(self.reg, cmd)

    def rows(self):
        return self.engine.dump("emps")


@pytest.fixture(params=["mongo", "sqlite"])
def store(request):
    reg = registry()
    if request.param == "mongo":
        yield Mongo(reg)
        return
    store = Sqlite(reg)
    try:
        yield store
    finally:
        store.engine.close()


def by_upsert(reg, condition, ctx):
    return reg.plan_upsert("Emp", condition, {}, None, 0, "e9", ctx)["command"]


def by_upserting_update(reg, condition, ctx):
    data = {"$setOnInsert": {"_id": "e9"}}
    return reg.plan_update("Emp", condition, data, {"upsert": True}, 0, ctx)["command"]


ROADS = [by_upsert, by_upserting_update]


def road_id(road):
    return road.__name__.removeprefix("by_")


def one_branch(field, value):
    return {"$or": [{field: value}]}


def repeated_in(field, value):
    return {field: {"$in": [value, value]}}


FORMS = [one_branch, repeated_in]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("road", ROADS, ids=road_id)
def test_a_seeded_field_the_caller_may_not_write_is_refused_in_either_form(road, form):
    condition = {"name": "Cy", **form("salary", 5)}
    assert refusal(road, registry(), condition, STAFF) == seed_refused("salary")


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("road", ROADS, ids=road_id)
def test_the_insert_grants_judge_the_document_either_form_seeds(store, road, form):
    reg = store.reg
    assert refusal(road, reg, {"name": "Cy", **form("dept", "ops")}, FILER) == rbac_doc_denied(
        "Emp", "insert")
    store.run(road(reg, {"name": "Cy", **form("dept", "sales")}, FILER))
    assert store.rows() == [*STORED, {"_id": "e9", "name": "Cy", "dept": "sales"}]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("road", ROADS, ids=road_id)
def test_the_row_restriction_is_not_fixed_twice_by_either_form(store, road, form):
    reg = store.reg
    cmd = road(reg, {"name": "Cy", **form("dept", "sales")}, SALES)
    # The grant's equality repeats the caller's: the filter fixes the field once.
    assert "$and" not in cmd["filter"]
    store.run(cmd)
    assert store.rows() == [*STORED, {"_id": "e9", "name": "Cy", "dept": "sales"}]
    # Another value: no document takes both, and none the grant admits.
    assert refusal(road, reg, {"name": "Cy", **form("dept", "ops")}, SALES) == rbac_doc_denied(
        "Emp", "insert")


def test_an_id_repeated_in_an_in_is_the_id_of_the_new_document(store):
    cmd = store.reg.plan_update("Emp", {"_id": {"$in": ["e3", "e3"]}}, {"$set": {"name": "Cy"}},
                                {"upsert": True}, 0, STAFF)["command"]
    assert cmd["filter"] == {"_id": "e3"}
    store.run(cmd)
    assert store.rows() == [*STORED, {"_id": "e3", "name": "Cy"}]
