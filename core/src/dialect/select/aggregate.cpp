#include "dialect/select/aggregate.hpp"

#include <algorithm>
#include <iterator>
#include <cstdint>
#include <limits>
#include <utility>

#include "dialect/column.hpp"
#include "dialect/select/group.hpp"
#include "dialect/select/join.hpp"
#include "dialect/select/own_only.hpp"
#include "dialect/select/select.hpp"
#include "pipeline/projection.hpp"

namespace quillet::dialect::select::aggregate {

namespace {

using schema::Schema;
using schema::registry::Registry;

std::string dq(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Everything read from the stages; nothing outlives one translation.
struct Reading {
    std::vector<const Json*> pre_conditions;  // the `$match` values, borrowed from the stages
    std::vector<std::string> order;
    std::vector<Join> joins;
    std::vector<relation_agg::SqlRelPredicate> preds;
    std::vector<ComputeAgg> computes;
    std::optional<group_agg::GroupSpec> group;
    std::optional<Json> having;
    std::vector<std::pair<std::string, std::int64_t>> group_sort;
    std::size_t group_sort_at = 0;  // the post-group `$project`s read before the `$sort`
    std::vector<Json> group_projections;
    std::optional<std::vector<std::string>> fields;
    own_only::Gates gates;  // of the `$project` that selects the fields
    std::int64_t skip = 0;
    std::optional<std::int64_t> limit;
    std::int64_t post_skip = 0;
    std::optional<std::int64_t> post_limit;
    // Stages seen so far that decide what may still follow.
    bool sorted = false;         // a `$sort` before any `$group`
    bool paged = false;          // a `$skip` or `$limit` before any `$group`
    bool post_paged = false;     // a `$skip` or `$limit` after the `$group`
    bool post_projected = false; // a `$project` after the `$group`
    bool rows_facet = false;     // the `$facet` of the default row, its `$replaceRoot` to come
    bool projected = false;      // a `$project` before any `$group`
};

// The root-level join whose related documents come back under `name`, if any.
const Join* root_join(const Reading& r, std::string_view name) {
    for (const auto& join : r.joins) {
        if (!join.parent && join.as == name) return &join;
    }
    return nullptr;
}

// The first field key of a condition whose first step is a looked-up name, through `$and`,
// `$or` and `$nor`. The statement's WHERE reads the root row alone: such a key would read as
// missing there, where the document store reads the related documents.
std::optional<std::string> names_lookup(const Reading& r, const Json& cond, std::size_t depth = 0) {
    if (depth >= kMaxDepth) return std::nullopt;
    if (!cond.is_object()) return std::nullopt;
    for (const auto& [key, value] : cond.items()) {
        if (key == "$and" || key == "$or" || key == "$nor") {
            if (!value.is_array()) continue;
            for (const auto& item : value) {
                if (auto found = names_lookup(r, item, depth + 1)) return found;
            }
        } else if (!key.starts_with('$') && root_join(r, key.substr(0, key.find('.')))) {
            return key;
        }
    }
    return std::nullopt;
}

// The default row of a group without keys over no rows, as the statement's one row holds it:
// `_id` null, counts 0, every other accumulator null.
Json default_row(const group_agg::GroupSpec& group) {
    Json row = Json{{"_id", nullptr}};
    for (const auto& agg : group.aggs) {
        const bool count = agg.op == group_agg::AggOp::CountRows ||
                           agg.op == group_agg::AggOp::CountField;
        row[agg.alias] = count ? Json(0) : Json(nullptr);
    }
    return row;
}

// The two stages by which a group without keys answers one row over no rows: {"$facet":
// {"__rows": []}}, then a `$replaceRoot` to the first of them or the default row. The statement
// without GROUP BY answers that row by itself; any other `$facet` or `$replaceRoot` would reshape
// the documents, which the translation cannot follow.
bool is_rows_facet(const Reading& r, const Json& value) {
    return r.group && r.group->keys.empty() && !r.group->id_object && !r.rows_facet &&
           value == Json{{"__rows", Json::array()}};
}

bool is_default_root(const Reading& r, const Json& value) {
    if (!r.rows_facet || !value.is_object() || value.size() != 1 || !value.contains("newRoot")) {
        return false;
    }
    const Json& root = value["newRoot"];
    if (!root.is_object() || root.size() != 1 || !root.contains("$ifNull")) return false;
    const Json& args = root["$ifNull"];
    if (!args.is_array() || args.size() != 2) return false;
    const Json first = Json{{"$arrayElemAt", Json::array({"$__rows", 0})}};
    return args[0] == first && args[1] == default_row(*r.group);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::max();
    return out;
}

// Consecutive pages compose: skipping s of a page of l leaves l - s; a limit within a page keeps
// the smaller one. So `$limit` 5 then `$skip` 2 reads rows 3 to 5, as the stages say.
void apply_skip(std::int64_t s, std::int64_t& skip, std::optional<std::int64_t>& limit) {
    skip = saturating_add(skip, s);
    if (limit) *limit = std::max<std::int64_t>(*limit - s, 0);
}

void apply_limit(std::int64_t n, std::optional<std::int64_t>& limit) {
    limit = limit ? std::min(*limit, n) : n;
}

// A `$project` before any `$group` selects columns; it may only include fields (true or a
// non-zero number). An exclusion or a computed value would come back as every column.
Result<std::vector<std::string>> read_projection(const Json& value) {
    if (!value.is_object()) {
        return fail("SQL 后端只支持字段包含式 $project（1 / true），收到 " + compact(value));
    }
    std::vector<std::string> fields;
    for (const auto& [key, v] : sorted_items(value)) {
        const bool includes = (v.is_boolean() && v.get<bool>()) ||
                              (v.is_number() && v.get<double>() != 0) ||
                              pipeline::projection::own_only_user(key, v);
        if (!includes) {
            return fail("SQL 后端只支持字段包含式 $project（1 / true），字段 " + key +
                        " 的值为 " + compact(v) + "：拒绝静默返回全部字段");
        }
        fields.push_back(key);
    }
    return fields;
}

Status out_of_order(std::string_view stage, std::string_view after) {
    return fail("SQL 后端无法按顺序应用 " + std::string(after) + " 之后的 " + std::string(stage) +
                "：拒绝静默改变结果集");
}

// One `$sort` key before any `$group`: the ORDER BY item, nothing for a key every row misses, or
// a warning and an unsupported entry that leave the order to the host.
Status push_sort_key(Backend backend, const Schema& schema, const std::string& key,
                     const Json& direction, Reading& r, std::vector<std::string>& warnings,
                     std::vector<Json>& unsupported) {
    auto desc = sort_descending(key, direction);
    if (!desc) return std::unexpected(desc.error());
    std::optional<std::string> expr;
    // A "one" relation's lookup that no `$unwind` follows holds a list, which the document store
    // orders by its least or greatest element: no column of the join gives that order.
    const Join* through = root_join(r, key.substr(0, key.find('.')));
    if (through && (key.find('.') == std::string::npos ||
                    (through->one && !through->ones.front()))) {
        // (reported below, as is a key naming the looked-up documents themselves)
    } else if (key.find('.') != std::string::npos) {
        auto joined = joined_sort_key(backend, r.joins, std::nullopt, key);
        if (joined.missing) return {};
        expr = std::move(joined.expr);
        if (!joined.joined) {
            if (reads_as_missing(schema, key)) return {};
            const ColumnRef ref = field_column_ref(schema, key);
            const auto* path = ref.json_path();
            if (path && !backend.json_path_refusal(path->path)) {
                // By JSON type, then by value within it: never by the text of the value.
                const std::string dir = order_direction(backend, *desc);
                for (const std::string& k : backend.json_sort_keys(
                         "t." + backend.quote_ident(path->column), path->path, *desc))
                    r.order.push_back(k + dir);
                return {};
            }
        }
    } else if (schema.compute(key) && !schema.field(key)) {
        // An aggregate computed column whose lookup came earlier orders by its value; any other
        // computed column holds no value yet at this stage, the same (missing) one in every
        // document, so its key orders nothing and has no column to name. A declared field of the
        // same name orders by its stored column, as MongoDB does.
        for (std::size_t k = 0; k < r.computes.size(); ++k) {
            if (r.computes[k].name != key) continue;
            const std::string v = "a" + std::to_string(k) + "." + backend.quote_ident("v");
            expr = r.computes[k].op == "$count" ? "COALESCE(" + v + ", 0)" : v;
            break;
        }
        if (!expr) return {};
    } else if (!schema.relation(key)) {
        // A name the table has no column for ties every row: the later keys decide.
        if (reads_as_missing(schema, key)) return {};
        const ColumnRef ref = field_column_ref(schema, key);
        if (const auto* plain = ref.plain()) expr = "t." + backend.quote_ident(plain->column);
    }
    if (expr) {
        r.order.push_back(*expr + order_direction(backend, *desc));
        return {};
    }
    warnings.push_back(
        "$sort 字段 " + key +
        " 无法映射到有效列（未知字段 / object·array 字段 / 无对应 $lookup），未下推排序");
    unsupported.push_back(Json{{"code", "sortField"},
                               {"field", key},
                               {"reason", "$sort 字段无法映射到有效列，需 Host 侧兜底排序"}});
    return {};
}

Status read_group_stage(const Json& stage, Reading& r) {
    if (r.group) return fail("SQL 后端不支持第二个 $group 阶段：拒绝静默丢弃先前的分组");
    // The rows a group sees would be the page, not the matching documents.
    if (r.paged) return out_of_order("$group", "$skip / $limit");
    if (r.sorted) return fail("SQL 后端不支持 $group 之前的 $sort：分组前的排序无法下推");
    auto spec = group_agg::parse_group(stage);
    if (!spec) return std::unexpected(spec.error());
    r.group = std::move(*spec);
    return {};
}

// A `$match` before the group is a condition of the rows, after it one of the groups.
Status read_match_stage(const Json& match, Reading& r) {
    if (r.group) {
        // A null condition filters nothing.
        if (match.is_null()) return {};
        if (r.post_paged) return out_of_order("$match", "$skip / $limit");
        if (r.post_projected) return out_of_order("$match", "$project");
        // Filters on the same groups hold together.
        if (r.having) {
            r.having = Json{{"$and", Json::array({std::move(*r.having), match})}};
        } else {
            r.having = match;
        }
        return {};
    }
    if (r.paged) return out_of_order("$match", "$skip / $limit");
    if (auto key = names_lookup(r, match)) {
        return fail("SQL 后端无法翻译 $lookup 之后按其结果 " + *key +
                    " 过滤的 $match：WHERE 只读根表的行，拒绝静默返回空结果");
    }
    r.pre_conditions.push_back(&match);
    return {};
}

// A `$lookup`: the planner's relation predicate, an aggregate computed column, or a join.
Status read_lookup_stage(Backend backend, const Schema& schema, const Registry& registry,
                         const Json& v, Reading& r, std::vector<std::string>& warnings) {
    auto as_it = v.is_object() ? v.find("as") : v.end();
    const std::string as = v.is_object() && as_it != v.end() && as_it->is_string()
                               ? as_it->get<std::string>()
                               : std::string();
    if (as.size() >= 4 && as.starts_with("__rp")) {
        auto pred = relation_agg::parse(v, schema, registry, backend);
        if (!pred) return std::unexpected(pred.error());
        r.preds.push_back(std::move(*pred));
        return {};
    }
    if (!as.empty() && as.front() == '_' && !schema.computes.empty()) {
        if (auto agg = resolve_compute_agg(schema, v)) {
            r.computes.push_back(std::move(*agg));
            return {};
        }
    }
    // Fields a projection removed would come back beside the related documents.
    if (r.projected) return out_of_order("$lookup", "$project");
    const std::size_t before = r.joins.size();
    if (auto st = collect_lookup(schema, registry, v, std::nullopt, {}, {}, r.joins, warnings);
        !st) {
        return st;
    }
    if (r.joins.size() == before) {
        return fail("SQL 后端无法翻译 $lookup " + (as.empty() ? std::string("?") : as) +
                    "：它不对应模型 " + schema.name + " 的任何关系，拒绝静默丢弃该阶段");
    }
    // The looked-up documents take the place of a field of that name.
    if (as != r.joins[before].relation && (schema.field(as) || as == "_id")) {
        return fail("SQL 后端无法翻译 $lookup " + as + "：as 与模型 " + schema.name +
                    " 的字段同名，拒绝让关联文档与该字段并存");
    }
    return {};
}

Status read_sort_stage(Backend backend, const Schema& schema, const Json& sort, Reading& r,
                       std::vector<std::string>& warnings, std::vector<Json>& unsupported) {
    const bool after = r.group.has_value();
    if (auto st = check_sort_object(sort); !st) return st;
    if (auto st = check_sort_directions(sort); !st) return st;
    if (after ? r.post_paged : r.paged) return out_of_order("$sort", "$skip / $limit");
    // A later sort orders the whole stream again: it replaces the earlier keys.
    if (after) {
        r.group_sort.clear();
        r.group_sort_at = r.group_projections.size();
    } else {
        r.order.clear();
        r.sorted = true;
    }
    for (const auto& [key, direction] : sort.items()) {
        if (after) {
            auto desc = sort_descending(key, direction);
            if (!desc) return std::unexpected(desc.error());
            r.group_sort.emplace_back(key, *desc ? -1 : 1);
        } else if (auto st =
                       push_sort_key(backend, schema, key, direction, r, warnings, unsupported);
                   !st) {
            return st;
        }
    }
    return {};
}

Status read_skip_stage(const Json& value, Reading& r) {
    // A negative one is refused: the document store refuses it, SQLite reads it as 0.
    auto n = types::page_count("$skip", value);
    if (!n) return std::unexpected(n.error());
    // Skipping nothing is no page: what follows still sees every document.
    if (r.group) {
        apply_skip(*n, r.post_skip, r.post_limit);
        r.post_paged = r.post_paged || *n > 0;
    } else {
        apply_skip(*n, r.skip, r.limit);
        r.paged = r.paged || *n > 0;
    }
    return {};
}

Status read_limit_stage(const Json& value, Reading& r) {
    // As the document store takes it, from 1: a LIMIT 0 would answer no rows where it
    // refuses the stage, a negative LIMIT on SQLite every row.
    auto n = types::limit_count(value);
    if (!n) return std::unexpected(n.error());
    if (r.group) {
        apply_limit(*n, r.post_limit);
        r.post_paged = true;
    } else {
        apply_limit(*n, r.limit);
        r.paged = true;
    }
    return {};
}

// A `$project` after the group reshapes its documents; before it, it selects the fields.
Status read_project_stage(const Schema& schema, const Json& project, Reading& r) {
    if (r.group) {
        // Each one reshapes what the one before it made.
        r.group_projections.push_back(project);
        r.post_projected = true;
        return {};
    }
    auto fields = read_projection(project);
    if (!fields) return std::unexpected(fields.error());
    // The joins bring their documents whole, whatever the projection says of them.
    for (const auto& f : *fields) {
        const std::size_t dot = f.find('.');
        if (dot != std::string::npos && root_join(r, f.substr(0, dot))) {
            return fail("SQL 后端无法翻译 $project 的 " + f +
                        "：关联文档按其整个投影返回，拒绝只返回其中的路径");
        }
    }
    for (const auto& join : r.joins) {
        if (join.parent || std::find(fields->begin(), fields->end(), join.as) != fields->end()) {
            continue;
        }
        return fail("SQL 后端无法翻译不含 " + join.as +
                    " 的 $project：$lookup 的关联文档总随行返回，拒绝静默保留");
    }
    r.projected = true;
    auto gates = own_only::read_gates(project);
    if (!gates) return std::unexpected(gates.error());
    r.gates = std::move(*gates);
    if (fields->empty()) {
        r.fields = projection_fields(schema, nullptr);
    } else {
        r.fields = std::move(*fields);
    }
    return {};
}

// An `$unwind` of a "one" relation's lookup, keeping the documents without a related one.
Status read_unwind_stage(const Json& v, Reading& r) {
    // The short form names the path alone (and keeps no document without one).
    auto path_it = v.is_object() ? v.find("path") : v.end();
    const Json& given = v.is_object() && path_it != v.end() ? *path_it : v;
    const std::string path = given.is_string() ? given.get<std::string>() : compact(given);
    // MongoDB takes a path only with its "$".
    const std::string name =
        given.is_string() && path.starts_with('$') ? path.substr(1) : std::string();
    std::optional<std::size_t> unwound;
    for (std::size_t i = 0; i < r.joins.size(); ++i) {
        const Join& join = r.joins[i];
        if (!join.parent && join.as == name && join.one) unwound = i;
    }
    if (!unwound) {
        return fail("SQL 后端不支持的 $unwind 路径 " + path + "（非 one 关系 $lookup 产物）");
    }
    // Without it the document store drops the documents that have no related one; the
    // LEFT JOIN keeps them.
    auto keep = v.is_object() ? v.find("preserveNullAndEmptyArrays") : v.end();
    if (!v.is_object() || keep == v.end() || !keep->is_boolean() || !keep->get<bool>()) {
        return fail("SQL 后端不支持不保留空关系的 $unwind " + path +
                    "（须 preserveNullAndEmptyArrays: true）：LEFT JOIN 会保留无关联的文档");
    }
    // An index field would be added to every document, which the join does not write.
    for (const auto& [option, value] : sorted_items(v)) {
        if (option == "path" || option == "preserveNullAndEmptyArrays") continue;
        return fail("SQL 后端不支持 $unwind " + path + " 的选项 " + option +
                    "：拒绝静默忽略该选项");
    }
    mark_unwound(r.joins, *unwound);
    return {};
}

// An `$addFields` only of the aggregate computed columns already looked up.
Status read_add_fields_stage(const Json& v, const Reading& r) {
    bool ok = v.is_object() && !v.empty();
    if (ok) {
        for (const auto& [key, value] : v.items()) {
            bool known = false;
            for (const auto& agg : r.computes) known = known || agg.name == key;
            ok = ok && known;
        }
    }
    if (!ok) {
        return fail("SQL 后端暂不支持的聚合阶段 $addFields：拒绝静默忽略后返回未聚合的原始行");
    }
    return {};
}

Status read_stages(Backend backend, const Schema& schema, std::span<const Json> stages,
                   const Registry& registry, Reading& r, std::vector<std::string>& warnings,
                   std::vector<Json>& unsupported) {
    for (const auto& stage : stages) {
        const bool after = r.group.has_value();
        // A stage names one operator; only one holding several is searched for each name, and
        // read as the first of them in the order below.
        const std::string* sole =
            stage.is_object() && stage.size() == 1 ? &stage.begin().key() : nullptr;
        auto has = [&](std::string_view key) {
            return sole ? *sole == key : stage.is_object() && stage.contains(key);
        };
        if (r.rows_facet) {
            if (!has("$replaceRoot") || !is_default_root(r, stage["$replaceRoot"])) {
                return fail("SQL 后端暂不支持的聚合阶段 $facet");
            }
            r.rows_facet = false;
            r.group->default_row = true;
            continue;
        }
        Status st;
        if (has("$group")) {
            st = read_group_stage(stage["$group"], r);
        } else if (has("$match")) {
            st = read_match_stage(stage["$match"], r);
        } else if (after && (has("$lookup") || has("$unwind") || has("$addFields"))) {
            const std::string name =
                has("$lookup") ? "$lookup" : has("$unwind") ? "$unwind" : "$addFields";
            return out_of_order(name, "$group");
        } else if (has("$lookup")) {
            st = read_lookup_stage(backend, schema, registry, stage["$lookup"], r, warnings);
        } else if (has("$sort")) {
            st = read_sort_stage(backend, schema, stage["$sort"], r, warnings, unsupported);
        } else if (has("$skip")) {
            st = read_skip_stage(stage["$skip"], r);
        } else if (has("$limit")) {
            st = read_limit_stage(stage["$limit"], r);
        } else if (has("$project")) {
            st = read_project_stage(schema, stage["$project"], r);
        } else if (has("$facet") || has("$replaceRoot")) {
            // The planner's pair after a keyless `$group` only guarantees MongoDB's one row,
            // which the statement without GROUP BY gives anyway.
            if (has("$facet") && is_rows_facet(r, stage["$facet"])) {
                r.rows_facet = true;
                continue;
            }
            return fail(std::string("SQL 后端暂不支持的聚合阶段 ") +
                        (has("$facet") ? "$facet" : "$replaceRoot"));
        } else if (has("$unwind")) {
            st = read_unwind_stage(stage["$unwind"], r);
        } else if (has("$addFields")) {
            st = read_add_fields_stage(stage["$addFields"], r);
        } else {
            const std::string first = stage.is_object() && !stage.empty()
                                          ? (*sorted_items(stage).begin()).key()
                                          : std::string("?");
            return fail("SQL 后端暂不支持的聚合阶段 " + first +
                        "：拒绝静默忽略后返回未聚合的原始行");
        }
        if (!st) return st;
    }
    if (r.rows_facet) return fail("SQL 后端暂不支持的聚合阶段 $facet");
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

namespace {

// The one SELECT … GROUP BY of a pipeline with a `$group`.
Result<SqlStmt> group_statement(Backend backend, const Schema& schema, const Registry& registry,
                                const Reading& r, std::size_t& counter,
                                std::vector<std::string>& warnings) {
    // The group statement reads its condition without the predicate resolver: a proxy key
    // there would become a presence test on a key no row has, and every group would vanish.
    if (!r.preds.empty()) {
        return fail("SQL 后端暂不支持含关系聚合谓词 " + r.preds.front().relation +
                    " 的 $group 查询：拒绝静默返回错误分组");
    }
    // A key across a relation reads the related row the lookup would find: the conditions
    // of its sub-pipeline (owner and row rights of the related model) go with the join.
    // A key across a relation without its lookup reads a field the documents lack; the
    // joins a group reads are the planner's: a "one" relation unwound under its own name.
    std::vector<std::pair<std::string, Json>> relation_conditions;
    for (const auto& join : r.joins) {
        if (join.parent) continue;
        if (join.as != join.relation || !join.ones.front()) {
            return fail("SQL 后端无法翻译 $group 之前的 $lookup " + join.as +
                        "：分组只能读取以关系名展开（$unwind）的 one 关系文档");
        }
        relation_conditions.emplace_back(join.relation, join.condition.value_or(Json()));
    }
    return group_agg::translate_group(backend, schema, registry, *r.group, r.pre_conditions,
                                      r.having, r.group_sort, r.group_sort_at, r.post_skip,
                                      r.post_limit, r.group_projections, counter, warnings,
                                      relation_conditions);
}

// LIMIT/OFFSET count result rows; once a relation with many documents is joined, rows are no
// longer documents and a pushed page would cut relations and parents alike.
Status check_root_paging(const Reading& r) {
    if (!r.limit && r.skip <= 0) return {};
    // (Every level of a nested join is a join of its own: its relation's kind decides, a
    // "one" relation's list holding one document at most.)
    for (const auto& join : r.joins) {
        if (!join.one) {
            return fail("SQL 后端无法在含多值关系 " + join.as +
                        " 的 JOIN 语句上下推根级 "
                        "$skip/$limit（行数按关联行而非文档计）：拒绝静默截断结果");
        }
    }
    return {};
}

// The root table's fields the statement reads beside `_id`: the projection's, or every declared
// one.
std::vector<std::string> root_fields(const Schema& schema, const Reading& r) {
    std::vector<std::string> fields;
    if (r.fields) {
        fields = *r.fields;
    } else {
        for (const auto& [name, def] : schema.fields) fields.push_back(name);
    }
    // Computed columns have no column of their own, also those whose lookup is missing (a caller
    // who may not read one still finds its name in the projection).
    std::erase_if(fields, [&](const std::string& f) {
        // `_id` always leads, once.
        if (f == "_id" || schema.relation(f) || schema.compute(f) || root_join(r, f)) return true;
        // A name the table has no column for is missing in every document (a synchronous
        // column's undeclared dependency, say): the document leaves it out.
        if (reads_as_missing(schema, f)) return true;
        for (const auto& agg : r.computes) {
            if (agg.name == f) return true;
        }
        return false;
    });
    return fields;
}

// `_id` and the items and row columns of the root table's `fields`.
Status select_root_fields(Backend backend, const Schema& schema, const Reading& r,
                          const std::vector<std::string>& fields, SelectParts& parts) {
    // A declared `__present` field is the present list itself; no reservation for it.
    parts.aliases.reserve("_id");
    parts.items.push_back("t." + backend.quote_ident("_id"));
    parts.columns.push_back(RowCol::scalar("_id", {"_id"}));
    // A column keeps its own name as row key unless that name is taken or too long.
    auto column_item = [&](const std::string& column, const std::string& field) {
        std::string alias = parts.aliases.take(column);
        std::string item = "t." + backend.quote_ident(column);
        const bool gated = r.gates.contains(field);
        item = own_only::gated_value(backend, r.gates, field, "t", std::move(item));
        if (alias != column || gated) item += " AS " + backend.quote_ident(alias);
        parts.items.push_back(std::move(item));
        return alias;
    };
    for (const auto& f : fields) {
        const ColumnRef ref = field_column_ref(schema, f);
        if (const auto* plain = ref.plain()) {
            RowCol col = RowCol::scalar(column_item(plain->column, f), {f});
            col.is_bool = field_is_bool(schema, f);
            parts.columns.push_back(std::move(col));
        } else if (const auto* whole = ref.json_column()) {
            RowCol col = RowCol::scalar(column_item(whole->column, f), {f});
            col.is_json = true;
            parts.columns.push_back(std::move(col));
        } else if (const auto* path = ref.json_path()) {
            if (auto refusal = backend.json_path_refusal(path->path))
                return std::unexpected(*refusal);
            std::string wanted = f;
            std::replace(wanted.begin(), wanted.end(), '.', '_');
            std::string alias = parts.aliases.take(wanted);
            // JSON text, so numbers and booleans come back as such.
            parts.items.push_back(
                own_only::gated_value(
                    backend, r.gates, f, "t",
                    backend.json_extract_json("t." + backend.quote_ident(path->column),
                                              path->path)) +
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
    return {};
}

// The joins of the lookups and the aggregate computed columns, each gated as the root
// projection fetches it.
Status render_related(Backend backend, const Schema& schema, const Registry& registry,
                      Reading& r, std::size_t& counter, std::vector<std::string>& warnings,
                      SelectParts& parts) {
    // A relation or an aggregate column the root projection fetches on the caller's own
    // documents only.
    for (auto& join : r.joins) {
        if (join.parent) continue;
        if (auto it = r.gates.find(join.as); it != r.gates.end()) join.own_only_user = it->second;
    }
    for (auto& agg : r.computes) {
        if (auto it = r.gates.find(agg.name); it != r.gates.end()) agg.own_only_user = it->second;
    }
    for (std::size_t i = 0; i < r.joins.size(); ++i) {
        if (auto st = render_join(backend, schema, registry, r.joins, i, counter, warnings, parts);
            !st) {
            return st;
        }
    }
    for (std::size_t k = 0; k < r.computes.size(); ++k) {
        if (auto st = render_compute_agg(backend, schema, registry, r.computes[k], k, counter,
                                         warnings, parts);
            !st) {
            return st;
        }
    }
    return {};
}

}  // namespace

Result<std::vector<SqlStmt>> translate_aggregate(Backend backend, const Schema& schema,
                                                 std::span<const Json> stages,
                                                 const Registry& registry,
                                                 std::vector<std::string>& warnings,
                                                 std::vector<Json>& unsupported) {
    Reading r;
    if (auto st = read_stages(backend, schema, stages, registry, r, warnings, unsupported); !st) {
        return std::unexpected(st.error());
    }
    std::size_t counter = 0;
    if (r.group) {
        auto stmt = group_statement(backend, schema, registry, r, counter, warnings);
        if (!stmt) return std::unexpected(stmt.error());
        return one_stmt(std::move(*stmt));
    }
    if (auto st = check_root_paging(r); !st) return std::unexpected(st.error());

    SelectParts parts;
    if (auto st = select_root_fields(backend, schema, r, root_fields(schema, r), parts); !st) {
        return std::unexpected(st.error());
    }
    parts.from = backend.qualified_table(schema.ns, schema.collection) + " t";
    // Read before the joins add their own related present lists.
    bool has_present = false;
    for (const auto& item : parts.items) {
        has_present = has_present || item.find("__present") != std::string::npos;
    }
    if (auto st = render_related(backend, schema, registry, r, counter, warnings, parts); !st) {
        return std::unexpected(st.error());
    }

    PredResolver resolver(r.preds, schema, registry, backend);
    const filter::Ctx ctx{"t", col_fn(schema), counter, &resolver, &warnings, backend};
    std::vector<std::string> where;
    std::vector<Json> where_params;
    for (const Json* cond : r.pre_conditions) {
        auto clause = ctx.root(*cond);
        if (!clause) return std::unexpected(clause.error());
        if (clause->sql.empty()) continue;
        where.push_back(std::move(clause->sql));
        std::move(clause->params.begin(), clause->params.end(), std::back_inserter(where_params));
    }
    auto paging = limit_offset_sql(backend, r.limit, r.skip, counter);

    if (!has_present) {
        parts.items.push_back(own_only::gated_present(backend, r.gates, "t", "t.__present") +
                              " AS __present");
    }

    SqlStmt stmt;
    stmt.text = "SELECT " + join_texts(parts.items, ", ") + " FROM " + parts.from;
    if (!where.empty()) stmt.text += " WHERE " + join_texts(where, " AND ");
    std::vector<std::string> order = std::move(r.order);
    std::move(parts.order.begin(), parts.order.end(), std::back_inserter(order));
    if (!order.empty()) stmt.text += " ORDER BY " + join_texts(order, ", ");
    stmt.text += paging.text;
    stmt.params = std::move(parts.params);
    std::move(where_params.begin(), where_params.end(), std::back_inserter(stmt.params));
    std::move(paging.params.begin(), paging.params.end(), std::back_inserter(stmt.params));
    stmt.row_shape =
        RowShape{std::move(parts.columns), std::string("__present"), 0, std::nullopt, std::nullopt};
    return one_stmt(std::move(stmt));
}

}  // namespace quillet::dialect::select::aggregate
