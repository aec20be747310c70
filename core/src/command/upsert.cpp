#include "command/upsert.hpp"

#include <string>

#include "command/cmd.hpp"
#include "command/insert.hpp"
#include "command/remove.hpp"
#include "command/update.hpp"
#include "command/write_gate.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quillet::command::mutate::upsert {

namespace {

// The update without its creator stamp. `generate_id`: whether an `_id` is generated when the
// data has none (the model's idPrefix decides too).
Json upsert_body(const schema::Schema& schema, const Json& data, std::string_view new_id,
                 std::int64_t now, bool generate_id) {
    Json set = object_of(remove_undefined(data));
    Json insert_only = Json::object();

    if (auto it = set.find("_id"); it != set.end() && has_trim_str(*it)) {
        insert_only["_id"] = *it;
    } else if (generate_id && needs_upsert_id(schema, set)) {
        // An `_id` that is blank is no key, as a missing one: the host's id takes its place. An
        // autoincrement id is the database's to assign: an empty text in its column would fail
        // the insert.
        insert_only["_id"] = std::string(new_id);
    }
    set.erase("_id");
    // An existing document keeps its creation time, whatever the data says.
    set.erase("createdAt");

    Json update = upsert_update_doc(std::move(set), std::move(insert_only));
    if (schema.timestamps) {
        stamp_update_time(schema, update, now);
        auto given = data.is_object() ? data.find("createdAt") : data.end();
        write::stamp_field(update, "$setOnInsert", "createdAt",
                           (data.is_object() && given != data.end()) ? *given : json_int(now));
    }
    return update;
}

// The data is the document's fields: an operator in it would be taken for a field name, and its
// operand written as the value of a field called "$set" or dropped as a field nobody may write.
// Walked sorted, so the operator named does not depend on the order the host wrote them in.
Status ensure_field_document(const Json& data) {
    if (!data.is_object()) return {};
    for (const auto& [key, value] : sorted_items(data)) {
        if (key.starts_with('$')) {
            return fail("plan_upsert 的 data 是字段文档，不接受操作符 \"" + key +
                        "\"：需要更新操作符时请用 plan_update 并设 options.upsert 为 true");
        }
    }
    return {};
}

// A key is looked up by its value: one holding a "$" key would be read as a condition, matching
// documents by what it tests rather than by what the record holds.
bool usable_index_value(const Json& value) {
    if (value.is_null() || write::holds_dollar_key(value)) return false;
    if (value.is_string()) return has_trim_str(value);
    return true;  // false and 0 are values of a key
}

}  // namespace

bool needs_upsert_id(const schema::Schema& schema, const Json& record) {
    if (schema.id_prefix.empty() || schema.id_is_autoincrement()) return false;
    if (!record.is_object()) return true;
    auto it = record.find("_id");
    return it == record.end() || !has_trim_str(*it);
}

Status ensure_new_document_id(const schema::Schema& schema, const Json& filter,
                              const Json& update, std::string_view remedy) {
    if (schema.id_prefix.empty() || schema.id_is_autoincrement()) return {};
    const Json doc = write::upsert_insert_doc(filter, update);
    if (auto it = doc.find("_id"); it != doc.end() && has_trim_str(*it)) return {};
    return fail("schema \"" + schema.name +
                "\" 的 upsert 未匹配时会新建文档，而新文档没有有效的 _id（模型的 _id 由 Host 按 "
                "idPrefix 生成）：" +
                std::string(remedy));
}

Json upsert_update_doc(Json set_data, Json insert_only) {
    Json update = Json::object();
    update["$set"] = std::move(set_data);
    if (insert_only.is_object() && !insert_only.empty())
        update["$setOnInsert"] = std::move(insert_only);
    return update;
}

std::vector<Json> build_upsert_conditions(const schema::Schema& schema, const Json& record) {
    std::vector<Json> out;
    if (!record.is_object()) return out;
    if (auto it = record.find("_id");
        it != record.end() && has_trim_str(*it) && !write::holds_dollar_key(*it)) {
        out.push_back({{"_id", *it}});
    }
    for (const auto& keys : schema.unique_indexes()) {
        Json condition = Json::object();
        bool complete = true;
        for (const auto& key : keys) {
            auto value = record.find(key);
            if (value == record.end() || !usable_index_value(*value)) {
                complete = false;
                break;
            }
            condition[key] = *value;
        }
        if (complete) out.push_back(std::move(condition));
    }
    return out;
}

Json build_upsert_update(const access::Access& access, const schema::Schema& schema,
                         const Json& record, std::string_view new_id, std::int64_t now) {
    Json update = upsert_body(schema, record, new_id, now, true);
    write::stamp_upsert_creator(access, schema, update);
    return update;
}

Result<Json> plan_upsert(std::string_view model, const schema::registry::Registry& registry,
                         const std::optional<permission::Context>& ctx, const Json& given,
                         const Json& data, const Json& options, std::int64_t now,
                         std::string_view new_id) {
    const access::Access access(registry, ctx);
    auto found = write::conditioned_target(model, access, given, write::WriteAction::Update);
    if (!found) return fail(found.error());
    const schema::Schema& schema = *found->schema;
    const access::ModelAccess& rights = access.of(schema);
    const Json& condition = found->condition;
    // A blank condition matches any document, so the upsert would overwrite whichever one the
    // database finds first.
    if (is_blank_condition(condition)) return fail(std::string(write::kUpsertNeedsKey));
    if (has_relation_keys(schema, condition)) {
        return fail(write::relation_predicate_refused("plan_upsert"));
    }
    if (auto st = ensure_field_document(data); !st) return fail(st.error());
    if (auto st = write::ensure_field_values("plan_upsert 的 data", data); !st) {
        return fail(st.error());
    }
    // An upsert may insert as well as update: it needs both rights.
    if (auto st = rights.insert_right(write::kWriteDenied); !st) return fail(st.error());
    if (auto st = rights.rbac_action("update"); !st) return fail(st.error());
    auto filter = write::restrict_update(access, schema, condition, write::kWriteDenied);
    if (!filter) return fail(filter.error());

    const Json writable = write::without_creator(access, rights.filter_writable(data));
    if (auto st = ensure_named_field_kept(data, writable); !st) return fail(st.error());

    std::string_view return_document = "after";
    if (options.is_object()) {
        if (auto it = options.find("returnNew"); it != options.end() && !types::is_truthy(*it)) {
            return_document = "before";
        }
    }

    // A condition that already names the document's id leaves the id to the matched or the
    // database's own document.
    bool condition_names_id = false;
    if (given.is_object()) {
        auto it = given.find("_id");
        condition_names_id = it != given.end() && types::is_truthy(*it);
    }
    Json update = upsert_body(schema, writable, new_id, now, !condition_names_id);
    write::stamp_upsert_creator(access, schema, update);
    write::gate_upsert_update(access, schema, update);
    if (auto st = write::ensure_upsert_insert(access, schema, given, *filter, update); !st) {
        return fail(st.error());
    }
    // A document the filter finds is changed by "$set": it stays in the caller's rows.
    if (auto st = rights.keeps_update_rows(update); !st) return fail(st.error());
    if (auto st = ensure_new_document_id(
            schema, *filter, update,
            "请传入非空的 new_id，或在 data 或条件（_id 等值）中给出 _id");
        !st) {
        return fail(st.error());
    }
    filter = write::upsert_filter(*filter);
    if (!filter) return fail(filter.error());
    Json upsert_options = {{"returnDocument", std::string(return_document)}, {"upsert", true}};

    Json out = Json::object();
    out["command"] = cmd::cmd_find_one_and_update(schema, *filter, update, upsert_options);
    return out;
}

}  // namespace quillet::command::mutate::upsert
