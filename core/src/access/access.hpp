// The access view: what one caller may do, decided once per request and asked by every road.
//
// A request builds one `Access` from (registry, caller) and hands it down; each model's rights
// are worked out the first time a road asks for that model and kept for the rest of the request.
// Every question of a caller's rights is answered here, from the static rules (permission/) and
// the RBAC policy (rbac/) together: the verdict of each action, the members read and written
// (one rule for `_id`, for `createdBy` and for names no schema declares, a dotted path judged by
// its head), the members read only on the caller's own documents, and the row restriction of
// each action. Roads take the view, never (registry, ctx), so that no road asks a question of its
// own that could get another answer.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "permission/context.hpp"
#include "rbac/decide.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

namespace quillet::access {

class Access;

using Ctx = std::optional<permission::Context>;
using rbac::WriteAction;

// The refusal of a read the caller has no right to.
inline constexpr std::string_view kNoAccess = "ERR_PERMISSION:无访问权限";
std::unexpected<std::string> no_access();

// How far a caller reads one member of a model.
enum class Reach : unsigned char {
    None,  // on no document
    Own,   // on the documents it created only: a "creator" entry admits it, nothing stronger
    All,   // on every document
};

// The documents a road tests a member on (a condition's entry, a sort key): those the caller's
// reads show (a read's own rows); the caller's own alone (a write confined to them); or any
// stored document of the model, the ones its reads never show included (a write's condition and
// sort, where the write reaches further than the caller reads).
enum class Rows : unsigned char { Shown, Own, Any };

// Whether documents of the model may carry the creator stamp, and SQL tables over it the column:
// a rule of the model or of one of its members names "creator", or an `ownerOnly` grant of the
// policy covers it (the callers such grants limit are stamped). An archive twin keeps its model's
// documents, stamp included.
bool carries_creator_stamp(const schema::registry::Registry& registry,
                           const schema::Schema& schema);

// One model as one caller sees it.
class ModelAccess {
  public:
    // `access` is the request's view this model belongs to: a relation is judged with its model.
    ModelAccess(const Access& access, const schema::Schema& schema);

    const schema::Schema& schema() const { return *schema_; }

    // ---- The model ------------------------------------------------------------------------------

    // The static read rule, then the RBAC read action: "ERR_PERMISSION:无访问权限" or the RBAC
    // refusal.
    Status read_right() const;
    bool may_read() const { return read_right().has_value(); }
    // The static write rule (a deny-write role first), then the RBAC action. A static refusal
    // gives `denial`, the road's own text.
    Status write_right(WriteAction action, std::string_view denial) const;
    // The right to create documents: the static write rule with its "creator" entry admitting the
    // caller, who becomes the document's creator, then the RBAC insert action. A caller admitted
    // only as the creator must have a userId to become one: without it the document would belong
    // to nobody its rules admit.
    Status insert_right(std::string_view denial) const;
    // The RBAC verdict alone, for an action text ("read", "insert", "update", "remove").
    Status rbac_action(std::string_view action) const;

    // ---- Reading members ------------------------------------------------------------------------

    // How far the caller reads the member a path starts with (its text before the first "."):
    // `_id` on every document; a field, relation or computed column by its rules and, for fields
    // and columns, the RBAC read-field set; any other name (`createdBy` where it is not a field, a
    // key the host stored) on every document unless a field set limits the caller, which must
    // then list it; a relation only where the caller may read its model too; an aggregate column
    // over a field of the related documents only where the caller reads that field on some of
    // them (its value is made of nothing else), whether a rule or a field set hides it. No
    // context, the internal one and exempt roles read everything.
    Reach reach(std::string_view path) const;
    // The same on the documents `rows` names. On the caller's own alone, a member read there
    // (through "creator" too) is read everywhere the road looks. On any stored document, one the
    // model's read right admits only on the caller's own documents (its "creator" entry, or
    // `ownerOnly` read grants) is read on those alone, whatever its own rules; where the caller
    // may not read the model, it reads nothing of it. `_id` is read everywhere whatever the rows:
    // any caller may name it.
    Reach reach(std::string_view path, Rows rows) const;
    bool reads(std::string_view path, Rows rows = Rows::Shown) const {
        return reach(path, rows) != Reach::None;
    }
    // Read only on the caller's own documents.
    bool creator_only(std::string_view path, Rows rows = Rows::Shown) const {
        return reach(path, rows) == Reach::Own;
    }
    // The right to read a relation's documents, with the message of a refusal:
    // "ERR_PERMISSION:无访问权限" where the relation's own rule refuses the caller, else the read
    // right of its model (an unregistered model is the road's to report).
    Status relation_right(std::string_view name) const;
    // The right to read what the aggregate computed column `column` aggregates: its relation (the
    // relation's own rule, then its model's read right) and the field of the related documents it
    // names. Anything else, and a relation or model no schema declares (the road's to report),
    // passes; without a context nothing is judged.
    Status aggregate_source_right(std::string_view column) const;
    // The same for a path that starts with a declared field, and for a declared relation.
    bool field_creator_only(std::string_view path) const;
    bool relation_creator_only(std::string_view name) const;
    // Whether an RBAC field set limits what the caller reads of the model.
    bool field_set() const { return decision_ && decision_->read_fields.has_value(); }
    // Whether the caller sees every declared field on every document and no field set hides the
    // names no schema declares: nothing in a document is hidden from it.
    bool reads_every_field() const { return reads_every_field_; }
    // The same on the documents `rows` names (as `reach` judges them).
    bool reads_every_field(Rows rows) const;
    // Whether some member is read only on the caller's own documents: the trim then needs each
    // document's creator stamp.
    bool judges_by_creator() const { return judges_by_creator_; }
    // The same on the documents `rows` names.
    bool judges_by_creator(Rows rows) const;

    // ---- One document ---------------------------------------------------------------------------

    // Whether the caller created `doc` (its string `createdBy` is the caller's non-empty userId).
    bool own(const Json& doc) const;
    // Whether the caller reads the top-level key `key` of `doc`.
    bool reads_on(const Json& doc, std::string_view key) const;
    // The expression a projection tests each document with to tell the caller's own from the
    // rest, as `own` does: {"$eq": ["$createdBy", {"$literal": userId}]}; none without a userId
    // (no document is then the caller's).
    std::optional<Json> own_expression() const;
    // Whether the caller's read of the model would return `doc` at all: the read right, the owner
    // condition and the RBAC read row condition, tested on the document's top-level values as
    // the database's equality tests them (bson::same_value).
    bool shows(const Json& doc) const;

    // ---- Rows -----------------------------------------------------------------------------------

    // Whether every row the caller reads of the model is its own: the owner condition applies.
    bool rows_own() const { return rows_own_; }
    // The owner condition for this caller: {"createdBy": userId}, or the never-matching condition
    // for a caller without one. Only with a context.
    Json owner_condition() const;
    // The RBAC row condition of an action text ("read", "update", "remove"); none when no grant
    // restricts it.
    const std::optional<Json>& row_condition(std::string_view action) const;
    // The condition with the owner condition and the RBAC read row condition joined; an absent
    // condition stays absent when neither applies.
    std::optional<Json> merge_read(std::optional<Json> condition) const;

    // ---- Writing documents ----------------------------------------------------------------------

    // How the model's write rule admits the caller, before any document is known.
    enum class WriteRule : unsigned char {
        DeniedRole,   // a deny-write role: refused before anything else, internal callers too
        Denied,       // refused by the rule (an explicitly empty write list among them)
        ByRole,       // admitted whatever the document (no context, internal, exempt, a role)
        CreatorOnly,  // admitted only by the rule's "creator" entry: on its own documents
    };
    WriteRule write_rule() const { return writes_().rule; }
    // Whether the write rule admits the caller on `doc`, a document a probe found.
    bool write_rule_admits(const Json& doc) const;
    // Whether the caller's RBAC grants for the write action admit `doc`, judged as a stored
    // document (the RBAC refusal otherwise).
    Status grants_admit(WriteAction action, const Json& doc) const;
    // What a probe must fetch for the grants of an action besides `_id` and `createdBy`: the keys
    // their conditions test.
    std::vector<std::string> probe_fields(std::string_view action) const;

    // ---- Writing members ------------------------------------------------------------------------

    // Whether the caller may give the member a path starts with a value: `_id`, a declared field
    // it may write (the field's own write rule, else the model's write verdict, narrowed by the
    // RBAC write-field set); never a name no schema declares (an insert drops it), `createdBy`
    // included (the planner stamps it). Without a context everything.
    bool writes(std::string_view path) const;
    // The write data trimmed to what the caller may write, as an insert keeps it.
    Json filter_writable(Json data) const;
    // The fields the caller may write only through the "creator" entry of their own write rule:
    // on the documents it created and on no other.
    const NameSet& creator_gated_fields() const { return writes_().creator_gated_fields; }
    // Whether the caller's only write right on the model is the "creator" entry of its write rule.
    bool creator_only_writer() const { return write_rule() == WriteRule::CreatorOnly; }
    // The `createdBy` a document the caller creates takes: its userId where a rule or an owner
    // condition may look for the document's creator (a rule of the model or of a member names
    // "creator", or a grant limits the caller to its own documents of the model), whichever rule
    // or grant admitted the write. None without a userId.
    std::optional<std::string> new_document_creator() const;

    // ---- What an update does to the documents it reaches ----------------------------------------

    // Whether every document a write of the action reaches is the caller's own: its only write
    // right is the "creator" entry (such writes are confined to its documents), or every grant of
    // the action is `ownerOnly`.
    bool writes_only_own(WriteAction action) const;
    // Whether every document a write's condition is tested on is the caller's own: the documents
    // the write reaches, and those its probe looks among (the ones the caller reads, for one it
    // did not create). Otherwise a condition testing a member the caller reads only on its own
    // documents is confined to them: a write is not limited to the rows the caller reads, so
    // those rows say nothing of the rows a write tests.
    bool write_tests_only_own(WriteAction action) const;
    // The documents a write of the action tests its condition on (write_tests_only_own), and
    // those it reaches, which an update's sort orders (writes_only_own): the caller's own alone,
    // or any.
    Rows tested_rows(WriteAction action) const {
        return write_tests_only_own(action) ? Rows::Own : Rows::Any;
    }
    Rows reached_rows(WriteAction action) const {
        return writes_only_own(action) ? Rows::Own : Rows::Any;
    }
    // Whether the caller reads the member a path starts with on every document its updates
    // reach: everywhere, or only on its own documents where its updates reach no others. An
    // operator that moves a value (`$rename`) reads it there and writes it under a name the
    // caller may read.
    bool reads_where_updating(std::string_view path) const;
    // Whether an update leaves each document it changes inside the caller's update rows (the RBAC
    // row condition of "update"), as a row-level write check does: a field that condition names
    // may only be given, by `$set`, a value that keeps the document within some grant's rows (one
    // the database's equality finds equal, bson::same_value: 1.0 for 1)
    // (`$unset`, `$inc`, `$rename` and the other operators make a value the condition cannot
    // be checked against, and are refused on such a field). "$setOnInsert" writes only the
    // document an upsert creates, which the insert grants judge. Refused with the RBAC message
    // of "update", naming the field.
    Status keeps_update_rows(const Json& update) const;

  private:
    struct Writes {
        bool static_write = true;
        WriteRule rule = WriteRule::ByRole;
        std::optional<NameSet> writable_fields;
        NameSet creator_gated_fields;
        bool grants_own_only = false;
        std::optional<Json> row_update;
        std::optional<Json> row_remove;
    };
    const Writes& writes_() const;
    // The caller's grants of an action on the model, matched against the policy once per request.
    const std::vector<const rbac::Grant*>& grants_of(std::string_view action) const;
    // Whether grants restrict the action to the caller's own documents alone: each is `ownerOnly`.
    bool grants_only_own(std::string_view action) const;
    // Whether the caller reads only its own documents of the model: the owner condition, or
    // `ownerOnly` read grants.
    bool reads_only_own() const { return rows_own_ || grants_only_own("read"); }

    // Whether the caller may read the model of a relation it reads by the relation's own rule;
    // asked the first time the relation is (its model's rights are then worked out, as its
    // documents need them). An unregistered model is the roads' own error to report.
    bool reads_model(const schema::RelationDef& relation) const;
    // Whether the caller reads, on some related document, the field an aggregate column
    // aggregates (true for a column over a relation alone, and where the road reports the
    // definition); asked the first time the column is.
    bool reads_aggregated_field(const schema::ComputeDef& column) const;

    const Access* access_;
    const schema::registry::Registry* registry_;
    const Ctx* ctx_;
    const schema::Schema* schema_;
    bool open_ = true;  // no context, internal, exempt: nothing is judged
    std::optional<rbac::ModelDecision> decision_;
    Status read_right_;
    // The members the caller does not read on every document, by name (a field over a relation
    // over a computed column); every other declared member it reads everywhere.
    std::map<std::string, Reach, std::less<>> judged_;
    std::map<std::string, Reach, std::less<>> relations_;  // relations alone, as judged_
    // The answers of reads_model so far, by relation.
    mutable std::vector<std::pair<const schema::RelationDef*, bool>> relation_reads_;
    // The answers of reads_aggregated_field so far, by column.
    mutable std::vector<std::pair<const schema::ComputeDef*, bool>> aggregate_reads_;
    bool reads_every_field_ = true;
    // No field set and no field hidden on every document: on its own documents the caller reads
    // every field.
    bool reads_every_own_field_ = true;
    bool judges_by_creator_ = false;
    bool rows_own_ = false;
    std::optional<Json> row_read_;
    mutable std::optional<Writes> writes_cache_;
    mutable std::map<std::string, std::vector<const rbac::Grant*>, std::less<>> grants_;
};

// The rights of one caller over the registry, for one request.
class Access {
  public:
    Access(const schema::registry::Registry& registry, Ctx ctx);
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;

    const schema::registry::Registry& registry() const { return *registry_; }
    const Ctx& ctx() const { return ctx_; }
    // A caller whose rights are judged: a context that is not internal. The host's own calls (no
    // context, the system context) run its stages and expressions as written.
    bool limited() const { return ctx_ && !ctx_->internal; }

    // `createdBy` is the planner's stamp, never the caller's: only the internal context (the
    // host's own migrations and repairs) writes it.
    bool writes_creator() const { return ctx_ && ctx_->internal; }

    // The model's rights, worked out once per request.
    const ModelAccess& of(const schema::Schema& schema) const;
    // The registered model of that name ("Schema 未注册: …" otherwise) with its rights.
    Result<const ModelAccess*> of(std::string_view model) const;
    // The registered model of that name, nullptr for an unknown name: the registry's answer,
    // kept for the rest of the request (a road asks for the same few models many times).
    const schema::Schema* find(std::string_view model) const;
    // The same, "Schema 未注册: …" for an unknown name.
    Result<const schema::Schema*> get(std::string_view model) const;

  private:
    const schema::registry::Registry* registry_;
    Ctx ctx_;
    // Few models per request: short lists searched by schema and by name.
    mutable std::vector<std::unique_ptr<ModelAccess>> models_;
    mutable std::vector<const schema::Schema*> found_;
};

}  // namespace quillet::access
