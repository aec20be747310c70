/*
 * Plans bulk inserts and bulk updates as JSON for the caller to run; nothing here touches the
 * database. Both planners build one access view for the call, settle the model and the caller's
 * rights, shape the data, then wrap a command in an object. Each step returns its error at once,
 * so a failed plan yields no partial command. An insert result also carries `returns`, the
 * completed documents, while an update result has only `command`.
 */
#include "command/bulk.hpp"

#include "command/cmd.hpp"
#include "command/insert.hpp"
#include "command/remove.hpp"
#include "command/update.hpp"
#include "command/write_gate.hpp"
#include "computes/defaults.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quillet::command::mutate::many {

Result<Json> plan_insert_many(std::string_view model, const schema::registry::Registry& registry,
                              const std::optional<permission::Context>& ctx,
                              const std::vector<Json>& docs, std::int64_t now,
                              const std::vector<std::string>& new_ids,
                              computes::registry::FnRegistry* fns) {
    const access::Access access(registry, ctx);
    if (auto st = write::context_gate(access); !st) return fail(st.error());
    // An empty list is answered before the model is looked up or the insert right asked, so an
    // unregistered model name gives no error here; only the context gate has run.
    if (docs.empty()) {
        Json out = Json::object();
        out["command"] = nullptr;
        out["returns"] = Json::array();
        return out;
    }
    auto found = registry.get(model);
    if (!found) return fail(found.error());
    const schema::Schema& schema = **found;
    if (auto st = access.of(schema).insert_right(write::kWriteDenied); !st) {
        return fail(st.error());
    }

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
        // An id is drawn only for a document that needs one, so ids do not line up with positions
        // in `docs`: if the second of three documents needs none, the third takes the second id
        // drawn.
        if (needs_new_id(schema, doc)) {
            auto next = cursor.next();
            if (!next) return fail(next.error());
            id = std::move(*next);
        }
        auto insert = write::build_insert_doc(access, schema, doc, now, id);
        if (!insert) return fail(insert.error());
        if (auto st = write::ensure_insert_doc(access, schema, *insert); !st) {
            return fail(st.error());
        }
        built.push_back(std::move(*insert));
    }
    // The callbacks' results go into `returns` alone: `built` is left as it was and is what the
    // command stores. Both lists keep the order of `docs`.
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
    const access::Access access(registry, ctx);
    auto found = write::conditioned_target(model, access, given, write::WriteAction::Update);
    if (!found) return fail(found.error());
    const schema::Schema& schema = *found->schema;
    // The view owns these rights through a pointer, so the reference stays valid when later steps
    // ask it for other models.
    const access::ModelAccess& rights = access.of(schema);
    const Json& condition = found->condition;
    // A bulk write that names nothing would reach every document.
    if (is_blank_condition(condition) || !condition.is_object()) {
        return fail(std::string(write::kBulkWriteDenied));
    }
    if (auto st = types::ensure_update_shape("plan_update_many", data); !st) {
        return fail(st.error());
    }
    if (auto st = write::ensure_written_keys("plan_update_many 的 data", data); !st) {
        return fail(st.error());
    }
    // A condition that names something is no bulk refusal: a caller without the right hears why,
    // as a single update tells it.
    if (auto st = rights.write_right(write::WriteAction::Update, write::kWriteDenied); !st) {
        return fail(st.error());
    }
    auto filter = write::restrict_update(access, schema, condition, write::kWriteDenied);
    if (!filter) return fail(filter.error());

    // Data without operators is wrapped: {"n": 1} becomes {"$set": {"n": 1}} where the caller may
    // write `n`, and then gets its time stamp. The operator branch hands `now` to its own builder
    // instead.
    Json update;
    if (has_raw_operators(data)) {
        update = build_raw_update(access, schema, data, now);
    } else {
        update = {{"$set", build_set_data(access, schema, data)}};
        stamp_update_time(schema, update, now);
    }

    // No probe tells whose documents a bulk update reaches: fields writable only by a document's
    // creator stay out of it, unless the filter already holds only the caller's documents.
    const NameSet withheld =
        rights.creator_only_writer() ? NameSet{} : rights.creator_gated_fields();
    // Stripping comes before the checks below, so they judge the update that will be sent, not
    // fields already taken out.
    write::strip_update_fields(update, withheld);
    if (auto st = write::ensure_moved_values_readable(access, schema, update); !st) {
        return fail(st.error());
    }
    // With an update row condition {"n": 3}, setting `n` to 3.0 passes, while setting it to 4 or
    // applying `$inc` to it is refused.
    if (auto st = rights.keeps_update_rows(update); !st) return fail(st.error());
    if (auto st = ensure_update_writes(access, schema, data, update, withheld); !st) {
        return fail(st.error());
    }

    // The caller's condition, not the restricted filter, decides this branch; the filter is what
    // gets planned, and `rel->filter` replaces it in the command. `preCommand` is set only here.
    if (has_relation_keys(schema, condition)) {
        auto rel = plan_rel_pred_mutation(
            schema, access, *filter,
            write::write_restriction(access, schema, write::WriteAction::Update));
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
