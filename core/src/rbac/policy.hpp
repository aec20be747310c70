// The dynamic RBAC policy the host injects with `set_rbac`: its records and its parser.
// What the policy means for a caller is decided in rbac/ (decisions and row conditions).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"

namespace quillet::rbac {

// Overlay: the policy intervenes only where a matching grant covers the model.
// Enforce: it intervenes for every context holding a managed role.
enum class RbacMode { Overlay, Enforce };

// "overlay" or "enforce".
std::string_view mode_as_str(RbacMode mode);

// One grant of the policy, validated.
struct Grant {
    std::string role;   // not empty
    std::string model;  // not empty; "*" covers every model
    // Action texts "read", "insert", "update", "remove", each at most once, in first-seen order
    // ("write" already expanded into "insert", "update", "remove").
    std::vector<std::string> actions;
    std::optional<NameSet> read_fields;   // none = no field limit
    std::optional<NameSet> write_fields;  // none = no field limit
    // Equality conditions: a JSON object whose keys are field names (not empty, not "$...") and
    // whose values are scalars (null, boolean, number, string). May be an empty object.
    std::optional<Json> condition;
    bool owner_only = false;

    // Whether `actions` holds the action text exactly.
    bool has_action(std::string_view action) const;
};

struct RbacPolicy {
    std::vector<Grant> grants;  // in the order of the input array
    NameSet roles;              // the managed roles: the keys of the input's `roles` object
    RbacMode mode = RbacMode::Overlay;

    // Validates the whole policy value (fail-fast, first failure in the documented order); has no
    // side effects, so a failed policy leaves whatever the caller holds untouched.
    static Result<RbacPolicy> from_json(const Json& value);
};

// Reads the grant object at position `index` of the grants array (steps 6 to 13 of the format);
// part of RbacPolicy::from_json.
Result<Grant> parse_grant(const Json& value, std::size_t index);

}  // namespace quillet::rbac
