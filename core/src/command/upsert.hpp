// The upsert plan: one findOneAndUpdate with the option `upsert`, whose update keeps what only a
// new document may receive (`_id`, `createdAt`, `createdBy`) in "$setOnInsert". The unique-key
// conditions and the update builders here also serve the upsert steps of nested mutations.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "access/access.hpp"
#include "common.hpp"
#include "permission/context.hpp"
#include "schema/definition.hpp"

namespace quillet::schema::registry {
class Registry;
}  // namespace quillet::schema::registry

namespace quillet::command::mutate::upsert {

// {"command": findOneAndUpdate over the restricted filter, the upsert update and the options
// {"returnDocument", "upsert": true}}. `new_id` is used only when an `_id` must be generated, and
// must not be empty then.
Result<Json> plan_upsert(std::string_view model, const schema::registry::Registry& registry,
                         const std::optional<permission::Context>& ctx, const Json& condition,
                         const Json& data, const Json& options, std::int64_t now,
                         std::string_view new_id);

// Whether a record an upsert may insert takes a host id: its `_id` is missing or not usable
// (null, false, 0, a blank text), the model has an idPrefix and its `_id` is not autoincrement.
// A usable `_id` is the document's; a blank one is no key and gives way to the host's id.
bool needs_upsert_id(const schema::Schema& schema, const Json& record);

// On a model whose ids the host makes (an idPrefix, no autoincrement), the document an upsert
// creates when its filter matches nothing (write::upsert_insert_doc) must carry a usable `_id`:
// the document store would make one of its own kind, a SQL table none. Refused otherwise, with
// `remedy` saying what the caller passes instead.
Status ensure_new_document_id(const schema::Schema& schema, const Json& filter,
                              const Json& update, std::string_view remedy);

// {"$set": set data} plus "$setOnInsert" when the insert-only data is not empty.
Json upsert_update_doc(Json set_data, Json insert_only);

// The equality conditions on the unique keys a record fills: {"_id": value} first when its `_id`
// is usable, then one per unique index whose every key the record holds with a value.
std::vector<Json> build_upsert_conditions(const schema::Schema& schema, const Json& record);

// The upsert update of a mutation record (already trimmed to what the caller may write), a "one"
// relation's record included, with the caller as `createdBy` of the document it may create
// (access::ModelAccess::new_document_creator).
Json build_upsert_update(const access::Access& access, const schema::Schema& schema,
                         const Json& record, std::string_view new_id, std::int64_t now);

}  // namespace quillet::command::mutate::upsert
