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

// The document an insert writes: the caller's writable fields, `_id` (kept when truthy, else the
// host id, which must not be empty, unless the database assigns it), `createdBy` from the caller
// where an owner condition may look for it (new_document_creator), and the timestamps from `now`.
// Data that is not an object contributes nothing.
Result<Json> build_insert_doc(const schema::registry::Registry& registry,
                              const schema::Schema& schema,
                              const std::optional<permission::Context>& ctx, const Json& data,
                              std::int64_t now, std::string_view host_id);

// {"command": insertOne over the insert document, "returns": that document with defaults and
// synchronous computed columns, as the host will read it back}.
Result<Json> plan_insert(std::string_view model, const schema::registry::Registry& registry,
                         const std::optional<permission::Context>& ctx, const Json& data,
                         std::int64_t now, std::string_view host_id,
                         computes::registry::FnRegistry* fns);

}  // namespace quillet::command::write
