"""docs/host-guide.md runs: its ```python blocks are executed in order, as one program, as a
user runs them (in this environment, with examples/ on the import path and nothing given
beforehand), so that no snippet of the guide can drift from the module. Without MONGODB_URI the
guide's `db` is mongomock, with the `$lookup … let` stages mongomock lacks run by
examples/mongomock_lookup.py. Then the guide's host road (reads, writes through the probe,
removes through the archive, a nested mutation) runs on SQLite, PostgreSQL and MariaDB through the
guide's `sql_runner`, and must answer what it answers on mongomock through the guide's `run`."""

import pathlib
import re
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
GUIDE = ROOT / "docs" / "host-guide.md"
EXAMPLES = ROOT / "examples"
sys.path.insert(0, str(EXAMPLES))
from mongomock_lookup import LookupDatabase  # noqa: E402  (the tests' MongoDB stand-in)

BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


def python_blocks():
    """(first line number, code) of every ```python block of the guide, in order."""
    text = GUIDE.read_text(encoding="utf-8")
    return [(text.count("\n", 0, m.start()) + 2, m.group(1)) for m in BLOCK.finditer(text)]


BLOCKS = python_blocks()


@pytest.fixture(scope="module")
def program(monkeypatch_module):
    """The namespace the guide's blocks share, empty: the guide makes its own `db`, on mongomock
    here whatever the environment names."""
    monkeypatch_module.delenv("MONGODB_URI", raising=False)
    monkeypatch_module.syspath_prepend(str(EXAMPLES))
    return {"__name__": "host_guide"}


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


def test_the_guides_helpers_fill_placeholders_only_where_the_planner_writes_them(program):
    """The caller's data may hold a placeholder's text: a child titled as its parent's
    placeholder keeps its title, and a relation condition on the phase-one text keeps its
    meaning, through the guide's own `run_mutation` and `read`."""
    if program.get("__failed__") or "run_mutation" not in program:
        pytest.skip("the guide's blocks did not all run")
    reg, admin, guide_db = program["reg"], program["admin"], program["db"]
    program["db"] = db = LookupDatabase()
    try:
        titles = ["{{step.0._id}}", "{{phase1.ids}}"]
        plan = reg.plan_mutation("User", {"name": "Flo", "posts": [{"title": t} for t in titles]},
                                 program["NOW"], ["usr-f", "post-f", "post-g"], admin)
        assert program["run_mutation"](plan) == ["usr-f", "post-f", "post-g"]
        assert [(d["title"], d["authorId"]) for d in db.posts.find({}, sort=[("_id", 1)])] == [
            (t, "usr-f") for t in titles]

        plan = reg.plan_query("User(sort: $s, limit: $l) { name posts(condition: $c) { title } }",
                              {"s": {"name": 1}, "l": 5, "c": {"title": "{{phase1.ids}}"}}, admin)
        assert plan["mode"] == "two_phase"
        assert program["read"](plan, admin) == [
            {"_id": "usr-f", "name": "Flo", "posts": [{"title": "{{phase1.ids}}"}]}]
    finally:
        program["db"] = guide_db


def test_the_guides_read_computes_the_asynchronous_columns_the_query_selects(program):
    """`fnRefs` lists every asynchronous column of the queried model the caller reads, selected or
    not, and none of a related model, as the guide says: its `read` computes the selected ones."""
    if program.get("__failed__") or "read" not in program:
        pytest.skip("the guide's blocks did not all run")
    reg, admin, system = program["reg"], program["admin"], program["system"]
    guide_db, program["db"] = program["db"], LookupDatabase()
    try:
        run, read, now = program["run"], program["read"], program["NOW"]
        run(reg.plan_insert("User", {"name": "Ann"}, now, "u-1", system)["command"])
        post = {"title": "Hi", "authorId": "u-1"}
        run(reg.plan_insert("Post", post, now, "p-1", system)["command"])
        for gql, refs, shown in [
            ("Post { title }", ["byline"], [{"_id": "p-1", "title": "Hi"}]),
            ("Post { title byline }", ["byline"],
             [{"_id": "p-1", "title": "Hi", "byline": "by Ann"}]),
            ("User { name posts { title byline } }", [],
             [{"_id": "u-1", "name": "Ann", "posts": [{"title": "Hi"}]}]),
        ]:
            plan = reg.plan_query(gql, None, admin)
            (command,) = plan["commands"]
            assert reg.prepare_query(plan["postprocess"], run(command), admin)["fnRefs"] == refs
            assert read(plan, admin) == shown, gql
    finally:
        program["db"] = guide_db


class SessionDatabase:
    """A stand-in for `db` whose client has sessions (mongomock has none): a session's
    `with_transaction` runs the callback and records "commit" when it returns, "abort" when it
    raises; every collection call is recorded with the session it was given, then run on
    mongomock without it."""

    def __init__(self):
        self.inner = LookupDatabase()
        self.client = self
        self.calls = []
        self.outcomes = []

    def start_session(self):
        return FakeSession(self)

    def __getitem__(self, name):
        return SessionCollection(self, name)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return self[name]


class FakeSession:
    def __init__(self, db):
        self.db = db

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def with_transaction(self, callback):
        try:
            out = callback(self)
        except BaseException:
            self.db.outcomes.append("abort")
            raise
        self.db.outcomes.append("commit")
        return out


class SessionCollection:
    def __init__(self, db, name):
        self.db, self.name = db, name

    def __getattr__(self, method):
        target = getattr(self.db.inner[self.name], method)

        def call(*args, session=None, **kwargs):
            self.db.calls.append((self.name, method, session))
            return target(*args, **kwargs)

        return call


def test_the_guides_mongodb_transaction_runs_every_step_in_its_session(program):
    """`run_mutation_in_transaction` hands its session to every command of every step, and a
    failed step aborts the transaction and reaches the host."""
    if program.get("__failed__") or "run_mutation_in_transaction" not in program:
        pytest.skip("the guide's blocks did not all run")
    import pymongo.errors

    reg, admin, guide_db = program["reg"], program["admin"], program["db"]
    program["db"] = db = SessionDatabase()
    try:
        plan = reg.plan_mutation("User", {"name": "Gus", "posts": [{"title": "A"}, {"title": "B"}]},
                                 program["NOW"], ["usr-g", "post-a", "post-b"], admin)
        assert program["run_mutation_in_transaction"](plan) == ["usr-g", "post-a", "post-b"]
        assert [(name, method) for name, method, _ in db.calls] == [
            ("users", "insert_one"), ("posts", "insert_one"), ("posts", "insert_one")]
        assert all(isinstance(session, FakeSession) for *_, session in db.calls)
        assert db.outcomes == ["commit"]

        db.calls.clear()
        plan = reg.plan_mutation("User", {"name": "Hal", "posts": [{"title": "C"}]},
                                 program["NOW"], ["usr-h", "post-a"], admin)
        with pytest.raises(pymongo.errors.DuplicateKeyError):
            program["run_mutation_in_transaction"](plan)
        assert len(db.calls) == 2 and all(isinstance(s, FakeSession) for *_, s in db.calls)
        assert db.outcomes == ["commit", "abort"]
    finally:
        program["db"] = guide_db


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


# ---- the guide's host road on the SQL engines ---------------------------------------------------

# The guide's User and Post, with creator rules, a default, a unique key, synchronous and
# asynchronous computed columns. The SQL tables keep the owner in a declared `createdBy`.
WRITER = {
    "name": "Writer",
    "collection": "writers",
    "idPrefix": "wr",
    "fields": {
        "name": {"type": "string", "required": True},
        "email": {"type": "string", "read": ["admin", "creator"]},
        "createdBy": "string",
    },
    "relations": {"articles": {"model": "Article", "foreignField": "authorId"}},
    "indexes": [{"keys": {"email": 1}, "options": {"unique": True}}],
    "read": ["admin", "staff", "creator"],
    "write": ["admin", "creator"],
}
ARTICLE = {
    "name": "Article",
    "collection": "articles",
    "idPrefix": "art",
    "fields": {
        "title": {"type": "string", "required": True},
        "status": {"type": "string", "default": "draft"},
        "authorId": "string",
        "price": "number",
        "qty": "int",
        "createdBy": "string",
    },
    "relations": {
        "author": {"model": "Writer", "type": "one", "localField": "authorId",
                   "foreignField": "_id"},
    },
    "computes": {
        "total": {"type": "number", "fn": True, "depends": ["price", "qty"]},
        "byline": {"type": "string", "asyncFn": True, "depends": ["author { name }"]},
    },
    "read": ["admin", "staff", "creator"],
    "write": ["admin", "creator"],
}


def host_road(g, run_command):
    """The guide's host road through the guide's own functions (`g` is the guide's namespace),
    every command run by `run_command`: what each step answered, by name."""
    reg, read, run_pre_command = g["reg"], g["read"], g["run_pre_command"]
    with_probe, run_remove, run_mutation = g["with_probe"], g["run_remove"], g["run_mutation"]
    admin, ann, staff, system, now = g["admin"], g["ann"], g["staff"], g["system"], g["NOW"]
    bo = {"userId": "u-bo", "roles": ["author"]}
    out = {}

    def answer(name, call):
        try:
            out[name] = call()
        except RuntimeError as e:
            out[name] = f"refused: {e}"

    def query(gql, params, ctx):
        return read(reg.plan_query(gql, params, ctx), ctx, run_command)

    def probed(planner, *args):
        return with_probe(lambda **probe: planner(*args, **probe), run_command)

    writers = [{"name": "Ann", "email": "ann@example.org"},
               {"name": "Bo", "email": "bo@example.org"}]
    answer("insertMany", lambda: run_command(
        reg.plan_insert_many("Writer", writers, now, ["wr-ann", "wr-bo"], system)["command"]))
    articles = [
        (ann, "art-1", {"title": "Hello", "status": "published", "authorId": "wr-ann", "price": 10,
                        "qty": 3}),
        (bo, "art-2", {"title": "Pricing", "authorId": "wr-bo", "price": 25, "qty": 1}),
        (bo, "art-3", {"title": "Launch", "status": "published", "authorId": "wr-bo", "price": 40,
                       "qty": 2}),
    ]
    out["insertOne"] = [run_command(reg.plan_insert("Article", data, now, new_id, ctx)["command"])
                        for ctx, new_id, data in articles]

    # Reads: two phases with a relation and both kinds of computed column, a plain find, the
    # owner condition of a creator, a count, a condition on a defaulted field, a group.
    answer("two_phase", lambda: query(
        "Article(sort: $sort, limit: $limit) { title total byline author { name } }",
        {"sort": {"price": -1}, "limit": 2}, admin))
    answer("find", lambda: query("Writer(sort: $sort) { name email }", {"sort": {"name": 1}},
                                 admin))
    answer("creator read", lambda: query("Article(sort: $sort) { title status }",
                                         {"sort": {"title": 1}}, bo))
    answer("count", lambda: run_command(reg.plan_count("Article", {"status": "published"}, admin)))
    answer("default not stored", lambda: query("Article(condition: $c) { title }",
                                               {"c": {"status": "draft"}}, admin))
    answer("group", lambda: query(
        "Article(group: $g, sort: $s) { status n revenue }",
        {"g": {"by": ["status"], "agg": {"n": {"$count": "*"}, "revenue": {"$sum": "price"}}},
         "s": {"n": 1}}, admin))

    # Writes through the probe: Ann's own article, then Bo's, which she may neither see nor change:
    # the update is confined to her rows and finds none.
    answer("probe update", lambda: reg.apply_write_defaults("Article", run_command(probed(
        reg.plan_update, "Article", {"_id": "art-1"}, {"qty": 4}, None, now + 60, ann)["command"])))
    answer("probe elsewhere", lambda: run_command(probed(
        reg.plan_update, "Article", {"_id": "art-2"}, {"qty": 9}, None, now, ann)["command"]))
    answer("updateMany", lambda: run_command(reg.plan_update_many(
        "Article", {"status": "published"}, {"price": 50}, now + 70, admin)["command"]))
    answer("upsert", lambda: run_command(reg.plan_upsert(
        "Writer", {"email": "cy@example.org"}, {"name": "Cy"}, None, now, "wr-cy",
        admin)["command"]))

    # Removes through the archive: Ann's own article through the probe, then the writers that
    # have a published article (a relation condition: the pre-command's ids fill both commands).
    answer("remove", lambda: run_remove("Article", probed(
        reg.plan_remove, "Article", {"_id": "art-1"}, ann), now + 120, run_command))
    # By relation, for callers admitted through "creator" alone: the probe runs its pre-command
    # too. Staff reads every writer but may remove only its own, and the probe finds Bo, who has a
    # published article; Ann's own writer, found by her own article, is renamed and removed.
    answer("staff relation remove", lambda: probed(
        reg.plan_remove, "Writer", {"articles": {"status": "published"}}, staff))
    run_command(reg.plan_insert("Writer", {"name": "Pen", "email": "pen@example.org"}, now,
                                "wr-pen", ann)["command"])
    run_command(reg.plan_insert("Article", {"title": "Pen's", "authorId": "wr-pen"}, now, "art-4",
                                ann)["command"])
    by_pen = {"articles": {"title": "Pen's"}}
    answer("creator relation update", lambda: run_command(run_pre_command(reg.plan_update_many(
        "Writer", by_pen, {"name": "Quill"}, now + 125, ann), run_command)["command"]))
    answer("creator relation remove", lambda: run_remove("Writer", probed(
        reg.plan_remove, "Writer", by_pen, ann), now + 125, run_command))
    answer("relation remove", lambda: run_remove("Writer", reg.plan_remove(
        "Writer", {"articles": {"status": "published"}}, admin), now + 130, run_command))
    answer("archives", lambda: [
        query("ArticleDeleted(sort: $s) { title deletedAt }", {"s": {"title": 1}}, admin),
        query("WriterDeleted(sort: $s) { name deletedAt }", {"s": {"name": 1}}, admin)])

    # A nested mutation: the articles' authorId is the id the writer's insert answered.
    nested(g, run_command, out, {"name": "Eve"})
    answer("remaining", lambda: [
        query("Writer(sort: $s) { name }", {"s": {"name": 1}}, admin),
        query("Article(sort: $s) { title price qty }", {"s": {"title": 1}}, admin)])
    return out


def nested(g, run_command, out, writer):
    """A mutation of `writer` with two articles through the guide's `run_mutation`, then the
    articles read back with their author."""
    reg = g["reg"]
    data = {**writer, "articles": [{"title": "First"}, {"title": "Second", "price": 3, "qty": 3}]}
    plan = reg.plan_mutation("Writer", data, g["NOW"], ["wr-eve", "art-5", "art-6"], g["admin"])
    try:
        out["mutation"] = g["run_mutation"](plan, run_command)
    except RuntimeError as e:
        out["mutation"] = f"refused: {e}"
    read = reg.plan_query(
        "Article(condition: $c, sort: $s) { title total authorId author { name } }",
        {"c": {"title": {"$in": ["First", "Second"]}}, "s": {"title": 1}}, g["admin"])
    out["mutation read"] = g["read"](read, g["admin"], run_command)
    return out


def on_road_db(program, road):
    """`road(program)` with the guide's `run` on a fresh mongomock database holding the road's
    indexes, made by the guide's `create_indexes` as the SQL tables hold them."""
    guide_db = program["db"]
    program["db"] = LookupDatabase()
    try:
        for definition in (WRITER, ARTICLE):
            program["create_indexes"](program["db"], definition)
        return road(program)
    finally:
        program["db"] = guide_db


@pytest.fixture(scope="module")
def blog(program):
    """The guide's namespace with the road's models registered, and the road's answers on
    mongomock through the guide's `run`."""
    if program.get("__failed__") or "sql_runner" not in program:
        pytest.skip("the guide's blocks did not all run")
    program["reg"].register(WRITER)
    program["reg"].register(ARTICLE)
    program["LINKS"].update(program["link_fields"](WRITER, ARTICLE))
    return program, on_road_db(program, lambda g: host_road(g, g["run"]))


def test_the_road_on_mongomock_does_what_it_says(blog):
    _, out = blog
    assert out["insertMany"] == ["wr-ann", "wr-bo"]
    assert out["insertOne"] == ["art-1", "art-2", "art-3"]
    assert out["two_phase"][0] == {"_id": "art-3", "title": "Launch", "total": 80,
                                   "byline": "by Bo", "author": {"name": "Bo"}}
    assert [d["title"] for d in out["creator read"]] == ["Launch", "Pricing"]
    assert out["count"] == 2 and out["default not stored"] == []
    assert {(g["status"], g["n"]) for g in out["group"]} == {(None, 1), ("published", 2)}
    assert (out["probe update"]["qty"], out["probe update"]["total"]) == (4, 40)
    assert out["probe elsewhere"] is None
    assert out["updateMany"] == 2 and out["upsert"]["_id"] == "wr-cy"
    assert (out["remove"], out["relation remove"]) == (1, 1)
    assert out["staff relation remove"] == "refused: ERR_PERMISSION:无删除权限"
    assert (out["creator relation update"], out["creator relation remove"]) == (1, 1)
    assert [d["name"] for d in out["archives"][1]] == ["Bo", "Quill"]
    assert out["mutation"] == ["wr-eve", "art-5", "art-6"]
    assert [(d["authorId"], d["author"]) for d in out["mutation read"]] == [
        ("wr-eve", {"name": "Eve"})] * 2


def sql_runner_on(program, engine):
    """The guide's `run_sql` on a fresh database of `engine` holding the road's tables."""
    for definition in (WRITER, ARTICLE):
        for statement in program["create_table_statements"](definition, engine.backend):
            engine._run(statement)
    return program["sql_runner"](GuideConnection(engine), engine.backend)


def test_the_road_answers_the_same_on_sql(blog, engine):
    program, on_mongo = blog
    on_sql = host_road(program, sql_runner_on(program, engine))
    for step, answer in on_mongo.items():
        assert on_sql[step] == answer, step


def test_a_mutation_keyed_by_a_unique_field_answers_the_same_on_sql(blog, engine):
    """A record carrying a unique key becomes an upsert step, whose answer is the document."""
    program, _ = blog
    on_mongo = on_road_db(
        program, lambda g: nested(g, g["run"], {}, {"name": "Eve", "email": "eve@example.org"}))
    assert on_mongo["mutation"] == ["wr-eve", "art-5", "art-6"]
    on_sql = nested(program, sql_runner_on(program, engine), {},
                    {"name": "Eve", "email": "eve@example.org"})
    assert on_sql == on_mongo


class GuideConnection:
    """The engine's connection opened the way the guide says: psycopg with RawCursor, so that the
    `$n` texts run as they are; each cursor in the engine's own schema or database."""

    def __init__(self, engine):
        self.engine = engine

    def cursor(self):
        if self.engine.name == "sqlite":
            return self.engine.conn.cursor()
        self.engine._enter()
        if self.engine.name == "postgresql":
            import psycopg

            return psycopg.RawCursor(self.engine.conn)
        return self.engine.conn.cursor()
