// The write side of SQL translation: the frame that turns one write command document into its
// statements, and what every write statement shares: parameter binding, the JSON text of
// JSON-column values, the table reference, the column resolver handed to filter translation, the
// columns a write returns with the row shape that folds them back, and the present list.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "dialect/backend.hpp"
#include "dialect/filter/filter.hpp"
#include "dialect/ir.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

namespace quillet::dialect::write {

// The statements of one write command ("insertOne", "insertMany", "updateMany", "deleteMany",
// "findOneAndUpdate"), in execution order.
Result<std::vector<SqlStmt>> translate_write(Backend backend, const Json& cmd,
                                             const schema::registry::Registry& registry);

// The parameter collector of one statement. One binder serves a statement from its first
// placeholder to its last, so PostgreSQL numbering runs on across SET/VALUES, WHERE and the
// conflict update, and a filter clause translated with `size()` as its counter continues it.
class Binder {
  public:
    explicit Binder(Backend backend) : backend_(backend) {}

    // Appends the value; "$N" (N = parameters held afterwards) on PostgreSQL, "?" elsewhere.
    std::string bind(Json value);
    // Appends parameters whose placeholders someone else wrote (a filter clause).
    void append(std::vector<Json> params);

    Backend backend() const { return backend_; }
    std::size_t size() const { return params_.size(); }
    const std::vector<Json>& params() const { return params_; }
    std::vector<Json> take() { return std::move(params_); }

  private:
    Backend backend_;
    std::vector<Json> params_;
};

// The value bound for a column: JSON-column fields (declared exactly "array" or "object") are held
// as compact JSON text; everything else, and null for every field, as it is.
Json bind_value(const schema::Schema& schema, std::string_view field, const Json& value);
// The same for the field's definition, none for an undeclared name.
Json bind_value(const schema::FieldDef* field, const Json& value);

// The value bound for the column of `name` (its definition `field`, none when undeclared), as
// bind_value gives it. A value the column cannot keep as it is is refused, naming the field: a
// document or an array for a column of scalars, and a scalar of another type than a string,
// number or boolean column's own (a fraction for an integer column); the server would turn it
// into another value, or refuse it, where MongoDB keeps it. `date` columns and undeclared types
// take any scalar, for the server to judge.
Result<Json> column_value(const schema::Schema& schema, const schema::FieldDef* field,
                          std::string_view name, const Json& value);
Result<Json> column_value(const schema::Schema& schema, std::string_view name, const Json& value);

// "_id", the other declared fields in byte-wise order, "__present".
std::vector<std::string> returning_cols(const schema::Schema& schema);

// The name each returned column comes back under: its own, or where the backend would cut it
// (PostgreSQL, past 63 bytes) an alias no other returned name holds, so the row shape finds it.
std::vector<std::string> returned_names(Backend backend, const std::vector<std::string>& cols);

// "{prefix}col AS alias, …" of the returned columns (the alias only where returned_names gives
// one), for a select list or RETURNING.
std::string returned_items(Backend backend, std::string_view prefix,
                           const std::vector<std::string>& cols);

// The same for the RETURNING clause of a write to the schema's table: a column that may hold a
// number comes back as a read of the row gives it (Backend::returned_value).
std::string returning_items(Backend backend, const schema::Schema& schema,
                            const std::vector<std::string>& cols);

// One column per returned name except "__present", which is the shape's present alias, each read
// under the name returned_names gives it.
RowShape returning_shape(Backend backend, const schema::Schema& schema,
                         const std::vector<std::string>& cols);
// The same for statements that select the columns under their own names (MySQL's, which cuts
// none).
RowShape returning_shape(const schema::Schema& schema, const std::vector<std::string>& cols);

// The schema's table inside its namespace (none when missing or empty).
std::string tname(Backend backend, const schema::Schema& schema);

// Every field name to its column as the table holds it (table_column_ref); never reports a name
// as unresolved. Borrows the schema.
filter::ColumnResolver col_map(const schema::Schema& schema);

// The present list of sorted keys: ",a,b," (",," for none).
std::string present_list(const std::vector<std::string>& sorted_keys);

// "__present" is the table's own record of the document's keys; a document key of that name would
// overwrite it, so writes refuse it with this message.
inline constexpr std::string_view kPresentColumn = "__present";
std::string reserved_present_key();

// The field lists of the schema's unique indexes (an index whose options hold a truthy "unique"
// and whose keys are a non-empty object), in declaration order; "_id" is not among them.
std::vector<std::vector<std::string>> unique_keys(const schema::Schema& schema);

// True for the keys the present list records: "_id" and the declared fields.
bool recorded_key(const schema::Schema& schema, std::string_view key);

// The filter as a condition over `alias` (empty text for none); its parameters join the binder,
// numbered on from the ones it holds. No warnings list: every condition filter translation would
// only warn about is refused.
Result<std::string> condition_of(Binder& binder, const schema::Schema& schema, const Json& filter,
                                 const std::string& alias);

// The WHERE part of a write over the alias "t": " WHERE {}" or "" for no condition. Numbering
// continues after the binder's parameters, which the clause's parameters join. No warnings list:
// every condition filter translation would only warn about is refused.
Result<std::string> where_part(Binder& binder, const schema::Schema& schema, const Json& filter);

}  // namespace quillet::dialect::write
