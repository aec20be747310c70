// Member-level rights under the static rules: which fields, relations and computed columns a
// caller may read or write, and what survives of a write document. An absent set means that the
// caller is not trimmed at all (there is no context); an empty set allows nothing.
#pragma once

#include <optional>
#include <string_view>

#include "common.hpp"
#include "permission/context.hpp"
#include "schema/definition.hpp"

namespace quillet::permission {

// The text of a field path before its first ".".
std::string_view path_root(std::string_view path);

std::optional<NameSet> get_readable_fields(const RoleRules& rules, const schema::Schema& schema,
                                           const std::optional<Context>& ctx);
std::optional<NameSet> get_readable_relations(const RoleRules& rules, const schema::Schema& schema,
                                              const std::optional<Context>& ctx);
std::optional<NameSet> get_readable_computes(const RoleRules& rules, const schema::Schema& schema,
                                             const std::optional<Context>& ctx);

// A field with its own write rule is judged by that rule alone; one without follows the model's
// write verdict.
std::optional<NameSet> get_writable_fields(const RoleRules& rules, const schema::Schema& schema,
                                           const std::optional<Context>& ctx);

// Only the root of the path is judged; undeclared roots (`_id`, `createdBy`, relation and
// computed-column names) are not judged here and read as true.
bool is_field_readable(const RoleRules& rules, const schema::Schema& schema,
                       const std::optional<Context>& ctx, std::string_view path);

// An undeclared relation is not readable to a caller with a context.
bool is_relation_readable(const RoleRules& rules, const schema::Schema& schema,
                          const std::optional<Context>& ctx, std::string_view name);

// Whether the caller reads the member only through a "creator" entry: it passes the rule but is
// admitted by nothing stronger (no listed role, not internal, no exempt role). Such a member is
// readable on the caller's own documents only, so a query may not group, filter or aggregate by
// it across other callers' documents.
bool is_field_creator_only(const RoleRules& rules, const schema::Schema& schema,
                           const std::optional<Context>& ctx, std::string_view path);
bool is_relation_creator_only(const RoleRules& rules, const schema::Schema& schema,
                              const std::optional<Context>& ctx, std::string_view name);

// Of field data (an object without operators), the entries whose key is "_id" or whose root is in
// `writable`. Of operator data, every operator whose operand is an object, that operand trimmed
// the same way (a `$rename` entry also goes when its target is not writable); an operand left
// empty stays. Any other value is copied unchanged. Values are copied whole.
Json keep_writable_keys(const Json& data, const NameSet& writable);

// `keep_writable_keys` over the static writable set; without a context the data comes back
// unchanged (taken by value, so a caller that hands it over pays no copy).
Json filter_writable_data(const RoleRules& rules, const schema::Schema& schema,
                          const std::optional<Context>& ctx, Json data);

// The host's question "what of this write data may the caller write": with a context, data of a
// shape an update refuses (`types::ensure_update_shape`: a list, operators mixed with fields or
// with an operand that is no object) is refused with that refusal, and any other data is
// `filter_writable_data`'s answer. Without a context nothing is trimmed and the data comes back
// as given.
Result<Json> filter_writable_update(const RoleRules& rules, const schema::Schema& schema,
                                    const std::optional<Context>& ctx, Json data);

}  // namespace quillet::permission
