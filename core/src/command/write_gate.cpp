#include "command/write_gate.hpp"

#include <algorithm>

#include "command/cmd.hpp"
#include "command/read_plan.hpp"
#include "command/read_rights.hpp"
#include "permission/evaluate.hpp"
#include "permission/fields.hpp"
#include "permission/owner.hpp"
#include "rbac/row.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quillet::command::write {

namespace {

using permission::CreatorCheck;

Json probe_projection(const schema::registry::Registry& registry, const schema::Schema& schema,
                      const std::optional<permission::Context>& ctx, std::string_view action) {
    Json projection = {{"_id", 1u}, {"createdBy", 1u}};
    for (const auto& field : rbac::probe_condition_fields(registry, schema, ctx, action)) {
        projection[field] = 1u;
    }
    return projection;
}

// The probe looks among the documents the caller may see (its read restrictions and its row
// restriction for the action) for one that matches the condition and that it did not create. So
// other callers' hidden documents never change the answer, and the answer is the same whichever
// matching document the database would come to first.
Json probe_filter(const schema::registry::Registry& registry, const schema::Schema& schema,
                  const permission::Context& ctx, const Json& condition, std::string_view action) {
    Json parts = Json::array({condition});
    if (auto read = query::merge_read_restrictions(registry, schema, ctx, std::nullopt);
        read && types::is_truthy(*read)) {
        parts.push_back(std::move(*read));
    }
    // The RBAC read and action restrictions are often one condition: it is tested once.
    if (auto row = rbac::row_condition(registry, schema, ctx, action);
        row && std::find(parts.begin(), parts.end(), *row) == parts.end()) {
        parts.push_back(std::move(*row));
    }
    parts.push_back(Json{{"$nor", Json::array({permission::owner_condition(ctx)})}});
    return Json{{"$and", std::move(parts)}};
}

WriteCheck rbac_on_doc(const schema::registry::Registry& registry, const schema::Schema& schema,
                       const std::optional<permission::Context>& ctx, WriteAction action,
                       const Json& doc) {
    if (auto st = rbac::ensure_write_on_doc(registry, schema, ctx, action, doc); !st) {
        return WriteCheck::denied(st.error());
    }
    return WriteCheck::allowed();
}

bool plain_key(const std::string& key) {
    return !key.empty() && key.front() != '$' && key.find('.') == std::string::npos;
}

bool is_operator_condition(const Json& value) {
    return value.is_object() && !value.empty() && value.begin().key().starts_with('$');
}

// The values an entry of a filter gives a new document: a plain value, or the operand of `$eq`
// and the one item of a one-item `$in` or `$all`, which the database reads as the same equality
// (beside other operators too: it reads each as a condition of its own); none for any other
// operator.
std::vector<const Json*> seeded_values(const Json& value) {
    if (!is_operator_condition(value)) return {&value};
    std::vector<const Json*> out;
    for (const auto& [op, operand] : value.items()) {
        if (op == "$eq") {
            out.push_back(&operand);
        } else if ((op == "$in" || op == "$all") && operand.is_array() && operand.size() == 1) {
            out.push_back(&operand.front());
        }
    }
    return out;
}

// `conflicting` collects the keys given two different values: the database refuses to choose
// one for the new document, so such a key gives it none.
void collect_equalities(const Json& filter, Json& out, NameSet& conflicting, std::size_t depth) {
    if (!filter.is_object() || depth >= kMaxDepth) return;
    for (const auto& [key, value] : filter.items()) {
        if (key == "$and" && value.is_array()) {
            for (const Json& member : value)
                collect_equalities(member, out, conflicting, depth + 2);
            continue;
        }
        if (!plain_key(key)) continue;
        for (const Json* seeded : seeded_values(value)) {
            if (auto it = out.find(key); it != out.end() && *it != *seeded) {
                conflicting.insert(key);
                continue;
            }
            out[key] = *seeded;
        }
    }
}

// The roots of the fields a filter gives a value to in the document an upsert creates: plain
// equalities, `$eq` and one-item `$in` and `$all`, at the top, inside `$and`, and in the branches
// of `$or` (a database may read a branch as the key of the row it inserts). Dotted paths count by
// their root.
void collect_seeded_roots(const Json& filter, NameSet& roots, std::size_t depth) {
    if (!filter.is_object() || depth >= kMaxDepth) return;
    for (const auto& [key, value] : filter.items()) {
        if (key == "$and" || key == "$or") {
            if (!value.is_array()) continue;
            for (const Json& member : value) collect_seeded_roots(member, roots, depth + 2);
            continue;
        }
        if (key.empty() || key.front() == '$' || seeded_values(value).empty()) continue;
        roots.insert(std::string(permission::path_root(key)));
    }
}

}  // namespace

// A field the caller's condition gives a value reaches the new document as if the caller had
// written it there: the condition may name only `_id` and fields the caller may write, by the
// fields' rules and its RBAC write fields (which govern undeclared fields too: a grant listing
// what its holder writes admits nothing else). `createdBy` is judged by the creator's own check.
Status ensure_upsert_condition(const schema::registry::Registry& registry,
                               const schema::Schema& schema,
                               const std::optional<permission::Context>& ctx,
                               const Json& condition) {
    if (!ctx) return {};  // an insert without a context writes what it is given
    NameSet roots;
    collect_seeded_roots(condition, roots, 0);
    roots.erase("_id");
    roots.erase("createdBy");
    if (roots.empty()) return {};
    Json declared = Json::object();
    for (const auto& root : roots) {
        if (schema.field(root)) declared[root] = true;
    }
    const Json by_rules = rbac::filter_writable_data_overlay(registry, schema, ctx, declared);
    const auto by_grants = rbac::overlay_writable_fields(registry, schema.name, ctx, roots);
    for (const auto& root : roots) {  // sorted: the field named does not depend on key order
        const bool refused = (declared.contains(root) && !by_rules.contains(root)) ||
                             (by_grants && !by_grants->contains(root));
        if (refused) {
            return fail("ERR_PERMISSION:upsert 的条件为字段 \"" + root +
                        "\" 给出了值：未匹配时新建的文档会写入它，而调用方无权写入该字段");
        }
    }
    return {};
}

Status ensure_insert_doc(const schema::registry::Registry& registry, const schema::Schema& schema,
                         const std::optional<permission::Context>& ctx, const Json& doc) {
    // A new document is judged as a stored one would be: the caller may create only what its
    // insert grants would let it write.
    return rbac::ensure_write_on_doc(registry, schema, ctx, WriteAction::Insert, doc);
}

Json upsert_insert_doc(const Json& filter, const Json& update) {
    Json doc = Json::object();
    NameSet conflicting;
    collect_equalities(filter, doc, conflicting, 0);
    for (const auto& key : conflicting) doc.erase(key);
    if (!update.is_object()) return doc;
    for (const char* op : {"$set", "$setOnInsert"}) {
        auto it = update.find(op);
        if (it == update.end() || !it->is_object()) continue;
        for (const auto& [key, value] : it->items()) {
            if (plain_key(key)) doc[key] = value;
        }
    }
    // Every other operator leaves a value the plan cannot know ($inc of a seeded number, a
    // $rename onto a field): the field counts as absent, so a condition on it is not taken as met.
    // A `$rename` moves what is known of its source.
    for (const auto& [op, operand] : update.items()) {
        if (op == "$set" || op == "$setOnInsert" || !operand.is_object()) continue;
        for (const auto& [path, value] : operand.items()) {
            const std::string root(permission::path_root(path));
            if (op == "$rename" && value.is_string()) {
                const auto& target = value.get_ref<const std::string&>();
                auto source = doc.find(path);
                if (plain_key(path) && plain_key(target) && source != doc.end()) {
                    Json moved = std::move(*source);
                    doc.erase(path);
                    doc[target] = std::move(moved);
                    continue;
                }
                doc.erase(std::string(permission::path_root(target)));
            }
            doc.erase(root);
        }
    }
    return doc;
}

namespace {

// Whether `filter` gives a new document a `createdBy` other than the caller's own: a plain
// equality, `$eq` or a one-item `$in` or `$all` on a `createdBy` path, at the top, inside `$and`,
// or in a branch of `$or` (a database may read a branch as the key of the row it inserts).
bool seeds_foreign_creator(const Json& filter, const std::optional<std::string>& user_id,
                           std::size_t depth) {
    if (!filter.is_object() || depth >= kMaxDepth) return false;
    for (const auto& [key, value] : filter.items()) {
        if (key == "$and" || key == "$or") {
            if (!value.is_array()) continue;
            for (const Json& member : value) {
                if (seeds_foreign_creator(member, user_id, depth + 2)) return true;
            }
            continue;
        }
        if (permission::path_root(key) != "createdBy") continue;
        for (const Json* seeded : seeded_values(value)) {
            const bool own = key == "createdBy" && user_id && !user_id->empty() &&
                             seeded->is_string() &&
                             seeded->get_ref<const std::string&>() == *user_id;
            if (!own) return true;
        }
    }
    return false;
}

}  // namespace

Status ensure_upsert_insert(const schema::registry::Registry& registry,
                            const schema::Schema& schema,
                            const std::optional<permission::Context>& ctx,
                            const Json& condition, const Json& filter, const Json& update) {
    if (!may_write_creator(ctx) &&
        seeds_foreign_creator(filter, ctx ? ctx->user_id : std::nullopt, 0)) {
        return fail(
            "ERR_PERMISSION:upsert 的条件指定了他人的 createdBy：新建文档的创建者只能是调用方本人"
            "（createdBy 由规划器写入）");
    }
    if (auto st = ensure_upsert_condition(registry, schema, ctx, condition); !st) return st;
    // The document an upsert creates is its caller's through the creator stamp or the filter's
    // owner condition, which a caller without a userId has neither of: an `ownerOnly` grant does
    // not admit it (the database would otherwise insert a document owned by nobody).
    Json doc = upsert_insert_doc(filter, update);
    if (auto st = ensure_insert_doc(registry, schema, ctx, doc); !st) return st;
    // An update grant the caller cannot meet (`ownerOnly` without a userId) puts the impossible
    // key into the filter, and the database would copy it into the document it inserts.
    if (doc.is_object() && doc.contains(permission::kImpossibleKey)) {
        return fail(rbac::doc_denied_message(schema.name, "update"));
    }
    return {};
}

std::string relation_predicate_refused(std::string_view method) {
    return std::string(method) +
           " 的条件含关系谓词：单文档写入不支持按关联记录筛选（请先查出目标文档的 _id，再按 _id "
           "写入）";
}

Status context_gate(const schema::registry::Registry& registry,
                    const std::optional<permission::Context>& ctx) {
    if (ctx) return {};
    if (registry.require_context) {
        return fail(
            "ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 "
            "{\"internal\": true}）");
    }
    if (registry.profile.is_text2query())
        return fail("ERR_TEXT2QUERY:text2query 档必须携带用户上下文");
    return {};
}

ProbeState probe_state(std::optional<bool> found, std::optional<Json> doc) {
    if (!found) return ProbeState::not_probed();
    if (!*found || !doc) return ProbeState::not_found();
    return ProbeState::found(std::move(*doc));
}

WriteCheck check_write_perm(const schema::registry::Registry& registry,
                            const schema::Schema& schema,
                            const std::optional<permission::Context>& ctx, const Json& condition,
                            std::string_view denial, const ProbeState& probe, WriteAction action) {
    if (!ctx) return WriteCheck::allowed();
    const auto& rules = registry.role_rules;
    if (permission::has_any(*ctx, rules.deny_write_roles)) {
        return WriteCheck::denied(std::string(denial));
    }
    if (auto st = rbac::ensure_write(registry, schema, ctx, action); !st) {
        return WriteCheck::denied(st.error());
    }
    const std::string_view action_text = rbac::action_text(action);
    const bool rbac_restricted =
        rbac::row_condition(registry, schema, ctx, action_text).has_value();

    if (schema.write && schema.write->empty() && !ctx->internal &&
        !permission::has_any(*ctx, rules.exempt_roles)) {
        return WriteCheck::denied(std::string(denial));
    }
    if (permission::evaluate(rules, ctx, schema.write, {CreatorCheck::Fail})) {
        // The RBAC row condition confines the write itself to the rows the caller may change:
        // no stored document can refuse it, so none is probed.
        if (rbac_restricted && !types::is_truthy(condition)) {
            return WriteCheck::denied(std::string(denial));
        }
        return WriteCheck::allowed();
    }

    // Only the "creator" entry can still admit the caller, and only for documents it created:
    // refused when the condition matches one it did not create.
    if (!permission::lists_creator(schema.write)) return WriteCheck::denied(std::string(denial));
    if (!types::is_truthy(condition)) return WriteCheck::denied(std::string(denial));
    switch (probe.kind) {
        case ProbeState::NotProbed:
            return WriteCheck::needs_probe(probe_command(registry, schema, ctx, condition, action));
        case ProbeState::NotFound:
            // Every matching document it may see is its own; the write is confined to those.
            return WriteCheck::allowed();
        case ProbeState::Found:
            break;
    }
    if (!permission::evaluate(rules, ctx, schema.write, CreatorCheck::match_doc(probe.doc))) {
        return WriteCheck::denied(std::string(denial));
    }
    if (!rbac_restricted) return WriteCheck::allowed();
    return rbac_on_doc(registry, schema, ctx, action, probe.doc);
}

NameSet creator_gated_fields(const schema::registry::Registry& registry,
                             const schema::Schema& schema,
                             const std::optional<permission::Context>& ctx) {
    NameSet out;
    if (!ctx || ctx->internal) return out;
    const auto& rules = registry.role_rules;
    for (const auto& [name, def] : schema.fields) {
        if (!def.write || !permission::lists_creator(def.write)) continue;
        if (permission::evaluate(rules, ctx, def.write, {CreatorCheck::Fail})) continue;
        if (permission::evaluate(rules, ctx, def.write, {CreatorCheck::Pass})) out.insert(name);
    }
    return out;
}

namespace {

bool gated(const NameSet& fields, std::string_view path) {
    return fields.contains(std::string(permission::path_root(path)));
}

bool gated_entry(const NameSet& fields, std::string_view op, const std::string& path,
                 const Json& value) {
    if (gated(fields, path)) return true;
    return op == "$rename" && value.is_string() &&
           gated(fields, value.get_ref<const std::string&>());
}

}  // namespace

bool update_touches(const Json& update, const NameSet& fields) {
    if (fields.empty() || !update.is_object()) return false;
    for (const auto& [key, operand] : update.items()) {
        if (key == "$setOnInsert" || !operand.is_object()) continue;
        for (const auto& [path, value] : operand.items()) {
            if (gated_entry(fields, key, path, value)) return true;
        }
    }
    return false;
}

Json strip_update_fields(Json& update, const NameSet& fields) {
    Json removed = Json::object();
    if (fields.empty() || !update.is_object()) return removed;
    for (auto& [key, operand] : update.items()) {
        if (key == "$setOnInsert" || !operand.is_object()) continue;
        Json kept = Json::object();
        for (auto& [path, value] : operand.items()) {
            if (!gated_entry(fields, key, path, value)) {
                kept[path] = std::move(value);
            } else if (key == "$set") {
                removed[path] = std::move(value);
            }
        }
        operand = std::move(kept);
    }
    return removed;
}

void gate_upsert_update(const schema::registry::Registry& registry, const schema::Schema& schema,
                        const std::optional<permission::Context>& ctx, Json& update) {
    if (is_creator_only(registry, schema, ctx)) return;  // its filter holds its own documents
    const NameSet fields = creator_gated_fields(registry, schema, ctx);
    if (!update_touches(update, fields)) return;
    Json moved = strip_update_fields(update, fields);
    auto on_insert = update.find("$setOnInsert");
    if (on_insert == update.end() || !on_insert->is_object() ||
        !permission::created_by(*ctx, *on_insert)) {
        return;
    }
    for (auto& [path, value] : moved.items()) (*on_insert)[path] = std::move(value);
}

Json probe_command(const schema::registry::Registry& registry, const schema::Schema& schema,
                   const std::optional<permission::Context>& ctx, const Json& condition,
                   WriteAction action) {
    const std::string_view text = rbac::action_text(action);
    const Json filter = ctx ? probe_filter(registry, schema, *ctx, condition, text) : condition;
    return cmd::cmd_find_one(schema, filter, probe_projection(registry, schema, ctx, text));
}

bool may_write_creator(const std::optional<permission::Context>& ctx) {
    return ctx && ctx->internal;
}

Json without_creator(const std::optional<permission::Context>& ctx, Json data) {
    if (may_write_creator(ctx) || !data.is_object()) return data;
    data.get_ref<Json::object_t&>().erase_if(
        [](const auto& entry) { return permission::path_root(entry.first) == "createdBy"; });
    return data;
}

std::optional<std::string> new_document_creator(const schema::registry::Registry& registry,
                                                const schema::Schema& schema,
                                                const std::optional<permission::Context>& ctx) {
    if (!ctx || !ctx->user_id) return std::nullopt;
    if (!permission::has_creator_permission(schema) &&
        !rbac::limits_to_own(registry, schema, ctx)) {
        return std::nullopt;
    }
    return *ctx->user_id;
}

void stamp_upsert_creator(const schema::registry::Registry& registry, const schema::Schema& schema,
                          const std::optional<permission::Context>& ctx, Json& update) {
    auto creator = new_document_creator(registry, schema, ctx);
    if (!creator) return;
    Json& on_insert = update["$setOnInsert"];
    if (!on_insert.is_object()) on_insert = Json::object();
    on_insert["createdBy"] = std::move(*creator);
    // The database refuses one field under both operators, and the creator of a new document is
    // the caller, not what its data claims.
    if (auto it = update.find("$set"); it != update.end() && it->is_object()) {
        it->erase("createdBy");
    }
}

bool is_creator_only(const schema::registry::Registry& registry, const schema::Schema& schema,
                     const std::optional<permission::Context>& ctx) {
    if (!ctx || ctx->internal) return false;
    const auto& rules = registry.role_rules;
    if (permission::has_any(*ctx, rules.exempt_roles) ||
        permission::has_any(*ctx, rules.deny_write_roles)) {
        return false;
    }
    return permission::lists_creator(schema.write) &&
           !permission::has_listed_role(*ctx, schema.write);
}

Status ensure_insert_right(const schema::registry::Registry& registry, const schema::Schema& schema,
                           const std::optional<permission::Context>& ctx) {
    if (!permission::can_write_schema(registry.role_rules, schema, ctx)) {
        return fail(std::string(kWriteDenied));
    }
    return rbac::ensure_write(registry, schema, ctx, WriteAction::Insert);
}

Result<Json> restrict_update(const schema::registry::Registry& registry,
                             const schema::Schema& schema,
                             const std::optional<permission::Context>& ctx, Json filter,
                             std::string_view denial) {
    if (is_creator_only(registry, schema, ctx)) {
        if (!ctx->user_id || ctx->user_id->empty()) return fail(std::string(denial));
        Json owner = {{"createdBy", *ctx->user_id}};
        filter = types::is_truthy(filter) ? Json{{"$and", Json::array({std::move(filter), owner})}}
                                          : std::move(owner);
    }
    // Without a row condition the filter stays exactly as given ({} is not turned into null).
    if (!rbac::row_condition(registry, schema, ctx, "update")) return filter;
    auto merged = rbac::merge_row_condition(registry, schema, ctx, "update", filter);
    return merged ? std::move(*merged) : Json(nullptr);
}

Json restrict_remove(const schema::registry::Registry& registry, const schema::Schema& schema,
                     const std::optional<permission::Context>& ctx, Json condition) {
    if (is_creator_only(registry, schema, ctx)) {
        condition = {
            {"$and", Json::array({std::move(condition), permission::owner_condition(*ctx)})}};
    }
    if (auto row = rbac::row_condition(registry, schema, ctx, "remove")) {
        condition = {{"$and", Json::array({std::move(condition), std::move(*row)})}};
    }
    return condition;
}

Result<ConditionedTarget> conditioned_target(std::string_view model,
                                             const schema::registry::Registry& registry,
                                             const std::optional<permission::Context>& ctx,
                                             const Json& condition) {
    if (auto st = context_gate(registry, ctx); !st) return fail(st.error());
    auto found = registry.get(model);
    if (!found) return fail(found.error());
    if (auto st = types::validate_condition(condition); !st) return fail(st.error());
    if (auto st =
            types::validate_condition_shape(**found, condition, registry.profile.is_text2query());
        !st) {
        return fail(st.error());
    }
    // The rows a write reaches and the answer it gives (a count, a refusal, the document it
    // returns) tell what the condition tested: a caller names only what it may read, as in reads.
    if (auto st = query::check_condition_names(registry, **found, ctx, condition); !st) {
        return fail(st.error());
    }
    return ConditionedTarget{*found, query::own_condition(registry, **found, ctx, condition)};
}

}  // namespace quillet::command::write
