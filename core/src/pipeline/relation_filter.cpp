/*
 * Lets a condition on a model test its related rows. `plan` validates the condition and has
 * `rewrite_value` walk it; a relation key becomes a `RelPredicate` through `build_pred`, and a
 * proxy test on the field its lookup will write takes its place. `plan` then checks the caller's
 * rights, turns each predicate into a `$lookup` whose pipeline filters, groups and applies
 * `having`, and ties the proxies of creator-only relations to the owner condition. The whole walk
 * shares the `preds` vector, whose size numbers the lookup names. The lookups must run before the
 * rewritten condition is matched.
 */
#include "pipeline/relation_filter.hpp"

#include "command/guard.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/util.hpp"
#include "types.hpp"

namespace quillet::pipeline::relation_filter {

namespace {

using access::Access;
using group::AggDef;
using schema::RelationDef;
using schema::Schema;
using schema::registry::Registry;

using Aggs = std::vector<std::pair<std::string, AggDef>>;

std::string q(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Every predicate message starts by naming its relation.
std::string pred(std::string_view rel) { return "关系聚合谓词 " + q(rel) + " "; }

std::string field_msg(std::string_view rel, std::string_view field) {
    return pred(rel) + "字段 " + q(field) + " ";
}

// `$not` is not among them: a predicate filter refuses it, and `rewrite_object_at` takes it only
// as the wrapper of one relation predicate.
bool is_logic_group(std::string_view key) { return key == "$and" || key == "$or" || key == "$nor"; }

bool is_comparison(std::string_view key) {
    return key == "$gt" || key == "$gte" || key == "$lt" || key == "$lte" || key == "$eq" ||
           key == "$ne";
}

bool is_shorthand_agg(std::string_view key) {
    return key == "$exists" || key == "$count" || key == "$sum" || key == "$avg" ||
           key == "$min" || key == "$max";
}

// A key without a dot is its own head, since `find` then gives `npos`: "bank.region" and "bank"
// both give "bank".
std::string_view head_of(std::string_view key) { return key.substr(0, key.find('.')); }

// One condition stays bare and several go under `$and`. Callers start the list with the join, so
// it holds at least one item.
Json join_match(std::vector<Json> items) {
    if (items.size() == 1) return std::move(items.front());
    return Json{{"$and", json_array(std::move(items))}};
}

// ---- Predicate filters --------------------------------------------------------------------------

Result<Json> parse_filter_at(const Schema& model, const Registry& registry, std::string_view rel,
                             const Json& value, bool text2query,
                             std::vector<NestedRelFilter>& nested, bool in_or, std::size_t depth);

// A `relation.field` key of a predicate filter: recorded in `nested`, kept out of the result.
Status add_nested_path(const Schema& model, const Registry& registry, std::string_view rel,
                       const std::string& key, const Json& value, bool text2query,
                       std::vector<NestedRelFilter>& nested, bool in_or) {
    const std::string head(head_of(key));
    // Asked first, so under text2query the refusal is the same wherever the path stands and
    // however it is written.
    if (text2query) {
        return command::forbid_t2q_shape(true, command::kT2qNestedRelationPath,
                                         field_msg(rel, key) + "是嵌套关系路径（8c-2）");
    }
    if (in_or) {
        return fail(field_msg(rel, key) +
                    "是嵌套关系路径（不支持出现在 $or/$nor 内：两端下推语义无法逐字节对齐）");
    }
    if (key.find('.') == std::string::npos) {
        return fail(field_msg(rel, key) + "是关系引用（须写成 关系名.字段 形式，如 \"" + head +
                    ".<字段>\"）");
    }
    const RelationDef& def = *model.relation(head);
    auto target = registry.get(def.target);
    if (!target) return std::unexpected(target.error());
    // Only the first dot splits: "bank.address.city" leaves "address.city", a path within the
    // target's own field `address`.
    const std::string rest = key.substr(key.find('.') + 1);
    if ((*target)->relation(head_of(rest))) {
        return fail(field_msg(rel, key) + "是三级关系路径（本轮仅支持一层嵌套关系下钻）");
    }
    if (auto st = validate_pred_field(**target, rel, rest, false); !st) return st;
    Json cond = Json{{rest, value}};
    // Paths through one relation share an entry and so one lookup: "bank.city" and "bank.region"
    // give one `bank` entry with an `$and` of both conditions.
    for (auto& entry : nested) {
        if (entry.rel == head) {
            entry.filter = merge_and(entry.filter, cond);
            return {};
        }
    }
    // `as` stays empty until `build_pred` has the full list and numbers it.
    nested.push_back(NestedRelFilter{head, "", def.target, def.local_field, def.foreign_field,
                                     std::move(cond)});
    return {};
}

Result<Json> parse_filter_at(const Schema& model, const Registry& registry, std::string_view rel,
                             const Json& value, bool text2query,
                             std::vector<NestedRelFilter>& nested, bool in_or, std::size_t depth) {
    if (!value.is_object()) return fail(pred(rel) + "的 filter 必须是对象");
    if (depth >= kMaxDepth) return fail(types::too_deep_message());
    Json out = Json::object();
    for (const auto& [key, item] : sorted_items(value)) {
        if (is_logic_group(key)) {
            if (!item.is_array()) return fail(pred(rel) + "的 filter 中 " + key + " 需要数组");
            // Once under `$or` or `$nor` the flag stays set, so an `$and` further in does not make
            // a relation path acceptable again.
            const bool inner_or = in_or || key != "$and";
            Json parts = Json::array();
            for (const Json& element : item) {
                auto part = parse_filter_at(model, registry, rel, element, text2query, nested,
                                            inner_or, depth + 1);
                if (!part) return part;
                // An element made only of relation paths comes back as {}, which matches every
                // row. Under `$and` that changes nothing; the paths themselves are tested through
                // `nested`.
                parts.push_back(std::move(*part));
            }
            out[key] = std::move(parts);
        } else if (key.starts_with('$')) {
            return fail(pred(rel) + "的 filter 不支持操作符 " + q(key) + "（仅字段条件）");
        } else if (model.relation(head_of(key))) {
            if (auto st = add_nested_path(model, registry, rel, key, item, text2query, nested,
                                          in_or);
                !st) {
                return std::unexpected(st.error());
            }
        } else {
            if (auto st = validate_pred_field(model, rel, key, text2query); !st) {
                return std::unexpected(st.error());
            }
            out[key] = item;
        }
    }
    return out;
}

// ---- Predicate forms ----------------------------------------------------------------------------

// What a form yields for the record.
struct FormResult {
    // Conditions on the target's own fields; relation paths go to `nested` instead.
    std::optional<Json> filter;
    Aggs aggs;
    Json having;
    // Set for `$exists: false`: the stage still looks for rows, and `build_pred` turns the outcome
    // around.
    bool flip = false;
};

Aggs count_rows() { return Aggs{{"n", AggDef{"$count", std::nullopt}}}; }
Json any_row() { return Json{{"n", {{"$gt", 0u}}}}; }

// A parsed filter that is empty (nothing, or only nested paths) means no filter.
std::optional<Json> non_empty(Json filter) {
    if (filter.is_object() && filter.empty()) return std::nullopt;
    return filter;
}

// Reads the form with `filter`, `agg` and `having`. A null filter counts as absent; `agg` and
// `having` are required, because the aliases in `having` get their meaning from `agg`.
Result<FormResult> parse_main(const Schema& target, const Registry& registry,
                              std::string_view rel, const Json& value,
                              std::vector<NestedRelFilter>& nested) {
    for (const auto& [key, item] : sorted_items(value)) {
        if (key != "agg" && key != "filter" && key != "having") {
            return fail(pred(rel) + "主形式仅支持 filter/agg/having，收到 " + q(key));
        }
    }
    auto having = value.find("having");
    if (having == value.end() || having->is_null()) return fail(pred(rel) + "主形式必须提供 having");
    if (!having->is_object()) return fail(pred(rel) + "的 having 必须是条件对象");
    FormResult out;
    if (auto f = value.find("filter"); f != value.end() && !f->is_null()) {
        auto parsed = parse_pred_filter(target, registry, rel, *f,
                                        registry.profile.is_text2query(), nested, false);
        if (!parsed) return std::unexpected(parsed.error());
        out.filter = non_empty(std::move(*parsed));
    }
    auto agg = value.find("agg");
    if (agg == value.end() || agg->is_null()) {
        return fail(pred(rel) + "省略 agg 时无法推导 having 引用的聚合（请显式声明 agg）");
    }
    // Parsed as a group that has only `agg`, so the aggregates follow the rules of ordinary
    // grouping; errors are wrapped to name the relation.
    auto spec = group::parse(target, Json{{"agg", *agg}}, registry);
    if (!spec) return fail(pred(rel) + "的 agg 非法: " + spec.error());
    if (auto st = group::validate_having(*spec, *having); !st) {
        return fail(pred(rel) + "的 having 非法: " + st.error());
    }
    NameSet refs;
    util::collect_having_agg_refs(
        *having, [&](std::string_view k) { return spec->is_alias(k); }, refs);
    if (refs.empty()) return fail(pred(rel) + "的 having 未引用任何 agg 别名");
    // An alias that `having` does not name is dropped, so it is neither computed by `$group` nor
    // part of the rights check.
    for (auto& [alias, def] : spec->aggs) {
        if (refs.contains(alias)) out.aggs.emplace_back(alias, std::move(def));
    }
    out.having = *having;
    return out;
}

// Reads an optional `$filter` and one aggregate. {"$sum": {"$of": "amount", "$gte": 100}} gives
// the aggregate `v`, the `$sum` of `amount`, and the having {"v": {"$gte": 100}}.
Result<FormResult> parse_shorthand(const Schema& target, const Registry& registry,
                                   std::string_view rel, const Json& value,
                                   std::vector<NestedRelFilter>& nested) {
    FormResult out;
    std::vector<std::string> agg_keys;
    for (const auto& [key, item] : sorted_items(value)) {
        if (key == "$filter") {
            if (item.is_null()) continue;
            auto parsed = parse_pred_filter(target, registry, rel, item,
                                            registry.profile.is_text2query(), nested, false);
            if (!parsed) return std::unexpected(parsed.error());
            out.filter = non_empty(std::move(*parsed));
        } else if (is_shorthand_agg(key)) {
            agg_keys.push_back(key);
        } else {
            return fail(pred(rel) + "简写形式不支持的键 " + q(key) +
                        "（仅 $filter ＋ 恰好一个聚合谓词）");
        }
    }
    // Zero is refused as well, which is how an empty predicate {} and a lone `$filter` end.
    if (agg_keys.size() != 1) {
        return fail(pred(rel) +
                    "简写形式必须恰有一个聚合谓词（$exists/$count/$sum/$avg/$min/$max；"
                    "多谓词请用主形式 having）");
    }
    const std::string& op = agg_keys.front();
    const Json& item = value[op];
    // True and false build the same stage, one that counts rows and wants more than none; false
    // only sets `flip`. Absence has to be tested outside the stage, since `$group` gives no row
    // for no input.
    if (op == "$exists") {
        if (!item.is_boolean()) return fail(pred(rel) + "的 $exists 必须是布尔");
        out.aggs = count_rows();
        out.having = any_row();
        out.flip = !item.get<bool>();
        return out;
    }
    // `$count` may go without `$of`, as it can count whole rows; the other aggregates need a
    // field.
    const bool is_count = op == "$count";
    auto parsed = parse_pred_value(item, !is_count, rel, op);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->field) {
        if (auto st = validate_scalar_field(target, rel, *parsed->field); !st) {
            return std::unexpected(st.error());
        }
    }
    const std::string alias = is_count ? "n" : "v";
    out.aggs = Aggs{{alias, AggDef{op, parsed->field}}};
    out.having = cond_obj(alias, parsed->op, parsed->value);
    return out;
}

// Takes the whole object as a filter and asks for at least one row: {"status": "paid"} holds for a
// root with any paid related row.
Result<FormResult> parse_plain(const Schema& target, const Registry& registry,
                               std::string_view rel, const Json& value,
                               std::vector<NestedRelFilter>& nested) {
    auto parsed = parse_pred_filter(target, registry, rel, value,
                                    registry.profile.is_text2query(), nested, false);
    if (!parsed) return std::unexpected(parsed.error());
    // Only nested relation paths (`{"bank.region": "north"}`) leave nothing behind: the related
    // rows are then tested through their nested lookups alone, exactly as the same filter under
    // `$filter` with `$exists: true` tests them.
    FormResult out;
    out.filter = non_empty(std::move(*parsed));
    out.aggs = count_rows();
    out.having = any_row();
    return out;
}

// ---- Rewriting ----------------------------------------------------------------------------------

Result<Json> rewrite_value_at(const Json& value, const Schema& schema, const Registry& registry,
                              std::vector<RelPredicate>& preds, std::size_t depth);

// Builds the predicate of `rel` and writes its proxy condition into `out`.
Status add_predicate(Json& out, const Schema& schema, const Registry& registry,
                     const std::string& rel, const Json& value, bool negated,
                     std::vector<RelPredicate>& preds) {
    if (auto st = build_pred(schema, registry, rel, value, negated, preds); !st) return st;
    // A successful `build_pred` appends exactly one predicate, so `back()` is the one just built.
    const RelPredicate& p = preds.back();
    // ".0" is the first element of the array the lookup writes, and it exists just when a group
    // passed `having`. The number in `p.as` keeps keys apart: {"orders": …, "$not": {"orders": …}}
    // yields two entries, not one overwriting the other.
    out[p.as + ".0"] = proxy_cond(p.negated);
    return {};
}

Result<Json> rewrite_object_at(const Json& object, const Schema& schema, const Registry& registry,
                               std::vector<RelPredicate>& preds, std::size_t depth) {
    if (depth >= kMaxDepth) return fail(types::too_deep_message());
    Json out = Json::object();
    for (const auto& [key, value] : sorted_items(object)) {
        if (is_logic_group(key)) {
            if (!value.is_array()) return fail(key + " 需要数组");
            // The array takes one level and each object in it another, so a group nested here
            // costs two levels of `kMaxDepth`, where `parse_filter_at` counts one.
            auto arr = rewrite_value_at(value, schema, registry, preds, depth + 1);
            if (!arr) return arr;
            out[key] = std::move(*arr);
        } else if (key == "$not") {
            // No `$not` remains in the result, only a proxy with the test reversed: {"$not":
            // {"orders": {"status": "paid"}}} becomes {"__rp0__orders.0": {"$exists": false}}.
            if (!value.is_object()) return fail("$not 需要对象（仅支持包裹单个关系聚合谓词）");
            if (value.size() != 1) return fail("$not 仅支持包裹单个关系聚合谓词（否定 = anti-join）");
            const std::string& inner = value.begin().key();
            if (!schema.relation(inner)) {
                return fail("$not 仅支持包裹关系聚合谓词（否定 = anti-join），收到键 " + q(inner));
            }
            if (auto st = add_predicate(out, schema, registry, inner, value.begin().value(), true,
                                        preds);
                !st) {
                return std::unexpected(st.error());
            }
        } else if (schema.relation(key)) {
            if (auto st = add_predicate(out, schema, registry, key, value, false, preds); !st) {
                return std::unexpected(st.error());
            }
        } else if (key.find('.') != std::string::npos && schema.relation(head_of(key))) {
            return fail("二级关系路径 " + q(key) + " 首批不支持（关系聚合谓词仅支持一级关系）");
        } else {
            // Field conditions are copied whole, without a walk into them, so a relation name
            // inside a value is not taken for a predicate.
            out[key] = value;
        }
    }
    return out;
}

Result<Json> rewrite_value_at(const Json& value, const Schema& schema, const Registry& registry,
                              std::vector<RelPredicate>& preds, std::size_t depth) {
    if (value.is_object()) return rewrite_object_at(value, schema, registry, preds, depth);
    if (!value.is_array()) return value;
    if (depth >= kMaxDepth) return fail(types::too_deep_message());
    Json out = Json::array();
    for (const Json& item : value) {
        auto r = rewrite_value_at(item, schema, registry, preds, depth + 1);
        if (!r) return r;
        out.push_back(std::move(*r));
    }
    return out;
}

// ---- Rights and stages --------------------------------------------------------------------------

Status check_filter_at(const Access& access, const Schema& model, const Json& filter,
                       std::size_t depth) {
    if (!filter.is_object()) return {};
    if (depth >= kMaxDepth) return fail(types::too_deep_message());
    for (const auto& [key, value] : sorted_items(filter)) {
        if (is_logic_group(key)) {
            if (!value.is_array()) continue;
            for (const Json& item : value) {
                if (auto st = check_filter_at(access, model, item, depth + 1); !st) {
                    return st;
                }
            }
        } else if (!key.starts_with('$') && !access.of(model).reads(key)) {
            return access::no_access();
        }
    }
    return {};
}

// Moves a filter under the field a nested lookup writes: with the prefix "__rn0__bank." the filter
// {"region": "north"} becomes {"__rn0__bank.region": "north"}. Logic groups are entered and keep
// their names; other `$` keys are copied with their values.
Result<Json> prefix_at(const Json& filter, std::string_view prefix, std::size_t depth) {
    if (!filter.is_object()) return filter;
    if (depth >= kMaxDepth) return fail(types::too_deep_message());
    Json out = Json::object();
    for (const auto& [key, value] : sorted_items(filter)) {
        if (is_logic_group(key)) {
            if (!value.is_array()) return fail("嵌套关系过滤中 " + key + " 需要数组");
            Json arr = Json::array();
            for (const Json& item : value) {
                auto p = prefix_at(item, prefix, depth + 1);
                if (!p) return p;
                arr.push_back(std::move(*p));
            }
            out[key] = std::move(arr);
        } else if (key.starts_with('$')) {
            out[key] = value;
        } else {
            out[std::string(prefix) + key] = value;
        }
    }
    return out;
}

// The caller's rights over one predicate: its target model, the fields its filter names, each
// nested relation and model with their filter fields, and the fields it aggregates.
Status check_predicate_rights(const Access& access, const RelPredicate& p) {
    auto target = access.of(p.model);
    if (!target) return std::unexpected(target.error());
    // Counting or filtering the rows of a model reveals them, so it takes that model's read
    // right.
    if (auto st = (*target)->read_right(); !st) return st;
    if (p.filter) {
        if (auto st = check_filter_readable(access, (*target)->schema(), *p.filter); !st) {
            return st;
        }
    }
    for (const auto& entry : p.nested) {
        // Crossing the relation, reading its model and reading the filtered fields are separate
        // rights, and all three are needed.
        if (auto st = (*target)->relation_right(entry.rel); !st) return st;
        auto model = access.of(entry.model);
        if (!model) return std::unexpected(model.error());
        if (auto st = (*model)->read_right(); !st) return st;
        if (auto st = check_filter_readable(access, (*model)->schema(), entry.filter); !st) {
            return st;
        }
    }
    for (const auto& [alias, agg] : p.aggs) {
        // An aggregate without a field counts rows, which the read right above already covers.
        if (agg.field && !(*target)->reads(*agg.field)) return access::no_access();
    }
    return {};
}

// ---- "creator" read entries ---------------------------------------------------------------------
//
// A member the caller reads only through a "creator" entry is visible on the rows it created and
// nowhere else, so a predicate may only filter or aggregate by it over those rows.

bool names_creator_only(const Access& access, const Schema& model, const Json& filter,
                        std::size_t depth) {
    // The `kMaxDepth` stop is not reached in planning: `check_predicate_rights` has walked the
    // same filter with the same depth count and refused one this deep.
    if (!filter.is_object() || depth >= kMaxDepth) return false;
    for (const auto& [key, value] : sorted_items(filter)) {
        if (is_logic_group(key)) {
            if (!value.is_array()) continue;
            for (const Json& item : value) {
                if (names_creator_only(access, model, item, depth + 1)) return true;
            }
        } else if (!key.starts_with('$') && access.of(model).field_creator_only(key)) {
            return true;
        }
    }
    return false;
}

// The related rows of a predicate are limited to the caller's own when its filter or an
// aggregate names such a field of the target, or a nested filter crosses such a relation.
bool judges_creator_only(const Access& access, const Schema& target, const RelPredicate& p) {
    const auto& rights = access.of(target);
    if (p.filter && names_creator_only(access, target, *p.filter, 0)) return true;
    for (const auto& [alias, agg] : p.aggs) {
        if (agg.field && rights.field_creator_only(*agg.field)) return true;
    }
    // The nested model's own creator-only fields are not looked at here; `nested_stage` limits
    // that model's rows itself.
    for (const auto& entry : p.nested) {
        if (rights.relation_creator_only(entry.rel)) return true;
    }
    return false;
}

// The proxy test of a predicate on a relation the caller sees only on its own documents holds
// only together with the owner condition: on other documents it is false, whatever their
// related rows, so no combination of it reveals them. An object is the conjunction of its
// entries, so the proxy entry leaves it for an `$and` beside the rest.
Json own_proxy_at(const Json& value, const std::string& key, const Json& owner,
                  std::size_t depth) {
    if (depth >= kMaxDepth) return value;
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& item : value) out.push_back(own_proxy_at(item, key, owner, depth + 1));
        return out;
    }
    if (!value.is_object()) return value;
    Json out = Json::object();
    std::optional<Json> proxy;
    for (const auto& [k, v] : value.items()) {
        if (k == key) {
            proxy = Json{{k, v}};
        } else {
            // The walk enters the values, so a proxy inside `$or` gets its owner test within that
            // branch, not around the whole `$or`.
            out[k] = own_proxy_at(v, key, owner, depth + 1);
        }
    }
    if (!proxy) return out;
    // With P as the proxy's test, {"status": "open", "__rp0__orders.0": P} becomes {"$and":
    // [{"status": "open"}, {"$and": [{"__rp0__orders.0": P}, owner]}]}. A proxy standing alone
    // needs only the inner `$and`.
    Json both = Json{{"$and", Json::array({std::move(*proxy), owner})}};
    if (out.empty()) return both;
    return Json{{"$and", Json::array({std::move(out), std::move(both)})}};
}

// Predicate and nested lookups get the same shape here, with one let variable that carries the
// outer document's local field.
Json lookup_stage(std::string_view as, std::string_view from, const std::string& var,
                  Json let_value, Json pipeline) {
    return Json{{"$lookup",
                 {{"as", as},
                  {"from", from},
                  {"let", {{var, std::move(let_value)}}},
                  {"pipeline", std::move(pipeline)}}}};
}

// Joins the nested model's rows to a target row and applies only row limits. The entry's filter is
// not tested here; `predicate_stage` tests it on the array this stage writes.
Result<Json> nested_stage(const Access& access, const Schema& target,
                          const NestedRelFilter& entry) {
    auto model = access.get(entry.model);
    if (!model) return std::unexpected(model.error());
    // The local field belongs to the predicate's target, not to the root model, so the target's
    // schema tells whether it is an array.
    const bool is_array = lookup::is_array_local_field(target, entry.local_field);
    // The prefix differs from the "rel_" of the enclosing lookup, whose variable is also visible
    // in this pipeline: `bank_id` gives "nrel_bank_id".
    const std::string var = lookup::let_var_name("nrel_", entry.local_field);
    std::vector<Json> match{lookup::rel_match_expr(entry.foreign_field, var, is_array)};
    lookup::push_row_conditions(match, access.of(**model));
    // When the filter names a field the caller reads only on its own rows, other rows are kept out
    // of the join, so their values cannot decide the outcome.
    if (access.ctx() && names_creator_only(access, **model, entry.filter, 0)) {
        match.push_back(access.of(**model).owner_condition());
    }
    return lookup_stage(entry.as, (*model)->collection, var,
                        lookup::rel_let_expr(entry.local_field, is_array),
                        Json::array({Json{{"$match", join_match(std::move(match))}}}));
}

// Builds the pipeline in the order nested lookups, `$match`, `$group`, `$match` on `having`. The
// nested lookups come first because the first `$match` tests the arrays they write.
Result<Json> predicate_stage(const Schema& schema, const Access& access, const RelPredicate& p) {
    auto target = access.get(p.model);
    if (!target) return std::unexpected(target.error());
    const bool is_array = lookup::is_array_local_field(schema, p.local_field);
    const std::string var = lookup::rel_let_var(p.local_field);
    Json pipeline = Json::array();
    std::vector<Json> match{lookup::rel_match_expr(p.foreign_field, var, is_array)};
    if (p.filter) match.push_back(*p.filter);
    for (const auto& entry : p.nested) {
        auto stage = nested_stage(access, **target, entry);
        if (!stage) return stage;
        pipeline.push_back(std::move(*stage));
        auto prefixed = prefix_filter(entry.filter, entry.as + ".");
        if (!prefixed) return prefixed;
        // The path runs into an array of joined documents, so an equality holds when at least one
        // of them has the value, and fails when none was joined.
        match.push_back(std::move(*prefixed));
    }
    // Row limits go into the match before `$group`, so rows hidden from the caller count towards
    // no aggregate.
    lookup::push_row_conditions(match, access.of(**target));
    if (access.ctx() && judges_creator_only(access, **target, p)) {
        match.push_back(access.of(**target).owner_condition());
    }
    pipeline.push_back(Json{{"$match", join_match(std::move(match))}});

    // Over an array local field one root document joins rows with different foreign values;
    // grouping by that value would split them and no count over all of them could hold.
    Json group = Json::object();
    group["_id"] = is_array ? Json(nullptr) : Json("$" + p.foreign_field);
    for (const auto& [alias, agg] : p.aggs) group[alias] = group::acc_expr(agg);
    pipeline.push_back(Json{{"$group", std::move(group)}});
    // The join fixes the grouping value, or `_id` is null, so at most one group arrives here and
    // the root receives an array of one element or none. Without matching rows there is no group,
    // and `having` is not evaluated.
    pipeline.push_back(Json{{"$match", p.having}});
    return lookup_stage(p.as, (*target)->collection, var,
                        lookup::rel_let_expr(p.local_field, is_array), std::move(pipeline));
}

}  // namespace

// ---- Public operations --------------------------------------------------------------------------

Result<std::optional<RelationFilterPlan>> plan(const Schema& schema, const Access& access,
                                               const Json& condition) {
    const Registry& registry = access.registry();
    if (auto st = types::validate_condition(condition); !st) return std::unexpected(st.error());
    std::vector<RelPredicate> preds;
    auto rewritten = rewrite_value(condition, schema, registry, preds);
    if (!rewritten) return std::unexpected(rewritten.error());
    // An empty optional, not an empty plan, marks a condition without relation predicates.
    if (preds.empty()) return std::optional<RelationFilterPlan>{};

    const auto& rights = access.of(schema);
    // Rights are settled before a stage is built. The relation rights of all predicates come
    // first, so a forbidden relation is reported ahead of a forbidden field, even one in an
    // earlier predicate.
    if (access.ctx()) {
        for (const auto& p : preds) {
            if (auto st = rights.relation_right(p.rel); !st) return std::unexpected(st.error());
        }
        for (const auto& p : preds) {
            if (auto st = check_predicate_rights(access, p); !st) {
                return std::unexpected(st.error());
            }
        }
    }
    RelationFilterPlan out;
    for (const auto& p : preds) {
        auto stage = predicate_stage(schema, access, p);
        if (!stage) return std::unexpected(stage.error());
        out.lookups.push_back(std::move(*stage));
    }
    if (access.ctx()) {
        for (const auto& p : preds) {
            // The key must be spelled as in `add_predicate`, or the proxy is not found and stays
            // without its owner test.
            if (rights.relation_creator_only(p.rel)) {
                *rewritten = own_proxy_at(*rewritten, p.as + ".0", rights.owner_condition(), 0);
            }
        }
    }
    out.preds = std::move(preds);
    out.condition = std::move(*rewritten);
    return std::optional<RelationFilterPlan>(std::move(out));
}

Result<Json> rewrite_value(const Json& value, const Schema& schema, const Registry& registry,
                           std::vector<RelPredicate>& preds) {
    return rewrite_value_at(value, schema, registry, preds, 0);
}

Result<Json> rewrite_object(const Json& object, const Schema& schema, const Registry& registry,
                            std::vector<RelPredicate>& preds) {
    return rewrite_object_at(object, schema, registry, preds, 0);
}

// A plain predicate wants an element at index 0 and a negated one wants none, so a root without
// related rows passes the negated test.
Json proxy_cond(bool negated) { return Json{{"$exists", !negated}}; }

Status check_filter_readable(const Access& access, const Schema& model, const Json& filter) {
    return check_filter_at(access, model, filter, 0);
}

Result<Json> prefix_filter(const Json& filter, std::string_view prefix) {
    return prefix_at(filter, prefix, 0);
}

std::optional<std::string> nested_rel_name_from_as(std::string_view name) {
    if (!name.starts_with("__rn")) return std::nullopt;
    // Searching from 4 skips "__rn", and the number holds no underscore, so the first "__" ends
    // it: "__rn12__bank" gives "bank", and "__rn0__a__b" gives "a__b".
    const std::size_t sep = name.find("__", 4);
    if (sep == std::string_view::npos) return std::nullopt;
    return std::string(name.substr(sep + 2));
}

Status build_pred(const Schema& schema, const Registry& registry, std::string_view rel,
                  const Json& value, bool negated, std::vector<RelPredicate>& preds) {
    const RelationDef* def = schema.relation(rel);
    if (!def) return fail("关系 " + q(rel) + " 未在 schema " + q(schema.name) + " 中定义");
    auto target = registry.get(def->target);
    if (!target) return std::unexpected(target.error());
    if (!value.is_object()) {
        return fail(pred(rel) + "必须是对象（主形式 filter/agg/having 或简写形式）");
    }

    std::vector<NestedRelFilter> nested;
    Result<FormResult> form = [&]() -> Result<FormResult> {
        // One of these keys is enough to pick the main form, so a condition on a target field that
        // is itself named `filter`, `agg` or `having` has to go under `$filter` or the main form's
        // `filter`.
        if (value.contains("filter") || value.contains("agg") || value.contains("having")) {
            return parse_main(**target, registry, rel, value, nested);
        }
        // {} goes to the shorthand parser, which refuses it for want of an aggregate. One `$` key
        // is enough too, so {"$or": […]} is refused there and belongs under `$filter`.
        bool shorthand = value.empty();
        for (const auto& [key, item] : value.items()) shorthand = shorthand || key.starts_with('$');
        if (shorthand) return parse_shorthand(**target, registry, rel, value, nested);
        return parse_plain(**target, registry, rel, value, nested);
    }();
    if (!form) return std::unexpected(form.error());

    for (std::size_t i = 0; i < nested.size(); ++i) {
        // `nested_rel_name_from_as` reads the relation back from this name, so the two must agree
        // on its form. Numbers restart with each predicate, as these fields exist only within its
        // pipeline.
        nested[i].as = "__rn" + std::to_string(i) + "__" + nested[i].rel;
    }
    RelPredicate p;
    p.rel = std::string(rel);
    // The size before the push is this predicate's index: the first one, on `orders`, is
    // "__rp0__orders", and the next in the same condition starts with "__rp1__".
    p.as = "__rp" + std::to_string(preds.size()) + "__" + p.rel;
    p.model = def->target;
    p.local_field = def->local_field;
    p.foreign_field = def->foreign_field;
    p.nested = std::move(nested);
    p.aggs = std::move(form->aggs);
    p.having = std::move(form->having);
    p.filter = std::move(form->filter);
    // Two reversals cancel: `$not` around `$exists: false` compares true with true and gives
    // false, so the predicate asks for rows again.
    p.negated = negated != form->flip;
    preds.push_back(std::move(p));
    return {};
}

// {"$of": "amount", "$gte": 100} gives the field `amount`, the op "$gte" and the value 100.
// Exactly one comparison is required, while `$of` is optional unless `of_required` is set.
Result<PredValue> parse_pred_value(const Json& value, bool of_required, std::string_view rel,
                                   std::string_view op) {
    const std::string op_s(op);
    if (!value.is_object()) return fail(pred(rel) + "的 " + op_s + " 值必须是对象");
    PredValue out;
    // A flag rather than a look at `out.value`, because null is accepted as the value to compare
    // with.
    bool has_cmp = false;
    for (const auto& [key, item] : sorted_items(value)) {
        if (key == "$of") {
            if (!item.is_string()) return fail(pred(rel) + "的 $of 必须是字段名");
            out.field = item.get<std::string>();
        } else if (is_comparison(key)) {
            if (has_cmp) {
                return fail(pred(rel) + "的 " + op_s + " 仅允许一个比较算子（多谓词请用主形式 having）");
            }
            has_cmp = true;
            out.op = key;
            out.value = item;
        } else {
            return fail(pred(rel) + "的 " + op_s + " 不支持的键 " + q(key) +
                        "（仅 $of ＋ 一个比较算子）");
        }
    }
    if (of_required && !out.field) return fail(pred(rel) + "的 " + op_s + " 必须带 $of 字段");
    if (!has_cmp) {
        return fail(pred(rel) + "的 " + op_s + " 缺少比较算子（$gt/$gte/$lt/$lte/$eq/$ne）");
    }
    return out;
}

// Stricter than `validate_pred_field`, as the field is to be aggregated: no dots, arrays or
// objects in either profile, and no exception for an undeclared `_id`.
Status validate_scalar_field(const Schema& model, std::string_view rel, std::string_view field) {
    if (model.relation(field)) {
        return fail(pred(rel) + "引用了关系字段 " + q(field) +
                    "（仅支持一级关系的标量字段；二级路径首批不支持）");
    }
    if (field.find('.') != std::string_view::npos) {
        return fail(field_msg(rel, field) + "不可为点号路径（仅支持标量字段）");
    }
    if (const auto* def = model.field(field)) {
        if (def->type == "array") {
            return fail(field_msg(rel, field) + "是数组字段（U1/D2：仅支持标量域）");
        }
        if (def->type == "object") {
            return fail(field_msg(rel, field) + "是对象字段（U2/D2：仅支持标量域）");
        }
        return {};
    }
    return fail(pred(rel) + "引用了 schema 外字段 " + q(field));
}

// The arguments "n", "$gte" and 3 give {"n": {"$gte": 3}}.
Json cond_obj(std::string_view alias, std::string_view op, const Json& value) {
    return Json{{std::string(alias), {{std::string(op), value}}}};
}

Result<Json> parse_pred_filter(const Schema& model, const Registry& registry,
                               std::string_view rel, const Json& value, bool text2query,
                               std::vector<NestedRelFilter>& nested, bool in_or) {
    return parse_filter_at(model, registry, rel, value, text2query, nested, in_or, 0);
}

// Judges a path by its head: for "address.zip" only `address` has to be declared, and the rest is
// not checked.
Status validate_pred_field(const Schema& model, std::string_view rel, std::string_view field,
                           bool text2query) {
    const std::string_view head = head_of(field);
    const auto* def = model.field(head);
    // Every document holds `_id`, declared or not: a condition may name it, as anywhere else.
    if (!def && field == "_id") return {};
    if (!def) return fail(pred(rel) + "引用了 schema 外字段 " + q(field));
    const bool dotted = field.find('.') != std::string_view::npos;
    // Array indexes mean different things on each backend, so they are refused in every profile.
    if (def->type == "array" && dotted) {
        return fail(field_msg(rel, field) +
                    "是数组字段索引路径（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）");
    }
    // Outside text2query, whole arrays, whole objects and object paths are all accepted.
    if (!text2query) return {};
    if (def->type == "array") {
        return command::forbid_t2q_shape(true, command::kT2qArrayFieldCondition,
                                         field_msg(rel, field) + "是数组字段（U1/D2）");
    }
    if (def->type == "object") {
        if (dotted) {
            return command::forbid_t2q_shape(true, command::kT2qObjectPathCondition,
                                             field_msg(rel, field) + "是对象点号路径（U3/D2）");
        }
        return command::forbid_t2q_shape(true, command::kT2qObjectFieldCondition,
                                         field_msg(rel, field) + "是对象字段（U2/D2）");
    }
    return {};
}

// Extends an existing `$and` instead of nesting it: {"$and": [x, y]} with z gives {"$and": [x, y,
// z]}. An `a` with other keys beside `$and` is wrapped whole, so none of them is lost.
Json merge_and(const Json& a, const Json& b) {
    Json items = Json::array();
    if (a.is_object() && a.size() == 1 && a.contains("$and") && a["$and"].is_array()) {
        items = a["$and"];
    } else {
        items.push_back(a);
    }
    items.push_back(b);
    return Json{{"$and", json_array(std::move(items))}};
}

}  // namespace quillet::pipeline::relation_filter
