// Shared value rules: truthiness and the checks every planner applies to conditions, pipelines and
// sorts.
#pragma once

#include <cstdint>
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
// other value is refused with `sort_not_object_message`, and so is a direction other than 1 or
// -1 (`sort_descending`), reported for the smallest key that has one.
Status validate_sort_object(const Json& sort);

// The direction of one sort key: 1 or 1.0 ascends, -1 or -1.0 descends, as the document store
// reads them; any other value ("asc", 0, true, null, 2, an object) is refused naming the key
// ("$sort 字段 {key} 的方向 {} 非法（仅支持 1 / -1）：拒绝静默忽略排序") rather than read as some
// direction by one engine and refused by another.
Result<bool> sort_descending(std::string_view key, const Json& direction);

// A `$skip` or `$limit` value: an integer, or a float with an integral value (1.0), within the
// signed 64-bit range. Anything else is refused: "{stage} 必须是整数，收到 {}".
Result<std::int64_t> stage_count(std::string_view stage, const Json& value);

// A `$skip` or `$limit` value as a page takes it: `stage_count`, and never negative (the
// document store refuses a negative one, SQLite would read a negative LIMIT as no limit).
Result<std::int64_t> page_count(std::string_view stage, const Json& value);

// A `$limit` value as the document store takes it: a `page_count` above 0 (0, 0.0 and -0.0 are
// refused: "$limit 必须大于 0（实际 0）：…"), where a LIMIT 0 would answer no rows instead.
Result<std::int64_t> limit_count(const Json& value);

// "sort 必须是对象（字段 → 1 / -1），收到 {}", the value shown compact.
std::string sort_not_object_message(const Json& sort);

// The sort must be an object or null (`validate_sort_object`); with `text2query` set, a dotted
// sort key into an object field (U4) is refused too. Undotted keys and relation names pass.
Status validate_sort_shape(const schema::definition::Schema& schema, const Json& sort,
                           bool text2query);

// The value of a page or count stage as the document store accepts it, refused at planning
// rather than by the server: `$skip` a `page_count`, `$limit` a `page_count` above 0, `$count` the
// name of its output field (a non-empty text that neither begins with "$" nor holds "."), `$match`
// a condition object. Any other stage passes.
Status validate_stage_value(std::string_view stage, const Json& value);

// Whether an object condition names a declared relation as a whole key, looking through the
// arrays of "$or" / "$and" / "$nor" and into "$not".
bool has_relation_predicate(const schema::definition::Schema& schema, const Json& condition);

// The type word of the path's root field (text before the first "."), or none when undeclared.
std::optional<std::string> root_field_type(const schema::definition::Schema& schema,
                                           std::string_view path);

// Whether update data is in operator form: an object with a key beginning with "$" (the empty
// key does not count).
bool has_update_operators(const Json& data);

// Update data has one shape: field form (an object of field values) or operator form, whose
// every key is an operator with an object operand. A list (a pipeline update, whose expressions
// copy any field into any other), operator data that also holds a field key, or an operator whose
// operand is not an object (null included) is refused whoever the caller: the field keys would
// reach the database past the writable-field filter of the operands, and a pipeline or a
// malformed operand past every filter. A scalar or null holds no field and passes (an update
// refuses it as writing nothing). `method` is the name the caller called, as the message shows.
Status ensure_update_shape(std::string_view method, const Json& data);

// The message of a condition nesting deeper than kMaxDepth.
std::string too_deep_message();

// The default value of a type word (exact, case-sensitive): 0 for "int", "long", "float" and
// "double"; "" for "string"; false for "boolean"; [] for "array"; {} for "object"; null otherwise.
Json get_default(std::string_view type_word);

}  // namespace quillet::types
