"""The DDL a host runs to create the SQL tables of its models.

`create_table_statements(definition, backend)` answers the statements for one schema definition
(the dict given to `Registry.register`) on one backend of `dialect_translate` ("sqlite",
"postgres" or "mysql"), laid out the way the write translation stores documents:

- `_id` is the primary key (a database-assigned integer when `_id` is declared with
  `"strategy": "autoincrement"`);
- every declared field is a column of its own name, typed by its type word; "array" and "object"
  fields hold JSON (jsonb on PostgreSQL, JSON on MySQL/MariaDB, JSON text on SQLite);
- `createdAt` and `updatedAt` are columns unless the definition says `"timestamps": False`;
  undeclared, they are integers (the planner stamps them with the host's `now`), so they read
  back as the integers written;
- `createdBy` is a text column, declared or not, when any rule of the definition names
  "creator" (its own `read` or `write`, a field's `read` or `write`, a relation's or computed
  column's `read`), or when an `ownerOnly` grant of the RBAC policy passed as `rbac` (the value
  given to `Registry.set_rbac`) covers the model (by its name or "*"): the planner stamps the
  caller's `userId` there, and owner conditions and those rules read it;
- `__present` holds the keys the stored document has (",_id,name,"), which keeps a key holding
  null apart from a missing one;
- a model that is not itself an archive gets its archive twin `<collection>_deleted`, the same
  columns plus `deletedAt`, without unique indexes (each archived copy of a unique value is kept);
- every unique index of `indexes` becomes a unique index (an upsert's conflict target).

On MySQL and MariaDB every text column takes a binary no-pad collation: the default collations
ignore case, accents and trailing blanks, so `name = 'ann'` would also match 'Ann', 'ánn' and
'ann ', and a unique key would refuse values MongoDB keeps apart. MariaDB has
`utf8mb4_nopad_bin` (the default here); pass `collation="utf8mb4_0900_bin"` for MySQL 8.

A definition with a `namespace` gets tables qualified by it: the PostgreSQL schema or MySQL
database is created first; on SQLite the host attaches a database under that name itself.

    python examples/sql_tables.py     prints the statements of a sample model on each backend
"""

from typing import Any

BACKENDS = ("sqlite", "postgres", "mysql")
MARIADB_COLLATION = "utf8mb4_nopad_bin"
MYSQL8_COLLATION = "utf8mb4_0900_bin"

JSON_TYPES = ("array", "object")
INT_TYPES = ("int", "long", "integer", "bigint")
NUMBER_TYPES = ("number", "float", "double", "decimal")
BOOL_TYPES = ("boolean", "bool")
DATE_TYPES = ("date", "datetime", "timestamp")


def _kind(type_word: str) -> str:
    if type_word in JSON_TYPES:
        return "json"
    if type_word in INT_TYPES:
        return "int"
    if type_word in NUMBER_TYPES:
        return "number"
    if type_word in BOOL_TYPES:
        return "bool"
    if type_word in DATE_TYPES:
        return "date"
    return "text"


def _type_word(field: Any) -> str:
    return field if isinstance(field, str) else str(field.get("type") or "")


def quote(backend: str, name: str) -> str:
    if backend == "mysql":
        return "`" + name.replace("`", "``") + "`"
    return '"' + name.replace('"', '""') + '"'


def is_archive(definition: dict[str, Any]) -> bool:
    """Whether the model is an archive itself (and so has no twin of its own)."""
    return bool(definition.get("_isArchive")) or definition["name"].endswith("Deleted")


def names_owner_only(rbac: dict[str, Any] | None, model: str) -> bool:
    """Whether an `ownerOnly` grant of the policy covers the model: its holders see and change
    only the documents they created, which the planner stamps with `createdBy`."""
    grants = (rbac or {}).get("grants") or []
    # The policy reads `ownerOnly` as JSON truthiness: an empty list or object counts as true.
    return any(g.get("ownerOnly") not in (None, False, 0, "") and g.get("model") in ("*", model)
               for g in grants)


def table_fields(definition: dict[str, Any],
                 rbac: dict[str, Any] | None = None) -> dict[str, Any]:
    """The declared fields plus the stamps the planner writes that the definition leaves out."""
    fields = dict(definition.get("fields") or {})
    if definition.get("timestamps", True) is not False:
        for stamp in ("createdAt", "updatedAt"):
            fields.setdefault(stamp, "int")
    if rules_name_creator(definition) or names_owner_only(rbac, definition["name"]):
        fields.setdefault("createdBy", "string")
    return fields


def rules_name_creator(definition: dict[str, Any]) -> bool:
    """Whether any rule of the model names "creator": its own `read` or `write`, a field's `read`
    or `write`, a relation's or computed column's `read`. Each is judged per document by
    `createdBy`, which the planner stamps on every document such a model gets."""
    def names(member: Any, rules: tuple[str, ...]) -> bool:
        return isinstance(member, dict) and any(
            isinstance(member.get(rule), list) and "creator" in member[rule] for rule in rules)
    return (names(definition, ("read", "write"))
            or any(names(f, ("read", "write")) for f in (definition.get("fields") or {}).values())
            or any(names(m, ("read",)) for kind in ("relations", "computes")
                   for m in (definition.get(kind) or {}).values()))


def _column_type(backend: str, type_word: str, collation: str) -> str:
    pg, my, lite = {
        "json": ("jsonb", "JSON", "TEXT"),
        "int": ("bigint", "BIGINT", "INTEGER"),
        "number": ("double precision", "DOUBLE", "REAL"),
        "bool": ("boolean", "BOOLEAN", "INTEGER"),
        "date": ("timestamptz", "DATETIME(6)", "TEXT"),
        "text": ("text", f"LONGTEXT COLLATE {collation}", "TEXT"),
    }[_kind(type_word)]
    return {"postgres": pg, "mysql": my, "sqlite": lite}[backend]


def _id_column(backend: str, type_word: str, autoincrement: bool, collation: str) -> str:
    if autoincrement:
        return {"postgres": '"_id" bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY',
                "mysql": "`_id` BIGINT AUTO_INCREMENT PRIMARY KEY",
                "sqlite": '"_id" INTEGER PRIMARY KEY AUTOINCREMENT'}[backend]
    if backend == "mysql" and _kind(type_word) == "text":
        # A key column needs a bounded length on MySQL and MariaDB.
        return f"`_id` VARCHAR(255) COLLATE {collation} PRIMARY KEY"
    return f"{quote(backend, '_id')} {_column_type(backend, type_word, collation)} PRIMARY KEY"


def _table(
    backend: str,
    definition: dict[str, Any],
    collection: str,
    fields: dict[str, Any],
    collation: str,
    indexes: list[dict[str, Any]],
) -> list[str]:
    """CREATE TABLE and its unique indexes for one table."""
    namespace = definition.get("namespace") or None
    types = {name: _type_word(f) for name, f in fields.items()}
    types.setdefault("_id", "string")
    id_field = fields.get("_id")
    autoincrement = isinstance(id_field, dict) and id_field.get("strategy") == "autoincrement"

    table = quote(backend, collection)
    if namespace:
        table = quote(backend, namespace) + "." + table
    columns = [_id_column(backend, types["_id"], autoincrement, collation)]
    for name in sorted(k for k in types if k not in ("_id", "__present")):
        columns.append(f"{quote(backend, name)} {_column_type(backend, types[name], collation)}")
    columns.append(f"{quote(backend, '__present')} {_column_type(backend, 'string', collation)}")
    out = [f"CREATE TABLE {table} ({', '.join(columns)})"]

    unique = []
    for index in indexes:
        keys = list((index.get("keys") or {}).keys())
        options = index.get("options") or {}
        if keys and options.get("unique") and all(k in types for k in keys):
            unique.append(keys)
    for n, keys in enumerate(unique):
        name = quote(backend, f"ux_{collection}_{n}")
        on = ", ".join(quote(backend, k) for k in keys)
        if backend == "sqlite" and namespace:
            # SQLite names the schema on the index, never on its table.
            out.append(f"CREATE UNIQUE INDEX {quote(backend, namespace)}.{name} "
                       f"ON {quote(backend, collection)} ({on})")
        else:
            out.append(f"CREATE UNIQUE INDEX {name} ON {table} ({on})")
    return out


def create_table_statements(
    definition: dict[str, Any], backend: str, *, collation: str = MARIADB_COLLATION,
    rbac: dict[str, Any] | None = None
) -> list[str]:
    """The statements that create the tables of one schema definition on `backend`: the model's
    table with its unique indexes and, unless the model is an archive itself, its archive twin;
    first the namespace's schema (PostgreSQL) or database (MySQL) when it names one. `rbac` is
    the registry's RBAC policy, if any (it may call for the `createdBy` column)."""
    if backend not in BACKENDS:
        raise ValueError(f"unknown backend {backend!r} (one of {', '.join(BACKENDS)})")
    collection = definition.get("collection") or definition["name"]
    fields = table_fields(definition, rbac)

    out = []
    namespace = definition.get("namespace") or None
    if namespace and backend == "postgres":
        out.append(f"CREATE SCHEMA IF NOT EXISTS {quote(backend, namespace)}")
    elif namespace and backend == "mysql":
        out.append(f"CREATE DATABASE IF NOT EXISTS {quote(backend, namespace)} "
                   f"CHARACTER SET utf8mb4 COLLATE {collation}")

    out += _table(backend, definition, collection, fields, collation,
                  definition.get("indexes") or [])
    if not is_archive(definition):
        # No unique index on the twin: one unique value may be archived many times over (a
        # document removed, made again and removed again), and every archived copy is kept.
        out += _table(backend, definition, collection + "_deleted",
                      twin_fields(definition, rbac), collation, [])
    return out


def twin_fields(definition: dict[str, Any],
                rbac: dict[str, Any] | None = None) -> dict[str, Any]:
    """The columns of the archive twin `<collection>_deleted` of a model that is not itself an
    archive: the model's, plus `deletedAt`."""
    twin = table_fields(definition, rbac)
    if names_owner_only(rbac, definition["name"] + "Deleted"):
        twin.setdefault("createdBy", "string")
    twin["deletedAt"] = "int"
    if isinstance(twin.get("_id"), dict):
        # Archived documents keep the ids they had: the twin never assigns its own.
        twin["_id"] = {k: v for k, v in twin["_id"].items() if k != "strategy"}
    # The registered twin declares both stamps even when the model writes none, and its
    # reads name every declared column.
    for stamp in ("createdAt", "updatedAt"):
        twin.setdefault(stamp, "int")
    return twin


SAMPLE = {
    "name": "Customer",
    "collection": "customers",
    "fields": {"name": {"type": "string", "required": True}, "email": "string", "tags": "array",
               "vip": "boolean", "visits": "int"},
    "indexes": [{"keys": {"email": 1}, "options": {"unique": True}}],
}


def main() -> None:
    for backend in BACKENDS:
        print(f"-- {backend}")
        for statement in create_table_statements(SAMPLE, backend):
            print(statement + ";")


if __name__ == "__main__":
    main()
