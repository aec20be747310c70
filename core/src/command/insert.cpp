#include "command/insert.hpp"

#include "command/cmd.hpp"
#include "command/write_gate.hpp"
#include "computes/defaults.hpp"
#include "permission/evaluate.hpp"
#include "permission/fields.hpp"
#include "rbac/decide.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quillet::command::mutate {

namespace {

bool has_truthy_id(const Json& doc) {
    if (!doc.is_object()) return false;
    auto it = doc.find("_id");
    return it != doc.end() && types::is_truthy(*it);
}

}  // namespace

bool needs_new_id(const schema::Schema& schema, const Json& doc) {
    return !has_truthy_id(doc) && !schema.id_prefix.empty() && !schema.id_is_autoincrement();
}

Result<std::string> IdCursor::next() {
    if (pos >= ids.size()) {
        return fail(
            "Host 供给的 newId 数量不足：缺少有效 _id 的文档按顺序各取 new_ids 中的一个 id，请在 "
            "new_ids 中为每个这样的文档传入一个非空 id");
    }
    // An empty id would be stored as the document's key: the first insert keeps it, the next
    // one fails as a duplicate.
    if (ids[pos].empty()) {
        return fail(
            "Host 供给的 newId 为空字符串：缺少有效 _id 的文档按顺序各取 new_ids 中的一个 id，"
            "取到的 id 不能为空（请在 new_ids 中传入非空 id）");
    }
    return ids[pos++];
}

}  // namespace quillet::command::mutate

namespace quillet::command::write {

namespace {

bool truthy_member(const Json& doc, const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && types::is_truthy(*it);
}

}  // namespace

Result<Json> build_insert_doc(const schema::registry::Registry& registry,
                              const schema::Schema& schema,
                              const std::optional<permission::Context>& ctx, const Json& data,
                              std::int64_t now, std::string_view host_id) {
    Json writable = ctx ? rbac::filter_writable_data_overlay(registry, schema, ctx, data) : data;
    Json doc = writable.is_object() ? without_creator(ctx, std::move(writable)) : Json::object();

    if (!truthy_member(doc, "_id") && !schema.id_is_autoincrement()) {
        if (schema.id_prefix.empty()) {
            return fail(
                "schema \"" + schema.name +
                "\" 未配置 idPrefix 且未提供有效 _id：请显式提供 _id，或为 schema 配置 idPrefix");
        }
        // An empty id would be stored as the document's key: the first insert keeps it, the
        // next one fails as a duplicate.
        if (host_id.empty()) {
            return fail("schema \"" + schema.name +
                        "\" 的新文档需要 Host 供给的 _id，但 new_id 为空：请传入非空的 new_id（Host 按 "
                        "idPrefix 生成），或在 data 中给出有效 _id");
        }
        doc["_id"] = std::string(host_id);
    }
    if (!truthy_member(doc, "createdBy")) {
        if (auto creator = new_document_creator(registry, schema, ctx)) doc["createdBy"] = *creator;
    }
    // A field writable only by a document's creator is written on a document the caller creates,
    // which takes its id as `createdBy` on models that stamp one: elsewhere the field goes.
    if (ctx && !permission::created_by(*ctx, doc)) {
        const NameSet gated = creator_gated_fields(registry, schema, ctx);
        if (!gated.empty()) {
            doc.get_ref<Json::object_t&>().erase_if([&](const auto& entry) {
                return gated.contains(std::string(permission::path_root(entry.first)));
            });
        }
    }
    if (schema.timestamps) {
        if (!truthy_member(doc, "createdAt")) doc["createdAt"] = json_int(now);
        doc["updatedAt"] = json_int(now);
    }
    return doc;
}

Result<Json> plan_insert(std::string_view model, const schema::registry::Registry& registry,
                         const std::optional<permission::Context>& ctx, const Json& data,
                         std::int64_t now, std::string_view host_id,
                         computes::registry::FnRegistry* fns) {
    if (auto st = context_gate(registry, ctx); !st) return fail(st.error());
    auto schema = registry.get(model);
    if (!schema) return fail(schema.error());
    if (auto st = ensure_insert_right(registry, **schema, ctx); !st) return fail(st.error());
    auto doc = build_insert_doc(registry, **schema, ctx, data, now, host_id);
    if (!doc) return fail(doc.error());
    if (auto st = ensure_insert_doc(registry, **schema, ctx, *doc); !st) return fail(st.error());
    // Defaults and computed values are what the host reads back, never what it writes.
    auto returns = computes::defaults::apply_defaults_and_computes(*doc, **schema, fns);
    if (!returns) return fail(returns.error());
    Json out = Json::object();
    out["command"] = cmd::cmd_insert_one(**schema, *doc);
    out["returns"] = std::move(*returns);
    return out;
}

}  // namespace quillet::command::write
