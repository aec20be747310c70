// The caller of one request and the role records the registry holds for access decisions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"

namespace quillet {

// The string items of a JSON array, in order; every other item is skipped. Every reader of role
// and name lists goes through this.
std::vector<std::string> collect_string_items(const Json& array);

}  // namespace quillet

namespace quillet::permission {

// Built per call from the host's ctx object; never kept by the registry.
struct Context {
    std::optional<std::string> user_id;
    std::optional<std::vector<std::string>> roles;
    std::optional<std::string> role;
    bool internal = false;
};

// What an absent or empty rule list means.
struct UnconfiguredPolicy {
    enum Kind { Open, Closed };
    Kind kind = Open;

    static Result<UnconfiguredPolicy> from_str_or_err(std::string_view text);
    bool is_closed() const { return kind == Closed; }
    friend bool operator==(UnconfiguredPolicy a, UnconfiguredPolicy b) { return a.kind == b.kind; }
};

struct RoleRules {
    std::vector<std::string> exempt_roles;
    std::vector<std::string> deny_write_roles;
    UnconfiguredPolicy unconfigured{};
};

// The gate on registering definitions: open by default.
struct MetaPolicy {
    std::vector<std::string> roles;
    bool closed = false;
};

// A JSON object gives a context whatever keys it has (`internal` only when it is true); any other
// value gives none. The module refuses a ctx that is neither a dict nor None before it gets here.
std::optional<Context> context_from_value(const Json& v);

// `roles` when it has entries, else `role` alone, else one empty role.
std::vector<std::string> effective(const Context& ctx);

// Whether some effective role satisfies `pred`, without copying them: the checks run for every
// member of every model a request touches.
template <class Pred>
bool any_effective(const Context& ctx, Pred pred) {
    if (ctx.roles && !ctx.roles->empty()) {
        for (const auto& role : *ctx.roles) {
            if (pred(role)) return true;
        }
        return false;
    }
    static const std::string kNoRole;
    return pred(ctx.role ? *ctx.role : kNoRole);
}

// Whether some effective role equals some entry of `names`.
bool has_any(const Context& ctx, const std::vector<std::string>& names);

}  // namespace quillet::permission
