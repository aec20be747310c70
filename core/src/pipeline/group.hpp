// Group queries: the validated `group` parameter, the checks of `having` against it, the read
// rights a group query needs, and the stages that run it.
//
// The `$group` stage and the accumulator expressions built here are read back by the SQL
// translation to build GROUP BY statements, so their shapes are exact to the key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/access.hpp"
#include "common.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

namespace quillet::pipeline::group {

// One aggregate: the accumulator ("$count", "$sum", "$avg", "$min" or "$max") and the aggregated
// field, a declared scalar top-level field; no field only for "$count" over "*" (count rows).
struct AggDef {
    std::string op;
    std::optional<std::string> field;

    friend bool operator==(const AggDef&, const AggDef&) = default;
};

// A validated `group` parameter. Keys keep the order of the input array and are unique; aliases
// are in byte-wise ascending order, non-empty, never "_id" and never equal to a key.
struct GroupSpec {
    std::vector<std::string> by;
    std::vector<std::pair<std::string, AggDef>> aggs;

    bool is_key(std::string_view name) const;
    bool is_alias(std::string_view name) const;
    // The alias's aggregate, or nullptr.
    const AggDef* agg(std::string_view alias) const;

    friend bool operator==(const GroupSpec&, const GroupSpec&) = default;
};

// Validates `value` (the `group` parameter) against `schema`. The registry resolves the targets
// of one-relation keys and gives the profile for the text2query guard. First failure wins.
Result<GroupSpec> parse(const schema::Schema& schema, const Json& value,
                        const schema::registry::Registry& registry);

// The caller's read rights over every key (and, for one-relation keys, the relation, its target
// model and the target field) and every aggregated field. Without a context it passes.
Status validate_read_permission(const access::Access& access, const schema::Schema& schema,
                                const GroupSpec& spec);

// "$having 必须是条件对象" for a non-object, else the walk.
Status validate_having(const GroupSpec& spec, const Json& having);

// The recursive check of one having value: any non-object passes; object keys must be group keys,
// aliases, or "$and" / "$or" / "$nor" over arrays.
Status validate_having_walk(const GroupSpec& spec, const Json& value);

// The complete pipeline of a group query. Every optional parameter is nullptr when absent (a null
// value counts as absent); `limit` has already been through the text2query limit rule.
Result<std::vector<Json>> build_stages(const GroupSpec& spec,
                                       const std::vector<std::string>& fields,
                                       bool no_relations_selected, const Json* condition,
                                       const Json* having, const Json* sort, const Json* skip,
                                       const Json* limit, const schema::Schema& schema,
                                       const access::Access& access);

// The accumulator expression of one aggregate; "$max" for an operator outside the five.
Json acc_expr(const AggDef& agg);

// Puts `value` at the path `segments` inside `object`, creating objects on the way. When an entry
// on the way exists and is not an object the value is dropped.
void insert_nested(Json& object, const std::vector<std::string>& segments, Json value);

// Moves a having condition onto the rows of the `$group` stage: group keys become their key paths
// ("_id", or "_id.<key>" with two or more keys), aliases stay.
Json rewrite_having(const GroupSpec& spec, const Json& value);

// Sort keys that are group keys become their key paths; everything else is copied.
Json rewrite_order(const std::vector<std::string>& keys, const Json& sort);

// The final {"$project": …} of a group query for the selected fields.
Json projection(const GroupSpec& spec, const std::vector<std::string>& fields);

}  // namespace quillet::pipeline::group
