#include "command/insert.hpp"

#include "command/cmd.hpp"
#include "command/write_gate.hpp"
#include "computes/defaults.hpp"
#include "permission/fields.hpp"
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

namespace {

bool dollar(const std::string& key) { return !key.empty() && key.front() == '$'; }

bool holds_nul(const std::string& key) { return key.find('\0') != std::string::npos; }

// Whether `value` holds, below it, a key `is_found` picks (keys in sorted order, items in order);
// `path` then ends with its dotted path from where it was. Past kMaxDepth the value counts as
// holding one: nothing that deep is looked at (a converted value never nests that deep).
bool find_key(const Json& value, std::string& path, std::size_t depth,
              bool (*is_found)(const std::string&)) {
    if (!value.is_object() && !value.is_array()) return false;
    if (depth >= kMaxDepth) return true;
    const std::size_t at = path.size();
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            path += "." + std::to_string(i);
            if (find_key(value[i], path, depth + 1, is_found)) return true;
            path.resize(at);
        }
        return false;
    }
    for (const auto& [key, item] : sorted_items(value)) {
        path += "." + key;
        if (is_found(key) || find_key(item, path, depth + 1, is_found)) return true;
        path.resize(at);
    }
    return false;
}

// `where` followed by the Chinese text of a message: a Latin word ends with a blank first.
std::string lead(std::string_view where) {
    const bool latin_end = !where.empty() && static_cast<unsigned char>(where.back()) < 0x80;
    return std::string(where) + (latin_end ? " " : "");
}

std::string value_holds_condition(std::string_view where, const std::string& field,
                                  const std::string& path) {
    return lead(where) + "中字段 \"" + field +
           "\" 的值含以 $ 开头的键（" + path +
           "）：写入的值只能是数据，不接受查询条件或更新操作符，以 $ 开头的名称也不能作为字段名存储";
}

// Names are shown as JSON strings, so the NUL reads as \u0000.
std::string shown(const std::string& name) { return compact(Json(name)); }

std::string name_holds_nul(std::string_view where, const std::string& field) {
    return lead(where) + "中字段名 " + shown(field) +
           " 含 NUL 字符：MongoDB 不接受含 NUL 的字段名，拒绝写入";
}

std::string value_holds_nul(std::string_view where, const std::string& field,
                            const std::string& path) {
    return lead(where) + "中字段 " + shown(field) + " 的值含带 NUL 字符的键（" + shown(path) +
           "）：MongoDB 不接受含 NUL 的字段名，拒绝写入";
}

// A written field names no key holding NUL, in its own name or at any depth of its value.
Status ensure_nul_free(std::string_view where, const std::string& field, const Json& value) {
    if (holds_nul(field)) return fail(name_holds_nul(where, field));
    std::string path = field;
    if (find_key(value, path, 1, holds_nul)) return fail(value_holds_nul(where, field, path));
    return {};
}

}  // namespace

bool holds_dollar_key(const Json& value) {
    std::string path;
    return find_key(value, path, 0, dollar);
}

Status ensure_field_values(std::string_view where, const Json& data) {
    if (!data.is_object()) return {};
    for (const auto& [key, value] : sorted_items(data)) {
        if (!dollar(key)) {
            std::string path = key;
            if (find_key(value, path, 1, dollar)) {
                return fail(value_holds_condition(where, key, path));
            }
        }
        if (auto st = ensure_nul_free(where, key, value); !st) return st;
    }
    return {};
}

Status ensure_written_keys(std::string_view where, const Json& data) {
    if (!data.is_object()) return {};
    const bool field_form = !types::has_update_operators(data);
    for (const auto& [key, value] : sorted_items(data)) {
        if (field_form || !value.is_object()) {
            if (auto st = ensure_nul_free(where, key, value); !st) return st;
            continue;
        }
        if (holds_nul(key)) return fail(name_holds_nul(where, key));
        const std::string operand = lead(where) + "中更新操作符 \"" + key + "\" 的操作数";
        for (const auto& [field, item] : sorted_items(value)) {
            if (auto st = ensure_nul_free(operand, field, item); !st) return st;
            // A rename's new name is a key the document will hold.
            if (key == "$rename" && item.is_string()) {
                const auto& to = item.get_ref<const std::string&>();
                if (holds_nul(to)) return fail(name_holds_nul(operand, to));
            }
        }
    }
    return {};
}

Status ensure_insert_data(std::string_view where, const Json& data) {
    if (!data.is_object()) return {};
    for (const auto& [key, value] : sorted_items(data)) {
        if (dollar(key)) {
            return fail(lead(where) + "是字段文档，不接受以 $ 开头的键 \"" + key +
                        "\"：插入只写入字段的值（更新操作符请用 plan_update）");
        }
    }
    return ensure_field_values(where, data);
}

Result<Json> build_insert_doc(const access::Access& access, const schema::Schema& schema,
                              const Json& data, std::int64_t now, std::string_view host_id) {
    const access::ModelAccess& rights = access.of(schema);
    Json writable = rights.filter_writable(data);
    Json doc = writable.is_object() ? without_creator(access, std::move(writable)) : Json::object();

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
        if (auto creator = rights.new_document_creator()) doc["createdBy"] = *creator;
    }
    // A field writable only by a document's creator is written on a document the caller creates,
    // which takes its id as `createdBy` on models that stamp one: elsewhere the field goes.
    if (access.ctx() && !rights.own(doc)) {
        const NameSet& gated = rights.creator_gated_fields();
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
    const access::Access access(registry, ctx);
    if (auto st = context_gate(access); !st) return fail(st.error());
    auto schema = registry.get(model);
    if (!schema) return fail(schema.error());
    if (auto st = access.of(**schema).insert_right(kWriteDenied); !st) return fail(st.error());
    if (auto st = ensure_insert_data("plan_insert 的 data", data); !st) return fail(st.error());
    auto doc = build_insert_doc(access, **schema, data, now, host_id);
    if (!doc) return fail(doc.error());
    if (auto st = ensure_insert_doc(access, **schema, *doc); !st) return fail(st.error());
    // Defaults and computed values are what the host reads back, never what it writes.
    auto returns = computes::defaults::apply_defaults_and_computes(*doc, **schema, fns);
    if (!returns) return fail(returns.error());
    Json out = Json::object();
    out["command"] = cmd::cmd_insert_one(**schema, *doc);
    out["returns"] = std::move(*returns);
    return out;
}

}  // namespace quillet::command::write
