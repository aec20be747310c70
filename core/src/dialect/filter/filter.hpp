// Translation of MongoDB-style filter documents into SQL conditions with bound parameters. The
// translation is exact or it refuses: nothing that cannot be expressed faithfully is dropped, and
// the few accepted approximations are reported as warnings (or refused when the caller keeps no
// warnings list). Values never enter the SQL text; identifiers go through the backend's quoting.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "dialect/backend.hpp"
#include "dialect/column.hpp"

namespace quillet::dialect::filter {

// One condition fragment: `sql` empty means no condition (every row matches); one param per
// placeholder, in placeholder order.
struct WhereClause {
    std::string sql;
    std::vector<Json> params;

    bool empty() const { return sql.empty(); }
    friend bool operator==(const WhereClause&, const WhereClause&) = default;
};

using Warnings = std::vector<std::string>;

// Maps a field key to its column; nothing refuses the key.
using ColumnResolver = std::function<std::optional<ColumnRef>(std::string_view key)>;

// Claims field keys that are relation predicates before the column resolver sees them.
struct RelPredResolver {
    virtual ~RelPredResolver() = default;
    // An error; nothing (not a relation predicate); or the clause standing for the key's whole
    // condition. Every placeholder written advances `counter`.
    virtual Result<std::optional<WhereClause>> resolve(std::string_view key, const Json& cond,
                                                       std::size_t& counter,
                                                       Warnings* warnings) = 0;
};

// The context of one filter translation; borrows everything it refers to.
struct Ctx {
    std::string alias;                    // qualifies columns; "" for none (HAVING)
    ColumnResolver col_fn;                // field key -> column
    std::size_t& counter;                 // placeholders the statement already holds; advanced
    RelPredResolver* rel_pred = nullptr;  // asked first for every field key when set
    Warnings* warnings = nullptr;         // none: every approximation is an error instead
    Backend backend;

    // The filter (null or an object) as one condition.
    Result<WhereClause> root(const Json& filter) const;

    // alias."name" (quoted) with an alias; the name itself, unquoted, without one.
    std::string ident_of(std::string_view column) const;

    // The clauses of "$and", "$or", "$nor" of one filter object, in that order.
    Result<std::vector<WhereClause>> logical_clauses(const Json& filter) const;
};

// Clauses with empty sql dropped; none -> empty; one -> unchanged; else folded from the left as
// "({} {} {})", params concatenated.
WhereClause and_group(std::vector<WhereClause> clauses, std::string_view joiner);

// The test that the document as last written holds `key` (whatever its value), read from the
// present list: COALESCE(alias.__present, ',') LIKE '%,key,%'. A key holding "%", "_", "!" or a
// backslash is matched literally: those characters escaped with "!" and " ESCAPE '!'" appended.
std::string present_test(Backend backend, std::string_view alias, std::string_view key);

// Compact JSON text with sorted keys, or "JSON 值序列化失败：{}".
Result<std::string> json_text(const Json& value);

// The condition of a key addressing the whole JSON column `column` (`col` = its expression).
Result<WhereClause> json_cond(const Json& cond, const ColumnRef::JsonColumn& column,
                              std::string_view col, std::string_view key, std::string_view alias,
                              Backend backend, std::size_t& counter, Warnings* warnings);

namespace op {

// The condition of one field over the column expression `col`.
Result<WhereClause> cond_clause(const Json& cond, std::string_view col, std::string_view key,
                                std::string_view alias, Backend backend, std::size_t& counter,
                                Warnings* warnings);

// Equality (negate false) or inequality with a non-object value; null compares with IS NULL,
// and null equality also requires the key to be present.
WhereClause null_eq_ne(const Json& value, bool negate, std::string_view col, std::string_view key,
                       std::string_view alias, Backend backend, std::size_t& counter);

// "{col} {op} {placeholder}" binding `value` unchanged.
WhereClause binop(std::string_view col, std::string_view op, const Json& value, Backend backend,
                  std::size_t& counter);

// "{col} IN (...)" / "NOT IN"; an empty list is the always-false / always-true constant.
WhereClause in_list(std::string_view col, bool negate, const Json& values, Backend backend,
                    std::size_t& counter);

// The next placeholder for `value`; on PostgreSQL a float is cast to double precision.
std::string param_expr(const Json& value, Backend backend, std::size_t& counter);

}  // namespace op

}  // namespace quillet::dialect::filter
