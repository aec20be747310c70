#include "federation/route.hpp"

#include <algorithm>
#include <utility>

#include "pipeline/lookup.hpp"
#include "pipeline/util.hpp"
#include "schema/registry.hpp"

namespace quillet::federation::plan {

Loc loc_of(const schema::Schema& schema) {
    return Loc{std::string(schema.source_name()), schema.ns};
}

Json EdgeSpec::to_value() const {
    Json out = Json::object();
    out["parent"] = parent;
    out["rel"] = rel;
    out["local"] = local;
    out["foreign"] = foreign;
    out["cardinality"] = cardinality;
    out["path"] = path;
    out["key"] = key;
    out["localArray"] = local_array;
    out["stripLocal"] = strip_local;
    out["stripForeign"] = strip_foreign;
    out["limit"] = per_parent_limit ? Json(*per_parent_limit) : Json(nullptr);
    return out;
}

}  // namespace quillet::federation::plan

namespace quillet::federation::plan::route {

namespace {

constexpr std::string_view kLayer = "federation";

bool resolves_to_sql(const datasource::DataSourceConfig& config,
                     const std::optional<std::string>& name) {
    // An undeclared name is not SQL here, not an error: it only keeps the relation from joining
    // across namespaces.
    auto kind = config.resolve(name ? std::optional<std::string_view>(*name) : std::nullopt);
    return kind && kind->is_sql();
}

// A SQL source joins across its own namespaces; any other source only within one namespace.
bool stays_with_parent(const datasource::DataSourceConfig& config, const schema::Schema& owner,
                       const schema::Schema& target) {
    if (owner.source_name() != target.source_name()) return false;
    if (resolves_to_sql(config, owner.datasource) && resolves_to_sql(config, target.datasource)) {
        return true;
    }
    return owner.ns == target.ns;
}

// Child paging applies to the unit's whole fetch, not to each parent's rows: say so for every
// paging parameter that is actually set.
void note_child_paging(const schema::Schema& owner, std::string_view rel,
                       const pipeline::ast::Params& params, const Json& values,
                       std::vector<Json>& degraded, bool limit_per_parent) {
    if (params.empty()) return;
    for (std::string_view key : {"sort", "skip", "limit"}) {
        if (limit_per_parent && key == "limit") continue;
        if (!pipeline::ast::param_value(params, key, values)) continue;
        degraded.push_back(degraded_note(
            "crossSourceChildPaging",
            "跨源关系 " + owner.name + "." + std::string(rel) + " 的 $" + std::string(key) +
                " 无法按父下推",
            "把该关系的 $sort/$skip/$limit 上移到根查询，或由 Host 在内存 join 后自行分页"));
    }
}

bool selects(const std::vector<std::string>& fields, std::string_view name) {
    return name == "_id" || std::find(fields.begin(), fields.end(), name) != fields.end();
}

void add_join_key(std::vector<std::string>& fields, std::string_view name) {
    if (name.empty() || name == "_id") return;
    if (std::find(fields.begin(), fields.end(), name) != fields.end()) return;
    fields.emplace_back(name);
}

}  // namespace

Json degraded_note(std::string_view code, std::string message, std::string_view hint) {
    Json note = Json::object();
    note["code"] = std::string(code);
    note["layer"] = std::string(kLayer);
    note["message"] = std::move(message);
    note["hint"] = std::string(hint);
    return note;
}

void ensure_field(std::vector<std::string>& fields, std::string_view name) {
    // Even to an empty selection: it reads `_id` alone, not the whole document.
    add_join_key(fields, name);
}

// The recursion follows the parsed selection, whose nesting the parser bounds.
Status walk(std::string_view model, const datasource::DataSourceConfig& config,
            std::vector<std::string>& fields, pipeline::ast::Relations& relations,
            const std::vector<std::string>& path, const Json& params,
            const schema::registry::Registry& registry, std::vector<UnitSpec>& units,
            std::vector<EdgeSpec>& edges, std::vector<Json>& degraded) {
    auto owner_r = registry.get(model);
    if (!owner_r) return fail(owner_r.error());
    const schema::Schema& owner = **owner_r;
    // The caller's selection, before the relations below add their join keys to it.
    const std::vector<std::string> selected = fields;

    std::size_t i = 0;
    while (i < relations.size()) {
        const std::string rel_name = relations[i].first;
        const schema::RelationDef* rel = owner.relation(rel_name);
        // Not a relation of the model (an object field selected like one) or no target: the
        // entry is the parent command's business.
        if (!rel || rel->target.empty()) {
            ++i;
            continue;
        }
        auto target_r = registry.get(rel->target);
        if (!target_r) return fail(target_r.error());
        const schema::Schema& target = **target_r;
        const Loc loc = loc_of(target);

        // The subtree first, so a split below is recorded whether or not this relation stays.
        std::vector<std::string> sub_path = path;
        sub_path.push_back(rel_name);
        const bool foreign_selected = selects(relations[i].second.fields, rel->foreign_field);
        {
            auto& sel = relations[i].second;
            auto sub = walk(target.name, config, sel.fields, sel.relations, sub_path, params,
                            registry, units, edges, degraded);
            if (!sub) return sub;
        }

        if (stays_with_parent(config, owner, target)) {
            ++i;
            continue;
        }

        if (rel->kind != "one" && rel->kind != "many") {
            return fail("跨源关系 " + owner.name + "." + rel_name +
                        " 的 cardinality 非法（须为 one/many，实际 " +
                        schema::registry::debug_quoted(rel->kind) + "）");
        }

        pipeline::ast::RelAst sel = std::move(relations[i].second);
        relations.erase(relations.begin() + static_cast<std::ptrdiff_t>(i));
        ensure_field(fields, rel->local_field);

        pipeline::ast::Ast query;
        query.model = target.name;
        query.fields = std::move(sel.fields);
        query.relations = std::move(sel.relations);
        query.params = std::move(sel.params);
        ensure_field(query.fields, rel->foreign_field);

        // Under text2query a relation's limit is a cap per parent, as in a lookup: the merge
        // applies it, and the unit's fetch is bounded by the planner instead.
        const bool per_parent = registry.profile.is_text2query();
        note_child_paging(owner, rel_name, query.params, params, degraded, per_parent);
        std::optional<std::int64_t> per_parent_limit;
        if (per_parent) {
            const Json* given = pipeline::ast::param_value(query.params, "limit", params);
            auto capped = pipeline::util::clamp_t2q_limit(registry, given);
            if (capped && capped->is_number_integer()) {
                per_parent_limit = capped->get<std::int64_t>();
            }
            query.params.erase("limit");
        }

        UnitSpec unit;
        unit.key = std::to_string(units.size() + 1);
        unit.datasource = loc.datasource;
        unit.model = target.name;
        unit.query = std::move(query);
        unit.ns = loc.ns;
        unit.depth = path.size();

        EdgeSpec edge;
        edge.parent = owner.name;
        edge.rel = rel_name;
        edge.local = rel->local_field;
        edge.foreign = rel->foreign_field;
        edge.cardinality = rel->kind;
        edge.path = path;
        edge.key = unit.key;
        // Asked of the model that declares the relation, as the lookup of a plain read asks it.
        edge.local_array = pipeline::lookup::is_array_local_field(owner, rel->local_field);
        edge.local_selected = selects(selected, rel->local_field);
        edge.foreign_selected = foreign_selected;
        edge.per_parent_limit = per_parent_limit;

        units.push_back(std::move(unit));
        edges.push_back(std::move(edge));
        // The next entry has moved into position i.
    }
    return {};
}

namespace {

Status refuse_cross_source_predicate(const schema::Schema& owner, std::string_view rel) {
    return fail("联邦查询不支持跨源关系谓词 " + owner.name + "." + std::string(rel) +
                "（无法跨源下推：请先在该关系所在的源查出 id，再按 id 过滤）");
}

Status check_predicate_target(const schema::Schema& owner, std::string_view rel_name,
                              const datasource::DataSourceConfig& config,
                              const schema::registry::Registry& registry,
                              const schema::Schema*& target_out) {
    const schema::RelationDef* rel = owner.relation(rel_name);
    target_out = nullptr;
    if (!rel || rel->target.empty()) return {};
    auto target = registry.get(rel->target);
    // The predicate planner reports an unregistered target in its own words.
    if (!target) return {};
    if (!stays_with_parent(config, owner, **target)) {
        return refuse_cross_source_predicate(owner, rel_name);
    }
    target_out = *target;
    return {};
}

// Walked with work lists: conditions come from the caller and are checked for depth only later,
// by the planners.
Status check_condition_predicates(const schema::Schema& model, const Json& condition,
                                  const datasource::DataSourceConfig& config,
                                  const schema::registry::Registry& registry) {
    std::vector<const Json*> todo{&condition};
    while (!todo.empty()) {
        const Json* node = todo.back();
        todo.pop_back();
        if (!node->is_object()) continue;
        for (const auto& [key, value] : sorted_items(*node)) {
            if (key == "$and" || key == "$or" || key == "$nor") {
                if (value.is_array()) {
                    for (const Json& item : value) todo.push_back(&item);
                }
                continue;
            }
            if (key == "$not") {
                todo.push_back(&value);
                continue;
            }
            const schema::Schema* target = nullptr;
            if (auto st = check_predicate_target(model, key, config, registry, target); !st) {
                return st;
            }
            if (!target) continue;
            // "relation.field" keys inside the predicate reach one relation of the target further.
            std::vector<const Json*> inner{&value};
            while (!inner.empty()) {
                const Json* v = inner.back();
                inner.pop_back();
                if (v->is_array()) {
                    for (const Json& item : *v) inner.push_back(&item);
                    continue;
                }
                if (!v->is_object()) continue;
                for (const auto& [inner_key, inner_value] : sorted_items(*v)) {
                    inner.push_back(&inner_value);
                    const auto dot = inner_key.find('.');
                    if (dot == std::string::npos || inner_key.starts_with('$')) continue;
                    const schema::Schema* further = nullptr;
                    if (auto st = check_predicate_target(*target, inner_key.substr(0, dot), config,
                                                         registry, further);
                        !st) {
                        return st;
                    }
                }
            }
        }
    }
    return {};
}

// A selected aggregate column is computed by a lookup in the node's own database too.
Status check_aggregate_columns(const schema::Schema& model, const std::vector<std::string>& fields,
                               const datasource::DataSourceConfig& config,
                               const schema::registry::Registry& registry) {
    for (const auto& name : fields) {
        const schema::ComputeDef* compute = model.compute(name);
        if (!compute || compute->fn || compute->async_fn || !compute->agg ||
            !compute->agg->is_object()) {
            continue;
        }
        for (const auto& [op, path] : sorted_items(*compute->agg)) {
            if (!path.is_string()) continue;
            const std::string& text = path.get_ref<const std::string&>();
            const std::string rel = text.substr(0, text.find('.'));
            const schema::Schema* target = nullptr;
            if (!check_predicate_target(model, rel, config, registry, target)) {
                return fail("联邦查询不支持跨源聚合计算列 " + model.name + "." + name + "（关系 " +
                            rel + " 的数据在其他数据源，无法跨源下推）");
            }
        }
    }
    return {};
}

Status check_node_predicates(const schema::Schema& model, const pipeline::ast::Params& node_params,
                             const std::vector<std::string>& fields,
                             const pipeline::ast::Relations& relations,
                             const datasource::DataSourceConfig& config, const Json& params,
                             const schema::registry::Registry& registry) {
    if (const Json* condition = pipeline::ast::param_value(node_params, "condition", params)) {
        if (auto st = check_condition_predicates(model, *condition, config, registry); !st) {
            return st;
        }
    }
    if (auto st = check_aggregate_columns(model, fields, config, registry); !st) return st;
    for (const auto& [name, sel] : relations) {
        const schema::RelationDef* rel = model.relation(name);
        if (!rel || rel->target.empty()) continue;
        auto target = registry.get(rel->target);
        if (!target) continue;  // routing reports it
        if (auto st = check_node_predicates(**target, sel.params, sel.fields, sel.relations, config,
                                            params, registry);
            !st) {
            return st;
        }
    }
    return {};
}

}  // namespace

// The recursion follows the parsed selection, whose nesting the parser bounds.
Status check_relation_predicates(const pipeline::ast::Ast& root,
                                 const datasource::DataSourceConfig& config, const Json& params,
                                 const schema::registry::Registry& registry) {
    auto model = registry.get(root.model);
    if (!model) return fail(model.error());
    return check_node_predicates(**model, root.params, root.fields, root.relations, config, params,
                                 registry);
}

namespace {

// The edge of the first relation on the way of `key`, read from the rows at `path`, that another
// unit serves; none when every relation it runs through is joined where the key is sorted by.
const EdgeSpec* split_on_the_way(std::string_view key, std::vector<std::string> path,
                                 const std::vector<EdgeSpec>& edges) {
    for (std::size_t start = 0;;) {
        const std::size_t dot = key.find('.', start);
        const std::string segment(
            key.substr(start, dot == std::string_view::npos ? dot : dot - start));
        auto edge = std::find_if(edges.begin(), edges.end(), [&](const EdgeSpec& e) {
            return e.rel == segment && e.path == path;
        });
        if (edge != edges.end()) return &*edge;
        if (dot == std::string_view::npos) return nullptr;
        path.push_back(segment);
        start = dot + 1;
    }
}

}  // namespace

void detect_cross_source_sort(const pipeline::ast::Ast& root, const Json& params,
                              const std::vector<EdgeSpec>& edges, std::vector<Json>& degraded) {
    if (edges.empty()) return;
    const Json* sort = pipeline::ast::param_value(root.params, "sort", params);
    if (!sort || !sort->is_object() || sort->empty()) return;
    for (const auto& [key, _] : sort->items()) {
        if (!split_on_the_way(key, {}, edges)) continue;
        degraded.push_back(degraded_note("crossSourceSort", "跨源排序无法下推: " + key,
                                         "排序改用本源字段，或由 Host 在内存 join 后自行排序"));
    }
}

namespace {

std::string split_sort_message(std::string_view key, const EdgeSpec& edge) {
    return "跨源排序无法下推: " + std::string(key) + "（关系 " + edge.parent + "." + edge.rel +
           " 的数据在其他数据源，只有根查询的排序可由 Host 在内存 join "
           "后自行完成）：请改用本源字段排序";
}

Status check_node_sorts(const pipeline::ast::Relations& relations, const Json& params,
                        const std::vector<EdgeSpec>& edges, std::vector<std::string>& path) {
    for (const auto& [name, rel] : relations) {
        path.push_back(name);
        if (const Json* sort = pipeline::ast::param_value(rel.params, "sort", params);
            sort && sort->is_object()) {
            for (const auto& [key, _] : sorted_items(*sort)) {
                if (const EdgeSpec* edge = split_on_the_way(key, path, edges)) {
                    return fail(split_sort_message(key, *edge));
                }
            }
        }
        if (auto st = check_node_sorts(rel.relations, params, edges, path); !st) return st;
        path.pop_back();
    }
    return {};
}

}  // namespace

// The recursion follows the parsed selection, whose nesting the parser bounds.
Status check_split_relation_sorts(const pipeline::ast::Ast& whole, const Json& params,
                                  const std::vector<EdgeSpec>& edges) {
    std::vector<std::string> path;
    return check_node_sorts(whole.relations, params, edges, path);
}

}  // namespace quillet::federation::plan::route
