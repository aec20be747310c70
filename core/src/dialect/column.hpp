// How a document field name is addressed in SQL. A model is one table whose declared fields are
// columns of the same name; a field declared exactly "array" or "object" is held whole as JSON
// text in its column, every other field is a plain scalar column.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "schema/definition.hpp"

namespace quillet::dialect {

namespace column_ref {

// A column name; a column resolver may also hand out a ready SQL expression here.
struct Plain {
    std::string column;
    friend bool operator==(const Plain&, const Plain&) = default;
};

// The whole JSON column of an "array" field (is_array true) or an "object" field.
struct JsonColumn {
    std::string column;
    bool is_array = false;
    friend bool operator==(const JsonColumn&, const JsonColumn&) = default;
};

// A path (at least one segment) inside the JSON column of an "array" or "object" field
// (in_array true for an "array" field, whose elements the path reads).
struct JsonPath {
    std::string column;
    std::vector<std::string> path;
    bool in_array = false;
    friend bool operator==(const JsonPath&, const JsonPath&) = default;
};

}  // namespace column_ref

// One of Plain, JsonColumn, JsonPath; a plain value holding copies of the names. Works with
// std::visit / std::get_if like the variant it is.
struct ColumnRef : std::variant<column_ref::Plain, column_ref::JsonColumn, column_ref::JsonPath> {
    using Plain = column_ref::Plain;
    using JsonColumn = column_ref::JsonColumn;
    using JsonPath = column_ref::JsonPath;
    using variant::variant;

    const Plain* plain() const { return std::get_if<Plain>(this); }
    const JsonColumn* json_column() const { return std::get_if<JsonColumn>(this); }
    const JsonPath* json_path() const { return std::get_if<JsonPath>(this); }
};

// True for a declared top-level field whose type word is exactly "array" or "object".
bool field_is_json(const schema::Schema& schema, std::string_view name);

// A declared top-level field (no dotted paths) typed "boolean" or "bool", ASCII case ignored.
bool field_is_bool(const schema::Schema& schema, std::string_view name);

// The column when the field must be a plain scalar column: nothing for an "array"/"object" field
// or a dotted path into one; every other name (undeclared and dotted ones too) as it is.
std::optional<std::string> scalar_column(const schema::Schema& schema, std::string_view name);

// The address of a field: JsonColumn for an "array"/"object" field, JsonPath for a dotted path into
// one (split at every point, empty segments kept), Plain for everything else, undeclared included.
ColumnRef field_column_ref(const schema::Schema& schema, std::string_view name);

}  // namespace quillet::dialect
