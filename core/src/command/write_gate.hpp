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

#include "access/access.hpp"
#include "common.hpp"
#include "rbac/decide.hpp"
#include "schema/definition.hpp"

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
Status context_gate(const access::Access& access);

// The opening steps of every write by condition: the context gate, the model, and the
// condition's own checks (operators, field shapes under the profile, and the fields it names,
// which must be readable by the caller as in a read's condition, on the documents the write tests:
// a model it may not read lends it nothing but `_id`). The condition the write of `action` goes
// on, and its probe looks with, is the caller's, with each entry testing a member the caller
// reads only on its own documents (by its rule, or as every member but `_id` of a model it reads
// only there) joined to the owner condition, as a read's is, unless every document the write and
// its probe test is the caller's own anyway.
struct ConditionedTarget {
    const schema::Schema* schema = nullptr;
    Json condition;
};
Result<ConditionedTarget> conditioned_target(std::string_view model, const access::Access& access,
                                             const Json& condition, WriteAction action);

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
WriteCheck check_write_perm(const access::Access& access, const schema::Schema& schema,
                            const Json& condition, std::string_view denial, const ProbeState& probe,
                            WriteAction action);

// `createdBy` is the planner's stamp, never the caller's (access::Access::writes_creator): for
// everyone but the internal context, without a context too, the entries of `data` whose root is
// `createdBy` go (an object's top level; anything else is left as it is).
Json without_creator(const access::Access& access, Json data);

// Whether an update names one of `fields` (by path root) in any operator but "$setOnInsert",
// `$rename` targets included.
bool update_touches(const Json& update, const NameSet& fields);

// Removes `fields` from every operator of `update` but "$setOnInsert" (`$rename` entries whose
// source or target is one of them included) and gives the "$set" entries it removed.
Json strip_update_fields(Json& update, const NameSet& fields);

// Of an upsert update: the fields the caller writes only as their creator move from "$set" under
// "$setOnInsert" when the document it creates is stamped with the caller as its creator (a new
// document is the caller's own), and go otherwise. A creator-only caller, whose filter already
// holds only its own documents, keeps them where they are.
void gate_upsert_update(const access::Access& access, const schema::Schema& schema, Json& update);

// The probe of the write check: a findOne for a document that matches `condition`, lies within
// the caller's read restrictions and its RBAC row condition for `action`, and was not created by
// the caller; it fetches `_id`, `createdBy` and the fields the RBAC restrictions test.
Json probe_command(const access::Access& access, const schema::Schema& schema,
                   const Json& condition, WriteAction action);

// Removes from every operator of `update` but `spared` the entries naming `field` or a path under
// it, `$rename` entries moving a value from or onto it included.
void drop_field_changes(Json& update, std::string_view field, std::string_view spared = {});

// A field the planner stamps (`updatedAt` on every update of a timestamped model, `createdAt` and
// `createdBy` on the document an upsert creates) takes the stamp's value alone: `field` = `value`
// under `op`, and no other entry of the update naming it or a path under it. The database refuses
// an update naming one path twice, or a path and a path under it, and the stamp is the
// planner's to give.
void stamp_field(Json& update, std::string_view op, std::string_view field, Json value);

// The creator stamp on the document an upsert creates: under "$setOnInsert", by stamp_field.
void stamp_upsert_creator(const access::Access& access, const schema::Schema& schema, Json& update);

// The RBAC insert grants limit what the caller may create as they limit what it may write: the
// new document must be one an applicable insert grant admits, judged as a stored document (its
// `condition` values held, and for an `ownerOnly` grant the caller's own: stamped with a userId,
// which a caller without one cannot be). Refused with the RBAC document message for "insert".
Status ensure_insert_doc(const access::Access& access, const schema::Schema& schema,
                         const Json& doc);

// The top-level values of the document an upsert creates when its filter matches nothing: the
// plain equalities and `$eq` values of the filter (also inside `$and` and a one-branch `$or`, and
// the one value of an `$in` or `$all`), then "$set" and
// "$setOnInsert" over them, without the fields "$unset" removes or another operator changes to a
// value not known here (a `$rename` moves a known value). A field the filter gives two different
// values is left out: the database makes no document of it. Dotted paths are left out.
Json upsert_insert_doc(const Json& filter, const Json& update);

// The insert side of an upsert, judged as an insert of the document it creates: `condition` (the
// part of the filter the caller wrote) may give a value only to `_id` and to what the caller may
// write (refused naming the field), the filter may not give the new document another user as its
// creator (only the internal context may), and the document it creates must satisfy the insert
// grants (ensure_insert_doc of upsert_insert_doc of the filter as upsert_filter leaves it, the
// creator stamp and the filter's owner condition included).
Status ensure_upsert_insert(const access::Access& access, const schema::Schema& schema,
                            const Json& condition, const Json& filter, const Json& update);

// Its first part alone: `condition` gives no value to anything the caller may not write as an
// insert keeps it (`_id` and `createdBy` aside): a field outside its writable fields, or a name
// no schema declares. For a plan that may ask for a probe first, so that the caller hears the
// refusal without one.
Status ensure_upsert_condition(const access::Access& access, const schema::Schema& schema,
                               const Json& condition);

// The filter of an upsert as the database may run it: when nothing matches, MongoDB builds the
// new document from the filter's equalities and refuses one path fixed twice (the caller's
// condition and a restriction the planner joins often fix the same one), so an equality the
// conjunction already holds is dropped, and a path given two different values, which no new
// document could take, is refused. The conjunction is read as the database reads it: `$and`,
// the one branch of an `$or` of one, and as equalities a plain value, `$eq`, and an `$in` or
// `$all` of one value (an `$in` repeating one value is written as that value).
Result<Json> upsert_filter(const Json& filter);

// The update restriction joined to a filter: {"createdBy": userId} for a creator-only caller
// (alone for an absent or falsy filter), then the RBAC row condition for "update". A creator-only
// caller without a userId is refused with `denial`. Null stands for "no filter".
Result<Json> restrict_update(const access::Access& access, const schema::Schema& schema,
                             Json filter, std::string_view denial);

// The same restriction for removals: {"$and": [condition, owner]} for a creator-only caller, then
// {"$and": [so far, row condition]} for the RBAC row condition of "remove".
Json restrict_remove(const access::Access& access, const schema::Schema& schema, Json condition);

// The restriction of a write action alone: the owner condition of a creator-only caller, the RBAC
// row condition of the action, or {"$and": [owner, row]}; none when neither applies. For a write
// whose filter is an id list a pre-command found, which must still hold only the rows the caller
// may write when it runs.
std::optional<Json> write_restriction(const access::Access& access, const schema::Schema& schema,
                                      WriteAction action);

// An operator that moves a value reads it: a `$rename` hands its source's value to its new name,
// so it is refused unless the caller reads the source on every document the update reaches
// (access::ModelAccess::reads_where_updating), naming the source.
Status ensure_moved_values_readable(const access::Access& access, const schema::Schema& schema,
                                    const Json& update);

}  // namespace quillet::command::write
