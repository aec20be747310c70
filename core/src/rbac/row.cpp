/*
 * Turns the grants of the RBAC policy into row limits, in two forms: JSON filters to merge into a
 * query, and in-memory checks of a document already fetched. The functions that take a registry
 * ask `decide_for` first; where it yields nothing, filters are absent and document checks pass.
 * Otherwise they work on the grants matching the caller's roles and model, alternatives of which
 * one is enough. The policy is only read here, never changed.
 */
#include "rbac/row.hpp"

#include <algorithm>

#include "bson.hpp"
#include "permission/evaluate.hpp"
#include "permission/owner.hpp"
#include "schema/registry.hpp"

namespace quillet::rbac {

namespace {

// The applicable grants, or none when the policy does not intervene for this caller and model.
std::optional<std::vector<const Grant*>> intervening_grants(
    const schema::registry::Registry& registry, const schema::Schema& schema,
    const std::optional<permission::Context>& ctx, std::string_view action) {
    // This test must come first: the next line dereferences both `registry.rbac` and `ctx` without
    // checking them, relying on a decision existing only when both are set.
    if (!decide_for(registry, schema.name, ctx)) return std::nullopt;
    return applicable_grants(*registry.rbac, *ctx, grants_model(registry, schema.name, ctx),
                             action);
}

// All keys must match. A key the document lacks fails the match, while an empty condition matches
// every document.
bool condition_matches(const Json& condition, const Json& doc) {
    for (const auto& [key, want] : condition.items()) {
        auto it = doc.find(key);
        if (it == doc.end() || !bson::same_value(*it, want)) return false;
    }
    return true;
}

// The in-memory counterpart of `grant_row_restriction`: the owner part and the condition part must
// both hold when the grant has both. A value that is not an object is refused before anything is
// looked up in it.
bool restriction_matches(const Grant& g, const permission::Context& ctx, const Json& doc) {
    if (!doc.is_object()) return false;
    if (g.owner_only && !permission::created_by(ctx, doc)) return false;
    return !g.condition || condition_matches(*g.condition, doc);
}

// Tests for the presence of a condition, not its content: a grant with the condition {} still
// counts as restricted.
bool is_unrestricted(const Grant& g) { return !g.owner_only && !g.condition; }

}  // namespace

std::optional<Json> grant_row_restriction(const Grant& grant, const permission::Context& ctx) {
    if (grant.owner_only && grant.condition) {
        return Json{{"$and", Json::array({permission::owner_condition(ctx), *grant.condition})}};
    }
    if (grant.owner_only) return permission::owner_condition(ctx);
    // An empty optional here tells `row_condition` that the grant is unrestricted; a condition of
    // {} comes back as a filter instead.
    return grant.condition;
}

std::optional<Json> row_condition(const schema::registry::Registry& registry,
                                  const schema::Schema& schema,
                                  const std::optional<permission::Context>& ctx,
                                  std::string_view action) {
    auto grants = intervening_grants(registry, schema, ctx, action);
    if (!grants) return std::nullopt;
    Json restrictions = Json::array();
    for (const Grant* g : *grants) {
        auto r = grant_row_restriction(*g, *ctx);
        if (!r) return std::nullopt;  // one unrestricted grant opens every row
        restrictions.push_back(std::move(*r));
    }
    // Without an applicable grant there is no filter at all, not one that matches nothing. An
    // absent result is therefore no permission; the action has to be checked separately.
    if (restrictions.empty()) return std::nullopt;
    if (restrictions.size() == 1) return restrictions[0];
    return Json{{"$or", std::move(restrictions)}};
}

std::optional<Json> merge_row_condition(const schema::registry::Registry& registry,
                                        const schema::Schema& schema,
                                        const std::optional<permission::Context>& ctx,
                                        std::string_view action,
                                        const std::optional<Json>& condition) {
    auto row = row_condition(registry, schema, ctx, action);
    const bool no_condition =
        !condition || condition->is_null() || (condition->is_object() && condition->empty());
    if (no_condition) return row;
    if (!row) return condition;
    // Joined with $and instead of merging keys, so a caller's condition on the same field cannot
    // replace the row limit. {"a": 1} with the row condition {"a": 2} gives {"$and": [{"a": 1},
    // {"a": 2}]}, which keeps both.
    return Json{{"$and", Json::array({*condition, std::move(*row)})}};
}

Status ensure_on_doc(const schema::registry::Registry& registry, const schema::Schema& schema,
                     const std::optional<permission::Context>& ctx, std::string_view action,
                     const Json& doc) {
    // The order separates three outcomes: no intervention passes, an action not granted fails with
    // its own message, and only then is the document judged.
    auto decision = decide_for(registry, schema.name, ctx);
    if (!decision) return {};
    if (!decision->allows(action)) return fail(action_denied_message(schema.name, action));
    const std::string_view model = grants_model(registry, schema.name, ctx);
    if (grants_admit_doc(applicable_grants(*registry.rbac, *ctx, model, action), *ctx, doc)) {
        return {};
    }
    return fail(doc_denied_message(schema.name, action));
}

bool grants_admit_doc(const std::vector<const Grant*>& grants, const permission::Context& ctx,
                      const Json& doc) {
    // An empty list admits nothing, unlike `row_condition`, where it yields no filter.
    return std::any_of(grants.begin(), grants.end(), [&](const Grant* g) {
        return is_unrestricted(*g) || restriction_matches(*g, ctx, doc);
    });
}

Status ensure_write_on_doc(const schema::registry::Registry& registry, const schema::Schema& schema,
                           const std::optional<permission::Context>& ctx, WriteAction action,
                           const Json& doc) {
    return ensure_on_doc(registry, schema, ctx, action_text(action), doc);
}

std::string doc_denied_message(std::string_view model, std::string_view action) {
    return "ERR_PERMISSION:RBAC:角色对 [" + std::string(model) + "] 的 [" + std::string(action) +
           "] 限于本人/条件内文档";
}

bool limits_to_own(const schema::registry::Registry& registry, const schema::Schema& schema,
                   const std::optional<permission::Context>& ctx) {
    if (!decide_for(registry, schema.name, ctx)) return false;
    const auto roles = permission::effective(*ctx);
    const std::string_view model = grants_model(registry, schema.name, ctx);
    // Walks the whole policy instead of calling `applicable_grants`, because that selects by one
    // action and the question here spans all of them.
    return std::any_of(
        registry.rbac->grants.begin(), registry.rbac->grants.end(),
        [&](const Grant& g) { return g.owner_only && grant_matches(g, roles, model); });
}

bool names_owner_only(const RbacPolicy& policy, std::string_view model) {
    return std::any_of(policy.grants.begin(), policy.grants.end(), [&](const Grant& g) {
        return g.owner_only && (g.model == "*" || g.model == model);
    });
}

std::vector<std::string> probe_condition_fields(const schema::registry::Registry& registry,
                                                const schema::Schema& schema,
                                                const std::optional<permission::Context>& ctx,
                                                std::string_view action) {
    std::vector<std::string> out;
    auto grants = intervening_grants(registry, schema, ctx, action);
    if (!grants) return out;
    for (const Grant* g : *grants) {
        if (!g->condition) continue;
        // Keys come sorted within a grant, and grants in policy order: {"b": 1, "a": 2} followed
        // by {"c": 1, "a": 3} gives a, b, c.
        for (const auto& [key, value] : sorted_items(*g->condition)) {
            if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
        }
    }
    return out;
}

}  // namespace quillet::rbac
