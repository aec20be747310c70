"""Fixtures shared by every test module. Kept light: the SQL engines and their drivers load only
when a test asks for one (some runs, like the free-threaded build's, have no drivers at all)."""

import sys

import pytest

ENGINE_NAMES = ("sqlite", "postgresql", "mysql")


@pytest.fixture(params=ENGINE_NAMES)
def engine_name(request):
    """"sqlite", "postgresql" or "mysql" (served by MariaDB), one test per engine."""
    return request.param


@pytest.fixture
def engine(engine_name):
    """One clean database on SQLite, PostgreSQL or MariaDB (the "mysql" backend); dropped after
    the test. A server that is not running skips the test, or fails it under CI=true."""
    from engines import open_engine

    eng = open_engine(engine_name)
    yield eng
    eng.close()


@pytest.fixture(scope="session", autouse=True)
def _shared_engines():
    """Drops the databases that read-only cases shared, at the end of the session."""
    yield
    engines = sys.modules.get("engines")
    if engines is not None:
        engines.close_shared()
