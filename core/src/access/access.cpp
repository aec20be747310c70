#include "access/access.hpp"

#include <algorithm>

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
    if (!schema.is_archive || !schema.name.ends_with(kTwin)) return schema;
    const Schema* model =
        registry.find(std::string_view(schema.name).substr(0, schema.name.size() - kTwin.size()));
    return model && !model->is_archive ? *model : schema;
}

}  // namespace

std::unexpected<std::string> no_access() { return fail(std::string(kNoAccess)); }

bool carries_creator_stamp(const Registry& registry, const Schema& schema) {
    const Schema& model = live_model(registry, schema);
    if (permission::has_creator_permission(schema) || permission::has_creator_permission(model)) {
        return true;
    }
    return registry.rbac && (rbac::names_owner_only(*registry.rbac, schema.name) ||
                             rbac::names_owner_only(*registry.rbac, model.name));
}

ModelAccess::ModelAccess(const Registry& registry, const Ctx& ctx, const Schema& schema)
    : registry_(&registry), ctx_(&ctx), schema_(&schema) {
    const auto& rules = registry.role_rules;
    open_ = !ctx || ctx->internal || permission::has_any(*ctx, rules.exempt_roles);
    decision_ = rbac::decide_for(registry, schema.name, ctx);

    if (ctx && !permission::can_read_schema(rules, schema, ctx)) {
        read_right_ = no_access();
    } else if (decision_ && !decision_->allows("read")) {
        read_right_ = fail(rbac::action_denied_message(schema.name, "read"));
    }
    static_write_ = permission::can_write_schema(rules, schema, ctx);

    // Each member's reach, from its read rule (a "creator" entry admitting on the caller's own
    // documents only) and, for fields and columns, the RBAC read-field set.
    const std::optional<NameSet>* limit = decision_ ? &decision_->read_fields : nullptr;
    const auto reach_of = [&](const schema::RoleList& read, const std::string& name,
                              bool limited_by_set) {
        if (open_) return Reach::All;
        if (read && !permission::evaluate(rules, ctx, read, {CreatorCheck::Pass})) {
            return Reach::None;
        }
        if (limited_by_set && limit && *limit && !(*limit)->contains(name)) return Reach::None;
        if (read && !permission::evaluate(rules, ctx, read, {CreatorCheck::Fail})) {
            return Reach::Own;
        }
        return Reach::All;
    };
    // A field wins over a relation of the same name, and both over a computed column.
    for (const auto& [name, def] : schema.computes) members_[name] = reach_of(def.read, name, true);
    for (const auto& [name, def] : schema.relations) {
        relations_[name] = members_[name] = reach_of(def.read, name, false);
    }
    for (const auto& [name, def] : schema.fields) members_[name] = reach_of(def.read, name, true);

    if (ctx) {
        readable_fields_.emplace();
        readable_relations_.emplace();
        readable_computes_.emplace();
        for (const auto& [name, def] : schema.fields) {
            // The RBAC set narrows the static one, keeping a declared `_id`.
            if (name == "_id" ? !def.read || permission::evaluate(rules, ctx, def.read, {})
                              : reach(name) != Reach::None) {
                readable_fields_->insert(name);
            }
        }
        for (const auto& [name, def] : schema.relations) {
            if (!def.read || permission::evaluate(rules, ctx, def.read, {})) {
                readable_relations_->insert(name);
            }
        }
        for (const auto& [name, def] : schema.computes) {
            if (reach_of(def.read, name, true) != Reach::None) readable_computes_->insert(name);
        }
    }
    reads_every_field_ = !field_set();
    for (const auto& [name, reach] : members_) {
        judges_by_creator_ = judges_by_creator_ || reach == Reach::Own;
        if (schema.field(name) && reach != Reach::All) reads_every_field_ = false;
    }
    rows_own_ = permission::should_inject_owner_condition(rules, schema, ctx);

    if (ctx) {
        const std::optional<NameSet>* write_limit = decision_ ? &decision_->write_fields : nullptr;
        writable_fields_.emplace();
        for (const auto& [name, def] : schema.fields) {
            const bool ok =
                def.write ? permission::evaluate(rules, ctx, def.write, {}) : static_write_;
            const bool listed =
                name == "_id" || !write_limit || !*write_limit || (*write_limit)->contains(name);
            if (ok && listed) writable_fields_->insert(name);
        }
    }
    if (ctx && !ctx->internal) {
        for (const auto& [name, def] : schema.fields) {
            if (!def.write || !permission::lists_creator(def.write)) continue;
            if (permission::evaluate(rules, ctx, def.write, {CreatorCheck::Fail})) continue;
            if (permission::evaluate(rules, ctx, def.write, {CreatorCheck::Pass})) {
                creator_gated_fields_.insert(name);
            }
        }
    }
    if (ctx) {
        if (permission::has_any(*ctx, rules.deny_write_roles)) {
            write_rule_ = WriteRule::DeniedRole;
        } else if (schema.write && schema.write->empty() && !ctx->internal &&
                   !permission::has_any(*ctx, rules.exempt_roles)) {
            write_rule_ = WriteRule::Denied;
        } else if (permission::evaluate(rules, ctx, schema.write, {CreatorCheck::Fail})) {
            write_rule_ = WriteRule::ByRole;
        } else if (permission::lists_creator(schema.write)) {
            write_rule_ = WriteRule::CreatorOnly;
        } else {
            write_rule_ = WriteRule::Denied;
        }
    }
    if (decision_) {
        grants_own_only_ = rbac::limits_to_own(registry, schema, ctx);
        row_read_ = rbac::row_condition(registry, schema, ctx, "read");
        row_update_ = rbac::row_condition(registry, schema, ctx, "update");
        row_remove_ = rbac::row_condition(registry, schema, ctx, "remove");
    }
}

Status ModelAccess::read_right() const { return read_right_; }

Status ModelAccess::rbac_action(std::string_view action) const {
    if (!decision_ || decision_->allows(action)) return {};
    return fail(rbac::action_denied_message(schema_->name, action));
}

Status ModelAccess::write_right(WriteAction action, std::string_view denial) const {
    if (!static_write_) return fail(std::string(denial));
    return rbac_action(rbac::action_text(action));
}

Status ModelAccess::insert_right(std::string_view denial) const {
    if (auto st = write_right(WriteAction::Insert, denial); !st) return st;
    const auto& ctx = *ctx_;
    if (creator_only_writer() && (!ctx->user_id || ctx->user_id->empty())) {
        return fail(std::string(denial));
    }
    return {};
}

bool ModelAccess::write_rule_admits(const Json& doc) const {
    return permission::evaluate(registry_->role_rules, *ctx_, schema_->write,
                                CreatorCheck::match_doc(doc));
}

Status ModelAccess::grants_admit(WriteAction action, const Json& doc) const {
    if (!decision_) return {};
    return rbac::ensure_write_on_doc(*registry_, *schema_, *ctx_, action, doc);
}

std::vector<std::string> ModelAccess::probe_fields(std::string_view action) const {
    if (!decision_) return {};
    return rbac::probe_condition_fields(*registry_, *schema_, *ctx_, action);
}

Reach ModelAccess::reach(std::string_view path) const {
    if (open_) return Reach::All;
    const std::string_view head = permission::path_root(path);
    if (head == "_id") return Reach::All;
    if (auto it = members_.find(head); it != members_.end()) return it->second;
    // A name no schema declares: a field set lists what the caller reads, such names included.
    if (field_set() && !decision_->read_fields->contains(std::string(head))) return Reach::None;
    return Reach::All;
}

bool ModelAccess::field_creator_only(std::string_view path) const {
    return schema_->field(permission::path_root(path)) && reach(path) == Reach::Own;
}

bool ModelAccess::relation_creator_only(std::string_view name) const {
    auto it = relations_.find(name);
    return it != relations_.end() && it->second == Reach::Own;
}

bool ModelAccess::own(const Json& doc) const {
    return *ctx_ && permission::created_by(**ctx_, doc);
}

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

bool ModelAccess::shows(const Json& doc) const {
    if (!read_right_) return false;
    if (rows_own_ && !own(doc)) return false;
    if (!row_read_) return true;
    return rbac::ensure_on_doc(*registry_, *schema_, *ctx_, "read", doc).has_value();
}

Json ModelAccess::owner_condition() const { return permission::owner_condition(**ctx_); }

const std::optional<Json>& ModelAccess::row_condition(std::string_view action) const {
    if (action == "update") return row_update_;
    if (action == "remove") return row_remove_;
    return row_read_;
}

std::optional<Json> ModelAccess::merge_read(const std::optional<Json>& condition) const {
    std::optional<Json> owned = condition;
    if (rows_own_) {
        Json owner = owner_condition();
        if (!condition || !types::is_truthy(*condition)) {
            owned = std::move(owner);
        } else {
            owned = Json{{"$and", Json::array({*condition, std::move(owner)})}};
        }
    }
    const bool no_condition = !owned || owned->is_null() || (owned->is_object() && owned->empty());
    if (no_condition) return row_read_;
    if (!row_read_) return owned;
    return Json{{"$and", Json::array({std::move(*owned), *row_read_})}};
}

bool ModelAccess::writes(std::string_view path) const {
    if (!*ctx_) return true;
    const std::string_view head = permission::path_root(path);
    if (head == "_id") return true;
    return schema_->field(head) && writable_fields_->contains(std::string(head));
}

Json ModelAccess::filter_writable(Json data) const {
    if (!writable_fields_) return data;
    return permission::keep_writable_keys(data, *writable_fields_);
}

std::optional<std::string> ModelAccess::new_document_creator() const {
    const auto& ctx = *ctx_;
    if (!ctx || !ctx->user_id) return std::nullopt;
    // A rule names the creator, or a grant of the caller's looks for its own documents.
    if (!permission::has_creator_permission(live_model(*registry_, *schema_)) &&
        !permission::has_creator_permission(*schema_) && !grants_own_only_) {
        return std::nullopt;
    }
    return *ctx->user_id;
}

Access::Access(const Registry& registry, Ctx ctx) : registry_(&registry), ctx_(std::move(ctx)) {}

const ModelAccess& Access::of(const Schema& schema) const {
    for (const auto& model : models_) {
        if (&model->schema() == &schema) return *model;
    }
    models_.push_back(std::make_unique<ModelAccess>(*registry_, ctx_, schema));
    return *models_.back();
}

Result<const ModelAccess*> Access::of(std::string_view model) const {
    auto found = registry_->get(model);
    if (!found) return fail(std::move(found.error()));
    return &of(**found);
}

}  // namespace quillet::access
