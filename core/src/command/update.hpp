// Update documents and the single-document update plan.
//
// Update data comes in two forms: field form (a plain object of values, written as one "$set")
// and operator form (an object with a "$" key, kept as the caller wrote it after its operands are
// trimmed to what the caller may write). The bulk update, the upsert and the nested mutation
// build their updates with the same functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "access/access.hpp"
#include "command/write_gate.hpp"
#include "common.hpp"
#include "permission/context.hpp"
#include "schema/definition.hpp"

namespace quillet::schema::registry {
class Registry;
}  // namespace quillet::schema::registry

namespace quillet::command::mutate {

// An object with a key beginning with "$" (the empty key does not count).
bool has_raw_operators(const Json& data);

// A copy without the top-level entries holding null; a non-object is copied unchanged.
Json remove_undefined(const Json& value);

// The entries of an object; an empty object for anything else.
Json object_of(const Json& value);

// Truthiness with strings trimmed of Unicode white space: a blank string is not a value.
bool has_trim_str(const Json& value);

// Field-form set data: the writable fields (with a context), without null values and without
// `_id` or a path into it.
Json build_set_data(const access::Access& access, const schema::Schema& schema, const Json& data);

// Operator-form update: every operator's operand trimmed to what the caller may write (with a
// context), `_id` removed from every operand but "$setOnInsert" and from `$rename` sources and
// targets (whoever the caller), and "$set" carrying `updatedAt` on timestamped models
// (stamp_update_time). A null under an operator is a value, written as any other (MongoDB sets
// the field to null).
Json build_raw_update(const access::Access& access, const schema::Schema& schema, const Json& data,
                      std::int64_t now);

// On a timestamped model, "$set" carries `updatedAt` = `now`, and no other entry names it or a
// path under it: the stamp replaces whatever the caller gave it (write::stamp_field).
void stamp_update_time(const schema::Schema& schema, Json& update, std::int64_t now);

// Whether an update by the caller writes `field` on whichever stored document it reaches: the
// field-form filter of an update keeps it (field rules, RBAC writeFields, never `_id` or
// `createdBy`), and it is no field the caller may write only on documents it created, unless its
// updates reach only those (a creator-only caller).
bool may_update_field(const access::Access& access, const schema::Schema& schema,
                      const std::string& field);

inline constexpr std::string_view kNothingToUpdate = "没有提供要更新的字段";

// Field-form data that named fields to write (a value other than null, beside the document's
// `_id`) and kept none of them once trimmed to what the caller may write (`writable`) is refused
// naming them: planned, the write would report a success that dropped the caller's change. Data
// that named none asks for nothing beyond the write itself and passes.
Status ensure_named_field_kept(const Json& data, const Json& writable);

// An update built from the caller's `data` that changes nothing (every operand an empty object,
// the `updatedAt` stamp of a timestamped model aside) is refused on every form rather than
// planned as a success that drops the caller's change: naming the fields of the data the caller
// may not write where the update goes (its write rights, `createdBy`, and the creator-only fields
// `withheld` from it), or as nothing to update where the data named none.
Status ensure_update_writes(const access::Access& access, const schema::Schema& schema,
                            const Json& data, const Json& update, const NameSet& withheld);

// {"returnDocument": "after"} overlaid by the entries of the caller's options object, "upsert"
// as the boolean of its truth.
Json find_one_and_update_options(const Json& options);

}  // namespace quillet::command::mutate

namespace quillet::command::mutate::single {

// {"command": findOneAndUpdate} or the probe request {"needsProbe": findOne}.
Result<Json> plan_update(std::string_view model, const schema::registry::Registry& registry,
                         const std::optional<permission::Context>& ctx, const Json& condition,
                         const Json& data, const Json& options, std::int64_t now,
                         const write::ProbeState& probe);

}  // namespace quillet::command::mutate::single
