// Row-level limits of the RBAC policy: a grant's `ownerOnly` and `condition` as filters, their
// merge into query and write conditions, and the check of a document fetched by a creator probe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "permission/context.hpp"
#include "rbac/decide.hpp"
#include "rbac/policy.hpp"
#include "schema/definition.hpp"

namespace quillet::schema::registry {
class Registry;
}

namespace quillet::rbac {

// The owner part, the condition part, or {"$and": [owner, condition]} when the grant has both;
// none for an unrestricted grant.
std::optional<Json> grant_row_restriction(const Grant& grant, const permission::Context& ctx);

// None when the policy does not intervene or some applicable grant is unrestricted; else the one
// restriction, or {"$or": [...]} of several in policy order. Whether the action is granted at all
// is the action check's question.
std::optional<Json> row_condition(const schema::registry::Registry& registry,
                                  const schema::Schema& schema,
                                  const std::optional<permission::Context>& ctx,
                                  std::string_view action);

// The row condition joined to `condition` as {"$and": [condition, row]}. Only an absent
// condition, null and {} mean "no condition" and give the row condition alone; any other value is
// kept, so that a malformed condition is refused downstream instead of widening the read.
std::optional<Json> merge_row_condition(const schema::registry::Registry& registry,
                                        const schema::Schema& schema,
                                        const std::optional<permission::Context>& ctx,
                                        std::string_view action,
                                        const std::optional<Json>& condition);

// Whether the caller may apply the write action to `doc`, a document found by a probe: some
// applicable grant is unrestricted or its restriction matches the document's top-level fields as
// the database's equality reads them (bson::same_value: 5 is 5.0, 2**53 + 1 is no double).
Status ensure_write_on_doc(const schema::registry::Registry& registry,
                           const schema::Schema& schema,
                           const std::optional<permission::Context>& ctx, WriteAction action,
                           const Json& doc);

// The same check for any action text ("read" among them): whether the caller's grants for that
// action admit `doc`, judged as a stored document.
Status ensure_on_doc(const schema::registry::Registry& registry, const schema::Schema& schema,
                     const std::optional<permission::Context>& ctx, std::string_view action,
                     const Json& doc);

// Whether one of `grants`, the caller's applicable grants of one action, admits `doc` judged as a
// stored document: it is unrestricted, or its restriction matches the document's top-level fields.
// For a caller that holds its grants already, so that a batch is not matched against the policy
// once per document.
bool grants_admit_doc(const std::vector<const Grant*>& grants, const permission::Context& ctx,
                      const Json& doc);

// The refusal of a write that the caller's grants for `action` confine to documents `doc` is not
// among (not its own, or outside every condition).
std::string doc_denied_message(std::string_view model, std::string_view action);

// Whether a grant the caller holds on the model, for any action, limits it to the documents it
// created: what it creates must carry its userId as `createdBy`, or those grants never find it
// again. False where the policy does not intervene.
bool limits_to_own(const schema::registry::Registry& registry, const schema::Schema& schema,
                   const std::optional<permission::Context>& ctx);

// Whether some grant of the policy, whatever its role and actions, limits its holders to their
// own documents of `model` (named or "*"): documents of the model may be looked for by
// `createdBy`.
bool names_owner_only(const RbacPolicy& policy, std::string_view model);

// The condition keys of the applicable grants, each once, in first-seen order: what a probe must
// fetch besides `_id` and `createdBy`.
std::vector<std::string> probe_condition_fields(const schema::registry::Registry& registry,
                                                const schema::Schema& schema,
                                                const std::optional<permission::Context>& ctx,
                                                std::string_view action);

}  // namespace quillet::rbac
