/*
 * Reads an RBAC policy from JSON into `RbacPolicy` and its grants, checking each part as it goes.
 * `RbacPolicy::from_json` takes the mode, the roles and then the grants, handing each grant with
 * its index to `parse_grant`, which uses the read helpers for the single members. The first
 * violation ends the parse with its message, so a caller gets a complete policy or none. The
 * deciding code relies on rules enforced here, such as field sets that are never empty.
 */
#include "rbac/policy.hpp"

#include <algorithm>

#include "types.hpp"

namespace quillet::rbac {

namespace {

// The index counts from 0 as in the JSON array: the third grant is reported as "RBAC grants[2]".
std::string grant_prefix(std::size_t index) {
    return "RBAC grants[" + std::to_string(index) + "]";
}

// The member `key` of an object, or null when absent; callers that must tell absent from null
// use find() themselves.
const Json* member(const Json& obj, const char* key) {
    // The pointer looks into `obj` and is usable only while that object lives unchanged.
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

Result<std::string> read_name(const Json& obj, std::size_t index, const char* key) {
    const Json* v = member(obj, key);
    // The order matters: the null pointer is ruled out before the type, and the type before
    // `get_ref`, which throws on a value that is not a string.
    if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) {
        return fail(grant_prefix(index) + "." + key + " 必须是非空字符串");
    }
    return v->get<std::string>();
}

// Keeps the order of first appearance. At most four different actions ever arrive, so a linear
// search is enough.
void push_unique(std::vector<std::string>& actions, std::string_view action) {
    if (std::find(actions.begin(), actions.end(), action) == actions.end()) {
        actions.emplace_back(action);
    }
}

Result<std::vector<std::string>> read_actions(const Json& obj, std::size_t index) {
    const Json* v = member(obj, "actions");
    if (v == nullptr || !v->is_array()) {
        return fail(grant_prefix(index) + ".actions 必须是非空数组");
    }
    if (v->empty()) {
        return fail(grant_prefix(index) + ".actions 不能为空（不授权请移除该 grant）");
    }
    std::vector<std::string> actions;
    for (const Json& item : *v) {
        if (!item.is_string()) {
            return fail(grant_prefix(index) + ".actions 含非字符串项 " + compact(item));
        }
        const auto& word = item.get_ref<const std::string&>();
        if (word == "read" || word == "insert" || word == "update" || word == "remove") {
            push_unique(actions, word);
        } else if (word == "write") {
            // "write" is only shorthand and is not stored, so `has_action("write")` is false for a
            // parsed grant. ["write", "read", "update"] becomes insert, update, remove, read.
            push_unique(actions, "insert");
            push_unique(actions, "update");
            push_unique(actions, "remove");
        } else {
            return fail(grant_prefix(index) + ".actions 含非法值 \"" + word +
                        "\"（仅支持 read/insert/update/remove/write）");
        }
    }
    return actions;
}

// Absent or null means no limit, and an array must hold at least one name. `field_limit` in the
// deciding code depends on this: it takes an empty union as a sign that no grant covered the
// action. Repeated names collapse in the set.
Result<std::optional<NameSet>> read_field_set(const Json& obj, std::size_t index, const char* key) {
    const Json* v = member(obj, key);
    // The inner optional is spelled out so that the result is a success holding no set, not an
    // error.
    if (v == nullptr || v->is_null()) return std::optional<NameSet>{};
    const std::string where = grant_prefix(index) + "." + key;
    if (v->is_array()) {
        if (v->empty()) return fail(where + " 不能为空数组（全禁请移除该 grant）");
        NameSet names;
        for (const Json& item : *v) {
            if (!item.is_string() || item.get_ref<const std::string&>().empty()) {
                return fail(where + " 含非法项 " + compact(item) + "（须非空字符串）");
            }
            names.insert(item.get<std::string>());
        }
        return std::optional<NameSet>{std::move(names)};
    }
    return fail(where + " 必须是字符串数组，实际 " + compact(*v));
}

// Admits only a flat object of equalities: {"status": "open", "closedAt": null} passes, while
// {"age": {"$gt": 3}} is refused because its value is an object. An empty object passes and is
// stored as a condition without entries.
Result<std::optional<Json>> read_condition(const Json& obj, std::size_t index) {
    const Json* v = member(obj, "condition");
    if (v == nullptr || v->is_null()) return std::optional<Json>{};
    const std::string where = grant_prefix(index) + ".condition";
    if (!v->is_object()) {
        return fail(where + " 必须是对象（等值条件），实际 " + compact(*v));
    }
    for (const auto& [key, value] : sorted_items(*v)) {
        // The emptiness test guards `front()`, which must not be called on an empty string.
        if (key.empty() || key.front() == '$') {
            return fail(where + " 键 \"" + key +
                        "\" 非法（第一批仅支持等值字段条件，键不得以 $ 开头）");
        }
        if (value.is_array() || value.is_object()) {
            return fail(where + "[\"" + key + "\"] 必须是标量（string/number/bool/null），实际 " +
                        compact(value));
        }
    }
    return std::optional<Json>{*v};
}

}  // namespace

std::string_view mode_as_str(RbacMode mode) {
    // These are the same two texts that `from_json` accepts for the mode.
    return mode == RbacMode::Enforce ? "enforce" : "overlay";
}

bool Grant::has_action(std::string_view action) const {
    return std::find(actions.begin(), actions.end(), action) != actions.end();
}

// Role, model and actions are required, the rest is optional. When several members are bad, the
// order of reading here decides which one is reported.
Result<Grant> parse_grant(const Json& value, std::size_t index) {
    if (!value.is_object()) return fail(grant_prefix(index) + " 必须是对象");
    Grant grant;

    auto role = read_name(value, index, "role");
    if (!role) return fail(std::move(role.error()));
    grant.role = std::move(*role);

    auto model = read_name(value, index, "model");
    if (!model) return fail(std::move(model.error()));
    grant.model = std::move(*model);

    auto actions = read_actions(value, index);
    if (!actions) return fail(std::move(actions.error()));
    grant.actions = std::move(*actions);

    auto read_fields = read_field_set(value, index, "readFields");
    if (!read_fields) return fail(std::move(read_fields.error()));
    grant.read_fields = std::move(*read_fields);

    auto write_fields = read_field_set(value, index, "writeFields");
    if (!write_fields) return fail(std::move(write_fields.error()));
    grant.write_fields = std::move(*write_fields);

    // An absent member leaves the default of `Grant`. A present one is judged by truthiness, so
    // its type is not checked as the other members' types are.
    if (const Json* owner = member(value, "ownerOnly")) grant.owner_only = types::is_truthy(*owner);

    auto condition = read_condition(value, index);
    if (!condition) return fail(std::move(condition.error()));
    grant.condition = std::move(*condition);

    return grant;
}

Result<RbacPolicy> RbacPolicy::from_json(const Json& value) {
    if (!value.is_object()) return fail("RBAC 策略必须是对象");
    RbacPolicy policy;

    // An absent or null mode keeps the default of `RbacPolicy`; any other value must be one of the
    // two texts in lower case.
    if (const Json* mode = member(value, "mode"); mode != nullptr && !mode->is_null()) {
        if (mode->is_string() && mode->get_ref<const std::string&>() == "overlay") {
            policy.mode = RbacMode::Overlay;
        } else if (mode->is_string() && mode->get_ref<const std::string&>() == "enforce") {
            policy.mode = RbacMode::Enforce;
        } else {
            return fail("RBAC mode " + compact(*mode) + " 非法（仅支持 overlay / enforce）");
        }
    }

    if (const Json* roles = member(value, "roles"); roles != nullptr && !roles->is_null()) {
        if (!roles->is_object()) return fail("RBAC roles 必须是对象，实际 " + compact(*roles));
        // Only the role names are kept; the value behind each name is not looked at.
        for (const auto& [name, unused] : roles->items()) {
            if (name.empty()) return fail("RBAC roles 含空角色名");
            policy.roles.insert(name);
        }
    }

    // This must follow both the mode and the roles. With no roles listed, `decide` would find no
    // caller managed and would never intervene.
    if (policy.mode == RbacMode::Enforce && policy.roles.empty()) {
        return fail("RBAC mode=enforce 时 roles 不能为空（无受管角色 = 策略空转，属配置错误）");
    }

    // Without grants the list stays empty: in Overlay mode the policy then never intervenes, while
    // in Enforce mode callers with a managed role are refused every action unless exempt or
    // internal.
    if (const Json* grants = member(value, "grants"); grants != nullptr && !grants->is_null()) {
        if (!grants->is_array()) return fail("RBAC grants 必须是数组，实际 " + compact(*grants));
        policy.grants.reserve(grants->size());
        for (std::size_t i = 0; i < grants->size(); ++i) {
            auto grant = parse_grant((*grants)[i], i);
            if (!grant) return fail(std::move(grant.error()));
            // The order of the JSON array is kept, and `applicable_grants` hands grants out in
            // that order.
            policy.grants.push_back(std::move(*grant));
        }
    }

    return policy;
}

}  // namespace quillet::rbac
