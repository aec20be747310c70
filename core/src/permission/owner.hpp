// The owner condition: the half of a "creator" read rule that keeps a caller to the documents it
// created, added to the condition of every read path.
#pragma once

#include <optional>

#include "common.hpp"
#include "permission/context.hpp"
#include "schema/definition.hpp"

namespace quillet::permission {

// The key of the condition no document satisfies, for callers without a user id.
inline constexpr const char* kImpossibleKey = "__rbac_impossible__";

// {"createdBy": userId}, or {"__rbac_impossible__": true} when the caller has no non-empty userId:
// a caller who cannot be the creator of anything must see nothing rather than everything.
Json owner_condition(const Context& ctx);

// Whether reads of the model must be limited to the caller's own documents: the read list holds
// "creator" and the caller is admitted by nothing stronger (internal, exempt, or another listed
// role). It does not check the read right itself.
bool should_inject_owner_condition(const RoleRules& rules, const schema::Schema& schema,
                                   const std::optional<Context>& ctx);

// The condition unchanged when no owner condition applies (absent stays absent); else the owner
// condition alone for an absent or falsy condition, or {"$and": [condition, owner]}.
std::optional<Json> merge_owner_condition(const RoleRules& rules, const schema::Schema& schema,
                                          const std::optional<Context>& ctx,
                                          const std::optional<Json>& condition);

}  // namespace quillet::permission
