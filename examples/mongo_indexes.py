"""The indexes a host creates on MongoDB for its models.

`create_indexes(db, definition)` creates, on the collection of one schema definition (the dict
given to `Registry.register`) in the pymongo database `db`, every index of its `indexes`, with
the index's own options (`{"unique": True}`, `"name"`, `"sparse"`, …, as pymongo's
`create_index` takes them). The planner reads `indexes` but creates nothing: a unique index is
the key an upsert is located by and the conflict target of the SQL tables, yet on MongoDB only
the index itself refuses a second document holding the same value. Create them before the first
write; creating an index that exists already is no error.

The archive twin (`<collection>_deleted`) gets none of them: one unique value may be archived
many times over (a document removed, made again and removed again), and every archived copy is
kept, as in the SQL tables of examples/sql_tables.py.

The host picks `db` by the model's `datasource` and `namespace`, as it does for the commands.

    python examples/mongo_indexes.py     prints the index specifications of a sample model
"""

from typing import Any

# (collection, keys as (field, direction) pairs, options): one `create_index` call.
IndexSpec = tuple[str, list[tuple[str, Any]], dict[str, Any]]


def index_specs(definition: dict[str, Any]) -> list[IndexSpec]:
    """The index of every entry of the definition's `indexes`, in order; an entry without keys
    declares none."""
    collection = definition.get("collection") or definition["name"]
    specs: list[IndexSpec] = []
    for index in definition.get("indexes") or []:
        if not isinstance(index, dict):
            continue
        keys = index.get("keys")
        if not isinstance(keys, dict) or not keys:
            continue
        options = index.get("options")
        options = dict(options) if isinstance(options, dict) else {}
        specs.append((collection, list(keys.items()), options))
    return specs


def create_indexes(db: Any, definition: dict[str, Any]) -> list[str]:
    """Creates the definition's indexes on its collection of `db`; the index names."""
    return [db[collection].create_index(keys, **options)
            for collection, keys, options in index_specs(definition)]


SAMPLE = {
    "name": "Account",
    "collection": "accounts",
    "fields": {"email": "string", "plan": "string", "name": "string"},
    "indexes": [{"keys": {"email": 1}, "options": {"unique": True}},
                {"keys": {"plan": 1, "name": 1}, "options": {"unique": True, "name": "plan_name"}}],
}


def main() -> None:
    for collection, keys, options in index_specs(SAMPLE):
        args = [repr(keys)] + [f"{name}={value!r}" for name, value in options.items()]
        print(f"db[{collection!r}].create_index({', '.join(args)})")


if __name__ == "__main__":
    main()
