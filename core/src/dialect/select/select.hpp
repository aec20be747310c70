// The read side of SQL translation: find, findOne, countDocuments and aggregate command documents
// become SELECT statements over the table their schema addresses, and the small rules every
// select translator shares (LIMIT/OFFSET per backend, projection fields, the column resolver,
// the "field is set" counting pattern of the pipeline builder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "dialect/backend.hpp"
#include "dialect/filter/filter.hpp"
#include "dialect/ir.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quillet::dialect::select {

// The statements of one read command ("find", "findOne", "aggregate", "countDocuments"). The
// schema is located by the command's source, namespace and collection; a string `namespace` in the
// command replaces the schema's own for every table reference. Warnings and unsupported entries
// are appended in the order their causes are met and stay when the translation fails.
Result<std::vector<SqlStmt>> translate_select(Backend backend, const Json& cmd,
                                              const schema::registry::Registry& registry,
                                              std::vector<std::string>& warnings,
                                              std::vector<Json>& unsupported);

// The LIMIT/OFFSET part of a statement, starting with a blank ("" when there is none), and the
// values its placeholders bind.
struct LimitOffset {
    std::string text;
    std::vector<Json> params;
};

// An offset counts only when above 0; a limit is bound with its sign. Placeholders continue
// `counter`, so the part must be the last one of its statement.
LimitOffset limit_offset_sql(Backend backend, std::optional<std::int64_t> limit,
                             std::int64_t offset, std::size_t& counter);

// The names a projection selects: its keys (sorted) mapped to true or a non-zero integer. No
// selecting key, no projection (nullptr) or one that is not an object: every declared field.
std::vector<std::string> projection_fields(const schema::Schema& schema, const Json* projection);

// The field f of {"$cond": [{"$eq": [{"$ifNull": ["$f", …]}, null, …]}, 0, 1]}, the accumulator
// expression by which the pipeline builder counts the rows where a field is set.
std::optional<std::string> count_field_pattern(const Json& value);

// Every field name to field_column_ref over `schema`; never answers nothing. Borrows the schema,
// which must outlive the resolver.
filter::ColumnResolver col_fn(const schema::Schema& schema);

// The direction part of an ORDER BY item, with its leading blank. NULL (a missing or null field)
// sorts before every value ascending and after every value descending, as the document store
// orders them: MySQL and SQLite do so by themselves, PostgreSQL is told.
std::string order_direction(Backend backend, bool descending);

// A `$sort` value must be an object; "$sort 阶段必须是对象，收到 {}" otherwise.
Status check_sort_object(const Json& sort);
// The keys of a sort apply in the order given, but a bad direction is reported for the smallest
// key that has one.
Status check_sort_directions(const Json& sort);

// The planner's own rules (types.hpp): a sort direction is 1 or -1, a page count an integer.
using types::sort_descending;
using types::stage_count;

// The longest column alias every backend returns unchanged: PostgreSQL cuts identifiers at 63
// bytes, and a cut alias is no longer the key its row shape names.
inline constexpr std::size_t kMaxAlias = 63;

// The column aliases of one statement, each unique, at most kMaxAlias bytes and led by no space.
// A wanted alias that is such and free is kept; any other becomes its first bytes after its
// leading spaces (whole UTF-8 characters),
// "_" and eight hexadecimal digits of a hash of the whole wanted text, which depends only on that
// text (and, for a clash, on how many clashes came before it in the statement).
class AliasSet {
  public:
    // Marks a name as used without allocating it (a fixed column such as `__present`).
    void reserve(std::string name) { used_.insert(std::move(name)); }
    std::string take(std::string_view wanted);

  private:
    NameSet used_;
};

}  // namespace quillet::dialect::select
