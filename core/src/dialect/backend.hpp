// The SQL backend enumeration and its name parser. The SQL-specific operations of a backend
// (quoting, placeholders, JSON access) belong to the SQL translation and live beside it.
#pragma once

#include <string_view>

#include "common.hpp"

namespace quillet::dialect {

struct Backend {
    enum Kind { MySql, Postgres, Sqlite };
    Kind kind = MySql;

    constexpr Backend() = default;
    constexpr Backend(Kind k) : kind(k) {}  // NOLINT: implicit, so `b == Backend::Postgres` reads

    // Lower-cased (full Unicode), not trimmed: "mysql"; "pg", "postgres", "postgresql"; "sqlite".
    // Anything else: "不支持的后端: {}" with the text as the caller gave it.
    static Result<Backend> parse(std::string_view name);

    // The canonical name: "mysql", "postgres" or "sqlite".
    std::string_view as_str() const;

    friend constexpr bool operator==(Backend a, Backend b) { return a.kind == b.kind; }
};

// "不支持的后端: {}"
std::string unsupported_backend(std::string_view shown);

}  // namespace quillet::dialect
