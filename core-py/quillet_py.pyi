"""Types of the quillet_py extension module.

Values crossing into the planner are JSON values (None, bool, int, float, str, lists and dicts with
str keys). The TypedDicts name the shapes a host passes and reads back: the caller context and the
route override, read plans, write plans and probe requests, SQL statements and row shapes,
federated plans. They exist for type checkers only: import them under `typing.TYPE_CHECKING`. The
module itself holds `Registry`, `system_context` and `__version__`; the aliases below are private
shorthands of this file, a host writes `dict[str, Any]` for a document."""

import builtins
from collections.abc import Callable, Mapping, Sequence
from typing import (
    Any,
    Literal,
    NotRequired,
    TypeAlias,
    TypedDict,
    final,
    overload,
    type_check_only,
)

__version__: str

_Json: TypeAlias = Any
_Doc: TypeAlias = dict[str, Any]

@type_check_only
class Context(TypedDict, total=False):
    userId: str
    roles: list[str]
    role: str
    internal: bool

# What a caller passes as `ctx`: a dict (a subclass too) or None, nothing else; `Context`
# names its keys (`internal` counts only when it is True).
_Caller: TypeAlias = Context | dict[str, Any]
_CtxArg: TypeAlias = _Caller | None

@type_check_only
class RouteOverride(TypedDict, total=False):
    source: str
    namespace: str | None

# What a host passes as `route_override`: a dict (a subclass too) holding at most these two keys
# (`source` a non-empty str, `namespace` a non-empty str or None), or None. Any other value is a
# TypeError, any other key or an empty text a ValueError.
_RouteArg: TypeAlias = RouteOverride | None

@type_check_only
class Command(TypedDict, total=False):
    """One database operation; `kind` says which own keys it carries."""

    kind: Literal[
        "find",
        "findOne",
        "aggregate",
        "countDocuments",
        "insertOne",
        "insertMany",
        "updateMany",
        "deleteMany",
        "findOneAndUpdate",
    ]
    collection: str
    source: str
    namespace: str | None
    filter: _Doc
    projection: dict[str, int] | None
    pipeline: list[_Doc]
    doc: _Doc
    docs: list[_Doc]
    update: _Doc
    options: _Doc
    upsertById: bool
    preCommand: Command

@type_check_only
class DegradedNote(TypedDict):
    code: str
    hint: str
    layer: str
    message: str

@type_check_only
class ReadPlan(TypedDict):
    collection: str
    mode: Literal["find", "two_phase", "aggregate"]
    commands: list[Command]
    postprocess: _Doc | None
    sort: _Doc | None

@type_check_only
class CountQueryPlan(ReadPlan):
    countCommand: Command
    page: int | float
    pageSize: int | float
    hasMore: bool

@type_check_only
class Page(TypedDict):
    page: int | float
    pageSize: int | float

@type_check_only
class ProbeRequest(TypedDict):
    needsProbe: Command

@type_check_only
class WritePlan(TypedDict, total=False):
    """`command` or, when the right depends on the stored document, `needsProbe` alone; an
    insert also carries the completed document as `returns`."""

    command: Command
    returns: _Json
    needsProbe: Command

@type_check_only
class InsertManyPlan(TypedDict):
    """`command` is None when there is nothing to insert."""

    command: Command | None
    returns: _Json

@type_check_only
class RemovePlan(TypedDict, total=False):
    archiveCollection: str | None
    findCommand: Command | None
    deleteCommand: Command
    needsProbe: Command

@type_check_only
class MutationStep(TypedDict):
    command: Command
    model: str

@type_check_only
class MutationPlan(TypedDict):
    degraded: list[DegradedNote]
    steps: list[MutationStep]

@type_check_only
class BuiltPipeline(TypedDict):
    tokens: list[_Json]
    ast: _Doc
    pipeline: list[_Doc]
    projection: _Doc | None

@type_check_only
class InjectedDepends(TypedDict):
    relDeps: _Json
    ast: _Doc
    injectInfo: _Json

@type_check_only
class Items(TypedDict):
    items: list[_Doc]

@type_check_only
class PreparedItems(TypedDict):
    items: list[_Doc]
    fnRefs: list[_Json]

@type_check_only
class ProcessedDoc(TypedDict):
    doc: _Doc

@type_check_only
class RowCol(TypedDict):
    # Two keys are named like builtin types: inside this body `bool` names the key.
    alias: str
    path: list[str]
    isArray: builtins.bool
    one: builtins.bool
    ones: list[builtins.bool]
    subShape: RowShape | None
    always: builtins.bool
    bool: builtins.bool
    json: builtins.bool
    presentList: NotRequired[builtins.bool]

@type_check_only
class RowShape(TypedDict):
    columns: list[RowCol]
    present: str | None
    # The rows restore_rows must be given: fewer than minRows, or more than maxRows, fail it
    # (with checkMessage when the shape carries one).
    minRows: NotRequired[int]
    maxRows: NotRequired[int]
    checkMessage: NotRequired[str]

@type_check_only
class SqlStmt(TypedDict):
    """Run `text` with `params` bound in order; fold the rows with `restore_rows(rowShape, rows)`
    when the statement returns documents."""

    text: str
    params: list[_Json]
    isWrite: bool
    rowShape: RowShape | None
    returning: list[str]

@type_check_only
class TranslateResult(TypedDict):
    backend: str
    stmts: list[SqlStmt]
    warnings: list[_Json]
    unsupported: list[_Json]

@type_check_only
class RawStmt(TypedDict):
    sql: str
    params: list[_Json]
    isWrite: bool

@type_check_only
class FetchUnit(TypedDict):
    key: str
    source: str
    namespace: str | None
    model: str
    mode: Literal["find", "two_phase", "aggregate"]
    commands: list[Command]
    sort: _Doc | None

@type_check_only
class JoinEdge(TypedDict):
    parent: str
    rel: str
    local: str
    foreign: str
    cardinality: Literal["one", "many"]
    path: list[str]
    key: str
    limit: int | None
    localArray: bool
    stripLocal: bool
    stripForeign: bool

@type_check_only
class Join(TypedDict):
    type: Literal["hash"]
    edges: list[JoinEdge]

@type_check_only
class FederatedPlan(TypedDict):
    v: int
    kind: Literal["federated"]
    root: str
    sources: list[FetchUnit]
    join: Join
    postprocess: _Doc | None
    degraded: list[DegradedNote]
    maxRowsPerSource: int

def system_context() -> Context: ...

# Inside Registry, `list` names its method: its return types use these names.
_StrList: TypeAlias = list[str]
_DocList: TypeAlias = list[_Doc]

@final
class Registry:
    def __init__(self) -> None: ...

    # registration and switches
    def register(self, defn: Mapping[str, Any]) -> None: ...
    def register_with_ctx(self, defn: Mapping[str, Any], ctx: _CtxArg) -> None: ...
    def can_register(self, ctx: _CtxArg) -> bool: ...
    def set_meta_policy(self, closed: bool, roles: Sequence[str]) -> None: ...
    def has(self, name: str) -> bool: ...
    def list(self) -> _StrList: ...
    def clear_schemas(self) -> None: ...
    def set_require_context(self, require: bool) -> None: ...
    def require_context(self) -> bool: ...
    def set_profile(self, profile: Literal["standard", "text2query"]) -> None: ...
    def profile(self) -> Literal["standard", "text2query"]: ...
    def set_exempt_roles(self, roles: Sequence[str]) -> None: ...
    def set_deny_write_roles(self, roles: Sequence[str]) -> None: ...
    def set_unconfigured_policy(self, policy: Literal["open", "closed"]) -> None: ...
    def set_rbac(self, policy: Mapping[str, Any] | None) -> None: ...
    def rbac_enabled(self) -> bool: ...

    # data sources
    def resolve_datasource(
        self, schema_name: str, config: Mapping[str, Any] | None = None
    ) -> str: ...
    def schema_datasource(self, schema_name: str) -> str | None: ...

    # access control
    def can_read(self, model: str, ctx: _CtxArg = None) -> bool: ...
    def can_write(self, model: str, ctx: _CtxArg = None) -> bool: ...
    # The member sets: a sorted list for a caller, None (no limit) without a context.
    @overload
    def readable_fields(self, model: str, ctx: None = None) -> None: ...
    @overload
    def readable_fields(self, model: str, ctx: _Caller) -> _StrList: ...
    @overload
    def readable_relations(self, model: str, ctx: None = None) -> None: ...
    @overload
    def readable_relations(self, model: str, ctx: _Caller) -> _StrList: ...
    @overload
    def readable_computes(self, model: str, ctx: None = None) -> None: ...
    @overload
    def readable_computes(self, model: str, ctx: _Caller) -> _StrList: ...
    @overload
    def writable_fields(self, model: str, ctx: None = None) -> None: ...
    @overload
    def writable_fields(self, model: str, ctx: _Caller) -> _StrList: ...
    def filter_writable_data(
        self, model: str, ctx: _CtxArg = None, data: Mapping[str, Any] | None = None
    ) -> _Doc: ...
    def should_inject_owner(self, model: str, ctx: _CtxArg = None) -> bool: ...
    def merge_owner_condition(
        self, model: str, ctx: _CtxArg = None, condition: _Json = None
    ) -> _Json: ...
    def rbac_can(self, model: str, action: str, ctx: _CtxArg = None) -> bool: ...
    @overload
    def rbac_readable_fields(self, model: str, ctx: None = None) -> None: ...
    @overload
    def rbac_readable_fields(self, model: str, ctx: _Caller) -> _StrList: ...
    @overload
    def rbac_writable_fields(self, model: str, ctx: None = None) -> None: ...
    @overload
    def rbac_writable_fields(self, model: str, ctx: _Caller) -> _StrList: ...
    def rbac_row_condition(
        self, model: str, action: Literal["read", "update", "remove"], ctx: _CtxArg = None
    ) -> _Doc | None: ...

    # query planning
    def build_pipeline(
        self, gql: str, params: Mapping[str, Any] | None = None, ctx: _CtxArg = None
    ) -> BuiltPipeline: ...
    def plan_query(
        self,
        gql: str,
        params: Mapping[str, Any] | None = None,
        ctx: _CtxArg = None,
        route_override: _RouteArg = None,
    ) -> ReadPlan: ...
    def plan_query_one(
        self,
        gql: str,
        params: Mapping[str, Any] | None = None,
        ctx: _CtxArg = None,
        route_override: _RouteArg = None,
    ) -> ReadPlan: ...
    def plan_query_with_count(
        self,
        gql: str,
        params: Mapping[str, Any] | None = None,
        ctx: _CtxArg = None,
        total: float | None = None,
        route_override: _RouteArg = None,
    ) -> CountQueryPlan: ...
    def resolve_page(self, gql: str, params: Mapping[str, Any] | None = None) -> Page: ...
    def restore_sort_order(
        self, items: Sequence[Mapping[str, Any]], ids: Sequence[_Json], sort: _Json = None
    ) -> Items: ...
    def plan_exists(
        self,
        model: str,
        condition: Mapping[str, Any] | None = None,
        route_override: _RouteArg = None,
    ) -> Command: ...
    def plan_count(
        self,
        model: str,
        filter: Mapping[str, Any] | None = None,
        ctx: _CtxArg = None,
        route_override: _RouteArg = None,
    ) -> Command: ...
    def sorts_by_relation(self, sort: _Json = None) -> bool: ...

    # write planning
    def plan_insert(
        self,
        model: str,
        data: Mapping[str, Any] | None = None,
        now: int = 0,
        new_id: str | None = None,
        ctx: _CtxArg = None,
        route_override: _RouteArg = None,
    ) -> WritePlan: ...
    def plan_insert_many(
        self,
        model: str,
        docs: Sequence[Mapping[str, Any]] | None = None,
        now: int = 0,
        new_ids: Sequence[str] | None = None,
        ctx: _CtxArg = None,
        route_override: _RouteArg = None,
    ) -> InsertManyPlan: ...
    def plan_update(
        self,
        model: str,
        condition: Mapping[str, Any] | None = None,
        data: Mapping[str, Any] | None = None,
        options: Mapping[str, Any] | None = None,
        now: int = 0,
        ctx: _CtxArg = None,
        probe_found: bool | None = None,
        probe_doc: Mapping[str, Any] | None = None,
        route_override: _RouteArg = None,
    ) -> WritePlan: ...
    def plan_update_many(
        self,
        model: str,
        condition: Mapping[str, Any] | None = None,
        data: Mapping[str, Any] | None = None,
        now: int = 0,
        ctx: _CtxArg = None,
        route_override: _RouteArg = None,
    ) -> WritePlan: ...
    def plan_upsert(
        self,
        model: str,
        condition: Mapping[str, Any] | None = None,
        data: Mapping[str, Any] | None = None,
        options: Mapping[str, Any] | None = None,
        now: int = 0,
        new_id: str | None = None,
        ctx: _CtxArg = None,
        route_override: _RouteArg = None,
    ) -> WritePlan: ...
    def plan_remove(
        self,
        model: str,
        condition: Mapping[str, Any] | None = None,
        ctx: _CtxArg = None,
        probe_found: bool | None = None,
        probe_doc: Mapping[str, Any] | None = None,
        route_override: _RouteArg = None,
    ) -> RemovePlan: ...
    def plan_archive_docs(
        self,
        model: str,
        docs: Sequence[Mapping[str, Any]] | None = None,
        now: int = 0,
        route_override: _RouteArg = None,
    ) -> WritePlan: ...
    def plan_mutation(
        self,
        model: str,
        data: Mapping[str, Any] | None = None,
        now: int = 0,
        new_ids: Sequence[str] | None = None,
        ctx: _CtxArg = None,
        route_override: _RouteArg = None,
    ) -> MutationPlan: ...

    # computed fields and post-processing
    def set_fn(self, fn_ref: str, callback: Callable[[_Doc], _Json]) -> None: ...
    def clear_fns(self) -> None: ...
    def async_fn_refs(self, model: str, ctx: _CtxArg = None) -> _StrList: ...
    def inject_depends(self, gql: str) -> InjectedDepends: ...
    def process_node(self, gql: str, doc: Mapping[str, Any], ctx: _CtxArg = None) -> ProcessedDoc: ...
    def prepare_query(
        self, postprocess: _Json, items: Sequence[Mapping[str, Any]], ctx: _CtxArg = None
    ) -> PreparedItems: ...
    def strip_query(
        self, postprocess: _Json, items: Sequence[Mapping[str, Any]], ctx: _CtxArg = None
    ) -> Items: ...
    def strip_dep_injected(self, inject_info: _Json, items: Sequence[Mapping[str, Any]]) -> Items: ...
    def apply_write_defaults(self, model: str, doc: Mapping[str, Any]) -> _Doc: ...

    # SQL
    def dialect_translate(
        self, backend: str, cmd: Mapping[str, Any]
    ) -> TranslateResult: ...
    def restore_rows(self, shape: RowShape | Mapping[str, Any], rows: Sequence[_Json]) -> _DocList: ...
    def raw_stmt_compile(
        self,
        backend: str,
        text: str,
        params: _Json = None,
        is_write: bool | None = None,
    ) -> RawStmt: ...
    def schema_from_rows(self, rows: Mapping[str, Any], backend: str) -> _DocList: ...
    def merge_schema(
        self, base: Sequence[Mapping[str, Any]], overlay: Sequence[Mapping[str, Any]]
    ) -> _DocList: ...

    # federation
    def plan_federated(
        self,
        gql: str,
        params: Mapping[str, Any] | None = None,
        ctx: _CtxArg = None,
        ds_config: Mapping[str, Any] | None = None,
    ) -> FederatedPlan: ...
    def merge_federated(
        self, plan: FederatedPlan | Mapping[str, Any], results: Sequence[Sequence[_Json]]
    ) -> _DocList: ...
