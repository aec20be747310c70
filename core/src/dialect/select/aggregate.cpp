#include "dialect/select/aggregate.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "dialect/column.hpp"
#include "dialect/select/group.hpp"
#include "dialect/select/join.hpp"
#include "dialect/select/select.hpp"

namespace quillet::dialect::select::aggregate {

namespace {

using schema::Schema;
using schema::registry::Registry;

std::string dq(std::string_view s) { return "\"" + std::string(s) + "\""; }

bool descending(const Json& direction) {
    return direction.is_number_integer() && !direction.is_number_unsigned() &&
           direction.get<std::int64_t>() < 0;
}

// Everything read from the stages; nothing outlives one translation.
struct Reading {
    std::vector<Json> pre_conditions;
    std::vector<std::string> order;
    std::vector<Join> joins;
    std::vector<relation_agg::SqlRelPredicate> preds;
    std::vector<ComputeAgg> computes;
    std::optional<group_agg::GroupSpec> group;
    std::optional<Json> having;
    std::vector<std::pair<std::string, std::int64_t>> group_sort;
    std::optional<Json> group_projection;
    std::optional<std::vector<std::string>> fields;
    std::int64_t skip = 0;
    std::optional<std::int64_t> limit;
    std::int64_t post_skip = 0;
    std::optional<std::int64_t> post_limit;
};

// One `$sort` key before any `$group`: the ORDER BY item, or a warning and an unsupported entry
// that leave the order to the host.
void push_sort_key(Backend backend, const Schema& schema, const Registry& registry,
                   const std::string& key, const Json& direction, Reading& r,
                   std::vector<std::string>& warnings, std::vector<Json>& unsupported) {
    std::optional<std::string> expr;
    const std::size_t dot = key.find('.');
    if (dot != std::string::npos) {
        const std::string prefix = key.substr(0, dot);
        const std::string rest = key.substr(dot + 1);
        bool joined = false;
        for (std::size_t i = 0; i < r.joins.size(); ++i) {
            if (r.joins[i].relation != prefix) continue;
            joined = true;
            if (auto target = registry.get(r.joins[i].model)) {
                if (auto column = scalar_column(**target, rest)) {
                    expr = "r" + std::to_string(i) + "." + backend.quote_ident(*column);
                }
            }
            break;
        }
        if (!joined) {
            const ColumnRef ref = field_column_ref(schema, key);
            const auto* path = ref.json_path();
            if (path && !backend.json_path_refusal(path->path)) {
                // By JSON type, then by value within it: never by the text of the value.
                const std::string dir = descending(direction) ? " DESC" : " ASC";
                for (const std::string& k : backend.json_sort_keys(
                         "t." + backend.quote_ident(path->column), path->path))
                    r.order.push_back(k + dir);
                return;
            }
        }
    } else if (!schema.relation(key)) {
        const ColumnRef ref = field_column_ref(schema, key);
        if (const auto* plain = ref.plain()) expr = "t." + backend.quote_ident(plain->column);
    }
    if (expr) {
        r.order.push_back(*expr + (descending(direction) ? " DESC" : " ASC"));
        return;
    }
    warnings.push_back(
        "$sort 字段 " + key +
        " 无法映射到有效列（未知字段 / object·array 字段 / 无对应 $lookup），未下推排序");
    unsupported.push_back(Json{{"code", "sortField"},
                               {"field", key},
                               {"reason", "$sort 字段无法映射到有效列，需 Host 侧兜底排序"}});
}

Status read_stages(Backend backend, const Schema& schema, const std::vector<Json>& stages,
                   const Registry& registry, Reading& r, std::vector<std::string>& warnings,
                   std::vector<Json>& unsupported) {
    for (const auto& stage : stages) {
        const bool after = r.group.has_value();
        auto has = [&](const char* key) { return stage.is_object() && stage.contains(key); };
        if (has("$group")) {
            auto spec = group_agg::parse_group(stage["$group"]);
            if (!spec) return std::unexpected(spec.error());
            r.group = std::move(*spec);
        } else if (has("$match")) {
            if (after) {
                r.having = stage["$match"];
            } else {
                r.pre_conditions.push_back(stage["$match"]);
            }
        } else if (has("$lookup")) {
            const Json& v = stage["$lookup"];
            auto as_it = v.is_object() ? v.find("as") : v.end();
            const std::string as = v.is_object() && as_it != v.end() && as_it->is_string()
                                       ? as_it->get<std::string>()
                                       : std::string();
            if (as.size() >= 4 && as.starts_with("__rp")) {
                auto pred = relation_agg::parse(v, schema, registry, backend);
                if (!pred) return std::unexpected(pred.error());
                r.preds.push_back(std::move(*pred));
                continue;
            }
            if (!as.empty() && as.front() == '_' && !schema.computes.empty()) {
                if (auto agg = resolve_compute_agg(schema, v)) {
                    r.computes.push_back(std::move(*agg));
                    continue;
                }
            }
            if (auto st =
                    collect_lookup(schema, registry, v, std::nullopt, {}, {}, r.joins, warnings);
                !st) {
                return st;
            }
        } else if (has("$sort")) {
            const Json& sort = stage["$sort"];
            if (!sort.is_object()) continue;
            for (const auto& [key, direction] : sort.items()) {
                if (after) {
                    r.group_sort.emplace_back(key, stage_int(direction).value_or(1));
                } else {
                    push_sort_key(backend, schema, registry, key, direction, r, warnings,
                                  unsupported);
                }
            }
        } else if (has("$skip")) {
            (after ? r.post_skip : r.skip) = stage_int(stage["$skip"]).value_or(0);
        } else if (has("$limit")) {
            const std::optional<std::int64_t> limit = stage_int(stage["$limit"]);
            // SQLite reads a negative LIMIT as no limit at all, where the other backends and the
            // document store refuse it: refused here, so no backend returns every row instead.
            if (limit && *limit < 0) {
                return std::unexpected("$limit 不能为负数（实际 " + std::to_string(*limit) +
                                       "）：SQLite 会把负数 LIMIT 当作不限行数，拒绝翻译");
            }
            (after ? r.post_limit : r.limit) = limit;
        } else if (has("$project")) {
            if (after) {
                r.group_projection = stage["$project"];
            } else {
                r.fields = projection_fields(schema, &stage["$project"]);
            }
        } else if (has("$facet") || has("$replaceRoot")) {
            // After a keyless `$group` these only guarantee MongoDB's one row, which the
            // whole-table GROUP BY gives anyway.
            if (!after) {
                return fail(std::string("SQL 后端暂不支持的聚合阶段 ") +
                            (has("$facet") ? "$facet" : "$replaceRoot"));
            }
        } else if (has("$unwind")) {
            const Json& v = stage["$unwind"];
            auto path_it = v.is_object() ? v.find("path") : v.end();
            const std::string path = v.is_object() && path_it != v.end() && path_it->is_string()
                                         ? path_it->get<std::string>()
                                         : std::string();
            const std::string name = path.starts_with('$') ? path.substr(1) : path;
            bool ok = false;
            for (const auto& join : r.joins) {
                if (join.path.size() == 1 && join.path.front() == name && join.one) ok = true;
            }
            if (!ok) {
                return fail("SQL 后端不支持的 $unwind 路径 " + path +
                            "（非 one 关系 $lookup 产物）");
            }
        } else if (has("$addFields")) {
            const Json& v = stage["$addFields"];
            bool ok = v.is_object() && !v.empty();
            if (ok) {
                for (const auto& [key, value] : v.items()) {
                    bool known = false;
                    for (const auto& agg : r.computes) known = known || agg.name == key;
                    ok = ok && known;
                }
            }
            if (!ok) {
                return fail(
                    "SQL 后端暂不支持的聚合阶段 $addFields：拒绝静默忽略后返回未聚合的原始行");
            }
        } else {
            const std::string first =
                stage.is_object() && !stage.empty() ? stage.begin().key() : std::string("?");
            return fail("SQL 后端暂不支持的聚合阶段 " + first +
                        "：拒绝静默忽略后返回未聚合的原始行");
        }
    }
    return {};
}

}  // namespace

Result<std::optional<filter::WhereClause>> PredResolver::resolve(std::string_view key,
                                                                 const Json& cond,
                                                                 std::size_t& counter,
                                                                 filter::Warnings* warnings) {
    if (key.size() < 4 || !key.starts_with("__rp")) return std::optional<filter::WhereClause>();
    const std::size_t dot = key.rfind('.');
    const std::string_view as = dot == std::string_view::npos ? key : key.substr(0, dot);
    const relation_agg::SqlRelPredicate* pred = nullptr;
    for (const auto& p : preds_) {
        if (p.as == as) {
            pred = &p;
            break;
        }
    }
    if (!pred) return fail("关系聚合谓词代理字段 " + dq(key) + " 没有对应的 $lookup");
    auto exists = cond.is_object() ? cond.find("$exists") : cond.end();
    if (!cond.is_object() || exists == cond.end() || !exists->is_boolean()) {
        return fail("关系聚合谓词代理字段 " + dq(key) + " 的条件非法（须为 {\"$exists\": bool}）");
    }
    auto clause = relation_agg::exists_clause(backend_, "t", root_, registry_, *pred,
                                              !exists->get<bool>(), counter, warnings);
    if (!clause) return std::unexpected(clause.error());
    return std::optional<filter::WhereClause>(std::move(*clause));
}

Result<std::vector<SqlStmt>> translate_aggregate(Backend backend, const Schema& schema,
                                                 const std::vector<Json>& stages,
                                                 const Registry& registry,
                                                 std::vector<std::string>& warnings,
                                                 std::vector<Json>& unsupported) {
    Reading r;
    if (auto st = read_stages(backend, schema, stages, registry, r, warnings, unsupported); !st) {
        return std::unexpected(st.error());
    }
    std::size_t counter = 0;
    if (r.group) {
        // The group statement reads its condition without the predicate resolver: a proxy key
        // there would become a presence test on a key no row has, and every group would vanish.
        if (!r.preds.empty()) {
            return fail("SQL 后端暂不支持含关系聚合谓词 " + r.preds.front().relation +
                        " 的 $group 查询：拒绝静默返回错误分组");
        }
        auto stmt = group_agg::translate_group(
            backend, schema, registry, *r.group, r.pre_conditions, r.having, r.group_sort,
            r.post_skip, r.post_limit, r.group_projection, counter, warnings);
        if (!stmt) return std::unexpected(stmt.error());
        return std::vector<SqlStmt>{std::move(*stmt)};
    }

    // LIMIT/OFFSET count result rows; once a relation with many documents is joined, rows are no
    // longer documents and a pushed page would cut relations and parents alike.
    if (r.limit || r.skip > 0) {
        for (const auto& join : r.joins) {
            bool fans_out = false;
            for (bool one : join.ones) fans_out = fans_out || !one;
            if (fans_out) {
                return fail("SQL 后端无法在含多值关系 " + join.as +
                            " 的 JOIN 语句上下推根级 "
                            "$skip/$limit（行数按关联行而非文档计）：拒绝静默截断结果");
            }
        }
    }

    std::vector<std::string> fields;
    if (r.fields) {
        fields = *r.fields;
    } else {
        for (const auto& [name, def] : schema.fields) fields.push_back(name);
    }
    // Computed columns have no column of their own, also those whose lookup is missing (a caller
    // who may not read one still finds its name in the projection).
    std::erase_if(fields, [&](const std::string& f) {
        if (schema.relation(f) || schema.compute(f)) return true;
        for (const auto& agg : r.computes) {
            if (agg.name == f) return true;
        }
        return false;
    });

    SelectParts parts;
    parts.items.push_back("t." + backend.quote_ident("_id"));
    parts.columns.push_back(RowCol::scalar("_id", {"_id"}));
    for (const auto& f : fields) {
        const ColumnRef ref = field_column_ref(schema, f);
        if (const auto* plain = ref.plain()) {
            parts.items.push_back("t." + backend.quote_ident(plain->column));
            RowCol col = RowCol::scalar(plain->column, {f});
            col.is_bool = field_is_bool(schema, f);
            parts.columns.push_back(std::move(col));
        } else if (const auto* whole = ref.json_column()) {
            parts.items.push_back("t." + backend.quote_ident(whole->column));
            RowCol col = RowCol::scalar(whole->column, {f});
            col.is_json = true;
            parts.columns.push_back(std::move(col));
        } else if (const auto* path = ref.json_path()) {
            std::string alias = f;
            std::replace(alias.begin(), alias.end(), '.', '_');
            if (auto refusal = backend.json_path_refusal(path->path))
                return std::unexpected(*refusal);
            // JSON text, so numbers and booleans come back as such.
            parts.items.push_back(
                backend.json_extract_json("t." + backend.quote_ident(path->column), path->path) +
                " AS " + backend.quote_ident(alias));
            std::vector<std::string> segments;
            std::size_t start = 0;
            while (true) {
                const std::size_t dot = f.find('.', start);
                segments.push_back(f.substr(start, dot == std::string::npos ? dot : dot - start));
                if (dot == std::string::npos) break;
                start = dot + 1;
            }
            RowCol col = RowCol::scalar(alias, std::move(segments));
            col.is_json = true;
            parts.columns.push_back(std::move(col));
        }
    }
    parts.from = backend.qualified_table(schema.ns, schema.collection) + " t";

    for (std::size_t i = 0; i < r.joins.size(); ++i) {
        if (auto st = render_join(backend, schema, registry, r.joins, i, counter, warnings, parts);
            !st) {
            return std::unexpected(st.error());
        }
    }
    for (std::size_t k = 0; k < r.computes.size(); ++k) {
        if (auto st = render_compute_agg(backend, schema, registry, r.computes[k], k, counter,
                                         warnings, parts);
            !st) {
            return std::unexpected(st.error());
        }
    }

    PredResolver resolver(r.preds, schema, registry, backend);
    const filter::Ctx ctx{"t", col_fn(schema), counter, &resolver, &warnings, backend};
    std::vector<std::string> where;
    std::vector<Json> where_params;
    for (const auto& cond : r.pre_conditions) {
        auto clause = ctx.root(cond);
        if (!clause) return std::unexpected(clause.error());
        if (clause->sql.empty()) continue;
        where.push_back(std::move(clause->sql));
        where_params.insert(where_params.end(), clause->params.begin(), clause->params.end());
    }
    auto paging = limit_offset_sql(backend, r.limit, r.skip, counter);

    bool has_present = false;
    for (const auto& item : parts.items) {
        has_present = has_present || item.find("__present") != std::string::npos;
    }
    if (!has_present) parts.items.push_back("t.__present AS __present");

    SqlStmt stmt;
    stmt.text = "SELECT " + join_texts(parts.items, ", ") + " FROM " + parts.from;
    if (!where.empty()) stmt.text += " WHERE " + join_texts(where, " AND ");
    if (!r.order.empty()) stmt.text += " ORDER BY " + join_texts(r.order, ", ");
    stmt.text += paging.text;
    stmt.params = std::move(parts.params);
    stmt.params.insert(stmt.params.end(), where_params.begin(), where_params.end());
    stmt.params.insert(stmt.params.end(), paging.params.begin(), paging.params.end());
    stmt.row_shape = RowShape{std::move(parts.columns), std::string("__present")};
    return std::vector<SqlStmt>{std::move(stmt)};
}

}  // namespace quillet::dialect::select::aggregate
