/*
 * Converts query trees to and from JSON and looks up the parameter values they refer to. Writing
 * and reading both recurse through the relations, each relation converting its own nested ones.
 * Reading is lenient about malformed members but stops with an error at a wrong container type or
 * too much depth, and that error is handed up unchanged through every level. Parameter lookup
 * works in steps: raw text to name, name to member, member to a value that is not null.
 */
#include "pipeline/ast.hpp"

#include "pipeline/util.hpp"

namespace quillet::pipeline::ast {

namespace {

std::string too_deep_message() {
    return "Ast 嵌套超过 " + std::to_string(kMaxDepth) + " 层：拒绝处理过深的查询结构";
}

Json params_to_value(const Params& params) {
    Json out = util::object_with_room(params.size());
    for (const auto& [name, raw] : params) out[name] = raw;
    return out;
}

Json fields_to_value(const std::vector<std::string>& fields) {
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(fields.size());
    for (const auto& f : fields) items.emplace_back(f);
    return out;
}

Params params_from_value(const Json& v) {
    Params out;
    if (!v.is_object()) return out;
    for (const auto& [name, raw] : v.items()) {
        // A parameter is kept as raw text, so a number or object here has no valid form and its
        // entry is dropped.
        if (raw.is_string()) out.emplace(name, raw.get<std::string>());
    }
    return out;
}

std::vector<std::string> fields_from_value(const Json& v) {
    std::vector<std::string> out;
    if (!v.is_array()) return out;
    out.reserve(v.size());
    // A placeholder is pushed rather than skipping the item, so the list keeps its length and
    // positions: ["a", 5, "b"] reads as "a", "", "b".
    for (const Json& item : v) out.push_back(item.is_string() ? item.get<std::string>() : "");
    return out;
}

const Json& member_or_null(const Json& obj, const char* key) {
    // The shared null lets a reference be returned for an absent key; the readers above turn it
    // into an empty list or map, just as they do an explicit null.
    static const Json null_value;
    auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

// `depth` counts the containers above `v` (0 for the top object), as value conversion does, so
// whatever conversion lets through is read whole and nothing deeper is walked.
Result<RelAst> rel_from_value(const Json& v, std::size_t depth);

Result<Relations> relations_from_value(const Json& v, std::size_t depth) {
    Relations out;
    if (!v.is_object()) return out;
    for (const auto& [name, rel] : v.items()) {
        // Each relation level costs two containers, the "relations" object and the relation
        // itself. From Ast::from_value the object is at depth 1, its relations at 2, their own
        // "relations" at 3 and the next relations at 4.
        auto r = rel_from_value(rel, depth + 1);
        if (!r) return fail(std::move(r.error()));
        out.emplace_back(name, std::move(*r));
    }
    return out;
}

Result<RelAst> rel_from_value(const Json& v, std::size_t depth) {
    if (!v.is_object()) return fail("RelAst 必须是对象");
    // Tested before the nested relations are visited, so the recursion is bounded by kMaxDepth
    // whatever the input.
    if (depth >= kMaxDepth) return fail(too_deep_message());
    RelAst out;
    auto rels = relations_from_value(member_or_null(v, "relations"), depth + 1);
    if (!rels) return fail(std::move(rels.error()));
    out.relations = std::move(*rels);
    out.fields = fields_from_value(member_or_null(v, "fields"));
    out.params = params_from_value(member_or_null(v, "params"));
    return out;
}

}  // namespace

Json relations_to_value(const Relations& relations) {
    Json out = util::object_with_room(relations.size());
    // Assignment through the name overwrites an earlier entry, which is how the last of two equal
    // names wins.
    for (const auto& [name, rel] : relations) out[name] = rel.to_value();
    return out;
}

Json RelAst::to_value() const {
    Json out = util::object_with_room(3);
    auto& members = out.get_ref<Json::object_t&>();
    members.emplace("fields", fields_to_value(fields));
    members.emplace("params", params_to_value(params));
    members.emplace("relations", relations_to_value(relations));
    return out;
}

Result<RelAst> RelAst::from_value(const Json& v) { return rel_from_value(v, 0); }

// Built member by member (an initializer list makes each pair an array first): every plan and
// every build_pipeline result carries this value.
Json Ast::to_value() const {
    Json out = util::object_with_room(4);
    auto& members = out.get_ref<Json::object_t&>();
    members.emplace("fields", fields_to_value(fields));
    members.emplace("model", model);
    members.emplace("params", params_to_value(params));
    members.emplace("relations", relations_to_value(relations));
    return out;
}

Result<Ast> Ast::from_value(const Json& v) {
    if (!v.is_object()) return fail("Ast 必须是对象");
    Ast out;
    const Json& model = member_or_null(v, "model");
    if (model.is_string()) out.model = model.get<std::string>();
    out.fields = fields_from_value(member_or_null(v, "fields"));
    out.params = params_from_value(member_or_null(v, "params"));
    auto rels = relations_from_value(member_or_null(v, "relations"), 1);
    if (!rels) return fail(std::move(rels.error()));
    out.relations = std::move(*rels);
    return out;
}

std::optional<std::string_view> param_ref_name(std::string_view raw) {
    if (raw.empty()) return std::nullopt;
    // A byte from 0x80 up belongs to a multi-byte UTF-8 character; cutting one byte off would
    // leave a broken sequence as the name.
    if (static_cast<unsigned char>(raw.front()) >= 0x80) return std::string_view();
    // The view points into `raw` and must not outlive it. A lone "$" gives the empty name.
    return raw.substr(1);
}

const Json* resolve_param(std::string_view raw, const Json& values) {
    auto name = param_ref_name(raw);
    if (!name || !values.is_object()) return nullptr;
    auto it = values.find(*name);
    return it == values.end() ? nullptr : &*it;
}

// With params {"limit": "$n"} and values {"n": 20}, key "limit" gives a pointer to the 20 inside
// `values`, valid only while `values` is unchanged.
const Json* param_value(const Params& params, std::string_view key, const Json& values) {
    auto it = params.find(key);
    if (it == params.end()) return nullptr;
    const Json* v = resolve_param(it->second, values);
    return v && !v->is_null() ? v : nullptr;
}

}  // namespace quillet::pipeline::ast
