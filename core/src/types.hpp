// Shared value rules: truthiness and the checks every planner applies to conditions, pipelines and
// sorts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"

namespace quillet::schema::definition {
struct Schema;
}  // namespace quillet::schema::definition

namespace quillet::types {

// null, false, the number 0 (compared as a double) and "" are false; everything else is true,
// every array and object included.
bool is_truthy(const Json& v);

// Refuses, at every depth, an empty "$or" / "$and" / "$nor" array and any "$where", "$function" or
// "$accumulator" key, a field's "$not" operator whose operand is not an object, and any key
// holding NUL. Keys are walked in ascending order, so the first failing key decides. A value
// nesting deeper than kMaxDepth containers is refused as well.
Status validate_condition(const Json& condition);

// The message of a key holding NUL, which MongoDB refuses in every name; the key is shown as a
// JSON string, its control characters escaped.
std::string nul_key_message(std::string_view key);

// The message of a query "$not" whose operand is not a condition object.
std::string not_operand_message(const Json& operand);

// For each stage in order: an array stage has each item validated as a condition; an object stage
// refuses a top-level "$merge" / "$out" key or one holding NUL, and validates every other key's
// value as a condition (the "$not" operand only in a "$match"); any other stage is skipped.
Status validate_pipeline_stages(const std::vector<Json>& stages);
Status validate_pipeline_stages(const Json& stages);  // an array of stages; anything else passes

// Condition keys the schema cannot serve: a dotted path into an array field is refused in every
// profile; with `text2query` set, also a plain array field (U1), an object field (U2) and a dotted
// path into an object field (U3). Looks through the arrays of "$or" / "$and" / "$nor"; other "$"
// keys, relation names and undeclared roots are skipped; field values are not inspected.
Status validate_condition_shape(const schema::definition::Schema& schema, const Json& condition,
                                bool text2query);

// A sort is an object of keys and directions, the one form whose keys the name checks read: a
// list of pairs, one pair or a bare name would reach the database unread. Null is no sort; any
// other value is refused with `sort_not_object_message`.
Status validate_sort_object(const Json& sort);

// "sort 必须是对象（字段 → 1 / -1），收到 {}", the value shown compact.
std::string sort_not_object_message(const Json& sort);

// The sort must be an object or null (`validate_sort_object`); with `text2query` set, a dotted
// sort key into an object field (U4) is refused too. Undotted keys and relation names pass.
Status validate_sort_shape(const schema::definition::Schema& schema, const Json& sort,
                           bool text2query);

// Whether an object condition names a declared relation as a whole key, looking through the
// arrays of "$or" / "$and" / "$nor" and into "$not".
bool has_relation_predicate(const schema::definition::Schema& schema, const Json& condition);

// The type word of the path's root field (text before the first "."), or none when undeclared.
std::optional<std::string> root_field_type(const schema::definition::Schema& schema,
                                           std::string_view path);

// The message of a condition nesting deeper than kMaxDepth.
std::string too_deep_message();

// The default value of a type word (exact, case-sensitive): 0 for "int", "long", "float" and
// "double"; "" for "string"; false for "boolean"; [] for "array"; {} for "object"; null otherwise.
Json get_default(std::string_view type_word);

}  // namespace quillet::types
