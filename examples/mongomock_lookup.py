"""mongomock as a MongoDB stand-in for the planner's pipelines: the demo and the tests run on it.

mongomock runs `$match` (with `$expr`), `$sort`, `$skip`, `$limit`, `$project`, `$unwind`,
`$group`, `$facet` and `$addFields`, but refuses `$lookup` with `let` and `pipeline`
(NotImplementedError), the form every relation of a planned read takes. `run_pipeline` fills that
gap and only that: for each document it evaluates the let expressions through mongomock, puts
their values in place of the "$$variable" references of the sub-pipeline (as `$literal`,
respecting the scope of nested lookups that rebind a name) and runs the sub-pipeline on the
foreign collection, recursively. Every other stage is executed by mongomock itself, except that
a `$match` whose `$expr` reads a field a document lacks (mongomock raises KeyError there) is
judged with that field read as missing, as MongoDB reads it: equal to no value, null included.

mongomock's `$sum` and `$avg` (accumulators and expressions) add with Python's `sum`, which makes
an integer a double before it adds a double to it: 2**53 + 1 and 0.5 make 9007199254740992.0.
MongoDB adds every integer exactly beside the doubles, whose rounding it carries along (making
9007199254740994.0), and `$avg` divides the double nearest that sum by the count. Both follow
MongoDB here; which values they take stays mongomock's (it takes true for 1).

`LookupDatabase` wraps a mongomock database so that it can stand where a host has a pymongo
database: `db[name]` and `db.name` are its collections, whose `aggregate` goes through
`run_pipeline`."""

import copy
import itertools
import math
import numbers
from fractions import Fraction
from typing import Any

import mongomock
from mongomock import aggregate, filtering, helpers

_scratch = itertools.count()
# mongomock's own judge of a `$match` and its date handling (untyped, hence `Any`).
_filter_applies: Any = filtering.filter_applies
_patch_dates: Any = helpers.patch_datetime_awareness_in_document
# mongomock's accumulators by operator (untyped).
_accumulators: Any = aggregate._GROUPING_OPERATOR_MAP
_mongomock_sum = _accumulators["$sum"]


def _nearest_sum(values: Any) -> float:
    """The double nearest the sum of `values`, as MongoDB adds them: integers exactly, and no
    double's rounding lost on the way."""
    if all(math.isfinite(v) for v in values):
        return float(sum(map(Fraction, values)))
    return float(sum(values))  # an infinity or NaN is the sum


def _sum(values: Any) -> Any:
    values = list(values)
    taken = [v for v in values if isinstance(v, numbers.Number)]
    # Without a double mongomock's sum is exact already.
    if not any(isinstance(v, float) for v in taken):
        return _mongomock_sum(values)
    return _nearest_sum(taken)


def _avg(values: Any) -> Any:
    taken = [v for v in values if isinstance(v, numbers.Number)]
    return _nearest_sum(taken) / len(taken) if taken else None


_accumulators["$sum"] = _sum
_accumulators["$avg"] = _avg


def _temp(db: Any, docs: Any) -> Any:
    coll = db[f"__scratch{next(_scratch)}"]
    if docs:
        coll.insert_many(copy.deepcopy(docs))
    return coll


def _eval(db: Any, doc: Any, expr: Any) -> Any:
    coll = _temp(db, [doc])
    try:
        (row,) = coll.aggregate([{"$project": {"__v": expr}}])
        return row.get("__v")
    finally:
        coll.drop()


def _bind(value: Any, bindings: Any) -> Any:
    if isinstance(value, str):
        if value.startswith("$$") and value[2:] in bindings:
            return {"$literal": bindings[value[2:]]}
        return value
    if isinstance(value, list):
        return [_bind(v, bindings) for v in value]
    if isinstance(value, dict):
        inner = value.get("$lookup")
        if isinstance(inner, dict) and "let" in inner:
            # A nested lookup's own variables shadow the outer ones inside its pipeline.
            scoped = {k: v for k, v in bindings.items() if k not in inner["let"]}
            body = {k: _bind(v, bindings) for k, v in inner.items() if k != "pipeline"}
            body["pipeline"] = _bind(inner.get("pipeline", []), scoped)
            return {"$lookup": body}
        return {k: _bind(v, bindings) for k, v in value.items()}
    return value


class _Missing:
    """A field path where the document has no such key: equal to nothing but itself."""

    def __eq__(self, other: Any) -> bool:
        return self is other

    __hash__ = object.__hash__

    def __repr__(self) -> str:
        return "<missing>"


def _matches(spec: Any, doc: Any) -> bool:
    """Whether `doc` passes the `$match` of `spec`, each top-level field an expression reads
    that the document lacks read as missing (mongomock raises KeyError for it)."""
    doc = _patch_dates(dict(doc))
    while True:
        try:
            return bool(_filter_applies(spec, doc))
        except KeyError as e:
            (key,) = e.args
            if not isinstance(key, str) or key in doc:
                raise  # a dotted path's inner key: not handled here
            doc[key] = _Missing()


def _match(db: Any, docs: Any, spec: Any) -> Any:
    coll = _temp(db, docs)
    try:
        return list(coll.aggregate([{"$match": spec}]))
    except KeyError:
        return [doc for doc in docs if _matches(spec, doc)]
    finally:
        coll.drop()


def _as_mongodb_holds(value: Any) -> Any:
    """mongomock adds Python ints exactly; MongoDB holds no integer past the 64-bit range, where
    its `$sum` turns to the nearest double (and mongomock could not store the int again)."""
    if isinstance(value, int) and not isinstance(value, bool) and not -(2**63) <= value < 2**63:
        return float(value)
    if isinstance(value, list):
        return [_as_mongodb_holds(v) for v in value]
    if isinstance(value, dict):
        return {k: _as_mongodb_holds(v) for k, v in value.items()}
    return value


def _run(db: Any, docs: Any, stages: Any) -> Any:
    for stage in stages:
        (op, body), = stage.items()
        if op == "$lookup" and "let" in body:
            out = []
            for doc in docs:
                bindings = {name: _eval(db, doc, expr) for name, expr in body["let"].items()}
                foreign = list(db[body["from"]].find())
                joined = _run(db, foreign, _bind(body["pipeline"], bindings))
                out.append({**doc, body["as"]: joined})
            docs = out
        elif op == "$match":
            docs = _match(db, docs, body)
        else:
            coll = _temp(db, docs)
            try:
                docs = _as_mongodb_holds(list(coll.aggregate([stage])))
            finally:
                coll.drop()
    return docs


def run_pipeline(db: Any, collection: Any, stages: Any) -> Any:
    """The documents that `stages` yields on `collection` of the mongomock database `db`, in
    order."""
    return _run(db, list(db[collection].find()), stages)


class LookupCollection:
    """A mongomock collection whose aggregate also runs `$lookup` with `let`."""

    def __init__(self, db: Any, name: Any) -> None:
        self._db, self._name = db, name

    def aggregate(self, pipeline: Any, session: Any = None) -> Any:
        if session is not None:
            # As mongomock's own calls: it has no sessions, hence no transactions.
            raise NotImplementedError("mongomock does not handle sessions")
        return iter(run_pipeline(self._db, self._name, pipeline))

    def __getattr__(self, attr: Any) -> Any:
        return getattr(self._db[self._name], attr)


class LookupDatabase:
    """A fresh mongomock database, its collections served as `LookupCollection`s."""

    def __init__(self) -> None:
        self._db: Any = mongomock.MongoClient().db

    def __getitem__(self, name: Any) -> Any:
        return LookupCollection(self._db, name)

    def __getattr__(self, name: Any) -> Any:
        if name.startswith("_"):
            raise AttributeError(name)
        return self[name]
