// Relation aggregate predicates: condition entries that test the rows of a related model
// ("customers with at least one paid order", "customers without orders"), their parsing into
// RelPredicate records, and the plan that runs them: one `$lookup` per predicate and the condition
// with every predicate replaced by a test of that lookup's output.
//
// The lookup names (`__rp<N>__<rel>`, `__rn<i>__<rel>`) and the stage shapes are read back by the
// SQL translation, which turns them into EXISTS subqueries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/access.hpp"
#include "common.hpp"
#include "pipeline/group.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

namespace quillet::pipeline::relation_filter {

// A filter on rows one relation further: `relation.field` keys of a predicate filter whose first
// segment is a relation of the related model.
struct NestedRelFilter {
    std::string rel;            // relation of the related model
    std::string as;             // "__rn<i>__<rel>"; empty until the predicate names it
    std::string model;          // that relation's target model
    std::string local_field;    // a field of the related model
    std::string foreign_field;  // a field of the nested model
    Json filter = Json::object();  // keys relative to the nested model

    friend bool operator==(const NestedRelFilter&, const NestedRelFilter&) = default;
};

// One relation aggregate predicate of a condition.
struct RelPredicate {
    std::string rel;  // as written in the condition
    std::string as;   // "__rp<N>__<rel>", N its position in the condition's walk
    std::string model;
    std::string local_field;
    std::string foreign_field;
    std::vector<NestedRelFilter> nested;
    std::vector<std::pair<std::string, group::AggDef>> aggs;  // referenced by having, by alias
    Json having = Json::object();
    std::optional<Json> filter;  // rows condition without nested paths; none when empty
    bool negated = false;        // holds when no group of related rows passes

    friend bool operator==(const RelPredicate&, const RelPredicate&) = default;
};

struct RelationFilterPlan {
    std::vector<Json> lookups;  // one per predicate, in predicate order
    std::vector<RelPredicate> preds;
    Json condition;  // every predicate replaced by its proxy condition
};

// The comparison of a shorthand aggregate: {"$of"?: field, one comparison operator: value}.
struct PredValue {
    std::string op;  // "$gt", "$gte", "$lt", "$lte", "$eq" or "$ne"
    Json value;
    std::optional<std::string> field;
};

// Plans a condition: nothing when it holds no relation predicate, else the lookups and the
// rewritten condition. Validates the condition first (types::validate_condition, its refusal
// given as it is), then checks the caller's rights over every relation, field and model touched.
Result<std::optional<RelationFilterPlan>> plan(const schema::Schema& schema,
                                               const access::Access& access, const Json& condition);

// The rewriting walk: predicates found at the levels reached through "$and", "$or", "$nor" and
// "$not" are appended to `preds` and replaced by their proxy conditions.
Result<Json> rewrite_value(const Json& value, const schema::Schema& schema,
                           const schema::registry::Registry& registry,
                           std::vector<RelPredicate>& preds);
Result<Json> rewrite_object(const Json& object, const schema::Schema& schema,
                            const schema::registry::Registry& registry,
                            std::vector<RelPredicate>& preds);

// {"$exists": !negated}.
Json proxy_cond(bool negated);

// Every field key of `filter` (looking through "$and" / "$or" / "$nor") readable on `model`.
Status check_filter_readable(const access::Access& access, const schema::Schema& model,
                             const Json& filter);

// A copy of `filter` with every field key prefixed by `prefix`.
Result<Json> prefix_filter(const Json& filter, std::string_view prefix);

// The relation of a nested lookup name: for "__rn<i>__<rel>" the text after the first "__" that
// follows "__rn"; none otherwise.
std::optional<std::string> nested_rel_name_from_as(std::string_view name);

// Parses the predicate `value` on relation `rel` of `schema` and appends its record to `preds`;
// `preds` is unchanged on failure.
Status build_pred(const schema::Schema& schema, const schema::registry::Registry& registry,
                  std::string_view rel, const Json& value, bool negated,
                  std::vector<RelPredicate>& preds);

// The value of a shorthand aggregate other than "$exists".
Result<PredValue> parse_pred_value(const Json& value, bool of_required, std::string_view rel,
                                   std::string_view op);

// The `$of` field: a declared scalar field of the related model.
Status validate_scalar_field(const schema::Schema& model, std::string_view rel,
                             std::string_view field);

// {alias: {op: value}}.
Json cond_obj(std::string_view alias, std::string_view op, const Json& value);

// Validates a predicate filter against the related model and splits off its nested relation
// paths into `nested`. Gives the filter without them.
Result<Json> parse_pred_filter(const schema::Schema& model,
                               const schema::registry::Registry& registry, std::string_view rel,
                               const Json& value, bool text2query,
                               std::vector<NestedRelFilter>& nested, bool in_or);

// One field key of a predicate filter: `_id`, or a path whose head is a declared field of the
// related model.
Status validate_pred_field(const schema::Schema& model, std::string_view rel,
                           std::string_view field, bool text2query);

// {"$and": [the items of a when a is exactly {"$and": [...]}, else a; then b]}.
Json merge_and(const Json& a, const Json& b);

}  // namespace quillet::pipeline::relation_filter
