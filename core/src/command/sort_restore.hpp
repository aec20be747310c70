// The order of a two-phase read. Phase one pages the ids in sorted order; phase two fetches the
// full documents of those ids without sorting, so the host puts them back in phase-one order.
// A sort on a dotted key names a field that exists only after the lookups, so such a query cannot
// be paged in phase one at all.
#pragma once

#include <optional>
#include <vector>

#include "common.hpp"

namespace quillet::command::query {

// Reorders `items` by the position of their `_id` among `ids` (compared by canonical id text, the
// first position of a repeated id counting). Items whose id is not listed go after every ranked
// one; ties keep their arrival order. Only the presence of `sort` matters, and fewer than two ids
// leave the items alone.
void restore_sort_order(std::vector<Json>& items, const std::vector<Json>& ids,
                        const std::optional<Json>& sort);

// Whether a stage is a `$sort` with some dotted key.
bool sorts_by_relation(const std::optional<Json>& stage);
bool sorts_by_relation(const Json* stage);

}  // namespace quillet::command::query
