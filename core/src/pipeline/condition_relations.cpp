#include "pipeline/condition_relations.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>

namespace quillet::pipeline::condition_relations {

namespace {

using schema::Schema;

// Where a relation's condition names a relation of the related model: `key` as the condition
// wrote it, `place` the operator it sits in (empty for a key of the condition itself) and
// `relation` the relation named.
struct RelationReference {
    std::string key;
    std::string place;
    std::string relation;
};

// The variables that hold the related document itself: "$$ROOT" and "$$CURRENT", and every
// variable an expression binds to a value built from the whole document (`$let` of "$$ROOT", a
// `$map` over ["$$ROOT"], ...). "$$d.book" then reads the key "book" of the document as much as
// "$$ROOT.book" does.
using Aliases = std::set<std::string, std::less<>>;

// Whether an expression uses the whole document: "$$ROOT" or an alias of it, anywhere outside a
// `$literal`. A path below it ("$$ROOT.sub") is a part of the document, not the document.
bool uses_document(const Json& value, const Aliases& aliases, std::size_t depth) {
    if (depth >= kMaxDepth) return false;
    if (value.is_string()) {
        std::string_view s = value.get_ref<const std::string&>();
        return s.starts_with("$$") && aliases.contains(s.substr(2));
    }
    if (value.is_array()) {
        for (const Json& item : value) {
            if (uses_document(item, aliases, depth + 1)) return true;
        }
        return false;
    }
    if (!value.is_object()) return false;
    for (const auto& [key, item] : value.items()) {
        if (key != "$literal" && uses_document(item, aliases, depth + 1)) return true;
    }
    return false;
}

// The field a `$getField` reads of the document itself: its operand as a name, or the `field`
// of its object form when the input is the document (absent, or built from the whole document).
std::optional<std::string> get_field_name(const Json& operand, const Aliases& aliases,
                                          std::size_t depth) {
    const auto literal = [](const Json& v) -> std::optional<std::string> {
        if (v.is_string()) return v.get<std::string>();
        if (v.is_object() && v.size() == 1 && v.contains("$literal") && v["$literal"].is_string()) {
            return v["$literal"].get<std::string>();
        }
        return std::nullopt;
    };
    if (!operand.is_object() || operand.contains("$literal")) return literal(operand);
    auto field = operand.find("field");
    if (field == operand.end()) return std::nullopt;
    auto input = operand.find("input");
    if (input != operand.end() && !uses_document(*input, aliases, depth)) return std::nullopt;
    return literal(*field);
}

// The text of a variable name an operator binds (`as`), or `fallback` when it gives none.
std::string bound_name(const Json& operand, const char* key, const char* fallback) {
    auto it = operand.find(key);
    return it != operand.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// `aliases` with `name` bound to a value that is (or is not) built from the whole document.
Aliases rebind(Aliases aliases, const std::string& name, bool document) {
    if (document) {
        aliases.insert(name);
    } else {
        aliases.erase(name);
    }
    return aliases;
}

std::optional<RelationReference> expr_reference(const Schema& target, const Json& value,
                                                const Aliases& aliases, std::size_t depth);

// The members of an operator's object operand, each walked with the variables in scope for it.
std::optional<RelationReference> members_reference(
    const Schema& target, const Json& operand, std::size_t depth,
    const std::function<const Aliases&(const std::string&)>& scope) {
    for (const auto& [member, item] : sorted_items(operand)) {
        if (auto found = expr_reference(target, item, scope(member), depth + 1)) return found;
    }
    return std::nullopt;
}

bool binds_variables(std::string_view op, const Json& operand) {
    return operand.is_object() &&
           (op == "$let" || op == "$map" || op == "$filter" || op == "$reduce");
}

// An operator that binds variables (`binds_variables`): its body sees the variables it binds,
// which hold the document when what they are bound to is built from it.
std::optional<RelationReference> binding_reference(const Schema& target, std::string_view op,
                                                   const Json& operand, const Aliases& aliases,
                                                   std::size_t depth) {
    const auto from = [&](const char* member) {
        auto it = operand.find(member);
        return it != operand.end() && uses_document(*it, aliases, depth);
    };
    if (op == "$let") {
        Aliases inner = aliases;
        if (auto vars = operand.find("vars"); vars != operand.end() && vars->is_object()) {
            for (const auto& [name, bound] : vars->items()) {
                inner = rebind(std::move(inner), name, uses_document(bound, aliases, depth));
            }
        }
        return members_reference(target, operand, depth,
                                 [&](const std::string& member) -> const Aliases& {
                                     return member == "in" ? inner : aliases;
                                 });
    }
    if (op == "$map" || op == "$filter") {
        const Aliases inner = rebind(aliases, bound_name(operand, "as", "this"), from("input"));
        const char* body = op == "$map" ? "in" : "cond";
        return members_reference(target, operand, depth,
                                 [&](const std::string& member) -> const Aliases& {
                                     return member == body ? inner : aliases;
                                 });
    }
    // `$reduce`: the accumulated value may come from the body as much as from the initial value.
    const bool document = from("input") || from("initialValue") || from("in");
    const Aliases inner = rebind(rebind(aliases, "this", document), "value", document);
    return members_reference(target, operand, depth,
                             [&](const std::string& member) -> const Aliases& {
                                 return member == "in" ? inner : aliases;
                             });
}

// Field paths of an aggregation expression: "$path" and "$$ROOT.path" (or a path below any
// variable holding the document) read the related document itself, as does `$getField` on it;
// other variables hold other values.
std::optional<RelationReference> expr_reference(const Schema& target, const Json& value,
                                                const Aliases& aliases, std::size_t depth) {
    if (depth >= kMaxDepth) return std::nullopt;
    if (value.is_string()) {
        std::string_view s = value.get_ref<const std::string&>();
        std::string_view path;
        if (s.starts_with("$$")) {
            const auto dot = s.find('.');
            if (dot != std::string_view::npos && aliases.contains(s.substr(2, dot - 2))) {
                path = s.substr(dot + 1);
            }
        } else if (s.starts_with('$')) {
            path = s.substr(1);
        }
        if (path.empty() || !target.names_relation(path)) return std::nullopt;
        return RelationReference{std::string(s), "$expr",
                                 std::string(path.substr(0, path.find('.')))};
    }
    if (value.is_array()) {
        for (const Json& item : value) {
            if (auto found = expr_reference(target, item, aliases, depth + 1)) return found;
        }
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    for (const auto& [key, item] : sorted_items(value)) {
        if (key == "$literal") continue;
        if (key == "$getField") {
            if (auto name = get_field_name(item, aliases, depth);
                name && target.names_relation(*name)) {
                return RelationReference{*name, "$expr 的 $getField",
                                         name->substr(0, name->find('.'))};
            }
        }
        if (binds_variables(key, item)) {
            if (auto found = binding_reference(target, key, item, aliases, depth + 1)) return found;
            continue;
        }
        if (auto found = expr_reference(target, item, aliases, depth + 1)) return found;
    }
    return std::nullopt;
}

// The member names a document schema tests: `required`, the keys of `properties` and
// `dependencies` (and the names a dependency requires), through `allOf`, `anyOf`, `oneOf`, `not`
// and dependency schemas. The schemas under `properties` describe nested fields, not members.
std::optional<RelationReference> json_schema_reference(const Schema& target, const Json& value,
                                                       std::size_t depth) {
    if (!value.is_object() || depth >= kMaxDepth) return std::nullopt;
    const auto named = [&](const std::string& name,
                           const char* member) -> std::optional<RelationReference> {
        if (!target.names_relation(name)) return std::nullopt;
        return RelationReference{name, std::string("$jsonSchema 的 ") + member,
                                 name.substr(0, name.find('.'))};
    };
    for (const auto& [key, item] : sorted_items(value)) {
        if (key == "required" && item.is_array()) {
            for (const Json& name : item) {
                if (!name.is_string()) continue;
                if (auto found = named(name.get<std::string>(), "required")) return found;
            }
        } else if ((key == "properties" || key == "dependencies") && item.is_object()) {
            for (const auto& [name, sub] : sorted_items(item)) {
                if (auto found = named(name, key == "properties" ? "properties" : "dependencies")) {
                    return found;
                }
                if (key != "dependencies") continue;
                if (sub.is_array()) {
                    for (const Json& needed : sub) {
                        if (!needed.is_string()) continue;
                        if (auto found = named(needed.get<std::string>(), "dependencies")) {
                            return found;
                        }
                    }
                } else if (auto found = json_schema_reference(target, sub, depth + 1)) {
                    return found;
                }
            }
        } else if ((key == "allOf" || key == "anyOf" || key == "oneOf") && item.is_array()) {
            for (const Json& sub : item) {
                if (auto found = json_schema_reference(target, sub, depth + 1)) return found;
            }
        } else if (key == "not") {
            if (auto found = json_schema_reference(target, item, depth + 1)) return found;
        }
    }
    return std::nullopt;
}

// The first place in a relation's condition that names a relation of the related model: a key
// (whole, or as the head of a dotted path), a field path of `$expr` or a member of `$jsonSchema`,
// looking through logic groups and "$not". The sub-pipeline's `$match` would test it as a stored
// key, which no related document holds: an equality that matches nothing, a test of a missing
// member, or an operator the server does not know.
std::optional<RelationReference> relation_reference(const Schema& target, const Json& condition,
                                                    std::size_t depth) {
    if (!condition.is_object() || depth >= kMaxDepth) return std::nullopt;
    for (const auto& [key, value] : sorted_items(condition)) {
        if (key == "$and" || key == "$or" || key == "$nor") {
            if (!value.is_array()) continue;
            for (const Json& item : value) {
                if (auto found = relation_reference(target, item, depth + 1)) return found;
            }
        } else if (key == "$not") {
            if (auto found = relation_reference(target, value, depth + 1)) return found;
        } else if (key == "$expr") {
            if (auto found = expr_reference(target, value, Aliases{"ROOT", "CURRENT"}, depth + 1)) {
                return found;
            }
        } else if (key == "$jsonSchema") {
            if (auto found = json_schema_reference(target, value, depth + 1)) return found;
        } else if (target.names_relation(key)) {
            return RelationReference{key, "", key.substr(0, key.find('.'))};
        }
    }
    return std::nullopt;
}

std::string relation_condition_predicate_message(std::string_view relation,
                                                 const RelationReference& found,
                                                 std::string_view target) {
    const std::string named = found.place.empty()
                                  ? "的 condition 键 \"" + found.key + "\" 引用了模型 \"" +
                                        std::string(target) + "\" 的关系"
                                  : "的 condition 在 " + found.place + " 中以 \"" + found.key +
                                        "\" 引用了模型 \"" + std::string(target) + "\" 的关系 \"" +
                                        found.relation + "\"";
    return "关系 \"" + std::string(relation) + "\" " + named +
           "：关系的 condition 只比较关联文档自身的字段，不支持关系聚合谓词或跨关系路径"
           "（拒绝静默按存储键比较）；请把关系谓词写在根查询的 condition 中";
}

}  // namespace

Status ensure_own_fields(std::string_view relation, const Schema& target, const Json& condition) {
    if (auto found = relation_reference(target, condition, 0)) {
        return fail(relation_condition_predicate_message(relation, *found, target.name));
    }
    return {};
}

}  // namespace quillet::pipeline::condition_relations
