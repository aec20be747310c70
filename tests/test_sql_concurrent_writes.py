"""Writes of several connections at once, on the real engines, in a fixed interleaving.

Each connection runs one command's statements as the host guide's runner does (in order, in the
transaction its driver opens, committed at the end), one statement per turn, connection after
connection. A statement the server makes wait for another transaction's lock (or, on SQLite, one
the write lock of another connection stops) is taken up again on that connection's later turns,
while the others go on: what each command returns and what the table holds afterwards must be
what MongoDB gives for the same commands run one after another in the order they committed.

No test depends on timing: a statement is known to wait when the server says so (MariaDB's lock
monitor, PostgreSQL's lock manager), and SQLite refuses at once (no busy timeout). A run that makes
no progress for `HANG` seconds (a statement that neither finishes nor waits, or connections that
all wait) stops there, naming what each connection was running."""

import copy
import re
import sqlite3
import threading
import time

import mongomock
import pymongo
import pytest

import engines
import quillet_py

JOB = {
    "name": "Job",
    "collection": "jobs",
    "timestamps": False,
    "fields": {"email": "string", "state": "string", "n": "int"},
    "indexes": [{"keys": {"email": 1}, "options": {"unique": True}}],
}
# Seconds without progress after which a run stops instead of hanging: far beyond what any
# statement here takes on a loaded machine, and below the lock wait timeout the driven MariaDB
# connections set, so that a stall is reported as one, not as the server's timeout of a waiter.
HANG = 30
LOCK_WAIT_TIMEOUT = 4 * HANG


@pytest.fixture(scope="module")
def reg():
    r = quillet_py.Registry()
    r.register(JOB)
    return r


# ---- connections driven statement by statement -------------------------------------------------


class Stalled(AssertionError):
    """No statement finished or began to wait for `HANG` seconds."""

    def __init__(self, what, conns):
        lines = [f"{what} within {HANG} s; the connections:"]
        lines += [f"  {c.describe()}" for c in conns]
        super().__init__("\n".join(lines))


# InnoDB's lock waits as the server's lock monitor prints them, which it writes afresh on each
# request: the information_schema views of transactions and lock waits are served from a cache
# that is refreshed only once it has not been read for a tenth of a second, so a watcher polling
# them faster never sees a wait that begins after its first look.
_MONITOR_TRX = re.compile(r"^---TRANSACTION ", re.M)
_MONITOR_THREAD = re.compile(r"^(?:MariaDB|MySQL) thread id (\d+),", re.M)
_MONITOR_WAIT = re.compile(r"^LOCK WAIT ", re.M)


def mysql_lock_waiters(watch):
    """The thread ids whose transaction waits for a lock. A transaction's lines up to its thread
    id are the monitor's own; the waited-for lock and the row it holds are printed after them."""
    cur = watch.cursor()
    cur.execute("SHOW ENGINE INNODB STATUS")
    text = cur.fetchone()[2]
    cur.close()
    waiters = set()
    for block in _MONITOR_TRX.split(text)[1:]:
        thread = _MONITOR_THREAD.search(block)
        if thread is not None and _MONITOR_WAIT.search(block, 0, thread.start()):
            waiters.add(int(thread.group(1)))
    return waiters


class Connection:
    """One connection of the runner, whose statements the test hands over one at a time. On the
    servers a statement runs on a thread of its own connection, so that one waiting for a lock
    leaves the test free to drive the others. `peers` holds every connection of the test (this
    one is added), which a stall names."""

    def __init__(self, eng, peers, path=None, autocommit=False):
        self.name = eng.name
        self.watch = eng.conn
        self.ident = None
        if self.name == "sqlite":
            # The runner's sqlite3 in its default mode: a write opens the transaction.
            self.conn = sqlite3.connect(path, timeout=0)
        elif self.name == "postgresql":
            import psycopg

            self.conn = psycopg.connect(engines.settings()["QUILLET_PG_DSN"], autocommit=autocommit)
            self.conn.execute(f'SET search_path TO "{eng.scope}"')
            self.ident = self.conn.info.backend_pid
        else:
            import pymysql

            s = engines.settings()
            self.conn = pymysql.connect(
                host=s["QUILLET_MYSQL_HOST"], port=int(s["QUILLET_MYSQL_PORT"]),
                user=s["QUILLET_MYSQL_USER"], password=s.get("QUILLET_MYSQL_PASSWORD", ""),
                database=eng.scope, charset="utf8mb4", autocommit=autocommit,
                client_flag=pymysql.constants.CLIENT.FOUND_ROWS,
                init_command=f"SET SESSION innodb_lock_wait_timeout = {LOCK_WAIT_TIMEOUT}")
            self.ident = self.conn.thread_id()
        self.peers = peers
        peers.append(self)
        self.done = threading.Event()
        self.done.set()
        self.thread = None
        self.result = None
        self.text, self.state = None, "idle"

    def _execute(self, text, params):
        try:
            cur = self.conn.cursor()
            cur.execute(text, params)
            names = [d[0] for d in cur.description or ()]
            rows = []
            if names:  # psycopg has no rows to fetch after a statement that returns none
                rows = [dict(zip(names, map(engines.plain, r))) for r in cur.fetchall()]
            cur.close()
            self.result = ("rows", rows)
        except Exception as e:  # the server's refusal is the command's answer
            self.result = ("error", e)
        self.done.set()

    def start(self, text, params):
        """Runs one statement; False when it waits for another connection."""
        self.result, self.text, self.state = None, text, "running"
        if self.name == "sqlite":
            self._execute(text, params)
            if self.result[0] == "error" and "database is locked" in str(self.result[1]):
                self.state = "waiting for the write lock"
                return False
            self.state = "ran"
            return True
        self.done.clear()
        self.thread = threading.Thread(target=self._execute, args=(text, params), daemon=True)
        self.thread.start()
        return self.settled()

    def settled(self):
        """Whether the statement started last has finished (or, on SQLite, ran when tried
        again); False while it waits for a lock another connection holds."""
        if self.name == "sqlite":
            return self.result is not None
        since = time.monotonic()
        while not self.done.wait(0.01):
            if self._waits_for_lock():
                self.state = "waiting for a lock"
                return False
            if time.monotonic() - since > HANG:
                raise Stalled(f"connection {self.peers.index(self)}: its statement neither "
                              "finished nor waited for a lock", self.peers)
        self.state = "ran"
        return True

    def _waits_for_lock(self):
        if self.name == "mysql":
            return self.ident in mysql_lock_waiters(self.watch)
        # The lock manager's own answer, read when asked: the activity view's rows are a snapshot
        # taken once per transaction of the watching connection.
        cur = self.watch.cursor()
        cur.execute("SELECT cardinality(pg_blocking_pids(%s)) > 0", (self.ident,))
        waits = cur.fetchone()[0]
        cur.close()
        return waits

    def end(self, commit):
        if commit:
            self.conn.commit()
        else:
            self.conn.rollback()
        self.text, self.state = None, "committed" if commit else "rolled back"

    def describe(self):
        where = f" ({self.name} {self.ident})" if self.ident is not None else ""
        text = f": {self.text}" if self.text is not None else ""
        return f"connection {self.peers.index(self)}{where}, {self.state}{text}"

    def close(self):
        if not self.done.is_set():
            # A statement still running after a stall: end its session so that its thread, and
            # the locks it holds, are let go before the table is dropped.
            cur = self.watch.cursor()
            if self.name == "mysql":
                cur.execute(f"KILL CONNECTION {int(self.ident)}")
            else:
                cur.execute("SELECT pg_terminate_backend(%s)", (self.ident,))
            cur.close()
            self.thread.join(HANG)
        self.conn.close()


class Caller:
    """One command run by the guide's runner on one connection: its statements, then a commit
    (a rollback when one fails)."""

    def __init__(self, reg, conn, command):
        self.reg, self.conn = reg, conn
        out = reg.dialect_translate(engines.BACKEND[conn.name], command)
        assert out["warnings"] == [] and out["unsupported"] == []
        self.steps = []
        for s in out["stmts"]:
            params = [engines.bind(p) for p in s["params"]]
            self.steps.append((s, *engines.driver_text(conn.name, s["text"], params)))
        self.steps.append((None, "COMMIT", None))
        self.docs, self.error, self.waiting = [], None, False

    @property
    def finished(self):
        return not self.steps

    def turn(self):
        """Takes one step: the next statement, or the one waiting if it has finished."""
        if self.waiting:
            self.waiting = not (self.conn.settled() if self.conn.name != "sqlite"
                                else self.conn.start(*self.steps[0][1:]))
        else:
            stmt, text, params = self.steps[0]
            if stmt is None:
                # The driver's commit: nothing is left to wait for once the statements are done.
                self.conn.end(commit=True)
                self.steps.pop(0)
                return
            self.waiting = not self.conn.start(text, params)
        if self.waiting:
            return
        stmt = self.steps.pop(0)[0]
        kind, value = self.conn.result
        if kind == "error":
            self.error = value
        elif stmt["rowShape"] is not None:
            try:
                self.docs.extend(self.reg.restore_rows(stmt["rowShape"], value))
            except RuntimeError as e:
                self.error = e
        if self.error is not None:
            self.conn.end(commit=False)
            self.steps = []


def lockstep(callers):
    """Each caller takes one step per round, in order, until all are done; the order in which
    they finished."""
    finished = []
    left, since = None, time.monotonic()
    while len(finished) < len(callers):
        for i, c in enumerate(callers):
            if not c.finished:
                c.turn()
                if c.finished:
                    finished.append(i)
        # Every caller waiting and none let go: a lock no server sees as a deadlock.
        now_left = sum(len(c.steps) for c in callers)
        if now_left != left:
            left, since = now_left, time.monotonic()
        elif time.monotonic() - since > HANG:
            raise Stalled("no statement finished", [c.conn for c in callers])
    return finished


@pytest.fixture(params=engines.ENGINES)
def scene(request, tmp_path):
    """(engine, connect): a clean database holding the jobs table, and a maker of further
    connections to it."""
    name = request.param
    eng = engines.open_engine(name)
    made = []
    path = None
    if name == "sqlite":
        # Two connections to one file, where the engine's own database is in memory.
        path = str(tmp_path / "jobs.db")
        eng.conn.close()
        eng.conn = sqlite3.connect(path, isolation_level=None)
    eng.create(JOB)
    if name == "mysql":
        # The guide's LONGTEXT makes MariaDB check a unique key by a hash of the value, whose
        # check makes inserts of different keys wait for each other's commit: a key of bounded
        # length is an ordinary unique index.
        eng._run(f"ALTER TABLE `jobs` MODIFY `email` VARCHAR(255) COLLATE {engines.COLLATION}")

    def connect(**options):
        return Connection(eng, made, path, **options)

    yield eng, connect
    for c in made:
        c.close()
    eng.close()


def fill(eng, docs):
    eng.insert("jobs", docs)


def table(eng):
    return eng.dump("jobs")


def mongodb(docs, commands):
    """MongoDB's answers to `commands` run one after another on `docs`, and its collection."""
    coll = mongomock.MongoClient().db.jobs
    coll.create_index("email", unique=True)
    if docs:
        coll.insert_many(copy.deepcopy(docs))
    answers = []
    for c in commands:
        options = c["options"]
        returned = pymongo.ReturnDocument.BEFORE if options.get("returnDocument") == "before" \
            else pymongo.ReturnDocument.AFTER
        answers.append(coll.find_one_and_update(
            c["filter"], c["update"], sort=list(options.get("sort", {"_id": 1}).items()),
            upsert=options.get("upsert") is True, return_document=returned))
    return answers, sorted(coll.find(), key=lambda d: d["_id"])


def upsert(email, new_id, returned="after"):
    return {"kind": "findOneAndUpdate", "collection": "jobs", "source": "default",
            "filter": {"email": email},
            "update": {"$inc": {"n": 1}, "$setOnInsert": {"_id": new_id, "state": "new"}},
            "options": {"upsert": True, "returnDocument": returned}}


def take(returned="before"):
    """The first queued job, taken: a work queue's read-and-mark."""
    return {"kind": "findOneAndUpdate", "collection": "jobs", "source": "default",
            "filter": {"state": "queued"}, "update": {"$set": {"state": "taken"}},
            "options": {"sort": {"_id": 1}, "returnDocument": returned}}


def run_together(reg, connect, commands, **options):
    callers = [Caller(reg, connect(**options), c) for c in commands]
    order = lockstep(callers)
    for c in callers:
        assert c.error is None, f"{c.conn.name}: {c.error}"
    return [callers[i].docs[0] if callers[i].docs else None for i in order], order


QUEUE = [{"_id": "j-0", "email": "m@x", "state": "done", "n": 0},
         {"_id": "j-1", "email": "a@x", "state": "queued", "n": 0},
         {"_id": "j-2", "email": "b@x", "state": "queued", "n": 0}]


@pytest.mark.parametrize("existing", [[], QUEUE[:1]], ids=["empty table", "one row"])
def test_upserts_of_distinct_keys_all_insert(reg, scene, existing):
    # A locking read of a missing key would lock the gap it falls in, and four such transactions
    # deadlock on each other's inserts.
    eng, connect = scene
    fill(eng, existing)
    commands = [upsert(f"u{i}@x", f"k-{i}") for i in range(4)]
    docs, order = run_together(reg, connect, commands)
    answers, stored = mongodb(existing, [commands[i] for i in order])
    assert docs == answers
    assert table(eng) == stored


@pytest.mark.parametrize("returned", ["after", "before"])
def test_two_upserts_of_one_key_insert_once_and_update_once(reg, scene, returned):
    # The second one's insert meets the first one's row on the unique key: MongoDB retries it as
    # an update of that row, and so does the translation, instead of a duplicate key (or, on
    # MariaDB, a deadlock).
    eng, connect = scene
    fill(eng, QUEUE[:1])
    commands = [upsert("same@x", "k-1", returned), upsert("same@x", "k-2", returned)]
    docs, order = run_together(reg, connect, commands)
    answers, stored = mongodb(QUEUE[:1], [commands[i] for i in order])
    if eng.name == "postgresql" and returned == "before":
        # The README's difference: the second reads the row before the first commits it, so it
        # answers None as an insert does, while its conflict update changes that row.
        answers = [None, None]
    assert docs == answers
    assert table(eng) == stored and [d["n"] for d in stored] == [0, 1 + 1]


@pytest.mark.parametrize("returned", ["before", "after"])
def test_concurrent_takers_each_get_the_row_they_changed(reg, scene, returned):
    eng, connect = scene
    fill(eng, QUEUE)
    commands = [take(returned), take(returned)]
    docs, order = run_together(reg, connect, commands)
    answers, stored = mongodb(QUEUE, [commands[i] for i in order])
    assert docs == answers
    assert sorted(d["_id"] for d in docs) == ["j-1", "j-2"]
    assert table(eng) == stored


@pytest.mark.parametrize("scene", ["mysql"], indirect=True)
def test_mysql_upsert_outside_a_transaction_changes_only_a_row_its_filter_names(reg, scene):
    # Each statement commits on its own: the row chosen may be changed by another caller before
    # the update, which must then leave it alone.
    eng, connect = scene
    fill(eng, QUEUE)
    grab = {"kind": "findOneAndUpdate", "collection": "jobs", "source": "default",
            "filter": {"_id": "j-1", "state": "queued"},
            "update": {"$set": {"state": "taken"}, "$inc": {"n": 1}},
            "options": {"upsert": True, "returnDocument": "after"}}
    callers = [Caller(reg, connect(autocommit=True), grab) for _ in range(4)]
    lockstep(callers)
    rows = {d["_id"]: d for d in table(eng)}
    assert rows["j-1"]["n"] == 1 and rows["j-1"]["state"] == "taken"
