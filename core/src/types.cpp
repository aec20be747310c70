#include "types.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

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
    if (sort.is_null()) return {};
    if (!sort.is_object()) return fail(sort_not_object_message(sort));
    for (const auto& [key, direction] : sorted_items(sort)) {
        if (auto desc = sort_descending(key, direction); !desc) return fail(desc.error());
    }
    return {};
}

Result<bool> sort_descending(std::string_view key, const Json& direction) {
    // Compared as doubles: 1 and 1.0 are one direction, and no integer past 2^53 equals 1.
    if (direction.is_number()) {
        const double d = direction.get<double>();
        if (d == 1) return false;
        if (d == -1) return true;
    }
    return fail("$sort 字段 " + std::string(key) + " 的方向 " + compact(direction) +
                " 非法（仅支持 1 / -1）：拒绝静默忽略排序");
}

Result<std::int64_t> stage_count(std::string_view stage, const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(u);
        }
    } else if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        // 2^63 is the first double past the signed range; every double below it converts.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
            d < 9223372036854775808.0) {
            return static_cast<std::int64_t>(d);
        }
    }
    return fail(std::string(stage) + " 必须是整数，收到 " + compact(value));
}

Result<std::int64_t> page_count(std::string_view stage, const Json& value) {
    auto n = stage_count(stage, value);
    if (!n || *n >= 0) return n;
    if (stage == "$limit") {
        return fail("$limit 不能为负数（实际 " + std::to_string(*n) +
                    "）：SQLite 会把负数 LIMIT 当作不限行数，拒绝翻译");
    }
    return fail(std::string(stage) + " 不能为负数（实际 " + std::to_string(*n) +
                "）：拒绝静默当作 0 处理");
}

Result<std::int64_t> limit_count(const Json& value) {
    auto n = page_count("$limit", value);
    if (n && *n == 0) {
        return fail("$limit 必须大于 0（实际 0）：MongoDB 拒绝执行 $limit 0，拒绝生成该阶段");
    }
    return n;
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

Status validate_stage_value(std::string_view stage, const Json& value) {
    if (stage == "$skip") {
        if (auto n = page_count(stage, value); !n) return fail(n.error());
    } else if (stage == "$limit") {
        if (auto n = limit_count(value); !n) return fail(n.error());
    } else if (stage == "$count") {
        const std::string* name =
            value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
        if (!name || name->empty() || name->front() == '$' ||
            name->find('.') != std::string::npos) {
            return fail("$count 的值必须是输出字段名（非空字符串，不以 $ 开头、不含 .），收到 " +
                        compact(value) + "：MongoDB 拒绝执行该阶段");
        }
    } else if (stage == "$match" && !value.is_object()) {
        return fail("$match 的值必须是条件对象，收到 " + compact(value) +
                    "：MongoDB 拒绝执行该阶段");
    }
    return {};
}

bool has_relation_predicate(const Schema& schema, const Json& condition) {
    return find_relation_predicate(schema, condition, 0);
}

bool has_update_operators(const Json& data) {
    if (!data.is_object()) return false;
    for (const auto& [key, value] : data.items()) {
        if (!key.empty() && key.front() == '$') return true;
    }
    return false;
}

Status ensure_update_shape(std::string_view method, const Json& data) {
    if (data.is_array()) {
        return fail(std::string(method) +
                    " 的 data 不能是列表（聚合管道形式的更新不受支持：其中的表达式可把任意字段的值"
                    "写入任意字段）：请改用字段文档或更新操作符文档");
    }
    if (!has_update_operators(data)) return {};
    // Walked sorted, so the key named does not depend on the order the host wrote them in.
    const std::string* op = nullptr;
    const std::string* field = nullptr;
    for (const auto& [key, value] : sorted_items(data)) {
        const bool is_op = !key.empty() && key.front() == '$';
        if (is_op && !op) op = &key;
        if (!is_op && !field) field = &key;
    }
    if (field) {
        return fail(std::string(method) + " 的 data 不能混用更新操作符与字段：操作符 \"" + *op +
                    "\" 旁有字段 \"" + *field + "\"（字段请写进 $set）");
    }
    // Every right an update is judged by reads the operators by name: one of another name (a case
    // variant such as "$Rename" included) would pass each check unjudged, and the database
    // refuses it anyway.
    static constexpr std::array<std::string_view, 15> kKnown = {
        "$addToSet", "$bit",  "$currentDate", "$inc",  "$max",         "$min",   "$mul",  "$pop",
        "$pull",     "$pullAll", "$push",    "$rename", "$set", "$setOnInsert", "$unset"};
    for (const auto& [key, value] : sorted_items(data)) {
        if (std::find(kKnown.begin(), kKnown.end(), key) == kKnown.end()) {
            return fail(std::string(method) + " 的 data 含未知的更新操作符 \"" + key +
                        "\"（操作符区分大小写）：只接受 $set、$unset、$inc、$mul、$min、$max、"
                        "$rename、$setOnInsert、$currentDate、$addToSet、$push、$pop、$pull、"
                        "$pullAll 与 $bit，拒绝规划");
        }
    }
    for (const auto& [key, value] : sorted_items(data)) {
        if (!value.is_object()) {
            return fail(std::string(method) + " 的 data 中更新操作符 \"" + key +
                        "\" 的操作数必须是对象，实际为 " + compact(value));
        }
    }
    return {};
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
