// Pieces every stage builder of the pipeline layer shares: the paging stages of a query or of a
// relation, the text2query limit rules, and the aliases a having condition references.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "schema/registry.hpp"

namespace quillet::pipeline::util {

// {key: value} with the value moved in. A braced `Json{{key, value}}` builds the pair as an array
// first and then the object from it: the stage builders make several of these per relation.
inline Json single_member(std::string key, Json value) {
    Json out(Json::value_t::object);
    out.get_ref<Json::object_t&>().emplace(std::move(key), std::move(value));
    return out;
}

// An empty object with room for `members` members: a builder that knows how many it writes
// spares the moves of every member at each growth.
inline Json object_with_room(std::size_t members) {
    Json out(Json::value_t::object);
    out.get_ref<Json::object_t&>().reserve(members);
    return out;
}

// [first, second], both moved in, for the same reason.
inline Json pair_array(Json first, Json second) {
    Json out(Json::value_t::array);
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(2);
    items.push_back(std::move(first));
    items.push_back(std::move(second));
    return out;
}

// The largest $limit of a text2query query or relation, and the root limit when none is given.
inline constexpr std::int64_t kT2qLimitCap = 1000;

// Appends {"$sort": sort}, {"$skip": skip}, {"$limit": limit} in that order, each only when given
// (non-null pointer) and not null. Values are copied as they are; their types are not checked.
void append_order(std::vector<Json>& stages, const Json* sort, const Json* skip, const Json* limit);

// Root limit. Under text2query always present: a number becomes min(number, 1000) truncated
// toward zero; anything else, and a number whose truncation is negative (which must not lift the
// cap), becomes 1000. Under standard the limit unchanged (nullptr gives none).
std::optional<Json> force_t2q_limit(const schema::registry::Registry& registry, const Json* limit);

// Relation limit. None stays none. Under text2query a number becomes min(number, 1000) truncated
// toward zero, and 1000 when that is negative; any other value (null included) is kept. Under
// standard the limit unchanged.
std::optional<Json> clamp_t2q_limit(const schema::registry::Registry& registry, const Json* limit);

// Inserts into `out` every plain key of the condition `expr` that `accept` admits, looking through
// the arrays of "$and" / "$or" / "$nor"; other "$" keys are skipped whole and values under plain
// keys are not inspected. A non-object (also a logic array item) contributes nothing. `accept`
// must be a pure test: the order of its calls is unspecified. Nesting depth is not limited.
void collect_having_agg_refs(const Json& expr, const std::function<bool(std::string_view)>& accept,
                             NameSet& out);

}  // namespace quillet::pipeline::util
