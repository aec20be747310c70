// Folding flat SQL result rows back into the nested documents a document database would return:
// one document per distinct `_id` (in first-appearance order), nested paths rebuilt, joined
// relations regrouped into arrays or single documents, booleans and JSON columns decoded, and null
// keys emitted only where the stored document really holds the key.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "dialect/ir.hpp"

namespace quillet::dialect::row {

// One document per group of rows sharing an `_id` value (compared as whole JSON values, so 1 and
// "1" differ); without an id column every row is its own group. Rows that are not objects still
// count as rows.
Json restore_rows(const RowShape& shape, const Json::array_t& rows);

// The shape read with RowShape::from_value (its messages pass through unchanged); rows that are
// not an array count as none. Fewer rows than the shape's minRows fail with the message of a
// write that did not take place.
Result<Json> restore_rows_json(const Json& shape, const Json& rows);

// One document at relation depth `depth` from the rows of one group (at least one). Leaves are
// read from the first row; the relations below this depth are regrouped per related document.
// `present` is the document's present list (",_id,a,b,"): the root's from the shape's "present"
// alias, a related document's from its relation's "presentList" column; none without one.
Json build_object(const std::vector<const RowCol*>& columns, const std::vector<const Json*>& rows,
                  std::size_t depth, std::optional<std::string_view> present);

// The children of the relation named `key` at `depth`: an array, or for a single relation the
// first child or null.
Json relation_value(const std::vector<const RowCol*>& columns, const std::vector<const Json*>& rows,
                    std::size_t depth, std::string_view key);

// Puts `value` into `target` at `path`: 1/0 become booleans under `is_bool`; a null leaf is kept
// only when `always` is set or the present list names the key; a non-object on the way drops it.
void merge_path(Json& target, std::span<const std::string> path, Json value,
                std::optional<std::string_view> present, bool always, bool is_bool);

}  // namespace quillet::dialect::row
