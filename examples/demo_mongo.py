"""The demo's MongoDB database: mongomock, the stand-in the tests check the planner on, with the
`$lookup … let` stages it lacks run by examples/mongomock_lookup.py.

`MongoDemoDB.run` runs one command document the way a host runs it on pymongo (the same calls as
the `run` of docs/host-guide.md) and answers what the driver answers: documents, a document, a
count or the written ids."""

import copy
from typing import Any

from mongomock.collection import ReturnDocument  # type: ignore[attr-defined]  # pymongo's, or its own
from mongomock_lookup import LookupDatabase


def fill_ids(command: Any, placeholder: str, ids: Any) -> Any:
    """A copy of `command` with `ids` in place of the `$in` value the planner wrote as
    `placeholder`, in `{"_id": {"$in": placeholder}}`: the command's `filter`, or the first
    `$match` of its pipeline (phase two of a read). The same text anywhere else is the caller's
    data and stays as it is."""
    command = copy.deepcopy(command)
    test = command["pipeline"][0]["$match"] if "pipeline" in command else command["filter"]
    if test.get("_id") != {"$in": placeholder}:
        raise ValueError(f"{placeholder!r} is not where the planner writes it")
    test["_id"]["$in"] = copy.deepcopy(ids)
    return command


def link_fields(models: Any) -> dict[tuple[str, str], set[str]]:
    """(parent model, child model) -> the child's fields a nested write links to the parent's
    `_id`: the `foreignField` of each of the parent's relations to the child."""
    links: dict[tuple[str, str], set[str]] = {}
    for model in models:
        for name, rel in (model.get("relations") or {}).items():
            fields = links.setdefault((model["name"], rel["model"]), set())
            fields.add(rel.get("foreignField", name))
    return links


def fill_link(command: Any, fields: Any, placeholder: str, value: Any) -> Any:
    """A copy of a mutation step's `command` with `value` in place of `placeholder` under the link
    `fields` of its `doc`, its `filter` (or a member of the filter's `$and`) and its
    `update.$set`, and nowhere else."""
    command = copy.deepcopy(command)
    condition = command.get("filter") or {}
    places = [command.get("doc"), condition, *condition.get("$and", []),
              (command.get("update") or {}).get("$set")]
    for place in places:
        for field in fields:
            if isinstance(place, dict) and place.get(field) == placeholder:
                place[field] = copy.deepcopy(value)
    return command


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
