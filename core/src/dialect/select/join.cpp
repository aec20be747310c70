#include "dialect/select/join.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "dialect/column.hpp"
#include "dialect/filter/filter.hpp"
#include "dialect/select/group.hpp"
#include "dialect/select/own_only.hpp"
#include "dialect/select/related_table.hpp"
#include "dialect/select/select.hpp"
#include "pipeline/projection.hpp"

namespace quillet::dialect::select {

namespace {

using schema::Schema;
using schema::registry::Registry;

// A text member read in place; empty where it is missing or no text.
std::string_view text_view(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ref<const std::string&>()
                                                  : std::string_view();
}

std::string text_member(const Json& object, const char* key) {
    return std::string(text_view(object, key));
}

const Json& member_or_null(const Json& object, const char* key) {
    static const Json kNull;
    if (!object.is_object()) return kNull;
    auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

// A lookup's sub-pipeline, read in place: none stands for no stages.
const Json& sub_stages(const Json& pipeline) {
    static const Json kNoStages = Json::array();
    return pipeline.is_array() ? pipeline : kNoStages;
}

// Whether `value` is the field reference "$" + `field`.
bool is_field_ref(const Json& value, std::string_view field) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == field.size() + 1 && text.front() == '$' &&
           std::string_view(text).substr(1) == field;
}

// The value of an object's only member when it is named `key`, else none.
const Json* sole_member(const Json& value, std::string_view key) {
    if (!value.is_object() || value.size() != 1 || value.begin().key() != key) return nullptr;
    return &value.begin().value();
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
    std::move(clause->params.begin(), clause->params.end(), std::back_inserter(parts.params));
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
                                 std::string_view as, std::string_view from,
                                 std::string_view local_field) {
    const schema::RelationDef* def = schema.relation(as);
    std::string name(as);
    if (!def) {
        for (const auto& [rel_name, rel] : schema.relations) {
            const Schema* target = registry.find(rel.target);
            if (!local_field.empty() && rel.local_field != local_field) continue;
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
    if (!is_field_ref(args[0], foreign_field) || !args[1].is_string()) return false;
    const auto& var = args[1].get_ref<const std::string&>();
    return var.starts_with("$$") && let.contains(var.substr(2));
}

// A document lacking the local field joins, on the document store, the related documents that
// lack the foreign field too (a missing value equals a missing one), where SQL joins none. Only
// `_id`, present in every document, on one side rules that out.
bool keys_always_present(std::string_view local_field, std::string_view foreign_field) {
    return local_field == "_id" || foreign_field == "_id";
}

// The let value a join variable holds when it reads the local field: the forms the planner writes
// (null for a missing field; an array field, or [] where it holds none), or the field itself
// where a missing one cannot join.
bool binds_local(const Json& value, std::string_view local_field,
                 std::string_view foreign_field) {
    if (is_field_ref(value, local_field)) return keys_always_present(local_field, foreign_field);
    // {"$ifNull": [ref, null]}
    if (const Json* args = sole_member(value, "$ifNull")) {
        return args->is_array() && args->size() == 2 && is_field_ref((*args)[0], local_field) &&
               (*args)[1].is_null();
    }
    // {"$cond": [{"$isArray": ref}, ref, []]}
    const Json* args = sole_member(value, "$cond");
    if (!args || !args->is_array() || args->size() != 3) return false;
    const Json* tested = sole_member((*args)[0], "$isArray");
    return tested && is_field_ref(*tested, local_field) && is_field_ref((*args)[1], local_field) &&
           (*args)[2].is_array() && (*args)[2].empty();
}

// The join conditions of a sub-pipeline's `$match` stages, top level and inside a top-level
// `$and`: how many read the local field, how many another value.
std::pair<std::size_t, std::size_t> join_exprs(const Json& sub, const Json& let,
                                               std::string_view local_field,
                                               std::string_view foreign_field) {
    std::pair<std::size_t, std::size_t> out{0, 0};
    auto count = [&](const Json& candidate) {
        if (!is_join_expr(candidate, let, foreign_field)) return;
        const Json& args = candidate["$expr"].begin().value();
        const std::string var = args[1].get<std::string>().substr(2);
        ++(binds_local(let[var], local_field, foreign_field) ? out.first : out.second);
    };
    for (const auto& stage : sub) {
        auto m = stage.is_object() ? stage.find("$match") : stage.end();
        if (!stage.is_object() || m == stage.end()) continue;
        auto conj = m->is_object() ? m->find("$and") : m->end();
        if (m->is_object() && conj != m->end() && conj->is_array()) {
            for (const auto& item : *conj) count(item);
        } else {
            count(*m);
        }
    }
    return out;
}

std::string lookup_name(std::string_view as) {
    return "$lookup " + std::string(as.empty() ? "?" : as);
}

}  // namespace

std::string unmatched_lookup(const std::string& as, std::string_view model) {
    return "SQL 后端无法翻译 " + lookup_name(as) + "：它不对应模型 " + std::string(model) +
           " 的任何关系，拒绝静默丢弃该阶段";
}

namespace {

// A lookup joins the rows its own fields name; the translation joins by the relation the lookup
// resolved to. So the lookup must name that relation's join exactly (its model's collection, and
// its local and foreign fields as `localField`/`foreignField` or as the `$expr` join of its
// sub-pipeline), and its sub-pipeline may only hold what a join can express: any other lookup
// would come back with other related rows than the document store's.
Status check_lookup_join(const Json& lookup, const Join& join, const Registry& registry) {
    const std::string_view as = text_view(lookup, "as");
    const std::string name = lookup_name(as);
    if (as.empty() || as.front() == '$' || as.find('.') != std::string_view::npos) {
        return fail("SQL 后端无法翻译 " + name +
                    "：as 须为非空且不含点号、不以 $ 开头的字段名");
    }
    auto located = registry.get(join.model);
    if (!located) return std::unexpected(located.error());
    const Schema* target = *located;
    const std::string_view from = text_view(lookup, "from");
    // The document store reads the collection of that name, whatever model it was named after.
    if (from != target->collection) {
        return fail("SQL 后端无法翻译 " + name + "：from \"" + std::string(from) + "\" 不是关系 " +
                    join.relation + " 的模型 " + join.model + " 的集合，拒绝按该关系 JOIN");
    }
    const bool local = lookup.contains("localField");
    const bool foreign = lookup.contains("foreignField");
    const auto pair = [&] { return join.local_field + " → " + join.foreign_field; };
    if (local || foreign) {
        if (text_view(lookup, "localField") != join.local_field ||
            text_view(lookup, "foreignField") != join.foreign_field) {
            return fail("SQL 后端无法翻译 " + name +
                        "：localField / foreignField 与关系 " + join.relation + " 的连接键（" +
                        pair() + "）不同，拒绝按其他键 JOIN");
        }
        if (!keys_always_present(join.local_field, join.foreign_field)) {
            return fail("SQL 后端无法翻译 " + name + "：缺少 " + join.local_field +
                        " 的文档会连接缺少 " + join.foreign_field +
                        " 的关联文档，JOIN 无法表达，拒绝翻译");
        }
    }
    const Json& pipeline = member_or_null(lookup, "pipeline");
    if (!pipeline.is_null() && !pipeline.is_array()) {
        return fail("SQL 后端无法翻译 " + name + "：pipeline 须为数组");
    }
    const Json& sub = sub_stages(pipeline);
    const auto [binding, other] =
        join_exprs(sub, member_or_null(lookup, "let"), join.local_field, join.foreign_field);
    if (!local && !foreign && (binding == 0 || other > 0)) {
        return fail("SQL 后端无法翻译 " + name + "：子管道没有按关系 " + join.relation +
                    " 的连接键（" + pair() +
                    "）连接的 $expr 条件（或 localField / foreignField），拒绝按关系 JOIN");
    }
    for (const auto& stage : sub) {
        const std::string_view op =
            stage.is_object() && stage.size() == 1 ? stage.begin().key() : std::string_view("?");
        if (op == "$match" || op == "$sort" || op == "$skip" || op == "$limit" ||
            op == "$lookup" || op == "$unwind") {
            continue;
        }
        if (op == "$project") {
            // Only inclusions: the related document comes back by its selected columns, a member
            // gated on its creator by the planner among them (own_only reads it).
            const Json& spec = stage["$project"];
            bool inclusion = spec.is_object();
            if (inclusion) {
                for (const auto& [key, v] : spec.items()) {
                    inclusion = inclusion && ((v.is_boolean() && v.get<bool>()) ||
                                              (v.is_number_integer() && v != Json(0)) ||
                                              pipeline::projection::own_only_user(key, v));
                }
            }
            if (inclusion) continue;
        }
        return fail("SQL 后端无法翻译 " + name + " 子管道中的阶段 " + std::string(op) +
                    "：JOIN 只能表达条件、排序、分页与字段包含，拒绝静默忽略");
    }
    return {};
}

// Whether sub-pipeline stage `stage` unwinds the lookup named `as` as a join can: the related
// document itself, or null where none joins.
bool unwinds(const Json& stage, std::string_view as) {
    if (!stage.is_object()) return false;
    auto it = stage.find("$unwind");
    if (it == stage.end() || !it->is_object()) return false;
    return member_or_null(*it, "path") == Json("$" + std::string(as)) &&
           member_or_null(*it, "preserveNullAndEmptyArrays") == Json(true) && it->size() == 2;
}

}  // namespace

void mark_unwound(std::vector<Join>& joins, std::size_t index) {
    const std::size_t depth = joins[index].path.size() - 1;
    for (std::size_t j = index; j < joins.size(); ++j) {
        bool below = j == index;
        for (auto p = joins[j].parent; !below && p; p = joins[*p].parent) below = *p == index;
        if (below && joins[j].ones.size() > depth) joins[j].ones[depth] = true;
    }
}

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
            if (m->size() > 1) {
                Json rest = *m;
                rest.erase("$and");
                keep(rest);
            }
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
    // Of several relations to that collection, the one joining by the lookup's own key.
    auto join = lookup_join::resolve_join(schema, registry, as, text_view(lookup, "from"),
                                          text_view(lookup, "localField"));
    if (!join) {
        warnings.push_back("$lookup 关系 " + as + " 无法匹配 schema，跳过 JOIN");
        return {};
    }
    if (auto st = check_lookup_join(lookup, *join, registry); !st) return st;
    const Json& sub = sub_stages(member_or_null(lookup, "pipeline"));

    join->parent = parent;
    // The owning documents' projection, read before the lookups it holds.
    if (parent && joins[*parent].projection) {
        auto gates = own_only::read_gates(*joins[*parent].projection);
        if (!gates) return std::unexpected(gates.error());
        if (auto it = gates->find(as); it != gates->end()) join->own_only_user = it->second;
    }
    // The related documents come back under the lookup's own name, as a list: a single document
    // (or null) only once an `$unwind` of a "one" relation follows (mark_unwound).
    join->path = parent_path;
    join->path.push_back(as);
    join->ones = parent_ones;
    join->ones.push_back(false);
    join->condition =
        lookup_extra_condition(sub, member_or_null(lookup, "let"), join->foreign_field);
    for (const auto& stage : sub) {
        if (!stage.is_object()) continue;
        if (auto it = stage.find("$sort"); it != stage.end() && !join->sort) join->sort = &*it;
        if (auto it = stage.find("$project"); it != stage.end() && !join->projection) {
            join->projection = &*it;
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
    // The join of the stage just read, when it was a lookup.
    std::optional<std::size_t> previous;
    for (const auto& stage : sub) {
        const std::optional<std::size_t> last = std::exchange(previous, std::nullopt);
        if (!stage.is_object()) continue;
        if (auto it = stage.find("$unwind"); it != stage.end()) {
            // Only the unwinding of a "one" relation looked up just before it.
            if (!last || !joins[*last].one || !unwinds(stage, joins[*last].as)) {
                return fail("SQL 后端无法翻译 " + lookup_name(as) + " 子管道中的 $unwind " +
                            compact(*it) +
                            "：只支持紧随 one 关系 $lookup 且 preserveNullAndEmptyArrays: true 的"
                            "展开");
            }
            mark_unwound(joins, *last);
            continue;
        }
        auto nested = stage.find("$lookup");
        if (nested == stage.end()) continue;
        const std::size_t before = joins.size();
        if (auto st =
                collect_lookup(**target, registry, *nested, index, path, ones, joins, warnings);
            !st) {
            return st;
        }
        if (joins.size() == before) {
            return fail(unmatched_lookup(text_member(*nested, "as"), model));
        }
        previous = before;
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
        if (joins[i].parent != parent || joins[i].as != head) continue;
        JoinedSortKey out{.joined = true, .expr = std::nullopt};
        if (auto below = joined_sort_key(backend, joins, i, rest); below.joined) {
            return below;
        }
        if (const Schema* target = joins[i].table) {
            // A relation of the related model that no join fetched here (another source serves
            // it) is no column of its table.
            if (reads_as_missing(*target, rest)) {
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

namespace {

// The related model's table schema: the join's own, or the registry's (which says why it is not
// there).
Result<const Schema*> join_target(const Registry& registry, const Join& join) {
    if (join.table) return join.table;
    auto refused = related_schema(registry, join.model);
    if (!refused) return std::unexpected(refused.error());
    return *refused;
}

// An array local field holds JSON text: an equality join with it matches nothing, which
// would come back as an empty relation instead of the related rows.
Status check_local_key(const Schema& root, const Registry& registry,
                       const std::vector<Join>& joins, const Join& join) {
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
    return {};
}

// The ORDER BY of the row numbers of a windowed join: the sub-pipeline's keys over the window's
// rows `c`, else their `_id`.
Result<std::vector<std::string>> window_order(Backend backend, const Join& join,
                                              const Schema& t) {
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
            if (reads_as_missing(t, key)) continue;
            auto column = scalar_column(t, key);
            auto desc = sort_descending(key, direction);
            if (!desc) return fail("$lookup 关系 " + join.as + " 的子 " + desc.error());
            order.push_back("c." + backend.quote_ident(*column) + order_direction(backend, *desc));
        }
    }
    if (order.empty()) {
        order.push_back("c." + backend.quote_ident("_id") + order_direction(backend, false));
    }
    return order;
}

// The join condition of a join with a `$skip` or `$limit`: the related rows of `table` numbered
// per parent in the window's order, kept by `_id` within the page. The condition `cond` (over
// `c`) goes inside, so row numbers count only the rows it keeps. The window names the rows it
// keeps by `_id` and the join reads the table itself: SQLite names a derived table's column
// `true` or `false` otherwise (`column2`), so a related field of that name would not be found.
Result<std::string> window_condition(Backend backend, const Join& join, const Schema& t,
                                     const std::string& table, const std::string& alias,
                                     const std::string& cond) {
    auto order = window_order(backend, join, t);
    if (!order) return std::unexpected(order.error());
    const std::string id = backend.quote_ident("_id");
    std::string window = "SELECT c." + id + ", ROW_NUMBER() OVER (PARTITION BY c." +
                         backend.quote_ident(join.foreign_field) + " ORDER BY " +
                         join_texts(*order, ", ") + ") AS " + backend.quote_ident("__rn") +
                         " FROM " + table + " c";
    if (!cond.empty()) window += " WHERE " + cond;

    const std::int64_t skip = join.skip.value_or(0);
    std::vector<std::string> bounds;
    const std::string rn = "w." + backend.quote_ident("__rn");
    if (join.skip && skip >= 1) bounds.push_back(rn + " > " + std::to_string(skip));
    if (join.limit) {
        bounds.push_back(rn + " <= " + std::to_string(saturating_sum(*join.limit, skip)));
    }
    return " AND " + alias + "." + id + " IN (SELECT w." + id + " FROM (" + window + ") w" +
           (bounds.empty() ? "" : " WHERE " + join_texts(bounds, " AND ")) + ")";
}

// The rows come back in the statement's order, and restoration keeps the order in which a
// related document first appears: ordering by the relation's sort keys after the root's
// orders the related documents of each parent.
Status order_related(Backend backend, const std::vector<Join>& joins, std::size_t index,
                     const std::string& alias, const Schema& t,
                     std::vector<std::string>& warnings, SelectParts& parts) {
    const Join& join = joins[index];
    if (!join.sort) return {};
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
        if (missing || (!joined && reads_as_missing(t, key))) continue;
        if (!joined) {
            const ColumnRef ref = field_column_ref(t, key);
            const bool dotted = key.find('.') != std::string::npos;
            if (const auto* plain = ref.plain(); plain && !dotted) {
                expr = alias + "." + backend.quote_ident(plain->column);
            } else if (const auto* path = ref.json_path();
                       path && !backend.json_path_refusal(path->path)) {
                expr = backend.json_extract_scalar(alias + "." + backend.quote_ident(path->column),
                                                   path->path);
            }
        }
        if (!expr) {
            warnings.push_back("$lookup 关系 " + join.as + " 的子 $sort 字段 " + key +
                               " 无法映射到有效列，关联文档未排序");
            continue;
        }
        parts.order.push_back(*expr + order_direction(backend, *desc));
    }
    return {};
}

// The related document's top-level fields the join returns beside `_id`: those the sub-pipeline
// projects, as the lookup returns them; without a projection every declared field. A path into
// an "array"/"object" field would come back as the whole value, unlike the projection.
Result<std::vector<std::string>> related_fields(const Join& join, const Schema& t,
                                                const Registry& registry,
                                                const own_only::Gates& gates) {
    std::vector<std::string> fields;
    const Json* projection = join.projection;
    // The table holds the creator stamp undeclared where rules judge the related documents by
    // their creator: the lookup returns it (projected, or with the whole document) so that each
    // related document is judged by its own creator afterwards, as on the document store.
    const bool stamped = lacks_creator_column(t, registry);
    std::vector<std::string> wanted = projection_fields(t, projection);
    for (const auto& [field, user] : gates) wanted.push_back(field);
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
    return fields;
}

// The row path of a related document's field: the join's path, then the field.
std::vector<std::string> related_path(const Join& join, std::string_view field) {
    std::vector<std::string> path;
    path.reserve(join.path.size() + 1);
    path.assign(join.path.begin(), join.path.end());
    path.emplace_back(field);
    return path;
}

// One field of the related documents: its item under the join's alias and its row column.
void add_related_column(Backend backend, const Join& join, std::size_t index,
                        const std::string& alias, const Schema& t, const own_only::Gates& gates,
                        const std::string& field, SelectParts& parts) {
    std::string col_alias =
        parts.aliases.take(join.as + "_" + std::to_string(index) + "_" + field);
    std::string item = own_only::gated_value(backend, gates, field, alias,
                                             alias + "." + backend.quote_ident(field));
    item += " AS ";
    item += backend.quote_ident(col_alias);
    parts.items.push_back(std::move(item));
    RowCol col = RowCol::scalar(std::move(col_alias), related_path(join, field));
    col.ones = join.ones;
    col.is_array = true;
    col.one = join.ones.empty() ? join.one : join.ones.front();
    // An "array"/"object" field comes whole, as JSON text, as on the root.
    const schema::FieldDef* def = t.field(field);
    if (def && field_is_json(*def))
        col.is_json = true;
    else
        col.is_bool = def && field_is_bool(*def);
    parts.columns.push_back(std::move(col));
}

// The related document's own present list: without it a field of that document holding null
// could not be told from a missing one and would come back absent.
void add_related_present(Backend backend, const Join& join, std::size_t index,
                         const std::string& alias, const own_only::Gates& gates,
                         SelectParts& parts) {
    std::string present_alias =
        parts.aliases.take(join.as + "_" + std::to_string(index) + "___present");
    std::string item = own_only::gated_present(backend, gates, alias,
                                               alias + "." + backend.quote_ident("__present"));
    item += " AS ";
    item += backend.quote_ident(present_alias);
    parts.items.push_back(std::move(item));
    RowCol present = RowCol::scalar(std::move(present_alias), related_path(join, "__present"));
    present.ones = join.ones;
    present.is_array = true;
    present.one = join.ones.empty() ? join.one : join.ones.front();
    present.is_present = true;
    parts.columns.push_back(std::move(present));
}

}  // namespace

Status render_join(Backend backend, const Schema& root, const Registry& registry,
                   const std::vector<Join>& joins, std::size_t index, std::size_t& counter,
                   std::vector<std::string>& warnings, SelectParts& parts) {
    const Join& join = joins[index];
    const std::string alias = "r" + std::to_string(index);
    const std::string parent = join.parent ? "r" + std::to_string(*join.parent) : "t";
    auto target = join_target(registry, join);
    if (!target) return std::unexpected(target.error());
    const Schema& t = **target;
    if (auto refusal = column_names_refusal(backend, t)) return fail(std::move(*refusal));
    if (auto st = check_local_key(root, registry, joins, join); !st) return st;

    const bool windowed = join.skip.has_value() || join.limit.has_value();
    auto cond =
        condition_sql(join.condition, windowed ? "c" : alias, t, backend, counter, warnings, parts);
    if (!cond) return std::unexpected(cond.error());

    const std::string table = related_table(backend, root, registry, t);
    std::string on_extra = cond->empty() ? "" : " AND " + *cond;
    if (windowed) {
        auto window = window_condition(backend, join, t, table, alias, *cond);
        if (!window) return std::unexpected(window.error());
        on_extra = std::move(*window);
    }
    if (join.own_only_user) {
        on_extra += " AND " + own_only::own_test(backend, parent, *join.own_only_user);
    }
    parts.from += " LEFT JOIN " + table + " " + alias + " ON " + alias + "." +
                  backend.quote_ident(join.foreign_field) + " = " + parent + "." +
                  backend.quote_ident(join.local_field) + on_extra;

    // Members fetched on the caller's own related documents only, by the field they lie in.
    own_only::Gates gates;
    if (join.projection) {
        auto read = own_only::read_gates(*join.projection);
        if (!read) return fail(std::move(read.error()));
        for (auto& [key, user] : *read) gates.emplace(key.substr(0, key.find('.')), user);
    }
    if (auto st = order_related(backend, joins, index, alias, t, warnings, parts); !st) return st;

    // Every table has an `_id` column, declared or not. Without it restoration cannot tell one
    // related document from another and a parent row repeated by a sibling or nested join would
    // yield the same related document again.
    add_related_column(backend, join, index, alias, t, gates, "_id", parts);
    auto fields = related_fields(join, t, registry, gates);
    if (!fields) return std::unexpected(fields.error());
    for (const std::string& field : *fields) {
        add_related_column(backend, join, index, alias, t, gates, field, parts);
    }
    add_related_present(backend, join, index, alias, gates, parts);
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
    // The related table as the subquery reads it, the `createdBy` stamp among its columns: the
    // lookup's owner condition compares it.
    auto table = related_schema(backend, registry, agg.model);
    if (!table) return std::unexpected(table.error());
    const Schema& t = **table;
    auto cond = condition_sql(agg.condition, "c", t, backend, counter, warnings, parts);
    if (!cond) return std::unexpected(cond.error());

    std::string value;
    bool boolean = false;  // the least or greatest of a boolean field is one
    if (agg.op == "$count") {
        value = "COUNT(*)";
    } else if (agg.op == "$sum" || agg.op == "$avg" || agg.op == "$min" || agg.op == "$max") {
        if (!agg.field) return fail("计算列 " + name + " 的 " + agg.op + " 必须引用关系字段");
        auto operand = group_agg::acc_operand(backend, t, "c", *agg.field);
        if (!operand) {
            return fail("计算列 " + name + " 的聚合字段 " + *agg.field + " 无法映射到关系 " +
                        agg.relation + " 的标量列");
        }
        const std::string& x = *operand;
        const std::string number = group_agg::numeric_operand(backend, x, t, *agg.field);
        // Related rows that hold no number sum to 0; a parent without related rows finds no
        // group at all and keeps NULL.
        if (agg.op == "$sum") value = "COALESCE(" + backend.sum(number) + ", 0)";
        if (agg.op == "$min" || agg.op == "$max") {
            boolean = field_is_bool(t, *agg.field);
            value = group_agg::min_max_sql(backend, agg.op == "$max", x, boolean);
        }
        if (agg.op == "$avg") value = backend.avg(number);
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
    std::string item = agg.op == "$count" ? "COALESCE(" + v + ", 0)" : v;
    if (agg.own_only_user) {
        item = "CASE WHEN " + own_only::own_test(backend, "t", *agg.own_only_user) + " THEN " +
               item + " END";
    }
    parts.items.push_back(item + " AS " + backend.quote_ident(col_alias));
    RowCol col = RowCol::scalar(col_alias, {agg.name});
    col.always = true;
    col.is_bool = boolean;
    col.is_sum = agg.op == "$sum";
    parts.columns.push_back(std::move(col));
    return {};
}

}  // namespace aggregate

}  // namespace quillet::dialect::select
