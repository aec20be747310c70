"""The differential harness: one read, run on the MongoDB reference (mongomock, with the lookup
runner of pipeline_support) and on a SQL engine through dialect_translate and restore_rows, must
give the same documents.

A case is one row: a name, the query and, when the shared corpus models and documents do not fit,
its own models and documents. The query is a command document (`find`, `findOne`,
`countDocuments`, `aggregate`), a GQL text planned with `plan_query` (its params and ctx in the
case; modes find, two_phase and aggregate alike), or a callable taking the registry and returning
a command or a plan (`lambda reg: reg.plan_count("Author", {...}, None)`).

    case("gt on int", find("authors", {"age": {"$gt": 30}}))
    case("page", "Author(sort: $s, limit: $l) { name }", params={"s": {"age": 1}, "l": 2})
    case("regex options", find(...), expect="refused")
    case("dotted number", find(...), xfail={"postgresql": "dotted paths compare as text"})

Outcomes:
- same answer: passes. Documents are compared in order where the command sorts (top-level
  `$sort`, or a two-phase plan's sort): documents tied on every sort key may come in any order;
  otherwise as a multiset. countDocuments compares counts; findOne must give at most one
  document, one the reference's find with the same filter holds (or none when it holds none).
- the translation refuses (RuntimeError from dialect_translate, or a non-empty `unsupported`):
  REFUSED. A case expecting it says `expect="refused"` (optionally `message=` a part of the
  refusal); any other case fails on it, with the refusal shown. `expect` may also map engine
  names to their outcome (`expect={"sqlite": "refused"}`: the others give the same answer).
- another answer or a server error: fails, with both answers and the statements shown.
`after_load(engine)` changes the engine's tables after they are filled (rows as another program
writes them, say); the reference keeps the documents as given. `fns` maps fn_refs to the
callbacks of synchronous columns (set on the case's registry).
`reference_ids` stands in for the reference where mongomock answers unlike MongoDB (it matches
true for 1 and 1 for true): the ids of the documents MongoDB selects.
`xfail` marks a case that fails today (strict: it fails the suite once it passes) for every engine
(a text) or per engine (a dict).

What the comparison treats as equal (each a difference that does not change what a host holds):
- 5 and 5.0: a number column hands back its own numeric type; booleans stay apart from numbers.
- related documents inside a relation array come in no fixed order (unless the case says
  `nested_order=True`).
Plans are compared as their caller gets them, after prepare_query and strip_query.
- mongomock leaves a `$project` key "a.b" flat where MongoDB nests it: the reference's top-level
  dotted keys are nested before comparing."""

import copy
import json
from dataclasses import dataclass

import pytest

import quillet_py
from pipeline_support import expand_dots, fill_ids, new_db, run_pipeline

PHASE1_IDS = "{{phase1.ids}}"


class Refused(Exception):
    """The translation refused the read with a message."""


@dataclass
class Case:
    name: str
    query: object
    models: list = None
    docs: dict = None
    params: dict = None
    ctx: dict = None
    rbac: dict = None
    expect: str = "same"
    message: str = None
    xfail: object = None
    nested_order: bool = False
    reference_ids: list = None
    after_load: object = None
    fns: dict = None


def case(name, query, **options):
    """A pytest parameter holding one Case, shown by its name."""
    return pytest.param(Case(name, query, **options), id=name)


def xfail_reason(c, engine_name):
    if c.xfail is None:
        return None
    if isinstance(c.xfail, str):
        return c.xfail
    return c.xfail.get(engine_name)


# ---- command documents --------------------------------------------------------------------------


def _loc(collection, namespace=None):
    return {"collection": collection, "source": "default", "namespace": namespace}


def find(collection, filter=None, projection=None, namespace=None):
    return {"kind": "find", **_loc(collection, namespace), "filter": filter or {},
            "projection": projection}


def find_one(collection, filter=None, projection=None, namespace=None):
    return {"kind": "findOne", **_loc(collection, namespace), "filter": filter or {},
            "projection": projection}


def count(collection, filter=None, namespace=None):
    return {"kind": "countDocuments", **_loc(collection, namespace), "filter": filter or {}}


def aggregate(collection, *stages, namespace=None):
    return {"kind": "aggregate", **_loc(collection, namespace), "pipeline": list(stages)}


# ---- setting up both databases ------------------------------------------------------------------


def make_registry(models, rbac=None, fns=None):
    reg = quillet_py.Registry()
    for d in models:
        reg.register(d)
    if rbac is not None:
        reg.set_rbac(rbac)
    for name, fn in (fns or {}).items():
        reg.set_fn(name, fn)
    return reg


def _definition(models, name):
    for d in models:
        if d["name"] == name:
            return d
    raise AssertionError(f"no model {name!r} among the case's models")


def load(engine, models, docs):
    """The reference database and the engine's tables, both holding `docs` (by model name)."""
    engine.create(*models)
    db = new_db()
    for name, items in (docs or {}).items():
        d = _definition(models, name)
        collection = d.get("collection") or d["name"]
        if items:
            db[collection].insert_many(copy.deepcopy(items))
            engine.insert(collection, items, namespace=d.get("namespace"))
    return db


def resolve(reg, c):
    """The case's query as a plan ({mode, commands, sort}) or a single command document."""
    q = c.query
    if callable(q):
        q = q(reg)
    elif isinstance(q, str):
        q = reg.plan_query(q, c.params or {}, c.ctx)
    return q


# ---- running --------------------------------------------------------------------------------------


def mongo_command(db, cmd):
    coll = db[cmd["collection"]]
    kind = cmd["kind"]
    if kind == "find":
        return list(coll.find(cmd.get("filter") or {}, cmd.get("projection")))
    if kind == "findOne":
        return coll.find_one(cmd.get("filter") or {}, cmd.get("projection"))
    if kind == "countDocuments":
        return coll.count_documents(cmd.get("filter") or {})
    if kind == "aggregate":
        return [expand_dots(d) for d in run_pipeline(db, cmd["collection"], cmd["pipeline"])]
    raise AssertionError(f"not a read command: {kind}")


def translate(engine, reg, cmd):
    try:
        out = reg.dialect_translate(engine.backend, cmd)
    except RuntimeError as e:
        raise Refused(str(e)) from None
    if out.get("unsupported"):
        raise Refused("unsupported: " + json.dumps(out["unsupported"], ensure_ascii=False))
    return out


class SqlRun:
    """The statements one read ran on an engine, for failure messages."""

    def __init__(self):
        self.stmts = []

    def show(self):
        return "\n".join(f"  {clip(s['text'], 800)}\n    params={clip(repr(s['params']), 300)}"
                         for s in self.stmts)


def clip(text, limit):
    return text if len(text) <= limit else text[:limit] + f"… ({len(text)} chars)"


def sql_command(engine, reg, cmd, trace):
    out = translate(engine, reg, cmd)
    trace.stmts.extend(out["stmts"])
    if cmd["kind"] == "countDocuments":
        (stmt,) = out["stmts"]
        rows = engine.execute(stmt)
        assert len(rows) == 1 and len(rows[0]) == 1, f"a count statement gave {rows!r}"
        return next(iter(rows[0].values()))
    docs = engine.run_translated(reg, out)
    return docs


def run_plan(run, reg, plan):
    """A plan's documents the way a host gets them: a two-phase plan's ids filled in, its order
    restored through the registry."""
    commands = plan["commands"]
    if plan["mode"] == "two_phase":
        phase1, phase2 = commands
        ids = [d["_id"] for d in run(phase1)]
        items = run({**phase2, "pipeline": fill_ids(phase2["pipeline"], ids)})
        return reg.restore_sort_order(items, ids, plan["sort"])["items"]
    (command,) = commands
    return run(command)


def is_plan(q):
    return isinstance(q, dict) and "mode" in q and "commands" in q


# ---- comparing ----------------------------------------------------------------------------------


def canon(value):
    """A JSON-comparable form: integral floats as ints, booleans tagged apart from numbers."""
    if isinstance(value, bool):
        return {"$bool": value}
    if isinstance(value, float) and value.is_integer() and abs(value) < 2**63:
        return int(value)
    if isinstance(value, list):
        return [canon(v) for v in value]
    if isinstance(value, dict):
        return {k: canon(v) for k, v in value.items()}
    return value


class Shape:
    """Which keys of a model's documents are relations, and to which model."""

    def __init__(self, models):
        self.relations = {}
        for d in models:
            self.relations[d["name"]] = {k: r.get("model")
                                         for k, r in (d.get("relations") or {}).items()}

    def model_of(self, models, collection):
        for d in models:
            if (d.get("collection") or d["name"]) == collection:
                return d["name"]
        return None


def normal_doc(doc, model, shape, nested_order):
    if not isinstance(doc, dict):
        return canon(doc)
    rels = shape.relations.get(model, {})
    out = {}
    for key, value in doc.items():
        if key in rels:
            target = rels[key]
            if isinstance(value, list):
                items = [normal_doc(v, target, shape, nested_order) for v in value]
                if not nested_order:
                    items.sort(key=key_of)
                out[key] = items
            else:
                out[key] = normal_doc(value, target, shape, nested_order)
            continue
        out[key] = canon(value)
    return out


def key_of(value):
    return json.dumps(value, sort_keys=True, ensure_ascii=False, default=str)


def sort_spec(cmd, plan):
    """The sort keys the answer is ordered by, or None when the read does not sort."""
    if plan is not None and plan["mode"] == "two_phase":
        s = (plan.get("sort") or {}).get("$sort")
        return list(s) if s else None
    if cmd["kind"] != "aggregate":
        return None
    spec = None
    for stage in cmd["pipeline"]:
        if "$sort" in stage:
            spec = list(stage["$sort"])
        if "$group" in stage and spec is not None:
            spec = None
    return spec or None


def path_value(doc, path):
    at = doc
    for part in path.split("."):
        if not isinstance(at, dict) or part not in at:
            return None
        at = at[part]
    return at


def runs(docs, keys):
    """Consecutive documents grouped by equal values of every sort key."""
    out = []
    for d in docs:
        k = key_of([path_value(d, p) for p in keys])
        if out and out[-1][0] == k:
            out[-1][1].append(key_of(d))
        else:
            out.append((k, [key_of(d)]))
    return [(k, sorted(ds)) for k, ds in out]


def same_docs(expected, actual, keys):
    if keys is None:
        return sorted(map(key_of, expected)) == sorted(map(key_of, actual))
    if not all(all(isinstance(d, dict) for d in ds) for ds in (expected, actual)):
        return list(map(key_of, expected)) == list(map(key_of, actual))
    return runs(expected, keys) == runs(actual, keys)


def show(docs):
    return json.dumps(docs, ensure_ascii=False, default=str, indent=None)


# ---- one case ------------------------------------------------------------------------------------


def finish_read(reg, plan, docs, ctx):
    """What the caller of a plan gets: prepare_query and strip_query with its postprocess."""
    post = plan.get("postprocess")
    if not post:
        return docs
    items = reg.prepare_query(post, docs, ctx)["items"]
    return reg.strip_query(post, items, ctx)["items"]


def reference_command(cmd):
    """The command as the reference runs it: mongomock slices by `$skip`/`$limit` and so takes
    only ints, where MongoDB also takes whole-number doubles such as 2.0."""
    if cmd["kind"] != "aggregate":
        return cmd
    stages = []
    for stage in cmd["pipeline"]:
        for op in ("$skip", "$limit"):
            arg = stage.get(op)
            if isinstance(arg, float) and arg.is_integer():
                stage = {**stage, op: int(arg)}
        stages.append(stage)
    return {**cmd, "pipeline": stages}


def as_mongodb_numbers(value):
    """mongomock sums integers exactly past the 64-bit range, where MongoDB, which holds no
    larger integer, gives the double nearest the sum."""
    if isinstance(value, int) and not isinstance(value, bool) and not -2**63 <= value < 2**63:
        return float(value)
    if isinstance(value, list):
        return [as_mongodb_numbers(v) for v in value]
    if isinstance(value, dict):
        return {k: as_mongodb_numbers(v) for k, v in value.items()}
    return value


def check(c, engine, db, reg, models):
    """Runs one case on the reference `db` and on `engine` (both already holding the case's
    documents); raises AssertionError on a difference."""
    q = resolve(reg, c)
    plan = q if is_plan(q) else None
    trace = SqlRun()

    def on_sql(cmd):
        return sql_command(engine, reg, cmd, trace)

    def on_mongo(cmd):
        return as_mongodb_numbers(mongo_command(db, reference_command(cmd)))

    expect = c.expect.get(engine.name, "same") if isinstance(c.expect, dict) else c.expect
    try:
        actual = run_plan(on_sql, reg, plan) if plan else on_sql(q)
    except Refused as r:
        if expect == "refused":
            assert str(r), "refused without a message"
            if c.message:
                assert c.message in str(r), f"refused with another message: {r}"
            return
        raise AssertionError(f"REFUSED on {engine.name}: {r}") from None
    except AssertionError:
        raise
    except Exception as e:  # the server's or the driver's error
        raise AssertionError(f"{engine.name} error {type(e).__name__}: {e}\n{trace.show()}") from None
    if expect == "refused":
        raise AssertionError(f"expected a refusal, {engine.name} answered {show(actual)}\n"
                             f"{trace.show()}")

    if c.reference_ids is not None:
        # Where mongomock answers unlike MongoDB (it takes true for 1 and 1 for true), the case
        # names the documents MongoDB selects.
        got = sorted(d.get("_id") for d in actual)
        assert got == sorted(c.reference_ids), \
            f"MongoDB selects {sorted(c.reference_ids)}, {engine.name} {got}\n{trace.show()}"
        return
    expected = run_plan(on_mongo, reg, plan) if plan else on_mongo(q)
    if plan:
        actual = finish_read(reg, plan, actual, c.ctx)
        expected = finish_read(reg, plan, expected, c.ctx)
    cmd = plan["commands"][-1] if plan else q
    shape = Shape(models)
    model = shape.model_of(models, cmd["collection"])
    where = f"\nstatements on {engine.name}:\n{trace.show()}"

    if cmd["kind"] == "countDocuments":
        assert actual == expected, f"count: reference {expected}, {engine.name} {actual}{where}"
        return
    if cmd["kind"] == "findOne":
        assert len(actual) <= 1, f"findOne gave {len(actual)} documents{where}"
        if expected is None:
            assert actual == [], f"reference finds none, {engine.name} {show(actual)}{where}"
            return
        assert actual, f"reference finds {show(expected)}, {engine.name} none{where}"
        pool = [normal_doc(d, model, shape, c.nested_order)
                for d in mongo_command(db, {**cmd, "kind": "find"})]
        got = normal_doc(actual[0], model, shape, c.nested_order)
        assert key_of(got) in set(map(key_of, pool)), \
            f"findOne: {engine.name} gave {show(got)}, not one of {show(pool)}{where}"
        return
    exp = [normal_doc(d, model, shape, c.nested_order) for d in expected]
    act = [normal_doc(d, model, shape, c.nested_order) for d in actual]
    keys = sort_spec(cmd, plan)
    assert same_docs(exp, act, keys), (
        f"{'ordered by ' + str(keys) if keys else 'as a multiset'}\n"
        f"reference: {show(exp)}\n{engine.name + ':':10} {show(act)}{where}")


def run_case(request, c, engine_name, models, docs):
    """The test body of a differential case: its xfail mark for this engine, then the check on
    a database holding the case's documents (shared by every case over the same models and
    documents: reads leave it as it is)."""
    from engines import shared_engine

    models = c.models or models
    docs = c.docs if c.docs is not None else docs

    def fill(eng):
        db = load(eng, models, docs)
        if c.after_load is not None:
            c.after_load(eng)
        return db

    # A missing server fails (or skips) the case before any xfail mark could absorb it.
    engine, db = shared_engine(engine_name, (id(models), id(docs), id(c.after_load)), fill)
    reason = xfail_reason(c, engine_name)
    if reason:
        request.applymarker(pytest.mark.xfail(strict=True, reason=reason))
    check(c, engine, db, make_registry(models, c.rbac, c.fns), models)
