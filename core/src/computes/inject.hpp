// Dependency injection for computed columns computed after the read. The host runs an
// asynchronous column itself, so whatever its `depends` names must be in the result even when the
// query did not ask for it: the missing relations and fields are added to the query before it is
// planned, recorded in an InjectInfo, and stripped from the result once the host has run its
// columns. A synchronous column's relations are injected the same way (its plain fields are read
// through the projection and cut by per-document processing); only the root query is injected.
//
// A `depends` entry of an asynchronous column (and a relation entry of a synchronous one),
// trimmed of white space:
//   ""  or "_id"          ignored
//   "author { name }"     the listed fields of a declared relation (parsed as GQL)
//   "author"              a declared relation, whole
//   anything else         a top-level field
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/access.hpp"
#include "common.hpp"
#include "pipeline/ast.hpp"
#include "schema/definition.hpp"

namespace quillet::computes::inject {

// What the asynchronous columns of one schema need from one relation.
struct RelDep {
    std::string name;
    std::vector<std::string> fields;  // first-mention order, no duplicates, no `_id`; empty = whole

    // {"fields": [...], "name": name}
    Json to_value() const;
    friend bool operator==(const RelDep&, const RelDep&) = default;
};

// What injection did to one relation: added it whole (All), or widened its selection (Fields).
struct Injected {
    enum Kind { All, Fields };
    Kind kind = All;
    std::vector<std::string> fields;  // the names added, for Fields

    friend bool operator==(const Injected&, const Injected&) = default;
};

struct InjectInfo {
    std::vector<std::pair<std::string, Injected>> relations;
    std::vector<std::string> fields;  // plain top-level fields appended to the query

    bool empty() const { return relations.empty() && fields.empty(); }
    // {"inject": {"fields"?: [...], "relations"?: {name: "__all__" | [...]}}}
    Json to_value() const;
    // The wrapped or the bare record; whatever is unreadable is dropped, never refused.
    static InjectInfo from_value(const Json& v);

    friend bool operator==(const InjectInfo&, const InjectInfo&) = default;
};

// The relation needs of the schema's synchronous and asynchronous columns, in order of first
// mention. A brace form that does not parse ends it with the parser's message. With a caller's
// rights, only the columns it reads and the relations it reads (with their related model): a
// dependency the caller may not read is left out, and the column computed without it.
Result<std::vector<RelDep>> collect_rel_deps(const schema::Schema& schema,
                                             const access::Access* access = nullptr);

// The first relation a column depends on, in brace form or whole; none when it names none.
std::optional<std::string> relation_dependency(const schema::Schema& schema,
                                               const schema::ComputeDef& compute);

// The entry of `name`, appended with no fields when there is none.
RelDep& dep_slot(std::vector<RelDep>& deps, const std::string& name);

// Widens or adds the query's relations for `deps`; the record's field list is empty.
InjectInfo inject_into_ast(pipeline::ast::Relations& relations, const std::vector<RelDep>& deps);

// collect_rel_deps, then inject_into_ast; empty for a schema without such columns.
Result<InjectInfo> merge_depends_into_ast(pipeline::ast::Relations& relations,
                                          const schema::Schema& schema,
                                          const access::Access* access = nullptr);

// Appends the plain-field dependencies of asynchronous columns the query does not select and
// returns exactly those; with a caller's rights, only those of the columns it reads that it
// reads itself.
std::vector<std::string> collect_field_deps(std::vector<std::string>& fields,
                                            const schema::Schema& schema,
                                            const access::Access* access = nullptr);

// What the host sees of injection on a parsed query (changed in place; not flattened):
// {"ast": the query after injection, "injectInfo": the record, "relDeps": [RelDep...]}. Only
// relations are injected here, so the record never holds fields.
Result<Json> describe_injection(pipeline::ast::Ast& ast, const schema::Schema& schema);

// Removes from every object of `items` (a JSON array; anything else holds no documents) what
// `info` records as injected.
void strip_dep_injected(Json& items, const InjectInfo& info);

}  // namespace quillet::computes::inject
