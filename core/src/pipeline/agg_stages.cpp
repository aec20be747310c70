#include "pipeline/agg_stages.hpp"

#include "permission/evaluate.hpp"
#include "permission/fields.hpp"
#include "permission/owner.hpp"
#include "pipeline/lookup.hpp"
#include "rbac/decide.hpp"
#include "types.hpp"

namespace quillet::pipeline::lookup {

namespace {

using permission::Context;
using schema::ComputeDef;
using schema::Schema;
using schema::registry::Registry;

const char* const kPermission = "ERR_PERMISSION:无访问权限";

std::string q(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string bad_definition(std::string_view column) {
    return "计算列 " + q(column) + " 的 agg 定义非法（须为 {\"$op\": \"<关系路径>\"}）";
}

std::string creator_relation_message(std::string_view column, std::string_view rel) {
    return "ERR_PERMISSION:计算列 " + q(column) + " 聚合的关系 " + q(rel) +
           " 仅对其创建者可见，无法逐文档判定（请只查询本人创建的文档）";
}

// The caller must be able to read what the column aggregates: the relation, the field of the
// related rows and the related model itself. Without a context nothing is checked.
Status check_readable(const Registry& registry, const Schema& schema, const Schema& target,
                      const std::optional<Context>& ctx, std::string_view rel,
                      std::optional<std::string_view> field) {
    if (!ctx) return {};
    const bool field_ok =
        !field || (permission::is_field_readable(registry.role_rules, target, ctx, *field) &&
                   rbac::is_field_readable_overlay(registry, target, ctx, *field));
    if (!permission::is_relation_readable(registry.role_rules, schema, ctx, rel)) {
        return fail(kPermission);
    }
    if (!field_ok || !permission::evaluate(registry.role_rules, ctx, target.read,
                                           permission::CreatorCheck{})) {
        return fail(kPermission);
    }
    return rbac::ensure_read(registry, target, ctx);
}

// One column's lookup; `member` receives its value expression.
Result<Json> column_stage(const Registry& registry, const Schema& schema,
                          const std::optional<Context>& ctx, const std::string& name,
                          const Json& agg, Json& member) {
    if (!agg.is_object() || agg.empty()) return fail(bad_definition(name));
    const std::string& op = agg.begin().key();
    const Json& path_value = agg.begin().value();
    const std::string_view path =
        path_value.is_string() ? std::string_view(path_value.get_ref<const std::string&>()) : "";
    const std::size_t dot = path.find('.');
    const std::string_view rel_name = path.substr(0, dot);
    std::optional<std::string_view> field;
    if (dot != std::string_view::npos) field = path.substr(dot + 1);

    const auto* rel = schema.relation(rel_name);
    if (!rel) {
        return fail("计算列 " + q(name) + " 的 agg 引用的关系 " + q(rel_name) +
                    " 未在 schema 中定义");
    }
    auto target = registry.get(rel->target);
    if (!target) return std::unexpected(target.error());
    if (auto st = check_readable(registry, schema, **target, ctx, rel_name, field); !st) {
        return std::unexpected(st.error());
    }

    // A relation the caller sees only on documents it created would be counted on every
    // document; the column's stages cannot tell the documents apart, so unless the rows are the
    // caller's own anyway the column is refused.
    if (permission::is_relation_creator_only(registry.role_rules, schema, ctx, rel_name) &&
        !permission::should_inject_owner_condition(registry.role_rules, schema, ctx)) {
        return fail(creator_relation_message(name, rel_name));
    }

    const bool is_array = is_array_local_field(schema, rel->local_field);
    std::vector<Json> match{rel_match_expr(rel->foreign_field, kAggLetVar, is_array)};
    push_row_conditions(match, **target, registry, ctx);
    // A field seen only on the related rows the caller created is aggregated over those alone.
    if (ctx && field &&
        permission::is_field_creator_only(registry.role_rules, **target, ctx, *field)) {
        match.push_back(permission::owner_condition(*ctx));
    }
    Json m = match.size() == 1 ? match.front() : Json{{"$and", match}};
    const std::string array_name = agg_array_name(name);
    Json let = Json{{std::string(kAggLetVar), rel_let_expr(rel->local_field, is_array)}};
    Json stage = Json{{"$lookup",
                       {{"as", array_name},
                        {"from", (*target)->collection},
                        {"let", std::move(let)},
                        {"pipeline", Json::array({Json{{"$match", std::move(m)}}})}}}};

    auto value = agg_value_expr(op, array_name, field.value_or(""));
    if (!value) {
        return fail("计算列 " + q(name) + " 的 agg 算子 " + op +
                    " 不在白名单（$count/$sum/$avg/$min/$max）");
    }
    member = std::move(*value);
    return stage;
}

}  // namespace

std::string agg_array_name(std::string_view column) { return "_" + std::string(column); }

std::optional<Json> agg_value_expr(std::string_view op, std::string_view array_name,
                                   std::string_view field) {
    const std::string arr = "$" + std::string(array_name);
    const Json rows = Json{{"$ifNull", Json::array({arr, Json::array()})}};
    const std::string values = arr + "." + std::string(field);
    if (op == "$count") return Json{{"$size", rows}};
    // Without related rows the sum is unknown, not 0.
    if (op == "$sum") {
        Json none = Json{{"$eq", Json::array({Json{{"$size", rows}}, 0u})}};
        return Json{{"$cond", Json::array({std::move(none), nullptr, Json{{"$sum", values}}})}};
    }
    if (op == "$avg" || op == "$min" || op == "$max") return Json{{std::string(op), values}};
    return std::nullopt;
}

Result<std::vector<Json>> build_agg_stages(const Schema& schema, const Registry& registry,
                                           const std::optional<Context>& ctx,
                                           const NameSet& selected) {
    std::optional<NameSet> readable;
    if (ctx) {
        readable = rbac::overlay_readable_fields(
            registry, schema.name, ctx,
            permission::get_readable_computes(registry.role_rules, schema, ctx));
    }
    std::vector<Json> stages;
    if (schema.computes.empty() || selected.empty()) return stages;

    Json add_fields = Json::object();
    for (const auto& [name, def] : schema.computes) {
        if (!selected.contains(name)) continue;
        if (readable && !readable->contains(name)) continue;
        if (!def.agg || !types::is_truthy(*def.agg)) continue;
        Json member;
        auto stage = column_stage(registry, schema, ctx, name, *def.agg, member);
        if (!stage) return std::unexpected(stage.error());
        stages.push_back(std::move(*stage));
        add_fields[name] = std::move(member);
    }
    if (!add_fields.empty()) stages.push_back(Json{{"$addFields", std::move(add_fields)}});
    return stages;
}

}  // namespace quillet::pipeline::lookup
