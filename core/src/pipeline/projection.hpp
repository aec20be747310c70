// Projections: which keys of the root documents a read returns. A projection keeps what the
// caller selected, what computed columns need after the read, and what the pipeline's own stages
// write (relations, aggregate computed columns); with a caller context it leaves out the declared
// fields the caller may not read.
//
// A projection is an inclusion projection: {"_id": 1, key: 1, …}. None means "read whole".
// No projection ever holds a key together with one of its dotted children (MongoDB refuses such a
// path collision): the parent wins. Selected names the model does not declare are never in it
// (Schema::declares_selectable).
#pragma once

#include <optional>

#include "access/access.hpp"
#include "common.hpp"
#include "pipeline/ast.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

namespace quillet::pipeline::projection {

// The projection of an ordinary query, from its selection after object-field flattening. A
// selection that keeps no declared field still reads `_id` only (and what computed columns and
// relations need), never the whole document.
// What the caller may not read is never fetched (a dotted path judged by its head), except the
// creator stamp where its rights depend on each document's creator.
Json build_projection(const ast::Ast& ast, const access::ModelAccess& rights);

// The projection of a pass-through query: "_id" and the selected declared fields only; "_id"
// alone when fields are selected but none is declared; none when nothing is selected (the host's
// stages shape what they return).
std::optional<Json> build_pipeline_projection(const ast::Ast& ast, const schema::Schema& schema);

// A projection entry of a member the caller reads on its own documents only: the member's value
// where `own_test` (access::ModelAccess::own_expression) holds, the key absent elsewhere, so that
// the command's rows hold nothing post-processing would cut:
//   {"$cond": [own_test, "$" + key, "$$REMOVE"]}
Json own_only_entry(std::string_view key, const Json& own_test);
// The userId of an `own_only_entry` for `key`; none for any other value.
std::optional<std::string> own_only_user(std::string_view key, const Json& value);

// Makes every entry of `projection` the caller reads on its own documents only (a field, a
// relation's documents, an aggregate column's value) an `own_only_entry`, or drops it for a caller that owns no document. Unchanged when every row the
// caller reads is its own.
void gate_own_only(Json& projection, const access::ModelAccess& rights);

// Removes from the projection object every key of which a proper dotted prefix ("a" or "a.b" for
// "a.b.c") is also a key.
void drop_covered_children(Json& projection);

}  // namespace quillet::pipeline::projection
