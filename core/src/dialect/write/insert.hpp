// INSERT statements of "insertOne" and "insertMany": the column list, the values bound through one
// binder, the present list of every row, and the backend's conflict or RETURNING clause.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "dialect/backend.hpp"
#include "dialect/ir.hpp"
#include "schema/definition.hpp"

namespace quillet::dialect::write::insert {

// One row; a document without writable columns still records its present list. A document or
// an array for a column of scalars is refused (column_value).
Result<SqlStmt> build_insert(Backend backend, const schema::Schema& schema, const Json& doc);

// One multi-row statement over a non-empty document list. "insertMany 无标量可写字段" when no row
// has a column to write.
Result<SqlStmt> build_insert_many(Backend backend, const schema::Schema& schema,
                                  const std::vector<Json>& docs);

// The document's keys that are "_id" or declared fields (null values included), as a present list
// string.
Json present_value(const schema::Schema& schema, const Json& doc);

// Declared fields whose value in the document is present and not null, in field-map order.
std::vector<std::string> writable_cols(const schema::Schema& schema, const Json& doc);

// Declared fields that at least one document holds with a non-null value, in field-map order.
std::vector<std::string> writable_cols_union(const schema::Schema& schema,
                                             const std::vector<Json>& docs);

// The DELETE of the rows holding the documents' ids ("DELETE … WHERE t._id IN (…)"), run
// before the INSERT of a replace by id: the new rows replace the old ones whole, whatever columns
// the table has, and a collision on another unique key fails instead of touching another row.
// Never called for documents without an id.
Result<SqlStmt> delete_by_ids(Backend backend, const schema::Schema& schema,
                              const std::vector<Json>& docs);

// Every name quoted, joined with ", ".
std::string quote_join(Backend backend, const std::vector<std::string>& names);

}  // namespace quillet::dialect::write::insert
