// What a caller's read may name and run beyond the model and relation read rights.
//
// Filtering, ordering or aggregating by a field reveals its values one query at a time, so every
// field a caller names in its own parameters must be one it may read; under an RBAC field set
// that holds for names no schema declares too (`_id` excepted). The row restrictions the planner
// adds itself (owner condition, RBAC row conditions) are exempt: the checks run before they are
// merged.
//
// The same walk refuses, for every caller (none and internal ones included), a condition or sort
// naming a computed column: its value exists only after the read, so the database would match
// nothing or order by nothing.
//
// A pass-through pipeline is the host's tool. Without a context, or for an internal caller, it
// runs as written; any other caller may only use stages that cannot compute new values from
// hidden fields, its rows are restricted in a stage placed before the host's own, and the output
// keeps only the fields it may read.
#pragma once

#include <optional>
#include <vector>

#include "access/access.hpp"
#include "common.hpp"
#include "pipeline/ast.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

namespace quillet::command::query {

// The root condition and sort, the `$match` and `$sort` stages of a limited pass-through
// pipeline, and the condition and sort of every selected relation (against its target,
// recursively). Relation predicates are left to the predicate planner, which judges their filters
// and aggregates.
Status check_caller_names(const pipeline::ast::Ast& ast, const Json& params,
                          const schema::Schema& schema, const access::Access& access);

// Every field a condition tests (through `$and`, `$or`, `$nor`, `$not`, `$expr` and
// `$jsonSchema`) readable on `schema` and no computed column; a path across a relation is judged
// on the target. Tests of the whole document (`$text`, `$jsonSchema` member counts, closing and
// `enum`) need every field readable on every document and no field set. In a limited caller's
// expressions a "$$" variable is read as what it holds: one the expression binds itself as its
// checked value, one a relation lookup binds (in a relation's condition) as the owning document's
// field, readable on every document; `$$NOW` and the other variables that hold no document data
// pass, and every other name is refused.
Status check_condition_names(const access::Access& access, const schema::Schema& schema,
                             const Json& condition);

// The same for the condition of a write of `action`, judged on every document it tests
// (access::ModelAccess::tested_rows), which the caller's reads need not show: where the caller
// may not read the model it names nothing but `_id`, and where it reads only its own documents of
// the model no test of the whole document passes unless the write tests those alone.
Status check_write_condition_names(const access::Access& access, const schema::Schema& schema,
                                   const Json& condition, access::WriteAction action);

// Every key of a sort readable on `schema` and no computed column. A sort that is not an object
// is refused for every caller (`types::validate_sort_object`); null is no sort.
Status check_sort_names(const access::Access& access, const schema::Schema& schema,
                        const Json& sort);

// A sort an update takes to pick the one document it changes: which document that is tells the
// order of the values sorted by, so the sort names only what the caller reads on every document
// the update reaches, as a read's sort does on the documents it reads: a caller that may not read
// the model orders by nothing of it, and a member read only on the caller's own documents (by its
// own rule, or every member but `_id` of a model read only there) orders nothing unless every
// document the update reaches is its own.
Status check_write_sort(const access::Access& access, const schema::Schema& schema,
                        const Json& sort);

// Fields a caller reads only through a "creator" entry are visible on the documents it created
// alone. A condition that tests one (at the root, in a relation selection or in a pass-through
// `$match`) is made to hold only on the caller's own documents: each entry naming such a field
// joins the owner condition. The rewritten conditions go to synthetic parameters, so the host's
// entries stay as written. A sort by such a field, by such a field of related rows, or through a
// relation the caller reads only on its own documents would order other callers' documents by
// values hidden from this one, and is refused, unless every row the caller reads is its own anyway.
Status own_rows_for_creator_fields(pipeline::ast::Ast& ast, Json& params,
                                   const schema::Schema& schema, const access::Access& access);

// One condition of a count treated the same way; unchanged without a context, for an internal
// caller, when every row the caller reads is its own, or when no entry tests such a field.
Json own_condition(const access::Access& access, const schema::Schema& schema,
                   const Json& condition);

// The same for the condition of a write: unchanged only when every document the write and its
// probe test it on is the caller's own (access::ModelAccess::write_tests_only_own), whatever
// rows the caller's reads are limited to. Where those reads show only the caller's own documents
// of the model, every entry testing anything but `_id` (a relation predicate included) is such a
// test.
Json own_write_condition(const access::Access& access, const schema::Schema& schema,
                         const Json& condition, access::WriteAction action);

// Only `$match`, `$sort`, `$skip`, `$limit`, `$count` and an inclusion `$project` of plain field
// names; any other stage is refused, and so is a value of these the document store would refuse
// (`types::validate_stage_value`).
Status check_passthrough_stages(const std::vector<Json>& stages);

// The final projection of a pass-through. For a limited caller: `_id` and the selected declared
// fields it may read on every document, or, when nothing is selected, `_id` and every such field;
// none when the pipeline counts (its one row holds only the count). For the host's own caller
// (the system context, no context): `_id` and the selected declared fields, and none when the
// selection names no declared field or a stage reshapes the documents or adds keys (`$count`,
// `$group`, `$project`, `$addFields`, `$lookup`, …), whose output is then returned as it is.
std::optional<Json> passthrough_projection(const pipeline::ast::Ast& ast,
                                           const std::vector<Json>& stages,
                                           const schema::Schema& schema,
                                           const access::Access& access);

}  // namespace quillet::command::query
