// Members a caller reads on its own documents only: the planner projects them with a condition on
// each document's creator stamp (pipeline::projection::own_only_entry), and a statement selects
// them the same way, so the rows hold nothing post-processing would cut. On the other rows a
// field's column is NULL and the present list leaves the key out: the key is absent there, not
// null, as the document store's `$$REMOVE` leaves it. A relation's join matches on the caller's
// own documents alone; the others come back with no related documents (an empty array, or null
// for a single one), and an aggregate column null, where the document store leaves the key out;
// post-processing removes the key from them on both.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "dialect/backend.hpp"

namespace quillet::dialect::select::own_only {

// Projected keys fetched on the caller's own documents only, each with that caller's userId.
using Gates = std::map<std::string, std::string, std::less<>>;

// The gates of a projection's entries, the rest of it left to the inclusion reading: a key whose
// value is an own-only entry. A userId the statement cannot hold as a literal (a NUL in it) is
// refused.
Result<Gates> read_gates(const Json& projection);

// The test that a row of table alias `table` is `user`'s: its creator stamp is that userId.
std::string own_test(Backend backend, std::string_view table, std::string_view user);

// `expr`, the value of `key` in the row of table alias `table`, where the row's creator stamp is
// the gate's userId; NULL elsewhere. `expr` itself for a key without a gate.
std::string gated_value(Backend backend, const Gates& gates, std::string_view key,
                        std::string_view table, std::string expr);

// The present list `present` of a row of table alias `table`, without the top-level gated keys on
// the rows whose creator stamp is not the caller's; `present` itself without such keys.
std::string gated_present(Backend backend, const Gates& gates, std::string_view table,
                          std::string present);

}  // namespace quillet::dialect::select::own_only
