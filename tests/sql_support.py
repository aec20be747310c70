"""Shared helpers of the SQL tests: command documents as the planner writes them, SQLite tables laid
out the way the write translation stores documents (a column per declared field, JSON text for
"array" / "object" fields, the `__present` list of the keys a document holds), and a runner that
executes translated statements through sqlite3 and folds the rows back with restore_rows."""

import json
import re
import sqlite3

import quillet_py


def command(kind, collection, source="default", namespace=None, **own):
    cmd = {"kind": kind, "collection": collection, "source": source, "namespace": namespace}
    cmd.update(own)
    return cmd


def find(collection, filter=None, projection=None, **loc):
    return command("find", collection, filter={} if filter is None else filter,
                   projection=projection, **loc)


def count(collection, filter=None, **loc):
    return command("countDocuments", collection, filter={} if filter is None else filter, **loc)


def translate(reg, backend, cmd):
    return reg.dialect_translate(backend, cmd)


def only_stmt(reg, backend, cmd):
    out = translate(reg, backend, cmd)
    assert len(out["stmts"]) == 1
    return out["stmts"][0]


def _regexp(pattern, value):
    return value is not None and re.search(pattern, str(value)) is not None


def connect():
    """An in-memory database with the REGEXP function the SQLite texts call."""
    conn = sqlite3.connect(":memory:")
    conn.create_function("REGEXP", 2, _regexp)
    return conn


def quote(name):
    return '"' + name.replace('"', '""') + '"'


class Table:
    """One model's table, filled like the write translation fills it."""

    def __init__(self, conn, definition, namespace=None):
        self.conn = conn
        self.collection = definition.get("collection", definition["name"])
        fields = definition.get("fields", {})
        self.types = {k: (v if isinstance(v, str) else v.get("type", "")) for k, v in fields.items()}
        self.columns = ["_id"] + sorted(k for k in self.types if k != "_id") + ["__present"]
        self.name = quote(self.collection)
        if namespace:
            self.name = quote(namespace) + "." + self.name
        cols = ", ".join(quote(c) for c in self.columns)
        conn.execute(f"CREATE TABLE {self.name} ({cols})")

    def insert(self, *docs):
        for doc in docs:
            keys = sorted(k for k in doc if k == "_id" or k in self.types)
            values = []
            for c in self.columns:
                if c == "__present":
                    values.append("," + "".join(k + "," for k in keys))
                    continue
                v = doc.get(c)
                if self.types.get(c) in ("array", "object") and v is not None:
                    v = json.dumps(v, sort_keys=True, separators=(",", ":"))
                values.append(v)
            marks = ", ".join("?" for _ in self.columns)
            cols = ", ".join(quote(c) for c in self.columns)
            self.conn.execute(f"INSERT INTO {self.name} ({cols}) VALUES ({marks})", values)


def _bind(value):
    # The driver binds scalars only; a JSON-column comparison already arrives as text.
    if isinstance(value, (list, dict)):
        raise AssertionError(f"unbindable parameter {value!r}")
    return value


def execute(conn, stmt):
    cur = conn.execute(stmt["text"], [_bind(p) for p in stmt["params"]])
    names = [d[0] for d in cur.description]
    return [dict(zip(names, row)) for row in cur.fetchall()]


def run_read(reg, conn, cmd):
    """Translates a read command for SQLite, runs it and restores its documents."""
    out = translate(reg, "sqlite", cmd)
    docs = []
    for stmt in out["stmts"]:
        rows = execute(conn, stmt)
        docs.extend(reg.restore_rows(stmt["rowShape"], rows))
    return docs


def registry(*definitions):
    reg = quillet_py.Registry()
    for d in definitions:
        reg.register(d)
    return reg
