// Writes of many documents in one command: insertMany and updateMany. Neither asks for a probe:
// the bulk update decides on the model alone, refuses conditions that name nothing and confines
// its filter to what the caller may update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "computes/registry.hpp"
#include "permission/context.hpp"

namespace quillet::schema::registry {
class Registry;
}  // namespace quillet::schema::registry

namespace quillet::command::mutate::many {

// {"command": insertMany or null for no documents, "returns": the completed documents in input
// order}. Host ids go, in order, to the documents that need one.
Result<Json> plan_insert_many(std::string_view model, const schema::registry::Registry& registry,
                              const std::optional<permission::Context>& ctx,
                              const std::vector<Json>& docs, std::int64_t now,
                              const std::vector<std::string>& new_ids,
                              computes::registry::FnRegistry* fns);

// {"command": updateMany}; with relation keys in the condition the command carries "preCommand".
Result<Json> plan_update_many(std::string_view model, const schema::registry::Registry& registry,
                              const std::optional<permission::Context>& ctx, const Json& condition,
                              const Json& data, std::int64_t now);

}  // namespace quillet::command::mutate::many
