// The permission gate of the write plans: the context gate every write entry opens with, the
// check of a single-document write whose right may depend on the stored document (the creator
// probe), and the restrictions that confine a write to the documents its caller may touch.
//
// The core does no I/O, so when the right depends on the document in the database the check
// answers "needs probe" with a findOne for the host to run; the host calls the same plan again
// with what it found. Nothing is kept between the two calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common.hpp"
#include "permission/context.hpp"
#include "rbac/decide.hpp"
#include "schema/definition.hpp"

namespace quillet::schema::registry {
class Registry;
}  // namespace quillet::schema::registry

namespace quillet::command::write {

inline constexpr std::string_view kWriteDenied = "ERR_PERMISSION:无写入权限";
inline constexpr std::string_view kRemoveDenied = "ERR_PERMISSION:无删除权限";
inline constexpr std::string_view kBulkWriteDenied = "ERR_PERMISSION:无批量写入权限";
inline constexpr std::string_view kUpsertNeedsKey = "upsert 需要唯一键条件（_id 或 unique 索引字段）";

// A single-document write cannot run the pre-command of a relation predicate: it must name its
// document by the document's own fields. `method` is the plan's name, as the caller called it.
std::string relation_predicate_refused(std::string_view method);

using rbac::WriteAction;

// Without a context: refused when require_context is on, else refused under text2query. Any
// context passes, one without userId too.
Status context_gate(const schema::registry::Registry& registry,
                    const std::optional<permission::Context>& ctx);

// The opening steps of every write by condition: the context gate, the model, and the
// condition's own checks (operators, field shapes under the profile, and the fields it names,
// which must be readable by the caller as in a read's condition). The condition the write goes
// on is the caller's, with each entry testing a field the caller reads only on its own documents
// joined to the owner condition, as a read's is.
struct ConditionedTarget {
    const schema::Schema* schema = nullptr;
    Json condition;
};
Result<ConditionedTarget> conditioned_target(std::string_view model,
                                             const schema::registry::Registry& registry,
                                             const std::optional<permission::Context>& ctx,
                                             const Json& condition);

// What the host reports about a probe it ran.
struct ProbeState {
    enum Kind { NotProbed, NotFound, Found };
    Kind kind = NotProbed;
    Json doc;  // the probe document, for Found only

    static ProbeState not_probed() { return {}; }
    static ProbeState not_found() { return {NotFound, nullptr}; }
    static ProbeState found(Json doc) { return {Found, std::move(doc)}; }
};

// The host's probe arguments read as a state: no `found` → not probed; false, or true without a
// document → not found; true with a document → found.
ProbeState probe_state(std::optional<bool> found, std::optional<Json> doc);

// The outcome of the single-document write check.
struct WriteCheck {
    enum Kind { Allowed, Denied, NeedsProbe };
    Kind kind = Allowed;
    std::string message;  // Denied: the plan's error
    Json probe;           // NeedsProbe: the findOne command the host must run

    static WriteCheck allowed() { return {}; }
    static WriteCheck denied(std::string message) { return {Denied, std::move(message), nullptr}; }
    static WriteCheck needs_probe(Json probe) { return {NeedsProbe, {}, std::move(probe)}; }
};

// Whether the caller may write the documents `condition` names. A right by role needs no probe:
// an RBAC row condition confines the write itself. A caller admitted only by the "creator" entry
// is probed (see probe_command): refused when the probe finds a document, planned when it finds
// none, the write then being confined to the caller's own documents.
WriteCheck check_write_perm(const schema::registry::Registry& registry,
                            const schema::Schema& schema,
                            const std::optional<permission::Context>& ctx, const Json& condition,
                            std::string_view denial, const ProbeState& probe, WriteAction action);

// `createdBy` is the planner's stamp, never the caller's: only the internal context (the host's
// own migrations and repairs) may write it. For everyone else, without a context too, the entries
// of `data` whose root is `createdBy` go (an object's top level; anything else is left as it is).
bool may_write_creator(const std::optional<permission::Context>& ctx);
Json without_creator(const std::optional<permission::Context>& ctx, Json data);

// The fields the caller may write only through the "creator" entry of their own write rule: on
// documents it created and on no other. None without a context or for the internal context.
NameSet creator_gated_fields(const schema::registry::Registry& registry,
                             const schema::Schema& schema,
                             const std::optional<permission::Context>& ctx);

// Whether an update names one of `fields` (by path root) in any operator but "$setOnInsert",
// `$rename` targets included.
bool update_touches(const Json& update, const NameSet& fields);

// Removes `fields` from every operator of `update` but "$setOnInsert" (`$rename` entries whose
// source or target is one of them included) and gives the "$set" entries it removed.
Json strip_update_fields(Json& update, const NameSet& fields);

// Of an upsert update: the gated fields of "$set" move under "$setOnInsert" when the document it
// creates is stamped with the caller as its creator (a new document is the caller's own), and go
// otherwise. A creator-only caller, whose filter already holds only its own documents, keeps
// them where they are.
void gate_upsert_update(const schema::registry::Registry& registry, const schema::Schema& schema,
                        const std::optional<permission::Context>& ctx, Json& update);

// The probe of the write check: a findOne for a document that matches `condition`, lies within
// the caller's read restrictions and its RBAC row condition for `action`, and was not created by
// the caller; it fetches `_id`, `createdBy` and the fields the RBAC restrictions test.
Json probe_command(const schema::registry::Registry& registry, const schema::Schema& schema,
                   const std::optional<permission::Context>& ctx, const Json& condition,
                   WriteAction action);

// The `createdBy` a document the caller creates takes: its userId, wherever a rule or an owner
// condition may look for the document's creator (on models any of whose rules, a member's
// included, name "creator": permission::has_creator_permission; and where a grant limits the
// caller to its own documents of the model), whichever rule or grant admitted the write. None
// without a userId.
std::optional<std::string> new_document_creator(const schema::registry::Registry& registry,
                                                const schema::Schema& schema,
                                                const std::optional<permission::Context>& ctx);

// The same stamp on the document an upsert creates: under "$setOnInsert", and out of "$set".
void stamp_upsert_creator(const schema::registry::Registry& registry, const schema::Schema& schema,
                          const std::optional<permission::Context>& ctx, Json& update);

// A caller whose only write right on the model is the "creator" entry of its write rule: it may
// write only documents whose `createdBy` is its userId.
bool is_creator_only(const schema::registry::Registry& registry, const schema::Schema& schema,
                     const std::optional<permission::Context>& ctx);

// The right to create documents of the model: the static write rule with its "creator" entry
// admitting everyone (the caller becomes the creator), then the RBAC insert action.
Status ensure_insert_right(const schema::registry::Registry& registry, const schema::Schema& schema,
                           const std::optional<permission::Context>& ctx);

// The RBAC insert grants limit what the caller may create as they limit what it may write: the
// new document must be one an applicable insert grant admits, judged as a stored document (its
// `condition` values held, and for an `ownerOnly` grant the caller's own: stamped with a userId,
// which a caller without one cannot be). Refused with the RBAC document message for "insert".
Status ensure_insert_doc(const schema::registry::Registry& registry, const schema::Schema& schema,
                         const std::optional<permission::Context>& ctx, const Json& doc);

// The top-level values of the document an upsert creates when its filter matches nothing: the
// plain equalities and `$eq` values of the filter (also inside `$and`), then "$set" and
// "$setOnInsert" over them, without the fields "$unset" removes or another operator changes to a
// value not known here (a `$rename` moves a known value). A field the filter gives two different
// values is left out: the database makes no document of it. Dotted paths are left out.
Json upsert_insert_doc(const Json& filter, const Json& update);

// The insert side of an upsert, judged as an insert of the document it creates: `condition` (the
// part of the filter the caller wrote) may give a value only to `_id` and to fields the caller
// may write (refused naming the field), the filter may not give the new document another user
// as its creator (only the internal context may), and the document it creates must satisfy the
// insert grants (ensure_insert_doc of upsert_insert_doc, the creator stamp and the filter's owner
// condition included).
Status ensure_upsert_insert(const schema::registry::Registry& registry,
                            const schema::Schema& schema,
                            const std::optional<permission::Context>& ctx,
                            const Json& condition, const Json& filter, const Json& update);

// Its first part alone: `condition` gives no value to a field the caller may not write (by the
// fields' rules and its RBAC write fields; `_id` and `createdBy` aside). For a plan that may ask
// for a probe first, so that the caller hears the refusal without one.
Status ensure_upsert_condition(const schema::registry::Registry& registry,
                               const schema::Schema& schema,
                               const std::optional<permission::Context>& ctx,
                               const Json& condition);

// The update restriction joined to a filter: {"createdBy": userId} for a creator-only caller
// (alone for an absent or falsy filter), then the RBAC row condition for "update". A creator-only
// caller without a userId is refused with `denial`. Null stands for "no filter".
Result<Json> restrict_update(const schema::registry::Registry& registry,
                             const schema::Schema& schema,
                             const std::optional<permission::Context>& ctx, Json filter,
                             std::string_view denial);

// The same restriction for removals: {"$and": [condition, owner]} for a creator-only caller, then
// {"$and": [so far, row condition]} for the RBAC row condition of "remove".
Json restrict_remove(const schema::registry::Registry& registry, const schema::Schema& schema,
                     const std::optional<permission::Context>& ctx, Json condition);

}  // namespace quillet::command::write
