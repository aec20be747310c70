#include "command/remove.hpp"

#include <algorithm>
#include <string>

#include "command/cmd.hpp"
#include "command/insert.hpp"
#include "command/update.hpp"
#include "pipeline/relation_filter.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quillet::command::mutate {

namespace {

std::string archive_name(std::string_view model) {
    return std::string(model) + std::string(schema::registry::kArchiveSuffix);
}

}  // namespace

namespace {

// A `$and` names nothing when every member does; an `$or` as soon as one member does, for that
// member alone already matches every document.
bool blank_at(const Json& condition, std::size_t depth) {
    if (condition.is_null()) return true;
    if ((condition.is_array() || condition.is_object()) && condition.empty()) return true;
    // Deeper nesting is refused by the condition checks before a plan gets here.
    if (!condition.is_object() || depth >= kMaxDepth) return false;
    for (const auto& [key, value] : condition.items()) {
        if (value.is_array() && value.empty()) continue;
        // A comment is read by nobody but the database's log: it selects nothing.
        if (key == "$comment") continue;
        if (value.is_array() && (key == "$and" || key == "$or")) {
            const auto blank = [depth](const Json& member) { return blank_at(member, depth + 2); };
            const bool names_nothing = key == "$and"
                                           ? std::all_of(value.begin(), value.end(), blank)
                                           : std::any_of(value.begin(), value.end(), blank);
            if (names_nothing) continue;
        }
        return false;
    }
    return true;
}

}  // namespace

bool is_blank_condition(const Json& condition) { return blank_at(condition, 0); }

namespace {

// A path into a relation (`comments.text`) names no field of the document: the database would
// read it as a missing field, which `$exists: false` finds on every document. Reads refuse such a
// path when they rewrite the condition, so writes take the same road and meet the same refusal.
bool has_relation_path(const schema::Schema& schema, const Json& condition, std::size_t depth) {
    if (!condition.is_object() || depth >= kMaxDepth) return false;
    for (const auto& [key, value] : condition.items()) {
        if (key == "$and" || key == "$or" || key == "$nor") {
            if (!value.is_array()) continue;
            for (const Json& member : value) {
                if (has_relation_path(schema, member, depth + 2)) return true;
            }
            continue;
        }
        const auto dot = key.find('.');
        if (dot != std::string::npos && schema.relation(key.substr(0, dot)) != nullptr) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool has_relation_keys(const schema::Schema& schema, const Json& condition) {
    return types::has_relation_predicate(schema, condition) ||
           has_relation_path(schema, condition, 0);
}

Result<RelPredMutation> plan_rel_pred_mutation(const schema::Schema& schema,
                                               const access::Access& access,
                                               const Json& condition,
                                               const std::optional<Json>& restriction) {
    auto planned = pipeline::relation_filter::plan(schema, access, condition);
    if (!planned) return fail(planned.error());
    if (!*planned) return fail("内部错误：关系谓词规划返回 None（拒绝静默）");
    std::vector<Json> stages = std::move((*planned)->lookups);
    stages.push_back({{"$match", std::move((*planned)->condition)}});
    stages.push_back({{"$project", {{"_id", 1u}}}});
    RelPredMutation out;
    out.pre_command = cmd::cmd_aggregate(schema, stages);
    // The ids keep their place at the top of the filter, where the host puts the list.
    out.filter = {{"_id", {{"$in", std::string(kRelPredIds)}}}};
    if (restriction) out.filter["$and"] = Json::array({*restriction});
    return out;
}

}  // namespace quillet::command::mutate

namespace quillet::command::mutate::single {

Result<Json> plan_remove(std::string_view model, const schema::registry::Registry& registry,
                         const std::optional<permission::Context>& ctx, const Json& given,
                         const write::ProbeState& probe) {
    const access::Access access(registry, ctx);
    auto found = write::conditioned_target(model, access, given, write::WriteAction::Remove);
    if (!found) return fail(found.error());
    const schema::Schema& schema = *found->schema;
    const Json& condition = found->condition;
    if (is_blank_condition(condition)) return fail(std::string(write::kBulkWriteDenied));

    auto check = write::check_write_perm(access, schema, condition, write::kRemoveDenied, probe,
                                         write::WriteAction::Remove);
    if (check.kind == write::WriteCheck::Denied) return fail(std::move(check.message));
    if (check.kind == write::WriteCheck::NeedsProbe) {
        // The database knows no relation key: the probe finds its document among the ids of the
        // pre-command, as the remove itself does.
        if (has_relation_keys(schema, condition)) {
            auto rel = plan_rel_pred_mutation(schema, access, check.probe["filter"], std::nullopt);
            if (!rel) return fail(rel.error());
            check.probe["filter"] = std::move(rel->filter);
            check.probe["preCommand"] = std::move(rel->pre_command);
        }
        Json out = Json::object();
        out["needsProbe"] = std::move(check.probe);
        return out;
    }

    Json filter = write::restrict_remove(access, schema, condition);
    const schema::Schema* archive = registry.find(archive_name(model));

    Json out = Json::object();
    out["archiveCollection"] = archive ? Json(archive->collection) : Json(nullptr);
    if (has_relation_keys(schema, condition)) {
        auto rel = plan_rel_pred_mutation(
            schema, access, filter,
            write::write_restriction(access, schema, write::WriteAction::Remove));
        if (!rel) return fail(rel.error());
        // The find goes out even without an archive twin: it is cheap, and the host decides.
        out["findCommand"] = cmd::cmd_find(schema, rel->filter, std::nullopt);
        Json del = cmd::cmd_delete_many(schema, rel->filter);
        del["preCommand"] = std::move(rel->pre_command);
        out["deleteCommand"] = std::move(del);
        return out;
    }
    out["findCommand"] = archive ? cmd::cmd_find(schema, filter, std::nullopt) : Json(nullptr);
    out["deleteCommand"] = cmd::cmd_delete_many(schema, filter);
    return out;
}

Result<Json> plan_archive_docs(std::string_view model, const schema::registry::Registry& registry,
                               const std::vector<Json>& docs, std::int64_t now) {
    auto archive = registry.get(archive_name(model));
    if (!archive) return fail(archive.error());
    std::vector<Json> stamped;
    stamped.reserve(docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const Json& doc = docs[i];
        // The copy is written as any insert is: no key of it may hold NUL.
        if (auto st = write::ensure_written_keys(
                "plan_archive_docs 的 docs[" + std::to_string(i) + "]", doc);
            !st) {
            return fail(st.error());
        }
        Json copy = object_of(doc);
        copy["deletedAt"] = json_int(now);
        stamped.push_back(std::move(copy));
    }
    Json command = cmd::cmd_insert_many(**archive, stamped);
    // A document archived twice (a retried remove) replaces its earlier copy instead of failing.
    if (command.is_object()) command["upsertById"] = true;
    Json out = Json::object();
    out["command"] = std::move(command);
    return out;
}

}  // namespace quillet::command::mutate::single
