// The documents of a SQL group query, known before any row is read: the `$group` stage gives each
// group the same keys (`_id` and one per accumulator), so every path of the documents that
// follow it, through any `$project`, is known at translation time. A node is a value of the
// statement (a result column) or an object of named nodes; row restoration rebuilds exactly that
// tree from the columns' paths.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.hpp"

namespace quillet::dialect::select::group_agg {

struct DocNode {
    std::optional<std::size_t> value;  // a leaf: the index of its value among the statement's
    std::vector<std::pair<std::string, DocNode>> members;  // an object (no value), in order

    bool is_object() const { return !value.has_value(); }
    const DocNode* member(std::string_view name) const;
    // The member of that name, appended as an empty object when missing.
    DocNode& put(std::string_view name);
};

// The node at a dotted path below `doc`; nullptr where the path is missing or runs through a
// value (a scalar has no members).
const DocNode* node_at(const DocNode& doc, std::string_view path);

// The documents a `$project` makes of `doc`, read as MongoDB reads it: inclusion (true or a
// non-zero number), exclusion (false or 0; in an inclusion only of `_id`) and field paths
// ("$name", "$a.b") under new names, dotted or nested; `_id` is kept unless excluded. What it
// cannot follow is refused with a message naming the field: an expression, a literal, a variable,
// inclusion mixed with exclusion, colliding paths, an empty projection.
Result<DocNode> project_doc(const DocNode& doc, const Json& spec);

}  // namespace quillet::dialect::select::group_agg
