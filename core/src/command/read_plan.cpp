#include "command/read_plan.hpp"

#include <cstddef>
#include <utility>

#include "command/cmd.hpp"
#include "command/read_rights.hpp"
#include "command/sort_restore.hpp"
#include "pipeline/agg_stages.hpp"
#include "pipeline/build.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/projection.hpp"
#include "pipeline/util.hpp"
#include "types.hpp"

namespace quillet::command::query {

namespace {

using pipeline::ast::Ast;
using pipeline::util::single_member;
using schema::Schema;
using schema::registry::Registry;

constexpr const char* kNoContext =
    "ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {\"internal\": "
    "true}）";
constexpr const char* kT2qNoContext = "ERR_TEXT2QUERY:text2query 档必须携带用户上下文";

bool has_key(const Json& stage, const char* key) {
    return stage.is_object() && stage.contains(key);
}

const Json* first_with(const std::vector<Json>& stages, const char* key) {
    for (const auto& s : stages) {
        if (has_key(s, key)) return &s;
    }
    return nullptr;
}

bool is_order_or_paging(const Json& stage) {
    return has_key(stage, "$sort") || has_key(stage, "$skip") || has_key(stage, "$limit");
}

// Relation-predicate lookups ("__rp…") only feed the condition; every other lookup selects.
bool is_selection_lookup(const Json& stage) {
    if (!has_key(stage, "$lookup")) return false;
    const Json& lookup = stage.at("$lookup");
    if (!lookup.is_object()) return true;
    auto as = lookup.find("as");
    if (as == lookup.end() || !as->is_string()) return true;
    return !as->get_ref<const std::string&>().starts_with("__rp");
}

Status check_relations_at(const pipeline::ast::Relations& relations, const Schema& schema,
                          const access::Access& access, std::size_t depth) {
    if (depth >= kMaxDepth) return fail(types::too_deep_message());
    for (const auto& [name, rel] : relations) {
        const auto* def = schema.relation(name);
        if (!def || def->target.empty()) continue;
        if (auto st = access.of(schema).relation_right(name); !st) return st;
        auto target = access.of(def->target);
        if (!target) return fail(std::move(target.error()));
        if (auto st = (*target)->read_right(); !st) return st;
        if (auto st = check_relations_at(rel.relations, (*target)->schema(), access, depth + 1);
            !st) {
            return st;
        }
    }
    return {};
}

std::string cross_source_message(std::string_view rel, const Schema& owner, const Schema& target) {
    return "关系 \"" + std::string(rel) + "\" 的目标模型 \"" + target.name + "\" 位于数据源 \"" +
           std::string(target.source_name()) + "\"（模型 \"" + owner.name + "\" 位于 \"" +
           std::string(owner.source_name()) + "\"）：跨数据源的关系请用 plan_federated 规划";
}

// A lookup only reaches the collections of its own database: a relation whose target lives on
// another source would come back empty instead of failing.
Status check_same_source(const pipeline::ast::Relations& relations, const Schema& schema,
                         const access::Access& access, std::size_t depth) {
    if (depth >= kMaxDepth) return fail(types::too_deep_message());
    for (const auto& [name, rel] : relations) {
        const auto* def = schema.relation(name);
        if (!def) continue;
        const Schema* target = access.find(def->target);
        if (!target) continue;
        if (target->source_name() != schema.source_name()) {
            return fail(cross_source_message(name, schema, *target));
        }
        if (auto st = check_same_source(rel.relations, *target, access, depth + 1); !st) {
            return st;
        }
    }
    return {};
}

std::string cross_source_lookup_message(std::string_view what, std::string_view rel,
                                        const Schema& owner, const Schema& target) {
    return std::string(what) + "经由关系 \"" + std::string(rel) + "\"，其目标模型 \"" +
           target.name + "\" 位于数据源 \"" + std::string(target.source_name()) + "\"（模型 \"" +
           owner.name + "\" 位于 \"" + std::string(owner.source_name()) +
           "\"）：关系聚合谓词与聚合计算列无法跨数据源规划";
}

// The target of `rel` on `schema` when it lives on another source.
const Schema* other_source_target(const Schema& schema, std::string_view rel,
                                  const access::Access& access) {
    const auto* def = schema.relation(rel);
    if (!def) return nullptr;
    const Schema* target = access.find(def->target);
    return target && target->source_name() != schema.source_name() ? target : nullptr;
}

// Relation predicates of a condition are looked up in the model's own database.
Status check_predicate_sources(const Json& condition, const Schema& schema,
                               const access::Access& access, std::size_t depth) {
    if (!condition.is_object()) return {};
    if (depth >= kMaxDepth) return fail(types::too_deep_message());
    for (const auto& [key, value] : sorted_items(condition)) {
        if (key == "$and" || key == "$or" || key == "$nor") {
            if (!value.is_array()) continue;
            for (const Json& item : value) {
                if (auto st = check_predicate_sources(item, schema, access, depth + 1); !st) {
                    return st;
                }
            }
        } else if (key == "$not") {
            if (auto st = check_predicate_sources(value, schema, access, depth + 1); !st) {
                return st;
            }
        } else if (schema.field(key)) {
            continue;
        } else if (const Schema* target = other_source_target(schema, key, access)) {
            return fail(cross_source_lookup_message("关系聚合谓词", key, schema, *target));
        }
    }
    return {};
}

// So are the aggregate columns selected at every level, and those a selected column depends on.
Status check_aggregate_sources(const std::vector<std::string>& fields,
                               const pipeline::ast::Relations& relations, const Schema& schema,
                               const access::Access& access, std::size_t depth) {
    if (depth >= kMaxDepth) return fail(types::too_deep_message());
    const NameSet selected =
        pipeline::lookup::selected_computes(schema, fields, &access.of(schema));
    for (const auto& [name, compute] : schema.computes) {
        if (!compute.agg || !compute.agg->is_object() || compute.fn || compute.async_fn) continue;
        if (!selected.contains(name)) continue;
        for (const auto& [op, path] : sorted_items(*compute.agg)) {
            if (!path.is_string()) continue;
            const std::string& text = path.get_ref<const std::string&>();
            const std::string rel = text.substr(0, text.find('.'));
            if (const Schema* target = other_source_target(schema, rel, access)) {
                return fail(cross_source_lookup_message("计算列 \"" + name + "\" ", rel, schema,
                                                        *target));
            }
        }
    }
    for (const auto& [name, rel] : relations) {
        const auto* def = schema.relation(name);
        if (!def) continue;
        const Schema* target = access.find(def->target);
        if (!target) continue;
        if (auto st =
                check_aggregate_sources(rel.fields, rel.relations, *target, access, depth + 1);
            !st) {
            return st;
        }
    }
    return {};
}

std::string related_relation_dep_message(std::string_view column, std::string_view model,
                                         std::string_view relation) {
    return "计算列 \"" + std::string(column) + "\"（模型 \"" + std::string(model) +
           "\"）依赖关系 \"" + std::string(relation) +
           "\"：关系依赖只注入查询的根模型，关联文档上的同步计算列无法得到该关系，拒绝以空关系计算";
}

std::string related_aggregate_dep_message(std::string_view column, std::string_view model,
                                          std::string_view aggregate) {
    return "计算列 \"" + std::string(column) + "\"（模型 \"" + std::string(model) +
           "\"）依赖聚合计算列 \"" + std::string(aggregate) +
           "\"：聚合计算列只在查询的根模型上计算，关联文档上的同步计算列无法得到它，拒绝在缺少该值"
           "时计算";
}

// The first aggregate column (in the schema's order) that `column` depends on, directly or
// through another computed column; none when it depends on none.
const std::string* aggregate_dependency(const Schema& schema, const std::string& column) {
    const NameSet needed = pipeline::lookup::selected_computes(schema, {column});
    for (const auto& [name, compute] : schema.computes) {
        if (name == column || !needed.contains(name)) continue;
        if (compute.agg && types::is_truthy(*compute.agg) && !compute.fn && !compute.async_fn) {
            return &name;
        }
    }
    return nullptr;
}

Status check_related_relation_deps_at(const pipeline::ast::Relations& relations,
                                      const Schema& schema, const access::Access& access,
                                      std::size_t depth) {
    if (depth >= kMaxDepth) return fail(types::too_deep_message());
    for (const auto& [name, rel] : relations) {
        const auto* def = schema.relation(name);
        if (!def) continue;
        const Schema* target = access.find(def->target);
        if (!target) continue;
        // A relation read whole keeps every column of its rows.
        const bool whole = rel.fields.empty() && rel.relations.empty();
        for (const auto& [column, compute] : target->computes) {
            if (!compute.fn) continue;
            const std::string prefix = column + ".";
            bool selected = whole;
            for (const auto& f : rel.fields) {
                selected = selected || f == column || f.starts_with(prefix);
            }
            if (!selected) continue;
            if (auto dep = computes::inject::relation_dependency(*target, compute)) {
                return fail(related_relation_dep_message(column, target->name, *dep));
            }
            if (const std::string* dep = aggregate_dependency(*target, column)) {
                return fail(related_aggregate_dep_message(column, target->name, *dep));
            }
        }
        if (auto st = check_related_relation_deps_at(rel.relations, *target, access, depth + 1);
            !st) {
            return st;
        }
    }
    return {};
}

Json postprocess_value(const Ast& post_ast, const computes::inject::InjectInfo& inject) {
    Json out = pipeline::util::object_with_room(2);
    out["ast"] = post_ast.to_value();
    out["inject"] = inject.empty() ? Json(nullptr) : inject.to_value();
    return out;
}

}  // namespace

std::string_view mode_text(QueryMode mode) {
    switch (mode) {
        case QueryMode::Find:
            return "find";
        case QueryMode::TwoPhase:
            return "two_phase";
        case QueryMode::Aggregate:
            return "aggregate";
    }
    return "aggregate";
}

Json QueryPlan::to_value() const& { return QueryPlan(*this).to_value(); }

Json QueryPlan::to_value() && {
    Json out = pipeline::util::object_with_room(5);
    out["collection"] = collection;
    out["mode"] = mode_text(mode);
    out["commands"] = json_array(std::move(commands));
    out["postprocess"] = postprocess ? std::move(*postprocess) : Json(nullptr);
    out["sort"] = sort ? std::move(*sort) : Json(nullptr);
    return out;
}

Status ensure_context_gate(const access::Access& access) {
    if (access.ctx()) return {};
    if (access.registry().require_context) return fail(kNoContext);
    if (access.registry().profile.is_text2query()) return fail(kT2qNoContext);
    return {};
}

void merge_row_limits(Ast& ast, Json& params, const access::ModelAccess& rights) {
    if (auto it = ast.params.find("condition"); it != ast.params.end()) {
        // A reference that names nothing (an empty text) would leave the merged restriction where
        // the builder never reads it; it is replaced like a missing condition below.
        if (auto name = pipeline::ast::param_ref_name(it->second)) {
            const std::string entry(*name);
            // The entry is replaced or erased below: its value moves into the merge.
            std::optional<Json> existing;
            if (auto found = params.find(entry); found != params.end()) {
                existing = std::move(*found);
            }
            auto merged = rights.merge_read(std::move(existing));
            if (merged) {
                params[entry] = std::move(*merged);
            } else {
                params.erase(entry);
            }
            return;
        }
    }
    auto merged = rights.merge_read(std::nullopt);
    if (merged && merged->is_object() && !merged->empty()) {
        ast.params["condition"] = kOwnerParamRef;
        params[kOwnerParam] = std::move(*merged);
    }
}

Result<QueryPlan> plan_query(std::string_view gql, const Json& params, const Registry& registry,
                             const std::optional<permission::Context>& ctx) {
    Json working = params.is_object() ? params : Json::object();
    auto ast = pipeline::parse::parse_gql(gql);
    if (!ast) return fail(std::move(ast.error()));
    const access::Access access(registry, ctx);
    return plan_query_ast_mut(std::move(*ast), working, access);
}

Result<QueryPlan> plan_query_one(std::string_view gql, const Json& params, const Registry& registry,
                                 const std::optional<permission::Context>& ctx) {
    Json working = params.is_object() ? params : Json::object();
    auto ast = pipeline::parse::parse_gql(gql);
    if (!ast) return fail(std::move(ast.error()));
    // A query that names `limit` at all keeps it, even when its reference finds nothing.
    if (!ast->params.contains("limit") && !has_pipeline(*ast, working)) {
        ast->params["limit"] = kOneLimitParamRef;
        working[kOneLimitParam] = 1u;
    }
    const access::Access access(registry, ctx);
    return plan_query_ast_mut(std::move(*ast), working, access);
}

Result<QueryPlan> plan_query_ast_mut(Ast ast, Json& params, const access::Access& access) {
    if (!params.is_object()) params = Json::object();
    if (auto st = ensure_context_gate(access); !st) return fail(st.error());
    auto found = access.of(ast.model);
    if (!found) return fail(std::move(found.error()));
    const access::ModelAccess& rights = **found;
    const Schema& schema = rights.schema();
    if (auto st = rights.read_right(); !st) return fail(st.error());

    // Before the planner's own restrictions join the condition: those are exempt.
    if (auto st = check_caller_names(ast, params, schema, access); !st) {
        return fail(st.error());
    }
    if (auto st = own_rows_for_creator_fields(ast, params, schema, access); !st) {
        return fail(st.error());
    }
    // A pass-through gets its restriction as a stage of its own in build_plan, before the host's
    // stages; merged into the condition it would replace the host's first `$match`.
    if (access.ctx() && !has_pipeline(ast, params)) merge_row_limits(ast, params, rights);

    computes::inject::InjectInfo inject;
    Ast post_ast;
    // A group query's rows are groups, not documents: nothing post-processes them, and
    // dependency fields added to its selection would fail the check that every selected field is
    // a group key or an aggregate.
    const bool grouped = pipeline::ast::param_value(ast.params, "group", params) != nullptr;
    if (has_pipeline(ast, params) || grouped) {
        post_ast = ast;
    } else {
        // The caller's own selection: a relation injected for a root column is stripped after
        // the columns run, so no column of its documents is ever shown.
        if (auto st = check_related_relation_deps(ast.relations, schema, access); !st) {
            return fail(st.error());
        }
        auto merged = computes::inject::merge_depends_into_ast(ast.relations, schema, &access);
        if (!merged) return fail(std::move(merged.error()));
        inject = std::move(*merged);
        inject.fields = computes::inject::collect_field_deps(ast.fields, schema, &access);
        post_ast = ast;
        // The builder flattens its own copy; the host's post-processing needs the dotted paths.
        flatten_object_fields(post_ast.fields, post_ast.relations, schema, access);
    }
    return build_plan(std::move(ast), post_ast, inject, params, access);
}

Result<QueryPlan> build_plan(Ast ast, const Ast& post_ast,
                             const computes::inject::InjectInfo& inject, const Json& params,
                             const access::Access& access, const NameSet& served_elsewhere) {
    if (auto st = ensure_context_gate(access); !st) return fail(st.error());
    auto found = access.of(ast.model);
    if (!found) return fail(std::move(found.error()));
    const access::ModelAccess& rights = **found;
    const Schema& schema = rights.schema();
    if (auto st = check_readable_relations(ast.relations, schema, access); !st) {
        return fail(st.error());
    }
    if (auto st = check_same_source(ast.relations, schema, access, 0); !st) {
        return fail(st.error());
    }
    if (auto st = check_aggregate_sources(ast.fields, ast.relations, schema, access, 0); !st) {
        return fail(st.error());
    }
    if (const Json* c = pipeline::ast::param_value(ast.params, "condition", params)) {
        if (auto st = check_predicate_sources(*c, schema, access, 0); !st) {
            return fail(st.error());
        }
    }
    const bool passthrough = has_pipeline(ast, params);
    const bool limited = passthrough && access.limited();

    auto built = pipeline::build::build_pipeline(ast, params, access, served_elsewhere);
    if (!built) return fail(std::move(built.error()));
    std::vector<Json> stages;
    if (built->is_array()) {
        stages.reserve(built->size());
        for (auto& s : *built) stages.push_back(std::move(s));
    }
    bool group = false;
    for (const auto& s : stages) group = group || has_key(s, "$group");

    std::optional<Json> projection;
    if (limited) {
        if (auto st = check_passthrough_stages(stages); !st) return fail(st.error());
        // Stage 0, so that no host stage runs on rows the caller may not see.
        auto restriction = rights.merge_read(std::nullopt);
        if (restriction && restriction->is_object() && !restriction->empty()) {
            stages.insert(stages.begin(), single_member("$match", std::move(*restriction)));
        }
    }
    if (passthrough) {
        projection = passthrough_projection(ast, stages, schema, access);
    } else if (!group) {
        projection = pipeline::projection::build_projection(ast, rights);
    }

    QueryPlan plan;
    plan.collection = schema.collection;
    if (!passthrough && !group) plan.postprocess = postprocess_value(post_ast, inject);

    // Older servers and the test double take no expression in a find's projection: a member
    // fetched on the caller's own documents only makes the read an aggregation.
    bool gated = false;
    if (projection && projection->is_object()) {
        for (const auto& [key, value] : projection->items()) gated = gated || value.is_object();
    }
    if (!passthrough && !gated && stages.size() == 1 && has_key(stages[0], "$match")) {
        plan.mode = QueryMode::Find;
        plan.commands.push_back(
            cmd::cmd_find(schema, std::move(stages[0].at("$match")), std::move(projection)));
        return plan;
    }

    std::size_t selection = stages.size();
    for (std::size_t i = 0; i < stages.size(); ++i) {
        if (is_selection_lookup(stages[i])) {
            selection = i;
            break;
        }
    }
    const Json* sort = first_with(stages, "$sort");
    const Json* skip = first_with(stages, "$skip");
    const Json* limit = first_with(stages, "$limit");
    const bool paging = !passthrough && (skip || limit);
    if (selection < stages.size() && paging && !group && !sorts_by_relation(sort)) {
        // Phase one: ids only, paged before any lookup. The order and paging stages go in once,
        // after the condition: when only aggregate-column lookups select, the builder has already
        // placed them before the first lookup, and a doubled `$skip` would skip twice.
        std::vector<Json> phase1;
        // The stages before the selection serve phase one alone; the order and paging stages
        // stay where `sort`, `skip` and `limit` point.
        for (std::size_t i = 0; i < selection; ++i) {
            if (!is_order_or_paging(stages[i])) phase1.push_back(std::move(stages[i]));
        }
        for (const Json* s : {sort, skip, limit}) {
            if (s) phase1.push_back(*s);
        }
        phase1.push_back(single_member("$project", single_member("_id", 1u)));
        if (sort) plan.sort = *sort;

        // The ids alone would also fetch a document moved out of the caller's rows between the
        // two commands: phase two keeps the caller's row restriction as phase one does, in a
        // stage of its own so that the ids' placeholder stays where the host looks for it.
        std::vector<Json> phase2;
        phase2.push_back(
            single_member("$match", single_member("_id", single_member("$in", kPhase1Ids))));
        if (access.ctx()) {
            auto restriction = rights.merge_read(std::nullopt);
            if (restriction && restriction->is_object() && !restriction->empty()) {
                phase2.push_back(single_member("$match", std::move(*restriction)));
            }
        }
        for (std::size_t i = selection; i < stages.size(); ++i) {
            if (!is_order_or_paging(stages[i])) phase2.push_back(std::move(stages[i]));
        }
        if (projection) phase2.push_back(single_member("$project", std::move(*projection)));

        plan.mode = QueryMode::TwoPhase;
        plan.commands.push_back(cmd::cmd_aggregate(schema, std::move(phase1)));
        plan.commands.push_back(cmd::cmd_aggregate(schema, std::move(phase2)));
        return plan;
    }

    if (projection) stages.push_back(single_member("$project", std::move(*projection)));
    if (auto st = types::validate_pipeline_stages(stages); !st) return fail(st.error());
    plan.mode = QueryMode::Aggregate;
    plan.commands.push_back(cmd::cmd_aggregate(schema, std::move(stages)));
    return plan;
}

void flatten_object_fields(std::vector<std::string>& fields, pipeline::ast::Relations& relations,
                           const Schema& schema, const access::Access& access, std::size_t depth) {
    pipeline::build::flatten_object_fields_impl(fields, relations, schema);
    if (depth >= kMaxDepth) return;
    for (auto& [name, rel] : relations) {
        const auto* def = schema.relation(name);
        const Schema* target = def ? access.find(def->target) : nullptr;
        if (target) flatten_object_fields(rel.fields, rel.relations, *target, access, depth + 1);
    }
}

bool has_pipeline(const Ast& ast, const Json& params) {
    const Json* value = pipeline::ast::param_value(ast.params, "pipeline", params);
    return value && value->is_array();
}

Status check_related_relation_deps(const pipeline::ast::Relations& relations, const Schema& schema,
                                   const access::Access& access) {
    return check_related_relation_deps_at(relations, schema, access, 0);
}

Status check_readable_relations(const pipeline::ast::Relations& relations, const Schema& schema,
                                const access::Access& access) {
    if (!access.ctx()) return {};
    return check_relations_at(relations, schema, access, 0);
}

}  // namespace quillet::command::query
