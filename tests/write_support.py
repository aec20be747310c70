"""Shared models, callers and a mongomock runner for the write-plan tests.

The registry holds a blog: posts written by editors (and by their creators), comments with
replies, one cover per post, accounts keyed by a unique email, and a few models that exist for one
rule each (autoincrement ids, no idPrefix, read-only). An overlay RBAC policy restricts clerks to
draft posts and owners to their own.

`run` executes one command document on a mongomock database the way a host would; `fill`
replaces a placeholder (the relation-predicate ids, a step's `_id`) anywhere inside a value."""

import copy

import mongomock
import pytest
from mongomock.collection import ReturnDocument

import quillet_py
from pipeline_support import run_pipeline

WRITE_DENIED = "ERR_PERMISSION:无写入权限"
REMOVE_DENIED = "ERR_PERMISSION:无删除权限"
BULK_DENIED = "ERR_PERMISSION:无批量写入权限"
NO_CONTEXT = ("ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文"
              "（内部调用请传 {\"internal\": true}）")
T2Q_CONTEXT = "ERR_TEXT2QUERY:text2query 档必须携带用户上下文"
T2Q_ROUTE = "ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）"
IDS_SHORT = ("Host 供给的 newId 数量不足：缺少有效 _id 的文档按顺序各取 new_ids 中的一个 id，"
             "请在 new_ids 中为每个这样的文档传入一个非空 id")
IDS_EMPTY = ("Host 供给的 newId 为空字符串：缺少有效 _id 的文档按顺序各取 new_ids 中的一个 id，"
             "取到的 id 不能为空（请在 new_ids 中传入非空 id）")
NO_FIELDS = "没有提供要更新的字段"
REL_IDS = "__REL_PRED_IDS__"


def rbac_denied(model, action):
    return f"ERR_PERMISSION:RBAC:角色对 [{model}] 无 [{action}] 权限"


def rbac_doc_denied(model, action):
    return f"ERR_PERMISSION:RBAC:角色对 [{model}] 的 [{action}] 限于本人/条件内文档"


def rename_refused(field):
    return (f'ERR_PERMISSION:$rename 会把字段 "{field}" 的值移到新字段名下，'
            "而调用方无权在更新所及的每个文档上读取该字段，拒绝规划")


def rows_refused(model, field):
    return (rbac_doc_denied(model, "update") + f"：改写字段 [{field}] 会让文档移出该范围"
            "（只能用 $set 设为条件允许的值）")


def fields_refused(*fields):
    return (f"ERR_PERMISSION:无权写入字段 [{', '.join(fields)}]（字段与模型的 write 规则、RBAC 的 "
            "writeFields；只许创建者写入的字段仅可写在其本人的文档上）：更新给出的字段都不可写入，拒绝规划")


def option_refused(key):
    return (f'ERR_PERMISSION:plan_update 的 options 含规划器不判定的选项 "{key}"：'
            "调用方的选项只可为 returnDocument、sort 与 upsert，拒绝规划")


def no_prefix(model):
    return (f'schema "{model}" 未配置 idPrefix 且未提供有效 _id：'
            "请显式提供 _id，或为 schema 配置 idPrefix")


EDITOR = {"role": "editor", "userId": "u1"}
WRITER = {"role": "writer", "userId": "u1"}  # only the "creator" entry admits it
ANON_WRITER = {"role": "writer"}  # creator-only, without a userId
CLERK = {"role": "clerk", "userId": "u1"}  # RBAC: posts in status draft only
OWNER = {"role": "owner", "userId": "u1"}  # RBAC: own posts only
VIEWER = {"role": "viewer", "userId": "u1"}  # RBAC: reads posts, writes nothing
PATCHER = {"role": "patcher", "userId": "u1"}  # RBAC: updates posts, never inserts
BANNED = {"roles": ["editor", "banned"], "userId": "u1"}  # holds a deny-write role
ROOT = {"role": "root", "userId": "u9"}  # exempt
INTERNAL = {"internal": True}
GUEST = {"role": "guest", "userId": "u1"}

MODELS = [
    {
        "name": "Post",
        "collection": "posts",
        "idPrefix": "post",
        "write": ["editor", "clerk", "owner", "viewer", "patcher", "creator"],
        "fields": {
            "title": "string",
            "status": "string",
            "slug": "string",
            "views": "int",
            "tag": {"type": "string", "default": "general"},
            "pinned": {"type": "boolean", "write": ["editor"]},
        },
        "relations": {
            "comments": {"model": "Comment", "foreignField": "postId"},
            "cover": {"model": "Cover", "type": "one", "foreignField": "postId"},
            "audits": {"model": "Audit", "foreignField": "postId", "read": ["auditor"]},
        },
        "computes": {"headline": {"fn": True, "depends": ["title"]}},
        "indexes": [{"keys": {"slug": 1}, "options": {"unique": True}}],
    },
    {
        "name": "Comment",
        "idPrefix": "cmt",
        "timestamps": False,
        "fields": {"text": "string", "postId": "string", "parentId": "string"},
        "relations": {
            "replies": {"model": "Comment", "foreignField": "parentId"},
            "post": {"model": "Post", "type": "one", "localField": "postId",
                     "foreignField": "_id"},
            # One post features this comment: the post holds the key (slug = the comment's id).
            "feature": {"model": "Post", "type": "one", "foreignField": "slug"},
        },
    },
    {"name": "Cover", "idPrefix": "cov", "timestamps": False,
     "fields": {"url": "string", "postId": "string"}},
    {"name": "Audit", "idPrefix": "aud", "timestamps": False, "fields": {"postId": "string"}},
    {
        "name": "Account",
        "idPrefix": "acc",
        "read": ["creator", "staff"],
        # createdBy is declared, so callers may write it like any other field.
        "fields": {"email": "string", "name": "string", "plan": "string", "createdBy": "string"},
        "indexes": [
            {"keys": {"email": 1}, "options": {"unique": True}},
            {"keys": {"name": 1}},
            {"keys": {}, "options": {"unique": True}},
            {"keys": {"plan": 1, "name": 1}, "options": {"unique": 1}},
        ],
    },
    {"name": "Counter", "timestamps": False,
     "fields": {"_id": {"type": "int", "strategy": "autoincrement"}, "n": "int"}},
    # A prefix for its application ids, but the database assigns `_id` itself.
    {"name": "Ticket", "idPrefix": "tkt", "timestamps": False,
     "fields": {"_id": {"type": "int", "strategy": "autoincrement"}, "code": "string"},
     "indexes": [{"keys": {"code": 1}, "options": {"unique": True}}]},
    {"name": "Bare", "timestamps": False, "fields": {"name": "string"}},
    {"name": "Frozen", "idPrefix": "frz", "write": [], "timestamps": False,
     "fields": {"name": "string"}},
    # Registered as an archive itself: it has no archive twin.
    {"name": "Log", "_isArchive": True, "timestamps": False, "fields": {"postId": "string"},
     "relations": {"post": {"model": "Post", "type": "one", "localField": "postId",
                            "foreignField": "_id"}}},
    {"name": "Odd", "idPrefix": "odd", "timestamps": False, "fields": {"name": "string"},
     "relations": {"bits": {"model": "Bare", "type": "several", "foreignField": "oddId"},
                   # Both faults at once: the missing target is reported first.
                   "ghosts": {"model": "Ghost", "type": "weird", "foreignField": "oddId"}}},
]

RBAC = {
    "mode": "overlay",
    "grants": [
        {"role": "clerk", "model": "Post", "actions": ["read", "insert", "update", "remove"],
         "condition": {"status": "draft"}},
        {"role": "owner", "model": "Post", "actions": ["read", "insert", "update", "remove"],
         "ownerOnly": True},
        {"role": "viewer", "model": "Post", "actions": ["read"]},
        {"role": "patcher", "model": "Post", "actions": ["read", "update"]},
    ],
}


def make_registry(profile="standard", rbac=True):
    reg = quillet_py.Registry()
    for defn in MODELS:
        reg.register(defn)
    reg.set_exempt_roles(["root"])
    reg.set_deny_write_roles(["banned"])
    if rbac:
        reg.set_rbac(RBAC)
    reg.set_fn("headline", lambda d: (d.get("title") or "").upper())
    reg.set_profile(profile)
    return reg


@pytest.fixture
def reg():
    return make_registry()


def refusal(call, *args, **kwargs):
    with pytest.raises(RuntimeError) as e:
        call(*args, **kwargs)
    return str(e.value)


def loc(collection, source="default", namespace=None):
    return {"collection": collection, "source": source, "namespace": namespace}


# ---- running commands on mongomock -------------------------------------------------------------


def new_db():
    return mongomock.MongoClient().db


def fill(value, placeholder, replacement):
    """`value` with every string equal to `placeholder` replaced by `replacement`."""
    if value == placeholder:
        return copy.deepcopy(replacement)
    if isinstance(value, list):
        return [fill(v, placeholder, replacement) for v in value]
    if isinstance(value, dict):
        return {k: fill(v, placeholder, replacement) for k, v in value.items()}
    return value


def run(db, cmd):
    """Runs one command document as the host would; returns what the database returned."""
    coll = db[cmd["collection"]]
    kind = cmd["kind"]
    if kind == "insertOne":
        return coll.insert_one(copy.deepcopy(cmd["doc"])).inserted_id
    if kind == "insertMany":
        if cmd.get("upsertById"):
            for doc in cmd["docs"]:
                coll.replace_one({"_id": doc["_id"]}, copy.deepcopy(doc), upsert=True)
            return None
        return coll.insert_many(copy.deepcopy(cmd["docs"])).inserted_ids
    if kind == "find":
        return list(coll.find(cmd["filter"], cmd["projection"]))
    if kind == "findOne":
        return coll.find_one(cmd["filter"], cmd["projection"])
    if kind == "aggregate":
        return run_pipeline(db, cmd["collection"], cmd["pipeline"])
    if kind == "updateMany":
        return coll.update_many(cmd["filter"], cmd["update"]).modified_count
    if kind == "deleteMany":
        return coll.delete_many(cmd["filter"]).deleted_count
    if kind == "findOneAndUpdate":
        options = cmd["options"]
        after = options.get("returnDocument") == "after"
        return coll.find_one_and_update(
            cmd["filter"], cmd["update"], upsert=bool(options.get("upsert")),
            sort=list(options["sort"].items()) if options.get("sort") else None,
            return_document=ReturnDocument.AFTER if after else ReturnDocument.BEFORE)
    raise AssertionError(f"unknown command kind {kind}")


def run_with_pre(db, cmd):
    """A write that may carry a relation-predicate pre-command: the pre-command's ids first."""
    cmd = dict(cmd)
    pre = cmd.pop("preCommand", None)
    if pre is not None:
        ids = [d["_id"] for d in run(db, pre)]
        cmd = fill(cmd, REL_IDS, ids)
    return run(db, cmd)


def merged(filter):
    """The planner's `{"$and": [equalities...]}` as one object, the same filter to MongoDB:
    mongomock seeds a new document from a plain filter only."""
    parts = filter.get("$and") if isinstance(filter, dict) and len(filter) == 1 else None
    if not isinstance(parts, list):
        return filter
    out = {}
    for part in parts:
        part = merged(part)
        if not isinstance(part, dict) or any(k.startswith("$") for k in part):
            return filter
        for key, value in part.items():
            if key in out and out[key] != value:
                return filter
            out[key] = value
    return out
