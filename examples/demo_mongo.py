"""The demo's MongoDB database: mongomock, the stand-in the tests check the planner on, with the
`$lookup … let` stages it lacks run by examples/mongomock_lookup.py.

`MongoDemoDB.run` runs one command document the way a host runs it on pymongo (the same calls as
the `run` of docs/host-guide.md) and answers what the driver answers: documents, a document, a
count or the written ids."""

import copy
from typing import Any

from mongomock.collection import ReturnDocument  # type: ignore[attr-defined]  # pymongo's, or its own
from mongomock_lookup import LookupDatabase


def fill(value: Any, placeholder: Any, replacement: Any) -> Any:
    """`value` with every string equal to `placeholder` replaced by a copy of `replacement`."""
    if value == placeholder:
        return copy.deepcopy(replacement)
    if isinstance(value, list):
        return [fill(v, placeholder, replacement) for v in value]
    if isinstance(value, dict):
        return {k: fill(v, placeholder, replacement) for k, v in value.items()}
    return value


class MongoDemoDB:
    """A fresh mongomock database holding `collections` (name -> documents, in order)."""

    def __init__(self, collections: Any = None) -> None:
        self.db = LookupDatabase()
        for name, docs in (collections or {}).items():
            if docs:
                self.db[name].insert_many(copy.deepcopy(docs))

    def ids(self, name: Any) -> Any:
        return [d["_id"] for d in self.db[name].find({}, {"_id": 1})]

    def run(self, cmd: Any) -> Any:
        coll = self.db[cmd["collection"]]
        kind = cmd["kind"]
        if kind == "find":
            return list(coll.find(cmd["filter"], cmd["projection"]))
        if kind == "findOne":
            return coll.find_one(cmd["filter"], cmd["projection"])
        if kind == "aggregate":
            return list(coll.aggregate(cmd["pipeline"]))
        if kind == "countDocuments":
            return coll.count_documents(cmd["filter"])
        if kind == "insertOne":
            return coll.insert_one(copy.deepcopy(cmd["doc"])).inserted_id
        if kind == "insertMany":
            docs = copy.deepcopy(cmd["docs"])
            if cmd.get("upsertById"):
                # An archive copy made twice (a retried remove) replaces the first one.
                for doc in docs:
                    coll.replace_one({"_id": doc["_id"]}, doc, upsert=True)
                return [doc["_id"] for doc in docs]
            return coll.insert_many(docs).inserted_ids
        if kind == "updateMany":
            return coll.update_many(cmd["filter"], cmd["update"]).matched_count
        if kind == "deleteMany":
            return coll.delete_many(cmd["filter"]).deleted_count
        if kind == "findOneAndUpdate":
            options = cmd["options"]
            after = options.get("returnDocument") == "after"
            return coll.find_one_and_update(
                cmd["filter"], cmd["update"], upsert=bool(options.get("upsert")),
                return_document=ReturnDocument.AFTER if after else ReturnDocument.BEFORE)
        raise ValueError(f"unknown command kind {kind!r}")
