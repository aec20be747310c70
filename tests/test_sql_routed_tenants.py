"""A plan routed to another tenant (`route_override` with a namespace) reads that tenant's related
rows too, on SQLite (attached databases), PostgreSQL (schemas) and MariaDB (databases), as it does
on MongoDB, where the routed plan runs in the tenant's database.

Both tenants hold the same invoices (same ids, same numbers, same keys); only their customers,
regions and lines differ. So a read that moved only the root table would give the home tenant's
answer, and every case checks first that the two tenants' answers differ. The models are declared
once without a namespace and once in a namespace of their own; the tenant's copy lives in a third
one. A related model declared in another namespace than the root's keeps it."""

import copy
import uuid

import pytest

from differential import (Shape, canon, finish_read, key_of, make_registry, mongo_command,
                          normal_doc, reference_command, run_plan, same_docs, sort_spec,
                          sql_command, SqlRun)
from engines import shared_engine
from pipeline_support import new_db
from write_support import REL_IDS, fill, run as run_mongo

INTERNAL = {"internal": True}
SOURCE = "ledger"

INVOICES = [
    {"_id": "i1", "number": "N-1", "customerId": "c1", "currencyId": "EUR"},
    {"_id": "i2", "number": "N-2", "customerId": "c2", "currencyId": "EUR"},
    {"_id": "i3", "number": "N-3", "customerId": "c1", "currencyId": "EUR"},
]
# Each tenant's related rows, under the same ids.
HOME = {
    "customers": [{"_id": "c1", "name": "Ann", "regionId": "r1"},
                  {"_id": "c2", "name": "Cy", "regionId": "r2"}],
    "regions": [{"_id": "r1", "label": "north"}, {"_id": "r2", "label": "south"}],
    "lines": [{"_id": "l1", "invoiceId": "i1", "amount": 10},
              {"_id": "l2", "invoiceId": "i2", "amount": 3},
              {"_id": "l3", "invoiceId": "i2", "amount": 4}],
}
TENANT = {
    "customers": [{"_id": "c1", "name": "Bea", "regionId": "r2"},
                  {"_id": "c2", "name": "Ann", "regionId": "r1"}],
    "regions": [{"_id": "r1", "label": "east"}, {"_id": "r2", "label": "north"}],
    "lines": [{"_id": "l1", "invoiceId": "i1", "amount": 5},
              {"_id": "l2", "invoiceId": "i1", "amount": 7},
              {"_id": "l3", "invoiceId": "i3", "amount": 9}],
}
CURRENCY = [{"_id": "EUR", "label": "Euro"}]
# A tenant copy of the currencies that a routed read must not take.
TENANT_CURRENCY = [{"_id": "EUR", "label": "tenant Euro"}]

TENANT_MODELS = ("Invoice", "Customer", "Region", "Line")


def unique(name):
    # Namespaces are server-wide: each database of this module gets names of its own.
    return f"{name}_{uuid.uuid4().hex[:6]}"


class Tenants:
    """The models declared in `home` (None: no namespace), the tenant namespace `away`, and the
    namespace the currencies are declared in (another one than the root's either way)."""

    def __init__(self, declared):
        self.home = unique("rt_home") if declared else None
        self.away = unique("rt_away")
        self.shared = None if declared else unique("rt_shared")
        self.models = [self._model(d) for d in (
            {"name": "Invoice", "collection": "invoices",
             "fields": {"number": "string", "customerId": "string", "currencyId": "string"},
             "relations": {
                 "customer": {"model": "Customer", "type": "one", "localField": "customerId",
                              "foreignField": "_id"},
                 "lines": {"model": "Line", "foreignField": "invoiceId"},
                 "currency": {"model": "Currency", "type": "one", "localField": "currencyId",
                              "foreignField": "_id"}},
             "computes": {"lineCount": {"type": "int", "agg": {"$count": "lines"}},
                          "total": {"type": "number", "agg": {"$sum": "lines.amount"}}}},
            {"name": "Customer", "collection": "customers",
             "fields": {"name": "string", "regionId": "string"},
             "relations": {"region": {"model": "Region", "type": "one", "localField": "regionId",
                                      "foreignField": "_id"}}},
            {"name": "Region", "collection": "regions", "fields": {"label": "string"}},
            {"name": "Line", "collection": "lines",
             "fields": {"invoiceId": "string", "amount": "number"}},
            {"name": "Currency", "collection": "currencies", "fields": {"label": "string"}},
        )]
        self.reg = make_registry(self.models)
        self.route = {"source": SOURCE, "namespace": self.away}

    def _model(self, d):
        ns = self.shared if d["name"] == "Currency" else self.home
        return {**d, "datasource": SOURCE, "timestamps": False,
                **({"namespace": ns} if ns else {})}

    def rows(self, namespace):
        """The collections of one tenant, by name."""
        related = HOME if namespace == self.home else TENANT
        return {"invoices": INVOICES, **related}

    def fill(self, engine):
        """Both tenants' tables on the engine, the currencies in their own namespace and a tenant
        copy of them; one MongoDB database per tenant, by namespace."""
        dbs = {}
        for ns in (self.home, self.away):
            db = dbs[ns] = new_db()
            for d in self.models:
                if d["name"] in TENANT_MODELS:
                    engine.create({**d, "namespace": ns})
            for collection, docs in self.rows(ns).items():
                engine.insert(collection, docs, namespace=ns)
                db[collection].insert_many(copy.deepcopy(docs))
        currency = next(d for d in self.models if d["name"] == "Currency")
        engine.create(currency)
        engine.insert("currencies", CURRENCY, namespace=self.shared)
        engine.create({**currency, "namespace": self.away})
        engine.insert("currencies", TENANT_CURRENCY, namespace=self.away)
        dbs[self.away]["currencies"].insert_many(copy.deepcopy(TENANT_CURRENCY))
        return dbs


def tenants_on(engine_name, declared):
    def fill(engine):
        t = Tenants(declared)
        return t, t.fill(engine)

    engine, (t, dbs) = shared_engine(engine_name, ("routed tenants", declared), fill)
    return engine, t, dbs


def answers(engine, t, dbs, gql, params, route):
    """The read's documents on MongoDB (in the database of the commands' namespace) and on the
    engine, as the caller gets them; and the statements the engine ran."""
    plan = t.reg.plan_query(gql, params, INTERNAL, route_override=route)
    trace = SqlRun()
    expected = run_plan(lambda c: mongo_command(dbs[c["namespace"]], reference_command(c)),
                        t.reg, plan)
    actual = run_plan(lambda c: sql_command(engine, t.reg, c, trace), t.reg, plan)
    shape = Shape(t.models)
    keys = sort_spec(plan["commands"][-1], plan)

    def normal(docs):
        return [normal_doc(d, "Invoice", shape, False)
                for d in finish_read(t.reg, plan, docs, INTERNAL)]

    return normal(expected), normal(actual), keys, trace


READS = [
    pytest.param("Invoice { number customer { name } }", {}, id="join"),
    pytest.param("Invoice { number customer { name region { label } } }", {}, id="nested join"),
    pytest.param("Invoice { number lines(sort: $s, limit: $l) { amount } }",
                 {"s": {"amount": -1}, "l": 1}, id="paged relation"),
    pytest.param("Invoice { number lineCount total }", {}, id="aggregate computed columns"),
    pytest.param("Invoice(sort: $s, limit: $l) { number customer { name } }",
                 {"s": {"customer.name": 1, "number": 1}, "l": 2}, id="sort by a related field"),
    pytest.param("Invoice(condition: $c) { number }", {"c": {"customer": {"name": "Ann"}}},
                 id="relation condition"),
    pytest.param("Invoice(condition: $c) { number }", {"c": {"lines": {"$count": {"$gte": 2}}}},
                 id="relation count predicate"),
    pytest.param("Invoice(condition: $c) { number }",
                 {"c": {"customer": {"$filter": {"region.label": "east"}, "$exists": True}}},
                 id="nested relation predicate"),
    pytest.param("Invoice(condition: $c) { number }",
                 {"c": {"$not": {"lines": {"amount": {"$gt": 6}}}}}, id="negated predicate"),
    pytest.param("Invoice(group: $g) { customer.name n }",
                 {"g": {"by": ["customer.name"], "agg": {"n": {"$count": "*"}}}},
                 id="group key across a relation"),
]


@pytest.mark.parametrize("declared", [False, True], ids=["undeclared ns", "declared ns"])
@pytest.mark.parametrize("gql,params", READS)
def test_routed_read_takes_the_tenants_related_rows(engine_name, declared, gql, params):
    engine, t, dbs = tenants_on(engine_name, declared)
    home, _, _, _ = answers(engine, t, dbs, gql, params, None)
    for route in (None, t.route):
        expected, actual, keys, trace = answers(engine, t, dbs, gql, params, route)
        assert same_docs(expected, actual, keys), (
            f"route {route}\nreference: {expected}\n{engine.name}: {actual}\n{trace.show()}")
    # The tenants' related rows decide the answer: a read that routed only the root would give
    # the home tenant's.
    assert not same_docs(home, expected, keys), home


@pytest.mark.parametrize("declared", [False, True], ids=["undeclared ns", "declared ns"])
def test_related_model_declared_elsewhere_keeps_its_namespace(engine_name, declared):
    engine, t, dbs = tenants_on(engine_name, declared)
    plan = t.reg.plan_query("Invoice { number customer { name } currency { label } }", {},
                            INTERNAL, route_override=t.route)
    docs = finish_read(t.reg, plan, run_plan(lambda c: engine.read(t.reg, c), t.reg, plan),
                       INTERNAL)
    assert sorted((d["_id"], d["customer"]["name"], d["currency"]["label"]) for d in docs) == [
        ("i1", "Bea", "Euro"), ("i2", "Ann", "Euro"), ("i3", "Bea", "Euro")]


WRITES = [
    pytest.param(lambda reg, cond, route: reg.plan_remove(
        "Invoice", cond, INTERNAL, route_override=route)["deleteCommand"], id="remove"),
    pytest.param(lambda reg, cond, route: reg.plan_update_many(
        "Invoice", cond, {"number": "X"}, 5, INTERNAL, route_override=route)["command"],
        id="update_many"),
]


@pytest.mark.parametrize("declared", [False, True], ids=["undeclared ns", "declared ns"])
@pytest.mark.parametrize("plan_write", WRITES)
@pytest.mark.parametrize("condition", [
    {"customer": {"name": "Ann"}},
    {"customer": {"$filter": {"region.label": "east"}, "$exists": True}},
], ids=["relation condition", "nested relation condition"])
def test_routed_write_by_relation_condition_selects_the_tenants_rows(
        engine, declared, plan_write, condition):
    t = Tenants(declared)
    dbs = t.fill(engine)
    cmd = plan_write(t.reg, condition, t.route)
    assert cmd["preCommand"]["namespace"] == t.away

    # MongoDB: the pre-command's ids, then the write, in the tenant's database.
    db = dbs[t.away]
    ids = [d["_id"] for d in mongo_command(db, cmd["preCommand"])]
    write = fill({k: v for k, v in cmd.items() if k != "preCommand"}, REL_IDS, ids)
    if write["kind"] == "deleteMany":
        db["invoices"].delete_many(write["filter"])
    else:
        db["invoices"].update_many(write["filter"], write["update"])

    sql_ids = [d["_id"] for d in engine.read(t.reg, cmd["preCommand"])]
    assert sorted(sql_ids) == sorted(ids)
    sql_write = fill({k: v for k, v in cmd.items() if k != "preCommand"}, REL_IDS, sql_ids)
    for stmt in engine.translate(t.reg, sql_write)["stmts"]:
        engine.execute(stmt)

    def table(docs):
        return sorted(map(key_of, (canon(d) for d in docs)))

    assert table(engine.dump("invoices", t.away)) == table(db["invoices"].find())
    assert table(engine.dump("invoices", t.home)) == table(INVOICES)
    # The home tenant's customers would have selected other invoices.
    assert sorted(ids) != sorted(d["_id"] for d in mongo_command(dbs[t.home], cmd["preCommand"]))


@pytest.mark.parametrize("root_ns,command_ns,related_source,related_ns,table", [
    (None, "t2", SOURCE, None, '"t2"."rates"'),
    ("home", "t2", SOURCE, "home", '"t2"."rates"'),
    ("home", "t2", SOURCE, None, '"rates"'),
    (None, "t2", SOURCE, "fx", '"fx"."rates"'),
    # A model on another source is not the tenant's table (plans join no such relation; a
    # hand-written command keeps what the model declares).
    (None, "t2", "rates_db", None, '"rates"'),
    ("home", "t2", "rates_db", "home", '"home"."rates"'),
    # The empty namespace routes to the unqualified tables; null routes nowhere.
    ("home", "", SOURCE, "home", '"rates"'),
    ("home", None, SOURCE, "home", '"home"."rates"'),
    (None, None, SOURCE, None, '"rates"'),
])
def test_which_related_tables_follow_the_route(root_ns, command_ns, related_source, related_ns,
                                               table):
    def located(d, source, ns):
        return {**d, "datasource": source, "timestamps": False, **({"namespace": ns} if ns else {})}

    reg = make_registry([
        located({"name": "Invoice", "collection": "invoices", "fields": {"rateId": "string"},
                 "relations": {"rate": {"model": "Rate", "type": "one", "localField": "rateId",
                                        "foreignField": "_id"}}}, SOURCE, root_ns),
        located({"name": "Rate", "collection": "rates", "fields": {"v": "number"}},
                related_source, related_ns),
    ])
    cmd = {"kind": "aggregate", "collection": "invoices", "source": SOURCE,
           "namespace": command_ns, "pipeline": [{"$lookup": {"from": "rates", "as": "rate",
                                                              "localField": "rateId",
                                                              "foreignField": "_id"}}]}
    (stmt,) = reg.dialect_translate("sqlite", cmd)["stmts"]
    assert f" LEFT JOIN {table} r0 " in stmt["text"], stmt["text"]


def run_remove(reg, plan, run):
    """A host's remove road: the pre-command's ids, the find, the archive insert planned with the
    find's own location (that second call knows nothing of the remove's route), the delete. The
    archive command it ran."""
    find, delete = plan["findCommand"], dict(plan["deleteCommand"])
    pre = delete.pop("preCommand", None)
    if pre is not None:
        ids = [d["_id"] for d in run(pre)]
        find, delete = fill(find, REL_IDS, ids), fill(delete, REL_IDS, ids)
    route = {"source": find["source"], "namespace": find["namespace"]}
    archive = reg.plan_archive_docs("Invoice", run(find), 7, route_override=route)["command"]
    run(archive)
    run(delete)
    return archive


@pytest.mark.parametrize("declared", [False, True], ids=["undeclared ns", "declared ns"])
@pytest.mark.parametrize("condition,gone", [
    ({"number": {"$in": ["N-1", "N-3"]}}, ["i1", "i3"]),
    # The tenant's customer Ann holds i2; the home tenant's holds i1 and i3.
    ({"customer": {"name": "Ann"}}, ["i2"]),
], ids=["plain condition", "relation condition"])
def test_routed_remove_archives_in_the_tenant(engine, declared, condition, gone):
    t = Tenants(declared)
    dbs = t.fill(engine)
    plan = t.reg.plan_remove("Invoice", condition, INTERNAL, route_override=t.route)
    assert plan["archiveCollection"] == "invoices_deleted"
    for run in (lambda c: run_mongo(dbs[c["namespace"]], c),
                lambda c: engine.run_command(t.reg, c)):
        archive = run_remove(t.reg, plan, run)
        assert (archive["source"], archive["namespace"]) == (SOURCE, t.away)

    def rows(docs):
        return sorted((d["_id"], d.get("deletedAt")) for d in docs)

    remaining = [(i, None) for i in sorted({"i1", "i2", "i3"} - set(gone))]
    for ns, archived, kept in ((t.away, [(i, 7) for i in gone], remaining),
                               (t.home, [], [(d["_id"], None) for d in INVOICES])):
        assert rows(engine.dump("invoices_deleted", ns)) == archived, ns
        assert rows(dbs[ns]["invoices_deleted"].find()) == archived, ns
        assert rows(engine.dump("invoices", ns)) == kept, ns
        assert rows(dbs[ns]["invoices"].find()) == kept, ns
