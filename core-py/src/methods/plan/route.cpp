/*
 * Ends a planning call by turning the planner's outcome into a Python value. A failed plan is
 * raised first; a plan without an override passes through untouched, and otherwise the guard must
 * agree before the location keys are rewritten.
 */
#include "methods/plan/route.hpp"

#include <utility>

#include "command/cmd.hpp"
#include "command/guard.hpp"
#include "schema/registry.hpp"

namespace quillet::methods::plan {

Result<Json> with_route_override(Json plan, const std::optional<Json>& route_override,
                                 const schema::registry::Registry& registry) {
    if (!route_override) return plan;
    // Checked before the rewrite, so a refusal returns just the error.
    if (auto st = command::ensure_route_override_allowed(registry, true); !st) {
        return fail(st.error());
    }
    command::cmd::apply_route_override(plan, *route_override);
    return plan;
}

PyObject* plan_result(Result<Json>&& plan, const std::optional<Json>& route_override,
                      const py::Call& call) {
    if (!plan) return py::raise(plan.error());
    return py::result(with_route_override(std::move(*plan), route_override, call.core()),
                      call.result_texts());
}

}  // namespace quillet::methods::plan
