// The insert document and the single insert plan, with the host ids that new documents take.
//
// The core has no clock and no id source: `now` and every new `_id` come from the host. Only a
// document without a truthy `_id`, on a model with an idPrefix and an `_id` the database does not
// assign itself, takes a host id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/access.hpp"
#include "common.hpp"
#include "computes/registry.hpp"
#include "permission/context.hpp"
#include "schema/definition.hpp"

namespace quillet::schema::registry {
class Registry;
}  // namespace quillet::schema::registry

namespace quillet::command::mutate {

// Whether `doc` takes a host id: its `_id` is absent or falsy (a non-object has none), the model
// has an idPrefix and its `_id` is not autoincrement.
bool needs_new_id(const schema::Schema& schema, const Json& doc);

// The host's new ids of one call, handed out in order, one to each document that needs one.
struct IdCursor {
    const std::vector<std::string>& ids;
    std::size_t pos = 0;

    // "Host 供给的 newId 数量不足：…" once every id is taken; an empty id is refused too.
    Result<std::string> next();
};

}  // namespace quillet::command::mutate

namespace quillet::command::write {

// Whether `value` holds, at any depth (inside objects and arrays), a key beginning with "$".
bool holds_dollar_key(const Json& value);

// Write data holds values, never conditions or operators: a field whose value holds a key
// beginning with "$" at any depth (`{"$regex": …}`, `{"$gt": …}`, an extended-JSON wrapper) is
// refused, whoever the caller. Such a value would be read as a condition wherever the planner
// copies it into a filter (the unique-key lookup of a mutation step, an upsert's equalities), and
// a document store refuses the name in a stored document. `where` names the data in the message
// ("plan_insert 的 data"). The data's own top-level "$" keys are the callers' to judge (each
// names its own remedy); data that is not an object passes. Every field then passes the check of
// `ensure_written_keys`: no key holding NUL.
Status ensure_field_values(std::string_view where, const Json& data);

// No key a write stores holds NUL, whoever the caller: not a field's name, not a key at any depth
// of its value; in operator form the same for the fields of every operand (and a `$rename`'s new
// names). MongoDB refuses such a name; SQLite and MariaDB would store it in a JSON column, and
// PostgreSQL fail at the server. The message names the field and the key's path, NUL shown as
// \u0000. Data in field form is checked as it is; data that is not an object passes.
Status ensure_written_keys(std::string_view where, const Json& data);

// Insert data is a document of fields: a top-level key beginning with "$" names no field (an
// update operator belongs to plan_update), and every value passes `ensure_field_values`.
Status ensure_insert_data(std::string_view where, const Json& data);

// The document an insert writes: the caller's writable fields, `_id` (kept when truthy, else the
// host id, which must not be empty, unless the database assigns it), `createdBy` from the caller
// where an owner condition may look for it (access::ModelAccess::new_document_creator), and the
// timestamps from `now`. Data that is not an object contributes nothing.
Result<Json> build_insert_doc(const access::Access& access, const schema::Schema& schema,
                              const Json& data, std::int64_t now, std::string_view host_id);

// {"command": insertOne over the insert document, "returns": that document with defaults and
// synchronous computed columns, as the host will read it back}.
Result<Json> plan_insert(std::string_view model, const schema::registry::Registry& registry,
                         const std::optional<permission::Context>& ctx, const Json& data,
                         std::int64_t now, std::string_view host_id,
                         computes::registry::FnRegistry* fns);

}  // namespace quillet::command::write
