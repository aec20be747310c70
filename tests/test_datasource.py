"""Data sources: the kind of a schema's source under a configuration, and the names the kinds and
backends are written with."""

import pytest

import quillet_py


@pytest.fixture
def reg():
    r = quillet_py.Registry()
    r.register({"name": "Order"})
    r.register({"name": "Sale", "datasource": "main"})
    r.register({"name": "Upper", "datasource": "Main"})
    return r


def refused(call, *args, **kwargs):
    with pytest.raises(RuntimeError) as exc:
        call(*args, **kwargs)
    return str(exc.value)


# --- schema_datasource ------------------------------------------------------------------------


def test_schema_datasource(reg):
    assert reg.schema_datasource("Order") is None
    assert reg.schema_datasource("Sale") == "main"
    # The archive twin lives where its model does.
    assert reg.schema_datasource("SaleDeleted") == "main"
    assert reg.schema_datasource("OrderDeleted") is None


def test_schema_datasource_empty_text_counts_as_absent(reg):
    reg.register({"name": "E", "datasource": ""})
    reg.register({"name": "N", "datasource": 5})
    assert reg.schema_datasource("E") is None
    assert reg.schema_datasource("N") is None


def test_schema_datasource_of_unknown_schema(reg):
    assert refused(reg.schema_datasource, "Unknown") == "Schema 未注册: Unknown"


# --- resolve_datasource -----------------------------------------------------------------------


def test_no_configuration_gives_mongo(reg):
    assert reg.resolve_datasource("Order") == "mongo"
    assert reg.resolve_datasource("Order", None) == "mongo"
    assert reg.resolve_datasource("Order", config=None) == "mongo"
    assert reg.resolve_datasource(schema_name="OrderDeleted") == "mongo"


def test_declared_source_missing_from_the_configuration(reg):
    assert refused(reg.resolve_datasource, "Sale") == "schema 绑定的数据源未在配置中声明: main"
    assert (
        refused(reg.resolve_datasource, "Sale", {"sources": {"other": "mysql"}})
        == "schema 绑定的数据源未在配置中声明: main"
    )


def test_default_entry_serves_schemas_without_a_source(reg):
    cfg = {"sources": {"default": "sqlite"}}
    assert reg.resolve_datasource("Order", cfg) == "sqlite"
    assert reg.resolve_datasource("OrderDeleted", cfg) == "sqlite"


def test_explicit_default_source_resolves_through_the_default_entry(reg):
    reg.register({"name": "D", "datasource": "default"})
    assert refused(reg.resolve_datasource, "D") == "schema 绑定的数据源未在配置中声明: default"
    assert reg.resolve_datasource("D", {"sources": {"default": "pg"}}) == "postgres"


def test_named_source_resolves(reg):
    cfg = {"sources": {"main": "PostgreSQL", "default": "MySQL"}}
    assert reg.resolve_datasource("Sale", cfg) == "postgres"
    assert reg.resolve_datasource("SaleDeleted", cfg) == "postgres"
    assert reg.resolve_datasource("Order", cfg) == "mysql"


def test_source_names_match_exactly(reg):
    cfg = {"sources": {"main": "mysql"}}
    assert reg.resolve_datasource("Sale", cfg) == "mysql"
    assert (
        refused(reg.resolve_datasource, "Upper", cfg) == "schema 绑定的数据源未在配置中声明: Main"
    )


@pytest.mark.parametrize(
    "kind, name",
    [
        ("mongo", "mongo"),
        ("MongoDB", "mongo"),
        ("MONGODB", "mongo"),
        ("mysql", "mysql"),
        ("MYSQL", "mysql"),
        ("pg", "postgres"),
        ("PG", "postgres"),
        ("Postgres", "postgres"),
        ("postgresql", "postgres"),
        ("SQLite", "sqlite"),
    ],
)
def test_kind_texts(reg, kind, name):
    assert reg.resolve_datasource("Sale", {"sources": {"main": kind}}) == name


@pytest.mark.parametrize(
    "kind, shown",
    [
        ("mariadb", "mariadb"),
        ("Oracle", "oracle"),
        (" mysql", " mysql"),
        ("mysql ", "mysql "),
        ("", ""),
        ("ORACLÉ", "oraclé"),
        ("ΣΟΦΙΑΣ", "σοφιας"),
        ("İ", "i\u0307"),
        ("mongo-db", "mongo-db"),
    ],
)
def test_unknown_kind_shows_the_lower_cased_text(reg, kind, shown):
    assert refused(reg.resolve_datasource, "Sale", {"sources": {"main": kind}}) == (
        "不支持的后端: " + shown
    )


@pytest.mark.parametrize(
    "config", [None, {}, {"sources": []}, {"sources": None}, "mysql", 5, [], {"other": {}}]
)
def test_malformed_configuration_reads_as_empty(reg, config):
    assert reg.resolve_datasource("Order", config) == "mongo"
    assert (
        refused(reg.resolve_datasource, "Sale", config) == "schema 绑定的数据源未在配置中声明: main"
    )


def test_other_outer_keys_are_ignored(reg):
    assert reg.resolve_datasource("Order", {"sources": {"default": "pg"}, "x": 1}) == "postgres"


def test_non_text_kind(reg):
    for value in (5, None, True, ["mysql"], {"kind": "mysql"}):
        assert (
            refused(reg.resolve_datasource, "Order", {"sources": {"main": value}})
            == "数据源 main 的 kind 必须是字符串"
        )


def test_first_bad_entry_in_sorted_order_decides(reg):
    assert (
        refused(reg.resolve_datasource, "Order", {"sources": {"b": "bad", "a": 5}})
        == "数据源 a 的 kind 必须是字符串"
    )
    assert (
        refused(reg.resolve_datasource, "Order", {"sources": {"b": 5, "a": "bad"}})
        == "不支持的后端: bad"
    )


def test_whole_configuration_is_read_before_resolving(reg):
    cfg = {"sources": {"main": "pg", "other": "nosuch"}}
    assert refused(reg.resolve_datasource, "Sale", cfg) == "不支持的后端: nosuch"
    assert refused(reg.resolve_datasource, "Order", cfg) == "不支持的后端: nosuch"


def test_unknown_schema_is_reported_before_the_configuration(reg):
    assert refused(reg.resolve_datasource, "Unknown") == "Schema 未注册: Unknown"
    assert (
        refused(reg.resolve_datasource, "Unknown", {"sources": {"a": 5}})
        == "Schema 未注册: Unknown"
    )


def test_argument_kinds(reg):
    with pytest.raises(TypeError):
        reg.resolve_datasource(5)
    with pytest.raises(TypeError):
        reg.resolve_datasource("Order", {"sources": {"a": {1}}})
    with pytest.raises(TypeError):
        reg.schema_datasource(None)
    with pytest.raises(TypeError):
        reg.resolve_datasource()


# --- Python surface ---------------------------------------------------------------------------


def test_signatures_and_docstrings():
    r = quillet_py.Registry
    assert r.resolve_datasource.__text_signature__ == "($self, schema_name, config=None)"
    assert r.schema_datasource.__text_signature__ == "($self, schema_name)"
    assert r.resolve_datasource.__doc__ == (
        '解析 schema 绑定的数据源 kind（`"mongo"` / `"mysql"` / `"postgres"` / `"sqlite"`）\n\n'
        '`config` 形状：`{ "sources": { "<name>": "<kind>" } }`；`None` → 单源 Mongo。'
    )
    assert (
        r.schema_datasource.__doc__ == "schema 声明的数据源名（未声明 → `None`，语义为 `default`）"
    )
