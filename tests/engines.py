"""Real SQL engines for the tests: SQLite in memory, and the PostgreSQL and MariaDB servers that
scripts/db_servers.sh starts (the MariaDB server stands for the "mysql" backend).

An `Engine` is one clean database for one test: a PostgreSQL schema or a MariaDB database of its
own (dropped at the end), or a fresh in-memory SQLite database. It creates the tables of registered
schema definitions with the DDL a host would write, fills them the way the write translation stores
documents, runs translated statements with bound parameters through the driver a host would use
(sqlite3, psycopg 3, PyMySQL) and folds their rows back with `restore_rows`.

Table layout, as the write translation keeps documents:
- `_id` is the primary key; one column per declared field, typed by the field's type word
  (strings text, int bigint, numbers double, booleans boolean, dates timestamps, arrays and
  objects JSON: jsonb on PostgreSQL, JSON on MariaDB, JSON text on SQLite);
- `__present` holds the keys the document has, as ",k1,k2," (",," for none), so a key holding
  null and a missing key stay apart;
- every model that is not itself an archive has its archive twin `<collection>_deleted` with the
  same columns plus `deletedAt` (and no unique index);
- unique indexes declared in the schema become unique indexes.
On MariaDB every text column uses the binary no-pad collation `utf8mb4_nopad_bin` (MySQL 8 would
use `utf8mb4_0900_bin`): the default collations ignore case, accents and trailing blanks, so
`name = 'ann'` would also match 'Ann', 'ánn' and 'ann ', which MongoDB never does.

Connection settings come from the QUILLET_PG_* / QUILLET_MYSQL_* environment variables, else from
build/db/env.sh. A server that cannot be reached fails the test under CI=true and skips it
otherwise, with the reason."""

import datetime
import decimal
import itertools
import json
import os
import re
import shlex
import sqlite3
import sys
import uuid
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import sql_tables  # noqa: E402  (the host guide's DDL helper: the tables the tests run on)

ENGINES = ("sqlite", "postgresql", "mysql")
# The backend name dialect_translate takes for each engine.
BACKEND = {"sqlite": "sqlite", "postgresql": "postgres", "mysql": "mysql"}

ROOT = Path(__file__).resolve().parent.parent
ENV_FILE = ROOT / "build" / "db" / "env.sh"

JSON_TYPES = ("array", "object")
INT_TYPES = ("int", "long", "integer", "bigint")
NUMBER_TYPES = ("number", "float", "double", "decimal")
BOOL_TYPES = ("boolean", "bool")
DATE_TYPES = ("date", "datetime", "timestamp")

COLLATION = "utf8mb4_nopad_bin"


# ---- settings and connections -------------------------------------------------------------------


def settings():
    """QUILLET_* connection settings: the environment first, then build/db/env.sh."""
    found = {}
    if ENV_FILE.is_file():
        for line in ENV_FILE.read_text().splitlines():
            parts = shlex.split(line, comments=True)
            if len(parts) == 2 and parts[0] == "export" and "=" in parts[1]:
                key, value = parts[1].split("=", 1)
                found[key] = value
    found.update({k: v for k, v in os.environ.items() if k.startswith("QUILLET_")})
    return found


def _setting(prefix, key):
    return settings().get(f"QUILLET_{prefix}_{key}")


def _connect_postgresql():
    import psycopg

    dsn = _setting("PG", "DSN")
    if not dsn:
        raise ConnectionError("no PostgreSQL settings (QUILLET_PG_DSN or build/db/env.sh); "
                              "run scripts/db_servers.sh start")
    return psycopg.connect(dsn, autocommit=True, connect_timeout=10)


def _connect_mysql(multi_statements=False):
    import pymysql
    from pymysql.constants import CLIENT

    host, port = _setting("MYSQL", "HOST"), _setting("MYSQL", "PORT")
    if not host or not port:
        raise ConnectionError("no MariaDB settings (QUILLET_MYSQL_HOST/PORT or build/db/env.sh); "
                              "run scripts/db_servers.sh start")
    return pymysql.connect(host=host, port=int(port), user=_setting("MYSQL", "USER"),
                           password=_setting("MYSQL", "PASSWORD") or "",
                           database=_setting("MYSQL", "DB"), charset="utf8mb4",
                           autocommit=True, connect_timeout=10,
                           client_flag=CLIENT.MULTI_STATEMENTS if multi_statements else 0)


_CONNECTIONS = {}


def server_connection(name):
    """The session's connection to one server, made on first use; raises ConnectionError with the
    reason when the server cannot be reached (and keeps raising it: one try per session)."""
    if name not in _CONNECTIONS:
        connect = {"postgresql": _connect_postgresql, "mysql": _connect_mysql}[name]
        try:
            _CONNECTIONS[name] = connect()
        except ConnectionError as e:
            _CONNECTIONS[name] = e
        except Exception as e:  # the drivers' own connection errors
            _CONNECTIONS[name] = ConnectionError(f"{name} server unreachable: {e}")
    conn = _CONNECTIONS[name]
    if isinstance(conn, Exception):
        raise conn
    return conn


def unavailable(name, reason):
    """A missing server fails the test under CI and skips it elsewhere."""
    message = f"{name} engine unavailable: {reason}"
    if os.environ.get("CI", "").lower() == "true":
        pytest.fail(message, pytrace=False)
    pytest.skip(message)


# ---- statement texts and parameters -------------------------------------------------------------

# One lexical item of a statement text: a quoted literal or identifier (kept whole), a placeholder,
# a percent sign, or any other character.
_PG_TOKENS = re.compile(r"'(?:[^']|'')*'|\"(?:[^\"]|\"\")*\"|\$(\d+)|%|[^'\"$%]+|.", re.S)
_MY_TOKENS = re.compile(r"'(?:[^'\\]|\\.|'')*'|`(?:[^`]|``)*`|\"(?:[^\"\\]|\\.)*\"|\?|%|[^'`\"?%]+|.",
                        re.S)


def driver_text(engine, text, params):
    """The statement text and parameter list in the driver's own placeholder style: psycopg and
    PyMySQL both take `%s` (and then read every `%` as the start of one, so literal percent signs
    are doubled); PostgreSQL's `$n` may repeat or come out of order.

    Every parameter must have its placeholder and every placeholder its parameter: a driver given
    more arguments than markers may bind the first ones and drop the rest, each value then landing
    on its neighbour's placeholder."""
    if engine == "sqlite":
        return text, list(params)
    out, args = [], []
    if engine == "postgresql":
        used = set()
        for m in _PG_TOKENS.finditer(text):
            token = m.group(0)
            if m.group(1) is not None:
                number = int(m.group(1))
                assert 1 <= number <= len(params), f"${number} of {len(params)} params: {text}"
                used.add(number)
                out.append("%s")
                args.append(params[number - 1])
            else:
                out.append(token.replace("%", "%%"))
        assert used == set(range(1, len(params) + 1)), \
            f"params {sorted(set(range(1, len(params) + 1)) - used)} unplaced: {text}"
    else:
        for m in _MY_TOKENS.finditer(text):
            token = m.group(0)
            out.append("%s" if token == "?" else token.replace("%", "%%"))
        marks = out.count("%s")
        assert marks == len(params), f"{marks} placeholders, {len(params)} params: {text}"
        args = list(params)
    if not params:
        return text, None
    return "".join(out), args


def bind(value):
    # The drivers bind scalars; a JSON-column comparison already arrives as text.
    if isinstance(value, (list, dict)):
        raise AssertionError(f"unbindable parameter {value!r}")
    return value


def plain(value):
    """A driver's value as the host hands it to the core: exact decimals (PostgreSQL SUM/AVG,
    MariaDB DECIMAL) as int or float, timestamps as ISO text."""
    if isinstance(value, decimal.Decimal):
        return int(value) if value == value.to_integral_value() else float(value)
    if isinstance(value, (datetime.datetime, datetime.date)):
        return value.isoformat()
    if isinstance(value, (bytes, bytearray)):
        return value.decode("utf-8")
    return value


# ---- schema definitions -------------------------------------------------------------------------


def type_word(field):
    return field if isinstance(field, str) else (field.get("type") or "")


def table_fields(defn, rbac=None):
    """The fields a registered definition holds as columns, the planner's stamps included."""
    if defn.get("_twin"):
        return dict(defn.get("fields") or {})
    return sql_tables.table_fields(defn, rbac)


def archive_twin(defn, rbac=None):
    """The archive twin a non-archive model gets: `<collection>_deleted`, its fields plus
    `deletedAt`, without unique indexes: one unique value may be archived many times over (a
    document removed, made again and removed again), and each archived copy is kept."""
    name = defn["name"]
    fields = sql_tables.twin_fields(defn, rbac)
    return {"name": name + "Deleted", "collection": defn.get("collection") or name,
            "_twin": True, "namespace": defn.get("namespace"), "fields": fields,
            "timestamps": True, "indexes": []}


class TableInfo:
    """One table's layout: its name, columns in order and each column's type word."""

    def __init__(self, defn, rbac=None):
        collection = defn.get("collection") or defn["name"]
        if defn.get("_twin"):
            collection += "_deleted"
        self.collection = collection
        self.namespace = defn.get("namespace") or None
        fields = table_fields(defn, rbac)
        self.types = {k: type_word(v) for k, v in fields.items()}
        self.types.setdefault("_id", "string")
        self.columns = ["_id"] + sorted(k for k in self.types if k not in ("_id", "__present")) \
            + ["__present"]


def present_list(keys):
    return "," + "".join(k + "," for k in keys) if keys else ",,"


def column_text(value):
    """JSON text as the write translation makes it: keys sorted, and an integral double from 1e15
    on as its exact digits and ".0" (jsonb keeps the decimal a text spells)."""
    if isinstance(value, float) and value.is_integer() and abs(value) >= 1e15:
        return f"{int(value)}.0"
    if isinstance(value, dict):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + column_text(v)
                              for k, v in sorted(value.items())) + "}"
    if isinstance(value, list):
        return "[" + ",".join(map(column_text, value)) + "]"
    return json.dumps(value, ensure_ascii=False)


def stored(value, type_word_):
    """A document value as its column holds it."""
    if value is None:
        return None
    if type_word_ in JSON_TYPES:
        return column_text(value)
    return value


# ---- engines ------------------------------------------------------------------------------------

_SEQ = itertools.count()
# The schema or database each server connection currently works in.
_IN_SCOPE = {}


class Engine:
    """One clean database on one engine for one test."""

    def __init__(self, name):
        self.name = name
        self.backend = BACKEND[name]
        self.tables = {}
        self.namespaces = set()
        if name == "sqlite":
            self.conn = sqlite3.connect(":memory:")
            self.conn.create_function("REGEXP", 2, _regexp, deterministic=True)
            self.scope = None
            return
        self.conn = server_connection(name)
        self.scope = None
        scope = f"q{os.getpid()}_{next(_SEQ)}_{uuid.uuid4().hex[:6]}"
        if name == "postgresql":
            self._run(f'CREATE SCHEMA "{scope}"')
        else:
            self._run(f"CREATE DATABASE `{scope}` CHARACTER SET utf8mb4 COLLATE {COLLATION}")
        self.scope = scope

    def __repr__(self):
        return f"Engine({self.name})"

    def close(self):
        if self.name == "sqlite":
            self.conn.close()
            return
        drops = [self.scope] + sorted(self.namespaces)
        self.scope = None
        for scope in drops:
            if self.name == "postgresql":
                self._run(f'DROP SCHEMA IF EXISTS "{scope}" CASCADE')
            else:
                self._run(f"DROP DATABASE IF EXISTS `{scope}`")

    # -- low level --

    def quote(self, name):
        if self.name == "mysql":
            return "`" + name.replace("`", "``") + "`"
        return '"' + name.replace('"', '""') + '"'

    def _enter(self):
        # Engines of one server share its connection; each statement runs in its own engine's
        # schema (PostgreSQL) or database (MariaDB).
        want = self.scope
        if _IN_SCOPE.get(self.name) == want:
            return
        if self.name == "postgresql":
            self.conn.execute(f'SET search_path TO "{want}"' if want else "SET search_path TO public")
        else:
            self.conn.select_db(want or _setting("MYSQL", "DB"))
        _IN_SCOPE[self.name] = want

    def _run(self, text, params=None):
        if self.name != "sqlite":
            self._enter()
        cur = self.conn.cursor()
        try:
            cur.execute(text, params) if params is not None else cur.execute(text)
            if cur.description is None:
                return []
            names = [d[0] for d in cur.description]
            return [dict(zip(names, (plain(v) for v in row))) for row in cur.fetchall()]
        finally:
            cur.close()

    def run_script(self, text):
        """Runs a text of any number of statements as the server splits it, the way a host's
        script runner does (SQLite's executescript, PostgreSQL's simple query, MariaDB's
        multi-statement mode); raises the first error."""
        if self.name == "sqlite":
            self.conn.executescript(text)
        elif self.name == "postgresql":
            self._run(text)
        else:
            conn = _connect_mysql(multi_statements=True)
            try:
                conn.select_db(self.scope)
                with conn.cursor() as cur:
                    cur.execute(text)
                    while cur.nextset():
                        pass
            finally:
                conn.close()

    def execute(self, stmt):
        """Runs one translated statement with its bound parameters; its rows as dicts."""
        text, params = driver_text(self.name, stmt["text"], [bind(p) for p in stmt["params"]])
        return self._run(text, params)

    # -- tables --

    def table_name(self, info):
        name = self.quote(info.collection)
        return self.quote(info.namespace) + "." + name if info.namespace else name

    def create(self, *definitions, rbac=None):
        """Creates the tables of the given schema definitions and of their archive twins, with the
        statements of the host guide's DDL helper (`rbac`: the RBAC policy the registry holds,
        which may call for the `createdBy` column)."""
        for defn in definitions:
            namespace = defn.get("namespace") or None
            if namespace and namespace not in self.namespaces:
                self.namespaces.add(namespace)
                if self.name == "sqlite":
                    # Attaching a database for a namespace is the SQLite host's own choice.
                    self._run(f"ATTACH DATABASE ':memory:' AS {self.quote(namespace)}")
            for text in sql_tables.create_table_statements(defn, self.backend,
                                                           collation=COLLATION, rbac=rbac):
                self._run(text)
            infos = [TableInfo(defn, rbac)]
            if not sql_tables.is_archive(defn):
                infos.append(TableInfo(archive_twin(defn, rbac)))
            for info in infos:
                self.tables[(info.namespace, info.collection)] = info

    def info(self, collection, namespace=None):
        try:
            return self.tables[(namespace, collection)]
        except KeyError:
            raise AssertionError(f"no table {collection!r} created on {self.name}") from None

    def insert(self, collection, docs, namespace=None):
        """Stores documents as the write translation does: declared fields in their columns,
        the keys each document holds in `__present`."""
        info = self.info(collection, namespace)
        mark = "%s" if self.name != "sqlite" else "?"
        rows = []
        for doc in docs:
            keys = sorted(k for k in doc if k in info.types)
            values = []
            for c in info.columns:
                if c == "__present":
                    values.append(present_list(keys))
                else:
                    values.append(self._value(info, c, doc.get(c)))
            rows.append(values)
        if not rows:
            return
        cols = ", ".join(self.quote(c) for c in info.columns)
        table = self.table_name(info)
        if self.name != "sqlite":
            # The drivers read every `%` of a text given parameters, quoted names' included.
            cols, table = cols.replace("%", "%%"), table.replace("%", "%%")
        marks = ", ".join(mark for _ in info.columns)
        if self.name != "sqlite":
            self._enter()
        cur = self.conn.cursor()
        try:
            cur.executemany(f"INSERT INTO {table} ({cols}) VALUES ({marks})", rows)
        finally:
            cur.close()

    def _value(self, info, column, value):
        word = info.types.get(column, "string")
        if value is None:
            return None
        if self.name == "postgresql" and _kind(word) == "json":
            from psycopg.types.json import Jsonb

            return Jsonb(value, dumps=column_text)
        return stored(value, word)

    def dump(self, collection, namespace=None):
        """Every row of a table as the document it stores, in `_id` order: the keys its
        `__present` lists, JSON columns parsed, booleans as booleans."""
        info = self.info(collection, namespace)
        cols = ", ".join(self.quote(c) for c in info.columns)
        rows = self._run(f"SELECT {cols} FROM {self.table_name(info)} ORDER BY {self.quote('_id')}")
        docs = []
        for got in rows:
            # By position: PostgreSQL names a result column by the first 63 bytes of its name.
            row = dict(zip(info.columns, got.values()))
            present = row.get("__present") or ""
            keys = [k for k in present.split(",") if k]
            doc = {}
            for c in info.columns:
                if c == "__present" or c not in keys:
                    continue
                # psycopg hands jsonb back parsed (a JSON string as a str); the others give text.
                word = info.types.get(c)
                doc[c] = row[c] if self.name == "postgresql" and _kind(word or "") == "json" \
                    else _decoded(word, row[c])
            docs.append(doc)
        return docs

    # -- reads --

    def translate(self, reg, cmd):
        return reg.dialect_translate(self.backend, cmd)

    def run_translated(self, reg, out):
        """Runs every statement of a translation; the documents restore_rows folds from each."""
        docs = []
        for stmt in out["stmts"]:
            docs.extend(reg.restore_rows(stmt["rowShape"], self.execute(stmt)))
        return docs

    def read(self, reg, cmd):
        """Translates a read command for this engine, runs it and restores its documents."""
        return self.run_translated(reg, self.translate(reg, cmd))

    def run_command(self, reg, cmd):
        """Translates any command for this engine and runs its statements in order; the
        documents restored from those that return rows."""
        docs = []
        for stmt in self.translate(reg, cmd)["stmts"]:
            rows = self.execute(stmt)
            if stmt["rowShape"]:
                docs.extend(reg.restore_rows(stmt["rowShape"], rows))
        return docs


def _kind(word):
    if word in JSON_TYPES:
        return "json"
    if word in INT_TYPES:
        return "int"
    if word in NUMBER_TYPES:
        return "number"
    if word in BOOL_TYPES:
        return "bool"
    if word in DATE_TYPES:
        return "date"
    return "text"


def _decoded(word, value):
    if value is None:
        return None
    kind = _kind(word or "string")
    if kind == "json" and isinstance(value, str):
        return json.loads(value)
    if kind == "bool" and isinstance(value, int):
        return bool(value)
    return value


def _regexp(pattern, value):
    # What a host registers on SQLite for the REGEXP operator.
    return value is not None and re.search(pattern, str(value)) is not None


def open_engine(name):
    """A fresh Engine, or the test skipped/failed when its server is unreachable."""
    try:
        return Engine(name)
    except ConnectionError as e:
        unavailable(name, str(e))


_SHARED = {}


def shared_engine(name, key, fill):
    """An Engine kept for the whole session under `key`, filled once by `fill(engine)` (whose
    result comes back with it): for reads, which never change the tables they run on, so every
    case over the same models and documents can use one database."""
    if (name, key) not in _SHARED:
        eng = open_engine(name)
        try:
            extra = fill(eng)
        except BaseException:
            eng.close()
            raise
        _SHARED[(name, key)] = (eng, extra)
    return _SHARED[(name, key)]


def close_shared():
    while _SHARED:
        _, (eng, _) = _SHARED.popitem()
        try:
            eng.close()
        except Exception:
            pass  # a server gone at the end of the run keeps its scratch schema; nothing to report
