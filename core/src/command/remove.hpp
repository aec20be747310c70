// The remove plan with its archive road, the archive insert, and the writes whose condition
// names a relation (a pre-command finds the ids, the write filters on them).
//
// The host's road for a remove: answer a probe request if one comes; when "deleteCommand" carries
// a "preCommand", run it and put its ids in place of "__REL_PRED_IDS__"; when "archiveCollection"
// is a string, run "findCommand" and hand the documents to plan_archive_docs; then delete.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "access/access.hpp"
#include "command/write_gate.hpp"
#include "common.hpp"
#include "permission/context.hpp"
#include "schema/definition.hpp"

namespace quillet::schema::registry {
class Registry;
}  // namespace quillet::schema::registry

namespace quillet::command::mutate {

// The placeholder the host replaces by the array of ids its pre-command returned.
inline constexpr std::string_view kRelPredIds = "__REL_PRED_IDS__";

// A condition that names nothing: null, [], {}, or an object each of whose entries is [] or a
// `$and` of such conditions only, or an `$or` holding one (`{"$and": [{}]}` matches every
// document just as `{}` does).
bool is_blank_condition(const Json& condition);

// An object condition holding a relation predicate anywhere its meaning reaches: at the top level
// or inside `$and`, `$or`, `$nor` and `$not`. Sent to the database raw, such a key names a field
// no document has, so `{"$or": [{"rel": {"$exists": false}}, ...]}` would match everything.
bool has_relation_keys(const schema::Schema& schema, const Json& condition);

// A write by relation predicate: the aggregate that finds the ids of the documents the condition
// names, and the id-list filter {"_id": {"$in": "__REL_PRED_IDS__"}} the write uses instead. The
// pre-command runs before the write, and a document it found may have left the caller's rows
// since (another writer's change): a `restriction` (write::write_restriction) stays in the write's
// filter beside the ids, as {"_id": {"$in": …}, "$and": [restriction]}.
struct RelPredMutation {
    Json pre_command;
    Json filter;
};

Result<RelPredMutation> plan_rel_pred_mutation(const schema::Schema& schema,
                                               const access::Access& access, const Json& condition,
                                               const std::optional<Json>& restriction);

}  // namespace quillet::command::mutate

namespace quillet::command::mutate::single {

// {"archiveCollection", "findCommand", "deleteCommand"} confined to what the caller may remove,
// or the probe request {"needsProbe": findOne}. With relation keys the findOne filters on the
// id list and carries the "preCommand" that finds the ids, as "deleteCommand" does.
Result<Json> plan_remove(std::string_view model, const schema::registry::Registry& registry,
                         const std::optional<permission::Context>& ctx, const Json& condition,
                         const write::ProbeState& probe);

// {"command": insertMany into the archive twin, every document stamped with `deletedAt`}. No
// permission check: archiving follows a remove whose check passed.
Result<Json> plan_archive_docs(std::string_view model, const schema::registry::Registry& registry,
                               const std::vector<Json>& docs, std::int64_t now);

}  // namespace quillet::command::mutate::single
