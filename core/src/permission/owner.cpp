/*
 * Decides whether a caller's reads are held to its own documents and, if so, joins the owner
 * condition to the given one.
 */
#include "permission/owner.hpp"

#include "permission/evaluate.hpp"
#include "types.hpp"

namespace quillet::permission {

Json owner_condition(const Context& ctx) {
    if (ctx.user_id && !ctx.user_id->empty()) return Json{{"createdBy", *ctx.user_id}};
    return Json{{kImpossibleKey, true}};
}

bool should_inject_owner_condition(const RoleRules& rules, const schema::Schema& schema,
                                   const std::optional<Context>& ctx) {
    // A missing context has to be tested first because the rest dereferences ctx;
    // merge_owner_condition relies on this too before it passes *ctx on.
    if (!ctx || ctx->internal || has_any(*ctx, rules.exempt_roles)) return false;
    if (has_listed_role(*ctx, schema.read)) return false;
    return lists_creator(schema.read);
}

std::optional<Json> merge_owner_condition(const RoleRules& rules, const schema::Schema& schema,
                                          const std::optional<Context>& ctx,
                                          const std::optional<Json>& condition) {
    if (!should_inject_owner_condition(rules, schema, ctx)) return condition;
    Json owner = owner_condition(*ctx);
    if (!condition || !types::is_truthy(*condition)) return owner;
    // Under $and a createdBy test in the given condition cannot replace the owner's: user "a"
    // asking for {"createdBy": "b"} matches nothing.
    return Json{{"$and", Json::array({*condition, std::move(owner)})}};
}

}  // namespace quillet::permission
