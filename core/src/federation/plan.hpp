// Federated planning: one GQL read whose models live on several data sources (or in several
// namespaces of one non-SQL source). The caller is checked like a plain read, the relation tree
// is routed into fetch units and join edges, and every unit is planned as an ordinary read of its
// own model. The host runs each unit on its source and hands the results, in the order of
// "sources", to merge_federated.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common.hpp"
#include "federation/route.hpp"
#include "permission/context.hpp"

namespace quillet::schema::registry {
class Registry;
}

namespace quillet::federation::plan {

// Format version of the federated plan.
inline constexpr std::uint64_t kPlanVersion = 2;

// Rows one fetch unit may return before the merge refuses to join it.
inline constexpr std::uint64_t kMaxRowsText2Query = 10000;
inline constexpr std::uint64_t kMaxRowsStandard = 100000;

// {"degraded", "join": {"edges", "type": "hash"}, "kind": "federated", "maxRowsPerSource",
//  "postprocess", "root", "sources", "v"}. The plan has this full shape also when the query
// touches one source only. `params` is never changed: every synthetic parameter goes into a copy.
Result<Json> plan_federated(std::string_view gql, const Json& params,
                            const schema::registry::Registry& registry,
                            const std::optional<permission::Context>& ctx, const Json& ds_config);

}  // namespace quillet::federation::plan
