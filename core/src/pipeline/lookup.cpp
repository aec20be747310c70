#include "pipeline/lookup.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "pipeline/build.hpp"
#include "pipeline/condition_relations.hpp"
#include "pipeline/projection.hpp"
#include "pipeline/util.hpp"
#include "types.hpp"

namespace quillet::pipeline::lookup {

namespace {

using schema::RelationDef;
using schema::Schema;
using schema::registry::Registry;
using util::pair_array;
using util::single_member;

bool is_var_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string depth_message(bool text2query, std::size_t depth, std::size_t paging_depth) {
    const std::string counters = "（深度 " + std::to_string(depth) + " ≥ " +
                                 std::to_string(text2query ? kMaxNestingT2q : kMaxNestingStandard) +
                                 " / 分页深度 " + std::to_string(paging_depth) + " ≥ " +
                                 std::to_string(kMaxPagingDepth) + "）";
    if (text2query) return "ERR_TEXT2QUERY:text2query 档关系嵌套超限" + counters;
    return "关系嵌套超限" + counters + "——拒绝静默降级";
}

// A sort with a dotted key ("author.name") may sort by a field that a nested lookup writes, so
// its paging must wait until the nested lookups have run.
bool defers_paging(const Json& sort) {
    if (!sort.is_object()) return false;
    for (const auto& [key, value] : sort.items()) {
        if (key.find('.') != std::string::npos) return true;
    }
    return false;
}

// P of the relation's `$project`: "_id", the selected fields the target declares and the caller
// reads, the nested relation names, the dependencies of selected synchronous computed columns
// (what the caller reads of them), the fields an outer sort orders by (`sort_paths`, which
// post-processing cuts from the answer again), and the creator stamp where the caller's rights on
// the related documents depend on it. What the caller may not read is never fetched.
Json relation_projection(const ast::RelAst& rel, const access::ModelAccess& rights,
                         const std::vector<std::string>& sort_paths) {
    const Schema& target = rights.schema();
    // Room for what is selected, the creator stamp included.
    Json p = util::object_with_room(rel.fields.size() + rel.relations.size() + 2);
    p["_id"] = 1;
    for (const auto& f : rel.fields) {
        if (target.declares_selectable(f) && rights.reads(f)) p[f] = 1;
    }
    for (const auto& [name, nested] : rel.relations) p[name] = 1;
    for (const auto& f : rel.fields) {
        const auto* compute = target.compute(f);
        if (!compute || !compute->fn || !rights.reads(f)) continue;
        for (const auto& dep : compute->depends) {
            if (!p.contains(dep) && rights.reads(dep)) p[dep] = 1;
        }
    }
    for (const auto& path : sort_paths) {
        if (!p.contains(path) && target.field(path.substr(0, path.find('.'))) &&
            rights.reads(path)) {
            p[path] = 1;
        }
    }
    projection::drop_covered_children(p);
    projection::gate_own_only(p, rights);
    if (rights.judges_by_creator()) p["createdBy"] = 1;
    return p;
}

bool selects(const ast::Relations& relations, std::string_view name) {
    return std::any_of(relations.begin(), relations.end(),
                       [&](const auto& entry) { return entry.first == name; });
}

// The part of `path` below `relation` when the path runs through it.
std::optional<std::string> path_below(std::string_view path, std::string_view relation) {
    const std::size_t dot = path.find('.');
    if (dot == std::string_view::npos || path.substr(0, dot) != relation) return std::nullopt;
    return std::string(path.substr(dot + 1));
}

// The keys among `keys` whose path runs through `relation` of `schema`, their paths taken below
// it. A declared field of the relation's name is what the documents hold: no key runs through it.
OuterSortKeys keys_through(const OuterSortKeys& keys, const Schema& schema,
                           std::string_view relation) {
    OuterSortKeys out;
    if (schema.field(relation)) return out;
    for (const auto& k : keys) {
        if (auto below = path_below(k.path, relation)) {
            out.push_back(OuterSortKey{k.key, std::move(*below)});
        }
    }
    return out;
}

std::string unselected_sort_relation_message(std::string_view key, std::string_view relation,
                                             std::string_view schema) {
    return "排序键 \"" + std::string(key) + "\" 引用的关系 \"" + std::string(relation) +
           "\"（模型 \"" + std::string(schema) +
           "\"）未被选择：请在同一层选择该关系后再按其字段排序（未选择的关系不做关联，拒绝静默按缺"
           "失字段排序）";
}

}  // namespace

std::string let_var_name(std::string_view prefix, std::string_view field) {
    std::string out(prefix);
    out.reserve(prefix.size() + field.size());
    for (unsigned char c : field) {
        if (is_var_char(c)) {
            out.push_back(static_cast<char>(c));
        } else if ((c & 0xC0) != 0x80) {
            // One "_" per character: the continuation bytes of a multi-byte character add none.
            out.push_back('_');
        }
    }
    return out;
}

std::string rel_let_var(std::string_view local_field) { return let_var_name("rel_", local_field); }

Json rel_let_expr(std::string_view local_field, bool is_array) {
    std::string ref = "$" + std::string(local_field);
    if (is_array) {
        Json test = single_member("$isArray", ref);
        Json operands = pair_array(std::move(test), std::move(ref));
        operands.push_back(Json::array());
        return single_member("$cond", std::move(operands));
    }
    return single_member("$ifNull", pair_array(std::move(ref), nullptr));
}

Json rel_match_expr(std::string_view foreign_field, std::string_view let_var, bool is_array) {
    Json operands = pair_array("$" + std::string(foreign_field), "$$" + std::string(let_var));
    return single_member("$expr", single_member(is_array ? "$in" : "$eq", std::move(operands)));
}

bool is_array_local_field(const Schema& schema, std::string_view name) {
    const auto* field = schema.field(name);
    return field && field->type == "array";
}

void push_row_conditions(std::vector<Json>& conditions, const access::ModelAccess& target) {
    // The owner condition always precedes the RBAC row condition.
    if (target.rows_own()) conditions.push_back(target.owner_condition());
    if (const auto& row = target.row_condition("read")) conditions.push_back(*row);
}

std::string undefined_relation_message(std::string_view relation, std::string_view schema) {
    return "关系 \"" + std::string(relation) + "\" 未在 schema \"" + std::string(schema) +
           "\" 中定义";
}

OuterSortKeys sort_keys_into(const Schema& schema, const Json* sort, std::string_view relation) {
    // Each key of the sort is its own path: as keys_through, without a list of them all first.
    OuterSortKeys keys;
    if (!sort || !sort->is_object() || schema.field(relation)) return keys;
    for (const auto& [key, value] : sort->items()) {
        if (auto below = path_below(key, relation)) {
            keys.push_back(OuterSortKey{key, std::move(*below)});
        }
    }
    return keys;
}

Status check_sort_relations(const Schema& schema, const Json& sort, const ast::Relations& selected,
                            const NameSet& served_elsewhere) {
    if (!sort.is_object()) return {};
    for (const auto& [key, value] : sorted_items(sort)) {
        const std::string head = key.substr(0, key.find('.'));
        if (schema.field(head) || !schema.relation(head) || served_elsewhere.contains(head)) {
            continue;
        }
        if (!selects(selected, head)) {
            return fail(unselected_sort_relation_message(key, head, schema.name));
        }
    }
    return {};
}

Json unwind_stage(std::string_view name) {
    Json spec = single_member("path", "$" + std::string(name));
    spec["preserveNullAndEmptyArrays"] = true;
    return single_member("$unwind", std::move(spec));
}

Result<Json> build_lookup(std::string_view name, const ast::RelAst& selected, const Json& params,
                          const RelationDef& def, const Schema& target, const Schema& owner,
                          std::size_t depth, std::size_t paging_depth, const access::Access& access,
                          const OuterSortKeys& outer_sort) {
    // An object field's sub-selection is a dotted path of the target's documents, as at the root.
    std::optional<ast::RelAst> flat;
    for (const auto& [nested_name, nested] : selected.relations) {
        if (!flat && target.field(nested_name)) flat = selected;
    }
    if (flat) build::flatten_object_fields_impl(flat->fields, flat->relations, target);
    const ast::RelAst& rel = flat ? *flat : selected;
    const Registry& registry = access.registry();
    const bool text2query = registry.profile.is_text2query();
    const std::string var = rel_let_var(def.local_field);

    const Json* condition = ast::param_value(rel.params, "condition", params);
    const Json* sort = ast::param_value(rel.params, "sort", params);
    const Json* skip = ast::param_value(rel.params, "skip", params);
    const std::optional<Json> limit =
        util::clamp_t2q_limit(registry, ast::param_value(rel.params, "limit", params));
    const Json* limit_ptr = limit ? &*limit : nullptr;

    // Only skip and limit count as paging; a sort alone does not.
    const bool has_paging = skip != nullptr || (limit_ptr && !limit_ptr->is_null());

    // Before any other check, so a relation beyond the limit is refused whatever it carries.
    const std::size_t max_depth = text2query ? kMaxNestingT2q : kMaxNestingStandard;
    if (depth >= max_depth || (has_paging && paging_depth >= kMaxPagingDepth)) {
        return fail(depth_message(text2query, depth, paging_depth));
    }

    // The array question is asked of the model that declares the relation.
    const bool is_array = is_array_local_field(owner, def.local_field);

    std::vector<Json> match{rel_match_expr(def.foreign_field, var, is_array)};
    if (condition) {
        if (auto st = types::validate_condition(*condition); !st) return fail(st.error());
        if (auto st = types::validate_condition_shape(target, *condition, text2query); !st) {
            return fail(st.error());
        }
        if (auto st = condition_relations::ensure_own_fields(name, target, *condition); !st) {
            return fail(st.error());
        }
        match.push_back(*condition);
    }
    push_row_conditions(match, access.of(target));

    std::vector<Json> sub;
    sub.push_back(single_member("$match", match.size() == 1
                                              ? std::move(match.front())
                                              : single_member("$and", json_array(std::move(match)))));

    bool deferred = false;
    if (sort) {
        if (auto st = types::validate_sort_shape(target, *sort, text2query); !st) {
            return fail(st.error());
        }
        if (auto st = check_sort_relations(target, *sort, rel.relations); !st) {
            return fail(st.error());
        }
        deferred = defers_paging(*sort);
    }
    // An outer key orders by a field of these documents, fetched here, or runs on through a
    // nested relation, whose lookup must then be there to write what it orders by.
    std::vector<std::string> sort_paths;
    for (const auto& k : outer_sort) {
        const std::string head = k.path.substr(0, k.path.find('.'));
        if (target.field(head) || !target.relation(head)) {
            sort_paths.push_back(k.path);
        } else if (!selects(rel.relations, head)) {
            return fail(unselected_sort_relation_message(k.key, head, target.name));
        }
    }
    if (!deferred) util::append_order(sub, sort, skip, limit_ptr);

    const std::size_t nested_paging_depth = paging_depth + (has_paging ? 1 : 0);
    for (const auto& [nested_name, nested] : rel.relations) {
        const auto* nested_def = target.relation(nested_name);
        if (!nested_def) return fail(undefined_relation_message(nested_name, target.name));
        auto nested_target = access.get(nested_def->target);
        if (!nested_target) return fail(std::move(nested_target.error()));
        // The sorts of both levels around the nested relation: the outer ones and this one's own.
        OuterSortKeys nested_sort = keys_through(outer_sort, target, nested_name);
        const OuterSortKeys own = sort_keys_into(target, sort, nested_name);
        nested_sort.insert(nested_sort.end(), own.begin(), own.end());
        auto stage = build_lookup(nested_name, nested, params, *nested_def, **nested_target, target,
                                  depth + 1, nested_paging_depth, access, nested_sort);
        if (!stage) return stage;
        sub.push_back(std::move(*stage));
        if (nested_def->is_one()) sub.push_back(unwind_stage(nested_name));
    }

    if (deferred) util::append_order(sub, sort, skip, limit_ptr);

    // A relation that selects nothing at all is read whole: that is how asynchronous columns
    // that depend on a relation whole have it added (per-document processing trims it after).
    // For a caller from whom something in these documents is hidden, whole is every declared
    // field it reads, fetched as a selection of them would be.
    const access::ModelAccess& related = access.of(target);
    if (!rel.fields.empty() || !rel.relations.empty()) {
        sub.push_back(single_member("$project", relation_projection(rel, related, sort_paths)));
    } else if (!related.reads_every_field()) {
        ast::RelAst whole;
        for (const auto& [field, field_def] : target.fields) whole.fields.push_back(field);
        sub.push_back(single_member("$project", relation_projection(whole, related, sort_paths)));
    }

    Json body = util::object_with_room(4);
    body["from"] = target.collection;
    body["let"] = single_member(var, rel_let_expr(def.local_field, is_array));
    body["pipeline"] = json_array(std::move(sub));
    body["as"] = std::string(name);
    return single_member("$lookup", std::move(body));
}

}  // namespace quillet::pipeline::lookup
