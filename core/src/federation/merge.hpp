// The in-memory join of a federated read: the host has run every fetch unit of the plan on its
// own source and hands back one result array per unit; the merge attaches each unit's rows to
// their parents, edge after edge, by a hash join on the canonical id text of the join keys.
//
// Every unit's result is held against the plan's row cap before it is copied or indexed, and so
// are the rows one "many" edge attaches (parents sharing a key each get every row under it), so
// no source can grow the join without bound.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common.hpp"

namespace quillet::federation::merge {

// Row cap when the plan states none.
inline constexpr std::uint64_t kDefaultMaxRows = 100000;

// The merged root documents: a copy of the root unit's rows with every split relation attached
// under its name. `results` are in the order of the plan's "sources". An edge marked
// "localArray" (the parent's local key is an `array` field) joins every element of the parents'
// arrays, as a lookup does on one source. After every edge has
// joined, the join keys an edge marks "stripLocal" / "stripForeign" (keys the caller did not
// select or may not read) are removed from the documents they sit on.
Result<Json> merge_federated(const Json& plan, const std::vector<Json>& results);

// Appends the documents that `path` reaches from `docs`; array values are entered element by
// element. With an empty path every document is reached, whatever its kind.
void collect_at_path(Json& docs, const std::vector<std::string>& path,
                     std::vector<std::reference_wrapper<Json>>& out);

}  // namespace quillet::federation::merge
