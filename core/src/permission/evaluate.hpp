// The static rule decision every access question comes down to, and the two model rights built
// directly on it.
#pragma once

#include <optional>

#include "common.hpp"
#include "permission/context.hpp"
#include "schema/definition.hpp"

namespace quillet::permission {

// How a "creator" entry of a rule list is judged.
//   Pass: it admits; reads are then limited by the owner condition, updates and removals by the
//         creator probe.
//   Fail: it admits nobody; the write check uses it on the model before a probe has fetched the
//         document, so that a creator-only writer never passes on the rule alone.
//   MatchDoc: it admits only the creator of `doc` (its top-level `createdBy` is a string equal to
//         the caller's non-empty userId). The document must outlive the check.
struct CreatorCheck {
    enum Mode { Pass, Fail, MatchDoc };
    Mode mode = Pass;
    const Json* doc = nullptr;

    static CreatorCheck match_doc(const Json& document) { return {MatchDoc, &document}; }
};

// Whether `ctx` created `doc`: a non-empty userId equal to the document's string `createdBy`.
// An id object under `createdBy` never matches.
bool created_by(const Context& ctx, const Json& doc);

// Whether `ctx` holds a role listed in `list` other than "creator"; a caller whose role is
// literally "creator" gains nothing from it.
bool has_listed_role(const Context& ctx, const schema::RoleList& list);

// Whether `list` holds the entry "creator".
bool lists_creator(const schema::RoleList& list);

// Whether any rule of the model names "creator": its own read or write rule, a field's read or
// write rule, a relation's or a computed column's read rule. Each of them is judged per document
// by `createdBy`, so the documents of such a model carry the creator stamp (and SQL tables the
// column): without it a writer could never read back, or write again, what only its creator may.
bool has_creator_permission(const schema::Schema& schema);

// Whether the caller passes one rule list. No context, an internal one and an exempt role always
// pass; an absent or empty list follows the unconfigured policy.
bool evaluate(const RoleRules& rules, const std::optional<Context>& ctx,
              const schema::RoleList& list, CreatorCheck check);

// The model-level read right: `evaluate` over the schema's read list with Pass.
bool can_read_schema(const RoleRules& rules, const schema::Schema& schema,
                     const std::optional<Context>& ctx);

// The model-level write right. A deny-write role refuses first, internal callers and exempt roles
// included; an explicitly empty write list admits only internal callers and exempt roles, whatever
// the unconfigured policy.
bool can_write_schema(const RoleRules& rules, const schema::Schema& schema,
                      const std::optional<Context>& ctx);

}  // namespace quillet::permission
