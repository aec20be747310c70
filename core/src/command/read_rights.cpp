#include "command/read_rights.hpp"

#include <string>
#include <string_view>

#include "permission/fields.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/projection.hpp"
#include "types.hpp"

namespace quillet::command::query {

namespace {

using access::Access;
using access::Rows;
using schema::Schema;
constexpr const char* kTextRefused =
    "ERR_PERMISSION:条件不支持 $text（全文索引可能覆盖调用方不可读的字段）";

std::string stage_refused(std::string_view stage) {
    return "ERR_PERMISSION:$pipeline 直通不支持阶段 " + std::string(stage) +
           "（受限调用方仅可使用 $match/$sort/$skip/$limit/$count 与纯字段名的包含式 $project）";
}

std::string expr_refused(std::string_view what) {
    return "ERR_PERMISSION:条件的 $expr 不支持 " + std::string(what) +
           "（受限调用方的表达式只能以 \"$字段\" 引用可读字段）";
}

std::string computed_name_message(std::string_view model, std::string_view column) {
    return "条件/排序键 \"" + std::string(column) + "\" 是模型 \"" + std::string(model) +
           "\" 的计算列：计算列在读取之后才求值，不能用于条件或排序"
           "（请改用其所依据的字段或关系谓词）";
}

bool is_logic_group(std::string_view key) { return key == "$and" || key == "$or" || key == "$nor"; }

// A declared field is judged by its rules; a path that crosses a relation needs the relation,
// the target model and the target's field. A computed column gets its value after the documents
// are read (or, for an aggregate, after the page), so no condition or sort can test it: refused
// for every caller rather than matching nothing. Any other name (`_id`, `createdBy`, a key no
// schema declares) passes unless the caller reads the model through a field set, which must then
// list it; `_id` always passes. `rows`: the documents of `schema` the path is tested on; those
// of a related model are the ones its lookup reads.
Status check_path(const Access& access, const Schema& schema, std::string_view path,
                  std::size_t depth, Rows rows = Rows::Shown) {
    if (depth >= kMaxDepth) return fail(types::too_deep_message());
    const std::string_view head = permission::path_root(path);
    const auto* rel = schema.field(head) ? nullptr : schema.relation(head);
    if (!rel && !schema.field(head) && schema.compute(head)) {
        return fail(computed_name_message(schema.name, head));
    }
    if (rel) {
        if (auto st = access.of(schema).relation_right(head); !st) return st;
    }
    if (!access.of(schema).reads(head, rows)) return access::no_access();
    const std::size_t dot = path.find('.');
    if (!rel || dot == std::string_view::npos) return {};
    const Schema* target = access.find(rel->target);
    // An unregistered target is reported by the builder with its own message.
    if (!target) return {};
    if (auto st = access.of(*target).read_right(); !st) return st;
    return check_path(access, *target, path.substr(dot + 1), depth + 1);
}

// Whether nothing in a document of the model is hidden from the caller, so that an expression
// may read the document whole.
bool reads_every_field(const Access& access, const Schema& schema, Rows rows = Rows::Shown) {
    return access.of(schema).reads_every_field(rows);
}

// A variable an expression of a limited caller may read. A relation lookup binds the owning
// document's local field (`rel_<field>`): that variable holds the field's value and is judged as
// the field, on the owning model. A nested lookup sees the variables of the lookups around it, the
// innermost binding of a name winning. A variable an expression binds itself (`$let`, `$map`,
// `$filter`, `$reduce`) holds what its value, checked where it is bound, holds.
struct Variable {
    std::string name;
    const Schema* owner = nullptr;  // none: bound by the expression itself
    std::string field;
};
// Where a condition is judged: the variables the lookups around it bind, and the documents of its
// model its tests run on.
struct Scope {
    std::vector<Variable> vars;
    Rows rows = Rows::Shown;
};

// System variables that hold no document data: the clock and the `$redact` and `$$REMOVE` markers.
bool holds_no_document_data(std::string_view name) {
    return name == "NOW" || name == "CLUSTER_TIME" || name == "REMOVE" || name == "DESCEND" ||
           name == "PRUNE" || name == "KEEP";
}

// A planner variable: its field of the owning document, readable on every document the caller
// reads (a field it sees on its own documents only is hidden on the rest).
Status check_bound_field(const Access& access, const Variable& var, std::string_view rest,
                         std::size_t depth) {
    const std::string path = var.field + std::string(rest);
    if (auto st = check_path(access, *var.owner, path, depth); !st) return st;
    const auto& owner = access.of(*var.owner);
    if (owner.field_creator_only(path) && !owner.rows_own()) return access::no_access();
    return {};
}

Status check_variable(const Access& access, const Schema& schema, std::string_view ref,
                      const Scope& scope, std::size_t depth) {
    for (std::string_view root : {"$$ROOT", "$$CURRENT"}) {
        if (ref == root) {
            if (reads_every_field(access, schema, scope.rows)) return {};
            return fail(expr_refused(root));
        }
        if (ref.starts_with(root) && ref.substr(root.size()).starts_with('.')) {
            return check_path(access, schema, ref.substr(root.size() + 1), depth, scope.rows);
        }
    }
    // The host's own expressions read what they like.
    if (!access.limited()) return {};
    const std::string_view body = ref.substr(2);
    const std::size_t dot = body.find('.');
    const std::string_view name = body.substr(0, dot);
    const std::string_view rest = dot == std::string_view::npos ? "" : body.substr(dot);
    for (auto it = scope.vars.rbegin(); it != scope.vars.rend(); ++it) {
        if (it->name != name) continue;
        if (!it->owner) return {};
        return check_bound_field(access, *it, rest, depth);
    }
    if (holds_no_document_data(name)) return {};
    // Unbound here, the name may stand for any value the database holds for it.
    return fail(expr_refused("$$" + std::string(name)));
}

Status check_expr(const Access& access, const Schema& schema, const Json& value, const Scope& scope,
                  std::size_t depth);

// `$let`, `$map`, `$filter` and `$reduce`: their inputs are read where the operator stands, the
// expression they bind for (`in`, `cond`) with the names they bind.
Status check_binding(const Access& access, const Schema& schema, std::string_view op,
                     const Json& args, const Scope& scope, std::size_t depth) {
    Scope inner = scope;
    const auto bind = [&](std::string name) {
        inner.vars.push_back(Variable{std::move(name), nullptr, {}});
    };
    std::string_view bound_key = "in";
    if (op == "$let") {
        if (auto vars = args.find("vars"); vars != args.end() && vars->is_object()) {
            for (const auto& [name, item] : sorted_items(*vars)) bind(name);
        }
    } else if (op == "$reduce") {
        bind("this");
        bind("value");
    } else {
        if (op == "$filter") bound_key = "cond";
        const auto as = args.find("as");
        if (as == args.end()) {
            bind("this");
        } else if (as->is_string()) {
            bind(as->get<std::string>());
        }
    }
    for (const auto& [key, item] : sorted_items(args)) {
        // `as` names a variable; it is not read.
        if (key == "as" && op != "$let" && op != "$reduce" && item.is_string()) continue;
        if (op == "$let" && key == "vars" && item.is_object()) {
            for (const auto& [name, bound] : sorted_items(item)) {
                if (auto st = check_expr(access, schema, bound, scope, depth + 1); !st) {
                    return st;
                }
            }
            continue;
        }
        const Scope& at = key == bound_key ? inner : scope;
        if (auto st = check_expr(access, schema, item, at, depth + 1); !st) return st;
    }
    return {};
}

bool binds_variables(std::string_view op) {
    return op == "$let" || op == "$map" || op == "$filter" || op == "$reduce";
}

// Field references of an aggregation expression: "$field.path", "$$ROOT.field",
// "$$CURRENT.field" and the variables in scope. The whole document and field names given as data
// would reach fields no reference names, so they are refused.
Status check_expr(const Access& access, const Schema& schema, const Json& value, const Scope& scope,
                  std::size_t depth) {
    if (depth >= kMaxDepth) return fail(types::too_deep_message());
    if (value.is_string()) {
        std::string_view s = value.get_ref<const std::string&>();
        if (!s.starts_with('$')) return {};
        if (!s.starts_with("$$")) return check_path(access, schema, s.substr(1), depth, scope.rows);
        return check_variable(access, schema, s, scope, depth);
    }
    if (value.is_array()) {
        for (const Json& item : value) {
            if (auto st = check_expr(access, schema, item, scope, depth + 1); !st) {
                return st;
            }
        }
        return {};
    }
    if (!value.is_object()) return {};
    for (const auto& [key, item] : sorted_items(value)) {
        if (key == "$literal") continue;
        if ((key == "$getField" || key == "$setField" || key == "$unsetField") &&
            !reads_every_field(access, schema, scope.rows)) {
            return fail(expr_refused(key));
        }
        if (binds_variables(key) && item.is_object()) {
            if (auto st = check_binding(access, schema, key, item, scope, depth + 1); !st) {
                return st;
            }
            continue;
        }
        if (auto st = check_expr(access, schema, item, scope, depth + 1); !st) return st;
    }
    return {};
}

// A document schema names fields through `properties` and `required`; pattern-matched and
// dependent members would test fields by a name nobody checks, so a limited caller is refused
// them.
Status check_json_schema(const Access& access, const Schema& schema, const Json& value,
                         std::size_t depth, Rows rows) {
    if (!value.is_object()) return {};
    if (depth >= kMaxDepth) return fail(types::too_deep_message());
    for (const auto& [key, item] : sorted_items(value)) {
        if (key == "properties" && item.is_object()) {
            for (const auto& [name, sub] : sorted_items(item)) {
                if (auto st = check_path(access, schema, name, depth, rows); !st) return st;
            }
        } else if (key == "required" && item.is_array()) {
            for (const Json& name : item) {
                if (!name.is_string()) continue;
                if (auto st =
                        check_path(access, schema, name.get_ref<const std::string&>(), depth, rows);
                    !st) {
                    return st;
                }
            }
        } else if (((key == "patternProperties" || key == "dependencies" ||
                     (key == "additionalProperties" && !item.is_boolean())) &&
                    access.limited()) ||
                   ((key == "minProperties" || key == "maxProperties" || key == "enum" ||
                     (key == "additionalProperties" && item == false)) &&
                    !reads_every_field(access, schema, rows))) {
            // Counting a document's members, closing it to other members or comparing it whole
            // tests the fields the caller may not read as well.
            return fail("ERR_PERMISSION:条件的 $jsonSchema 不支持 " + key +
                        "（受限调用方只能按名称引用可读字段）");
        } else if ((key == "allOf" || key == "anyOf" || key == "oneOf") && item.is_array()) {
            for (const Json& sub : item) {
                if (auto st = check_json_schema(access, schema, sub, depth + 1, rows); !st) {
                    return st;
                }
            }
        } else if (key == "not") {
            if (auto st = check_json_schema(access, schema, item, depth + 1, rows); !st) {
                return st;
            }
        }
    }
    return {};
}

// How a condition's key that names a relation (and no field) is read: as a relation predicate the
// predicate planner judges, or, in a stage the planner passes on as written, as the key the
// stored documents hold under that name, which the relation's rules guard all the same.
enum class RelationKeys : unsigned char { Predicate, Stored };

Status check_condition_at(const Access& access, const Schema& schema, const Json& condition,
                          const Scope& scope, std::size_t depth,
                          RelationKeys relation_keys = RelationKeys::Predicate) {
    if (!condition.is_object()) return {};
    if (depth >= kMaxDepth) return fail(types::too_deep_message());
    for (const auto& [key, value] : sorted_items(condition)) {
        Status st;
        if (is_logic_group(key)) {
            if (!value.is_array()) continue;
            for (const Json& item : value) {
                st = check_condition_at(access, schema, item, scope, depth + 1, relation_keys);
                if (!st) return st;
            }
        } else if (key == "$not") {
            st = check_condition_at(access, schema, value, scope, depth + 1, relation_keys);
        } else if (key == "$expr") {
            st = check_expr(access, schema, value, scope, depth + 1);
        } else if (key == "$jsonSchema") {
            st = check_json_schema(access, schema, value, depth + 1, scope.rows);
        } else if (key == "$text") {
            // The text index may cover fields the caller may not read.
            if (!reads_every_field(access, schema, scope.rows)) return fail(kTextRefused);
            continue;
        } else if (key.starts_with('$')) {
            continue;
        } else if (relation_keys == RelationKeys::Predicate && schema.relation(key) &&
                   !schema.field(key)) {
            // A relation predicate: the predicate planner judges the relation, its filter and
            // its aggregates on the target. A field of the same name is what a `$match` the
            // predicate planner never sees (pass-through, relation selections) tests. What the
            // model's read right denies on the documents tested is judged here: the planner
            // knows only the rows a read shows.
            const auto& rights = access.of(schema);
            if (rights.reads(key) && !rights.reads(key, scope.rows)) return access::no_access();
            continue;
        } else {
            st = check_path(access, schema, key, depth, scope.rows);
        }
        if (!st) return st;
    }
    return {};
}

// `scope`: the variables the lookups around these relations bind.
Status check_relations(const pipeline::ast::Relations& relations, const Json& params,
                       const Schema& schema, const Access& access, const Scope& scope,
                       std::size_t depth) {
    if (depth >= kMaxDepth) return fail(types::too_deep_message());
    for (const auto& [name, rel] : relations) {
        const auto* def = schema.relation(name);
        if (!def) continue;
        const Schema* target = access.find(def->target);
        if (!target) continue;
        // The relation's lookup binds its local field of `schema`, the owning model, and reads the
        // related rows the caller's reads show.
        Scope inner = scope;
        inner.vars.push_back(
            Variable{pipeline::lookup::rel_let_var(def->local_field), &schema, def->local_field});
        inner.rows = Rows::Shown;
        if (const Json* c = pipeline::ast::param_value(rel.params, "condition", params)) {
            if (auto st = check_condition_at(access, *target, *c, inner, 0); !st) return st;
        }
        if (const Json* s = pipeline::ast::param_value(rel.params, "sort", params)) {
            if (auto st = check_sort_names(access, *target, *s); !st) return st;
        }
        if (auto st = check_relations(rel.relations, params, *target, access, inner, depth + 1);
            !st) {
            return st;
        }
    }
    return {};
}

bool is_plain_name(std::string_view name) { return !name.empty() && !name.starts_with('$'); }

// {name: 1 | true, …}, with `_id` also excludable.
bool is_inclusion_projection(const Json& value) {
    if (!value.is_object() || value.empty()) return false;
    for (const auto& [key, item] : value.items()) {
        if (!is_plain_name(key)) return false;
        const bool on = (item.is_boolean() && item.get<bool>()) ||
                        (item.is_number() && item.get<double>() != 0.0);
        const bool off = (item.is_boolean() && !item.get<bool>()) ||
                         (item.is_number() && item.get<double>() == 0.0);
        if (!on && !(key == "_id" && off)) return false;
    }
    return true;
}

// Readable on every document: a field the caller sees only on documents it created is left out
// of a pass-through's output, whose rows no per-document step trims.
bool shown_field(const Access& access, const Schema& schema, std::string_view name) {
    return access.of(schema).reach(name) == access::Reach::All;
}

// ---- "creator" fields in conditions and sorts ---------------------------------------------------

std::string creator_sort_refused(std::string_view key) {
    return "ERR_PERMISSION:排序键 \"" + std::string(key) +
           "\" 仅在本人创建的文档上可读，无法逐文档判定其顺序（请改用其他排序键）";
}

// Whether the caller reads what a path names only on its own documents of those `rows` names: on
// the rows its reads show, a declared field by its rules; on any stored document, any member but
// `_id` of a model it reads only on its own documents too.
bool creator_only(const Access& access, const Schema& schema, std::string_view path, Rows rows) {
    const auto& rights = access.of(schema);
    return rows == Rows::Shown ? rights.field_creator_only(path) : rights.creator_only(path, rows);
}

// The same for a key as the stored documents hold it, where a relation's name is no predicate
// (an expression's path, a document schema's member, a pass-through `$match`): a relation read
// through "creator" guards the key of its name as a field would.
bool stored_creator_only(const Access& access, const Schema& schema, std::string_view path,
                         Rows rows) {
    return access.of(schema).creator_only(path, rows);
}

bool expr_names_creator_only(const Access& access, const Schema& schema, const Json& value,
                             Rows rows, std::size_t depth) {
    if (depth >= kMaxDepth) return false;
    if (value.is_string()) {
        std::string_view s = value.get_ref<const std::string&>();
        if (!s.starts_with('$')) return false;
        if (!s.starts_with("$$")) return stored_creator_only(access, schema, s.substr(1), rows);
        for (std::string_view root : {"$$ROOT.", "$$CURRENT."}) {
            if (s.starts_with(root)) {
                return stored_creator_only(access, schema, s.substr(root.size()), rows);
            }
        }
        return false;
    }
    if (value.is_array() || value.is_object()) {
        for (const auto& item : value) {
            if (expr_names_creator_only(access, schema, item, rows, depth + 1)) return true;
        }
    }
    return false;
}

bool json_schema_names_creator_only(const Access& access, const Schema& schema, const Json& value,
                                    Rows rows, std::size_t depth) {
    if (!value.is_object() || depth >= kMaxDepth) return false;
    const auto names = [&](std::string_view name) {
        return stored_creator_only(access, schema, name, rows);
    };
    for (const auto& [key, item] : value.items()) {
        if (key == "properties" && item.is_object()) {
            for (const auto& [name, sub] : item.items()) {
                if (names(name)) return true;
            }
        } else if (key == "required" && item.is_array()) {
            for (const Json& name : item) {
                if (name.is_string() && names(name.get_ref<const std::string&>())) return true;
            }
        } else if ((key == "allOf" || key == "anyOf" || key == "oneOf") && item.is_array()) {
            for (const Json& sub : item) {
                if (json_schema_names_creator_only(access, schema, sub, rows, depth + 1)) {
                    return true;
                }
            }
        } else if (key == "not" &&
                   json_schema_names_creator_only(access, schema, item, rows, depth + 1)) {
            return true;
        }
    }
    return false;
}

// Whether one entry of a condition object tests a creator-only member itself (logic groups and
// `$not` are walked instead).
bool entry_names_creator_only(const Access& access, const Schema& schema, const std::string& key,
                              const Json& value, RelationKeys relation_keys, Rows rows) {
    if (key == "$expr") return expr_names_creator_only(access, schema, value, rows, 0);
    if (key == "$jsonSchema") {
        return json_schema_names_creator_only(access, schema, value, rows, 0);
    }
    if (key.starts_with('$')) return false;
    if (relation_keys == RelationKeys::Stored) {
        return stored_creator_only(access, schema, key, rows);
    }
    if (schema.relation(key) && !schema.field(key)) {
        // A relation predicate: the predicate planner confines one over a relation read through
        // "creator" itself; one over a model the caller reads only on its own documents tests
        // others' related rows unless it is confined here.
        return rows == Rows::Any && !access.of(schema).relation_creator_only(key) &&
               stored_creator_only(access, schema, key, rows);
    }
    return creator_only(access, schema, key, rows);
}

// The condition with every entry that tests a creator-only field joined to `owner`. An object is
// the conjunction of its entries, so such an entry leaves it for an `$and` beside the rest; under
// a negation the joined entry is false on other callers' documents whatever their values, so no
// combination reveals them. Sets `changed` when anything moved.
// `rows`: the documents of `schema` the condition is tested on.
Json own_entries(const Access& access, const Schema& schema, const Json& condition,
                 const Json& owner, bool& changed, std::size_t depth, Rows rows,
                 RelationKeys relation_keys = RelationKeys::Predicate) {
    if (!condition.is_object() || depth >= kMaxDepth) return condition;
    Json rest = Json::object();
    Json joined = Json::array();
    for (const auto& [key, value] : sorted_items(condition)) {
        if (is_logic_group(key) && value.is_array()) {
            Json items = Json::array();
            for (const Json& item : value) {
                items.push_back(own_entries(access, schema, item, owner, changed, depth + 1, rows,
                                            relation_keys));
            }
            rest[key] = std::move(items);
        } else if (key == "$not" && value.is_object()) {
            rest[key] =
                own_entries(access, schema, value, owner, changed, depth + 1, rows, relation_keys);
        } else if (entry_names_creator_only(access, schema, key, value, relation_keys, rows)) {
            joined.push_back(Json{{key, value}});
        } else {
            rest[key] = value;
        }
    }
    if (joined.empty()) return rest;
    changed = true;
    joined.push_back(owner);
    Json both = Json{{"$and", std::move(joined)}};
    if (rest.empty()) return both;
    return Json{{"$and", Json::array({std::move(rest), std::move(both)})}};
}

// Every row the caller reads of the model is its own: the owner condition applies to it.
bool rows_are_own(const Access& access, const Schema& schema) {
    return access.of(schema).rows_own();
}

// The documents of the model a read tests its condition and sort on.
Rows read_rows(const Access& access, const Schema& schema) {
    return rows_are_own(access, schema) ? Rows::Own : Rows::Shown;
}

// Whether a sort path reaches a value the caller sees on its own documents only, among the
// documents `rows` names: a creator-only member, or a path through a creator-only relation (the
// related rows being those the caller's reads show).
bool sort_path_creator_only(const Access& access, const Schema& schema, std::string_view path,
                            Rows rows, std::size_t depth) {
    if (depth >= kMaxDepth || rows == Rows::Own) return false;
    const std::string_view head = permission::path_root(path);
    const auto* relation = schema.field(head) ? nullptr : schema.relation(head);
    if (creator_only(access, schema, path, rows)) return true;
    if (!relation) return false;
    if (access.of(schema).relation_creator_only(head)) return true;
    const std::size_t dot = path.find('.');
    const Schema* target = access.find(relation->target);
    if (dot == std::string_view::npos || !target) return false;
    return sort_path_creator_only(access, *target, path.substr(dot + 1), read_rows(access, *target),
                                  depth + 1);
}

// `rows`: the documents the sort orders.
Status refuse_creator_sort(const Access& access, const Schema& schema, const Json& sort,
                           Rows rows) {
    if (!sort.is_object()) return {};
    for (const auto& [key, value] : sorted_items(sort)) {
        if (sort_path_creator_only(access, schema, key, rows, 0)) {
            return fail(creator_sort_refused(key));
        }
    }
    return {};
}

// Puts `value` under a fresh synthetic entry and points the parameter `key` at it.
void set_synthetic(pipeline::ast::Params& ast_params, const std::string& key, Json& params,
                   std::size_t& counter, Json value) {
    const std::string name = "__core_creator_" + std::to_string(counter++) + "__";
    ast_params[key] = "@" + name;
    params[name] = std::move(value);
}

Status own_condition_param(pipeline::ast::Params& ast_params, Json& params, const Schema& schema,
                           const Access& access, std::size_t& counter) {
    if (rows_are_own(access, schema)) return {};
    // A group query sorts its groups, whose rows are limited by the group planner itself.
    const bool grouped = pipeline::ast::param_value(ast_params, "group", params) != nullptr;
    if (const Json* s = pipeline::ast::param_value(ast_params, "sort", params); s && !grouped) {
        if (auto st = refuse_creator_sort(access, schema, *s, read_rows(access, schema)); !st) {
            return st;
        }
    }
    const Json* c = pipeline::ast::param_value(ast_params, "condition", params);
    // Only a member of this model read through "creator" moves into the owner condition.
    if (!c || !access.of(schema).judges_by_creator()) return {};
    bool changed = false;
    Json owned = own_entries(access, schema, *c, access.of(schema).owner_condition(), changed, 0,
                             Rows::Shown);
    if (changed) set_synthetic(ast_params, "condition", params, counter, std::move(owned));
    return {};
}

Status own_relations(pipeline::ast::Relations& relations, Json& params, const Schema& schema,
                     const Access& access, std::size_t& counter, std::size_t depth) {
    if (depth >= kMaxDepth) return fail(types::too_deep_message());
    for (auto& [name, rel] : relations) {
        const auto* def = schema.relation(name);
        if (!def) continue;
        const Schema* target = access.find(def->target);
        if (!target) continue;
        if (auto st = own_condition_param(rel.params, params, *target, access, counter); !st) {
            return st;
        }
        if (auto st = own_relations(rel.relations, params, *target, access, counter, depth + 1);
            !st) {
            return st;
        }
    }
    return {};
}

// `rows`: the documents the condition is tested on.
Json own_condition_on(const Access& access, const Schema& schema, const Json& condition,
                      Rows rows) {
    const auto& rights = access.of(schema);
    if (!access.limited() || rows == Rows::Own || !rights.judges_by_creator(rows)) return condition;
    bool changed = false;
    Json owned = own_entries(access, schema, condition, rights.owner_condition(), changed, 0, rows);
    // Unchanged, the caller's condition keeps its own order of entries.
    return changed ? owned : condition;
}

}  // namespace

Status own_rows_for_creator_fields(pipeline::ast::Ast& ast, Json& params, const Schema& schema,
                                   const Access& access) {
    if (!access.limited()) return {};
    std::size_t counter = 0;
    if (auto st = own_condition_param(ast.params, params, schema, access, counter); !st) {
        return st;
    }
    const Json* p = pipeline::ast::param_value(ast.params, "pipeline", params);
    if (p && p->is_array() && !rows_are_own(access, schema)) {
        const Json owner = access.of(schema).owner_condition();
        bool changed = false;
        Json stages = Json::array();
        for (const Json& stage : *p) {
            if (stage.is_object() && stage.size() == 1 && stage.contains("$match")) {
                stages.push_back(
                    Json{{"$match", own_entries(access, schema, stage.at("$match"), owner, changed,
                                                0, Rows::Shown, RelationKeys::Stored)}});
                continue;
            }
            if (stage.is_object() && stage.contains("$sort")) {
                if (auto st = refuse_creator_sort(access, schema, stage.at("$sort"),
                                                  read_rows(access, schema));
                    !st) {
                    return st;
                }
            }
            stages.push_back(stage);
        }
        if (changed) set_synthetic(ast.params, "pipeline", params, counter, std::move(stages));
    }
    return own_relations(ast.relations, params, schema, access, counter, 0);
}

Json own_condition(const Access& access, const Schema& schema, const Json& condition) {
    return own_condition_on(access, schema, condition, read_rows(access, schema));
}

Json own_write_condition(const Access& access, const Schema& schema, const Json& condition,
                         access::WriteAction action) {
    return own_condition_on(access, schema, condition, access.of(schema).tested_rows(action));
}

Status check_condition_names(const Access& access, const Schema& schema, const Json& condition) {
    return check_condition_at(access, schema, condition, Scope{}, 0);
}

Status check_write_condition_names(const Access& access, const Schema& schema,
                                   const Json& condition, access::WriteAction action) {
    return check_condition_at(access, schema, condition,
                              Scope{{}, access.of(schema).tested_rows(action)}, 0);
}

Status check_sort_names(const Access& access, const Schema& schema, const Json& sort) {
    if (auto st = types::validate_sort_object(sort); !st) return st;
    if (!sort.is_object()) return {};
    for (const auto& [key, value] : sorted_items(sort)) {
        if (auto st = check_path(access, schema, key, 0); !st) return st;
    }
    return {};
}

Status check_write_sort(const Access& access, const Schema& schema, const Json& sort) {
    if (auto st = types::validate_sort_object(sort); !st) return st;
    const bool judged = access.limited() && sort.is_object() && !sort.empty();
    const auto& rights = access.of(schema);
    // A read is refused before its sort is looked at; a write may be granted without it.
    if (judged) {
        if (auto st = rights.read_right(); !st) return st;
    }
    if (auto st = check_sort_names(access, schema, sort); !st) return st;
    if (!judged) return {};
    return refuse_creator_sort(access, schema, sort,
                               rights.reached_rows(access::WriteAction::Update));
}

Status check_caller_names(const pipeline::ast::Ast& ast, const Json& params, const Schema& schema,
                          const Access& access) {
    if (const Json* c = pipeline::ast::param_value(ast.params, "condition", params)) {
        if (auto st = check_condition_names(access, schema, *c); !st) return st;
    }
    // A group query sorts by its keys and aliases, which the group planner checks itself; an
    // alias may bear the name of a field without reading it.
    const bool grouped = pipeline::ast::param_value(ast.params, "group", params) != nullptr;
    if (const Json* s = pipeline::ast::param_value(ast.params, "sort", params); s && !grouped) {
        if (auto st = check_sort_names(access, schema, *s); !st) return st;
    }
    // The host's own stages may compute what they test; a limited caller's may not.
    if (const Json* p = pipeline::ast::param_value(ast.params, "pipeline", params);
        p && p->is_array() && access.limited()) {
        for (const Json& stage : *p) {
            if (!stage.is_object()) continue;
            if (auto m = stage.find("$match"); m != stage.end()) {
                if (auto st = check_condition_at(access, schema, *m, Scope{}, 0,
                                                 RelationKeys::Stored);
                    !st) {
                    return st;
                }
            }
            if (auto s = stage.find("$sort"); s != stage.end()) {
                // A stage has no "no sort": null is no object either.
                if (!s->is_object()) return fail(types::sort_not_object_message(*s));
                if (auto st = check_sort_names(access, schema, *s); !st) return st;
            }
        }
    }
    return check_relations(ast.relations, params, schema, access, Scope{}, 0);
}

Status check_passthrough_stages(const std::vector<Json>& stages) {
    for (const Json& stage : stages) {
        if (!stage.is_object() || stage.size() != 1) {
            return fail(stage_refused(stage.is_object() && !stage.empty() ? "（多键阶段）"
                                                                           : "（非阶段对象）"));
        }
        const std::string& key = stage.begin().key();
        if (key == "$match" || key == "$sort" || key == "$skip" || key == "$limit" ||
            key == "$count") {
            // Refused here, not by the server once the plan runs.
            if (auto st = types::validate_stage_value(key, stage.begin().value()); !st) return st;
            continue;
        }
        if (key == "$project" && is_inclusion_projection(stage.begin().value())) continue;
        return fail(stage_refused(key));
    }
    return {};
}

std::optional<Json> passthrough_projection(const pipeline::ast::Ast& ast,
                                           const std::vector<Json>& stages, const Schema& schema,
                                           const Access& access) {
    if (!access.limited()) {
        // The host's own stages may count, group, project or add keys: a projection of the
        // selected fields after them would cut what they produce, so only stages that leave the
        // documents' keys as stored keep one. A selection naming no declared field asks for
        // nothing to cut.
        const auto keeps_keys = [](const Json& stage) {
            if (!stage.is_object() || stage.size() != 1) return false;
            const std::string& key = stage.begin().key();
            if (key == "$unwind") {
                const Json& spec = stage.begin().value();
                return !spec.is_object() || !spec.contains("includeArrayIndex");
            }
            return key == "$match" || key == "$sort" || key == "$skip" || key == "$limit" ||
                   key == "$sample" || key == "$unset" || key == "$redact";
        };
        for (const Json& stage : stages) {
            if (!keeps_keys(stage)) return std::nullopt;
        }
        auto selected = pipeline::projection::build_pipeline_projection(ast, schema);
        if (!selected || selected->size() < 2) return std::nullopt;
        return selected;
    }
    for (const Json& stage : stages) {
        if (stage.is_object() && stage.contains("$count")) return std::nullopt;
    }
    Json out = Json::object();
    out["_id"] = 1u;
    if (auto selected = pipeline::projection::build_pipeline_projection(ast, schema)) {
        for (const auto& [name, on] : selected->items()) {
            if (name != "_id" && shown_field(access, schema, name)) out[name] = 1u;
        }
        return out;
    }
    for (const auto& [name, def] : schema.fields) {
        if (shown_field(access, schema, name)) out[name] = 1u;
    }
    return out;
}

}  // namespace quillet::command::query
