/*
 * Decides whether a caller passes a rule list and builds the model read and write rights on that
 * decision. `evaluate` settles callers who bypass rules first, then the unconfigured case, then
 * plain roles, and consults a "creator" entry last, as the CreatorCheck says. The write right puts
 * two tests of its own ahead of `evaluate`.
 */
#include "permission/evaluate.hpp"

#include <algorithm>
#include <string>

namespace quillet::permission {

namespace {

constexpr std::string_view kCreator = "creator";

}  // namespace

bool created_by(const Context& ctx, const Json& doc) {
    // Without the empty test, a caller with an empty userId would match a document whose
    // `createdBy` is "".
    if (!ctx.user_id || ctx.user_id->empty() || !doc.is_object()) return false;
    auto it = doc.find("createdBy");
    return it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == *ctx.user_id;
}

bool has_listed_role(const Context& ctx, const schema::RoleList& list) {
    if (!list) return false;
    return any_effective(ctx, [&](const std::string& role) {
        // "creator" is never compared as a role name.
        return role != kCreator && std::find(list->begin(), list->end(), role) != list->end();
    });
}

bool lists_creator(const schema::RoleList& list) {
    return list && std::find(list->begin(), list->end(), kCreator) != list->end();
}

bool has_creator_permission(const schema::Schema& schema) {
    if (lists_creator(schema.read) || lists_creator(schema.write)) return true;
    for (const auto& [name, field] : schema.fields) {
        if (lists_creator(field.read) || lists_creator(field.write)) return true;
    }
    for (const auto& [name, relation] : schema.relations) {
        if (lists_creator(relation.read)) return true;
    }
    for (const auto& [name, compute] : schema.computes) {
        if (lists_creator(compute.read)) return true;
    }
    return false;
}

bool evaluate(const RoleRules& rules, const std::optional<Context>& ctx,
              const schema::RoleList& list, CreatorCheck check) {
    // The test for a missing context must stay first, since everything after it dereferences
    // `ctx`.
    if (!ctx || ctx->internal || has_any(*ctx, rules.exempt_roles)) return true;
    if (!list || list->empty()) return !rules.unconfigured.is_closed();
    // Plain roles go before the creator mode: with ["editor", "creator"] an editor passes even
    // under Fail.
    if (has_listed_role(*ctx, list)) return true;
    if (!lists_creator(list)) return false;
    switch (check.mode) {
        case CreatorCheck::Pass:
            return true;
        case CreatorCheck::Fail:
            return false;
        case CreatorCheck::MatchDoc:
            return check.doc != nullptr && created_by(*ctx, *check.doc);
    }
    return false;
}

bool can_read_schema(const RoleRules& rules, const schema::Schema& schema,
                     const std::optional<Context>& ctx) {
    return evaluate(rules, ctx, schema.read, {CreatorCheck::Pass});
}

bool can_write_schema(const RoleRules& rules, const schema::Schema& schema,
                      const std::optional<Context>& ctx) {
    // Must run before `evaluate`, which would let internal and exempt callers through.
    if (ctx && has_any(*ctx, rules.deny_write_roles)) return false;
    // An explicitly empty write list makes the model read-only; the unconfigured policy does not
    // reopen it.
    if (ctx && !ctx->internal && schema.write && schema.write->empty()) {
        // For a write list of [] under the open policy, `evaluate` would admit everyone; here an
        // exempt role is needed. Internal callers skip this branch and pass in `evaluate`.
        return has_any(*ctx, rules.exempt_roles);
    }
    return evaluate(rules, ctx, schema.write, {CreatorCheck::Pass});
}

}  // namespace quillet::permission
