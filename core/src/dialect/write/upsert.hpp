// The upsert form of findOneAndUpdate: one INSERT whose conflict clause, keyed by the equality
// conditions of the filter, updates the existing row instead.
#pragma once

#include <vector>

#include "common.hpp"
#include "dialect/backend.hpp"
#include "dialect/ir.hpp"
#include "schema/definition.hpp"

namespace quillet::dialect::write::upsert {

// One statement with RETURNING (PostgreSQL, SQLite), or the INSERT and its read-back (MySQL).
Result<std::vector<SqlStmt>> translate_upsert(Backend backend, const schema::Schema& schema,
                                              const Json& filter, const Json& update,
                                              const Json& options);

}  // namespace quillet::dialect::write::upsert
