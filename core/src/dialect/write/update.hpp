// UPDATE statements of "updateMany" and "findOneAndUpdate": update operators as SET assignments,
// the present list kept in step with them, the filter as WHERE clause, and the updated documents
// returned through RETURNING or, on MySQL, a read-back SELECT.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.hpp"
#include "dialect/backend.hpp"
#include "dialect/ir.hpp"
#include "dialect/write/write.hpp"
#include "schema/definition.hpp"

namespace quillet::dialect::write::update {

// The SET assignments of `$set`, `$inc` and `$unset` (values bound through the binder in
// assignment order), the present-list assignment last. A null `$set` value writes NULL and keeps
// the key; a dotted name "field.key" edits one key of an "object" field's JSON; every other
// dotted name is refused. `present_alias` qualifies the columns the expressions read (the
// existing row of a PostgreSQL upsert, the target of a joined update). May be empty.
Result<std::vector<std::string>> build_assignments(Binder& binder, const schema::Schema& schema,
                                                   const Json& update,
                                                   std::optional<std::string_view> present_alias);

// The same as (quoted column, expression) pairs.
Result<std::vector<std::pair<std::string, std::string>>> build_assignment_pairs(
    Binder& binder, const schema::Schema& schema, const Json& update,
    std::optional<std::string_view> row_alias);

// The refusal of a dotted name the update cannot write: anything but one non-numeric key below an
// "object" field. None for a writable dotted name and for a name without a dot.
std::optional<std::string> dotted_refusal(const schema::Schema& schema, std::string_view name);

// True when the options ask for the document as it was before the write: "returnDocument"
// "before", or (without "returnDocument") a falsy "returnNew".
bool returns_before(const Json& options);

// " ORDER BY …" over the alias "t" of the options' "sort" (plain columns, 1 or -1, nulls first
// as MongoDB orders them), "_id" ascending last to decide ties and to stand in for no sort.
Result<std::string> order_of(Backend backend, const schema::Schema& schema, const Json& options);

// MySQL names the row a findOneAndUpdate (or an upsert) changes in this session variable: the
// update and the read-back then go by that id, whatever the update does to the fields the filter
// tests.
inline constexpr std::string_view kChosenId = "@quillet_chosen_id";

// A statement that writes and returns no rows.
SqlStmt plain_write(std::string text, std::vector<Json> params);

// "SELECT t._id FROM … AS t WHERE … ORDER BY … LIMIT 1" (locking the row where the backend
// can, unless `lock` is false): the one row a findOneAndUpdate changes. The filter's parameters
// join the binder.
Result<std::string> chosen_row(Binder& binder, const schema::Schema& schema, const Json& filter,
                               const std::string& order, bool lock = true);

// The checks to run before a write whose dotted `$set` creates keys inside "object" fields: one
// statement per such field, returning the rows among `rows` (a condition over the alias "t",
// written with the binder it is given) whose field holds a value that is no object (null, a
// scalar, an array). The document database refuses to create a key inside such a value; a check
// returning a row fails its restoration with that refusal, before the write runs. None when the
// update creates no such key.
using RowsOf = std::function<Result<std::string>(Binder&)>;
Result<std::vector<SqlStmt>> object_checks(Backend backend, const schema::Schema& schema,
                                           const Json& update, const RowsOf& rows);

// The first row matching `filter` in `order`, as it is before the write that follows: a write
// that changes nothing in that row and returns it. Being a write, it takes the write lock (SQLite
// takes it for the whole database, at the statement's start; a driver in its default mode opens
// the transaction before it), so no other writer can change which row the next statement, in the
// same transaction, chooses by the same filter and order.
Result<SqlStmt> first_match(Backend backend, const schema::Schema& schema, const Json& filter,
                            const std::string& order, const std::vector<std::string>& cols);

// " WHERE {}" or "" for no condition; the clause's parameters join the binder.
Result<std::string> where_of(Binder& binder, const schema::Schema& schema, const Json& filter);

// The UPDATE, after the checks of its dotted writes (object_checks).
Result<std::vector<SqlStmt>> translate_update_many(Backend backend, const schema::Schema& schema,
                                                   const Json& filter, const Json& update);

// At most one row changes: the first matching the filter by the options' sort, else by "_id".
// PostgreSQL: one UPDATE with RETURNING (the old values joined in for "before"); SQLite: the
// UPDATE with RETURNING, or for "before" the old row's SELECT and then the UPDATE; MySQL: the
// chosen id into a session variable, then the UPDATE and the read-back by that id (read-back
// first for "before"). An options object whose "upsert" is true is an upsert.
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
