// UPDATE statements of "updateMany" and "findOneAndUpdate": update operators as SET assignments,
// the present list kept in step with them, the filter as WHERE clause, and the updated documents
// returned through RETURNING or, on MySQL, a read-back SELECT.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "dialect/backend.hpp"
#include "dialect/ir.hpp"
#include "dialect/write/write.hpp"
#include "schema/definition.hpp"

namespace quillet::dialect::write::update {

// The SET assignments of `$set`, `$inc` and `$unset` (values bound through the binder in
// assignment order), the present-list assignment last. `present_alias` names the table whose
// present list the expression reads (the existing row of a PostgreSQL upsert). May be empty.
Result<std::vector<std::string>> build_assignments(Binder& binder, const schema::Schema& schema,
                                                   const Json& update,
                                                   std::optional<std::string_view> present_alias);

// " WHERE {}" or "" for no condition; the clause's parameters join the binder.
Result<std::string> where_of(Binder& binder, const schema::Schema& schema, const Json& filter);

Result<SqlStmt> translate_update_many(Backend backend, const schema::Schema& schema,
                                      const Json& filter, const Json& update);

// One statement with RETURNING (PostgreSQL, SQLite) or the UPDATE and its read-back (MySQL); an
// options object whose "upsert" is true is an upsert.
Result<std::vector<SqlStmt>> translate_find_one_and_update(Backend backend,
                                                           const schema::Schema& schema,
                                                           const Json& filter, const Json& update,
                                                           const Json& options);

// "{text} RETURNING {cols}" with the row shape of the returned columns.
SqlStmt write_with_returning(Backend backend, const schema::Schema& schema, std::string text,
                             const std::vector<std::string>& cols, std::vector<Json> params);

// The SELECT of the rows matching `filter`, run after a MySQL write to return its documents.
Result<SqlStmt> read_back(Backend backend, const schema::Schema& schema, const Json& filter,
                          const std::vector<std::string>& cols);

}  // namespace quillet::dialect::write::update
