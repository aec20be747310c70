/*
 * Turns the host's ctx JSON into a Context and works out which roles the caller holds. Parsing is
 * lenient: a known key of the wrong type is treated as not given, and the rest of the object still
 * counts.
 */
#include "permission/context.hpp"

#include <algorithm>

namespace quillet {

std::vector<std::string> collect_string_items(const Json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& item : array) {
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace quillet

namespace quillet::permission {

Result<UnconfiguredPolicy> UnconfiguredPolicy::from_str_or_err(std::string_view text) {
    // The match is exact, so "Open" or an empty text is an error, not a default.
    if (text == "open") return UnconfiguredPolicy{Open};
    if (text == "closed") return UnconfiguredPolicy{Closed};
    return fail("未知 unconfigured_policy: " + std::string(text) + "（仅 open / closed）");
}

std::optional<Context> context_from_value(const Json& v) {
    if (!v.is_object()) return std::nullopt;
    Context ctx;
    if (auto it = v.find("userId"); it != v.end() && it->is_string()) {
        ctx.user_id = it->get<std::string>();
    }
    // An array without strings, such as [3], still sets `roles`, but to an empty list; the role
    // checks then fall back to `role`.
    if (auto it = v.find("roles"); it != v.end() && it->is_array()) {
        ctx.roles = collect_string_items(*it);
    }
    if (auto it = v.find("role"); it != v.end() && it->is_string()) {
        ctx.role = it->get<std::string>();
    }
    // Only the JSON true makes a system call: "false", "0" or [1] is a mistake of the host's, and
    // a mistake must not pass every check.
    if (auto it = v.find("internal"); it != v.end()) {
        ctx.internal = it->is_boolean() && it->get<bool>();
    }
    return ctx;
}

std::vector<std::string> effective(const Context& ctx) {
    if (ctx.roles && !ctx.roles->empty()) return *ctx.roles;
    // A caller with no role gets one empty string, so a rule entry "" would match it.
    return {ctx.role.value_or(std::string())};
}

bool has_any(const Context& ctx, const std::vector<std::string>& names) {
    if (names.empty()) return false;
    return any_effective(ctx, [&](const std::string& role) {
        return std::find(names.begin(), names.end(), role) != names.end();
    });
}

}  // namespace quillet::permission
