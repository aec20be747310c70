// The pipeline builder: a parsed GQL query and the host's parameters object become the stage list
// of a MongoDB aggregation pipeline for the query's model.
//
// Three ways of building: pipeline pass-through (the host's own stages, with condition and paging
// replacing or appended), group query (pipeline::group), and the ordinary query:
//   predicate lookups, $match, root relation lookups (+ $unwind for "one"), $sort, $skip, $limit,
//   aggregate computed-column stages.
// The builder checks no read right on the root model and merges no row condition into the root
// condition: the read planner does both before it calls build_pipeline.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/access.hpp"
#include "common.hpp"
#include "permission/context.hpp"
#include "pipeline/ast.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

namespace quillet::pipeline::build {

// The stage list (a JSON array of single-key stage objects). `ast` is flattened in place
// (flatten_object_fields_impl) on every path but the group path, also when an error follows.
// The sorts of the root and of every selected relation may name only relations selected at the
// same level (lookup::check_sort_relations); `served_elsewhere` names the relations that another
// fetch unit of a federated query serves, as dotted paths from the root ("author",
// "book.author"): the root sort may run through them as well, ordering by nothing here (the
// host orders the merged documents).
Result<Json> build_pipeline(ast::Ast& ast, const Json& params, const access::Access& access,
                            const NameSet& served_elsewhere = {});
// The same for one caller, as the host asks it.
Result<Json> build_pipeline(ast::Ast& ast, const Json& params,
                            const schema::registry::Registry& registry,
                            const std::optional<permission::Context>& ctx);

// A relation-shaped selection of an object field (one with nested field definitions) is a choice
// of its sub-fields: "address { city zip }" becomes the fields address.city and address.zip, and
// every relation entry of that name leaves the relation list.
void flatten_object_fields_impl(std::vector<std::string>& fields, ast::Relations& relations,
                                const schema::Schema& schema);

// Replaces the first stage that holds `key` by {key: value} as a whole, or appends {key: value}.
void override_or_append(std::vector<Json>& stages, std::string_view key, const Json& value);

// Appends, for each selected root relation in order, its `$lookup` and, for type "one", its
// `$unwind`. `sort` is the root sort (or none): what its keys order by in a relation's documents
// is fetched by that relation's lookup.
Status root_lookup_stages(const ast::Relations& relations, const schema::Schema& schema,
                          const Json& params, const Json* sort, std::vector<Json>& stages,
                          const access::Access& access);

}  // namespace quillet::pipeline::build
