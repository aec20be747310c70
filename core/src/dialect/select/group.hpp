// `$group` pipelines in SQL: the `$group` stage read back into group keys and accumulators, and the
// one SELECT ... GROUP BY that answers the whole group query (its condition, having, order and
// paging included). Each key becomes the column b<i>, each accumulator a<j>; rows fold back into
// the documents MongoDB gives: the stage's own (keys under `_id`), or what the `$project`s after
// it make of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.hpp"
#include "dialect/backend.hpp"
#include "dialect/column.hpp"
#include "dialect/ir.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

namespace quillet::dialect::select::group_agg {

// One group key: its output path ("a.b" for a member of a nested `_id` object) and the field it
// references, without the "$" ("rel.field" when it crosses a relation).
struct GroupKey {
    std::string out;
    std::string field;

    friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

enum class AggOp { CountRows, CountField, Sum, Avg, Min, Max };

// One accumulator of the `$group` stage, named by its member key.
struct GroupAggCol {
    std::string alias;
    std::optional<std::string> field;  // none only for CountRows
    AggOp op = AggOp::CountRows;

    friend bool operator==(const GroupAggCol&, const GroupAggCol&) = default;
};

// A parsed `$group` stage. Accumulators keep the stage's (sorted) key order.
struct GroupSpec {
    std::vector<GroupKey> keys;
    std::vector<GroupAggCol> aggs;
    bool id_object = false;  // `_id` is an object of references (maybe none), not one or null
    // The planner's default row follows (its `$facet` and `$replaceRoot`): a group without keys
    // answers one row over no documents; the stage alone answers none.
    bool default_row = false;

    friend bool operator==(const GroupSpec&, const GroupSpec&) = default;
};

// The backend's floating type of averages: DOUBLE, DOUBLE PRECISION or REAL.
std::string_view float_type(Backend backend);

// The `$group` value; `_id` missing or null is the whole-table group.
Result<GroupSpec> parse_group(const Json& value);

// Appends the keys of an `_id` value: a field reference, or an object of them (nested allowed).
Status flatten_id(const Json& value, std::string_view prefix, std::vector<GroupKey>& keys);

// The operand of an accumulator: the grouped table's own scalar column of `field`.
Result<std::string> agg_expr(std::string_view alias, std::string_view field,
                             const schema::Schema& schema, Backend backend);

// The operand of an accumulator over `field` of the table `schema` describes, read under the
// table alias `table`: its scalar column, or where the table has no column for the name (an
// undeclared name, a dotted path below a scalar column) a NULL, as MongoDB reads a missing
// field. Nothing for an "array"/"object" field or a path into one. A name whose head is a
// relation keeps its column: the rows hold no such key unless a join brings it.
std::optional<std::string> acc_operand(Backend backend, const schema::Schema& schema,
                                       std::string_view table, std::string_view field);

// MIN or MAX of `operand`; over a boolean column the backend's own form where it has no MIN/MAX
// of booleans (PostgreSQL: bool_and / bool_or), which orders false before true as MongoDB does.
std::string min_max_sql(Backend backend, bool max, const std::string& operand, bool boolean);

// The operand of a `$sum` or `$avg` over `field` of `schema`, read through `operand`: MongoDB
// adds only numbers. The declared type decides where it says what the column holds: a number
// field is the operand itself, a text, boolean or date field (and `_id` unless declared a number)
// adds nothing (a NULL of the backend's floating type); a field of any other type word may hold
// anything and adds the values its column holds as numbers.
std::string numeric_operand(Backend backend, const std::string& operand,
                            const schema::Schema& schema, std::string_view field);

// The statement of a group query. `sort` holds the post-group `$sort` keys with their directions
// (negative = descending), named in the documents the first `sort_at` projections make;
// `projections` are the post-group `$project` stages in order, which decide the output.
// `relation_conditions` names each relation the pipeline looked up, with the condition the related
// row must meet to be joined for a key across that relation (the lookup's own condition with the
// related model's owner and row rights; null for none); a related row that fails it groups as a
// missing one, and a key across a relation not named there reads as missing.
Result<SqlStmt> translate_group(Backend backend, const schema::Schema& schema,
                                const schema::registry::Registry& registry, const GroupSpec& group,
                                const std::vector<const Json*>& pre_conditions,
                                const std::optional<Json>& having,
                                const std::vector<std::pair<std::string, std::int64_t>>& sort,
                                std::size_t sort_at, std::int64_t skip,
                                std::optional<std::int64_t> limit,
                                const std::vector<Json>& projections, std::size_t& counter,
                                std::vector<std::string>& warnings,
                                const std::vector<std::pair<std::string, Json>>&
                                    relation_conditions = {});

}  // namespace quillet::dialect::select::group_agg
