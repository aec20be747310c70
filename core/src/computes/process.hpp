// Per-document processing of query results: declared defaults, recursion into the requested
// relations with their own schemas, synchronous computed columns, and the cut down to what was
// requested and what the caller may read. A callback is handed the document as the caller may
// read it (its related documents already cut), never what the cut would remove. Also the list of
// asynchronous columns the caller may read, which the host runs itself.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/access.hpp"
#include "common.hpp"
#include "computes/cache.hpp"
#include "computes/registry.hpp"
#include "pipeline/ast.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

namespace quillet::computes::run::sync {

// What the finalize stage asks of the root document beyond its selection.
struct RootOptions {
    // Root relations added whole for asynchronous columns: their related documents keep every
    // key the caller may read instead of being cut to their (empty) selection, `_id` included.
    NameSet whole_relations;
    // Keep `createdBy` although it was not requested (still subject to read rights), for a later
    // stage that judges creator-only columns.
    bool keep_creator = false;
    // Plain fields added for asynchronous columns: kept for the host's columns even where the
    // model does not declare them (a later stage removes them before the caller sees them).
    NameSet injected_fields;
};

// `doc`, `fields` and `relations` are changed in place; the two lists are flattened (object
// fields selected in relation form become dotted fields) by the first call, so later documents
// of the same query may pass the same lists. The first error ends the call; the document may
// then hold partial work and is to be discarded. A `memo` lets the documents of one call share
// their schemas' compute caches; without one the call builds its own. The documents are the rows
// a planned read returned: the read's own restrictions chose them.
Status process_node(Json& doc, std::vector<std::string>& fields,
                    pipeline::ast::Relations& relations, const schema::Schema& schema,
                    const access::Access& access, registry::FnRegistry* fns,
                    const RootOptions& options, CacheMemo* memo = nullptr);

// One document the host holds, wherever it came from (a write's result among them): first
// judged as a read of it would be (the model's read right, the owner condition and the RBAC read
// rows, on the document's own values), keeping `_id` alone where that read would not return it;
// then processed as a query's document, its related documents judged the same way (one the read
// would not join is left out: null for a "one" relation, dropped from the list of another).
Status process_document(Json& doc, std::vector<std::string>& fields,
                        pipeline::ast::Relations& relations, const schema::Schema& schema,
                        const access::Access& access, registry::FnRegistry* fns);

// What process_node does to every object document of a root query when nothing it does depends
// on the document's contents: no relations, no dotted names, read rights that come out the same
// whether or not the caller created the document, and, where synchronous columns run for a
// caller, nothing the caller may not read (the callbacks get the document as it is). A host-side
// loop may then run these steps itself, in this order: fill `defaults` where the key is missing
// or null, call every `sync` column and set its result, fill `sync_type_defaults` where the
// column is still missing or null, keep only the `keep` keys.
struct Recipe {
    std::vector<std::pair<std::string, Json>> defaults;
    std::vector<ComputeEntry> sync;
    std::vector<std::pair<std::string, Json>> sync_type_defaults;
    std::vector<std::string> keep;  // byte-wise sorted, each once
};

// nullopt: the query needs the general walk. The lists are taken by value: flattening changes
// them. `cache` is the schema's.
std::optional<Recipe> root_recipe(std::vector<std::string> fields,
                                  pipeline::ast::Relations relations, const schema::Schema& schema,
                                  const Cache& cache, const access::Access& access,
                                  const RootOptions& options);

// Every synchronous column, then the type default of each one left missing or null. Callbacks
// run for a non-object document too; their results are dropped.
Status run_computes(Json& doc, const Cache& cache, registry::FnRegistry* fns);

// Puts a copy of the explicit default of `key` into an object that lacks it or holds null there.
void fill_defaults(Json& doc, const Json& field_defaults, const std::string& key);

// Of the object under a dotted parent, keeps only what its remainders name, one dotted segment a
// level ("p.q" keeps the key "q" of the object under "p"); a parent that is no object stays.
void prune_dot_subfields(Json& parent, const std::vector<std::string>& remainders);

}  // namespace quillet::computes::run::sync

namespace quillet::computes::run::async_ {

// The asynchronous columns the caller may read, in the schema's order; two columns sharing one
// fnRef give two entries. Without a context every one is listed; with one, the column's read rule
// (a creator entry admits, no document being known) and the RBAC read-field limit decide.
std::vector<ComputeEntry> select_async_fns(const access::ModelAccess& rights);
// The same from the schema's cache at hand.
std::vector<ComputeEntry> select_async_fns(const access::ModelAccess& rights, const Cache& cache);

// Of the listed columns, those the caller may read only as the creator of the document: their
// values must go from documents the caller did not create once the host has filled them.
std::vector<std::string> creator_only_async(const access::ModelAccess& rights);

}  // namespace quillet::computes::run::async_
