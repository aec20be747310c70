#include "pipeline/agg_stages.hpp"

#include "pipeline/lookup.hpp"
#include "types.hpp"

namespace quillet::pipeline::lookup {

namespace {

using access::Access;
using schema::ComputeDef;
using schema::Schema;

std::string q(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string bad_definition(std::string_view column) {
    return "计算列 " + q(column) + " 的 agg 定义非法（须为 {\"$op\": \"<关系路径>\"}）";
}

std::string creator_relation_message(std::string_view column, std::string_view rel) {
    return "ERR_PERMISSION:计算列 " + q(column) + " 聚合的关系 " + q(rel) +
           " 仅对其创建者可见，无法逐文档判定（请只查询本人创建的文档）";
}

// One column's lookup; `member` receives its value expression.
Result<Json> column_stage(const Access& access, const Schema& schema, const std::string& name,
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
    auto target = access.get(rel->target);
    if (!target) return std::unexpected(target.error());
    // The caller must be able to read what the column aggregates.
    if (auto st = access.of(schema).aggregate_source_right(name); !st) {
        return std::unexpected(st.error());
    }

    // A relation the caller sees only on documents it created would be counted on every
    // document; the column's stages cannot tell the documents apart, so unless the rows are the
    // caller's own anyway the column is refused.
    const auto& rights = access.of(schema);
    if (rights.relation_creator_only(rel_name) && !rights.rows_own()) {
        return fail(creator_relation_message(name, rel_name));
    }

    const bool is_array = is_array_local_field(schema, rel->local_field);
    std::vector<Json> match{rel_match_expr(rel->foreign_field, kAggLetVar, is_array)};
    const auto& related = access.of(**target);
    push_row_conditions(match, related);
    // A field seen only on the related rows the caller created is aggregated over those alone.
    if (field && related.field_creator_only(*field)) match.push_back(related.owner_condition());
    Json m = match.size() == 1 ? std::move(match.front())
                                : Json{{"$and", json_array(std::move(match))}};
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

NameSet selected_computes(const Schema& schema, const std::vector<std::string>& fields,
                          const access::ModelAccess* rights) {
    NameSet out;
    std::vector<std::string> pending;
    for (const auto& [name, compute] : schema.computes) {
        for (const auto& f : fields) {
            // The column itself or a path below it.
            if (f.starts_with(name) && (f.size() == name.size() || f[name.size()] == '.')) {
                out.insert(name);
                pending.push_back(name);
                break;
            }
        }
    }
    // A column whose value the caller never sees needs nothing: it is cut, whatever it computes.
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        const ComputeDef* compute = schema.compute(name);
        if (!compute || (!compute->fn && !compute->async_fn)) continue;
        if (rights && !rights->reads(name)) continue;
        for (const auto& dep : compute->depends) {
            // An aggregate over what the caller may not read is left out, as every dependency it
            // may not read is: the column is computed without it.
            if (!schema.compute(dep) || (rights && !rights->aggregate_source_right(dep))) continue;
            if (out.insert(dep).second) pending.push_back(dep);
        }
    }
    return out;
}

Result<std::vector<Json>> build_agg_stages(const Schema& schema, const Access& access,
                                           const NameSet& selected) {
    const auto& rights = access.of(schema);
    std::vector<Json> stages;
    if (schema.computes.empty() || selected.empty()) return stages;

    Json add_fields = Json::object();
    for (const auto& [name, def] : schema.computes) {
        if (!selected.contains(name)) continue;
        if (!rights.reads(name)) continue;
        if (!def.agg || !types::is_truthy(*def.agg)) continue;
        Json member;
        auto stage = column_stage(access, schema, name, *def.agg, member);
        if (!stage) return std::unexpected(stage.error());
        stages.push_back(std::move(*stage));
        add_fields[name] = std::move(member);
    }
    if (!add_fields.empty()) stages.push_back(Json{{"$addFields", std::move(add_fields)}});
    return stages;
}

}  // namespace quillet::pipeline::lookup
