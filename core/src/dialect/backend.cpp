#include "dialect/backend.hpp"

#include "unicode_lower.hpp"

namespace quillet::dialect {

namespace {

// `text` with every `quote` doubled, between two `quote`s.
std::string enclose_doubling(std::string_view text, char quote) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back(quote);
    for (char c : text) {
        out.push_back(c);
        if (c == quote) out.push_back(c);
    }
    out.push_back(quote);
    return out;
}

// The segments of a PostgreSQL text-array path literal, joined by ",".
std::string pg_path_text(const std::vector<std::string>& path) {
    std::string joined;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) joined.push_back(',');
        joined += path[i];
    }
    return joined;
}

}  // namespace

std::string unsupported_backend(std::string_view shown) {
    return "不支持的后端: " + std::string(shown);
}

Result<Backend> Backend::parse(std::string_view name) {
    // Lower-cased but not trimmed: " mysql" is refused.
    const std::string low = text::to_lower(name);
    if (low == "mysql") return Backend{MySql};
    if (low == "pg" || low == "postgres" || low == "postgresql") return Backend{Postgres};
    if (low == "sqlite") return Backend{Sqlite};
    return fail(unsupported_backend(name));
}

std::string_view Backend::as_str() const {
    switch (kind) {
        case MySql:
            return "mysql";
        case Postgres:
            return "postgres";
        case Sqlite:
            return "sqlite";
    }
    return "mysql";
}

std::string Backend::quote_ident(std::string_view name) const {
    return enclose_doubling(name, kind == MySql ? '`' : '"');
}

std::string Backend::qualified_table(std::optional<std::string_view> ns,
                                     std::string_view table) const {
    if (ns && !ns->empty()) return quote_ident(*ns) + "." + quote_ident(table);
    return quote_ident(table);
}

std::string Backend::escape_literal(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out.push_back(c);
        if (c == '\'' || (c == '\\' && kind == MySql)) out.push_back(c);
    }
    return out;
}

std::string json_path_dollar(const std::vector<std::string>& path) {
    std::string out = "$";
    for (const auto& seg : path) {
        out.push_back('.');
        out += seg;
    }
    return out;
}

std::string Backend::json_extract_scalar(std::string_view column_expr,
                                         const std::vector<std::string>& path) const {
    const std::string col(column_expr);
    switch (kind) {
        case MySql:
            return "JSON_UNQUOTE(JSON_EXTRACT(" + col + ", '" +
                   escape_literal(json_path_dollar(path)) + "'))";
        case Postgres:
            return "(" + col + " #>> '{" + escape_literal(pg_path_text(path)) + "}')";
        case Sqlite:
            return "json_extract(" + col + ", '" + escape_literal(json_path_dollar(path)) + "')";
    }
    return col;
}

std::string Backend::json_path_exists(std::string_view column_expr,
                                      const std::vector<std::string>& path) const {
    const std::string col(column_expr);
    switch (kind) {
        // A JSON null at the path is a JSON value, not SQL NULL; only a missing path is NULL.
        case MySql:
            return "JSON_EXTRACT(" + col + ", '" + escape_literal(json_path_dollar(path)) +
                   "') IS NOT NULL";
        case Postgres:
            return "(" + col + " #> '{" + escape_literal(pg_path_text(path)) + "}') IS NOT NULL";
        case Sqlite:
            return "json_type(" + col + ", '" + escape_literal(json_path_dollar(path)) +
                   "') IS NOT NULL";
    }
    return col + " IS NOT NULL";
}

std::string Backend::json_value_eq(std::string_view left, std::string_view right,
                                   bool negate) const {
    const std::string op = negate ? "<>" : "=";
    const std::string l(left), r(right);
    switch (kind) {
        case MySql:
            return l + " " + op + " CAST(" + r + " AS JSON)";
        case Postgres:
            return l + " " + op + " " + r + "::jsonb";
        case Sqlite:
            return "json(" + l + ") " + op + " json(" + r + ")";
    }
    return l + " " + op + " " + r;
}

std::string Backend::placeholder(std::size_t& counter) const {
    ++counter;
    if (kind == Postgres) return "$" + std::to_string(counter);
    return "?";
}

std::string_view Backend::always_false() const { return kind == Postgres ? "FALSE" : "0"; }

std::string_view Backend::always_true() const { return kind == Postgres ? "TRUE" : "1"; }

}  // namespace quillet::dialect
