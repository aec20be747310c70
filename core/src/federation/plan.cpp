#include "federation/plan.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "command/read_plan.hpp"
#include "command/read_rights.hpp"
#include "computes/inject.hpp"
#include "datasource.hpp"
#include "pipeline/ast.hpp"
#include "pipeline/build.hpp"
#include "permission/fields.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/projection.hpp"
#include "schema/registry.hpp"

namespace quillet::federation::plan {

namespace {

using pipeline::ast::Ast;
using schema::registry::Registry;

// A name the model does not declare is never shown. What a caller without a context reads is
// never trimmed; otherwise as the read projection trims it: a declared field outside the
// caller's readable set.
bool caller_reads(const access::Access& access, const schema::Schema& schema,
                  const std::string& field) {
    return schema.declares_selectable(field) && access.of(schema).reads(field);
}

// The merge joins on keys the unit's rows must hold, whoever the caller: the read projection
// drops fields the caller may not read and names the model does not declare, so the join keys go
// back into it here. The merge takes out what the caller may not see. Whole-document reads (no
// projection) already hold them.
void project_join_keys(std::vector<Json>& commands, const std::vector<std::string>& keys) {
    if (commands.empty() || keys.empty()) return;
    Json& last = commands.back();
    Json* projection = nullptr;
    if (auto it = last.find("projection"); it != last.end()) {
        projection = &*it;
    } else if (auto pl = last.find("pipeline");
               pl != last.end() && pl->is_array() && !pl->empty()) {
        if (auto st = pl->back().find("$project"); st != pl->back().end()) projection = &*st;
    }
    if (!projection || !projection->is_object()) return;
    // Only an inclusion projection of plain names (some fetched on the caller's own documents
    // only); anything else is not a selection of fields.
    for (const auto& [key, value] : projection->items()) {
        if (!(value.is_number_integer() && value.get<std::int64_t>() == 1) &&
            !pipeline::projection::own_only_user(key, value)) {
            return;
        }
    }
    for (const auto& key : keys) {
        if (!key.empty() && key != "_id" && !projection->contains(key)) (*projection)[key] = 1;
    }
}

// The join keys the rows of one unit carry at their top level: its own foreign key, and the local
// keys of the relations split off those rows.
std::vector<std::string> unit_join_keys(const std::vector<EdgeSpec>& edges, const EdgeSpec* own) {
    std::vector<std::string> keys;
    std::vector<std::string> rows_path;
    if (own) {
        keys.push_back(own->foreign);
        rows_path = own->path;
        rows_path.push_back(own->rel);
    }
    for (const auto& edge : edges) {
        if (edge.path == rows_path) keys.push_back(edge.local);
    }
    return keys;
}

// Under text2query a unit's read is cut like every root read; one unit serves every parent, so the
// cut is the merge's row cap instead of a page, and a note says that rows past it are lost.
void cap_unit_fetch(std::vector<Json>& commands, std::uint64_t max_rows) {
    for (auto& command : commands) {
        auto pipeline = command.find("pipeline");
        if (pipeline == command.end() || !pipeline->is_array()) continue;
        for (auto& stage : *pipeline) {
            if (auto limit = stage.find("$limit"); limit != stage.end()) *limit = max_rows;
        }
    }
}

Json unit_cap_note(const EdgeSpec& edge, std::uint64_t max_rows) {
    return route::degraded_note(
        "crossSourceUnitCap",
        "跨源关系 " + edge.parent + "." + edge.rel + " 的取数单元最多取 " +
            std::to_string(max_rows) + " 行，超出部分的关联行会被截断",
        "收紧根查询的条件或分页，使该关系的关联行总数不超过上限");
}

Json unit_entry(std::string key, const Loc& loc, std::string model,
                command::query::QueryPlan&& plan) {
    Json entry = Json::object();
    entry["key"] = std::move(key);
    entry["source"] = loc.datasource;
    entry["namespace"] = loc.ns ? Json(*loc.ns) : Json(nullptr);
    entry["model"] = std::move(model);
    entry["mode"] = std::string(command::query::mode_text(plan.mode));
    entry["commands"] = json_array(std::move(plan.commands));
    entry["sort"] = plan.sort ? std::move(*plan.sort) : Json(nullptr);
    return entry;
}

}  // namespace

Result<Json> plan_federated(std::string_view gql, const Json& params, const Registry& registry,
                            const std::optional<permission::Context>& ctx, const Json& ds_config) {
    auto config = datasource::DataSourceConfig::from_json(ds_config);
    if (!config) return fail(std::move(config.error()));
    const std::uint64_t max_rows =
        registry.profile.is_text2query() ? kMaxRowsText2Query : kMaxRowsStandard;
    Json work = params.is_object() ? params : Json::object();

    auto parsed = pipeline::parse::parse_gql(gql);
    if (!parsed) return fail(std::move(parsed.error()));
    Ast ast = std::move(*parsed);

    const access::Access access(registry, ctx);
    if (auto gate = command::query::ensure_context_gate(access); !gate) {
        return fail(std::move(gate.error()));
    }
    auto root_r = registry.get(ast.model);
    if (!root_r) return fail(std::move(root_r.error()));
    const schema::Schema& root = **root_r;
    const access::ModelAccess& rights = access.of(root);
    if (auto readable = rights.read_right(); !readable) {
        return fail(std::move(readable.error()));
    }
    if (auto named = command::query::check_caller_names(ast, work, root, access); !named) {
        return fail(std::move(named.error()));
    }
    if (auto own = command::query::own_rows_for_creator_fields(ast, work, root, access); !own) {
        return fail(std::move(own.error()));
    }
    // A pass-through gets its restriction as a stage of its own in build_plan, before the host's
    // stages; merged into the condition it would replace the host's first `$match`.
    const bool pass_through = command::query::has_pipeline(ast, work);
    if (ctx && !pass_through) command::query::merge_row_limits(ast, work, rights);

    // Only the relation dependencies: the plain fields an asynchronous column needs are the root
    // plan's own business.
    computes::inject::InjectInfo inject;
    if (!pass_through) {
        // The caller's own selection: a relation injected for a root column is stripped after
        // the columns run.
        if (auto st = command::query::check_related_relation_deps(ast.relations, root, access);
            !st) {
            return fail(std::move(st.error()));
        }
        auto injected = computes::inject::merge_depends_into_ast(ast.relations, root, &access);
        if (!injected) return fail(std::move(injected.error()));
        inject = std::move(*injected);
    }
    // Before routing, so relations served by other units are checked too.
    if (auto ok = command::query::check_readable_relations(ast.relations, root, access); !ok) {
        return fail(std::move(ok.error()));
    }

    // Post-processing sees the whole query, relations of other units included.
    Ast post_ast = ast;
    if (!pass_through) {
        command::query::flatten_object_fields(post_ast.fields, post_ast.relations, root, access);
    }

    if (auto st = route::check_relation_predicates(ast, *config, work, registry); !st) {
        return fail(std::move(st.error()));
    }

    std::vector<UnitSpec> units;
    std::vector<EdgeSpec> edges;
    std::vector<Json> degraded;
    if (auto routed = route::walk(root.name, *config, ast.fields, ast.relations, {}, work, registry,
                                  units, edges, degraded);
        !routed) {
        return fail(std::move(routed.error()));
    }
    route::detect_cross_source_sort(ast, work, edges, degraded);
    if (auto st = route::check_split_relation_sorts(post_ast, work, edges); !st) {
        return fail(std::move(st.error()));
    }
    if (pass_through && !edges.empty()) {
        return fail("联邦查询不支持用户 $pipeline（无法跨源下推）");
    }

    // Parents before the rows that hang below them.
    std::stable_sort(edges.begin(), edges.end(), [](const EdgeSpec& a, const EdgeSpec& b) {
        return a.path.size() < b.path.size();
    });
    for (auto& edge : edges) {
        auto parent = registry.get(edge.parent);
        auto unit = std::find_if(units.begin(), units.end(),
                                 [&](const UnitSpec& u) { return u.key == edge.key; });
        auto target = unit == units.end() ? root_r : registry.get(unit->model);
        edge.strip_local =
            !edge.local_selected || !(parent && caller_reads(access, **parent, edge.local));
        edge.strip_foreign =
            !edge.foreign_selected || !(target && caller_reads(access, **target, edge.foreign));
    }

    // The root sort may run through the relations split off: their note is in `degraded`.
    NameSet split_off;
    for (const auto& edge : edges) {
        std::string path;
        for (const auto& step : edge.path) path += step + ".";
        split_off.insert(path + edge.rel);
    }
    Json sources = Json::array();
    auto root_plan =
        command::query::build_plan(std::move(ast), post_ast, inject, work, access, split_off);
    if (!root_plan) return fail(std::move(root_plan.error()));
    std::optional<Json> postprocess = root_plan->postprocess;
    project_join_keys(root_plan->commands, unit_join_keys(edges, nullptr));
    sources.push_back(unit_entry("0", loc_of(root), root.name, std::move(*root_plan)));

    std::stable_sort(units.begin(), units.end(),
                     [](const UnitSpec& a, const UnitSpec& b) { return a.depth < b.depth; });
    for (auto& unit : units) {
        // Each unit gets the parameters as the root's merge left them, and its own model's read
        // rights, row restrictions and injection.
        Json unit_params = work;
        auto unit_plan = command::query::plan_query_ast_mut(unit.query, unit_params, access);
        if (!unit_plan) return fail(std::move(unit_plan.error()));
        auto own = std::find_if(edges.begin(), edges.end(),
                                [&](const EdgeSpec& e) { return e.key == unit.key; });
        project_join_keys(unit_plan->commands,
                          unit_join_keys(edges, own == edges.end() ? nullptr : &*own));
        if (registry.profile.is_text2query()) {
            cap_unit_fetch(unit_plan->commands, max_rows);
            if (own != edges.end()) degraded.push_back(unit_cap_note(*own, max_rows));
        }
        sources.push_back(
            unit_entry(unit.key, Loc{unit.datasource, unit.ns}, unit.model, std::move(*unit_plan)));
    }

    Json edge_values = Json::array();
    for (const auto& edge : edges) edge_values.push_back(edge.to_value());

    Json out = Json::object();
    out["v"] = kPlanVersion;
    out["kind"] = "federated";
    out["root"] = root.name;
    out["sources"] = std::move(sources);
    out["join"] = Json{{"type", "hash"}, {"edges", std::move(edge_values)}};
    out["postprocess"] = postprocess ? std::move(*postprocess) : Json(nullptr);
    out["degraded"] = json_array(std::move(degraded));
    out["maxRowsPerSource"] = max_rows;
    return out;
}

}  // namespace quillet::federation::plan
