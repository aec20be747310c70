// Read plans: a GQL read becomes the command documents the host runs, with the caller's read
// rights checked and the rows limited to what it may see.
//
// Three modes:
//   find       the stage list is one `$match`: a plain find with the projection;
//   two_phase  relations are selected and the query pages: phase one pages the ids (its sort,
//              skip and limit run before any lookup), phase two fetches the full documents of
//              those ids, and restore_sort_order puts them back in phase-one order;
//   aggregate  everything else, as one aggregation.
//
// The host's parameters object is never changed: the planners work on a copy and reference the
// values they add from the Ast with "@" (conditions under "__core_owner__", the one-document
// limit under "__core_one_limit__").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/access.hpp"
#include "common.hpp"
#include "computes/inject.hpp"
#include "permission/context.hpp"
#include "pipeline/ast.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

namespace quillet::command::query {

// The placeholder phase two holds where the host puts the array of phase-one ids.
inline constexpr const char* kPhase1Ids = "{{phase1.ids}}";
// Synthetic parameters: the Ast reference and the params entry it names.
inline constexpr const char* kOwnerParamRef = "@__core_owner__";
inline constexpr const char* kOwnerParam = "__core_owner__";
inline constexpr const char* kOneLimitParamRef = "@__core_one_limit__";
inline constexpr const char* kOneLimitParam = "__core_one_limit__";

enum class QueryMode { Find, TwoPhase, Aggregate };

// "find", "two_phase" or "aggregate".
std::string_view mode_text(QueryMode mode);

struct QueryPlan {
    std::string collection;
    QueryMode mode = QueryMode::Find;
    std::vector<Json> commands;  // find: one find; two_phase: phase one, phase two; aggregate: one
    // {"ast", "inject"} for prepare_query / strip_query; none for pass-through and group queries.
    std::optional<Json> postprocess;
    // two_phase only: the first `$sort` stage, whole.
    std::optional<Json> sort;

    // {"collection", "commands", "mode", "postprocess", "sort"}, absent values as null; the
    // rvalue form moves the commands and the rest into the value.
    Json to_value() const&;
    Json to_value() &&;
};

// The first step of every read entry that takes a context: without one, refused when the registry
// requires a context, or under text2query. Any context passes, also one without userId.
Status ensure_context_gate(const access::Access& access);

// The caller's read restrictions of the root model (access::ModelAccess::merge_read) written into
// the query's condition: into the params entry its condition parameter names, or under a
// synthetic entry when it names none. Only with a context.
void merge_row_limits(pipeline::ast::Ast& ast, Json& params, const access::ModelAccess& rights);

Result<QueryPlan> plan_query(std::string_view gql, const Json& params,
                             const schema::registry::Registry& registry,
                             const std::optional<permission::Context>& ctx);

// A read that wants one document: without a `limit` parameter (and outside pass-through) the
// query is limited to 1.
Result<QueryPlan> plan_query_one(std::string_view gql, const Json& params,
                                 const schema::registry::Registry& registry,
                                 const std::optional<permission::Context>& ctx);

// The common core of the read entries: gates, read rights, the fields the caller names
// (read_rights.hpp), row restrictions merged into the query's condition (written into `params`, which a caller may have prepared with synthetic
// entries of its own), dependency injection, then build_plan.
Result<QueryPlan> plan_query_ast_mut(pipeline::ast::Ast ast, Json& params,
                                     const access::Access& access);

// The plan of a query whose conditions are already merged: `ast` drives the pipeline, `post_ast`
// and `inject` become the postprocess value. The context gates run again for direct callers.
// Selected relations must live on the root's data source. A pass-through for a caller other than
// an internal one is limited (read_rights.hpp): its row restriction becomes stage 0.
// `served_elsewhere`: the relations another fetch unit serves, as dotted paths from the root
// ("author", "book.author"; build_pipeline).
Result<QueryPlan> build_plan(pipeline::ast::Ast ast, const pipeline::ast::Ast& post_ast,
                             const computes::inject::InjectInfo& inject, const Json& params,
                             const access::Access& access, const NameSet& served_elsewhere = {});

// Object-field sub-selections as dotted paths (pipeline::build::flatten_object_fields_impl), at
// the root and in every selected relation against its target.
void flatten_object_fields(std::vector<std::string>& fields, pipeline::ast::Relations& relations,
                           const schema::Schema& schema, const access::Access& access,
                           std::size_t depth = 0);

// Pipeline pass-through: a `pipeline` parameter whose value is an array. Any other value is no
// pass-through, and the query is planned as if the parameter were absent.
bool has_pipeline(const pipeline::ast::Ast& ast, const Json& params);

// With a context, every selected declared relation (recursively, against its target) must be
// readable: the relation's own rule, the target's static read rule and its RBAC read right.
// Selections that are no declared relation, and relations without a target, are skipped.
Status check_readable_relations(const pipeline::ast::Relations& relations,
                                const schema::Schema& schema, const access::Access& access);

// Relation dependencies of computed columns are injected into the root query only: a selected
// synchronous column of a related model (or any, where the relation is read whole) that depends
// on a relation would be computed from rows never read, so the query is refused.
Status check_related_relation_deps(const pipeline::ast::Relations& relations,
                                   const schema::Schema& schema, const access::Access& access);

}  // namespace quillet::command::query
