// Relation lookups: one selected relation of a GQL query becomes one `$lookup` stage that joins
// the target model's documents, limits them to what the caller may see (relation condition, owner
// condition, RBAC read row condition), sorts and pages them, fetches the nested relations and keeps
// only the selected fields.
//
// The stage shape is read back by the command planner and the SQL translation, so every key, let
// variable name and sub-pipeline position here is part of their interface:
//   {"$lookup": {"as": name, "from": collection, "let": {var: expr}, "pipeline": [
//       {"$match": join | {"$and": [join, condition?, owner?, rbac?]}},
//       $sort/$skip/$limit (unless deferred), nested lookups (+ $unwind for "one"),
//       $sort/$skip/$limit (when deferred), {"$project": …}?]}}
//
// The join pieces (`rel_let_expr`, `rel_match_expr`, `is_array_local_field`) and the row limits
// (`push_row_conditions`) are shared with the aggregate computed columns and the relation
// predicate lookups.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/access.hpp"
#include "common.hpp"
#include "pipeline/ast.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

namespace quillet::pipeline::lookup {

// Relations nest at most this deep (depth counted from 0 at the root).
inline constexpr std::size_t kMaxNestingT2q = 3;
inline constexpr std::size_t kMaxNestingStandard = 10;
// A relation with paging may have at most three ancestors with paging, in both profiles.
inline constexpr std::size_t kMaxPagingDepth = 4;

// A let-variable name: `prefix` followed by `field` with every character outside
// [A-Za-z0-9_] replaced by "_" (one "_" per character, multi-byte characters included). MongoDB
// refuses "$$a.b" and other punctuation in variable names; the "$" + field reference that the
// variable is bound to keeps the field as written.
std::string let_var_name(std::string_view prefix, std::string_view field);

// The let variable of a relation lookup: "rel_" + localField, sanitised as above ("_id" gives
// "rel__id").
std::string rel_let_var(std::string_view local_field);

// The value bound to the let variable, over the owning document's local field:
//   not an array field: {"$ifNull": ["$" + localField, null]}
//   an array field:     {"$cond": [{"$isArray": "$" + localField}, "$" + localField, []]}
Json rel_let_expr(std::string_view local_field, bool is_array);

// {"$expr": {op: ["$" + foreignField, "$$" + let_var]}}, op "$in" over an array local field,
// "$eq" otherwise.
Json rel_match_expr(std::string_view foreign_field, std::string_view let_var, bool is_array);

// Whether `schema` declares a field under exactly `name` (no path resolution) whose type word is
// exactly "array".
bool is_array_local_field(const schema::Schema& schema, std::string_view name);

// Appends the owner condition of `target` for the caller (when reads are limited to the caller's
// own documents), then the RBAC read row condition (when one applies). Never fails.
void push_row_conditions(std::vector<Json>& conditions, const access::ModelAccess& target);

// A key of a sort of an outer level that orders by what a relation's lookup writes: the key as
// the caller wrote it, and its path below the relation ("phone" of "attendee.phone").
struct OuterSortKey {
    std::string key;
    std::string path;
};
using OuterSortKeys = std::vector<OuterSortKey>;

// The keys of `sort` (none unless it is an object) that reach into the documents of `relation`
// ("relation.path"), where `schema` declares no field of that name.
OuterSortKeys sort_keys_into(const schema::Schema& schema, const Json* sort,
                             std::string_view relation);

// The `$lookup` stage of relation `name` (selected as `rel`, declared by `owner` as `def`, whose
// target model is `target`). `depth` is the nesting depth (0 at the root), `paging_depth` the
// number of ancestor relations with paging. Nested relations are built recursively, each
// followed by its `$unwind` when its type is "one"; a root relation's `$unwind` is the caller's.
// `outer_sort` are the keys of the sorts around the relation that order by its documents: what
// they order by is fetched although not selected (the caller's read of it is judged before
// planning, and post-processing cuts it from the answer), and a key through a relation of the
// target that the selection leaves out is refused as at the relation's own level.
Result<Json> build_lookup(std::string_view name, const ast::RelAst& rel, const Json& params,
                          const schema::RelationDef& def, const schema::Schema& target,
                          const schema::Schema& owner, std::size_t depth, std::size_t paging_depth,
                          const access::Access& access, const OuterSortKeys& outer_sort = {});

// {"$unwind": {"path": "$" + name, "preserveNullAndEmptyArrays": true}}: what follows the lookup
// of a relation of type "one".
Json unwind_stage(std::string_view name);

// A sort key whose first step names a relation of `schema` (and no declared field) orders by what
// that relation's lookup writes into each document. A relation the same level does not select has
// no lookup: the key would order by a field no document holds, which MongoDB answers in storage
// order without a word and SQL cannot order by at all. Refuses the first such key in key order,
// unless its relation is in `served_elsewhere` (relations of a federated root that another fetch
// unit serves, whose sort the federated planner reports itself). A sort that is no object passes.
Status check_sort_relations(const schema::Schema& schema, const Json& sort,
                            const ast::Relations& selected, const NameSet& served_elsewhere = {});

// "关系 "{relation}" 未在 schema "{schema}" 中定义": a selected relation the model does not
// declare.
std::string undefined_relation_message(std::string_view relation, std::string_view schema);

}  // namespace quillet::pipeline::lookup
