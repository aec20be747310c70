// Where a read finds the table of a related model (a join, a computed column's subquery, a
// relation predicate's EXISTS, a group key across a relation) when its command was routed to
// another namespace than its model declares.
#pragma once

#include <string>

#include "dialect/backend.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

namespace quillet::dialect::select {

// The table reference of `related` in a statement over `root`, the schema the command addresses
// with the command's namespace already applied. When that namespace differs from the one `root`
// is registered with (a route override: another tenant's copy of the same tables), a related
// model registered on the same source and in the same namespace as `root` is read in the
// command's namespace too, so one tenant's rows never join another tenant's. A related model
// declared elsewhere, and every related model of a command that was not routed, keeps its own
// namespace.
std::string related_table(Backend backend, const schema::Schema& root,
                          const schema::registry::Registry& registry,
                          const schema::Schema& related);

}  // namespace quillet::dialect::select
