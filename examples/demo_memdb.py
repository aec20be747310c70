"""A tiny in-memory stand-in for a MongoDB database, enough to run the command documents the
planner hands to the demo host.

It knows the command kinds of the planner (find, findOne, aggregate, countDocuments, insertOne,
insertMany, updateMany, deleteMany, findOneAndUpdate), the condition operators the demo's plans
use ($and, $or, $expr, $eq, $ne, $gt, $gte, $lt, $lte, $in, $nin, $exists) and the stages of their
pipelines ($match, $lookup with let and a sub-pipeline, $unwind, $project by inclusion, $sort,
$skip, $limit). Anything else raises NotImplementedError, so a plan the runner cannot honour
fails loudly instead of returning the wrong rows.

Documents are stored in insertion order and returned in that order unless a stage sorts them,
which is what makes the phase-2 order of a two-phase read differ from the requested one.
"""

import copy
import operator
from typing import Any

_MISSING = object()


def fill(value: Any, placeholder: Any, replacement: Any) -> Any:
    """`value` with every string equal to `placeholder` replaced by a copy of `replacement`."""
    if value == placeholder:
        return copy.deepcopy(replacement)
    if isinstance(value, list):
        return [fill(v, placeholder, replacement) for v in value]
    if isinstance(value, dict):
        return {k: fill(v, placeholder, replacement) for k, v in value.items()}
    return value


def _path(doc: Any, path: Any) -> Any:
    for part in path.split("."):
        if not isinstance(doc, dict) or part not in doc:
            return _MISSING
        doc = doc[part]
    return doc


def _get(doc: Any, path: Any) -> Any:
    got = _path(doc, path)
    return None if got is _MISSING else got


def _order_key(value: Any) -> Any:
    # MongoDB orders null before numbers before strings; the demo data needs no more than that.
    if value is None or value is _MISSING:
        return (0, 0)
    if isinstance(value, bool):
        return (3, value)
    if isinstance(value, (int, float)):
        return (1, value)
    return (2, str(value))


_ORDER_OPS = {"$gt": operator.gt, "$gte": operator.ge, "$lt": operator.lt, "$lte": operator.le}


def _compare(op: Any, left: Any, right: Any) -> Any:
    if left is _MISSING or left is None or right is None:
        return False
    try:
        return _ORDER_OPS[op](left, right)
    except TypeError:
        return False


def _eval(expr: Any, doc: Any, env: Any) -> Any:
    if isinstance(expr, str) and expr.startswith("$$"):
        return env.get(expr[2:])
    if isinstance(expr, str) and expr.startswith("$"):
        return _get(doc, expr[1:])
    if isinstance(expr, dict) and len(expr) == 1:
        ((op, args),) = expr.items()
        if op == "$ifNull":
            got = _eval(args[0], doc, env)
            return _eval(args[1], doc, env) if got is None else got
        if op in ("$eq", "$in"):
            left, right = (_eval(a, doc, env) for a in args)
            return left == right if op == "$eq" else left in (right or [])
        if op.startswith("$"):
            raise NotImplementedError(f"expression {op}")
    return expr


def _field_matches(actual: Any, want: Any) -> Any:
    if isinstance(want, dict) and want and all(k.startswith("$") for k in want):
        for op, arg in want.items():
            if op == "$eq":
                ok = _field_matches(actual, arg)
            elif op == "$ne":
                ok = not _field_matches(actual, arg)
            elif op in ("$gt", "$gte", "$lt", "$lte"):
                ok = _compare(op, actual, arg)
            elif op == "$in":
                ok = any(_field_matches(actual, v) for v in arg)
            elif op == "$nin":
                ok = not any(_field_matches(actual, v) for v in arg)
            elif op == "$exists":
                ok = (actual is not _MISSING) == bool(arg)
            else:
                raise NotImplementedError(f"operator {op}")
            if not ok:
                return False
        return True
    if actual is _MISSING:
        return want is None
    if isinstance(actual, list) and not isinstance(want, list):
        return want in actual
    return actual == want


def matches(cond: Any, doc: Any, env: Any = None) -> Any:
    """Whether `doc` satisfies the condition `cond` (variables of $expr taken from `env`)."""
    env = env or {}
    for key, want in (cond or {}).items():
        if key == "$and":
            ok = all(matches(c, doc, env) for c in want)
        elif key == "$or":
            ok = any(matches(c, doc, env) for c in want)
        elif key == "$expr":
            ok = bool(_eval(want, doc, env))
        elif key.startswith("$"):
            raise NotImplementedError(f"operator {key}")
        else:
            ok = _field_matches(_path(doc, key), want)
        if not ok:
            return False
    return True


def _project(doc: Any, projection: Any) -> Any:
    if not projection:
        return copy.deepcopy(doc)
    out = {}
    if projection.get("_id", 1) and "_id" in doc:
        out["_id"] = doc["_id"]
    for key, keep in projection.items():
        if key == "_id" or not keep:
            continue
        got = _path(doc, key)
        if got is _MISSING:
            continue
        target = out
        *heads, last = key.split(".")
        for head in heads:
            target = target.setdefault(head, {})
        target[last] = copy.deepcopy(got)
    return out


def _equalities(cond: Any) -> Any:
    """The field values a condition pins down, which an upsert copies into the new document."""
    pinned = {}
    for key, want in (cond or {}).items():
        if key == "$and":
            for part in want:
                pinned.update(_equalities(part))
        elif key == "$or" and len(want) == 1:
            pinned.update(_equalities(want[0]))
        elif not key.startswith("$") and not (isinstance(want, dict)
                                              and any(k.startswith("$") for k in want)):
            pinned[key] = want
    return pinned


def _apply_update(doc: Any, update: Any, inserting: Any) -> Any:
    for op, fields in update.items():
        if op == "$setOnInsert" and not inserting:
            continue
        for key, value in fields.items():
            if op in ("$set", "$setOnInsert"):
                doc[key] = copy.deepcopy(value)
            elif op == "$unset":
                doc.pop(key, None)
            elif op == "$inc":
                doc[key] = (doc.get(key) or 0) + value
            else:
                raise NotImplementedError(f"update operator {op}")


class MemDB:
    """Collections by name, each a list of documents in insertion order."""

    def __init__(self, collections: Any = None) -> None:
        self.collections = {name: copy.deepcopy(docs) for name, docs in (collections or {}).items()}

    def coll(self, name: Any) -> Any:
        return self.collections.setdefault(name, [])

    def ids(self, name: Any) -> Any:
        return [d["_id"] for d in self.coll(name)]

    def aggregate(self, collection: Any, stages: Any, env: Any = None) -> Any:
        rows = [copy.deepcopy(d) for d in self.coll(collection)]
        for stage in stages:
            ((op, arg),) = stage.items()
            if op == "$match":
                rows = [r for r in rows if matches(arg, r, env)]
            elif op == "$lookup":
                for r in rows:
                    inner = {k: _eval(v, r, env or {}) for k, v in arg.get("let", {}).items()}
                    r[arg["as"]] = self.aggregate(arg["from"], arg["pipeline"], inner)
            elif op == "$unwind":
                key = arg["path"][1:]
                for r in rows:
                    r[key] = r[key][0] if r.get(key) else None
            elif op == "$project":
                rows = [_project(r, arg) for r in rows]
            elif op == "$sort":
                for key, direction in reversed(list(arg.items())):
                    rows.sort(key=lambda r: _order_key(_path(r, key)), reverse=direction < 0)
            elif op == "$skip":
                rows = rows[arg:]
            elif op == "$limit":
                rows = rows[:arg]
            else:
                raise NotImplementedError(f"stage {op}")
        return rows

    def run(self, cmd: Any) -> Any:
        """Runs one command document; returns what a driver would: documents, a count or ids."""
        kind, docs = cmd["kind"], self.coll(cmd["collection"])
        if kind in ("find", "findOne"):
            found = [_project(d, cmd.get("projection")) for d in docs
                     if matches(cmd.get("filter"), d)]
            return found if kind == "find" else (found[0] if found else None)
        if kind == "aggregate":
            return self.aggregate(cmd["collection"], cmd["pipeline"])
        if kind == "countDocuments":
            return sum(1 for d in docs if matches(cmd.get("filter"), d))
        if kind == "insertOne":
            return self._insert(docs, [cmd["doc"]], replace=False)[0]
        if kind == "insertMany":
            return self._insert(docs, cmd["docs"], replace=bool(cmd.get("upsertById")))
        if kind == "updateMany":
            hits = [d for d in docs if matches(cmd.get("filter"), d)]
            for d in hits:
                _apply_update(d, cmd["update"], inserting=False)
            return len(hits)
        if kind == "deleteMany":
            keep = [d for d in docs if not matches(cmd.get("filter"), d)]
            removed = len(docs) - len(keep)
            docs[:] = keep
            return removed
        if kind == "findOneAndUpdate":
            return self._find_one_and_update(docs, cmd)
        raise NotImplementedError(f"command {kind}")

    @staticmethod
    def _insert(docs: Any, new_docs: Any, replace: Any) -> Any:
        ids = []
        for doc in new_docs:
            doc = copy.deepcopy(doc)
            same = [i for i, d in enumerate(docs) if d.get("_id") == doc.get("_id")]
            if same and not replace:
                raise ValueError(f"duplicate key _id {doc.get('_id')!r}")
            if same:
                docs[same[0]] = doc
            else:
                docs.append(doc)
            ids.append(doc.get("_id"))
        return ids

    @staticmethod
    def _find_one_and_update(docs: Any, cmd: Any) -> Any:
        options = cmd.get("options") or {}
        after = options.get("returnDocument") == "after"
        for doc in docs:
            if matches(cmd.get("filter"), doc):
                before = copy.deepcopy(doc)
                _apply_update(doc, cmd["update"], inserting=False)
                return copy.deepcopy(doc) if after else before
        if not options.get("upsert"):
            return None
        doc = copy.deepcopy(_equalities(cmd.get("filter")))
        _apply_update(doc, cmd["update"], inserting=True)
        if any(d.get("_id") == doc.get("_id") for d in docs):
            raise ValueError(f"duplicate key _id {doc.get('_id')!r}")
        docs.append(doc)
        return copy.deepcopy(doc) if after else None
