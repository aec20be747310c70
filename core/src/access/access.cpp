/*
 * Works out what one caller may read and write on each model and answers the questions a request
 * asks about it. Access holds the caller's context and keeps one ModelAccess per schema; that
 * object settles the read side in its constructor and the write side on first need in writes_().
 * The answers combine the schema's role rules, the RBAC decision and row conditions. Questions
 * about relations and aggregates go back through Access to the related model's ModelAccess. The
 * caches are filled from const methods without a lock, so one Access must not be used by two
 * threads at once.
 */
#include "access/access.hpp"

#include <algorithm>

#include "bson.hpp"
#include "permission/evaluate.hpp"
#include "permission/fields.hpp"
#include "permission/owner.hpp"
#include "rbac/row.hpp"
#include "types.hpp"

namespace quillet::access {

namespace {

using permission::CreatorCheck;
using schema::Schema;
using schema::registry::Registry;

// The live model an archive twin keeps the documents of; the schema itself otherwise.
const Schema& live_model(const Registry& registry, const Schema& schema) {
    constexpr std::string_view kTwin = schema::registry::kArchiveSuffix;
    // Both the flag and the suffix are required: an archive with another name, or a plain model
    // whose name happens to end that way, stands for itself.
    if (!schema.is_archive || !schema.name.ends_with(kTwin)) return schema;
    const Schema* model =
        registry.find(std::string_view(schema.name).substr(0, schema.name.size() - kTwin.size()));
    // If the model is not registered, or is itself an archive, the schema passed in is returned,
    // so the caller needs no null test.
    return model && !model->is_archive ? *model : schema;
}

}  // namespace

std::unexpected<std::string> no_access() { return fail(std::string(kNoAccess)); }

// Rules and grants may be written on the twin or on its live model, so both are asked. One creator
// rule or one owner-only grant on either is enough.
bool carries_creator_stamp(const Registry& registry, const Schema& schema) {
    const Schema& model = live_model(registry, schema);
    if (permission::has_creator_permission(schema) || permission::has_creator_permission(model)) {
        return true;
    }
    return registry.rbac && (rbac::names_owner_only(*registry.rbac, schema.name) ||
                             rbac::names_owner_only(*registry.rbac, model.name));
}

// Only pointers are kept, so the Access, its context and the schema must outlive this object.
// Nothing in the constructor asks for another model's access, so models that relate to each other
// can't build one another without end.
ModelAccess::ModelAccess(const Access& access, const Schema& schema)
    : access_(&access), registry_(&access.registry()), ctx_(&access.ctx()), schema_(&schema) {
    const Registry& registry = *registry_;
    const Ctx& ctx = *ctx_;
    const auto& rules = registry.role_rules;
    // `open_` lifts the rules on single members. Whether the model itself may be read is still
    // judged just below for a caller with a context.
    open_ = !ctx || ctx->internal || permission::has_any(*ctx, rules.exempt_roles);
    decision_ = rbac::decide_for(registry, schema.name, ctx);

    // The schema's role rule is asked before RBAC, so a caller refused by both gets the general
    // message and not the one naming the action.
    if (ctx && !permission::can_read_schema(rules, schema, ctx)) {
        read_right_ = no_access();
    } else if (decision_ && !decision_->allows("read")) {
        read_right_ = fail(rbac::action_denied_message(schema.name, "read"));
    }

    // Each member's reach, from its read rule (a "creator" entry admitting on the caller's own
    // documents only) and, for fields and columns, the RBAC read-field set.
    const std::optional<NameSet>* limit = decision_ ? &decision_->read_fields : nullptr;
    // For a read rule of "editor" and "creator", an editor passes with the creator check failing
    // and gets All; another user passes only with it succeeding and gets Own. A member without a
    // rule starts from All and can then be cut by the field set.
    const auto reach_of = [&](const schema::RoleList& read, const std::string& name,
                              bool limited_by_set) {
        if (open_) return Reach::All;
        // A rule that admits the caller without its "creator" entry admits it with the entry
        // too: the second question is asked only of a caller the first one refuses.
        const bool by_role = !read || permission::evaluate(rules, ctx, read, {CreatorCheck::Fail});
        if (!by_role && !permission::evaluate(rules, ctx, read, {CreatorCheck::Pass})) {
            return Reach::None;
        }
        // The field set narrows what the rule gave: an unlisted name becomes None even when a role
        // admits the caller. An unset optional means no limit, unlike a set that is present but
        // empty.
        if (limited_by_set && limit && *limit && !(*limit)->contains(name)) return Reach::None;
        return by_role ? Reach::All : Reach::Own;
    };
    // Only the members the caller does not read everywhere are kept: most have no rule. A field
    // wins over a relation of the same name, and both over a computed column.
    reads_every_field_ = !field_set();
    // Under a field set both flags start false, even if every declared field is listed, since
    // reach() also refuses names no schema declares and the set leaves out.
    reads_every_own_field_ = reads_every_field_;
    const auto keep = [&](std::map<std::string, Reach, std::less<>>& into, const std::string& name,
                          Reach reach) {
        if (reach == Reach::All) return;
        into.emplace(name, reach);
        judges_by_creator_ = judges_by_creator_ || reach == Reach::Own;
    };
    // The reach first: a member read everywhere needs no test of the names that shadow it.
    for (const auto& [name, def] : schema.computes) {
        const Reach reach = reach_of(def.read, name, true);
        if (reach == Reach::All || schema.field(name) || schema.relation(name)) continue;
        keep(judged_, name, reach);
    }
    for (const auto& [name, def] : schema.relations) {
        const Reach reach = reach_of(def.read, name, false);
        if (reach == Reach::All) continue;
        // The relation's own reach is recorded even when a field shadows its name, because
        // relation_right() and relation_creator_only() ask about the relation. `judged_` is looked
        // up by path, where the field wins.
        relations_.emplace(name, reach);
        if (!schema.field(name)) keep(judged_, name, reach);
    }
    for (const auto& [name, def] : schema.fields) {
        const Reach reach = reach_of(def.read, name, true);
        // The two flags differ on Own: such a field clears the first and leaves the second, as the
        // caller does read it on documents it created.
        if (reach != Reach::All) reads_every_field_ = false;
        if (reach == Reach::None) reads_every_own_field_ = false;
        keep(judged_, name, reach);
    }
    rows_own_ = permission::should_inject_owner_condition(rules, schema, ctx);
    if (decision_) row_read_ = rbac::row_condition(registry, schema, ctx, "read");
}

// What a write asks, worked out the first time one does: most requests only read.
const ModelAccess::Writes& ModelAccess::writes_() const {
    if (writes_cache_) return *writes_cache_;
    // `w` already sits in the cache while it is being filled, so nothing below may call writes_()
    // or a method that does.
    Writes& w = writes_cache_.emplace();
    const auto& rules = registry_->role_rules;
    const auto& ctx = *ctx_;
    const Schema& schema = *schema_;
    w.static_write = permission::can_write_schema(rules, schema, ctx);
    if (ctx) {
        const std::optional<NameSet>* limit = decision_ ? &decision_->write_fields : nullptr;
        // The set exists only under a context. Left unset it means no limit, which
        // filter_writable() relies on; an empty set would strip every field.
        w.writable_fields.emplace();
        for (const auto& [name, def] : schema.fields) {
            // A field's own write rule replaces the schema's result and does not add to it, so a
            // field can be writable where the schema's rule refuses, and the other way round.
            const bool ok = def.write ? permission::evaluate(rules, ctx, def.write, {})
                                      : w.static_write;
            // "_id" is exempt from the RBAC write-field set but still has to pass the rule before
            // it.
            const bool listed = name == "_id" || !limit || !*limit || (*limit)->contains(name);
            if (ok && listed) w.writable_fields->insert(name);
        }
        // The first match decides, so the order matters: a deny role outranks the roles that would
        // admit. With a write rule of "editor" and "creator", an editor becomes ByRole and any
        // other plain user CreatorOnly.
        if (permission::has_any(*ctx, rules.deny_write_roles)) {
            w.rule = WriteRule::DeniedRole;
        } else if (schema.write && schema.write->empty() && !ctx->internal &&
                   !permission::has_any(*ctx, rules.exempt_roles)) {
            w.rule = WriteRule::Denied;
        } else if (permission::evaluate(rules, ctx, schema.write, {CreatorCheck::Fail})) {
            w.rule = WriteRule::ByRole;
        } else if (permission::lists_creator(schema.write)) {
            w.rule = WriteRule::CreatorOnly;
        } else {
            w.rule = WriteRule::Denied;
        }
    }
    // Collects the fields whose write rule admits this caller on its own documents and not
    // otherwise. A field a role already opens is skipped, so it needs no check of the document's
    // creator.
    if (ctx && !ctx->internal) {
        for (const auto& [name, def] : schema.fields) {
            if (!def.write || !permission::lists_creator(def.write)) continue;
            if (permission::evaluate(rules, ctx, def.write, {CreatorCheck::Fail})) continue;
            if (permission::evaluate(rules, ctx, def.write, {CreatorCheck::Pass})) {
                w.creator_gated_fields.insert(name);
            }
        }
    }
    // Without an RBAC decision both row conditions stay unset, and row_condition() then reports no
    // restriction.
    if (decision_) {
        w.grants_own_only = rbac::limits_to_own(*registry_, schema, ctx);
        w.row_update = rbac::row_condition(*registry_, schema, ctx, "update");
        w.row_remove = rbac::row_condition(*registry_, schema, ctx, "remove");
    }
    return w;
}

Status ModelAccess::read_right() const { return read_right_; }

// No decision means RBAC sets no limit here, so the action passes.
Status ModelAccess::rbac_action(std::string_view action) const {
    if (!decision_ || decision_->allows(action)) return {};
    return fail(rbac::action_denied_message(schema_->name, action));
}

// The schema rule is asked first and answers with the caller's own wording; RBAC then answers with
// its message for the action.
Status ModelAccess::write_right(WriteAction action, std::string_view denial) const {
    if (!writes_().static_write) return fail(std::string(denial));
    return rbac_action(rbac::action_text(action));
}

Status ModelAccess::insert_right(std::string_view denial) const {
    if (auto st = write_right(WriteAction::Insert, denial); !st) return st;
    const auto& ctx = *ctx_;
    // A creator-only writer needs a user id: without one the new document could not be marked as
    // its own, and its right to write rests on that mark.
    if (creator_only_writer() && (!ctx->user_id || ctx->user_id->empty())) {
        return fail(std::string(denial));
    }
    return {};
}

// Judges the rule against a real document, so a "creator" entry is settled by who created it,
// where write_right() looks at the caller alone.
bool ModelAccess::write_rule_admits(const Json& doc) const {
    return permission::evaluate(registry_->role_rules, *ctx_, schema_->write,
                                CreatorCheck::match_doc(doc));
}

// Dereferences the RBAC tables and the context, so callers first check that a decision or a row
// condition exists. The list is kept per action, which lets shows() test many documents for one
// lookup.
const std::vector<const rbac::Grant*>& ModelAccess::grants_of(std::string_view action) const {
    if (auto it = grants_.find(action); it != grants_.end()) return it->second;
    const std::string_view model = rbac::grants_model(*registry_, schema_->name, *ctx_);
    return grants_
        .emplace(std::string(action),
                 rbac::applicable_grants(*registry_->rbac, **ctx_, model, action))
        .first->second;
}

// Two refusals are possible, each with its own message: the action is not granted at all, or no
// grant of it covers this document.
Status ModelAccess::grants_admit(WriteAction action, const Json& doc) const {
    if (!decision_) return {};
    const std::string_view text = rbac::action_text(action);
    if (auto st = rbac_action(text); !st) return st;
    if (rbac::grants_admit_doc(grants_of(text), **ctx_, doc)) return {};
    return fail(rbac::doc_denied_message(schema_->name, text));
}

std::vector<std::string> ModelAccess::probe_fields(std::string_view action) const {
    if (!decision_) return {};
    return rbac::probe_condition_fields(*registry_, *schema_, *ctx_, action);
}

// Judges a path by its root, so "address.city" gets the reach of "address". A member missing from
// `judged_` is readable everywhere, unless one of the later tests on field set, related model or
// aggregate source refuses it.
Reach ModelAccess::reach(std::string_view path) const {
    if (open_) return Reach::All;
    const std::string_view head = permission::path_root(path);
    // "_id" is answered before the field set is consulted, so a set that leaves it out does not
    // hide it.
    if (head == "_id") return Reach::All;
    Reach out = Reach::All;
    if (auto it = judged_.find(head); it != judged_.end()) {
        out = it->second;
    } else if (field_set() && !decision_->read_fields->contains(std::string(head)) &&
               !schema_->field(head) && !schema_->relation(head) && !schema_->compute(head)) {
        // A name no schema declares: a field set lists what the caller reads, such names included.
        return Reach::None;
    }
    // A relation's documents are its model's: a caller that may not read the model reads none of
    // them, whatever the relation's own rule says. A field of the relation's name is no relation,
    // and both shadow a computed column.
    if (out != Reach::None && !schema_->field(head)) {
        if (const auto* relation = schema_->relation(head)) {
            if (!reads_model(*relation)) return Reach::None;
        } else if (const auto* column = schema_->compute(head);
                   column && !reads_aggregated_field(*column)) {
            return Reach::None;
        }
    }
    return out;
}

// Adjusts a member's reach to what is known about the rows. Shown leaves it as it is; the other
// two also require the right to read the model, except for "_id".
Reach ModelAccess::reach(std::string_view path, Rows rows) const {
    const Reach member = reach(path);
    if (rows == Rows::Shown || open_ || member == Reach::None) return member;
    if (permission::path_root(path) == "_id") return Reach::All;
    if (!read_right_) return Reach::None;
    // With Rows::Own the documents are known to be the caller's, so a reach of Own is as good as
    // All. With Rows::Any nothing is known, so a reach of All shrinks to Own when the caller reads
    // only its own rows.
    if (rows == Rows::Own) return Reach::All;
    return reads_only_own() ? Reach::Own : member;
}

// Rows::Own uses the looser flag, because fields limited to the creator are readable on the
// caller's own rows. The flags cover declared fields, not relations or computed columns.
bool ModelAccess::reads_every_field(Rows rows) const {
    switch (rows) {
        case Rows::Shown:
            return reads_every_field_;
        case Rows::Own:
            return open_ || (read_right_ && reads_every_own_field_);
        case Rows::Any:
            return open_ || (read_right_ && reads_every_field_ && !reads_only_own());
    }
    return false;
}

// Tells whether the creator of each document must be looked at. On Rows::Own that is already
// settled; on Rows::Any the row limit alone can require it, even if no member has a creator rule.
bool ModelAccess::judges_by_creator(Rows rows) const {
    switch (rows) {
        case Rows::Shown:
            return judges_by_creator_;
        case Rows::Own:
            return false;
        case Rows::Any:
            return judges_by_creator_ || (!open_ && read_right_ && reads_only_own());
    }
    return false;
}

// Follows an aggregate column to the field it reads. For {"$sum": "orders.total"} the relation is
// "orders" and the field "total", judged by the access of the related model. Columns computed by a
// function, or without a string path, count as readable.
bool ModelAccess::reads_aggregated_field(const schema::ComputeDef& column) const {
    if (column.fn || column.async_fn || !column.agg || !column.agg->is_object() ||
        column.agg->empty() || !column.agg->begin().value().is_string()) {
        return true;
    }
    // Answers are kept by the column's address, so the definition must stay in place while this
    // object lives.
    for (const auto& [asked, readable] : aggregate_reads_) {
        if (asked == &column) return readable;
    }
    const std::string_view path = column.agg->begin().value().get_ref<const std::string&>();
    const std::size_t dot = path.find('.');
    // Without a dot, find gives npos and substr takes the whole text, so "orders" alone is a
    // relation name. No field is judged then and the column stays readable here;
    // aggregate_source_right() asks about the model itself.
    const auto* relation = schema_->relation(path.substr(0, dot));
    const Schema* model = relation ? access_->find(relation->target) : nullptr;
    bool readable = true;
    if (model && dot != std::string_view::npos) {
        const std::string_view field = path.substr(dot + 1);
        const std::string_view head = permission::path_root(field);
        // A computed column of the related model is not followed: two models' columns could
        // aggregate each other.
        if (model->field(head) || !model->compute(head)) {
            readable = access_->of(*model).reach(field) != Reach::None;
        }
    }
    aggregate_reads_.emplace_back(&column, readable);
    return readable;
}

bool ModelAccess::reads_model(const schema::RelationDef& relation) const {
    for (const auto& [asked, readable] : relation_reads_) {
        if (asked == &relation) return readable;
    }
    const Schema* model = access_->find(relation.target);
    // A target that is not registered has no rule to refuse the caller, so it counts as readable.
    // The related model's access is built at this point, on first need.
    const bool readable = !model || access_->of(*model).may_read();
    relation_reads_.emplace_back(&relation, readable);
    return readable;
}

// The relation's own rule is asked first, then the right to read its model, whose own error is
// passed on. A field of the same name ends the check with success, since the name then means the
// field.
Status ModelAccess::relation_right(std::string_view name) const {
    if (auto own = relations_.find(name); own != relations_.end() && own->second == Reach::None) {
        return no_access();
    }
    const auto* relation = open_ ? nullptr : schema_->relation(name);
    const Schema* model = relation ? access_->find(relation->target) : nullptr;
    if (!model || schema_->field(name)) return {};
    return access_->of(*model).read_right();
}

Status ModelAccess::aggregate_source_right(std::string_view column) const {
    if (!*ctx_) return {};
    const auto* compute = schema_->compute(column);
    if (!compute || compute->fn || compute->async_fn || !compute->agg ||
        !compute->agg->is_object() || compute->agg->empty()) {
        return {};
    }
    const Json& path = compute->agg->begin().value();
    if (!path.is_string()) return {};
    const std::string_view text = path.get_ref<const std::string&>();
    const std::size_t dot = text.find('.');
    const std::string_view rel = text.substr(0, dot);
    const auto* def = schema_->relation(rel);
    const schema::Schema* target = def ? access_->find(def->target) : nullptr;
    if (!target) return {};
    // Three rights are asked in turn: the relation, the aggregated field, then the related model.
    // The last is not redundant, because relation_right() skips the model for an open caller or
    // when a field shadows the relation's name.
    if (auto st = relation_right(rel); !st) return st;
    const ModelAccess& related = access_->of(*target);
    if (dot != std::string_view::npos && !related.reads(text.substr(dot + 1))) return no_access();
    return related.read_right();
}

bool ModelAccess::field_creator_only(std::string_view path) const {
    return schema_->field(permission::path_root(path)) && reach(path) == Reach::Own;
}

bool ModelAccess::relation_creator_only(std::string_view name) const {
    auto it = relations_.find(name);
    return it != relations_.end() && it->second == Reach::Own;
}

// Without a context no document counts as the caller's own, so a null context is never
// dereferenced.
bool ModelAccess::own(const Json& doc) const {
    return *ctx_ && permission::created_by(**ctx_, doc);
}

std::optional<Json> ModelAccess::own_expression() const {
    if (!*ctx_ || !(*ctx_)->user_id || (*ctx_)->user_id->empty()) return std::nullopt;
    // $literal keeps a user id that begins with "$" from being read as a field path by the
    // aggregation expression.
    return Json{{"$eq", Json::array({"$createdBy", Json{{"$literal", *(*ctx_)->user_id}}})}};
}

// Settles a reach of Own with the document in hand: the member is shown if the caller created it.
bool ModelAccess::reads_on(const Json& doc, std::string_view key) const {
    switch (reach(key)) {
        case Reach::All:
            return true;
        case Reach::Own:
            return own(doc);
        case Reach::None:
            return false;
    }
    return false;
}

// Applies to one loaded document the limits merge_read() puts into a query: the right to read, the
// owner limit, then the row grants. All must pass, and an unset row condition means grants do not
// restrict rows.
bool ModelAccess::shows(const Json& doc) const {
    if (!read_right_) return false;
    if (rows_own_ && !own(doc)) return false;
    if (!row_read_) return true;
    return rbac::grants_admit_doc(grants_of("read"), **ctx_, doc);
}

Json ModelAccess::owner_condition() const { return permission::owner_condition(**ctx_); }

// Only "update" and "remove" cause the write side to be worked out; other action names get the
// read condition.
const std::optional<Json>& ModelAccess::row_condition(std::string_view action) const {
    if (action == "update") return writes_().row_update;
    if (action == "remove") return writes_().row_remove;
    return row_read_;
}

// Narrows a query to the rows the caller may read. With an owner limit and a row condition,
// {"status": "open"} becomes an "$and" of two members: the "$and" of the status and owner tests,
// and the row condition.
std::optional<Json> ModelAccess::merge_read(std::optional<Json> condition) const {
    if (rows_own_) {
        Json owner = owner_condition();
        // An absent or falsy condition gives way to the owner condition alone, which avoids an
        // "$and" with an empty member.
        if (!condition || !types::is_truthy(*condition)) {
            condition = std::move(owner);
        } else {
            condition = Json{{"$and", Json::array({std::move(*condition), std::move(owner)})}};
        }
    }
    const bool no_condition =
        !condition || condition->is_null() || (condition->is_object() && condition->empty());
    if (no_condition) return row_read_;
    if (!row_read_) return condition;
    // The caller's condition is moved, but the row condition is copied because later calls use it
    // again.
    return Json{{"$and", Json::array({std::move(*condition), *row_read_})}};
}

bool ModelAccess::writes(std::string_view path) const {
    if (!*ctx_) return true;
    const std::string_view head = permission::path_root(path);
    if (head == "_id") return true;
    return schema_->field(head) && writes_().writable_fields->contains(std::string(head));
}

Json ModelAccess::filter_writable(Json data) const {
    // Unset means there is no context and so no limit: the data goes through whole.
    const auto& writable = writes_().writable_fields;
    if (!writable) return data;
    return permission::keep_writable_keys(data, *writable);
}

// Returns the id to stamp on a new document, or nothing when no rule or grant would look at it.
// The rules are asked before writes_(), so the write side is not worked out when a rule already
// names the creator.
std::optional<std::string> ModelAccess::new_document_creator() const {
    const auto& ctx = *ctx_;
    if (!ctx || !ctx->user_id) return std::nullopt;
    // A rule names the creator, or a grant of the caller's looks for its own documents.
    if (!permission::has_creator_permission(live_model(*registry_, *schema_)) &&
        !permission::has_creator_permission(*schema_) && !writes_().grants_own_only) {
        return std::nullopt;
    }
    return *ctx->user_id;
}

bool ModelAccess::grants_only_own(std::string_view action) const {
    // A row condition is there only when every grant of the action is restricted.
    if (!row_condition(action)) return false;
    const auto& grants = grants_of(action);
    // all_of is true for an empty list, so without the emptiness test a caller with no grants
    // would count as limited to its own documents.
    return !grants.empty() &&
           std::all_of(grants.begin(), grants.end(), [](const auto* g) { return g->owner_only; });
}

// Either source is enough: the schema's rule admits the caller as creator only, or each of its
// grants for the action is limited to its own documents.
bool ModelAccess::writes_only_own(WriteAction action) const {
    return creator_only_writer() || grants_only_own(rbac::action_text(action));
}

bool ModelAccess::write_tests_only_own(WriteAction action) const {
    // `ownerOnly` grants confine the write and its probe alike (the probe looks for a document
    // the caller did not create among its own: it finds none). A creator-only writer's probe looks
    // among the documents the caller reads, which are its own only where the owner condition
    // limits its reads.
    return grants_only_own(rbac::action_text(action)) || (creator_only_writer() && rows_own_);
}

bool ModelAccess::reads_where_updating(std::string_view path) const {
    switch (reach(path)) {
        case Reach::All:
            return true;
        case Reach::Own:
            // A member readable on own documents only may be used here if the update can touch no
            // others.
            return writes_only_own(WriteAction::Update);
        case Reach::None:
            return false;
    }
    return false;
}

namespace {

// One grant's rows as the equalities they test, by path: its condition, its owner part, or both
// under "$and".
using Equalities = std::vector<std::pair<std::string, const Json*>>;

// Flattens nested "$and" lists: {"$and": [{"dept": "a"}, {"createdBy": "u1"}]} gives two pairs,
// "dept" and "createdBy". The pairs point into the restriction, which must outlive them.
void collect_row_equalities(const Json& restriction, Equalities& out) {
    if (!restriction.is_object()) return;
    for (const auto& [key, value] : restriction.items()) {
        if (key == "$and" && value.is_array()) {
            for (const Json& member : value) collect_row_equalities(member, out);
            continue;
        }
        out.emplace_back(key, &value);
    }
}

// The restrictions of a row condition: the members of its "$or" when several grants restrict the
// caller, the one restriction otherwise.
std::vector<Equalities> row_branches(const Json& row) {
    std::vector<Equalities> out;
    // "$or" is split into branches only when it is the sole key; beside other keys it would be one
    // more test and not a list of alternatives.
    const auto any = row.is_object() && row.size() == 1 ? row.find("$or") : row.end();
    if (any != row.end() && any->is_array()) {
        for (const Json& member : *any) collect_row_equalities(member, out.emplace_back());
    } else {
        collect_row_equalities(row, out.emplace_back());
    }
    return out;
}

std::string leaves_rows_message(std::string_view model, std::string_view field) {
    return rbac::doc_denied_message(model, "update") + "：改写字段 [" + std::string(field) +
           "] 会让文档移出该范围（只能用 $set 设为条件允许的值）";
}

}  // namespace

// Refuses an update that could move a document out of the rows the caller may update. If the rows
// test dept = "a", setting dept to "a" passes, setting it to "b" fails, and a change to an
// untested field passes.
Status ModelAccess::keeps_update_rows(const Json& update) const {
    const auto& row = writes_().row_update;
    if (!row || !update.is_object()) return {};
    // The branches point into the cached row condition and the later map points into `update`;
    // both outlive this call's use of them.
    const std::vector<Equalities> branches = row_branches(*row);
    NameSet named;  // the roots of the paths the rows test
    NameSet tested;  // the paths themselves
    for (const auto& branch : branches) {
        for (const auto& [path, value] : branch) {
            named.insert(std::string(permission::path_root(path)));
            tested.insert(path);
        }
    }
    // What the update does to the fields the rows test: a literal `$set` by path, any other
    // change by root.
    std::map<std::string, const Json*, std::less<>> literal;
    NameSet touched;
    NameSet reshaped;
    for (const auto& [op, operand] : update.items()) {
        // $setOnInsert leaves existing documents alone, so it can't move one out of the rows.
        if (op == "$setOnInsert" || !operand.is_object()) continue;
        for (const auto& [path, value] : operand.items()) {
            std::vector<std::string_view> roots = {permission::path_root(path)};
            if (op == "$rename" && value.is_string()) {
                // $rename changes two places, the path it names and the path in its value, so both
                // roots are checked.
                roots.push_back(permission::path_root(value.get_ref<const std::string&>()));
            }
            for (std::string_view root : roots) {
                if (!named.contains(std::string(root))) continue;
                touched.insert(std::string(root));
                // With rows testing "org.id", a $set of exactly "org.id" has a known result. A
                // $set of "org" or "org.name" shares the root but not the path, and lands in
                // `reshaped` like $inc or $unset would.
                if (op == "$set" && tested.contains(path)) {
                    literal.emplace(path, &value);
                } else {
                    reshaped.insert(std::string(root));
                }
            }
        }
    }
    if (touched.empty()) return {};
    // The outcome of these changes can't be compared with the tested values, so one of them is
    // enough to refuse, even if another field is set to an allowed value.
    if (!reshaped.empty()) return fail(leaves_rows_message(schema_->name, *reshaped.begin()));
    const auto holds = [&](const std::pair<std::string, const Json*>& test) {
        auto it = literal.find(test.first);
        return it != literal.end() && bson::same_value(*it->second, *test.second);
    };
    // A grant whose every test the update fills: each changed document lands in its rows.
    for (const auto& branch : branches) {
        // With grants for dept "a" and dept "b", setting dept to "b" fills the second grant, so it
        // does not matter which of them admitted the document before.
        if (std::all_of(branch.begin(), branch.end(), holds)) return {};
    }
    // Else each grant keeps the documents it admits: a field it tests that the update changes
    // takes the value it asks for.
    for (const auto& branch : branches) {
        for (const auto& test : branch) {
            const std::string root(permission::path_root(test.first));
            // It is not known which grant admitted a document, so all are checked. If two grants
            // both test dept = "a" but name different creators, setting dept to "a" fills neither
            // yet breaks neither, and passes.
            if (touched.contains(root) && !holds(test)) {
                return fail(leaves_rows_message(schema_->name, root));
            }
        }
    }
    return {};
}

Access::Access(const Registry& registry, Ctx ctx) : registry_(&registry), ctx_(std::move(ctx)) {}

const ModelAccess& Access::of(const Schema& schema) const {
    for (const auto& model : models_) {
        // Schemas are matched by address, not by name, so callers must pass the registry's own
        // object to share one ModelAccess.
        if (&model->schema() == &schema) return *model;
    }
    // Each ModelAccess has its own allocation, so references handed out earlier stay valid when
    // the vector grows.
    models_.push_back(std::make_unique<ModelAccess>(*this, schema));
    return *models_.back();
}

Result<const ModelAccess*> Access::of(std::string_view model) const {
    auto found = get(model);
    if (!found) return fail(std::move(found.error()));
    return &of(**found);
}

// find() answers known names from the cache; a miss goes to the registry's get(), whose result
// carries the error to the caller.
Result<const Schema*> Access::get(std::string_view model) const {
    if (const Schema* found = find(model)) return found;
    return registry_->get(model);
}

const Schema* Access::find(std::string_view model) const {
    for (const Schema* schema : found_) {
        if (schema->name == model) return schema;
    }
    const Schema* schema = registry_->find(model);
    // Only hits are remembered; an unknown name is looked up in the registry again each time.
    if (schema) found_.push_back(schema);
    return schema;
}

}  // namespace quillet::access
