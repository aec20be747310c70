/*
 * Reads a planned `$lookup` back into a SqlRelPredicate and renders that as one correlated EXISTS
 * subquery. parse takes the relation's name from `as` and its keys from the schema, collects the
 * inner lookups, moves the filter conditions on them into their entries and turns each accumulator
 * into SQL text. exists_clause then resolves the key columns and joins filter, nested conditions
 * and HAVING. The halves agree on the alias "c" for the related table: parse has already written
 * it into the accumulators, so exists_clause must use it too. Parameters are collected in the
 * order in which their conditions stand in the final text.
 */
#include "dialect/select/relation_agg.hpp"

#include <algorithm>
#include <iterator>

#include "dialect/column.hpp"
#include "dialect/select/group.hpp"
#include "dialect/select/join.hpp"
#include "dialect/select/related_table.hpp"
#include "dialect/select/select.hpp"
#include "pipeline/relation_filter.hpp"

namespace quillet::dialect::select::relation_agg {

namespace {

using schema::Schema;
using schema::registry::Registry;

std::string dq(std::string_view s) { return "\"" + std::string(s) + "\""; }

// An absent member and one that is not a string both give the empty string, so the callers need no
// separate check.
std::string text_member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The nested filter a key addresses ("<as>.<rest>"), first in list order.
SqlNested* nested_of(std::string_view key, std::vector<SqlNested>& nested) {
    // The dot after the prefix is part of the test: "__rn0__items.qty" addresses the entry
    // "__rn0__items", while "__rn0__itemsold.qty" does not. The size comparison comes first, so
    // the index of the dot stays inside the key.
    for (auto& entry : nested) {
        if (key.size() > entry.as.size() && key.starts_with(entry.as) &&
            key[entry.as.size()] == '.') {
            // The pointer leads into the caller's vector and holds only while no entry is added to
            // it or removed.
            return &entry;
        }
    }
    return nullptr;
}

// The same prefix test as nested_of, for a const list where only the answer matters. The two must
// stay alike, or a condition would be recognised here and then not moved.
bool addresses_nested(std::string_view key, const std::vector<SqlNested>& nested) {
    for (const auto& entry : nested) {
        if (key.size() > entry.as.size() && key.starts_with(entry.as) &&
            key[entry.as.size()] == '.') {
            return true;
        }
    }
    return false;
}

std::optional<std::string> find_at(const Json& condition, const std::vector<SqlNested>& nested,
                                   std::size_t depth) {
    // The recursion is bounded by kMaxDepth, since conditions can be nested as deep as their
    // sender likes.
    if (depth >= kMaxDepth) return std::nullopt;
    if (condition.is_object()) {
        for (const auto& [key, value] : sorted_items(condition)) {
            // A key is tested before its value is searched, and the members are walked in sorted
            // order, so the key named in an error message is the same on every run.
            if (addresses_nested(key, nested)) return key;
            if (auto found = find_at(value, nested, depth + 1)) return found;
        }
    } else if (condition.is_array()) {
        for (const auto& item : condition) {
            if (auto found = find_at(item, nested, depth + 1)) return found;
        }
    }
    return std::nullopt;
}

// Takes {"$and": [{"a": 1}, {"$and": [{"b": 2}, {"c": 3}]}]} apart into three conjuncts. An empty
// `$and` adds none. An object that has other members beside `$and` is kept whole, as is whatever
// lies at the depth limit, so no condition gets lost.
void flatten_at(const Json& condition, std::vector<Json>& conjuncts, std::size_t depth) {
    if (depth < kMaxDepth && condition.is_object() && condition.size() == 1) {
        auto conj = condition.find("$and");
        if (conj != condition.end() && conj->is_array()) {
            for (const auto& item : *conj) flatten_at(item, conjuncts, depth + 1);
            return;
        }
    }
    conjuncts.push_back(condition);
}

// The field of a "$field" operand, its leading "$" signs removed.
std::string operand_field(const std::string& ref) {
    // "$qty" and "$$qty" both give "qty"; a text of "$" signs alone, or an empty one, gives the
    // empty string.
    const std::size_t start = ref.find_first_not_of('$');
    return start == std::string::npos ? std::string() : ref.substr(start);
}

// What an accumulator's value holds: counts, sums and averages are numbers, the least and the
// greatest keep the field's type.
ScalarKind acc_kind(const Schema& target, const Json& acc) {
    // parse calls this after acc_to_sql has accepted the accumulator, so there the shape is known
    // to be an object with one operator.
    if (!acc.is_object() || acc.size() != 1) return ScalarKind::Any;
    const std::string& op = acc.begin().key();
    const Json& operand = acc.begin().value();
    if ((op == "$min" || op == "$max") && operand.is_string())
        return field_scalar_kind(target, operand_field(operand.get<std::string>()));
    return ScalarKind::Number;
}

// "c.<column>" of a field text with its leading "$" signs removed (a NULL where the related
// table has no column for it).
Result<std::string> column_operand(Backend backend, const Schema& target, const std::string& ref) {
    const std::string field = operand_field(ref);
    auto operand = group_agg::acc_operand(backend, target, "c", field);
    if (!operand) return fail("关系聚合谓词聚合字段 " + dq(field) + " 无法映射到标量列");
    return std::move(*operand);
}

// Renders one condition over `alias` and appends its parameters behind those already in `params`.
// Callers must therefore render their pieces in the order in which the pieces appear in the
// statement. Empty text means that the condition restricts nothing, and must not be joined with
// AND.
Result<std::string> clause_text(const Json& condition, const std::string& alias,
                                const Schema& schema, Backend backend, std::size_t& counter,
                                std::vector<std::string>* warnings, std::vector<Json>& params) {
    const filter::Ctx ctx{alias, col_fn(schema), counter, nullptr, warnings, backend};
    auto clause = ctx.root(condition);
    if (!clause) return std::unexpected(clause.error());
    std::move(clause->params.begin(), clause->params.end(), std::back_inserter(params));
    return std::move(clause->sql);
}

}  // namespace

void flatten_and(const Json& condition, std::vector<Json>& conjuncts) {
    flatten_at(condition, conjuncts, 0);
}

std::optional<std::string> find_nested_key(const Json& condition,
                                           const std::vector<SqlNested>& nested) {
    return find_at(condition, nested, 0);
}

// Works through the conjuncts as a list that can grow on the way: a conjunct moves into its nested
// entry, is split into its members, is refused, or is kept. No filter, or one whose conditions all
// moved, gives an empty optional.
Result<std::optional<Json>> split_nested_keys(const std::optional<Json>& filter,
                                              std::vector<SqlNested>& nested) {
    if (!filter) return std::optional<Json>();
    std::vector<Json> conjuncts;
    flatten_and(*filter, conjuncts);

    std::vector<Json> kept;
    for (std::size_t i = 0; i < conjuncts.size(); ++i) {
        // A copy, not a reference: the insert further down can reallocate `conjuncts` while this
        // conjunct is still being read.
        const Json conjunct = conjuncts[i];
        if (conjunct.is_object() && conjunct.size() == 1) {
            const std::string& key = conjunct.begin().key();
            const Json& value = conjunct.begin().value();
            if (SqlNested* entry = nested_of(key, nested)) {
                // The prefix and its dot go: under the entry "__rn0__items" (12 characters) the
                // key "__rn0__items.qty" is cut at 13 and leaves "qty", a field of the nested
                // relation's own model.
                Json cond = Json{{key.substr(entry->as.size() + 1), value}};
                // Several conditions on one relation are joined with AND in a single filter, and
                // so end up in the same inner EXISTS, where one related row has to meet them all.
                entry->filter = entry->filter
                                    ? pipeline::relation_filter::merge_and(*entry->filter, cond)
                                    : std::move(cond);
                continue;
            }
        }
        // Several members of one object hold together, exactly like separate conjuncts; the
        // planner writes a nested filter of several fields as one such object.
        if (conjunct.is_object() && conjunct.size() > 1) {
            bool nested_member = false;
            for (const auto& [key, value] : conjunct.items()) {
                nested_member = nested_member || addresses_nested(key, nested);
            }
            if (nested_member) {
                // An object is split only if one of its members addresses a nested relation. Each
                // member passes through flatten_and, so that a `$and` among them is opened as
                // well.
                std::vector<Json> members;
                for (const auto& [key, value] : sorted_items(conjunct)) {
                    flatten_and(Json{{key, value}}, members);
                }
                // The members go directly behind the current position, so the loop handles them
                // next and the conditions keep their order.
                conjuncts.insert(conjuncts.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                 members.begin(), members.end());
                continue;
            }
        }
        // A nested key found at this point sits deeper in the conjunct. Taking it out of an `$or`
        // would turn an alternative into a requirement, so the filter is refused instead.
        if (auto key = find_nested_key(conjunct, nested)) {
            return fail("嵌套关系条件 " + dq(*key) +
                        " 出现在逻辑组（$or/$nor）内，SQL 下推无法与 Mongo "
                        "语义逐字节对齐（内部不变量破裂）");
        }
        kept.push_back(conjunct);
    }
    // A single remaining conjunct is returned as it is; `$and` is written only around two or more.
    if (kept.empty()) return std::optional<Json>();
    if (kept.size() == 1) return std::optional<Json>(std::move(kept.front()));
    return std::optional<Json>(Json{{"$and", json_array(std::move(kept))}});
}

// The text refers to the related table as "c" and carries no parameters, which lets exists_clause
// place it in the HAVING as often as a condition names it.
Result<std::string> acc_to_sql(Backend backend, const Schema& target, const Json& acc) {
    if (!acc.is_object()) return fail("关系聚合谓词累积器必须恰有一个算子键");
    if (acc.size() != 1) return fail("关系聚合谓词累积器必须恰有一个算子键（内部不变量破裂）");
    const std::string& op = acc.begin().key();
    const Json& operand = acc.begin().value();
    if (op == "$sum") {
        // Only the integer 1 counts rows. Another number, such as 2 or 1.0, matches none of the
        // `$sum` forms and is refused.
        if (operand.is_number_integer() && operand == Json(1)) return std::string("COUNT(*)");
        if (operand.is_string()) {
            auto x = column_operand(backend, target, operand.get<std::string>());
            if (!x) return x;
            // Related rows that hold no number sum to 0 (a parent without related rows has no
            // group, and so no sum, at all).
            return "COALESCE(" +
                   backend.sum(group_agg::numeric_operand(
                       backend, *x, target, operand_field(operand.get<std::string>()))) +
                   ", 0)";
        }
        // The pattern adds 0 for a null or absent field and 1 otherwise, which is what COUNT over
        // a column does, as it skips NULL.
        if (auto field = count_field_pattern(operand)) {
            auto x = column_operand(backend, target, *field);
            if (!x) return x;
            return "COUNT(" + *x + ")";
        }
        return fail("关系聚合谓词无法翻译 $sum 累积器 " + compact(operand));
    }
    if (op == "$avg" || op == "$min" || op == "$max") {
        if (!operand.is_string()) return fail("关系聚合谓词 " + op + " 累积器必须带字段引用");
        auto x = column_operand(backend, target, operand.get<std::string>());
        if (!x) return x;
        const std::string field = operand_field(operand.get<std::string>());
        if (op == "$avg") {
            return backend.avg(group_agg::numeric_operand(backend, *x, target, field));
        }
        // Booleans are announced to min_max_sql, since not every SQL database has a MIN or MAX
        // over them.
        return group_agg::min_max_sql(backend, op == "$max", *x, field_is_bool(target, field));
    }
    return fail("关系聚合谓词不支持的累积器 " + op + "（白名单 $count/$sum/$avg/$min/$max）");
}

Result<SqlRelPredicate> parse(const Json& lookup, const Schema& root, const Registry& registry,
                              Backend backend) {
    if (!lookup.is_object() || !lookup.contains("as") || !lookup["as"].is_string()) {
        return fail("关系聚合谓词 $lookup 缺少 as");
    }
    const std::string as = lookup["as"].get<std::string>();
    // The search starts at 4, behind "__rp". In "__rp0__orders" it finds the separator at 5, and
    // the name begins at 7: "orders". A relation whose own name contains "__" stays whole, because
    // the first separator ends the number.
    const std::size_t sep = as.starts_with("__rp") ? as.find("__", 4) : std::string::npos;
    if (sep == std::string::npos) return fail("关系聚合谓词 $lookup.as " + dq(as) + " 形态非法");
    SqlRelPredicate pred;
    pred.as = as;
    pred.relation = as.substr(sep + 2);
    const schema::RelationDef* rel = root.relation(pred.relation);
    if (!rel) {
        return fail("关系聚合谓词引用的关系 " + dq(pred.relation) + " 未在 schema " +
                    dq(root.name) + " 中定义");
    }
    // Target and keys are taken from the relation's definition; the lookup contributes only its
    // `as`, `let` and pipeline.
    auto target = related_schema(registry, rel->target);
    if (!target) return std::unexpected(target.error());
    pred.model = rel->target;
    pred.local_field = rel->local_field;
    pred.foreign_field = rel->foreign_field;

    const auto pipeline_it = lookup.find("pipeline");
    const Json sub =
        pipeline_it != lookup.end() && pipeline_it->is_array() ? *pipeline_it : Json::array();
    // The size of the pipeline stands for "no `$group` found". A missing pipeline was replaced by
    // an empty array and ends in the same error.
    std::size_t group_at = sub.size();
    for (std::size_t i = 0; i < sub.size(); ++i) {
        if (sub[i].is_object() && sub[i].contains("$group")) {
            group_at = i;
            break;
        }
    }
    if (group_at == sub.size()) return fail("关系聚合谓词 $lookup 子 pipeline 缺少 $group");

    // All the stages ahead of the first `$group` are gathered here, the inner lookups included,
    // and read below as the predicate's filter.
    Json before = Json::array();
    for (std::size_t i = 0; i < group_at; ++i) {
        const Json& stage = sub[i];
        before.push_back(stage);
        if (!stage.is_object()) continue;
        auto inner = stage.find("$lookup");
        if (inner == stage.end()) continue;
        const std::string inner_as = inner->is_object() ? text_member(*inner, "as") : "";
        auto name = pipeline::relation_filter::nested_rel_name_from_as(inner_as);
        if (!name) {
            return fail("关系聚合谓词内层 $lookup.as " + dq(inner_as) +
                        " 形态非法（应为 __rn{序号}__{关系名}）");
        }
        // An inner lookup is a relation of the target model, not of `root`, so its name is looked
        // up there.
        const schema::RelationDef* nested_rel = (*target)->relation(*name);
        if (!nested_rel) {
            return fail("关系聚合谓词嵌套关系 " + dq(*name) + " 未在 schema " +
                        dq((*target)->name) + " 中定义");
        }
        SqlNested entry;
        entry.as = inner_as;
        entry.relation = *name;
        entry.model = nested_rel->target;
        entry.local_field = nested_rel->local_field;
        entry.foreign_field = nested_rel->foreign_field;
        const Json inner_pipeline =
            inner->is_object() && inner->contains("pipeline") ? (*inner)["pipeline"] : Json();
        // This is what the inner lookup demands by itself; conditions the predicate's filter puts
        // on its result are added to entry.filter by split_nested_keys.
        entry.condition = aggregate::lookup_extra_condition(
            inner_pipeline, inner->is_object() ? inner->value("let", Json()) : Json(),
            entry.foreign_field);
        pred.nested.push_back(std::move(entry));
    }
    // Has to follow the loop: a key is recognised as nested only when its lookup is already in
    // pred.nested.
    auto rest = split_nested_keys(
        aggregate::lookup_extra_condition(before, lookup.value("let", Json()), pred.foreign_field),
        pred.nested);
    if (!rest) return std::unexpected(rest.error());
    pred.filter = std::move(*rest);

    // The flag records that a `$match` was found, so that its value, whatever it is, is left to
    // exists_clause to judge.
    bool has_having = false;
    for (std::size_t i = group_at + 1; i < sub.size(); ++i) {
        if (sub[i].is_object() && sub[i].contains("$match")) {
            pred.having = sub[i]["$match"];
            has_having = true;
            break;
        }
    }
    if (!has_having)
        return fail("关系聚合谓词 $lookup 子 pipeline 缺少 $group 之后的 $match（having）");

    const Json& group = sub[group_at]["$group"];
    if (!group.is_object()) return fail("关系聚合谓词 $group 阶段必须是对象");
    for (const auto& [alias, acc] : sorted_items(group)) {
        // `_id` is the group key, not an accumulator; the SQL groups by the foreign key column
        // instead.
        if (alias == "_id") continue;
        auto expr = acc_to_sql(backend, **target, acc);
        if (!expr) return std::unexpected(expr.error());
        pred.accs.push_back(SqlRelAcc{alias, std::move(*expr), acc_kind(**target, acc)});
    }
    if (pred.accs.empty()) return fail("关系聚合谓词 $group 没有聚合列");
    return pred;
}

// The correlation compares the foreign key with the parent's local key. A parent whose local key
// is NULL therefore matches no row: EXISTS is false for it, and the negated form true.
Result<filter::WhereClause> exists_clause(Backend backend, std::string_view parent_alias,
                                          const Schema& root, const Registry& registry,
                                          const SqlRelPredicate& pred, bool negated,
                                          std::size_t& counter,
                                          std::vector<std::string>* warnings) {
    // The related table as the statement reads it: the caller's own rows among them are those
    // its `createdBy` stamp names, declared or not.
    auto target = related_schema(backend, registry, pred.model);
    if (!target) return std::unexpected(target.error());
    const Schema& t = **target;
    auto local = scalar_column(root, pred.local_field);
    if (!local) {
        return fail("关系聚合谓词 " + dq(pred.relation) + " 的本地键 " + dq(pred.local_field) +
                    " 无法映射到根表标量列");
    }
    auto foreign = scalar_column(t, pred.foreign_field);
    if (!foreign) {
        return fail("关系聚合谓词 " + dq(pred.relation) + " 的外键 " + dq(pred.foreign_field) +
                    " 无法映射到子表标量列");
    }

    std::vector<Json> params;
    std::string filter_part;
    if (pred.filter) {
        auto sql = clause_text(*pred.filter, "c", t, backend, counter, warnings, params);
        if (!sql) return std::unexpected(sql.error());
        if (!sql->empty()) filter_part = " AND " + *sql;
    }

    std::string nested_part;
    for (std::size_t k = 0; k < pred.nested.size(); ++k) {
        const SqlNested& entry = pred.nested[k];
        auto nested_target = related_schema(backend, registry, entry.model);
        if (!nested_target) return std::unexpected(nested_target.error());
        // The nested relation's local key is a column of the related table c, its foreign key a
        // column of the nested table.
        auto nested_local = scalar_column(t, entry.local_field);
        if (!nested_local) {
            return fail("关系聚合谓词 " + dq(pred.relation) + " 的嵌套关系 " + dq(entry.relation) +
                        " 本地键 " + dq(entry.local_field) + " 无法映射到子表标量列");
        }
        auto nested_foreign = scalar_column(**nested_target, entry.foreign_field);
        if (!nested_foreign) {
            return fail("关系聚合谓词 " + dq(pred.relation) + " 的嵌套关系 " + dq(entry.relation) +
                        " 外键 " + dq(entry.foreign_field) + " 无法映射到孙表标量列");
        }
        // The aliases are n0, n1 and so on, apart from "c", to which the join condition inside the
        // subquery refers.
        const std::string alias = "n" + std::to_string(k);
        std::vector<std::string> conds{alias + "." + backend.quote_ident(*nested_foreign) +
                                       " = c." + backend.quote_ident(*nested_local)};
        // The lookup's own condition is rendered before the moved filter, and the texts are joined
        // in that same order, so the parameters line up with their placeholders.
        for (const auto* cond : {&entry.condition, &entry.filter}) {
            if (!*cond) continue;
            auto sql =
                clause_text(**cond, alias, **nested_target, backend, counter, warnings, params);
            if (!sql) return std::unexpected(sql.error());
            if (!sql->empty()) conds.push_back(std::move(*sql));
        }
        // An EXISTS for each nested relation, rather than a join, keeps each row of c single. With
        // a join, an order with three matching items would count three times in COUNT(*) and SUM.
        nested_part += " AND EXISTS (SELECT 1 FROM " +
                       related_table(backend, root, registry, **nested_target) + " " + alias +
                       " WHERE " + join_texts(conds, " AND ") + ")";
    }

    // A name in the having stands for an accumulator and resolves to its aggregate expression, not
    // to its alias: with `n` as COUNT(*), the condition {"n": {"$gt": 2}} compares COUNT(*)
    // itself. Other names resolve to nothing.
    auto names = [&](std::string_view name) -> std::optional<ColumnRef> {
        for (const auto& acc : pred.accs) {
            if (acc.alias == name) return ColumnRef::Plain{acc.expr, acc.kind};
        }
        return std::nullopt;
    };
    const filter::Ctx having_ctx{"", names, counter, nullptr, warnings, backend};
    auto having = having_ctx.root(pred.having);
    if (!having) return std::unexpected(having.error());
    // Without this check the statement would end in an empty HAVING, which is not valid SQL.
    if (having->sql.empty()) {
        return fail("关系聚合谓词 " + dq(pred.relation) +
                    " 的 having 未翻译出任何条件（规划与翻译口径不一致）");
    }
    // Last, because HAVING follows the filter and the nested conditions in the text.
    std::move(having->params.begin(), having->params.end(), std::back_inserter(params));

    const std::string fk = "c." + backend.quote_ident(*foreign);
    filter::WhereClause out;
    // The GROUP BY matters although the WHERE admits a single key value. Without it an aggregate
    // over no rows still gives one row, and a having such as COUNT(*) < 1 would hold for a parent
    // without related rows. With it there is no group, so EXISTS is false.
    out.sql = std::string(negated ? "NOT " : "") + "EXISTS (SELECT 1 FROM " +
              related_table(backend, root, registry, t) + " c WHERE " + fk + " = " +
              std::string(parent_alias) + "." + backend.quote_ident(*local) + filter_part +
              nested_part + " GROUP BY " + fk + " HAVING " + having->sql + ")";
    out.params = std::move(params);
    return out;
}

}  // namespace quillet::dialect::select::relation_agg
