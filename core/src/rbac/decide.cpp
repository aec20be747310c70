/*
 * Works out from a caller's roles and the policy's grants what the caller may do on one model, and
 * applies that to action checks and field sets. The checks go through `decide_for`, which picks
 * the name to match grants by and has `decide` merge the matching grants into one `ModelDecision`.
 * The ensure functions read its actions, the overlay functions its field limits. An empty optional
 * means the policy stays out, which differs from a decision whose action set is empty: that one
 * refuses everything. Nothing is cached, so each call computes the decision again.
 */
#include "rbac/decide.hpp"

#include <algorithm>

#include "permission/fields.hpp"
#include "schema/registry.hpp"

namespace quillet::rbac {

namespace {

bool covers_read(const Grant& g) { return g.has_action("read"); }

// The three write actions share one field limit, so holding any one of them makes a grant count
// for `write_fields`.
bool covers_write(const Grant& g) {
    return g.has_action("insert") || g.has_action("update") || g.has_action("remove");
}

// The union of the limits of the grants that cover the action kind. One covering grant without a
// limit lifts the limit for all; no covering grant at all leaves no limit either (the action check
// refuses such a caller anyway).
std::optional<NameSet> field_limit(const std::vector<const Grant*>& grants,
                                   bool (*covers)(const Grant&),
                                   std::optional<NameSet> Grant::*limit) {
    // Limits add up across grants: {a, b} from one and {c} from another give {a, b, c}.
    NameSet out;
    for (const Grant* g : grants) {
        if (!covers(*g)) continue;
        const auto& fields = g->*limit;
        if (!fields) return std::nullopt;
        out.insert(fields->begin(), fields->end());
    }
    // `from_json` refuses empty field arrays, so for a parsed policy an empty union means that no
    // grant covered the action kind. Returning the empty set instead would read as a limit that
    // admits no field.
    if (out.empty()) return std::nullopt;
    return out;
}

// The static set narrowed by one field limit of the caller's decision; "_id" survives when the
// static set holds it.
std::optional<NameSet> overlay(const schema::registry::Registry& registry, std::string_view model,
                               const std::optional<permission::Context>& ctx,
                               const std::optional<NameSet>& base,
                               std::optional<NameSet> ModelDecision::*limit_of) {
    auto decision = decide_for(registry, model, ctx);
    if (!decision) return base;
    // The member pointer selects the read or the write limit, so both overlays share this one
    // narrowing rule.
    const std::optional<NameSet>& limit = (*decision).*limit_of;
    if (!limit) return base;
    // A caller that passes no static set still gets the limit: the policy only ever narrows.
    if (!base) return limit;
    NameSet out;
    // An intersection that starts from the static set, so a limit cannot add a field: {_id, name,
    // age} under the limit {name, email} gives {_id, name}.
    for (const auto& name : *base) {
        if (name == "_id" || limit->contains(name)) out.insert(name);
    }
    return out;
}

Status ensure_action(const schema::registry::Registry& registry, const schema::Schema& schema,
                     const std::optional<permission::Context>& ctx, std::string_view action) {
    // The decision may be matched by the live model's name, while the refusal below keeps the name
    // of the schema asked for.
    auto decision = decide_for(registry, schema.name, ctx);
    if (!decision || decision->allows(action)) return {};
    return fail(action_denied_message(schema.name, action));
}

}  // namespace

std::string_view action_text(WriteAction action) {
    switch (action) {
        case WriteAction::Insert:
            return "insert";
        case WriteAction::Update:
            return "update";
        case WriteAction::Remove:
            return "remove";
    }
    // Reached only by a value outside the three enumerators; the switch returns for each of them.
    return "";
}

Result<WriteAction> write_action_from_str(std::string_view text) {
    if (text == "insert") return WriteAction::Insert;
    if (text == "update") return WriteAction::Update;
    if (text == "remove") return WriteAction::Remove;
    return fail("RBAC action \"" + std::string(text) +
                "\" 非法（仅支持 read / insert / update / remove）");
}

Result<std::string_view> row_action_from_str(std::string_view text) {
    // The view handed back is the literal from this list, not `text`, so it stays valid after the
    // caller's string is gone.
    for (std::string_view known : {"read", "update", "remove"}) {
        if (text == known) return known;
    }
    return fail("RBAC row_condition 的 action \"" + std::string(text) +
                "\" 非法（仅支持 read / update / remove）");
}

std::string action_denied_message(std::string_view model, std::string_view action) {
    return "ERR_PERMISSION:RBAC:角色对 [" + std::string(model) + "] 无 [" + std::string(action) +
           "] 权限";
}

bool grant_matches(const Grant& grant, const std::vector<std::string>& roles,
                   std::string_view model) {
    // "*" is the only wildcard; other names must be equal to the last character, case included.
    if (grant.model != "*" && grant.model != model) return false;
    return std::find(roles.begin(), roles.end(), grant.role) != roles.end();
}

// The pointers look into `policy.grants` and hold only while that vector lives unchanged. This
// neither maps an archive twin to its model nor looks at exemption, internal callers or the mode:
// a caller that needs those must settle them first and pass the name from `grants_model`.
std::vector<const Grant*> applicable_grants(const RbacPolicy& policy,
                                            const permission::Context& ctx, std::string_view model,
                                            std::string_view action) {
    const auto roles = permission::effective(ctx);
    std::vector<const Grant*> out;
    for (const auto& g : policy.grants) {
        if (g.has_action(action) && grant_matches(g, roles, model)) out.push_back(&g);
    }
    return out;
}

std::optional<ModelDecision> decide(const RbacPolicy& policy,
                                    const std::vector<std::string>& exempt_roles,
                                    const std::optional<permission::Context>& ctx,
                                    std::string_view model) {
    // The test for a missing context must come first, since the other two dereference it.
    if (!ctx || ctx->internal || permission::has_any(*ctx, exempt_roles)) return std::nullopt;
    const auto roles = permission::effective(*ctx);
    std::vector<const Grant*> matching;
    for (const auto& g : policy.grants) {
        if (grant_matches(g, roles, model)) matching.push_back(&g);
    }
    if (policy.mode == RbacMode::Enforce) {
        // Being managed depends on `policy.roles` alone, not on holding a grant. A managed caller
        // with no matching grant therefore goes on to a decision with no actions, and every action
        // is refused.
        const bool managed = std::any_of(roles.begin(), roles.end(),
                                         [&](const auto& r) { return policy.roles.contains(r); });
        if (!managed) return std::nullopt;
    } else if (matching.empty()) {
        return std::nullopt;
    }
    ModelDecision d;
    for (const Grant* g : matching) d.actions.insert(g->actions.begin(), g->actions.end());
    // Each limit is built only from grants covering its own kind. With one grant for "read"
    // limited to {a} and another for "insert" without limits, reading stays limited to {a} and
    // writing is unlimited.
    d.read_fields = field_limit(matching, covers_read, &Grant::read_fields);
    d.write_fields = field_limit(matching, covers_write, &Grant::write_fields);
    return d;
}

// The result is a view of the `model` argument or of its front part, so it must not outlive the
// string behind that argument.
std::string_view grants_model(const schema::registry::Registry& registry, std::string_view model,
                              const std::optional<permission::Context>& ctx) {
    constexpr std::string_view kTwin = schema::registry::kArchiveSuffix;
    if (!registry.rbac || !ctx || !model.ends_with(kTwin)) return model;
    const schema::Schema* twin = registry.find(model);
    // The suffix alone proves nothing: the name must be registered as an archive and the shortened
    // one as a live model. Otherwise an ordinary model whose name happens to end this way would
    // take another model's grants.
    if (!twin || !twin->is_archive) return model;
    const std::string_view base = model.substr(0, model.size() - kTwin.size());
    const schema::Schema* live = registry.find(base);
    if (!live || live->is_archive) return model;
    const auto roles = permission::effective(*ctx);
    for (const auto& g : registry.rbac->grants) {
        // One grant naming the twin, whatever its actions, switches matching to the twin's name,
        // and grants naming the live model then no longer count. A "*" grant does not trigger
        // this, but it matches under either name.
        if (g.model == model && std::find(roles.begin(), roles.end(), g.role) != roles.end()) {
            return model;
        }
    }
    return base;
}

std::optional<ModelDecision> decide_for(const schema::registry::Registry& registry,
                                        std::string_view model,
                                        const std::optional<permission::Context>& ctx) {
    if (!registry.rbac) return std::nullopt;
    // Roles are matched against the mapped name, so "OrderDeleted" is decided by the grants for
    // "Order" when the caller has none for the twin itself.
    return decide(*registry.rbac, registry.role_rules.exempt_roles, ctx,
                  grants_model(registry, model, ctx));
}

Status ensure_read(const schema::registry::Registry& registry, const schema::Schema& schema,
                   const std::optional<permission::Context>& ctx) {
    return ensure_action(registry, schema, ctx, "read");
}

Status ensure_write(const schema::registry::Registry& registry, const schema::Schema& schema,
                    const std::optional<permission::Context>& ctx, WriteAction action) {
    return ensure_action(registry, schema, ctx, action_text(action));
}

Result<bool> action_allowed(const schema::registry::Registry& registry,
                            const schema::Schema& schema,
                            const std::optional<permission::Context>& ctx,
                            std::string_view action) {
    Status verdict;
    // "read" is taken out first because `write_action_from_str` would refuse it as an error.
    if (action == "read") {
        verdict = ensure_read(registry, schema, ctx);
    } else {
        auto write = write_action_from_str(action);
        if (!write) return fail(write.error());
        verdict = ensure_write(registry, schema, ctx, *write);
    }
    // A refusal becomes a plain false and its message is dropped; callers that need the message
    // use the ensure functions.
    return verdict.has_value();
}

std::optional<NameSet> overlay_readable_fields(const schema::registry::Registry& registry,
                                               std::string_view model,
                                               const std::optional<permission::Context>& ctx,
                                               const std::optional<NameSet>& readable) {
    return overlay(registry, model, ctx, readable, &ModelDecision::read_fields);
}

std::optional<NameSet> overlay_writable_fields(const schema::registry::Registry& registry,
                                               std::string_view model,
                                               const std::optional<permission::Context>& ctx,
                                               const std::optional<NameSet>& writable) {
    return overlay(registry, model, ctx, writable, &ModelDecision::write_fields);
}

bool is_field_readable_overlay(const schema::registry::Registry& registry,
                               const schema::Schema& schema,
                               const std::optional<permission::Context>& ctx,
                               std::string_view path) {
    // The static rules have the first word: a path they refuse stays refused whatever the grants
    // list.
    if (!permission::is_field_readable(registry.role_rules, schema, ctx, path)) return false;
    auto decision = decide_for(registry, schema.name, ctx);
    if (!decision || !decision->read_fields) return true;
    // Only the root is looked up, so listing a root field admits the paths beneath it.
    return decision->read_fields->contains(std::string(permission::path_root(path)));
}

Json filter_writable_data_overlay(const schema::registry::Registry& registry,
                                  const schema::Schema& schema,
                                  const std::optional<permission::Context>& ctx, const Json& data) {
    // The static set is computed first and then narrowed, so a key has to pass both to stay in the
    // data.
    auto writable = overlay_writable_fields(
        registry, schema.name, ctx,
        permission::get_writable_fields(registry.role_rules, schema, ctx));
    // No set here means that neither the static rules nor the policy limits writing, and the data
    // is returned whole.
    if (!writable) return data;
    return permission::keep_writable_keys(data, *writable);
}

}  // namespace quillet::rbac
