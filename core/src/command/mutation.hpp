// The nested mutation: one data object for a record and the records of its related models,
// expanded into ordered steps, parents before children. A child points to its parent through the
// placeholder "{{step.N._id}}", N being the parent's step, which the host replaces with the `_id`
// that step wrote before it runs the child's. A record carrying a unique key becomes an upsert,
// any other an insert. Data for a relation the caller may not read is skipped with a degraded
// note instead of failing the mutation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/access.hpp"
#include "command/insert.hpp"
#include "common.hpp"
#include "permission/context.hpp"

namespace quillet::schema::registry {
class Registry;
}  // namespace quillet::schema::registry

namespace quillet::command::mutation {

// A planning compromise reported beside the result: {"code", "hint", "layer", "message"}.
struct Degraded {
    std::string code;
    std::string hint;
    std::string layer;
    std::string message;

    Json to_value() const;
};

struct PlanOut {
    std::vector<Json> steps;  // {"command", "model"}, in the order the host runs them
    std::vector<Degraded> degraded;

    // {"degraded": [...], "steps": [...]}
    Json to_value() const;
};

// "{{step.N._id}}"
std::string step_placeholder(std::size_t index);

Result<PlanOut> plan_mutation(std::string_view model, const schema::registry::Registry& registry,
                              const std::optional<permission::Context>& ctx, const Json& data,
                              std::int64_t now, const std::vector<std::string>& new_ids);

// The foreign key a child record of a many relation takes: its parent's step placeholder.
struct ParentLink {
    std::string field;
    std::string placeholder;
};

// Appends the node's step, then its children's, to `plan`. `depth` counts the nodes above it;
// `link`, for a child, is set in its record after the writable-field filter.
Status plan_mutation_node(std::string_view model, const access::Access& access, const Json& data,
                          std::int64_t now, mutate::IdCursor& cursor, PlanOut& plan,
                          std::size_t depth = 0, const ParentLink* link = nullptr);

}  // namespace quillet::command::mutation
