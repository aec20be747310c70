"""Fixtures shared by every test module. Kept light: the SQL engines and their drivers load only
when a test asks for one (some runs, like the free-threaded build's, have no drivers at all)."""

import pytest

ENGINE_NAMES = ("sqlite", "postgresql", "mysql")


@pytest.fixture(params=ENGINE_NAMES)
def engine(request):
    """One clean database on SQLite, PostgreSQL or MariaDB (the "mysql" backend); dropped after
    the test. A server that is not running skips the test, or fails it under CI=true."""
    from engines import open_engine

    eng = open_engine(request.param)
    yield eng
    eng.close()
