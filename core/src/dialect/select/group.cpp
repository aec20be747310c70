#include "dialect/select/group.hpp"

#include <algorithm>
#include <iterator>

#include "dialect/column.hpp"
#include "dialect/filter/filter.hpp"
#include "dialect/select/group_shape.hpp"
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
            // An operator would be an expression, a point a path: neither is a member name.
            if (key.empty() || key.front() == '$' || key.find('.') != std::string::npos) {
                return fail("$group._id 的成员名 \"" + key +
                            "\" 非法（表达式算子、含点号或为空）：SQL 后端仅支持字段引用 / "
                            "字段嵌套对象");
            }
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

}  // namespace

std::string_view float_type(Backend backend) { return backend.float_type(); }

Status flatten_id(const Json& value, std::string_view prefix, std::vector<GroupKey>& keys) {
    return flatten_id_at(value, std::string(prefix), keys, 0);
}

Result<GroupSpec> parse_group(const Json& value) {
    if (!value.is_object()) return fail("$group 阶段必须是对象");
    GroupSpec spec;
    if (auto id = value.find("_id"); id != value.end() && !id->is_null()) {
        if (auto st = flatten_id(*id, "", spec.keys); !st) return std::unexpected(st.error());
        spec.id_object = id->is_object();
    }
    // Accumulators and their SQL aliases follow sorted key order, whatever order the stage gave.
    for (const auto& [alias, acc] : sorted_items(value)) {
        if (alias == "_id") continue;
        if (alias.empty() || alias.front() == '$' || alias.find('.') != std::string::npos) {
            return fail("$group 累积器名 \"" + alias +
                        "\" 非法（为空、以 $ 开头或含点号）：MongoDB 拒绝执行该阶段");
        }
        auto col = parse_acc(alias, acc);
        if (!col) return std::unexpected(col.error());
        spec.aggs.push_back(std::move(*col));
    }
    return spec;
}

std::optional<std::string> acc_operand(Backend backend, const Schema& schema,
                                       std::string_view table, std::string_view field) {
    auto column = scalar_column(schema, field);
    if (!column) return std::nullopt;
    // A field the table has no column for is missing in every row: it adds, counts and bounds
    // nothing.
    if (reads_as_missing(schema, field)) {
        return "CAST(NULL AS " + std::string(float_type(backend)) + ")";
    }
    return std::string(table) + "." + backend.quote_ident(*column);
}

Result<std::string> agg_expr(std::string_view alias, std::string_view field, const Schema& schema,
                             Backend backend) {
    // A relation's field is there only after its lookup, which accumulators do not read.
    const bool relation = schema.relation(field.substr(0, field.find('.'))) != nullptr;
    auto operand = relation ? std::nullopt : acc_operand(backend, schema, "t", field);
    if (!operand) {
        return fail("$group 聚合字段 \"" + std::string(field) + "\" 无法映射到本表标量列（\"" +
                    std::string(alias) + "\"）");
    }
    return std::move(*operand);
}

namespace {

// One value of a group's documents: a result column of the statement.
struct GroupValue {
    std::string expr;
    std::string alias;
    bool is_bool = false;
    bool is_json = false;
    ScalarKind kind = ScalarKind::Any;
    bool constant = false;  // the same in every row: orders nothing
    bool is_sum = false;
};

// A key no document holds: null in every group, typed as the whole-table group's null `_id`.
GroupValue missing_key(const std::string& alias) {
    return GroupValue{"NULL", alias, false, false, ScalarKind::Boolean, true};
}

// The documents of the stage itself: `_id` (one key, an object of keys, or null) and one member
// per accumulator. A member of an `_id` object that no document holds is left out of it, as the
// document store leaves out a missing member.
DocNode stage_doc(const GroupSpec& group, std::size_t first_key, std::size_t first_acc,
                  std::optional<std::size_t> null_id, const std::vector<GroupValue>& values) {
    DocNode doc;
    DocNode& id = doc.put("_id");
    if (group.id_object) {
        for (std::size_t i = 0; i < group.keys.size(); ++i) {
            if (values[first_key + i].constant) continue;
            DocNode* at = &id;
            for (auto& step : split_dots(group.keys[i].out)) at = &at->put(step);
            at->value = first_key + i;
        }
    } else if (!group.keys.empty()) {
        id.value = first_key;
    } else {
        id.value = null_id;
    }
    for (std::size_t j = 0; j < group.aggs.size(); ++j) {
        doc.put(group.aggs[j].alias).value = first_acc + j;
    }
    return doc;
}

// The leaves of `doc` with their paths, in document order. An empty object is a leaf too: the
// constant {} (a JSON column), which row restoration cannot build from paths alone.
void collect_leaves(const DocNode& doc, std::vector<std::string>& path,
                    std::vector<std::pair<std::vector<std::string>, std::size_t>>& leaves,
                    std::vector<GroupValue>& values) {
    for (const auto& [name, node] : doc.members) {
        path.push_back(name);
        if (node.value) {
            leaves.emplace_back(path, *node.value);
        } else if (node.members.empty()) {
            GroupValue empty{"'{}'", "e" + std::to_string(values.size()), false, true,
                             ScalarKind::Any, true};
            values.push_back(std::move(empty));
            leaves.emplace_back(path, values.size() - 1);
        } else {
            collect_leaves(node, path, leaves, values);
        }
        path.pop_back();
    }
}

const GroupValue* value_at(const DocNode& doc, std::string_view name,
                           const std::vector<GroupValue>& values) {
    const DocNode* node = node_at(doc, name);
    return node && node->value ? &values[*node->value] : nullptr;
}

}  // namespace

std::string min_max_sql(Backend backend, bool max, const std::string& operand, bool boolean) {
    if (boolean) return backend.boolean_min_max(max, operand);
    return (max ? "MAX(" : "MIN(") + operand + ")";
}

std::string numeric_operand(Backend backend, const std::string& operand, const Schema& schema,
                            std::string_view field) {
    switch (field_scalar_kind(schema, field)) {
        case ScalarKind::Number:
            return operand;
        case ScalarKind::Text:
        case ScalarKind::Boolean:
            return "CAST(NULL AS " + std::string(float_type(backend)) + ")";
        case ScalarKind::Any:
            break;
    }
    // An undeclared name has no column: its operand is a NULL already (acc_operand).
    const schema::FieldDef* def = schema.field(field);
    if (!def) return operand;
    // A date is never a number, whatever column type the host gave it (a timestamp, or a text
    // that an engine would read as its leading year).
    if (def->type == "date" || def->type == "datetime" || def->type == "timestamp") {
        return "CAST(NULL AS " + std::string(float_type(backend)) + ")";
    }
    return backend.number_or_null(operand);
}

namespace {

// What the keys add to the statement beside their values: the joins that reach a "one"
// relation's row (once per relation), the GROUP BY terms, and the join conditions' parameters.
struct KeyJoins {
    std::vector<std::string> group_by;
    std::vector<std::string> joined;
    std::string joins;
    // The join conditions come first in the text, so they bind the first placeholders.
    std::vector<Json> params;
};

// The value of a key that crosses the relation `rel` (its head is `key.field` up to `dot`): the
// related row's column, read through one join per relation.
Result<GroupValue> relation_key(Backend backend, const Schema& schema, const Registry& registry,
                                const GroupKey& key, const std::string& alias, std::size_t dot,
                                const schema::RelationDef& rel,
                                const std::vector<std::pair<std::string, Json>>&
                                    relation_conditions,
                                std::size_t& counter, std::vector<std::string>& warnings,
                                KeyJoins& out) {
    const std::string head = key.field.substr(0, dot);
    if (!rel.is_one()) {
        return fail("SQL 后端不支持 $group 的 by 键 \"" + key.field +
                    "\"（many 关系路径扇出会破坏聚合语义）");
    }
    auto target = related_schema(backend, registry, rel.target);
    if (!target) return std::unexpected(target.error());
    const std::string_view rest = std::string_view(key.field).substr(dot + 1);
    auto column = scalar_column(**target, rest);
    // A relation of the related model is no column of its table.
    if (!column || (*target)->relation(rest.substr(0, rest.find('.')))) {
        return fail("SQL 后端无法把 $group 的 by 键 \"" + key.field + "\" 映射到关系 \"" + head +
                    "\" 的标量列");
    }
    // A relation's documents are there only where the pipeline looked them up, and hold
    // only what their table has columns for.
    const bool looked_up =
        std::any_of(relation_conditions.begin(), relation_conditions.end(),
                    [&](const auto& entry) { return entry.first == head; });
    if (!looked_up || reads_as_missing(**target, rest)) return missing_key(alias);
    const std::string join_alias = backend.quote_ident("g_" + head);
    if (std::find(out.joined.begin(), out.joined.end(), head) == out.joined.end()) {
        out.joined.push_back(head);
        out.joins += " LEFT JOIN " + related_table(backend, schema, registry, **target) + " " +
                     join_alias + " ON " + join_alias + "." +
                     backend.quote_ident(rel.foreign_field) + " = t." +
                     backend.quote_ident(rel.local_field);
        for (const auto& [name, condition] : relation_conditions) {
            if (name != head || condition.is_null()) continue;
            const filter::Ctx ctx{join_alias, col_fn(**target), counter, nullptr, &warnings,
                                  backend};
            auto clause = ctx.root(condition);
            if (!clause) return std::unexpected(clause.error());
            if (clause->sql.empty()) continue;
            out.joins += " AND " + clause->sql;
            std::move(clause->params.begin(), clause->params.end(), std::back_inserter(out.params));
        }
    }
    // A key across a relation is a boolean of the related model: the grouped schema does
    // not declare "rel.field", and SQLite would hand back 0/1 in place of false/true.
    return GroupValue{join_alias + "." + backend.quote_ident(*column), alias,
                      field_is_bool(**target, rest), false, field_scalar_kind(**target, rest)};
}

// Appends one value per key (the column b<i>): the grouped table's own column, or the related
// row's where the key crosses a "one" relation.
Status key_values(Backend backend, const Schema& schema, const Registry& registry,
                  const GroupSpec& group,
                  const std::vector<std::pair<std::string, Json>>& relation_conditions,
                  std::size_t& counter, std::vector<std::string>& warnings,
                  std::vector<GroupValue>& values, KeyJoins& out) {
    for (std::size_t i = 0; i < group.keys.size(); ++i) {
        const GroupKey& key = group.keys[i];
        const std::string alias = "b" + std::to_string(i);
        const std::size_t dot = key.field.find('.');
        const schema::RelationDef* rel =
            dot == std::string::npos ? nullptr : schema.relation(key.field.substr(0, dot));
        if (rel) {
            auto value = relation_key(backend, schema, registry, key, alias, dot, *rel,
                                      relation_conditions, counter, warnings, out);
            if (!value) return std::unexpected(value.error());
            values.push_back(std::move(*value));
        } else if (reads_as_missing(schema, key.field)) {
            values.push_back(missing_key(alias));
        } else {
            auto column = scalar_column(schema, key.field);
            if (!column) {
                return fail("SQL 后端无法把 $group 的 by 键 \"" + key.field +
                            "\" 映射到本表标量列（object/array 点号路径未映射为列）");
            }
            values.push_back(GroupValue{"t." + backend.quote_ident(*column), alias,
                                        field_is_bool(schema, key.field), false,
                                        field_scalar_kind(schema, key.field)});
        }
        // No row holds a missing key: it groups nothing (and PostgreSQL refuses a constant in
        // GROUP BY).
        if (!values.back().constant) out.group_by.push_back(values.back().expr);
    }
    return {};
}

// Appends one value per accumulator (the column a<j>).
Status accumulator_values(Backend backend, const Schema& schema, const GroupSpec& group,
                          std::vector<GroupValue>& values) {
    for (std::size_t j = 0; j < group.aggs.size(); ++j) {
        const GroupAggCol& agg = group.aggs[j];
        GroupValue value{"", "a" + std::to_string(j), false, false, ScalarKind::Number};
        if (agg.op == AggOp::CountRows) {
            value.expr = "COUNT(*)";
            values.push_back(std::move(value));
            continue;
        }
        const std::string field = agg.field.value_or("");
        auto operand = agg_expr(agg.alias, field, schema, backend);
        if (!operand) return std::unexpected(operand.error());
        const ScalarKind kind = field_scalar_kind(schema, field);
        const std::string number = numeric_operand(backend, *operand, schema, field);
        switch (agg.op) {
            case AggOp::CountField:
                value.expr = "COUNT(" + *operand + ")";
                break;
            case AggOp::Sum:
                // A sum over rows that hold no number is 0; a group without rows (the one row of
                // an ungrouped query over no rows) keeps NULL, as its pipeline's default row.
                value.expr =
                    "CASE WHEN COUNT(*) > 0 THEN COALESCE(" + backend.sum(number) + ", 0) END";
                value.is_sum = true;
                break;
            case AggOp::Avg:
                value.expr = backend.avg(number);
                break;
            default: {
                // The least or greatest value keeps the field's own type.
                const bool boolean = field_is_bool(schema, field);
                value.expr = min_max_sql(backend, agg.op == AggOp::Max, *operand, boolean);
                value.is_bool = boolean;
                value.kind = kind;
                break;
            }
        }
        values.push_back(std::move(value));
    }
    return {};
}

// The documents after each `$project`, as MongoDB makes them of the stage's own (the first).
Result<std::vector<DocNode>> projected_docs(const GroupSpec& group, std::size_t first_key,
                                            std::size_t first_acc,
                                            std::optional<std::size_t> null_id,
                                            const std::vector<GroupValue>& values,
                                            const std::vector<Json>& projections,
                                            bool grouped) {
    std::vector<DocNode> docs{stage_doc(group, first_key, first_acc, null_id, values)};
    for (const auto& projection : projections) {
        auto next = project_doc(docs.back(), projection);
        if (!next) return std::unexpected(next.error());
        docs.push_back(std::move(*next));
    }

    // Row restoration makes one document of the rows that share their `_id` column: a scalar
    // `_id` keeps one value per group only as the stage's own key, as a key on the documents' own
    // ids, or over the one row of a group without keys.
    if (const DocNode* id = docs.back().member("_id"); id && (id->value || id->members.empty())) {
        const DocNode* own = docs.front().member("_id");
        auto unique = [&](std::size_t index) {
            if (own->value && index == *own->value) return true;
            return index >= first_key && index < first_acc &&
                   group.keys[index - first_key].field == "_id";
        };
        // (Keys that no document holds make one group, whatever its `_id`.)
        if (grouped && !(id->value && unique(*id->value))) {
            return fail("SQL 后端无法在 $group 之后的 $project 中把 _id 设为分组键以外的值：SQL "
                        "结果行按 _id 还原为文档，取值相同的分组会被合并，拒绝翻译");
        }
    }
    return docs;
}

// The select items and the row shape's columns of the last document's leaves.
struct OutputColumns {
    std::vector<std::string> items;
    std::vector<RowCol> columns;
};

Result<OutputColumns> output_columns(Backend backend, const DocNode& doc,
                                     std::vector<GroupValue>& values) {
    std::vector<std::pair<std::vector<std::string>, std::size_t>> leaves;
    std::vector<std::string> path;
    collect_leaves(doc, path, leaves, values);
    if (leaves.empty()) return fail("$group 查询没有可输出的分组键 / 聚合列");
    // Keys first, then accumulators, whatever order the output names them in; a value output
    // under several names gets one column per name.
    std::stable_sort(leaves.begin(), leaves.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    OutputColumns out;
    std::vector<std::size_t> uses(values.size(), 0);
    for (auto& [leaf_path, index] : leaves) {
        const GroupValue& value = values[index];
        const std::size_t use = uses[index]++;
        const std::string alias = use == 0 ? value.alias : value.alias + "_" + std::to_string(use);
        out.items.push_back(value.expr + " AS " + backend.quote_ident(alias));
        RowCol col = RowCol::scalar(alias, std::move(leaf_path));
        col.always = true;
        col.is_bool = value.is_bool;
        col.is_json = value.is_json;
        col.is_sum = value.is_sum;
        out.columns.push_back(std::move(col));
    }
    return out;
}

// The WHERE terms of the conditions before the stage, over the grouped table's rows.
Result<std::vector<std::string>> where_terms(Backend backend, const Schema& schema,
                                             const std::vector<const Json*>& pre_conditions,
                                             std::size_t& counter,
                                             std::vector<std::string>& warnings,
                                             std::vector<Json>& params) {
    std::vector<std::string> where;
    const filter::Ctx where_ctx{"t", col_fn(schema), counter, nullptr, &warnings, backend};
    for (const Json* cond : pre_conditions) {
        auto clause = where_ctx.root(*cond);
        if (!clause) return std::unexpected(clause.error());
        if (clause->sql.empty()) continue;
        where.push_back(std::move(clause->sql));
        std::move(clause->params.begin(), clause->params.end(), std::back_inserter(params));
    }
    return where;
}

// " HAVING …", or nothing. A having names the stage's own documents (the `$match` may not follow
// a `$project`): `_id`, its members as "_id.<name>", the accumulators. Each compares as the value
// it names holds.
Result<std::string> having_text(Backend backend, const std::optional<Json>& having,
                                const DocNode& stage, const std::vector<GroupValue>& values,
                                std::size_t& counter, std::vector<std::string>& warnings,
                                std::vector<Json>& params) {
    if (!having || having->is_null()) return std::string();
    auto names = [&](std::string_view name) -> std::optional<ColumnRef> {
        if (const GroupValue* v = value_at(stage, name, values)) {
            return ColumnRef::Plain{v->expr, v->kind};
        }
        return std::nullopt;
    };
    const filter::Ctx having_ctx{"", names, counter, nullptr, &warnings, backend};
    auto clause = having_ctx.root(*having);
    if (!clause) return std::unexpected(clause.error());
    if (clause->sql.empty()) return std::string();
    std::move(clause->params.begin(), clause->params.end(), std::back_inserter(params));
    return " HAVING " + clause->sql;
}

// The ORDER BY terms of the sort keys, which name the document `sorted_doc`.
Result<std::vector<std::string>> order_terms(
    Backend backend, const std::vector<std::pair<std::string, std::int64_t>>& sort,
    const DocNode& sorted_doc, const std::vector<GroupValue>& values) {
    std::vector<std::string> order;
    for (const auto& [key, direction] : sort) {
        const GroupValue* v = value_at(sorted_doc, key, values);
        if (!v) return fail("$sort 键 \"" + key + "\" 不在 $group 的 by 键 / agg 别名域内");
        // PostgreSQL refuses a constant there, which orders nothing anyway.
        if (v->constant) continue;
        order.push_back(v->expr + order_direction(backend, direction < 0));
    }
    return order;
}

}  // namespace

Result<SqlStmt> translate_group(Backend backend, const Schema& schema, const Registry& registry,
                                const GroupSpec& group,
                                const std::vector<const Json*>& pre_conditions,
                                const std::optional<Json>& having,
                                const std::vector<std::pair<std::string, std::int64_t>>& sort,
                                std::size_t sort_at, std::int64_t skip,
                                std::optional<std::int64_t> limit,
                                const std::vector<Json>& projections, std::size_t& counter,
                                std::vector<std::string>& warnings,
                                const std::vector<std::pair<std::string, Json>>&
                                    relation_conditions) {
    std::vector<GroupValue> values;
    // The whole-table group's `_id` is null, as the stage gives it.
    std::optional<std::size_t> null_id;
    if (group.keys.empty() && !group.id_object) {
        null_id = values.size();
        // Null alone: as a boolean column, a value of any other type is decided without the
        // server, and a boolean compares with a typed parameter (a bare NULL has no type).
        values.push_back(GroupValue{"NULL", "b0", false, false, ScalarKind::Boolean, true});
    }
    const std::size_t first_key = values.size();
    KeyJoins keys;
    if (auto st = key_values(backend, schema, registry, group, relation_conditions, counter,
                             warnings, values, keys);
        !st) {
        return std::unexpected(st.error());
    }
    const std::size_t first_acc = values.size();
    if (auto st = accumulator_values(backend, schema, group, values); !st) {
        return std::unexpected(st.error());
    }
    auto docs = projected_docs(group, first_key, first_acc, null_id, values, projections,
                               !keys.group_by.empty());
    if (!docs) return std::unexpected(docs.error());
    auto output = output_columns(backend, docs->back(), values);
    if (!output) return std::unexpected(output.error());

    std::vector<Json> params = std::move(keys.params);
    auto where = where_terms(backend, schema, pre_conditions, counter, warnings, params);
    if (!where) return std::unexpected(where.error());
    auto having_sql = having_text(backend, having, docs->front(), values, counter, warnings,
                                  params);
    if (!having_sql) return std::unexpected(having_sql.error());
    auto order = order_terms(backend, sort, (*docs)[std::min(sort_at, docs->size() - 1)], values);
    if (!order) return std::unexpected(order.error());

    // Keys that no document holds, or none, put every document in one group, which exists only
    // where there are documents: without GROUP BY the statement would answer a row over none.
    if (keys.group_by.empty() && (!group.keys.empty() || !group.default_row)) {
        *having_sql = having_sql->empty()
                          ? " HAVING COUNT(*) > 0"
                          : " HAVING COUNT(*) > 0 AND (" + having_sql->substr(8) + ")";
    }

    auto paging = limit_offset_sql(backend, limit, skip, counter);
    std::move(paging.params.begin(), paging.params.end(), std::back_inserter(params));

    SqlStmt stmt;
    stmt.text = "SELECT " + join_texts(output->items, ", ") + " FROM " +
                backend.qualified_table(schema.ns, schema.collection) + " t" + keys.joins;
    if (!where->empty()) stmt.text += " WHERE " + join_texts(*where, " AND ");
    if (!keys.group_by.empty()) stmt.text += " GROUP BY " + join_texts(keys.group_by, ", ");
    stmt.text += *having_sql;
    if (!order->empty()) stmt.text += " ORDER BY " + join_texts(*order, ", ");
    stmt.text += paging.text;
    stmt.params = std::move(params);
    stmt.row_shape =
        RowShape{std::move(output->columns), std::nullopt, 0, std::nullopt, std::nullopt};
    return stmt;
}

}  // namespace quillet::dialect::select::group_agg
