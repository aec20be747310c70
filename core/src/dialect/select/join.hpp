// Relation lookups and aggregate computed columns of an aggregate pipeline, as LEFT JOINs of the
// one SELECT the aggregate translation builds: a relation lookup joins the target table as r<i>
// (paged relations through a ROW_NUMBER() window), an aggregate computed column joins a GROUP BY
// subquery as a<k> whose one value is the column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "dialect/backend.hpp"
#include "dialect/ir.hpp"
#include "dialect/select/select.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

namespace quillet::dialect::select {

// One relation lookup ready for SQL. Its position in the join list is its alias number.
struct Join {
    std::optional<std::size_t> parent;  // the join whose sub-pipeline held this lookup
    std::optional<std::int64_t> skip;
    std::optional<std::int64_t> limit;
    std::string relation;
    std::string as;
    std::string model;
    std::string local_field;
    std::string foreign_field;
    std::vector<std::string> path;  // relation names from the root document down to this one
    std::vector<bool> ones;         // per level of `path`: a single document?
    std::optional<Json> condition;  // on the target rows, the join itself left out
    // The sub-pipeline's first `$sort` and `$project` values, borrowed from the stages, which
    // outlive the translation; none where the sub-pipeline has no such stage.
    const Json* sort = nullptr;
    const Json* projection = nullptr;
    // The caller's userId where the owning document's projection fetches the relation on the
    // caller's own documents only (own_only.hpp): the join then matches on those alone.
    std::optional<std::string> own_only_user;
    // The target's table (related_schema), resolved once when the join is collected and read by
    // every sort key that goes through it; nullptr where it is refused, which render_join reports.
    const schema::Schema* table = nullptr;
    bool one = false;
};

// One aggregate computed column ready for SQL. Its position is its alias number.
struct ComputeAgg {
    std::string name;
    std::string relation;
    std::string model;
    std::string local_field;
    std::string foreign_field;
    std::string op;
    std::optional<std::string> field;
    std::optional<Json> condition;
    // The caller's userId where the root projection fetches the column on the caller's own
    // documents only (own_only.hpp): the other rows hold null.
    std::optional<std::string> own_only_user;
};

// What joins and computed columns add to the statement under assembly.
struct SelectParts {
    std::string from;  // the FROM text; JOIN texts are appended
    std::vector<std::string> items;
    std::vector<RowCol> columns;
    std::vector<Json> params;  // join and computed-column condition parameters, in text order
    AliasSet aliases;          // the column aliases handed out so far
    // ORDER BY items that order each parent's related documents, after the root's own order.
    std::vector<std::string> order;
};

// A stage value read as an integer: a JSON integer within the signed 64-bit range or a float with
// an integral value (5.0); nothing for larger numbers, other floats and non-numbers.
std::optional<std::int64_t> stage_int(const Json& value);

namespace lookup_join {

// The relation of `schema` a lookup addresses: by its `as` name, else the first relation (in name
// order) whose target is the model `from` or a registered model over the collection `from`, and
// whose local field is `local_field` when that is not empty.
std::optional<Join> resolve_join(const schema::Schema& schema,
                                 const schema::registry::Registry& registry, std::string_view as,
                                 std::string_view from, std::string_view local_field = {});

}  // namespace lookup_join

namespace aggregate {

// Appends the join of one `$lookup` value of `schema` and, depth first, those of the lookups in
// its sub-pipeline. A lookup that matches no relation leaves a warning and no join.
Status collect_lookup(const schema::Schema& schema, const schema::registry::Registry& registry,
                      const Json& lookup, std::optional<std::size_t> parent,
                      const std::vector<std::string>& parent_path,
                      const std::vector<bool>& parent_ones, std::vector<Join>& joins,
                      std::vector<std::string>& warnings);

// The refusal of a `$lookup` (its `as`) of `model` that collect_lookup matched to no relation.
std::string unmatched_lookup(const std::string& as, std::string_view model);

// Marks join `index` unwound: its level of every column path below it, its own included, holds
// one document (or null) in place of a list.
void mark_unwound(std::vector<Join>& joins, std::size_t index);

// The part of a sub-pipeline's `$match` stages that is not the join: the expression comparing
// `foreign_field` with a variable of the lookup's `let`.
std::optional<Json> lookup_extra_condition(const Json& sub_pipeline, const Json& let,
                                           std::string_view foreign_field);

// The aggregate computed column whose lookup `lookup` is (its `as` is "_" + the column name).
std::optional<ComputeAgg> resolve_compute_agg(const schema::Schema& schema, const Json& lookup);

// A sort key read through the joins below `parent` (none: the table aliased t): its first step
// names the relation of a join under `parent`, and the rest a scalar column of that join's model
// or, step by step, of the joins below it ("book.author.name"). `joined` is false when the first
// step names no such join; `expr`, the ORDER BY expression, is empty when the rest names no
// column. `missing`: the rest is a name the related table has no column for (`reads_as_missing`),
// so the key orders nothing.
struct JoinedSortKey {
    bool joined = false;
    std::optional<std::string> expr;
    bool missing = false;
};
JoinedSortKey joined_sort_key(Backend backend, const std::vector<Join>& joins,
                              std::optional<std::size_t> parent, std::string_view key);

// Appends join `index` of `joins` to `parts`: its JOIN text, select items, columns and condition
// parameters. `root` is the schema of the table aliased t.
Status render_join(Backend backend, const schema::Schema& root,
                   const schema::registry::Registry& registry, const std::vector<Join>& joins,
                   std::size_t index, std::size_t& counter, std::vector<std::string>& warnings,
                   SelectParts& parts);

// Appends aggregate computed column number `index` to `parts`.
Status render_compute_agg(Backend backend, const schema::Schema& root,
                          const schema::registry::Registry& registry, const ComputeAgg& agg,
                          std::size_t index, std::size_t& counter,
                          std::vector<std::string>& warnings, SelectParts& parts);

}  // namespace aggregate

}  // namespace quillet::dialect::select
