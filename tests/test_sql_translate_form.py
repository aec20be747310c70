"""The form of dialect_translate's result: the keys of the result, of each statement and of each
row-shape column, in the order the statement's JSON form writes them, on a join whose shape has
present-list columns."""

import quillet_py

SCHEMAS = [
    {"name": "Author", "timestamps": False, "fields": {"name": "string", "vip": "boolean"}},
    {"name": "Book", "timestamps": False,
     "fields": {"title": "string", "authorId": "string"},
     "relations": {"author": {"model": "Author", "type": "one", "localField": "authorId",
                              "foreignField": "_id"}}},
]

COLUMN_KEYS = ["alias", "path", "isArray", "one", "ones", "subShape", "always", "bool", "json"]


def test_keys_come_in_the_order_of_the_json_form():
    reg = quillet_py.Registry()
    for s in SCHEMAS:
        reg.register(s)
    plan = reg.plan_query("Book { title author { name vip } }", {}, None)
    [cmd] = plan["commands"]
    for backend in ("sqlite", "postgres", "mysql"):
        out = reg.dialect_translate(backend, cmd)
        assert list(out) == ["backend", "stmts", "warnings", "unsupported"]
        [stmt] = out["stmts"]
        assert list(stmt) == ["text", "params", "isWrite", "rowShape", "returning"]
        assert list(stmt["rowShape"]) == ["columns", "present"]
        columns = stmt["rowShape"]["columns"]
        assert any(c.get("presentList") for c in columns)
        assert any(c["bool"] for c in columns) and any(c["isArray"] for c in columns)
        for c in columns:
            assert list(c) == COLUMN_KEYS + (["presentList"] if c.get("presentList") else [])
            assert c["subShape"] is None and all(type(p) is str for p in c["path"])
