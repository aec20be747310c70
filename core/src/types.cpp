#include "types.hpp"

#include "command/guard.hpp"
#include "schema/definition.hpp"

namespace quillet::types {

bool is_truthy(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return v.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return v.get<double>() != 0.0;
        case Json::value_t::string:
            return !v.get_ref<const std::string&>().empty();
        default:
            return true;
    }
}

// ---- Shared checks of conditions, pipelines and sorts -------------------------------------------
//
// Every check visits object keys in ascending byte order, whatever order the caller wrote them
// in, so the first failing key in that order decides the message. `depth` counts the containers
// entered so far; a value nesting deeper than kMaxDepth is refused instead of being walked.

std::string too_deep_message() {
    return "条件嵌套超过 " + std::to_string(kMaxDepth) + " 层：拒绝处理过深的条件（请简化条件结构）";
}

std::string not_operand_message(const Json& operand) {
    const char* kind = operand.is_null()      ? "null"
                       : operand.is_boolean() ? "布尔值"
                       : operand.is_number()  ? "数字"
                       : operand.is_string()  ? "字符串"
                                              : "数组";
    return std::string(
               "$not 的操作数必须是条件对象（如 {\"$gt\": 1} 或 {\"$regex\": \"…\"}），收到") +
           kind + "：MongoDB 拒绝执行该条件，拒绝按其他含义处理";
}

std::string nul_key_message(std::string_view key) {
    return "条件的键 " + compact(Json(std::string(key))) +
           " 含 NUL 字符：MongoDB 不接受含 NUL 的字段名，拒绝处理该条件";
}

namespace {

using schema::definition::Schema;

bool holds_nul(const std::string& key) { return key.find('\0') != std::string::npos; }

bool is_logical_group(const std::string& key) {
    return key == "$or" || key == "$and" || key == "$nor";
}

bool is_server_code(const std::string& key) {
    return key == "$where" || key == "$function" || key == "$accumulator";
}

// How a value is read: a condition object (the root, the items of a logic group, the object under
// a top-level "$not"), the operators of a field, or an aggregation expression (inside "$expr", and
// stages other than "$match"). Among a field's operators "$not" takes a condition object; as an
// expression operator it takes any operand, and a top-level one is the relation planner's.
enum class Reading { Condition, Operators, Expression };

Reading reading_below(Reading at, const std::string& key) {
    if (at == Reading::Expression || key == "$expr") return Reading::Expression;
    if (at == Reading::Condition && (is_logical_group(key) || key == "$not")) {
        return Reading::Condition;
    }
    return Reading::Operators;
}

Status check_condition(const Json& v, std::size_t depth, Reading at) {
    if (!v.is_array() && !v.is_object()) return {};
    if (depth >= kMaxDepth) return fail(too_deep_message());
    if (v.is_array()) {
        for (const Json& item : v) {
            if (auto st = check_condition(item, depth + 1, at); !st) return st;
        }
        return {};
    }
    for (const auto& [key, value] : sorted_items(v)) {
        // MongoDB refuses such a name; a SQL statement would carry the NUL into its text.
        if (holds_nul(key)) return fail(nul_key_message(key));
        if (is_logical_group(key) && value.is_array() && value.empty()) {
            return fail(key + " 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）");
        }
        if (is_server_code(key)) {
            return fail("条件包含被拒绝的操作符 " + key +
                        "（服务端执行类，命中拒绝名单）：请改用结构化条件");
        }
        // The document store refuses any other operand when it runs the query; a translation
        // would read it as some condition of its own.
        if (at == Reading::Operators && key == "$not" && !value.is_object()) {
            return fail(not_operand_message(value));
        }
        if (auto st = check_condition(value, depth + 1, reading_below(at, key)); !st) return st;
    }
    return {};
}

Status check_stage(const Json& stage) {
    if (stage.is_array()) {
        // The stage itself is one container level; its items start one below.
        for (const Json& item : stage) {
            if (auto st = check_condition(item, 1, Reading::Expression); !st) return st;
        }
        return {};
    }
    if (!stage.is_object()) return {};
    for (const auto& [key, value] : sorted_items(stage)) {
        if (holds_nul(key)) return fail(nul_key_message(key));
        if (key == "$merge" || key == "$out") {
            return fail("聚合阶段 " + key + "（写副作用）被拒绝：不允许在查询/聚合中写落盘");
        }
        const Reading at = key == "$match" ? Reading::Condition : Reading::Expression;
        if (auto st = check_condition(value, 1, at); !st) return st;
    }
    return {};
}

Status check_shape(const Schema& schema, const Json& condition, bool text2query,
                   std::size_t depth) {
    if (!condition.is_object()) return {};
    if (depth >= kMaxDepth) return fail(too_deep_message());
    for (const auto& [key, value] : sorted_items(condition)) {
        if (is_logical_group(key)) {
            if (!value.is_array()) continue;
            // An item sits two containers below this object (the array, then the item).
            for (const Json& item : value) {
                if (auto st = check_shape(schema, item, text2query, depth + 2); !st) return st;
            }
            continue;
        }
        if (!key.empty() && key.front() == '$') continue;
        if (schema.relation(key) != nullptr) continue;
        auto type = root_field_type(schema, key);
        if (!type) continue;
        const bool dotted = key.find('.') != std::string::npos;
        if (*type == "array") {
            if (dotted) {
                return fail("数组字段索引路径 \"" + key +
                            "\" 不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）");
            }
            if (text2query) {
                return command::forbid_t2q_shape(
                    true, command::kT2qArrayFieldCondition,
                    "数组字段 \"" + key + "\" 不支持过滤条件（U1/D2）");
            }
        } else if (*type == "object") {
            if (text2query) {
                if (dotted) {
                    return command::forbid_t2q_shape(
                        true, command::kT2qObjectPathCondition,
                        "对象点号路径 \"" + key + "\" 不支持过滤条件（U3/D2）");
                }
                return command::forbid_t2q_shape(
                    true, command::kT2qObjectFieldCondition,
                    "对象字段 \"" + key + "\" 不支持过滤条件（U2/D2）");
            }
        }
    }
    return {};
}

// Past kMaxDepth the walk stops and answers false: such a condition is refused by
// validate_condition, which every caller runs on caller-supplied conditions.
bool find_relation_predicate(const Schema& schema, const Json& condition, std::size_t depth) {
    if (!condition.is_object() || depth >= kMaxDepth) return false;
    for (const auto& [key, value] : condition.items()) {
        if (is_logical_group(key)) {
            if (!value.is_array()) continue;
            for (const Json& item : value) {
                if (find_relation_predicate(schema, item, depth + 2)) return true;
            }
            continue;
        }
        if (key == "$not") {
            if (find_relation_predicate(schema, value, depth + 1)) return true;
            continue;
        }
        if (schema.relation(key) != nullptr) return true;
    }
    return false;
}

}  // namespace

Status validate_condition(const Json& condition) {
    return check_condition(condition, 0, Reading::Condition);
}

Status validate_pipeline_stages(const std::vector<Json>& stages) {
    for (const Json& stage : stages) {
        if (auto st = check_stage(stage); !st) return st;
    }
    return {};
}

Status validate_pipeline_stages(const Json& stages) {
    if (!stages.is_array()) return {};
    for (const Json& stage : stages) {
        if (auto st = check_stage(stage); !st) return st;
    }
    return {};
}

Status validate_condition_shape(const Schema& schema, const Json& condition, bool text2query) {
    return check_shape(schema, condition, text2query, 0);
}

std::string sort_not_object_message(const Json& sort) {
    return "sort 必须是对象（字段 → 1 / -1），收到 " + compact(sort);
}

Status validate_sort_object(const Json& sort) {
    if (sort.is_object() || sort.is_null()) return {};
    return fail(sort_not_object_message(sort));
}

Status validate_sort_shape(const Schema& schema, const Json& sort, bool text2query) {
    if (auto st = validate_sort_object(sort); !st) return st;
    if (!sort.is_object()) return {};
    for (const auto& [key, value] : sorted_items(sort)) {
        if (key.find('.') == std::string::npos) continue;
        if (schema.relation(key) != nullptr) continue;
        auto type = root_field_type(schema, key);
        if (type && *type == "object" && text2query) {
            return command::forbid_t2q_shape(true, command::kT2qObjectPathSort,
                                             "对象点号路径 \"" + key + "\" 不支持排序（U4/D2）");
        }
    }
    return {};
}

bool has_relation_predicate(const Schema& schema, const Json& condition) {
    return find_relation_predicate(schema, condition, 0);
}

std::optional<std::string> root_field_type(const Schema& schema, std::string_view path) {
    const auto dot = path.find('.');
    const std::string_view root = dot == std::string_view::npos ? path : path.substr(0, dot);
    const auto* field = schema.field(root);
    if (field == nullptr) return std::nullopt;
    return field->type;
}

Json get_default(std::string_view type_word) {
    if (type_word == "int" || type_word == "long" || type_word == "float" || type_word == "double") {
        return Json(std::uint64_t{0});
    }
    if (type_word == "string") return Json(std::string());
    if (type_word == "boolean") return Json(false);
    if (type_word == "array") return Json::array();
    if (type_word == "object") return Json::object();
    return Json(nullptr);
}

}  // namespace quillet::types
