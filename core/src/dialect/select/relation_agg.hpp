// Relation aggregate predicates in SQL ("customers with more than two paid orders"): the
// predicate lookups the pipeline builder plans are read back against the schemas and rendered
// as one correlated EXISTS subquery each, grouped by the foreign key and tested with HAVING.
// Conditions on a relation one level further become inner EXISTS conditions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.hpp"
#include "dialect/backend.hpp"
#include "dialect/filter/filter.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

namespace quillet::dialect::select::relation_agg {

// A nested relation filter of a predicate: a relation of the predicate's target model.
struct SqlNested {
    std::string as;  // "__rn<i>__<relation>"
    std::string relation;
    std::string model;
    std::string local_field;        // a field of the predicate's target model
    std::string foreign_field;      // a field of this relation's target model
    std::optional<Json> condition;  // the inner lookup's own condition
    std::optional<Json> filter;     // the predicate filter's conditions on it, prefix removed

    friend bool operator==(const SqlNested&, const SqlNested&) = default;
};

// One accumulator of a predicate: its alias, its SQL aggregate and what that value holds, so
// that the having compares it as MongoDB compares the accumulated value.
struct SqlRelAcc {
    std::string alias;
    std::string expr;
    ScalarKind kind = ScalarKind::Any;

    friend bool operator==(const SqlRelAcc&, const SqlRelAcc&) = default;
};

// One predicate read back from its lookup.
struct SqlRelPredicate {
    std::string as;  // "__rp<N>__<relation>"
    std::string relation;
    std::string model;
    std::string local_field;
    std::string foreign_field;
    std::vector<SqlNested> nested;
    std::vector<SqlRelAcc> accs;
    Json having;
    std::optional<Json> filter;  // without the conditions on nested relations

    friend bool operator==(const SqlRelPredicate&, const SqlRelPredicate&) = default;
};

// Reads a predicate `$lookup` value (the object under "$lookup") of `root`.
Result<SqlRelPredicate> parse(const Json& lookup, const schema::Schema& root,
                              const schema::registry::Registry& registry, Backend backend);

// The predicate as "[NOT ]EXISTS (SELECT 1 FROM ... c WHERE ... GROUP BY ... HAVING ...)" over the
// parent row aliased `parent_alias`; placeholders continue `counter`.
Result<filter::WhereClause> exists_clause(Backend backend, std::string_view parent_alias,
                                          const schema::Schema& root,
                                          const schema::registry::Registry& registry,
                                          const SqlRelPredicate& pred, bool negated,
                                          std::size_t& counter, std::vector<std::string>* warnings);

// One accumulator of the predicate's `$group` over the target table aliased c.
Result<std::string> acc_to_sql(Backend backend, const schema::Schema& target, const Json& acc);

// Moves the conditions of `filter` on nested relations into their nested filters and gives the
// rest. A nested condition inside a logical group cannot be moved and is refused.
Result<std::optional<Json>> split_nested_keys(const std::optional<Json>& filter,
                                              std::vector<SqlNested>& nested);

// The conjuncts of a condition: {"$and": [...]} alone contributes its items' conjuncts.
void flatten_and(const Json& condition, std::vector<Json>& conjuncts);

// The first key (objects walked in key order, arrays in order) that addresses a nested relation.
std::optional<std::string> find_nested_key(const Json& condition,
                                           const std::vector<SqlNested>& nested);

}  // namespace quillet::dialect::select::relation_agg
