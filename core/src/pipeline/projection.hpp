// Projections: which keys of the root documents a read returns. A projection keeps what the
// caller selected, what computed columns need after the read, and what the pipeline's own stages
// write (relations, aggregate computed columns); with a caller context it leaves out the declared
// fields the caller may not read.
//
// A projection is an inclusion projection: {"_id": 1, key: 1, …}. None means "read whole".
// No projection ever holds a key together with one of its dotted children (MongoDB refuses such a
// path collision): the parent wins.
#pragma once

#include <optional>

#include "common.hpp"
#include "permission/context.hpp"
#include "pipeline/ast.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

namespace quillet::pipeline::projection {

// The projection of an ordinary query, from its selection after object-field flattening. None
// when no selected plain field is a declared field (or a dotted path under one).
std::optional<Json> build_projection(const ast::Ast& ast, const schema::Schema& schema,
                                     const std::optional<permission::Context>& ctx,
                                     const schema::registry::Registry& registry);

// The projection of a pass-through query: "_id" and the selected declared fields only; none when
// the schema declares no fields or no selected field is declared.
std::optional<Json> build_pipeline_projection(const ast::Ast& ast, const schema::Schema& schema);

// Whether some field, relation or computed column of `schema` lists "creator" in its read rule.
// Such a model's projections carry "createdBy", so per-document trimming can tell who created
// the document.
bool reads_depend_on_creator(const schema::Schema& schema);

// Removes from the projection object every key of which a proper dotted prefix ("a" or "a.b" for
// "a.b.c") is also a key.
void drop_covered_children(Json& projection);

}  // namespace quillet::pipeline::projection
