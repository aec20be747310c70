#include "command/bulk.hpp"

#include "command/cmd.hpp"
#include "command/insert.hpp"
#include "command/remove.hpp"
#include "command/update.hpp"
#include "command/write_gate.hpp"
#include "computes/defaults.hpp"
#include "permission/evaluate.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quillet::command::mutate::many {

Result<Json> plan_insert_many(std::string_view model, const schema::registry::Registry& registry,
                              const std::optional<permission::Context>& ctx,
                              const std::vector<Json>& docs, std::int64_t now,
                              const std::vector<std::string>& new_ids,
                              computes::registry::FnRegistry* fns) {
    if (auto st = write::context_gate(registry, ctx); !st) return fail(st.error());
    if (docs.empty()) {
        Json out = Json::object();
        out["command"] = nullptr;
        out["returns"] = Json::array();
        return out;
    }
    auto found = registry.get(model);
    if (!found) return fail(found.error());
    const schema::Schema& schema = **found;
    if (auto st = write::ensure_insert_right(registry, schema, ctx); !st) return fail(st.error());

    // Every document is built before any callback runs, so a shortage of ids fails the plan
    // without calling the host.
    IdCursor cursor{new_ids};
    std::vector<Json> built;
    built.reserve(docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const Json& doc = docs[i];
        const std::string where = "plan_insert_many 的 docs[" + std::to_string(i) + "]";
        if (auto st = write::ensure_insert_data(where, doc); !st) return fail(st.error());
        std::string id;
        if (needs_new_id(schema, doc)) {
            auto next = cursor.next();
            if (!next) return fail(next.error());
            id = std::move(*next);
        }
        auto insert = write::build_insert_doc(registry, schema, ctx, doc, now, id);
        if (!insert) return fail(insert.error());
        if (auto st = write::ensure_insert_doc(registry, schema, ctx, *insert); !st) {
            return fail(st.error());
        }
        built.push_back(std::move(*insert));
    }
    Json returns = Json::array();
    for (const Json& doc : built) {
        auto completed = computes::defaults::apply_defaults_and_computes(doc, schema, fns);
        if (!completed) return fail(completed.error());
        returns.push_back(std::move(*completed));
    }
    Json out = Json::object();
    out["command"] = cmd::cmd_insert_many(schema, built);
    out["returns"] = std::move(returns);
    return out;
}

Result<Json> plan_update_many(std::string_view model, const schema::registry::Registry& registry,
                              const std::optional<permission::Context>& ctx, const Json& given,
                              const Json& data, std::int64_t now) {
    auto found = write::conditioned_target(model, registry, ctx, given);
    if (!found) return fail(found.error());
    const schema::Schema& schema = *found->schema;
    const Json& condition = found->condition;
    // A bulk write that names nothing would reach every document.
    if (is_blank_condition(condition) || !condition.is_object()) {
        return fail(std::string(write::kBulkWriteDenied));
    }
    if (auto st = types::ensure_update_shape("plan_update_many", data); !st) {
        return fail(st.error());
    }
    if (ctx && !permission::can_write_schema(registry.role_rules, schema, ctx)) {
        return fail(std::string(write::kBulkWriteDenied));
    }
    auto filter = write::restrict_update(registry, schema, ctx, condition, write::kBulkWriteDenied);
    if (!filter) return fail(filter.error());
    if (auto st = rbac::ensure_write(registry, schema, ctx, write::WriteAction::Update); !st) {
        return fail(st.error());
    }

    Json update;
    if (has_raw_operators(data)) {
        update = build_raw_update(registry, schema, ctx, data, now);
    } else {
        Json set = build_set_data(registry, schema, ctx, data);
        if (schema.timestamps) set["updatedAt"] = json_int(now);
        update = {{"$set", std::move(set)}};
    }

    // No probe tells whose documents a bulk update reaches: fields writable only by a document's
    // creator stay out of it, unless the filter already holds only the caller's documents.
    if (!write::is_creator_only(registry, schema, ctx)) {
        write::strip_update_fields(update, write::creator_gated_fields(registry, schema, ctx));
    }
    if (writes_nothing(update, schema.timestamps)) return fail(std::string(kNothingToUpdate));

    if (has_relation_keys(schema, condition)) {
        auto rel = plan_rel_pred_mutation(schema, registry, ctx, *filter);
        if (!rel) return fail(rel.error());
        Json command = cmd::cmd_update_many(schema, rel->filter, update);
        command["preCommand"] = std::move(rel->pre_command);
        Json out = Json::object();
        out["command"] = std::move(command);
        return out;
    }
    Json out = Json::object();
    out["command"] = cmd::cmd_update_many(schema, *filter, update);
    return out;
}

}  // namespace quillet::command::mutate::many
