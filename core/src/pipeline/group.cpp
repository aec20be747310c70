/*
 * Turns the `$group` parameter of a query into aggregation stages that group the model's rows.
 * `parse` checks the `by` keys and `agg` aliases against the schema and yields a GroupSpec, which
 * the other operations take as valid. `validate_read_permission` tests the caller's rights on what
 * the spec names; `build_stages` does not repeat that test and adds only row and owner conditions.
 * The stages run in a fixed order: relation joins, `$match`, `$group`, a fallback row for a
 * whole-table group, the having filter, sort and paging, and last the projection. After `$group` a
 * key's value lives under `_id`, so having, sort and projection all go through the same renaming.
 */
#include "pipeline/group.hpp"

#include <algorithm>

#include "command/guard.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/util.hpp"
#include "types.hpp"

namespace quillet::pipeline::group {

namespace {

using access::Access;
using schema::Schema;
using schema::registry::Registry;

// ---- Messages -----------------------------------------------------------------------------------

std::string q(std::string_view s) { return "\"" + std::string(s) + "\""; }

const char* const kNotObject = "$group 参数必须是对象 { by, agg }";
const char* const kNeedKeyOrAlias = "$group 至少需要 by 键或 agg 别名之一";
const char* const kHavingNotObject = "$having 必须是条件对象";

std::string by_key_is_relation(std::string_view key) {
    return "$group 的 by 键 " + q(key) + " 是关系名（分组键仅支持标量域，不支持关系字段）";
}
std::string by_key_many(std::string_view key, std::string_view rel) {
    return "$group 的 by 键 " + q(key) + " 走 many 关系 " + q(rel) +
           "（会扇出行数破坏聚合语义；仅支持 one 关系路径）";
}
std::string by_key_outside_rel(std::string_view key, std::string_view rel, std::string_view seg) {
    return "$group 的 by 键 " + q(key) + " 引用了关系 " + q(rel) + " 的 schema 外字段 " + q(seg);
}
std::string by_key_outside(std::string_view key, std::string_view head) {
    return "$group 的 by 键 " + q(key) + " 引用了 schema 外字段 " + q(head);
}
std::string by_key_array(std::string_view key) {
    return "$group 的 by 键 " + q(key) + " 是数组字段（分组键仅支持标量域）";
}
std::string by_key_object(std::string_view key) {
    return "$group 的 by 键 " + q(key) + " 是对象字段（须用点号路径指明子字段，如 \"" +
           std::string(key) + ".<子字段>\")";
}
std::string agg_ref(std::string_view alias, std::string_view op) {
    return "$group 的 agg " + q(alias) + "（" + std::string(op) + "）";
}

// ---- Shared pieces ------------------------------------------------------------------------------

bool is_logic_group(std::string_view key) { return key == "$and" || key == "$or" || key == "$nor"; }

// The whitelist and `acc_expr` go together: `acc_expr` treats whatever it does not test by name as
// `$max`, so an operator added here needs a branch there too.
bool is_accumulator(std::string_view op) {
    return op == "$count" || op == "$sum" || op == "$avg" || op == "$min" || op == "$max";
}

// A key without a dot is its own head, because `substr` with `npos` as the count takes the whole
// string.
std::string_view head_of(std::string_view key) { return key.substr(0, key.find('.')); }

// The target field a one-relation key names: the segment after the relation, up to the next ".".
std::string_view rel_segment(std::string_view key) {
    // For "author.address.city" this leaves "address.city" and the next line "address". Without a
    // dot, `npos + 1` wraps to 0 and the whole key would come back, so callers first make sure the
    // key is dotted.
    std::string_view rest = key.substr(key.find('.') + 1);
    return rest.substr(0, rest.find('.'));
}

// The relation a dotted key crosses, or nullptr for a plain or object-path key.
const schema::RelationDef* key_relation(const Schema& schema, std::string_view key) {
    // A bare relation name yields nullptr here as well; `parse_key` has already refused such a
    // key, so later steps may read nullptr as "a field of the root model".
    if (key.find('.') == std::string_view::npos) return nullptr;
    return schema.relation(head_of(key));
}

bool is_scalar_type(std::string_view type) { return type != "array" && type != "object"; }

// Where a group key's value sits in the rows after `$group`.
std::string key_path(const std::vector<std::string>& keys, const std::string& key) {
    // With one key `_id` is the value itself, with several it is an object: by ["status"] puts
    // status at "_id", while by ["status", "author.name"] puts the name at "_id.author.name".
    // `group_id` builds that shape, so the two must change together.
    return keys.size() == 1 ? std::string("_id") : "_id." + key;
}

std::vector<std::string> split_dots(std::string_view key) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = key.find('.', start);
        // On the last segment `dot` is `npos`; the count is then larger than what is left and
        // `substr` cuts it at the end. Empty segments are kept: "a..b" gives "a", "" and "b".
        out.emplace_back(key.substr(start, dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// ---- parse --------------------------------------------------------------------------------------

Status parse_key(const Schema& schema, const Registry& registry, const std::string& key) {
    if (schema.relation(key)) return fail(by_key_is_relation(key));
    if (const auto* rel = key_relation(schema, key)) {
        const std::string rel_name(head_of(key));
        // Unwinding a "many" relation would repeat the root row once per related document: a row
        // with three of them would count three times and add its amount three times to a sum.
        if (!rel->is_one()) return fail(by_key_many(key, rel_name));
        // An unregistered target counts as declaring no fields: the key is refused for its
        // segment rather than for the lookup.
        const Schema* target = registry.find(rel->target);
        const std::string_view seg = rel_segment(key);
        if (!target || !target->field(seg)) return fail(by_key_outside_rel(key, rel_name, seg));
        return {};
    }
    const std::string_view head = head_of(key);
    const auto* field = schema.field(head);
    if (!field) return fail(by_key_outside(key, head));
    if (field->type == "array") return fail(by_key_array(key));
    if (field->type == "object") {
        if (key.find('.') == std::string::npos) return fail(by_key_object(key));
        // A dotted key into an object field, such as "address.city", is accepted or refused by the
        // status this call returns for the registry.
        return command::forbid_t2q(registry, command::kT2qGroupByObjectPath);
    }
    return {};
}

Result<std::vector<std::string>> parse_by(const Schema& schema, const Registry& registry,
                                          const Json& group) {
    std::vector<std::string> by;
    auto it = group.find("by");
    // A missing or null `by` is the same as an empty array: no keys, hence one group over all
    // rows.
    if (it == group.end() || it->is_null()) return by;
    if (!it->is_array()) return fail("$group.by 必须是字段名数组（省略 / [] = 全表单组）");
    for (const Json& item : *it) {
        if (!item.is_string()) return fail("$group.by 的元素必须是字段名字符串");
        const auto& key = item.get_ref<const std::string&>();
        // The key is checked before the duplicate search, so a key that is both invalid and
        // repeated is reported as invalid.
        if (auto st = parse_key(schema, registry, key); !st) return std::unexpected(st.error());
        if (std::find(by.begin(), by.end(), key) != by.end()) {
            return fail("$group.by 存在重复键 " + q(key));
        }
        by.push_back(key);
    }
    return by;
}

Result<AggDef> parse_agg(const Schema& schema, const std::string& alias, const Json& defn) {
    if (!defn.is_object()) return fail("$group.agg " + q(alias) + " 的定义必须是对象");
    // The size test must come before `begin()` is read: an empty object has no first entry, and
    // with two operators just one of them would be used.
    if (defn.size() != 1) return fail("$group.agg " + q(alias) + " 必须恰有一个算子键");
    const std::string& op = defn.begin().key();
    const Json& value = defn.begin().value();
    if (!is_accumulator(op)) {
        return fail("$group.agg " + q(alias) + " 的算子 " + op +
                    " 不在白名单（$count/$sum/$avg/$min/$max）");
    }
    if (!value.is_string()) {
        return fail("$group.agg " + q(alias) + "（" + op + "）必须带标量字段名（$count 可用 \"*\"）");
    }
    const auto& field = value.get_ref<const std::string&>();
    // Only `$count` may take "*", kept as an AggDef without a field, which `acc_expr` reads as
    // "count the rows". With another operator "*" goes on to the field checks below like an
    // ordinary name.
    if (op == "$count" && field == "*") return AggDef{op, std::nullopt};
    if (schema.relation(field)) {
        return fail(agg_ref(alias, op) + "引用了关系 " + q(field) + "（仅支持标量字段）");
    }
    if (field.find('.') != std::string::npos) {
        return fail(agg_ref(alias, op) + "字段 " + q(field) + " 不可为点号路径（仅支持标量字段）");
    }
    const auto* def = schema.field(field);
    if (!def) return fail(agg_ref(alias, op) + "引用了 schema 外字段 " + q(field));
    if (!is_scalar_type(def->type)) {
        return fail(agg_ref(alias, op) + "字段 " + q(field) + " 必须是标量字段");
    }
    return AggDef{op, field};
}

Result<std::vector<std::pair<std::string, AggDef>>> parse_aggs(
    const Schema& schema, const Json& group, const std::vector<std::string>& by) {
    std::vector<std::pair<std::string, AggDef>> aggs;
    auto it = group.find("agg");
    if (it == group.end() || it->is_null()) return aggs;
    if (!it->is_object()) return fail("$group.agg 必须是对象 { 别名: { 算子: 字段 } }");
    for (const auto& [alias, defn] : sorted_items(*it)) {
        if (alias.empty()) return fail("$group.agg 的别名不能为空");
        // Having, sort and selection name keys and aliases in one flat namespace, and the
        // rewriting steps test for a key first. An alias equal to a key could therefore never be
        // addressed.
        if (std::find(by.begin(), by.end(), alias) != by.end()) {
            return fail("$group.agg 别名 " + q(alias) + " 与 by 键冲突");
        }
        // "_id" holds the group key after `$group`; an alias of that name would replace it and
        // silently merge every group into one.
        if (alias == "_id") return fail("$group.agg 别名 \"_id\" 是保留名（_id 承载分组键）");
        auto agg = parse_agg(schema, alias, defn);
        if (!agg) return std::unexpected(agg.error());
        aggs.emplace_back(alias, std::move(*agg));
    }
    return aggs;
}

// ---- having walk --------------------------------------------------------------------------------

Status walk(const GroupSpec& spec, const Json& value, std::size_t depth) {
    // Checks the names a having filter uses, not the tests on them: in {"total": {"$gt": 5}} it
    // looks at "total" and leaves the operand alone. A value that is not an object passes, so
    // callers that need an object test for it themselves.
    if (!value.is_object()) return {};
    if (depth >= kMaxDepth) return fail(types::too_deep_message());
    for (const auto& [key, item] : sorted_items(value)) {
        if (is_logic_group(key)) {
            if (!item.is_array()) return fail("$having 的 " + key + " 需要数组");
            for (const Json& element : item) {
                if (auto st = walk(spec, element, depth + 1); !st) return st;
            }
        } else if (key.starts_with('$')) {
            // At this level an operator other than the three logic groups is refused, because
            // something like `$expr` could read names that are neither key nor alias without this
            // walk seeing them.
            return fail("$having 不支持操作符 " + key +
                        "（仅可引用 by 键 / agg 别名，支持 $and/$or/$nor）");
        } else if (!spec.is_key(key) && !spec.is_alias(key)) {
            return fail("$having 引用了未声明的字段 " + q(key) + "（仅可引用 by 键 / agg 别名）");
        }
    }
    return {};
}

Json rewrite_having_at(const GroupSpec& spec, const Json& value, std::size_t depth) {
    // Past the depth bound the value is kept as written; callers validate the condition first,
    // which refuses such depth.
    if (!value.is_object() || depth >= kMaxDepth) return value;
    // Builds a copy in which key names become their paths after `$group`. With by ["status"],
    // {"status": "open", "n": {"$gt": 2}} becomes {"_id": "open", "n": {"$gt": 2}}; inside logic
    // groups each element is rewritten the same way.
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) {
        if (is_logic_group(key)) {
            Json arr = Json::array();
            if (item.is_array()) {
                for (const Json& element : item) {
                    arr.push_back(rewrite_having_at(spec, element, depth + 1));
                }
            }
            out[key] = std::move(arr);
        } else if (spec.is_key(key)) {
            out[key_path(spec.by, key)] = item;
        } else {
            // Aliases keep their names, since `$group` writes them at the top level of the row.
            out[key] = item;
        }
    }
    return out;
}

// ---- build_stages -------------------------------------------------------------------------------

Status check_selection(const GroupSpec& spec, const std::vector<std::string>& fields,
                       bool no_relations_selected) {
    if (!no_relations_selected) {
        return fail("$group 查询不支持关系字段（选择集仅可为 by 键 / agg 别名，无关系下钻）");
    }
    if (fields.empty()) return fail("$group 查询必须显式选择输出字段（by 键 / agg 别名）");
    for (const auto& f : fields) {
        if (!spec.is_key(f) && !spec.is_alias(f)) {
            return fail("选择集字段 " + q(f) + " 未在 $group 的 by 键 / agg 别名中声明");
        }
    }
    return {};
}

// Null pointers mean the parameter is absent. The general condition check runs before the walk
// over names, and both must pass before `rewrite_having`, which reports no errors of its own.
Status check_params(const GroupSpec& spec, const Json* having, const Json* sort) {
    if (having) {
        if (auto st = types::validate_condition(*having); !st) return st;
        if (!having->is_object()) return fail(kHavingNotObject);
        if (auto st = walk(spec, *having, 0); !st) return st;
    }
    if (sort) {
        if (auto st = types::validate_sort_object(*sort); !st) return st;
        for (const auto& [key, value] : sorted_items(*sort)) {
            if (!spec.is_key(key) && !spec.is_alias(key)) {
                return fail("$sort 键 " + q(key) + " 不在 $group 的 by 键 / agg 别名域内");
            }
        }
    }
    return {};
}

// Aliases that some stage reads: selected ones, those the having filter tests and those the
// sort orders by. Only these are computed.
NameSet needed_aliases(const GroupSpec& spec, const std::vector<std::string>& fields,
                       const Json* having, const Json* sort) {
    // An alias that only having or sort reads must still be computed. Selecting "status" and
    // sorting by "total" keeps "total" in `$group`, and the projection drops it at the end.
    NameSet needed;
    for (const auto& f : fields) {
        if (spec.is_alias(f)) needed.insert(f);
    }
    if (having) {
        util::collect_having_agg_refs(
            *having, [&](std::string_view k) { return spec.is_alias(k); }, needed);
    }
    if (sort) {
        for (const auto& [key, value] : sort->items()) {
            if (spec.is_alias(key)) needed.insert(key);
        }
    }
    return needed;
}

// Whether a key across relation `rel` names a target field the caller sees only on target rows
// it created: those rows alone are joined, the others group under a missing key.
bool keys_creator_only_field(const GroupSpec& spec, std::string_view rel, const Schema& target,
                             const Access& access) {
    for (const auto& key : spec.by) {
        if (key.find('.') == std::string::npos || head_of(key) != rel) continue;
        if (access.of(target).field_creator_only(rel_segment(key))) {
            return true;
        }
    }
    return false;
}

// A key or an aggregated field the caller sees only on the documents it created (a "creator"
// read entry and nothing stronger), or a key across a relation it sees only there, may only be
// grouped over those documents: the owner condition limits the grouped rows.
std::optional<Json> own_rows_only(const GroupSpec& spec, const Schema& schema,
                                  const Access& access) {
    // Without a caller context there is no owner to limit to, so the rows stay unrestricted.
    if (!access.ctx()) return std::nullopt;
    const auto& rights = access.of(schema);
    // One such key or field is enough to limit the whole group, because all aggregates share the
    // same rows: a creator-only "salary" in a sum also reduces a plain row count beside it. Every
    // declared aggregate is looked at, including those that `needed_aliases` leaves out.
    bool limited = false;
    for (const auto& key : spec.by) {
        limited = limited || (key_relation(schema, key) ? rights.relation_creator_only(head_of(key))
                                                        : rights.field_creator_only(key));
    }
    for (const auto& [alias, agg] : spec.aggs) {
        limited = limited || (agg.field && rights.field_creator_only(*agg.field));
    }
    if (!limited) return std::nullopt;
    return rights.owner_condition();
}

// One `$lookup` and `$unwind` per relation that a group key crosses, at its first such key.
Status append_relation_lookups(std::vector<Json>& stages, const GroupSpec& spec,
                               const Schema& schema, const Access& access) {
    NameSet done;
    for (const auto& key : spec.by) {
        const auto* rel = key_relation(schema, key);
        if (!rel) continue;
        const std::string name(head_of(key));
        // Keys "author.name" and "author.city" share one join; only the first of them adds the
        // stages.
        if (!done.insert(name).second) continue;
        auto target = access.get(rel->target);
        if (!target) return std::unexpected(target.error());
        const std::string var = lookup::let_var_name("g_", name);
        // A sub-pipeline cannot see the outer row's fields directly, so the local value travels in
        // through the `let` variable and is compared inside `$expr`.
        std::vector<Json> match{
            Json{{"$expr", {{"$eq", Json::array({"$" + rel->foreign_field, "$$" + var})}}}}};
        // Row conditions of the target go inside the join. A related document they exclude is
        // simply not joined, and the root row stays and groups under a missing key.
        lookup::push_row_conditions(match, access.of(**target));
        if (access.ctx() && keys_creator_only_field(spec, name, **target, access)) {
            match.push_back(access.of(**target).owner_condition());
        }
        Json m = match.size() == 1 ? std::move(match.front())
                                    : Json{{"$and", json_array(std::move(match))}};
        // The null guard keeps a row without the local field from joining every related row
        // that lacks the foreign field.
        Json let_value = Json{{"$ifNull", Json::array({"$" + rel->local_field, nullptr})}};
        stages.push_back(Json{{"$lookup",
                               {{"as", name},
                                {"from", (*target)->collection},
                                {"let", {{var, std::move(let_value)}}},
                                {"pipeline", Json::array({Json{{"$match", std::move(m)}}})}}}});
        // Replaces the joined array by its document, so that "$author.name" reads a single value.
        // Without `preserveNullAndEmptyArrays` rows with no joined document would vanish and
        // counts would fall short.
        stages.push_back(
            Json{{"$unwind", {{"path", "$" + name}, {"preserveNullAndEmptyArrays", true}}}});
    }
    return {};
}

// By ["status", "author.name"] gives {"status": "$status", "author": {"name": "$author.name"}}.
// The nesting is needed because MongoDB accepts no dots in the field names of such an object. With
// no keys, `_id` is null and all rows fall into one group.
Json group_id(const std::vector<std::string>& keys) {
    if (keys.empty()) return nullptr;
    if (keys.size() == 1) return "$" + keys.front();
    Json id = Json::object();
    for (const auto& key : keys) insert_nested(id, split_dots(key), "$" + key);
    return id;
}

}  // namespace

// ---- GroupSpec ----------------------------------------------------------------------------------

bool GroupSpec::is_key(std::string_view name) const {
    return std::find(by.begin(), by.end(), name) != by.end();
}

bool GroupSpec::is_alias(std::string_view name) const { return agg(name) != nullptr; }

// The pointer refers to an element of `aggs`, so it is valid only while the spec lives and `aggs`
// is not changed. Null means that no alias has this name.
const AggDef* GroupSpec::agg(std::string_view alias) const {
    for (const auto& [a, def] : aggs) {
        if (a == alias) return &def;
    }
    return nullptr;
}

// ---- Public operations --------------------------------------------------------------------------

Result<GroupSpec> parse(const Schema& schema, const Json& value, const Registry& registry) {
    if (!value.is_object()) return fail(kNotObject);
    if (value.empty()) return fail(kNeedKeyOrAlias);
    auto by = parse_by(schema, registry, value);
    if (!by) return std::unexpected(by.error());
    // Aliases are parsed after the keys because each one is tested for a clash with them.
    auto aggs = parse_aggs(schema, value, *by);
    if (!aggs) return std::unexpected(aggs.error());
    // Catches what the empty-object test above lets through, such as {"by": [], "agg": {}} or both
    // members null.
    if (by->empty() && aggs->empty()) return fail(kNeedKeyOrAlias);
    return GroupSpec{std::move(*by), std::move(*aggs)};
}

// A key across a relation needs the right on the relation, the root's right for the full key, the
// target's read right and the right on the target field. Having and sort need no test here, as
// they can name only keys and aliases, which are covered by this check. An `$count` of "*" names
// no field and asks for no field right.
Status validate_read_permission(const Access& access, const Schema& schema, const GroupSpec& spec) {
    if (!access.ctx()) return {};
    const auto& rights = access.of(schema);
    for (const auto& key : spec.by) {
        const auto* rel = key_relation(schema, key);
        if (rel) {
            if (auto st = rights.relation_right(head_of(key)); !st) return st;
        }
        if (!rights.reads(key)) return access::no_access();
        if (!rel) continue;
        auto target = access.of(rel->target);
        if (!target) return std::unexpected(target.error());
        if (auto st = (*target)->read_right(); !st) return st;
        if (!(*target)->reads(rel_segment(key))) return access::no_access();
    }
    for (const auto& [alias, agg] : spec.aggs) {
        if (agg.field && !rights.reads(*agg.field)) return access::no_access();
    }
    return {};
}

Status validate_having(const GroupSpec& spec, const Json& having) {
    if (!having.is_object()) return fail(kHavingNotObject);
    return walk(spec, having, 0);
}

// Unlike `validate_having`, this accepts a value that is not an object, because the walk finds no
// names in it.
Status validate_having_walk(const GroupSpec& spec, const Json& value) {
    return walk(spec, value, 0);
}

Result<std::vector<Json>> build_stages(const GroupSpec& spec,
                                       const std::vector<std::string>& fields,
                                       bool no_relations_selected, const Json* condition,
                                       const Json* having, const Json* sort, const Json* skip,
                                       const Json* limit, const Schema& schema,
                                       const Access& access) {
    // A parameter given as JSON null counts as absent, so the code below has to test only for a
    // null pointer.
    auto present = [](const Json* v) { return v && !v->is_null() ? v : nullptr; };
    condition = present(condition);
    having = present(having);
    sort = present(sort);
    skip = present(skip);
    limit = present(limit);

    if (auto st = check_selection(spec, fields, no_relations_selected); !st) {
        return std::unexpected(st.error());
    }
    if (auto st = check_params(spec, having, sort); !st) return std::unexpected(st.error());

    std::vector<Json> stages;
    // The joins must stand before `$group`, whose `_id` reads paths such as "$author.name" from
    // the joined documents.
    if (auto st = append_relation_lookups(stages, spec, schema, access); !st) {
        return std::unexpected(st.error());
    }
    if (condition) {
        if (auto st = types::validate_condition(*condition); !st) {
            return std::unexpected(st.error());
        }
    }
    // The two conditions are combined under `$and` rather than merged into one object, so a key in
    // the caller's condition cannot replace the same key in the owner condition.
    if (auto own = own_rows_only(spec, schema, access)) {
        stages.push_back(
            Json{{"$match", condition ? Json{{"$and", Json::array({*condition, std::move(*own)})}}
                                      : std::move(*own)}});
    } else if (condition) {
        stages.push_back(Json{{"$match", *condition}});
    }

    const NameSet needed = needed_aliases(spec, fields, having, sort);
    Json group = Json::object();
    group["_id"] = group_id(spec.by);
    for (const auto& [alias, agg] : spec.aggs) {
        if (needed.contains(alias)) group[alias] = acc_expr(agg);
    }
    stages.push_back(Json{{"$group", std::move(group)}});

    // A whole-table group over no rows still answers one row: counts 0, other aggregates null.
    if (spec.by.empty()) {
        Json row = Json{{"_id", nullptr}};
        for (const auto& [alias, agg] : spec.aggs) {
            if (!needed.contains(alias)) continue;
            row[alias] = agg.op == "$count" ? Json(0u) : Json(nullptr);
        }
        // `$facet` always emits one document, here with zero or one row in `__rows`. Over no rows
        // `$arrayElemAt` finds nothing and `$ifNull` picks the default row; otherwise the real row
        // becomes the root again.
        stages.push_back(Json{{"$facet", {{"__rows", Json::array()}}}});
        Json first = Json{{"$arrayElemAt", Json::array({"$__rows", 0u})}};
        stages.push_back(Json{
            {"$replaceRoot",
             {{"newRoot", {{"$ifNull", Json::array({std::move(first), std::move(row)})}}}}}});
    }

    // Having runs after the default row is in place and so tests that row too: over no rows, a
    // count filter of {"$gt": 0} removes it and the answer is empty.
    if (having) stages.push_back(Json{{"$match", rewrite_having(spec, *having)}});
    std::optional<Json> order;
    if (sort) order = rewrite_order(spec.by, *sort);
    util::append_order(stages, order ? &*order : nullptr, skip, limit);
    // The projection comes last because it drops `_id` and the unselected aliases, which the
    // having filter and the sort still read.
    stages.push_back(projection(spec, fields));
    return stages;
}

Json acc_expr(const AggDef& agg) {
    if (agg.op == "$count") {
        if (!agg.field) return Json{{"$sum", 1u}};
        // Counting a field counts the rows where it is neither null nor missing, as `$ifNull`
        // turns missing into null: of five rows with one null and one missing, three add 1 and the
        // count is 3.
        Json is_null = Json{
            {"$eq", Json::array({Json{{"$ifNull", Json::array({"$" + *agg.field, nullptr})}},
                                 nullptr})}};
        return Json{{"$sum", {{"$cond", Json::array({std::move(is_null), 0u, 1u})}}}};
    }
    const std::string ref = agg.field ? "$" + *agg.field : std::string("$");
    if (agg.op == "$sum" || agg.op == "$avg" || agg.op == "$min") return Json{{agg.op, ref}};
    return Json{{"$max", ref}};
}

void insert_nested(Json& object, const std::vector<std::string>& segments, Json value) {
    if (segments.empty() || !object.is_object()) return;
    Json* at = &object;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        Json& next = (*at)[segments[i]];
        // Missing levels are created on the way down. If a value that is not an object already
        // sits on the path, it is kept and the new value is dropped.
        if (next.is_null()) next = Json::object();
        if (!next.is_object()) return;
        at = &next;
    }
    (*at)[segments.back()] = std::move(value);
}

Json rewrite_having(const GroupSpec& spec, const Json& value) {
    return rewrite_having_at(spec, value, 0);
}

Json rewrite_order(const std::vector<std::string>& keys, const Json& sort) {
    if (!sort.is_object()) return sort;
    Json out = Json::object();
    // Entries are taken in the object's own order, not through `sorted_items`, since the order of
    // keys in `$sort` sets their precedence.
    for (const auto& [key, value] : sort.items()) {
        const bool is_key = std::find(keys.begin(), keys.end(), key) != keys.end();
        out[is_key ? key_path(keys, key) : key] = value;
    }
    return out;
}

Json projection(const GroupSpec& spec, const std::vector<std::string>& fields) {
    auto selected = [&](std::string_view name) {
        return std::find(fields.begin(), fields.end(), name) != fields.end();
    };
    Json p = Json::object();
    // MongoDB returns `_id` unless it is switched off, so it is excluded except when the query
    // groups by a field named "_id" and selects it.
    if (!selected("_id") || !spec.is_key("_id")) p["_id"] = 0u;
    for (const auto& key : spec.by) {
        if (!selected(key)) continue;
        if (spec.by.size() == 1) {
            // By ["status"] with "status" and "n" selected gives {"_id": 0, "status": "$_id", "n":
            // 1}. A single key named "_id" is already in place and is just kept.
            p[key] = key == "_id" ? Json(1u) : Json("$_id");
        } else {
            // A dotted output name makes `$project` build a nested result: "author.name" comes
            // back as {"author": {"name": ...}}.
            p[key] = "$_id." + key;
        }
    }
    for (const auto& [alias, agg] : spec.aggs) {
        if (selected(alias)) p[alias] = 1u;
    }
    return Json{{"$project", std::move(p)}};
}

}  // namespace quillet::pipeline::group
