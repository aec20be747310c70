"""Definitions derived from a database this system has written to: every model's archive twin
has a table of its own, and the derived definitions must still register."""

import pytest

from quillet_py import Registry


def table_rows(*tables, fks=()):
    columns = []
    for t in tables:
        columns.append({"table": t, "name": "id", "type": "INTEGER", "notnull": 1, "pk": 1})
        columns.append({"table": t, "name": "title", "type": "TEXT", "notnull": 0, "pk": 0})
    return {"tables": [{"name": t} for t in tables], "columns": columns, "fks": list(fks)}


@pytest.mark.parametrize("backend", ["sqlite", "postgres", "mysql"])
def test_archive_tables_are_the_twins_of_their_models(backend):
    reg = Registry()
    rows = table_rows(
        "sales",
        "sales_deleted",
        "notes",
        "notes_deleted",
        "orphan_deleted",
        fks=[{"table": "notes", "column": "sale", "refTable": "sales_deleted", "refColumn": "id"}],
    )
    defs = reg.schema_from_rows(rows, backend)
    # A "_deleted" table without its base table is a model like any other.
    assert [d["name"] for d in defs] == ["notes", "orphan_deleted", "sales"]
    notes = defs[0]
    assert notes["relations"]["sales_deleted"]["model"] == "salesDeleted"
    for d in defs:
        reg.register(d)
    assert reg.list() == [
        "notes",
        "notesDeleted",
        "orphan_deleted",
        "orphan_deletedDeleted",
        "sales",
        "salesDeleted",
    ]


def test_archive_of_an_archive_is_a_model_again():
    # "a_deleted" is the twin of "a"; a twin has no twin, so "a_deleted_deleted" is a model, and
    # a model named "…Deleted" brings no twin either.
    reg = Registry()
    rows = table_rows("a", "a_deleted", "a_deleted_deleted", "bDeleted", "bDeleted_deleted")
    defs = reg.schema_from_rows(rows, "sqlite")
    assert [d["name"] for d in defs] == ["a", "a_deleted_deleted", "bDeleted", "bDeleted_deleted"]
    for d in defs:
        reg.register(d)
