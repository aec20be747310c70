#include "dialect/select/group.hpp"

#include <algorithm>

#include "dialect/column.hpp"
#include "dialect/filter/filter.hpp"
#include "dialect/select/related_table.hpp"
#include "dialect/select/select.hpp"
#include "types.hpp"

namespace quillet::dialect::select::group_agg {

namespace {

using schema::Schema;
using schema::registry::Registry;

std::vector<std::string> split_dots(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        out.emplace_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

// "$field" with something after the "$".
bool is_field_ref(const Json& v) {
    return v.is_string() && v.get_ref<const std::string&>().size() > 1 &&
           v.get_ref<const std::string&>().front() == '$';
}

std::string ref_only(const std::string& s) { return "$group 累积器仅支持字段引用，收到 " + s; }

Status flatten_id_at(const Json& value, const std::string& prefix, std::vector<GroupKey>& keys,
                     std::size_t depth) {
    if (depth >= kMaxDepth) return fail(types::too_deep_message());
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (!is_field_ref(value)) return fail("$group._id 仅支持字段引用，收到 " + s);
        std::string field = s.substr(1);
        keys.push_back(GroupKey{prefix.empty() ? field : prefix, field});
        return {};
    }
    if (value.is_object()) {
        // Keys and their aliases are numbered in sorted order, whatever order the stage gave.
        for (const auto& [key, member] : sorted_items(value)) {
            const std::string next = prefix.empty() ? key : prefix + "." + key;
            if (auto st = flatten_id_at(member, next, keys, depth + 1); !st) return st;
        }
        return {};
    }
    return fail("$group._id 仅支持字段引用 / 字段嵌套对象 / null，收到 " + compact(value));
}

Result<GroupAggCol> parse_acc(const std::string& alias, const Json& acc) {
    if (!acc.is_object() || acc.size() != 1) return fail("$group 累积器必须恰有一个算子键");
    const std::string& op = acc.begin().key();
    const Json& operand = acc.begin().value();
    if (op != "$sum" && op != "$avg" && op != "$min" && op != "$max") {
        return fail("SQL 后端不支持的 $group 累积器 " + op +
                    "（白名单 $count/$sum/$avg/$min/$max）");
    }
    if (op == "$sum") {
        if (operand.is_number_integer() && operand == Json(1)) {
            return GroupAggCol{alias, std::nullopt, AggOp::CountRows};
        }
        if (operand.is_string()) {
            if (!is_field_ref(operand)) return fail(ref_only(operand.get<std::string>()));
            return GroupAggCol{alias, operand.get<std::string>().substr(1), AggOp::Sum};
        }
        if (auto field = count_field_pattern(operand)) {
            return GroupAggCol{alias, std::move(*field), AggOp::CountField};
        }
        return fail("SQL 后端无法翻译 $group 的 $sum 累积器 " + compact(operand));
    }
    if (!operand.is_string()) return fail("$group 的 " + op + " 累积器必须带字段引用");
    if (!is_field_ref(operand)) return fail(ref_only(operand.get<std::string>()));
    const AggOp kind = op == "$avg" ? AggOp::Avg : op == "$min" ? AggOp::Min : AggOp::Max;
    return GroupAggCol{alias, operand.get<std::string>().substr(1), kind};
}

// SQL expression of a having or sort name, first rule that matches: the single key as "_id", a
// key as "_id.<out>", a key by its out, an accumulator by its alias.
std::optional<std::string> resolve_name(
    std::string_view name, const std::vector<std::pair<std::string, std::string>>& keys,
    const std::vector<std::pair<std::string, std::string>>& accs) {
    if (name == "_id" && keys.size() == 1) return keys.front().second;
    if (name.starts_with("_id.")) {
        const std::string_view rest = name.substr(4);
        for (const auto& [out, expr] : keys) {
            if (out == rest) return expr;
        }
    }
    for (const auto& [out, expr] : keys) {
        if (out == name) return expr;
    }
    for (const auto& [alias, expr] : accs) {
        if (alias == name) return expr;
    }
    return std::nullopt;
}

}  // namespace

std::string_view float_type(Backend backend) {
    switch (backend.kind) {
        case Backend::MySql:
            return "DOUBLE";
        case Backend::Postgres:
            return "DOUBLE PRECISION";
        case Backend::Sqlite:
            return "REAL";
    }
    return "DOUBLE";
}

Status flatten_id(const Json& value, std::string_view prefix, std::vector<GroupKey>& keys) {
    return flatten_id_at(value, std::string(prefix), keys, 0);
}

Result<GroupSpec> parse_group(const Json& value) {
    if (!value.is_object()) return fail("$group 阶段必须是对象");
    GroupSpec spec;
    if (auto id = value.find("_id"); id != value.end() && !id->is_null()) {
        if (auto st = flatten_id(*id, "", spec.keys); !st) return std::unexpected(st.error());
        spec.id_ref = id->is_string();
    }
    // Accumulators and their SQL aliases follow sorted key order, whatever order the stage gave.
    for (const auto& [alias, acc] : sorted_items(value)) {
        if (alias == "_id") continue;
        auto col = parse_acc(alias, acc);
        if (!col) return std::unexpected(col.error());
        spec.aggs.push_back(std::move(*col));
    }
    return spec;
}

Result<std::string> agg_expr(std::string_view alias, std::string_view field, const Schema& schema,
                             Backend backend) {
    auto column = scalar_column(schema, field);
    if (!column) {
        return fail("$group 聚合字段 \"" + std::string(field) + "\" 无法映射到本表标量列（\"" +
                    std::string(alias) + "\"）");
    }
    return "t." + backend.quote_ident(*column);
}

Result<SqlStmt> translate_group(Backend backend, const Schema& schema, const Registry& registry,
                                const GroupSpec& group, const std::vector<Json>& pre_conditions,
                                const std::optional<Json>& having,
                                const std::vector<std::pair<std::string, std::int64_t>>& sort,
                                std::int64_t skip, std::optional<std::int64_t> limit,
                                const std::optional<Json>& projection, std::size_t& counter,
                                std::vector<std::string>& warnings,
                                const std::vector<std::pair<std::string, Json>>&
                                    relation_conditions) {
    // Keys: a key crossing a "one" relation reads the related row through one join per relation.
    std::vector<std::pair<std::string, std::string>> keys;
    // A key across a relation is a boolean of the related model: the grouped schema does not
    // declare "rel.field", and SQLite would hand back 0/1 in place of false/true.
    std::vector<bool> key_bool;
    std::vector<std::string> joined;
    std::string joins;
    // The join conditions come first in the text, so they bind the first placeholders.
    std::vector<Json> params;
    for (const auto& key : group.keys) {
        const std::size_t dot = key.field.find('.');
        const schema::RelationDef* rel =
            dot == std::string::npos ? nullptr : schema.relation(key.field.substr(0, dot));
        if (rel) {
            const std::string head = key.field.substr(0, dot);
            if (!rel->is_one()) {
                return fail("SQL 后端不支持 $group 的 by 键 \"" + key.field +
                            "\"（many 关系路径扇出会破坏聚合语义）");
            }
            auto target = related_schema(registry, rel->target);
            if (!target) return std::unexpected(target.error());
            auto column = scalar_column(**target, std::string_view(key.field).substr(dot + 1));
            if (!column) {
                return fail("SQL 后端无法把 $group 的 by 键 \"" + key.field + "\" 映射到关系 \"" +
                            head + "\" 的标量列");
            }
            const std::string alias = backend.quote_ident("g_" + head);
            if (std::find(joined.begin(), joined.end(), head) == joined.end()) {
                joined.push_back(head);
                joins += " LEFT JOIN " + related_table(backend, schema, registry, **target) + " " +
                         alias + " ON " + alias + "." + backend.quote_ident(rel->foreign_field) +
                         " = t." + backend.quote_ident(rel->local_field);
                for (const auto& [name, condition] : relation_conditions) {
                    if (name != head) continue;
                    const filter::Ctx ctx{alias, col_fn(**target), counter, nullptr, &warnings,
                                          backend};
                    auto clause = ctx.root(condition);
                    if (!clause) return std::unexpected(clause.error());
                    if (clause->sql.empty()) continue;
                    joins += " AND " + clause->sql;
                    params.insert(params.end(), clause->params.begin(), clause->params.end());
                }
            }
            keys.emplace_back(key.out, alias + "." + backend.quote_ident(*column));
            key_bool.push_back(
                field_is_bool(**target, std::string_view(key.field).substr(dot + 1)));
            continue;
        }
        auto column = scalar_column(schema, key.field);
        if (!column) {
            return fail("SQL 后端无法把 $group 的 by 键 \"" + key.field +
                        "\" 映射到本表标量列（object/array 点号路径未映射为列）");
        }
        keys.emplace_back(key.out, "t." + backend.quote_ident(*column));
        key_bool.push_back(field_is_bool(schema, key.field));
    }

    std::vector<std::pair<std::string, std::string>> accs;
    for (const auto& agg : group.aggs) {
        if (agg.op == AggOp::CountRows) {
            accs.emplace_back(agg.alias, "COUNT(*)");
            continue;
        }
        auto operand = agg_expr(agg.alias, agg.field.value_or(""), schema, backend);
        if (!operand) return std::unexpected(operand.error());
        std::string expr;
        switch (agg.op) {
            case AggOp::CountField:
                expr = "COUNT(" + *operand + ")";
                break;
            case AggOp::Sum:
                // A sum over rows that hold no number is 0; a group without rows (the one row of
                // an ungrouped query over no rows) keeps NULL, as its pipeline's default row.
                expr = "CASE WHEN COUNT(*) > 0 THEN COALESCE(SUM(" + *operand + "), 0) END";
                break;
            case AggOp::Avg:
                expr = "AVG(CAST(" + *operand + " AS " + std::string(float_type(backend)) + "))";
                break;
            case AggOp::Min:
                expr = "MIN(" + *operand + ")";
                break;
            default:
                expr = "MAX(" + *operand + ")";
                break;
        }
        accs.emplace_back(agg.alias, std::move(expr));
    }

    // Only the presence of a projection key selects; `_id` excluded by 0/false is no selection.
    std::optional<NameSet> selection;
    if (projection && projection->is_object()) {
        selection.emplace();
        for (const auto& [key, value] : projection->items()) {
            const bool excluded = key == "_id" && ((value.is_boolean() && !value.get<bool>()) ||
                                                   (value.is_number_integer() && value == Json(0)));
            if (!excluded) selection->insert(key);
        }
    }
    auto output = [&](const std::string& name) { return !selection || selection->contains(name); };
    // Without a `$project` that names the outputs, a row has the group's own shape: the key under
    // `_id` (the value of a single reference, an object of several), `_id` null for one group of
    // every row.
    auto key_path = [&](const std::string& out) {
        if (selection) return split_dots(out);
        std::vector<std::string> path{"_id"};
        if (!group.id_ref) {
            for (auto& step : split_dots(out)) path.push_back(std::move(step));
        }
        return path;
    };

    std::vector<std::string> items;
    std::vector<RowCol> columns;
    if (!selection && keys.empty()) {
        items.push_back("NULL AS " + backend.quote_ident("b0"));
        RowCol col = RowCol::scalar("b0", {"_id"});
        col.always = true;
        columns.push_back(std::move(col));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!output(keys[i].first)) continue;
        const std::string alias = "b" + std::to_string(i);
        items.push_back(keys[i].second + " AS " + backend.quote_ident(alias));
        RowCol col = RowCol::scalar(alias, key_path(keys[i].first));
        col.always = true;
        col.is_bool = key_bool[i];
        columns.push_back(std::move(col));
    }
    for (std::size_t j = 0; j < accs.size(); ++j) {
        if (!output(accs[j].first)) continue;
        const std::string alias = "a" + std::to_string(j);
        items.push_back(accs[j].second + " AS " + backend.quote_ident(alias));
        RowCol col = RowCol::scalar(alias, {accs[j].first});
        col.always = true;
        columns.push_back(std::move(col));
    }
    if (items.empty()) return fail("$group 查询没有可输出的分组键 / 聚合列");

    std::vector<std::string> where;
    const filter::Ctx where_ctx{"t", col_fn(schema), counter, nullptr, &warnings, backend};
    for (const auto& cond : pre_conditions) {
        auto clause = where_ctx.root(cond);
        if (!clause) return std::unexpected(clause.error());
        if (clause->sql.empty()) continue;
        where.push_back(std::move(clause->sql));
        params.insert(params.end(), clause->params.begin(), clause->params.end());
    }

    std::vector<std::string> group_by;
    for (const auto& [out, expr] : keys) group_by.push_back(expr);

    std::string having_sql;
    if (having && !having->is_null()) {
        auto names = [&](std::string_view name) -> std::optional<ColumnRef> {
            if (auto expr = resolve_name(name, keys, accs)) return ColumnRef::Plain{*expr};
            return std::nullopt;
        };
        const filter::Ctx having_ctx{"", names, counter, nullptr, &warnings, backend};
        auto clause = having_ctx.root(*having);
        if (!clause) return std::unexpected(clause.error());
        if (!clause->sql.empty()) {
            having_sql = " HAVING " + clause->sql;
            params.insert(params.end(), clause->params.begin(), clause->params.end());
        }
    }

    std::vector<std::string> order;
    for (const auto& [key, direction] : sort) {
        auto expr = resolve_name(key, keys, accs);
        if (!expr) return fail("$sort 键 \"" + key + "\" 不在 $group 的 by 键 / agg 别名域内");
        order.push_back(*expr + order_direction(backend, direction < 0));
    }

    auto paging = limit_offset_sql(backend, limit, skip, counter);
    params.insert(params.end(), paging.params.begin(), paging.params.end());

    SqlStmt stmt;
    stmt.text = "SELECT " + join_texts(items, ", ") + " FROM " +
                backend.qualified_table(schema.ns, schema.collection) + " t" + joins;
    if (!where.empty()) stmt.text += " WHERE " + join_texts(where, " AND ");
    if (!group_by.empty()) stmt.text += " GROUP BY " + join_texts(group_by, ", ");
    stmt.text += having_sql;
    if (!order.empty()) stmt.text += " ORDER BY " + join_texts(order, ", ");
    stmt.text += paging.text;
    stmt.params = std::move(params);
    stmt.row_shape = RowShape{std::move(columns), std::nullopt, 0, std::nullopt};
    return stmt;
}

}  // namespace quillet::dialect::select::group_agg
