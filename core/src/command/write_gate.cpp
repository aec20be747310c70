#include "command/write_gate.hpp"

#include <algorithm>
#include <map>

#include "bson.hpp"
#include "command/cmd.hpp"
#include "command/read_plan.hpp"
#include "command/read_rights.hpp"
#include "permission/fields.hpp"
#include "permission/owner.hpp"
#include "rbac/row.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quillet::command::write {

namespace {

using access::Access;
using access::ModelAccess;

Json probe_projection(const ModelAccess& rights, std::string_view action) {
    Json projection = {{"_id", 1u}, {"createdBy", 1u}};
    for (const auto& field : rights.probe_fields(action)) projection[field] = 1u;
    return projection;
}

// The probe looks among the documents the caller may see (its read restrictions and its row
// restriction for the action) for one that matches the condition and that it did not create. So
// other callers' hidden documents never change the answer, and the answer is the same whichever
// matching document the database would come to first.
Json probe_filter(const ModelAccess& rights, const Json& condition, std::string_view action) {
    Json parts = Json::array({condition});
    if (auto read = rights.merge_read(std::nullopt); read && types::is_truthy(*read)) {
        parts.push_back(std::move(*read));
    }
    // The RBAC read and action restrictions are often one condition: it is tested once.
    const auto& row = rights.row_condition(action);
    const auto repeats_row = [&row](const Json& part) { return bson::same_value(part, *row); };
    if (row && std::none_of(parts.begin(), parts.end(), repeats_row)) {
        parts.push_back(*row);
    }
    parts.push_back(Json{{"$nor", Json::array({rights.owner_condition()})}});
    return Json{{"$and", std::move(parts)}};
}

bool plain_key(const std::string& key) {
    return !key.empty() && key.front() != '$' && key.find('.') == std::string::npos;
}

bool is_operator_condition(const Json& value) {
    return value.is_object() && !value.empty() && value.begin().key().starts_with('$');
}

// The one value a list operand of `$in` or `$all` holds: its only item, or the item an `$in`
// repeats (`{"$in": ["e3", "e3"]}` is the equality `"e3"` to the database, which seeds a new
// document with it; so is `{"$in": [1, 1.0]}`, and `{"$in": [2**53 + 1, 2.0**53]}` holds two).
const Json* single_item(std::string_view op, const Json& operand) {
    if (!operand.is_array() || operand.empty()) return nullptr;
    if (operand.size() == 1) return &operand.front();
    if (op != "$in") return nullptr;
    const Json& first = operand.front();
    for (const Json& item : operand) {
        if (!bson::same_value(item, first)) return nullptr;
    }
    return &first;
}

// The values an entry of a filter gives a new document: a plain value, or the operand of `$eq`
// and the one value of an `$in` or `$all` (single_item), which the database reads as the same
// equality (beside other operators too: it reads each as a condition of its own); none for any
// other operator.
std::vector<const Json*> seeded_values(const Json& value) {
    if (!is_operator_condition(value)) return {&value};
    std::vector<const Json*> out;
    for (const auto& [op, operand] : value.items()) {
        if (op == "$eq") {
            out.push_back(&operand);
        } else if (op == "$in" || op == "$all") {
            if (const Json* one = single_item(op, operand)) out.push_back(one);
        }
    }
    return out;
}

// The members of a filter entry read as a conjunction: those of `$and`, and the one branch of an
// `$or` of one, which the database reads as that branch. None for any other entry.
const Json* conjunction_members(const std::string& key, const Json& value) {
    if (!value.is_array()) return nullptr;
    if (key == "$and" || (key == "$or" && value.size() == 1)) return &value;
    return nullptr;
}

// `conflicting` collects the keys given two different values: the database refuses to choose
// one for the new document, so such a key gives it none.
void collect_equalities(const Json& filter, Json& out, NameSet& conflicting, std::size_t depth) {
    if (!filter.is_object() || depth >= kMaxDepth) return;
    for (const auto& [key, value] : filter.items()) {
        if (const Json* members = conjunction_members(key, value)) {
            for (const Json& member : *members)
                collect_equalities(member, out, conflicting, depth + 2);
            continue;
        }
        if (!plain_key(key)) continue;
        for (const Json* seeded : seeded_values(value)) {
            if (auto it = out.find(key); it != out.end() && !bson::same_value(*it, *seeded)) {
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
// written it there: the condition may name only `_id` and what the caller may write, as an insert
// keeps it (the fields' rules and its RBAC write fields; never a name no schema declares, which an
// insert drops). `createdBy` is judged by the creator's own check.
Status ensure_upsert_condition(const Access& access, const schema::Schema& schema,
                               const Json& condition) {
    if (!access.ctx()) return {};  // an insert without a context writes what it is given
    NameSet roots;
    collect_seeded_roots(condition, roots, 0);
    roots.erase("_id");
    roots.erase("createdBy");
    const ModelAccess& rights = access.of(schema);
    for (const auto& root : roots) {  // sorted: the field named does not depend on key order
        if (rights.writes(root)) continue;
        return fail("ERR_PERMISSION:upsert 的条件为字段 \"" + root +
                    "\" 给出了值：未匹配时新建的文档会写入它，而调用方无权写入该字段");
    }
    return {};
}

Status ensure_insert_doc(const Access& access, const schema::Schema& schema, const Json& doc) {
    // A new document is judged as a stored one would be: the caller may create only what its
    // insert grants would let it write.
    return access.of(schema).grants_admit(WriteAction::Insert, doc);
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

// Whether the never-matching owner condition of a caller without a userId is among the tests.
bool holds_impossible(const Json& filter, std::size_t depth) {
    if (depth >= kMaxDepth) return false;
    if (filter.is_object() && filter.contains(permission::kImpossibleKey)) return true;
    if (!filter.is_object() && !filter.is_array()) return false;
    return std::any_of(filter.begin(), filter.end(),
                       [&](const Json& item) { return holds_impossible(item, depth + 1); });
}

}  // namespace

Status ensure_upsert_insert(const Access& access, const schema::Schema& schema,
                            const Json& condition, const Json& filter, const Json& update) {
    const auto& ctx = access.ctx();
    if (!access.writes_creator() &&
        seeds_foreign_creator(filter, ctx ? ctx->user_id : std::nullopt, 0)) {
        return fail(
            "ERR_PERMISSION:upsert 的条件指定了他人的 createdBy：新建文档的创建者只能是调用方本人"
            "（createdBy 由规划器写入）");
    }
    if (auto st = ensure_upsert_condition(access, schema, condition); !st) return st;
    // The document an upsert creates is its caller's through the creator stamp or the filter's
    // owner condition, which a caller without a userId has neither of: an `ownerOnly` grant does
    // not admit it (the database would otherwise insert a document owned by nobody).
    // Judged as the database runs the filter: where a repeat is dropped, the value kept is the
    // one the new document takes (5 and 5.0 are one equality to the database, not to a grant).
    auto runs = upsert_filter(filter);
    Json doc = upsert_insert_doc(runs ? *runs : filter, update);
    if (auto st = ensure_insert_doc(access, schema, doc); !st) return st;
    // An update grant the caller cannot meet (`ownerOnly` without a userId) puts the impossible
    // key into the filter, and the database would copy it into the document it inserts; so does
    // the owner condition a test of a member such a caller reads only on its own documents is
    // joined to.
    if (doc.is_object() && doc.contains(permission::kImpossibleKey)) {
        const auto& granted = access.of(schema).row_condition("update");
        if (granted && holds_impossible(*granted, 0)) {
            return fail(rbac::doc_denied_message(schema.name, "update"));
        }
        return fail(
            "ERR_PERMISSION:upsert 的条件测试了调用方仅在本人创建的文档上可读的字段，而调用方没有 "
            "userId（不是任何文档的创建者）：该测试在任何文档上都不成立，拒绝规划");
    }
    return {};
}

namespace {

// The value a filter entry fixes its path to, where the entry is that equality and nothing else:
// a plain value, `$eq`, or a one-element `$in` or `$all`, alone.
const Json* pure_equality(const Json& value) {
    if (!is_operator_condition(value)) return &value;
    if (value.size() != 1) return nullptr;
    const auto only = value.begin();
    const std::string& op = only.key();
    const Json& operand = only.value();
    if (op == "$eq") return &operand;
    if (op == "$in" || op == "$all") return single_item(op, operand);
    return nullptr;
}

// The conjunction walked in order (an object's entries, the members of `$and` and of an `$or` of
// one branch), each equality the walk has already met dropped; a path met with two different
// values is the error.
Result<Json> drop_repeated(const Json& filter, std::map<std::string, Json>& fixed,
                           std::size_t depth) {
    if (!filter.is_object() || depth >= kMaxDepth) return filter;
    Json out = Json::object();
    for (const auto& [key, value] : filter.items()) {
        if (const Json* conjunction = conjunction_members(key, value)) {
            Json members = Json::array();
            for (const Json& member : *conjunction) {
                auto kept = drop_repeated(member, fixed, depth + 1);
                if (!kept) return kept;
                if (kept->is_object() && kept->empty()) continue;
                members.push_back(std::move(*kept));
            }
            if (members.empty()) continue;
            if (key == "$and" && members.size() == 1 && filter.size() == 1) {
                // One member left: it is the conjunction itself.
                for (auto& [k, v] : members.front().items()) out[k] = std::move(v);
                continue;
            }
            out[key] = std::move(members);
            continue;
        }
        if (plain_key(key)) {
            if (const Json* fixes = pure_equality(value)) {
                auto seen = fixed.find(key);
                if (seen == fixed.end()) {
                    fixed.emplace(key, *fixes);
                } else if (bson::same_value(seen->second, *fixes)) {
                    continue;
                } else {
                    return fail("upsert 的过滤条件给字段 \"" + key +
                                "\" 两个不同的等值：未匹配时无法新建同时取两者的文档（MongoDB "
                                "拒绝该 upsert），拒绝规划");
                }
                // An `$in` repeating one value is that equality, written so that every store
                // seeds the new document with it (a SQL upsert reads a one-item list, not more).
                if (value.is_object() && value.contains("$in") && value["$in"].size() > 1 &&
                    !fixes->is_object()) {
                    out[key] = *fixes;
                    continue;
                }
            }
        }
        out[key] = value;
    }
    return out;
}

}  // namespace

Result<Json> upsert_filter(const Json& filter) {
    std::map<std::string, Json> fixed;
    return drop_repeated(filter, fixed, 0);
}

std::string relation_predicate_refused(std::string_view method) {
    return std::string(method) +
           " 的条件含关系谓词：单文档写入不支持按关联记录筛选（请先查出目标文档的 _id，再按 _id "
           "写入）";
}

Status context_gate(const Access& access) {
    if (access.ctx()) return {};
    const auto& registry = access.registry();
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

WriteCheck check_write_perm(const Access& access, const schema::Schema& schema,
                            const Json& condition, std::string_view denial, const ProbeState& probe,
                            WriteAction action) {
    if (!access.ctx()) return WriteCheck::allowed();
    const ModelAccess& rights = access.of(schema);
    using Rule = ModelAccess::WriteRule;
    if (rights.write_rule() == Rule::DeniedRole) return WriteCheck::denied(std::string(denial));
    if (auto st = rights.rbac_action(rbac::action_text(action)); !st) {
        return WriteCheck::denied(st.error());
    }
    const std::string_view action_text = rbac::action_text(action);
    const bool rbac_restricted = rights.row_condition(action_text).has_value();

    switch (rights.write_rule()) {
        case Rule::DeniedRole:
        case Rule::Denied:
            return WriteCheck::denied(std::string(denial));
        case Rule::ByRole:
            // The RBAC row condition confines the write itself to the rows the caller may change:
            // no stored document can refuse it, so none is probed.
            if (rbac_restricted && !types::is_truthy(condition)) {
                return WriteCheck::denied(std::string(denial));
            }
            return WriteCheck::allowed();
        case Rule::CreatorOnly:
            break;
    }

    // Only the "creator" entry can still admit the caller, and only for documents it created:
    // refused when the condition matches one it did not create.
    if (!types::is_truthy(condition)) return WriteCheck::denied(std::string(denial));
    switch (probe.kind) {
        case ProbeState::NotProbed:
            return WriteCheck::needs_probe(probe_command(access, schema, condition, action));
        case ProbeState::NotFound:
            // Every matching document it may see is its own; the write is confined to those.
            return WriteCheck::allowed();
        case ProbeState::Found:
            break;
    }
    if (!rights.write_rule_admits(probe.doc)) return WriteCheck::denied(std::string(denial));
    if (!rbac_restricted) return WriteCheck::allowed();
    if (auto st = rights.grants_admit(action, probe.doc); !st) {
        return WriteCheck::denied(st.error());
    }
    return WriteCheck::allowed();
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

void gate_upsert_update(const Access& access, const schema::Schema& schema, Json& update) {
    const ModelAccess& rights = access.of(schema);
    if (rights.creator_only_writer()) return;  // its filter holds its own documents
    const NameSet& fields = rights.creator_gated_fields();
    if (!update_touches(update, fields)) return;
    Json moved = strip_update_fields(update, fields);
    auto on_insert = update.find("$setOnInsert");
    if (on_insert == update.end() || !on_insert->is_object() || !rights.own(*on_insert)) return;
    for (auto& [path, value] : moved.items()) (*on_insert)[path] = std::move(value);
}

Json probe_command(const Access& access, const schema::Schema& schema, const Json& condition,
                   WriteAction action) {
    const std::string_view text = rbac::action_text(action);
    const ModelAccess& rights = access.of(schema);
    const Json filter = access.ctx() ? probe_filter(rights, condition, text) : condition;
    return cmd::cmd_find_one(schema, filter, probe_projection(rights, text));
}

Json without_creator(const Access& access, Json data) {
    if (access.writes_creator() || !data.is_object()) return data;
    data.get_ref<Json::object_t&>().erase_if(
        [](const auto& entry) { return permission::path_root(entry.first) == "createdBy"; });
    return data;
}

void drop_field_changes(Json& update, std::string_view field, std::string_view spared) {
    if (!update.is_object()) return;
    const NameSet fields = {std::string(field)};
    for (auto& [key, operand] : update.items()) {
        if (key == spared || !operand.is_object()) continue;
        operand.get_ref<Json::object_t&>().erase_if(
            [&](const auto& entry) { return gated_entry(fields, key, entry.first, entry.second); });
    }
}

void stamp_field(Json& update, std::string_view op, std::string_view field, Json value) {
    drop_field_changes(update, field);
    Json& operand = update[std::string(op)];
    if (!operand.is_object()) operand = Json::object();
    operand[std::string(field)] = std::move(value);
}

void stamp_upsert_creator(const Access& access, const schema::Schema& schema, Json& update) {
    auto creator = access.of(schema).new_document_creator();
    if (!creator) return;
    // The creator of a new document is the caller, not what its data claims.
    stamp_field(update, "$setOnInsert", "createdBy", std::move(*creator));
}

Result<Json> restrict_update(const Access& access, const schema::Schema& schema, Json filter,
                             std::string_view denial) {
    const ModelAccess& rights = access.of(schema);
    if (rights.creator_only_writer()) {
        const auto& ctx = access.ctx();
        if (!ctx->user_id || ctx->user_id->empty()) return fail(std::string(denial));
        Json owner = {{"createdBy", *ctx->user_id}};
        filter = types::is_truthy(filter) ? Json{{"$and", Json::array({std::move(filter), owner})}}
                                          : std::move(owner);
    }
    // Without a row condition the filter stays exactly as given ({} is not turned into null).
    const auto& row = rights.row_condition("update");
    if (!row) return filter;
    const bool no_filter = filter.is_null() || (filter.is_object() && filter.empty());
    if (no_filter) return *row;
    return Json{{"$and", Json::array({std::move(filter), *row})}};
}

std::optional<Json> write_restriction(const Access& access, const schema::Schema& schema,
                                      WriteAction action) {
    const ModelAccess& rights = access.of(schema);
    Json parts = Json::array();
    if (rights.creator_only_writer()) parts.push_back(rights.owner_condition());
    if (const auto& row = rights.row_condition(rbac::action_text(action))) parts.push_back(*row);
    if (parts.empty()) return std::nullopt;
    if (parts.size() == 1) return std::move(parts.front());
    return Json{{"$and", std::move(parts)}};
}

Json restrict_remove(const Access& access, const schema::Schema& schema, Json condition) {
    auto restriction = write_restriction(access, schema, WriteAction::Remove);
    if (!restriction) return condition;
    return {{"$and", Json::array({std::move(condition), std::move(*restriction)})}};
}

Status ensure_moved_values_readable(const Access& access, const schema::Schema& schema,
                                    const Json& update) {
    if (!update.is_object()) return {};
    auto renames = update.find("$rename");
    if (renames == update.end() || !renames->is_object()) return {};
    const ModelAccess& rights = access.of(schema);
    for (const auto& [source, target] : sorted_items(*renames)) {
        if (rights.reads_where_updating(source)) continue;
        return fail("ERR_PERMISSION:$rename 会把字段 \"" + source +
                    "\" 的值移到新字段名下，而调用方无权在更新所及的每个文档上读取该字段，拒绝规划");
    }
    return {};
}

Result<ConditionedTarget> conditioned_target(std::string_view model, const Access& access,
                                             const Json& condition, WriteAction action) {
    if (auto st = context_gate(access); !st) return fail(st.error());
    auto found = access.get(model);
    if (!found) return fail(found.error());
    if (auto st = types::validate_condition(condition); !st) return fail(st.error());
    if (auto st = types::validate_condition_shape(**found, condition,
                                                  access.registry().profile.is_text2query());
        !st) {
        return fail(st.error());
    }
    // The rows a write reaches and the answer it gives (a count, a refusal, the document it
    // returns) tell what the condition tested: a caller names only what it may read, as in reads.
    if (auto st = query::check_write_condition_names(access, **found, condition, action); !st) {
        return fail(st.error());
    }
    return ConditionedTarget{*found,
                             query::own_write_condition(access, **found, condition, action)};
}

}  // namespace quillet::command::write
