/*
 * Assembles the aggregation pipeline for one parsed query. The root parameters are resolved first,
 * and they choose between three routes: the host's own stages with condition and paging laid over
 * them, a grouped query, or the ordinary route. The ordinary route filters, joins the selected
 * relations, sorts and pages, then adds the aggregate columns. Checks run ahead of the stages they
 * concern, and the first failure ends the build with its error. The ordinary and pass-through
 * routes rewrite the caller's selection tree as they go, so the caller sees object fields as
 * dotted paths afterwards.
 */
#include "pipeline/build.hpp"

#include "command/guard.hpp"
#include "pipeline/agg_stages.hpp"
#include "pipeline/group.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/relation_filter.hpp"
#include "pipeline/util.hpp"
#include "types.hpp"

namespace quillet::pipeline::build {

namespace {

using schema::Schema;
using schema::registry::Registry;

constexpr const char* kGroupWithPredicates =
    "$group 查询暂不支持关系聚合谓词（§9.6 属 $condition 段，与分组终结路径暂未互通）";
constexpr const char* kHavingWithoutGroup =
    "$having 需要与 $group 同时使用（无 $group 时没有分组结果可过滤）";

std::string passthrough_relation_message(std::string_view relation) {
    return "`$pipeline` 直通模式不支持关系字段 [" + std::string(relation) +
           "]（自定义 pipeline 与关系下推不能并用）";
}

// The seven root parameters; each nullptr when not written, unresolved or null.
struct RootParams {
    const Json* condition = nullptr;
    const Json* group = nullptr;
    const Json* having = nullptr;
    const Json* sort = nullptr;
    const Json* skip = nullptr;
    // Held by value, unlike its neighbours, because the limit may be one that force_t2q_limit
    // supplies and that does not exist in the host's parameters.
    std::optional<Json> limit;  // after force_t2q_limit
    const Json* pipeline = nullptr;

    // The pointer leads into this record, so the record must outlive its use.
    const Json* limit_ptr() const { return limit && !limit->is_null() ? &*limit : nullptr; }
};

// Apart from the limit, the results point into `params`, which has to stay alive and unchanged
// until the stages are built.
RootParams resolve_root(const ast::Ast& ast, const Json& params, const Registry& registry) {
    RootParams p;
    p.condition = ast::param_value(ast.params, "condition", params);
    p.group = ast::param_value(ast.params, "group", params);
    p.having = ast::param_value(ast.params, "having", params);
    p.sort = ast::param_value(ast.params, "sort", params);
    p.skip = ast::param_value(ast.params, "skip", params);
    p.limit = util::force_t2q_limit(registry, ast::param_value(ast.params, "limit", params));
    p.pipeline = ast::param_value(ast.params, "pipeline", params);
    return p;
}

Json to_array(std::vector<Json>&& stages) {
    Json out = Json::array();
    for (auto& s : stages) out.push_back(std::move(s));
    return out;
}

// The host's own stages; only condition and paging are laid over them. No relation lookups can
// join a pipeline whose shape the builder does not know.
Result<Json> build_passthrough(ast::Ast& ast, const Schema& schema, const RootParams& p,
                               const Registry& registry) {
    if (auto st = command::forbid_t2q(registry, command::kT2qPipelinePassthrough); !st) {
        return fail(st.error());
    }
    // Flattening comes before the relation check: an object field selected with braces is parsed
    // as a relation too, and is turned into paths here so that it does not count as one.
    flatten_object_fields_impl(ast.fields, ast.relations, schema);
    if (!schema.relations.empty()) {
        for (const auto& [name, rel] : ast.relations) {
            if (schema.relation(name)) return fail(passthrough_relation_message(name));
        }
    }
    // The stages are copied, so laying values over them leaves the host's parameters as they were.
    // The caller has already made sure that this is an array.
    std::vector<Json> stages(p.pipeline->begin(), p.pipeline->end());
    // Where the host's stages hold none of the four keys, this order appends $match, $sort, $skip
    // and $limit, so that paging cuts rows already filtered and sorted.
    if (p.condition) {
        if (auto st = types::validate_condition(*p.condition); !st) return fail(st.error());
        override_or_append(stages, "$match", *p.condition);
    }
    if (p.sort) {
        if (auto st = types::validate_sort_object(*p.sort); !st) return fail(st.error());
        override_or_append(stages, "$sort", *p.sort);
    }
    if (p.skip) override_or_append(stages, "$skip", *p.skip);
    if (const Json* limit = p.limit_ptr()) override_or_append(stages, "$limit", *limit);
    return to_array(std::move(stages));
}

// The root sort without the keys that run through a relation another fetch unit serves: that
// relation has no lookup here to fetch what they order by.
std::optional<Json> sort_served_here(const Json* sort, const NameSet& served_elsewhere) {
    // No value means that there is nothing to remove and the caller uses the sort it has. An empty
    // object is different: every key was removed, and the lookups must get no sort keys.
    if (!sort || !sort->is_object() || served_elsewhere.empty()) return std::nullopt;
    Json out = Json::object();
    for (const auto& [key, value] : sort->items()) {
        bool elsewhere = false;
        // Tries each dotted prefix, since a served relation may itself be a path: "a.b.c" is
        // tested as "a", then "a.b", and the whole key after the loop. With "author" served
        // elsewhere, {"author.name": 1, "date": -1} becomes {"date": -1}.
        for (std::size_t dot = key.find('.'); !elsewhere && dot != std::string::npos;
             dot = key.find('.', dot + 1)) {
            elsewhere = served_elsewhere.contains(key.substr(0, dot));
        }
        if (!elsewhere && !served_elsewhere.contains(key)) out[key] = value;
    }
    return out;
}

}  // namespace

namespace {

// A selection nested inside an object field's selection ("o { p { q } }") is a deeper path of the
// same field; one left empty ("o { p {} }") takes that sub-object whole.
void push_object_paths(const std::string& prefix, const ast::RelAst& rel,
                       std::vector<std::string>& fields) {
    // For prefix "o" and the selection "o { a p { q } }" this pushes "o.a", and the recursion then
    // pushes "o.p.q".
    for (const auto& sub : rel.fields) fields.push_back(prefix + "." + sub);
    for (const auto& [name, nested] : rel.relations) {
        const std::string path = prefix + "." + name;
        if (nested.fields.empty() && nested.relations.empty()) {
            fields.push_back(path);
        } else {
            push_object_paths(path, nested, fields);
        }
    }
}

}  // namespace

void flatten_object_fields_impl(std::vector<std::string>& fields, ast::Relations& relations,
                                const Schema& schema) {
    if (relations.empty() || schema.fields.empty()) return;
    // Names are gathered first and erased after the loop, because removing entries during the walk
    // would invalidate its iterators. A name selected twice has both selections flattened before
    // both entries go.
    NameSet flattened;
    for (const auto& [name, rel] : relations) {
        const auto* field = schema.field(name);
        // Only an object field with declared sub-fields is flattened. Other entries stay among the
        // relations, where root_lookup_stages refuses a name that the schema does not declare as a
        // relation.
        if (!field || field->type != "object" || !field->fields ||
            !types::is_truthy(*field->fields)) {
            continue;
        }
        flattened.insert(name);
        push_object_paths(name, rel, fields);
    }
    if (flattened.empty()) return;
    std::erase_if(relations, [&](const auto& entry) { return flattened.contains(entry.first); });
}

void override_or_append(std::vector<Json>& stages, std::string_view key, const Json& value) {
    Json stage = Json::object();
    stage[std::string(key)] = value;
    for (auto& existing : stages) {
        // The first stage with this key is replaced where it stands, so its place among the other
        // stages is kept: "$limit" 10 over [{"$limit": 5}, {"$project": ...}] still limits before
        // projecting. Later stages with the same key are left alone.
        if (existing.is_object() && existing.contains(key)) {
            existing = std::move(stage);
            return;
        }
    }
    stages.push_back(std::move(stage));
}

// Appends in selection order. On failure the stages added so far remain in `stages`, so the caller
// must drop the list, as build_pipeline does.
Status root_lookup_stages(const ast::Relations& relations, const Schema& schema, const Json& params,
                          const Json* sort, std::vector<Json>& stages,
                          const access::Access& access) {
    for (const auto& [name, rel] : relations) {
        const auto* def = schema.relation(name);
        if (!def) return fail(lookup::undefined_relation_message(name, schema.name));
        auto target = access.get(def->target);
        if (!target) return fail(std::move(target.error()));
        auto stage = lookup::build_lookup(name, rel, params, *def, **target, schema, 0, 0, access,
                                          lookup::sort_keys_into(schema, sort, name));
        if (!stage) return fail(std::move(stage.error()));
        stages.push_back(std::move(*stage));
        // $lookup writes an array even for a single match, so a to-one relation is unwound
        // straight after its lookup, before the root sort and paging.
        if (def->is_one()) stages.push_back(lookup::unwind_stage(name));
    }
    return {};
}

Result<Json> build_pipeline(ast::Ast& ast, const Json& params, const Registry& registry,
                            const std::optional<permission::Context>& ctx) {
    // The rights are worked out for this one build; a caller that already holds an Access uses the
    // other overload.
    const access::Access access(registry, ctx);
    return build_pipeline(ast, params, access);
}

Result<Json> build_pipeline(ast::Ast& ast, const Json& params, const access::Access& access,
                            const NameSet& served_elsewhere) {
    const Registry& registry = access.registry();
    auto found = access.get(ast.model);
    if (!found) return fail(std::move(found.error()));
    const Schema& schema = **found;
    const bool text2query = registry.profile.is_text2query();

    // From here on a text2query limit is an integer of at most 1000, always present.
    const RootParams p = resolve_root(ast, params, registry);

    // Only an array is a pass-through; any other `pipeline` value is ignored.
    if (p.pipeline && p.pipeline->is_array()) return build_passthrough(ast, schema, p, registry);

    std::optional<relation_filter::RelationFilterPlan> predicates;
    if (p.condition) {
        if (auto st = types::validate_condition_shape(schema, *p.condition, text2query); !st) {
            return fail(st.error());
        }
        // The predicate planner validates the condition before anything else.
        auto planned = relation_filter::plan(schema, access, *p.condition);
        if (!planned) return fail(std::move(planned.error()));
        // This stays empty when the condition holds no relation predicate; the condition is then
        // matched as written further down.
        predicates = std::move(*planned);
    }

    if (p.group) {
        // The group stages take the plain condition and have no place for the lookups that a
        // predicate plan needs.
        if (predicates) return fail(kGroupWithPredicates);
        auto spec = group::parse(schema, *p.group, registry);
        if (!spec) return fail(std::move(spec.error()));
        // Read rights are judged on the parsed spec before a stage is built, and this route
        // returns without reaching the sort checks below.
        if (auto st = group::validate_read_permission(access, schema, *spec); !st) {
            return fail(st.error());
        }
        // The group path sees the selection as written: it is not flattened.
        auto stages = group::build_stages(*spec, ast.fields, ast.relations.empty(), p.condition,
                                          p.having, p.sort, p.skip, p.limit_ptr(), schema, access);
        if (!stages) return fail(std::move(stages.error()));
        return to_array(std::move(*stages));
    }
    // Reached only without a group. A $having whose value is null or unresolved counts as not
    // written and raises no error.
    if (p.having) return fail(kHavingWithoutGroup);

    if (p.sort) {
        if (auto st = types::validate_sort_shape(schema, *p.sort, text2query); !st) {
            return fail(st.error());
        }
        if (auto st =
                lookup::check_sort_relations(schema, *p.sort, ast.relations, served_elsewhere);
            !st) {
            return fail(st.error());
        }
    }

    flatten_object_fields_impl(ast.fields, ast.relations, schema);

    std::vector<Json> stages;
    if (predicates) {
        // The planner's lookups go ahead of the $match because its rewritten condition reads what
        // they fetch. Matching before the selected relations are joined spares lookups for
        // documents that are filtered out.
        for (auto& stage : predicates->lookups) stages.push_back(std::move(stage));
        stages.push_back(util::single_member("$match", std::move(predicates->condition)));
    } else if (p.condition) {
        stages.push_back(util::single_member("$match", *p.condition));
    }

    // Kept in a local because the call below receives a pointer into it. Only the lookups see the
    // reduced sort; the ordering stage is given the full one.
    const std::optional<Json> here = sort_served_here(p.sort, served_elsewhere);
    if (auto st = root_lookup_stages(ast.relations, schema, params, here ? &*here : p.sort, stages,
                                     access);
        !st) {
        return fail(st.error());
    }

    // Paging follows the relation lookups, and aggregate columns are computed on the page only.
    util::append_order(stages, p.sort, p.skip, p.limit_ptr());

    // The selection is read after flattening, so dotted paths of object fields are in the list as
    // well. With nothing selected the result is an empty list and the pipeline ends with paging.
    auto agg = lookup::build_agg_stages(
        schema, access, lookup::selected_computes(schema, ast.fields, &access.of(schema)));
    if (!agg) return fail(std::move(agg.error()));
    for (auto& stage : *agg) stages.push_back(std::move(stage));

    return to_array(std::move(stages));
}

}  // namespace quillet::pipeline::build
