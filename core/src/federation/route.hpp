// Routing of one federated query: which selected relations can still be served inside their
// parent's command (a lookup in the same database) and which must be fetched on their own and
// joined in memory afterwards.
//
// The query is routed in place: a relation that is split off leaves its parent's relation list
// and becomes a fetch unit, and the join keys are added to the field lists on both sides so the
// merge finds them in the rows. What a unit can no longer do per parent (child paging, a root sort
// on a split relation) is reported as a degraded note, not refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "datasource.hpp"
#include "pipeline/ast.hpp"
#include "schema/definition.hpp"

namespace quillet::schema::registry {
class Registry;
}

namespace quillet::federation::plan {

// Where a model's rows live.
struct Loc {
    std::string datasource;         // the declared source, or "default"
    std::optional<std::string> ns;  // never empty
};

Loc loc_of(const schema::Schema& schema);

// One split-off fetch unit, in order of creation.
struct UnitSpec {
    std::string key;  // "1", "2", …; the root unit is "0" and is not recorded here
    std::string datasource;
    std::string model;
    pipeline::ast::Ast query;  // the relation's selection as a query of its target model
    std::optional<std::string> ns;
    std::size_t depth = 0;  // path length of the node that owns the relation
};

// How the rows of one unit attach to their parents.
struct EdgeSpec {
    std::string parent;  // informational: the owning model
    std::string rel;
    std::string local;
    std::string foreign;
    std::string cardinality;        // "one" or "many"
    std::vector<std::string> path;  // relation names from the root rows to the parent rows
    std::string key;                // the unit that fetches the related rows
    // The local key is a field the owner declares "array": the merge joins each of its elements.
    bool local_array = false;
    // Whether the caller's own selection holds the join key (an empty selection holds every
    // field); a key routing had to add is not the caller's to see.
    bool local_selected = true;
    bool foreign_selected = true;
    // Set by the planner: the merge removes the key from the merged output.
    bool strip_local = false;
    bool strip_foreign = false;
    // Under text2query: the most rows the merge attaches to one parent (the relation's own limit,
    // capped as a relation lookup caps it), since the unit's fetch serves every parent at once.
    std::optional<std::int64_t> per_parent_limit;

    // {"cardinality", "foreign", "key", "limit" (null for none), "local", "localArray",
    //  "parent", "path", "rel", "stripForeign", "stripLocal"}
    Json to_value() const;
};

}  // namespace quillet::federation::plan

namespace quillet::federation::plan::route {

// Routes one node of the relation tree and, first, every subtree below it. Split relations are
// removed from `relations`, their local join key is added to `fields`; units, edges and notes are
// appended in post-order (a deeper unit gets the smaller key). The first failure ends routing and
// leaves the query half routed: the caller must discard it.
Status walk(std::string_view model, const datasource::DataSourceConfig& config,
            std::vector<std::string>& fields, pipeline::ast::Relations& relations,
            const std::vector<std::string>& path, const Json& params,
            const schema::registry::Registry& registry, std::vector<UnitSpec>& units,
            std::vector<EdgeSpec>& edges, std::vector<Json>& degraded);

// Appends a join key the list does not hold yet; "" and "_id" are never added (every read
// returns "_id").
void ensure_field(std::vector<std::string>& fields, std::string_view name);

// After the walk: a root sort key that runs through a relation split off its rows ("loans.dueDay"
// with loans on another source, or "book.author.name" with book joined and author split off
// below it) cannot be applied by the root's command; one note per such key, the sort itself left
// as it is.
void detect_cross_source_sort(const pipeline::ast::Ast& root, const Json& params,
                              const std::vector<EdgeSpec>& edges, std::vector<Json>& degraded);

// After the walk, over the whole query as it stood before routing: below the root no join in
// memory can restore an order, so a sort of a selected relation (or of a unit's own rows) whose
// key runs through a relation split off (from that node or below it) is refused; it would order by
// a field no row of that command holds.
Status check_split_relation_sorts(const pipeline::ast::Ast& whole, const Json& params,
                                  const std::vector<EdgeSpec>& edges);

// Before routing: a relation predicate in any node's condition (the root's, or a selected
// relation's) is answered by a lookup in that node's own database, so it may only name relations
// whose rows live there too; one that names a relation of another location (directly, or through
// a "relation.field" key inside the predicate) is refused, and so is a selected aggregate column
// over such a relation.
Status check_relation_predicates(const pipeline::ast::Ast& root,
                                 const datasource::DataSourceConfig& config, const Json& params,
                                 const schema::registry::Registry& registry);

// A degraded note of the federation layer.
Json degraded_note(std::string_view code, std::string message, std::string_view hint);

}  // namespace quillet::federation::plan::route
