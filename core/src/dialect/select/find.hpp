// find and findOne in SQL: one SELECT of the projected columns (every declared field without a
// selecting projection) and the present list, over the table alias "t", with the filter as its
// WHERE clause. Sorted or paged reads arrive as aggregate commands, so no ORDER BY here; a
// findOne (and so the existence probe) reads one row.
#pragma once

#include <string>
#include <vector>

#include "common.hpp"
#include "dialect/backend.hpp"
#include "dialect/ir.hpp"
#include "schema/definition.hpp"

namespace quillet::dialect::select::find {

// `schema` already carries the command's namespace; `projection` is nullptr when the command has
// none. Filter approximations are appended to `warnings`. `first_only` adds LIMIT 1.
Result<std::vector<SqlStmt>> translate_find(Backend backend, const schema::Schema& schema,
                                            const Json& filter, const Json* projection,
                                            std::vector<std::string>& warnings,
                                            bool first_only = false);

}  // namespace quillet::dialect::select::find
