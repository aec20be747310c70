"""docs/host-guide.md runs: its ```python blocks are executed in order, as one program, against
mongomock standing in for a MongoDB server (with the `$lookup … let` stages mongomock lacks run by
the pipeline tests' runner), so that no snippet of the guide can drift from the module."""

import pathlib
import re
import sys
import types

import mongomock
import pytest
from mongomock.collection import ReturnDocument

from pipeline_support import run_pipeline

ROOT = pathlib.Path(__file__).resolve().parent.parent
GUIDE = ROOT / "docs" / "host-guide.md"
EXAMPLES = ROOT / "examples"

BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


def python_blocks():
    """(first line number, code) of every ```python block of the guide, in order."""
    text = GUIDE.read_text(encoding="utf-8")
    return [(text.count("\n", 0, m.start()) + 2, m.group(1)) for m in BLOCK.finditer(text)]


BLOCKS = python_blocks()


class Collection:
    """A mongomock collection whose aggregate also runs `$lookup` with `let`."""

    def __init__(self, db, name):
        self._db, self._name = db, name

    def aggregate(self, pipeline):
        return iter(run_pipeline(self._db, self._name, pipeline))

    def __getattr__(self, attr):
        return getattr(self._db[self._name], attr)


class Database:
    def __init__(self):
        self._db = mongomock.MongoClient().db

    def __getitem__(self, name):
        return Collection(self._db, name)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return self[name]


@pytest.fixture(scope="module")
def program(monkeypatch_module):
    """The namespace the guide's blocks share: `db` given, as the guide says."""
    fake = types.ModuleType("pymongo")
    fake.ReturnDocument = ReturnDocument
    fake.MongoClient = mongomock.MongoClient
    monkeypatch_module.setitem(sys.modules, "pymongo", fake)
    monkeypatch_module.syspath_prepend(str(EXAMPLES))
    return {"__name__": "host_guide", "db": Database()}


@pytest.fixture(scope="module")
def monkeypatch_module():
    with pytest.MonkeyPatch.context() as mp:
        yield mp


def test_the_guide_has_its_blocks():
    assert len(BLOCKS) >= 10


@pytest.mark.parametrize(("line", "code"), BLOCKS, ids=[f"line{n}" for n, _ in BLOCKS])
def test_block_runs(program, line, code):
    if program.get("__failed__"):
        pytest.skip(f"an earlier block failed (line {program['__failed__']})")
    try:
        # Padded so that a traceback names the guide's own line numbers.
        exec(compile("\n" * (line - 1) + code, str(GUIDE), "exec"), program)
    except BaseException:
        program["__failed__"] = line
        raise


def test_the_guides_runner_serves_every_read_kind(program):
    """`run` on the kinds the guide's own blocks do not reach."""
    if program.get("__failed__") or "run" not in program:
        pytest.skip("the guide's blocks did not all run")
    reg, run, admin = program["reg"], program["run"], program["admin"]
    plan = reg.plan_query("User(condition: $c) { name }", {"c": {"name": "Eve"}}, admin)
    (find,) = plan["commands"]
    assert find["kind"] == "find"
    assert [d["name"] for d in run(find)] == ["Eve"]
    assert run(reg.plan_count("Post", {"status": "published"}, admin)) == 2
    assert run(reg.plan_exists("Post", {"title": "Hello"})) == {"_id": "p1"}


# A value of the right shape for each argument a ```gql block may name.
GQL_VALUES = {"condition": {"status": "published"}, "sort": {"title": 1}, "skip": 0, "limit": 1}


def test_the_gql_examples_plan(program):
    if program.get("__failed__") or "admin" not in program:
        pytest.skip("the guide's blocks did not all run")
    text = GUIDE.read_text(encoding="utf-8")
    queries = re.findall(r"^```gql\n(.*?)^```$", text, re.S | re.M)
    assert queries
    for gql in queries:
        params = {ref: GQL_VALUES[arg] for arg, ref in re.findall(r"(\w+): \$(\w+)", gql)}
        plan = program["reg"].plan_query(gql.strip(), params, program["admin"])
        assert plan["commands"]


def test_the_readme_links_the_guide():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert "(docs/host-guide.md)" in readme


@pytest.mark.parametrize("engine_name", ["postgresql", "mysql"])
def test_the_guides_driver_advice_holds_on_the_servers(program, engine):
    """psycopg's RawCursor takes the `$n` statements as they are; PyMySQL takes them through the
    guide's `pymysql_text`."""
    if program.get("__failed__") or "pymysql_text" not in program:
        pytest.skip("the guide's blocks did not all run")
    import quillet_py
    from engines import plain

    reg = quillet_py.Registry()
    reg.register(program["INVOICE"])
    for statement in program["create_table_statements"](program["INVOICE"], engine.backend):
        engine._run(statement)

    def run_stmt(stmt):
        engine._enter()
        if engine.name == "postgresql":
            import psycopg

            cur = psycopg.RawCursor(engine.conn)
            cur.execute(stmt["text"], stmt["params"])
        else:
            cur = engine.conn.cursor()
            cur.execute(program["pymysql_text"](stmt["text"]), stmt["params"])
        names = [d[0] for d in cur.description or ()]
        rows = [dict(zip(names, map(plain, row))) for row in cur.fetchall()] if names else []
        cur.close()
        return rows

    system = quillet_py.system_context()
    plan = reg.plan_insert_many("Invoice", [{"number": "A-1", "amount": 120.5, "lines": [1]},
                                            {"number": "100%", "amount": 3}],
                                0, ["inv-1", "inv-2"], system)
    for stmt in reg.dialect_translate(engine.backend, plan["command"])["stmts"]:
        run_stmt(stmt)
    plan = reg.plan_query("Invoice(condition: $c) { number amount lines }",
                          {"c": {"number": {"$regex": "%$"}}}, system)
    docs = []
    for stmt in reg.dialect_translate(engine.backend, plan["commands"][0])["stmts"]:
        rows = run_stmt(stmt)
        if stmt["rowShape"] is not None:
            docs = reg.restore_rows(stmt["rowShape"], rows)
    assert docs == [{"_id": "inv-2", "number": "100%", "amount": 3}]
