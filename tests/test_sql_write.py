"""SQL write translation through Registry.dialect_translate: DELETE, INSERT (single, multi-row and
replace by id), UPDATE with the present list kept in step, findOneAndUpdate with RETURNING or the
MySQL read-back, and the upsert form. SQLite statements are executed with sqlite3 and the rows
read back (through restore_rows where a statement carries a row shape); MySQL and PostgreSQL texts
are compared as exact strings."""

import sqlite3

import pytest

import quillet_py

MODELS = [
    {
        "name": "User",
        "collection": "users",
        "timestamps": False,
        "fields": {
            "name": "string",
            "age": "number",
            "visits": "number",
            "active": "boolean",
            "tags": "array",
            "meta": "object",
        },
    },
    {
        "name": "Account",
        "collection": "accounts",
        "timestamps": False,
        "fields": {"email": "string", "name": "string", "createdAt": "number"},
        "indexes": [{"keys": {"email": 1}, "options": {"unique": True}}],
    },
    {
        "name": "Counter",
        "collection": "counters",
        "timestamps": False,
        "fields": {"_id": {"type": "int", "strategy": "autoincrement"}, "n": "number"},
    },
]


@pytest.fixture
def reg():
    r = quillet_py.Registry()
    for m in MODELS:
        r.register(m)
    return r


@pytest.fixture
def db():
    """An SQLite database holding one table per model (and the same tables inside the attached
    namespace tenant_a): "_id", one column per declared field, "__present"."""
    con = sqlite3.connect(":memory:")
    con.execute("ATTACH DATABASE ':memory:' AS tenant_a")
    for schema in ("main", "tenant_a"):
        for m in MODELS:
            fields = [f for f in m["fields"] if f != "_id"]
            auto = "_id" in m["fields"]
            idcol = '"_id" INTEGER PRIMARY KEY AUTOINCREMENT' if auto else '"_id" PRIMARY KEY'
            cols = ", ".join([idcol] + [f'"{f}"' for f in fields] + ['"__present" TEXT'])
            con.execute(f'CREATE TABLE {schema}."{m["collection"]}" ({cols})')
    con.execute('CREATE UNIQUE INDEX main.accounts_email ON "accounts" ("email")')
    yield con
    con.close()


UPSERT_NEEDS_ID = (
    "upsert 的新文档没有 _id：SQL 表不会为它生成（请在条件或数据中给出 _id、为模型设置 idPrefix "
    "由 plan_upsert 的 new_id 生成，或声明自增 _id）"
)

def cmd(kind, collection="users", namespace=None, **keys):
    return {
        "kind": kind,
        "collection": collection,
        "source": "default",
        "namespace": namespace,
        **keys,
    }


def stmts(reg, backend, command):
    out = reg.dialect_translate(backend, command)
    assert out["warnings"] == [] and out["unsupported"] == []
    return out["stmts"]


def texts(reg, backend, command):
    return [(s["text"], s["params"]) for s in stmts(reg, backend, command)]


def refused(reg, command, backend="sqlite"):
    with pytest.raises(RuntimeError) as e:
        reg.dialect_translate(backend, command)
    return str(e.value)


def run(con, reg, command):
    """Executes every statement of the SQLite translation; the documents of the last statement
    when it carries a row shape, else its raw rows."""
    rows = []
    last = None
    for s in stmts(reg, "sqlite", command):
        cur = con.execute(s["text"], s["params"])
        rows = [dict(zip([d[0] for d in cur.description or []], r)) for r in cur.fetchall()]
        last = s
    if last and last["rowShape"]:
        return reg.restore_rows(last["rowShape"], rows)
    return rows


def run_docs(con, reg, command):
    """Executes every statement of the SQLite translation; the documents of every statement that
    carries a row shape."""
    docs = []
    for s in stmts(reg, "sqlite", command):
        cur = con.execute(s["text"], s["params"])
        rows = [dict(zip([d[0] for d in cur.description or []], r)) for r in cur.fetchall()]
        if s["rowShape"]:
            docs.extend(reg.restore_rows(s["rowShape"], rows))
    return docs


def table(con, name="users", schema="main"):
    cur = con.execute(f'SELECT * FROM {schema}."{name}" ORDER BY "_id"')
    cols = [d[0] for d in cur.description]
    return [dict(zip(cols, r)) for r in cur.fetchall()]


def seed(con, reg, *docs):
    run(con, reg, cmd("insertMany", docs=list(docs)))


# ---- frame ----------------------------------------------------------------------------------


@pytest.mark.parametrize("docs", [[], {"a": 1}, None, "x"])
def test_insert_many_without_documents_is_refused(reg, docs):
    command = cmd("insertMany", docs=docs)
    if docs is None:
        del command["docs"]
    assert refused(reg, command) == "insertMany 无文档"


def test_unlocated_command_is_refused(reg):
    assert refused(reg, cmd("deleteMany", collection="nowhere")) == (
        "Schema 未定位（source = default, namespace = None, collection = nowhere）"
    )


def test_write_statements_report_no_compromise_and_write_flags(reg):
    out = reg.dialect_translate("PostgreSQL", cmd("deleteMany"))
    assert out == {
        "backend": "postgres",
        "stmts": [
            {
                "isWrite": True,
                "params": [],
                "returning": [],
                "rowShape": None,
                "text": 'DELETE FROM "users" AS t',
            }
        ],
        "unsupported": [],
        "warnings": [],
    }


# ---- DELETE ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "backend, expected",
    [
        (
            "mysql",
            ("DELETE t FROM `users` AS t WHERE (t.`age` > ? AND t.`name` IN (?, ?))", [3, "a", "b"]),
        ),
        (
            "pg",
            (
                'DELETE FROM "users" AS t WHERE (t."age" > $1 AND t."name" IN ($2, $3))',
                [3, "a", "b"],
            ),
        ),
        (
            "sqlite",
            ('DELETE FROM "users" AS t WHERE (t."age" > ? AND t."name" IN (?, ?))', [3, "a", "b"]),
        ),
    ],
)
def test_delete_texts(reg, backend, expected):
    command = cmd("deleteMany", filter={"name": {"$in": ["a", "b"]}, "age": {"$gt": 3}})
    assert texts(reg, backend, command) == [expected]


def test_delete_without_filter_and_into_the_commands_namespace(reg):
    assert texts(reg, "mysql", cmd("deleteMany", filter=None)) == [("DELETE t FROM `users` AS t", [])]
    assert texts(reg, "pg", cmd("deleteMany", namespace="tenant_a")) == [
        ('DELETE FROM "tenant_a"."users" AS t', [])
    ]
    # An empty namespace text addresses the table without namespace.
    assert texts(reg, "pg", cmd("deleteMany", namespace="")) == [('DELETE FROM "users" AS t', [])]


def test_delete_runs_on_sqlite_and_tells_null_from_absent(reg, db):
    seed(db, reg, {"_id": "a", "age": None}, {"_id": "b"}, {"_id": "c", "age": 5})
    run(db, reg, cmd("deleteMany", filter={"age": {"$exists": False}}))
    assert [r["_id"] for r in table(db)] == ["a", "c"]
    # As in MongoDB, null matches a missing field as well as a null one.
    run(db, reg, cmd("deleteMany", filter={"age": None}))
    assert [r["_id"] for r in table(db)] == ["c"]
    run(db, reg, cmd("deleteMany", filter={"$or": [{"age": {"$gte": 5}}, {"_id": "b"}]}))
    assert table(db) == []


def test_delete_in_namespace_runs_on_sqlite(reg, db):
    run(db, reg, cmd("insertOne", namespace="tenant_a", doc={"_id": "x", "name": "n"}))
    seed(db, reg, {"_id": "x", "name": "n"})
    run(db, reg, cmd("deleteMany", namespace="tenant_a", filter={"_id": "x"}))
    assert table(db, schema="tenant_a") == [] and len(table(db)) == 1


@pytest.mark.parametrize(
    "filter, message",
    [
        (
            {"meta": {"a": 1}},
            '对象字段 "meta" 的整值等值（U2）存在跨后端语义差异：sqlite 的对象比较键序无关，'
            "而 MongoDB 字段顺序敏感 / SQLite 保留键序 —— 可能命中更多行；不建议用于业务查询，"
            "建议改用对象点号路径（U3）",
        ),
        (
            {"name": {"$options": "i"}},
            '$options 出现在没有 $regex 的条件中（字段 t."name"），该修饰符无法生效',
        ),
        ({"$where": "1"}, "不支持的过滤条件操作符: $where（SQL 侧无法安全翻译，拒绝静默丢弃）"),
        ("x", "filter 必须是对象或 null，收到 string（拒绝静默按「无过滤」处理）"),
    ],
)
def test_write_filters_refuse_what_reads_would_only_warn_about(reg, filter, message):
    for kind in ("deleteMany", "updateMany", "findOneAndUpdate"):
        command = cmd(kind, filter=filter, update={"$set": {"name": "x"}})
        assert refused(reg, command) == message
    assert refused(
        reg, cmd("findOneAndUpdate", filter=filter, update={"$set": {"name": "x"}}), "mysql"
    ) == (message.replace("sqlite 的", "mysql 的").replace('t."name"', "t.`name`"))


# ---- INSERT ---------------------------------------------------------------------------------


def test_insert_writes_non_null_declared_fields_and_records_present_keys(reg, db):
    doc = {"_id": "u1", "name": "Ann", "age": None, "note": "undeclared"}
    assert texts(reg, "pg", cmd("insertOne", doc=doc)) == [
        (
            'INSERT INTO "users" ("_id", "name", "__present") VALUES ($1, $2, $3)',
            ["u1", "Ann", ",_id,age,name,"],
        )
    ]
    run(db, reg, cmd("insertOne", doc=doc))
    assert table(db) == [
        {
            "_id": "u1",
            "name": "Ann",
            "age": None,
            "visits": None,
            "active": None,
            "tags": None,
            "meta": None,
            "__present": ",_id,age,name,",
        }
    ]
    found = run(
        db, reg, cmd("findOneAndUpdate", filter={"_id": "u1"}, update={"$set": {"visits": 1}})
    )
    # "age" was written as null and stays a key; never-written fields stay absent.
    assert found == [{"_id": "u1", "name": "Ann", "age": None, "visits": 1}]


def test_insert_json_columns_hold_compact_sorted_text(reg, db):
    doc = {"_id": "u1", "meta": {"b": 1, "a": [1, 2]}, "tags": ["x", "y"], "active": True}
    ((text, params),) = texts(reg, "mysql", cmd("insertOne", doc=doc))
    assert (
        text
        == "INSERT INTO `users` (`_id`, `active`, `meta`, `tags`, `__present`) VALUES (?, ?, ?, ?, ?)"
    )
    assert params == ["u1", True, '{"a":[1,2],"b":1}', '["x","y"]', ",_id,active,meta,tags,"]
    run(db, reg, cmd("insertOne", doc=doc))
    back = run(
        db, reg, cmd("findOneAndUpdate", filter={"tags": "y"}, update={"$set": {"name": "n"}})
    )
    assert back == [
        {
            "_id": "u1",
            "active": True,
            "meta": {"a": [1, 2], "b": 1},
            "name": "n",
            "tags": ["x", "y"],
        }
    ]


@pytest.mark.parametrize(
    "backend, expected",
    [
        ("pg", ('INSERT INTO "users" (__present) VALUES ($1)', [",,"])),
        ("mysql", ("INSERT INTO `users` (__present) VALUES (?)", [",,"])),
    ],
)
def test_insert_of_an_empty_document_records_an_empty_present_list(reg, backend, expected):
    assert texts(reg, backend, cmd("insertOne", doc={})) == [expected]
    # Keys that are null or undeclared leave no column but still reach the present list.
    assert texts(reg, backend, cmd("insertOne", doc={"age": None, "x": 1}))[0][1] == [",age,"]


def test_autoincrement_id_comes_back_through_returning(reg, db):
    command = cmd("insertOne", collection="counters", doc={"n": 5})
    assert texts(reg, "pg", command) == [
        ('INSERT INTO "counters" ("n", "__present") VALUES ($1, $2) RETURNING "_id"', [5, ",n,"])
    ]
    assert texts(reg, "mysql", command) == [
        ("INSERT INTO `counters` (`n`, `__present`) VALUES (?, ?)", [5, ",n,"])
    ]
    assert run(db, reg, command) == [{"_id": 1}]
    assert run(db, reg, command) == [{"_id": 2}]
    # An id given by the caller needs no RETURNING.
    given = cmd("insertOne", collection="counters", doc={"_id": 9, "n": 1})
    assert (
        texts(reg, "sqlite", given)[0][0]
        == 'INSERT INTO "counters" ("_id", "n", "__present") VALUES (?, ?, ?)'
    )


def test_insert_many_unites_columns_and_binds_row_by_row(reg, db):
    docs = [{"_id": "a", "age": 1}, {"age": 2, "name": None}]
    assert texts(reg, "pg", cmd("insertMany", docs=docs)) == [
        (
            'INSERT INTO "users" ("_id", "age", "__present") VALUES ($1, $2, $3), ($4, $5, $6)',
            ["a", 1, ",_id,age,", None, 2, ",age,name,"],
        )
    ]


@pytest.mark.parametrize(
    "backend, expected",
    [
        ("mysql", ("DELETE t FROM `users` AS t WHERE t.`_id` IN (?, ?)", ["a", "b"])),
        ("pg", ('DELETE FROM "users" AS t WHERE t."_id" IN ($1, $2)', ["a", "b"])),
        ("sqlite", ('DELETE FROM "users" AS t WHERE t."_id" IN (?, ?)', ["a", "b"])),
    ],
)
def test_insert_many_replace_by_id_removes_the_old_rows_first(reg, backend, expected):
    docs = [{"_id": "a", "age": 1}, {"age": 2}, {"_id": "b"}]
    removal, insert = texts(reg, backend, cmd("insertMany", docs=docs, upsertById=True))
    assert removal == expected
    assert insert == texts(reg, backend, cmd("insertMany", docs=docs))[0]
    # Only the boolean true turns it on; documents without ids have no row to replace.
    assert len(texts(reg, backend, cmd("insertMany", docs=docs, upsertById="true"))) == 1
    assert len(texts(reg, backend, cmd("insertMany", docs=[{"age": 1}], upsertById=True))) == 1


def test_insert_many_replace_by_id_runs_on_sqlite(reg, db):
    seed(db, reg, {"_id": "a", "age": 1, "name": "old"})
    command = cmd(
        "insertMany", docs=[{"_id": "a", "age": 2}, {"_id": "b", "age": 3}], upsertById=True
    )
    run(db, reg, command)
    # The old row is replaced whole: its name does not survive.
    assert [(r["_id"], r["age"], r["name"], r["__present"]) for r in table(db)] == [
        ("a", 2, None, ",_id,age,"),
        ("b", 3, None, ",_id,age,"),
    ]


def test_replace_by_id_never_removes_a_row_of_another_unique_key(reg, db):
    run(db, reg, cmd("insertMany", collection="accounts", docs=[{"_id": "a", "email": "e"}]))
    with pytest.raises(sqlite3.IntegrityError):
        run(db, reg, cmd("insertMany", collection="accounts",
                         docs=[{"_id": "b", "email": "e"}], upsertById=True))
    assert [r["_id"] for r in table(db, "accounts")] == ["a"]


def test_insert_many_without_a_writable_column_is_refused(reg):
    assert (
        refused(reg, cmd("insertMany", docs=[{"note": 1}, {"age": None}, 5]))
        == "insertMany 无标量可写字段"
    )


RESERVED = (
    "字段名 __present 是 SQL 表记录文档键集合的保留列，不能作为文档字段写入（拒绝覆盖键集合）"
)

# ---- UPDATE ---------------------------------------------------------------------------------

UPDATE = {"$set": {"name": "n", "age": 30}, "$inc": {"visits": 1}, "$unset": {"tmp": ""}}
QUOTED_OLD = "COALESCE(\"__present\", ',')"
MYSQL_OLD = "COALESCE(`__present`, ',')"


def added(old, key):
    """A set key's part of the present list: appended where the list (`old`) does not name it."""
    return (f"CASE WHEN LENGTH(REPLACE({old}, ',{key},', ',')) = LENGTH({old}) "
            f"THEN '{key},' ELSE '' END")


def test_update_assignments_present_list_and_numbering_on_postgres(reg):
    command = cmd("updateMany", filter={"age": {"$lt": 50}}, update=UPDATE)
    assert texts(reg, "pg", command) == [
        (
            'UPDATE "users" AS t SET "visits" = COALESCE("visits", 0) + $1, "age" = $2, "name" = $3, '
            f"\"tmp\" = NULL, \"__present\" = REPLACE({QUOTED_OLD}, ',tmp,', ',') "
            f"|| {added(QUOTED_OLD, 'visits')} || {added(QUOTED_OLD, 'age')} "
            f"|| {added(QUOTED_OLD, 'name')} WHERE t.\"age\" < $4",
            [1, 30, "n", 50],
        )
    ]


def test_update_on_mysql_nests_concat(reg):
    command = cmd("updateMany", filter=None, update=UPDATE)
    assert texts(reg, "mysql", command) == [
        (
            "UPDATE `users` AS t SET `visits` = COALESCE(`visits`, 0) + ?, `age` = ?, `name` = ?, `tmp` = NULL, "
            f"`__present` = CONCAT(CONCAT(CONCAT(REPLACE({MYSQL_OLD}, ',tmp,', ','), "
            f"{added(MYSQL_OLD, 'visits')}), {added(MYSQL_OLD, 'age')}), "
            f"{added(MYSQL_OLD, 'name')})",
            [1, 30, "n"],
        )
    ]


def test_update_runs_on_sqlite_and_keeps_the_present_list(reg, db):
    seed(db, reg, {"_id": "a", "age": 1, "name": "x"}, {"_id": "b", "age": 9})
    run(
        db,
        reg,
        cmd(
            "updateMany",
            filter={"age": {"$lt": 5}},
            update={
                "$inc": {"visits": 2, "age": 1},
                "$unset": {"name": 1},
                "$set": {"meta": {"k": 1}},
            },
        ),
    )
    run(db, reg, cmd("updateMany", filter=None, update={"$inc": {"visits": 1}}))
    rows = {r["_id"]: r for r in table(db)}
    assert (rows["a"]["age"], rows["a"]["visits"], rows["a"]["name"], rows["a"]["meta"]) == (
        2,
        3,
        None,
        '{"k":1}',
    )
    assert rows["b"]["visits"] == 1 and rows["b"]["age"] == 9
    # Removed keys leave the list; written keys join it (repeats are harmless to every reader).
    found = run(
        db,
        reg,
        cmd(
            "findOneAndUpdate",
            filter={"name": {"$exists": False}},
            update={"$set": {"active": False}},
        ),
    )
    # One row changes: the first by "_id".
    assert found == [{"_id": "a", "active": False, "age": 2, "meta": {"k": 1}, "visits": 3}]
    assert [r["active"] for r in table(db)] == [0, None]


@pytest.mark.parametrize(
    "update, message",
    [
        ("x", "update 必须是对象"),
        ({}, "没有提供要更新的字段"),
        (
            {"$set": {"a.b": 1}},
            'SQL 后端仅支持写入 object 字段下一层的键（点号路径 "a.b"）：该路径无法在 JSON 列中按 MongoDB 的方式写入，拒绝翻译',
        ),
        (
            {"$set": {"meta.a.b": 1}},
            'SQL 后端仅支持写入 object 字段下一层的键（点号路径 "meta.a.b"）：该路径无法在 JSON 列中按 MongoDB 的方式写入，拒绝翻译',
        ),
        (
            {"$inc": {"meta.n": 1}},
            'SQL 后端不支持对点号路径 "meta.n" 执行 $inc（JSON 列内无法数值自增）',
        ),
        (
            {"$inc": {"age": None}},
            'SQL 后端 $inc 需要数值增量（字段 "age"）：非数值会让该字段被写成 NULL 或错误值，拒绝翻译',
        ),
        ({"$setOnInsert": {"name": 1}}, "没有提供要更新的字段"),
        (
            {"$push": {"tags": 1}},
            "translate: 不支持的操作符 $push（写路径仅支持 $set/$inc/$unset）",
        ),
        ({"name": "x"}, "translate: 不支持的操作符 name（写路径仅支持 $set/$inc/$unset）"),
        (
            {"$inc": {"meta": 1}},
            'SQL 后端不支持对 object/array 字段 "meta" 执行 $inc（JSON 列无法数值自增）',
        ),
        (
            {"$inc": {"age": "1"}},
            'SQL 后端 $inc 需要数值增量（字段 "age"）：非数值会让该字段被写成 NULL 或错误值，拒绝翻译',
        ),
        (
            {"$set": {"age": 1}, "$unset": {"age": 1}},
            '更新操作符对字段 "age" 的写入相互冲突（同一字段只能出现在 $set/$inc/$unset 之一中）：拒绝生成重复赋值',
        ),
        ({"$set": {"name": "x", "__present": ",name,"}}, RESERVED),
        ({"$unset": {"__present": 1}}, RESERVED),
    ],
)
def test_update_refusals(reg, update, message):
    for kind in ("updateMany", "findOneAndUpdate"):
        assert refused(reg, cmd(kind, filter={}, update=update)) == message


# ---- findOneAndUpdate -----------------------------------------------------------------------

def as_read(column):
    """A number column in SQLite's RETURNING, made to give what a read gives: the small integral
    values a REAL column keeps as integers come back as reals."""
    c = f'"{column}"'
    return f"CASE WHEN typeof({c}) = 'real' THEN CAST({c} AS REAL) ELSE {c} END AS {c}"


RETURNED = (
    f'"_id", "active", {as_read("age")}, "meta", "name", "tags", {as_read("visits")}, "__present"'
)


def test_find_one_and_update_returns_through_returning(reg):
    out = stmts(
        reg,
        "sqlite",
        cmd(
            "findOneAndUpdate",
            filter={"_id": "a"},
            update={"$set": {"age": 2}},
            options={"returnDocument": "after"},
        ),
    )
    assert len(out) == 1
    assert out[0]["text"] == (
        f'UPDATE "users" AS t SET "age" = ?, "__present" = {QUOTED_OLD} || '
        f'{added(QUOTED_OLD, "age")} '
        'WHERE t."_id" = (SELECT t."_id" FROM "users" AS t WHERE t."_id" = ? ORDER BY t."_id" ASC LIMIT 1) '
        f'RETURNING {RETURNED}'
    )
    assert out[0]["returning"] == [
        "_id",
        "active",
        "age",
        "meta",
        "name",
        "tags",
        "visits",
        "__present",
    ]
    shape = out[0]["rowShape"]
    assert shape["present"] == "__present"
    assert [(c["alias"], c["bool"], c["json"]) for c in shape["columns"]] == [
        ("_id", False, False),
        ("active", True, False),
        ("age", False, False),
        ("meta", False, True),
        ("name", False, False),
        ("tags", False, True),
        ("visits", False, False),
    ]


MYSQL_RETURNED = "t.`_id`, t.`active`, t.`age`, t.`meta`, t.`name`, t.`tags`, t.`visits`, t.`__present`"


def test_find_one_and_update_on_mysql_chooses_one_row_and_reads_it_back_by_id(reg):
    command = cmd(
        "findOneAndUpdate",
        filter={"age": {"$gt": 1}},
        update={"$set": {"name": "n"}},
        options={"upsert": 1, "sort": {"age": -1}},
    )
    out = stmts(reg, "mysql", command)
    assert [(s["text"], s["params"], s["isWrite"], s["rowShape"] is None) for s in out] == [
        (
            "SET @quillet_chosen_id = (SELECT t.`_id` FROM `users` AS t WHERE t.`age` > ? "
            "ORDER BY t.`age` DESC, t.`_id` ASC LIMIT 1 FOR UPDATE)",
            [1],
            True,
            True,
        ),
        (
            f"UPDATE `users` AS t SET `name` = ?, `__present` = CONCAT({MYSQL_OLD}, "
            f"{added(MYSQL_OLD, 'name')}) "
            "WHERE t.`_id` = @quillet_chosen_id",
            ["n"],
            True,
            True,
        ),
        (
            f"SELECT {MYSQL_RETURNED} FROM `users` AS t WHERE t.`_id` = @quillet_chosen_id",
            [],
            False,
            False,
        ),
    ]
    assert out[2]["rowShape"]["present"] == "__present"
    # The document as it was: read back before the update.
    before = stmts(reg, "mysql", dict(command, options={"returnNew": False}))
    assert [s["text"].split()[0] for s in before] == ["SET", "SELECT", "UPDATE"]


def test_find_one_and_update_before_on_postgres_returns_the_old_values(reg):
    command = cmd(
        "findOneAndUpdate",
        filter={"age": {"$gt": 1}},
        update={"$inc": {"visits": 1}},
        options={"returnDocument": "before"},
    )
    ((text, params),) = texts(reg, "pg", command)
    old = ", ".join(f'o."{c}"' for c in ["_id", "active", "age", "meta", "name", "tags", "visits", "__present"])
    assert text == (
        'UPDATE "users" AS t SET "visits" = COALESCE(t."visits", 0) + $1, '
        '"__present" = COALESCE(t."__present", \',\') || '
        + added("COALESCE(t.\"__present\", ',')", "visits") + ' FROM (SELECT '
        + old.replace("o.", "t.")
        + ' FROM "users" AS t WHERE t."age" > $2 ORDER BY t."_id" ASC NULLS FIRST LIMIT 1 FOR UPDATE) AS o '
        f'WHERE t."_id" = o."_id" RETURNING {old}'
    )
    assert params == [1, 1]


@pytest.mark.parametrize(
    "options, expected",
    [
        ({"returnDocument": "after"}, [("b", 12)]),
        ({"returnDocument": "after", "sort": {"age": -1}}, [("c", 13)]),
        ({"returnDocument": "before", "sort": {"age": -1}}, [("c", 3)]),
        ({"returnNew": False}, [("b", 2)]),
    ],
)
def test_find_one_and_update_changes_one_row_on_sqlite(reg, db, options, expected):
    seed(db, reg, {"_id": "a", "age": 1}, {"_id": "b", "age": 2}, {"_id": "c", "age": 3})
    command = cmd(
        "findOneAndUpdate", filter={"age": {"$gte": 2}}, update={"$inc": {"age": 10}}, options=options
    )
    assert [(d["_id"], d["age"]) for d in run_docs(db, reg, command)] == expected
    changed = [r["_id"] for r in table(db) if r["age"] > 10]
    assert changed == [expected[0][0]]


@pytest.mark.parametrize(
    "sort, message",
    [
        ({"meta.k": 1}, "findOneAndUpdate 的 sort 字段 meta.k 无法映射到列（object/array 字段、点号路径或关系）：拒绝按别的顺序选中要改写的行"),
        ({"tags": 1}, "findOneAndUpdate 的 sort 字段 tags 无法映射到列（object/array 字段、点号路径或关系）：拒绝按别的顺序选中要改写的行"),
        ({"age": 2}, "findOneAndUpdate 的 sort 方向只能是 1 或 -1（字段 age）"),
        ([["age", 1]], "findOneAndUpdate 的 sort 必须是对象（字段 → 1 / -1），收到 array"),
    ],
)
def test_find_one_and_update_refuses_a_sort_it_cannot_follow(reg, sort, message):
    command = cmd("findOneAndUpdate", filter={}, update={"$set": {"name": "x"}}, options={"sort": sort})
    assert refused(reg, command) == message


# ---- upsert ---------------------------------------------------------------------------------

UPSERT_UPDATE = {"$set": {"name": "Ann"}, "$setOnInsert": {"createdAt": 100}}
ACCOUNT_RETURNED = '"_id", "createdAt", "email", "name", "__present"'
SQLITE_ACCOUNT_RETURNED = f'"_id", {as_read("createdAt")}, "email", "name", "__present"'


def upsert(filter, update=UPSERT_UPDATE, **keys):
    return cmd(
        "findOneAndUpdate",
        collection="accounts",
        filter=filter,
        update=update,
        options={"upsert": True, "returnDocument": "after"},
        **keys,
    )


def test_upsert_on_postgres(reg):
    assert texts(reg, "pg", upsert({"_id": "a1"})) == [
        (
            'INSERT INTO "accounts" ("_id", "createdAt", "name", "__present") VALUES ($1, $2, $3, $4) '
            'ON CONFLICT ("_id") DO UPDATE SET "name" = $5, '
            '"__present" = COALESCE("accounts"."__present", \',\') || '
            + added("COALESCE(\"accounts\".\"__present\", ',')", "name") + " "
            f"RETURNING {ACCOUNT_RETURNED}",
            ["a1", 100, "Ann", ",_id,createdAt,name,", "Ann"],
        )
    ]
    # In a namespace the existing row's list is read through the qualified table.
    ((text, _),) = texts(reg, "pg", upsert({"_id": "a1"}, namespace="t1"))
    assert 'COALESCE("t1"."accounts"."__present", \',\')' in text


# The row the filter names, by a plain read (a locking one would lock the gap of a missing row).
MYSQL_FIND = "SELECT (SELECT t.`_id` FROM `accounts` AS t WHERE {} ORDER BY t.`_id` ASC LIMIT 1)"
# The row found, chosen again and locked (`{}`: the variable that tells whether to).
MYSQL_LOCK = (
    "SET @quillet_chosen_id = IF({} IS NULL, {}, (SELECT t.`_id` FROM `accounts` AS t WHERE {} "
    "ORDER BY t.`_id` ASC LIMIT 1 FOR UPDATE))"
)
MYSQL_READ = "SELECT t.`_id`, t.`createdAt`, t.`email`, t.`name`, t.`__present` FROM `accounts` AS t"


def test_upsert_on_mysql_inserts_where_no_row_was_chosen_then_updates_the_chosen_one(reg):
    # ON DUPLICATE KEY would fire on whichever unique key the new row meets: the filter chooses
    # the row instead, and the new row is inserted only where it chose none. By a unique key, an
    # insert stopped on it notes the row met, which the filter then chooses again.
    by_id = "t.`_id` = ?"
    assert texts(reg, "mysql", upsert({"_id": "a1"})) == [
        (MYSQL_FIND.format(by_id) + ", NULL INTO @quillet_chosen_id, @quillet_met_id", ["a1"]),
        (MYSQL_LOCK.format("@quillet_chosen_id", "NULL", by_id), ["a1"]),
        (
            "INSERT INTO `accounts` (`_id`, `createdAt`, `name`, `__present`) "
            "SELECT ?, ?, ?, ? FROM DUAL WHERE @quillet_chosen_id IS NULL "
            "ON DUPLICATE KEY UPDATE `_id` = (@quillet_met_id := `_id`)",
            ["a1", 100, "Ann", ",_id,createdAt,name,"],
        ),
        (MYSQL_LOCK.format("@quillet_met_id", "@quillet_chosen_id", by_id), ["a1"]),
        (
            "UPDATE `accounts` AS t SET `name` = ?, "
            f"`__present` = CONCAT({MYSQL_OLD}, {added(MYSQL_OLD, 'name')}) "
            "WHERE t.`_id` = @quillet_chosen_id AND (t.`_id` = ?)",
            ["Ann", "a1"],
        ),
        (
            MYSQL_READ + " WHERE t.`_id` = "
            "COALESCE(@quillet_chosen_id, IF(@quillet_met_id IS NULL, ?, NULL)) FOR UPDATE",
            ["a1"],
        ),
    ]
    # MongoDB would make the id of a new row the command gives none; a table makes none.
    for backend in ("mysql", "pg", "sqlite"):
        assert refused(reg, upsert({"email": "e@x"}), backend) == UPSERT_NEEDS_ID
    # Asked for the document before, the chosen row is read before the update, and a row met on
    # a key that the filter does not name stops it.
    before_upsert = dict(upsert({"_id": "a1"}), options={"upsert": True, "returnDocument": "before"})
    (*_, stopped, before, update) = texts(reg, "mysql", before_upsert)
    assert stopped == ("SELECT 1 FROM DUAL WHERE @quillet_met_id IS NOT NULL AND "
                       "@quillet_chosen_id IS NULL", [])
    assert before == (MYSQL_READ + " WHERE t.`_id` = @quillet_chosen_id FOR UPDATE", [])


@pytest.mark.parametrize(
    "filter, where, params",
    [
        ({"$or": [{"email": "e@x"}, {"_id": "a1"}]}, "(t.`email` = ? OR t.`_id` = ?)", ["e@x", "a1"]),
        ({"_id": "a1", "name": "Ann"}, "(t.`_id` = ? AND t.`name` = ?)", ["a1", "Ann"]),
        ({"name": "Ann"}, "t.`name` = ?", ["Ann"]),
    ],
)
def test_mysql_upsert_chooses_its_row_by_the_whole_filter(reg, filter, where, params):
    update = {"$set": {"name": "n"}, "$setOnInsert": {"_id": "a1"}}
    (find, lock, *_, change, back) = texts(reg, "mysql", upsert(filter, update))
    assert find[0].startswith(MYSQL_FIND.format(where)) and find[1] == params
    assert lock == (MYSQL_LOCK.format("@quillet_chosen_id", "NULL", where), params)
    assert change[0].endswith(f"WHERE t.`_id` = @quillet_chosen_id AND ({where})")


def test_upsert_guards_the_conflict_update_with_the_whole_filter(reg, db):
    command = upsert({"_id": "a1", "name": "Ann"}, {"$set": {"createdAt": 5}})
    ((text, params),) = texts(reg, "pg", command)
    assert 'ON CONFLICT ("_id") DO UPDATE SET ' in text
    assert text.endswith(
        'WHERE ("accounts"."_id" = $6 AND "accounts"."name" = $7) ' f"RETURNING {ACCOUNT_RETURNED}"
    )
    assert params[-2:] == ["a1", "Ann"]
    # On SQLite: the row of that id holds another name, so it is not the filter's row and stays.
    run(db, reg, cmd("insertOne", collection="accounts", doc={"_id": "a1", "name": "Bo", "createdAt": 1}))
    with pytest.raises(RuntimeError, match="duplicate key"):
        run(db, reg, command)
    assert table(db, "accounts")[0]["createdAt"] == 1
    # The filter's row is updated.
    assert run(db, reg, upsert({"_id": "a1", "name": "Bo"}, {"$set": {"createdAt": 5}})) == [
        {"_id": "a1", "createdAt": 5, "name": "Bo"}
    ]


def test_upsert_inserts_then_updates_on_sqlite(reg, db):
    command = upsert({"_id": "a1"})
    ((text, _),) = texts(reg, "sqlite", command)
    assert text == (
        'INSERT INTO "accounts" ("_id", "createdAt", "name", "__present") VALUES (?, ?, ?, ?) '
        f'ON CONFLICT ("_id") DO UPDATE SET "name" = ?, "__present" = {QUOTED_OLD} '
        f"|| {added(QUOTED_OLD, 'name')} RETURNING {SQLITE_ACCOUNT_RETURNED}"
    )
    assert run(db, reg, command) == [{"_id": "a1", "createdAt": 100, "name": "Ann"}]
    again = upsert({"_id": "a1"}, {"$set": {"name": "Bo"}, "$setOnInsert": {"createdAt": 999}})
    assert run(db, reg, again) == [{"_id": "a1", "createdAt": 100, "name": "Bo"}]
    assert len(table(db, "accounts")) == 1


def test_upsert_keyed_by_a_unique_field_on_sqlite(reg, db):
    # An "$or" of one member is that member: its email is the conflict target, and the new
    # document takes it.
    first = upsert(
        {"$or": [{"email": "e@x"}]},
        {"$set": {"name": "Ann"}, "$setOnInsert": {"_id": "a1", "createdAt": 1}},
    )
    assert 'ON CONFLICT ("email")' in texts(reg, "sqlite", first)[0][0]
    assert run(db, reg, first) == [{"_id": "a1", "createdAt": 1, "email": "e@x", "name": "Ann"}]
    second = upsert(
        {"email": "e@x"}, {"$set": {"email": "e@x", "name": "Bo"}, "$setOnInsert": {"_id": "zz"}}
    )
    assert run(db, reg, second) == [{"_id": "a1", "createdAt": 1, "email": "e@x", "name": "Bo"}]


def test_upsert_by_an_or_of_keys_updates_the_row_either_names(reg, db):
    # No one key locates the row: the insert takes the id of the row the filter chooses, so the
    # conflict on "_id" is that row's; where none is chosen the new row keeps its own.
    either = upsert(
        {"$or": [{"email": "e@x"}, {"_id": "zz"}]},
        {"$set": {"name": "Cy"}, "$setOnInsert": {"_id": "zz", "createdAt": 1}},
    )
    ((text, params),) = texts(reg, "sqlite", either)
    assert text.startswith(
        'INSERT INTO "accounts" ("_id", "createdAt", "name", "__present") SELECT COALESCE((SELECT '
        't."_id" FROM "accounts" AS t WHERE (t."email" = ? OR t."_id" = ?) ORDER BY t."_id" ASC '
        "LIMIT 1), ?), ?, ?, ? WHERE 1 ON CONFLICT (\"_id\") DO UPDATE SET "
    )
    assert params[:3] == ["e@x", "zz", "zz"]
    # An "$or" of several members gives the new document none of its values.
    assert run(db, reg, either) == [{"_id": "zz", "createdAt": 1, "name": "Cy"}]
    run(db, reg, cmd("insertOne", collection="accounts", doc={"_id": "a1", "email": "e@x"}))
    assert run(db, reg, either) == [{"_id": "a1", "email": "e@x", "name": "Cy"}]
    assert [r["_id"] for r in table(db, "accounts")] == ["a1", "zz"]


def test_upsert_applies_inc_unset_and_dotted_set_to_both_rows(reg, db):
    reg.register({"name": "Box", "collection": "boxes", "timestamps": False,
                  "fields": {"n": "number", "label": "string", "meta": "object"}})
    db.execute('CREATE TABLE "boxes" ("_id" PRIMARY KEY, "n", "label", "meta", "__present" TEXT)')
    update = {"$inc": {"n": 2}, "$set": {"meta.k": "v"}, "$unset": {"label": 1}}
    command = cmd("findOneAndUpdate", collection="boxes", filter={"_id": "b1"}, update=update,
                  options={"upsert": True})
    # Inserted: the increment as the value, the dotted key inside its object, no unset field.
    assert run(db, reg, command) == [{"_id": "b1", "meta": {"k": "v"}, "n": 2}]
    db.execute("""UPDATE "boxes" SET "label" = 'x', "__present" = ',_id,label,meta,n,'""")
    assert run(db, reg, command) == [{"_id": "b1", "meta": {"k": "v"}, "n": 4}]


def test_upsert_whose_update_rewrites_its_key_chooses_the_row_by_the_filter(reg):
    # The new row would not carry the filter's key: the conflict on it could meet another row.
    for update in ({"$set": {"email": "new@x"}}, {"$unset": {"email": 1}}):
        update = {**update, "$setOnInsert": {"_id": "a1"}}
        for backend in ("pg", "sqlite"):
            ((text, _),) = texts(reg, backend, upsert({"email": "old@x"}, update))
            assert 'ON CONFLICT ("_id")' in text and "COALESCE((SELECT" in text
    # The same value is no change of the key.
    ((text, _),) = texts(reg, "sqlite", upsert({"email": "e@x"}, {"$set": {"email": "e@x", "name": "n"},
                                                                   "$setOnInsert": {"_id": "a1"}}))
    assert 'ON CONFLICT ("email") DO UPDATE SET "email" = ?, "name" = ?' in text
    # A stored id never changes, and a new document keeps the filter's.
    message = (
        "upsert 不能改写条件给出的 _id：文档的 _id 不可更改（MongoDB 拒绝改写不可变字段 _id），拒绝翻译"
    )
    for update in ({"$set": {"_id": "b"}}, {"$setOnInsert": {"_id": "b"}}, {"$unset": {"_id": 1}}):
        for backend in ("mysql", "pg", "sqlite"):
            assert refused(reg, upsert({"_id": "a", "name": "x"}, update), backend) == message


@pytest.mark.parametrize(
    "filter, update, message",
    [
        ("x", UPSERT_UPDATE, "upsert 需要条件对象"),
        ({}, UPSERT_UPDATE, "upsert 需要唯一键条件（_id 或 unique 索引字段）"),
        (
            {"$or": ["x", {"_id": 1}]},
            UPSERT_UPDATE,
            "filter 必须是对象或 null，收到 string（拒绝静默按「无过滤」处理）",
        ),
        (
            {"_id": "a1"},
            {"$set": {"name": "n", "a.b": 1}},
            'SQL 后端仅支持写入 object 字段下一层的键（点号路径 "a.b"）：该路径无法在 JSON 列中按 MongoDB 的方式写入，拒绝翻译',
        ),
        ({"_id": "a1"}, {"$set": {"name": "n"}, "$setOnInsert": {"__present": ","}}, RESERVED),
        (
            {"_id": "a1"},
            {"$set": {"name": "n"}, "$setOnInsert": {"name.x": 1}},
            'SQL 后端仅支持写入 object 字段下一层的键（点号路径 "name.x"）：该路径无法在 JSON 列中按 MongoDB 的方式写入，拒绝翻译',
        ),
        (
            {"_id": "a1"},
            {"$set": {"name": "n"}, "$inc": {"createdAt": None}},
            'SQL 后端 $inc 需要数值增量（字段 "createdAt"）：非数值会让该字段被写成 NULL 或错误值，拒绝翻译',
        ),
        (
            {"_id": "a1"},
            {"$set": {"name": "n"}, "$setOnInsert": {"name": "m"}},
            'upsert 插入的文档对字段 "name" 的写入相互冲突（$setOnInsert/$set/$inc 中只能出现一次）：拒绝生成重复列',
        ),
        ({"_id": 1, "__present": ","}, UPSERT_UPDATE, RESERVED),
    ],
)
def test_upsert_refusals(reg, filter, update, message):
    for backend in ("mysql", "pg", "sqlite"):
        assert refused(reg, upsert(filter, update), backend) == message


def test_upsert_present_list_records_declared_keys_only(reg):
    update = {"$set": {"name": "n", "note": "undeclared"}}
    ((_, params),) = texts(reg, "sqlite", upsert({"_id": "a"}, update))
    assert params[:4] == ["a", "n", "undeclared", ",_id,name,"]


def test_upsert_seeds_json_columns_from_the_filter(reg):
    # The new document takes the filter's equalities on JSON columns too: a dotted key inside its
    # object, a whole value as its JSON text.
    filter = {"_id": "a", "meta.k": 1, "tags": "x"}
    command = cmd(
        "findOneAndUpdate", filter=filter, update={"$set": {"name": "n"}}, options={"upsert": True}
    )
    ((text, params),) = texts(reg, "sqlite", command)
    assert text.startswith(
        'INSERT INTO "users" ("_id", "tags", "name", "meta", "__present") VALUES (?, ?, ?, ?, ?) '
        'ON CONFLICT ("_id") DO UPDATE SET "name" = ?, '
    )
    # They still decide the row: the conflict update is guarded by the whole filter.
    assert " WHERE (" in text and params[:6] == ["a", '"x"', "n", '{"k":1}', ",_id,meta,name,tags,", "n"]
    # Without the id the filter chooses the row, and the new one has no id to take.
    del filter["_id"]
    assert refused(reg, command) == UPSERT_NEEDS_ID


def test_upsert_beside_a_comparison_guards_the_update_with_it(reg):
    # Only the equalities seed the new document; every condition decides the row.
    ((text, params),) = texts(reg, "pg", upsert({"_id": "a1", "name": {"$gt": "a"}}))
    assert text.startswith('INSERT INTO "accounts" ("_id", "createdAt", "name", "__present") VALUES')
    assert 'ON CONFLICT ("_id")' in text and '"accounts"."name" > $' in text
    assert params[:4] == ["a1", 100, "Ann", ",_id,createdAt,name,"]


def test_upsert_of_a_creator_only_caller_never_updates_another_creators_row(reg, db):
    # The owner condition sits beside the unique key inside "$and": the conflict update is
    # guarded by it, so a document of another creator is never changed; MySQL refuses.
    reg.register(
        {
            "name": "Note",
            "collection": "notes",
            "timestamps": False,
            "write": ["creator"],
            "fields": {"title": "string", "createdBy": "string"},
        }
    )
    db.execute('CREATE TABLE "notes" ("_id" PRIMARY KEY, "title", "createdBy", "__present" TEXT)')
    owner = reg.plan_upsert(
        "Note", {"_id": "n1"}, {"title": "t"}, ctx={"userId": "u1", "role": "r"}
    )
    assert owner["command"]["filter"] == {"$and": [{"_id": "n1"}, {"createdBy": "u1"}]}
    ((text, _),) = texts(reg, "pg", owner["command"])
    assert text.count('"notes"."createdBy" = $') == 1
    db.execute("""INSERT INTO "notes" VALUES ('n1', 'theirs', 'u2', ',_id,createdBy,title,')""")
    with pytest.raises(RuntimeError, match="duplicate key"):
        run(db, reg, owner["command"])
    assert table(db, "notes")[0]["title"] == "theirs"
    mine = reg.plan_upsert("Note", {"_id": "n2"}, {"title": "t"}, ctx={"userId": "u1", "role": "r"})
    assert run(db, reg, mine["command"]) == [{"_id": "n2", "createdBy": "u1", "title": "t"}]
    # Alternatives beside the owner condition: no one key, so the filter chooses the row, and
    # the new row's id meets the other creator's row, which the filter does not name.
    nested = upsert({"$and": [{"$or": [{"_id": "n1"}, {"title": "zz"}]}, {"createdBy": "u1"}]},
                    {"$set": {"title": "x"}, "$setOnInsert": {"_id": "n1"}})
    nested["collection"] = "notes"
    ((text, _),) = texts(reg, "sqlite", nested)
    assert 'ON CONFLICT ("_id") DO UPDATE SET' in text and '"notes"."createdBy" = ?' in text
    with pytest.raises(RuntimeError, match="duplicate key"):
        run(db, reg, nested)


def test_a_declared_present_field_never_becomes_a_second_present_column(reg):
    reg.register(
        {"name": "Odd", "collection": "odd", "timestamps": False, "fields": {"__present": "string"}}
    )
    odd = {"collection": "odd", "source": "default"}
    # SQLite keeps the first of two same-named columns: the value would replace the key record.
    for command in (
        dict(odd, kind="insertOne", doc={"_id": "a", "__present": "x"}),
        dict(odd, kind="insertMany", docs=[{"_id": "a"}, {"_id": "b", "__present": "x"}]),
    ):
        for backend in ("mysql", "pg", "sqlite"):
            assert refused(reg, command, backend) == RESERVED
    assert texts(
        reg, "sqlite", dict(odd, kind="insertOne", doc={"_id": "a", "__present": None})
    ) == [('INSERT INTO "odd" ("_id", "__present") VALUES (?, ?)', ["a", ",__present,_id,"])]
    [stmt] = stmts(
        reg, "sqlite", dict(odd, kind="findOneAndUpdate", filter=None, update={"$unset": {"x": 1}})
    )
    assert stmt["returning"] == ["_id", "__present"]
