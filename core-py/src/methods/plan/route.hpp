// The route-override step every planning method with a `route_override` argument ends with: the
// core plans first, then a given override is refused under text2query or rewrites the location
// keys of every command document in the result.
#pragma once

#include <cstddef>
#include <optional>

#include "common.hpp"
#include "frame.hpp"

namespace quillet::schema::registry {
class Registry;
}

namespace quillet::methods::plan {

// The ready plan with the override applied (the override as Call::route_override read and
// checked it). A given override is refused under text2query whatever it holds, the empty object
// included: the host alone may redirect.
Result<Json> with_route_override(Json plan, const std::optional<Json>& route_override,
                                 const schema::registry::Registry& registry);

// The plan's Python value after the override step, or the plan's own error (which wins over the
// override refusal) raised as RuntimeError.
PyObject* plan_result(Result<Json>&& plan, const std::optional<Json>& route_override,
                      const py::Call& call);

}  // namespace quillet::methods::plan
