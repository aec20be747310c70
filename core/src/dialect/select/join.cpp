#include "dialect/select/join.hpp"

#include <algorithm>
#include <limits>

#include "dialect/column.hpp"
#include "dialect/filter/filter.hpp"
#include "dialect/select/group.hpp"
#include "dialect/select/related_table.hpp"
#include "dialect/select/select.hpp"

namespace quillet::dialect::select {

namespace {

using schema::Schema;
using schema::registry::Registry;

std::string text_member(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json& member_or_null(const Json& object, const char* key) {
    static const Json kNull;
    if (!object.is_object()) return kNull;
    auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

std::int64_t saturating_sum(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

// A condition's clause, its parameters appended to `parts`; "" for no condition.
Result<std::string> condition_sql(const std::optional<Json>& condition, const std::string& alias,
                                  const Schema& target, Backend backend, std::size_t& counter,
                                  std::vector<std::string>& warnings, SelectParts& parts) {
    if (!condition) return std::string();
    const filter::Ctx ctx{alias, col_fn(target), counter, nullptr, &warnings, backend};
    auto clause = ctx.root(*condition);
    if (!clause) return std::unexpected(clause.error());
    parts.params.insert(parts.params.end(), clause->params.begin(), clause->params.end());
    return std::move(clause->sql);
}

}  // namespace

std::optional<std::int64_t> stage_int(const Json& value) {
    auto n = stage_count("", value);
    if (!n) return std::nullopt;
    return *n;
}

namespace lookup_join {

std::optional<Join> resolve_join(const Schema& schema, const Registry& registry,
                                 std::string_view as, std::string_view from) {
    const schema::RelationDef* def = schema.relation(as);
    std::string name(as);
    if (!def) {
        for (const auto& [rel_name, rel] : schema.relations) {
            const Schema* target = registry.find(rel.target);
            if (rel.target == from || (target && target->collection == from)) {
                def = &rel;
                name = rel_name;
                break;
            }
        }
    }
    if (!def) return std::nullopt;
    Join join;
    join.relation = name;
    join.as = std::string(as);
    join.model = def->target;
    join.local_field = def->local_field;
    join.foreign_field = def->foreign_field;
    join.one = def->is_one();
    join.path = {name};
    join.ones = {join.one};
    return join;
}

}  // namespace lookup_join

namespace aggregate {

namespace {

// The join expression a lookup carries: {"$expr": {"$eq" | "$in": ["$" + foreign field, "$$" +
// a let variable]}}. Only that exact shape is the join; any other expression, one naming a let
// variable included, is a condition of the caller's and stays for the translation (which refuses
// it) rather than vanish and widen the relation to every related row.
bool is_join_expr(const Json& candidate, const Json& let, std::string_view foreign_field) {
    if (!candidate.is_object() || candidate.size() != 1 || !let.is_object()) return false;
    const Json& expr = member_or_null(candidate, "$expr");
    if (!expr.is_object() || expr.size() != 1) return false;
    const std::string& op = expr.begin().key();
    const Json& args = expr.begin().value();
    if ((op != "$eq" && op != "$in") || !args.is_array() || args.size() != 2) return false;
    if (!args[0].is_string() || !args[1].is_string()) return false;
    const auto& field = args[0].get_ref<const std::string&>();
    const auto& var = args[1].get_ref<const std::string&>();
    return field == "$" + std::string(foreign_field) && var.starts_with("$$") &&
           let.contains(var.substr(2));
}

}  // namespace

std::optional<Json> lookup_extra_condition(const Json& sub_pipeline, const Json& let,
                                           std::string_view foreign_field) {
    std::vector<Json> kept;
    auto keep = [&](const Json& candidate) {
        if (!is_join_expr(candidate, let, foreign_field)) kept.push_back(candidate);
    };
    if (!sub_pipeline.is_array()) return std::nullopt;
    for (const auto& stage : sub_pipeline) {
        if (!stage.is_object()) continue;
        auto m = stage.find("$match");
        if (m == stage.end()) continue;
        auto conj = m->is_object() ? m->find("$and") : m->end();
        if (m->is_object() && conj != m->end() && conj->is_array()) {
            for (const auto& item : *conj) keep(item);
            // Keys beside the "$and" hold too; dropping them would widen the relation.
            Json rest = *m;
            rest.erase("$and");
            if (!rest.empty()) keep(rest);
            continue;
        }
        keep(*m);
    }
    if (kept.empty()) return std::nullopt;
    if (kept.size() == 1) return std::move(kept.front());
    return Json{{"$and", json_array(std::move(kept))}};
}

Status collect_lookup(const Schema& schema, const Registry& registry, const Json& lookup,
                      std::optional<std::size_t> parent,
                      const std::vector<std::string>& parent_path,
                      const std::vector<bool>& parent_ones, std::vector<Join>& joins,
                      std::vector<std::string>& warnings) {
    // Each nested lookup is one more level of recursion here.
    if (parent_path.size() >= kMaxDepth) {
        return fail("$lookup 嵌套超过 " + std::to_string(kMaxDepth) +
                    " 层：拒绝处理过深的关系结构");
    }
    const std::string as = text_member(lookup, "as");
    const std::string from = text_member(lookup, "from");
    auto join = lookup_join::resolve_join(schema, registry, as, from);
    if (!join) {
        warnings.push_back("$lookup 关系 " + as + " 无法匹配 schema，跳过 JOIN");
        return {};
    }
    const Json& pipeline = member_or_null(lookup, "pipeline");
    const Json sub = pipeline.is_array() ? pipeline : Json::array();

    join->parent = parent;
    join->path = parent_path;
    join->path.push_back(join->relation);
    join->ones = parent_ones;
    join->ones.push_back(join->one);
    join->condition =
        lookup_extra_condition(sub, member_or_null(lookup, "let"), join->foreign_field);
    for (const auto& stage : sub) {
        if (!stage.is_object()) continue;
        if (auto it = stage.find("$sort"); it != stage.end() && !join->sort) join->sort = *it;
        if (auto it = stage.find("$project"); it != stage.end() && !join->projection) {
            join->projection = *it;
        }
        // Pages as the document store takes them: one that is not a whole number would leave
        // the relation unpaged, a negative `$skip` would count as 0, and a negative `$limit` or
        // a `$limit` 0 would page it to no rows where the store refuses the stage.
        for (const char* key : {"$skip", "$limit"}) {
            auto it = stage.find(key);
            const bool skip = key[1] == 's';
            auto& slot = skip ? join->skip : join->limit;
            if (it == stage.end() || slot) continue;
            auto n = skip ? types::page_count(key, *it) : types::limit_count(*it);
            if (!n) {
                return fail("$lookup 关系 " + as + " 的子 " + n.error());
            }
            slot = *n;
        }
    }
    const std::size_t index = joins.size();
    const std::vector<std::string> path = join->path;
    const std::vector<bool> ones = join->ones;
    const std::string model = join->model;
    if (auto table = related_schema(registry, model)) join->table = *table;
    joins.push_back(std::move(*join));

    auto target = registry.get(model);
    if (!target) return std::unexpected(target.error());
    for (const auto& stage : sub) {
        if (!stage.is_object()) continue;
        auto nested = stage.find("$lookup");
        if (nested == stage.end()) continue;
        if (auto st =
                collect_lookup(**target, registry, *nested, index, path, ones, joins, warnings);
            !st) {
            return st;
        }
    }
    return {};
}

std::optional<ComputeAgg> resolve_compute_agg(const Schema& schema, const Json& lookup) {
    const std::string as = text_member(lookup, "as");
    if (as.empty() || as.front() != '_') return std::nullopt;
    const schema::ComputeDef* def = schema.compute(std::string_view(as).substr(1));
    if (!def || !def->agg || !def->agg->is_object() || def->agg->empty()) return std::nullopt;
    const auto first = def->agg->begin();
    const std::string target = first.value().is_string() ? first.value().get<std::string>() : "";
    const std::size_t dot = target.find('.');
    ComputeAgg agg;
    agg.name = as.substr(1);
    agg.relation = target.substr(0, dot);
    if (dot != std::string::npos) agg.field = target.substr(dot + 1);
    const schema::RelationDef* rel = schema.relation(agg.relation);
    if (!rel) return std::nullopt;
    agg.op = first.key();
    agg.model = rel->target;
    agg.local_field = rel->local_field;
    agg.foreign_field = rel->foreign_field;
    agg.condition = lookup_extra_condition(member_or_null(lookup, "pipeline"),
                                           member_or_null(lookup, "let"), agg.foreign_field);
    return agg;
}

JoinedSortKey joined_sort_key(Backend backend, const std::vector<Join>& joins,
                              std::optional<std::size_t> parent, std::string_view key) {
    const std::size_t dot = key.find('.');
    if (dot == std::string_view::npos) return {};
    const std::string_view head = key.substr(0, dot);
    const std::string_view rest = key.substr(dot + 1);
    // A relation selected at another level has a join of the same name elsewhere: its rows
    // are not this level's related document.
    for (std::size_t i = 0; i < joins.size(); ++i) {
        if (joins[i].parent != parent || joins[i].relation != head) continue;
        JoinedSortKey out{.joined = true, .expr = std::nullopt};
        if (auto below = joined_sort_key(backend, joins, i, rest); below.joined) {
            return below;
        }
        if (const Schema* target = joins[i].table) {
            // A relation of the related model that no join fetched here (another source serves
            // it) is no column of its table.
            if (sorts_as_missing(*target, rest)) {
                out.missing = true;
            } else if (auto column = scalar_column(*target, rest);
                       column && !target->names_relation(rest)) {
                out.expr = "r" + std::to_string(i) + "." + backend.quote_ident(*column);
            }
        }
        return out;
    }
    return {};
}

Status render_join(Backend backend, const Schema& root, const Registry& registry,
                   const std::vector<Join>& joins, std::size_t index, std::size_t& counter,
                   std::vector<std::string>& warnings, SelectParts& parts) {
    const Join& join = joins[index];
    const std::string alias = "r" + std::to_string(index);
    const std::string parent = join.parent ? "r" + std::to_string(*join.parent) : "t";
    const Schema* target = join.table;
    if (!target) {
        auto refused = related_schema(registry, join.model);
        if (!refused) return std::unexpected(refused.error());
        target = *refused;
    }
    const Schema& t = *target;

    // An array local field holds JSON text: an equality join with it matches nothing, which
    // would come back as an empty relation instead of the related rows.
    const Schema* owner = &root;
    if (join.parent) {
        auto parent_schema = registry.get(joins[*join.parent].model);
        if (!parent_schema) return std::unexpected(parent_schema.error());
        owner = *parent_schema;
    }
    if (!scalar_column(*owner, join.local_field)) {
        return fail("$lookup 关系 " + join.as + " 的本地键 " + join.local_field +
                    " 无法映射到标量列（数组 / 对象字段），SQL 后端无法 JOIN：拒绝静默返回空关系");
    }

    const bool windowed = join.skip.has_value() || join.limit.has_value();
    auto cond =
        condition_sql(join.condition, windowed ? "c" : alias, t, backend, counter, warnings, parts);
    if (!cond) return std::unexpected(cond.error());

    const std::string table = related_table(backend, root, registry, t);
    std::string table_expr = table;
    std::string on_extra = cond->empty() ? "" : " AND " + *cond;
    if (windowed) {
        std::vector<std::string> order;
        if (join.sort) {
            if (auto st = check_sort_object(*join.sort); !st) {
                return fail("$lookup 关系 " + join.as + " 的子 " + st.error());
            }
            // Refused for the smallest key that fails; applied in the order given.
            for (const auto& [key, direction] : sorted_items(*join.sort)) {
                // A relation's rows are joined after the window: none of its values is a column
                // the window could order by.
                if (!scalar_column(t, key) || t.names_relation(key)) {
                    return fail("$lookup 关系 " + join.as + " 的子 $sort 字段 " + key +
                                " 无法映射到本层标量列，窗口函数下推不支持");
                }
                if (auto desc = sort_descending(key, direction); !desc) {
                    return fail("$lookup 关系 " + join.as + " 的子 " + desc.error());
                }
            }
            for (const auto& [key, direction] : join.sort->items()) {
                // A name the table has no column for ties every row: the later keys decide.
                if (sorts_as_missing(t, key)) continue;
                auto column = scalar_column(t, key);
                auto desc = sort_descending(key, direction);
                if (!desc) return fail("$lookup 关系 " + join.as + " 的子 " + desc.error());
                order.push_back("c." + backend.quote_ident(*column) +
                                order_direction(backend, *desc));
            }
        }
        if (order.empty()) {
            order.push_back("c." + backend.quote_ident("_id") + order_direction(backend, false));
        }
        std::string window = "SELECT c.*, ROW_NUMBER() OVER (PARTITION BY c." +
                             backend.quote_ident(join.foreign_field) + " ORDER BY " +
                             join_texts(order, ", ") + ") AS " + backend.quote_ident("__rn") +
                             " FROM " + table + " c";
        // Inside the window, so row numbers count only the rows the condition keeps.
        if (!cond->empty()) window += " WHERE " + *cond;
        on_extra.clear();

        const std::int64_t skip = join.skip.value_or(0);
        std::vector<std::string> bounds;
        const std::string rn = "w." + backend.quote_ident("__rn");
        if (join.skip && skip >= 1) bounds.push_back(rn + " > " + std::to_string(skip));
        if (join.limit) {
            bounds.push_back(rn + " <= " + std::to_string(saturating_sum(*join.limit, skip)));
        }
        table_expr = bounds.empty() ? "(" + window + ")"
                                    : "(SELECT * FROM (" + window + ") w WHERE " +
                                          join_texts(bounds, " AND ") + ")";
    }
    parts.from += " LEFT JOIN " + table_expr + " " + alias + " ON " + alias + "." +
                  backend.quote_ident(join.foreign_field) + " = " + parent + "." +
                  backend.quote_ident(join.local_field) + on_extra;

    auto add_column = [&](const std::string& field) {
        const std::string col_alias =
            parts.aliases.take(join.as + "_" + std::to_string(index) + "_" + field);
        parts.items.push_back(alias + "." + backend.quote_ident(field) + " AS " +
                              backend.quote_ident(col_alias));
        RowCol col = RowCol::scalar(col_alias, join.path);
        col.path.push_back(field);
        col.ones = join.ones;
        col.is_array = true;
        col.one = join.ones.empty() ? join.one : join.ones.front();
        // An "array"/"object" field comes whole, as JSON text, as on the root.
        if (field_is_json(t, field))
            col.is_json = true;
        else
            col.is_bool = field_is_bool(t, field);
        parts.columns.push_back(std::move(col));
    };
    // The rows come back in the statement's order, and restoration keeps the order in which a
    // related document first appears: ordering by the relation's sort keys after the root's
    // orders the related documents of each parent.
    if (join.sort) {
        if (auto st = check_sort_object(*join.sort); !st) {
            return fail("$lookup 关系 " + join.as + " 的子 " + st.error());
        }
        if (auto st = check_sort_directions(*join.sort); !st) {
            return fail("$lookup 关系 " + join.as + " 的子 " + st.error());
        }
        for (const auto& [key, direction] : join.sort->items()) {
            auto desc = sort_descending(key, direction);
            if (!desc) return fail("$lookup 关系 " + join.as + " 的子 " + desc.error());
            // As for the root's keys: a dotted key reads a nested relation's column, inside a
            // JSON column, or nothing.
            auto [joined, expr, missing] = joined_sort_key(backend, joins, index, key);
            if (missing || (!joined && sorts_as_missing(t, key))) continue;
            if (!joined) {
                const ColumnRef ref = field_column_ref(t, key);
                const bool dotted = key.find('.') != std::string::npos;
                if (const auto* plain = ref.plain(); plain && !dotted) {
                    expr = alias + "." + backend.quote_ident(plain->column);
                } else if (const auto* path = ref.json_path();
                           path && !backend.json_path_refusal(path->path)) {
                    expr = backend.json_extract_scalar(
                        alias + "." + backend.quote_ident(path->column), path->path);
                }
            }
            if (!expr) {
                warnings.push_back("$lookup 关系 " + join.as + " 的子 $sort 字段 " + key +
                                   " 无法映射到有效列，关联文档未排序");
                continue;
            }
            parts.order.push_back(*expr + order_direction(backend, *desc));
        }
    }

    // Every table has an `_id` column, declared or not. Without it restoration cannot tell one
    // related document from another and a parent row repeated by a sibling or nested join would
    // yield the same related document again.
    add_column("_id");
    // The fields the sub-pipeline projects, as the lookup returns them; without a projection
    // every declared field. A related document's columns are its top-level fields: a path into
    // an "array"/"object" field would come back as the whole value, unlike the projection.
    std::vector<std::string> fields;
    const Json* projection = join.projection ? &*join.projection : nullptr;
    // The table holds the creator stamp undeclared where rules judge the related documents by
    // their creator: the lookup returns it (projected, or with the whole document) so that each
    // related document is judged by its own creator afterwards, as on the document store.
    const bool stamped = lacks_creator_column(t, registry);
    std::vector<std::string> wanted = projection_fields(t, projection);
    if (stamped && !projection) wanted.push_back("createdBy");
    for (const std::string& f : wanted) {
        const std::string head = f.substr(0, f.find('.'));
        if (head == "_id" || (!t.field(head) && !(stamped && f == "createdBy"))) continue;
        if (head != f && field_is_json(t, head)) {
            return fail("$lookup 关系 " + join.as + " 的字段 " + f + " 是 JSON 字段 " + head +
                        " 内的点号路径，SQL 后端无法按路径投影关联文档：拒绝返回整个字段");
        }
        if (std::find(fields.begin(), fields.end(), head) == fields.end()) fields.push_back(head);
    }
    for (const std::string& field : fields) add_column(field);
    // The related document's own present list: without it a field of that document holding null
    // could not be told from a missing one and would come back absent.
    const std::string present_alias =
        parts.aliases.take(join.as + "_" + std::to_string(index) + "___present");
    parts.items.push_back(alias + "." + backend.quote_ident("__present") + " AS " +
                          backend.quote_ident(present_alias));
    RowCol present = RowCol::scalar(present_alias, join.path);
    present.path.push_back("__present");
    present.ones = join.ones;
    present.is_array = true;
    present.one = join.ones.empty() ? join.one : join.ones.front();
    present.is_present = true;
    parts.columns.push_back(std::move(present));
    return {};
}

Status render_compute_agg(Backend backend, const Schema& root, const Registry& registry,
                          const ComputeAgg& agg, std::size_t index, std::size_t& counter,
                          std::vector<std::string>& warnings, SelectParts& parts) {
    const std::string alias = "a" + std::to_string(index);
    const std::string name = "\"" + agg.name + "\"";
    auto target = registry.get(agg.model);
    if (!target) {
        return fail("计算列 " + name + " 的聚合关系 \"" + agg.relation +
                    "\" 目标不可定位: " + target.error());
    }
    const Schema& t = **target;
    if (auto refusal = present_keys_refusal(t)) return fail(std::move(*refusal));
    auto cond = condition_sql(agg.condition, "c", t, backend, counter, warnings, parts);
    if (!cond) return std::unexpected(cond.error());

    std::string value;
    bool boolean = false;  // the least or greatest of a boolean field is one
    if (agg.op == "$count") {
        value = "COUNT(*)";
    } else if (agg.op == "$sum" || agg.op == "$avg" || agg.op == "$min" || agg.op == "$max") {
        if (!agg.field) return fail("计算列 " + name + " 的 " + agg.op + " 必须引用关系字段");
        auto column = scalar_column(t, *agg.field);
        if (!column) {
            return fail("计算列 " + name + " 的聚合字段 " + *agg.field + " 无法映射到关系 " +
                        agg.relation + " 的标量列");
        }
        const std::string x = "c." + backend.quote_ident(*column);
        const std::string number =
            group_agg::numeric_operand(backend, x, field_scalar_kind(t, *agg.field));
        // Related rows that hold no number sum to 0; a parent without related rows finds no
        // group at all and keeps NULL.
        if (agg.op == "$sum") value = "COALESCE(SUM(" + number + "), 0)";
        if (agg.op == "$min" || agg.op == "$max") {
            boolean = field_is_bool(t, *agg.field);
            value = group_agg::min_max_sql(backend, agg.op == "$max", x, boolean);
        }
        if (agg.op == "$avg") {
            value = "AVG(CAST(" + number + " AS " + std::string(group_agg::float_type(backend)) +
                    "))";
        }
    } else {
        return fail("计算列 " + name + " 的 agg 算子 " + agg.op +
                    " 不在白名单（$count/$sum/$avg/$min/$max）");
    }
    // Same reason as for relation joins: an array local field would aggregate no rows at all.
    if (!scalar_column(root, agg.local_field)) {
        return fail("计算列 " + name + " 的聚合关系 \"" + agg.relation + "\" 本地键 " +
                    agg.local_field +
                    " 无法映射到根表标量列（数组 / 对象字段），SQL 后端无法 JOIN");
    }

    const std::string fk = backend.quote_ident(agg.foreign_field);
    std::string sub = "SELECT c." + fk + " AS " + backend.quote_ident("fk") + ", " + value +
                      " AS " + backend.quote_ident("v") + " FROM " +
                      related_table(backend, root, registry, t) + " c";
    if (!cond->empty()) sub += " WHERE " + *cond;
    sub += " GROUP BY c." + fk;
    parts.from += " LEFT JOIN (" + sub + ") " + alias + " ON " + alias + "." +
                  backend.quote_ident("fk") + " = t." + backend.quote_ident(agg.local_field);

    const std::string v = alias + "." + backend.quote_ident("v");
    const std::string col_alias = parts.aliases.take(agg.name);
    parts.items.push_back((agg.op == "$count" ? "COALESCE(" + v + ", 0)" : v) + " AS " +
                          backend.quote_ident(col_alias));
    RowCol col = RowCol::scalar(col_alias, {agg.name});
    col.always = true;
    col.is_bool = boolean;
    parts.columns.push_back(std::move(col));
    return {};
}

}  // namespace aggregate

}  // namespace quillet::dialect::select
