#include "schema/definition.hpp"

#include "permission/context.hpp"
#include "types.hpp"

namespace quillet::schema::definition {

namespace {

// An array always yields a present list (possibly empty); any other value is "not configured".
RoleList role_list(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return std::nullopt;
    return collect_string_items(*it);
}

Result<FieldDef> field_from_object(const std::string& name, const Json& obj) {
    FieldDef f;
    if (auto it = obj.find("type"); it != obj.end() && it->is_string()) {
        f.type = it->get<std::string>();
    }
    if (auto it = obj.find("required"); it != obj.end() && it->is_boolean()) {
        f.required = it->get<bool>();
    }
    if (auto it = obj.find("default"); it != obj.end() && !it->is_null()) f.default_value = *it;
    f.read = role_list(obj, "read");
    f.write = role_list(obj, "write");
    if (auto it = obj.find("fields"); it != obj.end() && types::is_truthy(*it)) f.fields = *it;
    if (auto it = obj.find("strategy"); it != obj.end() && it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        // The only strategy is an auto-incremented `_id`; anything else would be silently
        // ignored by every planner, so it is refused here.
        if (s != "autoincrement" || name != "_id") {
            return fail("字段 " + name + " 的 strategy \"" + s +
                        "\" 非法（仅支持 \"autoincrement\"，且仅限 _id 字段）");
        }
        f.strategy = s;
    }
    return f;
}

}  // namespace

bool Schema::declares_selectable(std::string_view name) const {
    auto declared = [&](std::string_view n) {
        return n == "_id" || field(n) != nullptr || compute(n) != nullptr;
    };
    return declared(name) || declared(name.substr(0, name.find('.')));
}

bool Schema::id_is_autoincrement() const {
    auto it = fields.find("_id");
    return it != fields.end() && it->second.strategy == "autoincrement";
}

Result<FieldMap> normalize_fields(const Json* value) {
    FieldMap out;
    if (value == nullptr || !value->is_object()) return out;
    // Walked in sorted key order, so the first failure reported is the smallest key.
    for (const auto& [name, def] : sorted_items(*value)) {
        if (def.is_string()) {
            FieldDef f;
            f.type = def.get<std::string>();
            out.emplace(name, std::move(f));
        } else if (def.is_object()) {
            auto f = field_from_object(name, def);
            if (!f) return fail(std::move(f.error()));
            out.emplace(name, std::move(*f));
        } else {
            return fail("字段 " + name + " 定义类型非法（须为类型字符串或对象）");
        }
    }
    return out;
}

Result<FieldMap> normalize_fields(const Json& value) { return normalize_fields(&value); }

std::vector<std::vector<std::string>> Schema::unique_indexes() const {
    std::vector<std::vector<std::string>> out;
    if (!indexes.is_array()) return out;
    for (const Json& index : indexes) {
        if (!index.is_object()) continue;
        auto options = index.find("options");
        if (options == index.end() || !options->is_object()) continue;
        auto unique = options->find("unique");
        if (unique == options->end() || !types::is_truthy(*unique)) continue;
        auto keys = index.find("keys");
        if (keys == index.end() || !keys->is_object() || keys->empty()) continue;
        std::vector<std::string> fields;
        for (const auto& [key, direction] : sorted_items(*keys)) fields.push_back(key);
        out.push_back(std::move(fields));
    }
    return out;
}

}  // namespace quillet::schema::definition
