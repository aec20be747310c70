// What the RBAC policy decides for one caller and one model: the actions it grants and the field
// limits it adds. The policy only narrows: where it does not intervene every check here passes
// and every static set comes back unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "permission/context.hpp"
#include "rbac/policy.hpp"
#include "schema/definition.hpp"

namespace quillet::schema::registry {
class Registry;
}

namespace quillet::rbac {

struct ModelDecision {
    NameSet actions;  // "read", "insert", "update", "remove"; may be empty in Enforce mode
    std::optional<NameSet> read_fields;   // none = no RBAC limit on reading
    std::optional<NameSet> write_fields;  // none = no RBAC limit on writing

    bool allows(std::string_view action) const { return actions.contains(std::string(action)); }
};

enum class WriteAction { Insert, Update, Remove };

// "insert", "update" or "remove".
std::string_view action_text(WriteAction action);

// Only "insert", "update" and "remove"; "read" and "write" are refused.
Result<WriteAction> write_action_from_str(std::string_view text);

// The action texts a row condition exists for: "read", "update" and "remove" (an insert has no
// rows to limit). Gives the text back, or the refusal message.
Result<std::string_view> row_action_from_str(std::string_view text);

// Whether the grant is given to one of `roles` and covers `model` (by name or "*").
bool grant_matches(const Grant& grant, const std::vector<std::string>& roles,
                   std::string_view model);

// The grants of `policy` that the caller holds for `model` and that include `action`, in policy
// order.
std::vector<const Grant*> applicable_grants(const RbacPolicy& policy,
                                            const permission::Context& ctx, std::string_view model,
                                            std::string_view action);

// No decision (no intervention) without a context, for internal callers and exempt roles; in
// Overlay mode when no grant of the caller covers the model; in Enforce mode when the caller holds
// no managed role.
std::optional<ModelDecision> decide(const RbacPolicy& policy,
                                    const std::vector<std::string>& exempt_roles,
                                    const std::optional<permission::Context>& ctx,
                                    std::string_view model);

// The model name the caller's grants are matched by: the model's own, except for an archive twin
// ("{model}Deleted"), which keeps the documents of its model and so takes its model's grants
// (actions, field sets, row restrictions) unless a grant of one of the caller's roles names the
// twin itself. Refusals still name the twin.
std::string_view grants_model(const schema::registry::Registry& registry, std::string_view model,
                              const std::optional<permission::Context>& ctx);

// The registry's decision for the schema, or none when no policy is set.
std::optional<ModelDecision> decide_for(const schema::registry::Registry& registry,
                                        std::string_view model,
                                        const std::optional<permission::Context>& ctx);

// The refusal of an action the policy does not grant on the model.
std::string action_denied_message(std::string_view model, std::string_view action);

// Refused with `action_denied_message` when the policy intervenes and grants no such action.
Status ensure_read(const schema::registry::Registry& registry, const schema::Schema& schema,
                   const std::optional<permission::Context>& ctx);
Status ensure_write(const schema::registry::Registry& registry, const schema::Schema& schema,
                    const std::optional<permission::Context>& ctx, WriteAction action);

// The action check by its text: "read" or a write action. An unknown action is the error; the
// answer says whether the policy allows it.
Result<bool> action_allowed(const schema::registry::Registry& registry,
                            const schema::Schema& schema,
                            const std::optional<permission::Context>& ctx, std::string_view action);

// The static set narrowed by the decision's field limit; "_id" survives when the static set holds
// it. Without a limit the static set comes back unchanged.
std::optional<NameSet> overlay_readable_fields(const schema::registry::Registry& registry,
                                               std::string_view model,
                                               const std::optional<permission::Context>& ctx,
                                               const std::optional<NameSet>& readable);
std::optional<NameSet> overlay_writable_fields(const schema::registry::Registry& registry,
                                               std::string_view model,
                                               const std::optional<permission::Context>& ctx,
                                               const std::optional<NameSet>& writable);

// The static path check, then the decision's read-field limit on the path's root. Unlike the
// field sets, "_id" gets no exemption here: under a limit it must be listed.
bool is_field_readable_overlay(const schema::registry::Registry& registry,
                               const schema::Schema& schema,
                               const std::optional<permission::Context>& ctx,
                               std::string_view path);

// The write data trimmed to the static writable set narrowed by the decision's write-field limit;
// "_id" is always kept.
Json filter_writable_data_overlay(const schema::registry::Registry& registry,
                                  const schema::Schema& schema,
                                  const std::optional<permission::Context>& ctx, const Json& data);

}  // namespace quillet::rbac
