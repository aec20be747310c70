// Aggregate commands in SQL: the stage list of one aggregate command document becomes exactly one
// SELECT, with its bound parameters and the row shape that folds its rows back into documents.
// A pipeline around a `$group` goes to the group translation; any other builds the root columns,
// one LEFT JOIN per relation lookup and aggregate computed column, WHERE (relation predicates as
// EXISTS subqueries), ORDER BY and LIMIT/OFFSET.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "dialect/backend.hpp"
#include "dialect/filter/filter.hpp"
#include "dialect/ir.hpp"
#include "dialect/select/relation_agg.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

namespace quillet::dialect::select::aggregate {

// One statement for `stages` over `schema` (already carrying the command's namespace). Warnings
// and unsupported entries are appended in the order their causes are met; entries appended before
// a failure stay.
Result<std::vector<SqlStmt>> translate_aggregate(Backend backend, const schema::Schema& schema,
                                                 std::span<const Json> stages,
                                                 const schema::registry::Registry& registry,
                                                 std::vector<std::string>& warnings,
                                                 std::vector<Json>& unsupported);

// Claims the proxy keys ("__rp<N>__<rel>.0") of relation predicates in a WHERE condition and
// renders each as the EXISTS subquery of its predicate over the root table t.
class PredResolver : public filter::RelPredResolver {
  public:
    PredResolver(const std::vector<relation_agg::SqlRelPredicate>& preds,
                 const schema::Schema& root, const schema::registry::Registry& registry,
                 Backend backend)
        : preds_(preds), root_(root), registry_(registry), backend_(backend) {}

    Result<std::optional<filter::WhereClause>> resolve(std::string_view key, const Json& cond,
                                                       std::size_t& counter,
                                                       filter::Warnings* warnings) override;

  private:
    const std::vector<relation_agg::SqlRelPredicate>& preds_;
    const schema::Schema& root_;
    const schema::registry::Registry& registry_;
    Backend backend_;
};

}  // namespace quillet::dialect::select::aggregate
