// Data-source kinds and the host's data-source configuration, which maps source names to kinds.
// The configuration is never kept: it travels as an argument of the calls that need it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.hpp"
#include "dialect/backend.hpp"

namespace quillet::datasource {

// MongoDB, or one SQL backend.
struct DataSource {
    enum Kind { Mongo, Sql };
    Kind kind = Mongo;
    dialect::Backend backend{};  // meaningful only when kind == Sql

    static DataSource mongo() { return DataSource{}; }
    static DataSource sql(dialect::Backend b) { return DataSource{Sql, b}; }

    // Lower-cased: "mongo" or "mongodb"; else a backend name as dialect::Backend::parse reads it.
    // A failure shows the lower-cased text.
    static Result<DataSource> from_kind(std::string_view kind_text);

    bool is_mongo() const { return kind == Mongo; }
    bool is_sql() const { return kind == Sql; }
    // "mongo", "mysql", "postgres" or "sqlite".
    std::string_view as_str() const;

    friend bool operator==(const DataSource& a, const DataSource& b) {
        return a.kind == b.kind && (a.kind == Mongo || a.backend == b.backend);
    }
};

// Source name → kind, in registration order; names are unique.
struct DataSourceConfig {
    std::vector<std::pair<std::string, DataSource>> entries;

    // {"sources": {"<name>": "<kind>"}}; anything else reads as the empty configuration. The
    // entries are read in sorted name order and the first bad one fails the whole configuration.
    static Result<DataSourceConfig> from_json(const Json& value);

    // Replaces the kind of an existing name, else appends.
    void register_source(std::string name, DataSource kind);

    // A name: its declared kind, or "schema 绑定的数据源未在配置中声明: {}". No name: the kind of
    // "default" when declared, else Mongo.
    Result<DataSource> resolve(const std::optional<std::string_view>& name) const;

    const DataSource* find(std::string_view name) const;
};

}  // namespace quillet::datasource
