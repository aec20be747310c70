// How a document field name is addressed in SQL. A model is one table whose declared fields are
// columns of the same name; a field declared exactly "array" or "object" is held whole as JSON
// text in its column, every other field is a plain scalar column.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dialect/backend.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

namespace quillet::dialect {

// The kind of value a plain column holds by its field's declared type word, as the table layout
// types its column: text for "string", a number for "int", "long", "integer", "bigint",
// "number", "float", "double" and "decimal", a boolean where `field_is_bool` says so. Any for
// undeclared names, dates and every other word, whose column may hold anything; `_id` is the
// table's text key unless declared, and a number when declared "autoincrement".
enum class ScalarKind { Any, Text, Number, Boolean };

namespace column_ref {

// A column name; a column resolver may also hand out a ready SQL expression here. `kind` is what
// the column holds, so a value of another kind is decided before it reaches the server.
// `absent`: the table has no column for the name (an undeclared name, or a dotted path below a
// scalar column), so no stored row holds the key: conditions read it as missing. `floating`: a
// number column of a floating-point type ("number", "float", "double", "decimal"), whose values
// beside an integer past 2**53 the engines would round.
struct Plain {
    std::string column;
    ScalarKind kind = ScalarKind::Any;
    bool absent = false;
    bool floating = false;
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

// The declared fields of names asked for in ascending byte-wise order, as a document's sorted keys
// are walked: a step along the field map where the next name is the next field, a search
// otherwise, so a document as wide as its table costs a step per key rather than a search.
class FieldCursor {
  public:
    explicit FieldCursor(const schema::Schema& schema)
        : fields_(schema.fields), at_(fields_.begin()) {}
    // The field of `name` (none when undeclared); each name at least the previous one.
    const schema::FieldDef* at(std::string_view name);

  private:
    const schema::definition::FieldMap& fields_;
    schema::definition::FieldMap::const_iterator at_;
};

// True for a declared top-level field whose type word is exactly "array" or "object".
bool field_is_json(const schema::Schema& schema, std::string_view name);
bool field_is_json(const schema::FieldDef& def);

// A declared top-level field (no dotted paths) typed "boolean" or "bool", ASCII case ignored.
bool field_is_bool(const schema::Schema& schema, std::string_view name);
bool field_is_bool(const schema::FieldDef& def);

// The kind of a declared top-level field's plain column; Any for undeclared names and dotted ones.
ScalarKind field_scalar_kind(const schema::Schema& schema, std::string_view name);

// The column when the field must be a plain scalar column: nothing for an "array"/"object" field
// or a dotted path into one; every other name (undeclared and dotted ones too) as it is.
std::optional<std::string> scalar_column(const schema::Schema& schema, std::string_view name);

// The address of a field: JsonColumn for an "array"/"object" field, JsonPath for a dotted path into
// one (split at every point, empty segments kept), Plain for everything else, undeclared included
// (with the kind of its column).
ColumnRef field_column_ref(const schema::Schema& schema, std::string_view name);

// The same for a statement over the model's table, which holds `_id` and the declared fields
// alone: every other name, and a dotted path below a scalar column, is a Plain marked absent.
ColumnRef table_column_ref(const schema::Schema& schema, std::string_view name);

// Whether the model's table has no column for a name (`table_column_ref` marks it absent) and its
// head names no relation, whose rows a join may bring: no stored row holds such a key, so every
// read of it (a condition, a selected field, a group key or accumulator) reads it as missing, and
// a sort by it ties every row (the later keys decide), as the document store reads a key no
// document holds.
bool reads_as_missing(const schema::Schema& schema, std::string_view name);

// The planner stamps `createdBy` on new documents of a model whose read or write rule names the
// creator, or that an `ownerOnly` grant of the RBAC policy covers (by its name or "*"), and owner
// conditions compare it; reads of a model whose member rules name the creator select it: the
// model's table, and its archive twin's, holds it as a text column, declared or not. True when the
// schema declares no such field and its rules or the policy, or for an archive twin its model's,
// call for the stamp.
bool lacks_creator_column(const schema::Schema& schema, const schema::registry::Registry& registry);

// The present list holds a row's keys between commas and is read by looking for ",key,": an empty
// key, or one holding a comma, cannot be told apart from other keys there (",a,b," reads as the
// keys a and b or as the key "a,b"). The refusal naming the model and the key, or none.
std::optional<std::string> present_key_refusal(std::string_view model, std::string_view key);

// The refusal of the first declared field (in name order) that the present list cannot name.
// Every statement over the model's table is refused, reads too: rows stored earlier, or by the
// host, may already hold such a key in their lists.
std::optional<std::string> present_keys_refusal(const schema::Schema& schema);

// The refusal of the first declared field (in name order) that no table of `backend` has a column
// for (Backend::column_name_refusal): every statement over the model's table there is refused.
std::optional<std::string> column_names_refusal(Backend backend, const schema::Schema& schema);

// The schema a statement reads a related model's table by, refused as above: the registered one,
// or where the table holds the creator stamp undeclared (lacks_creator_column) the registry's
// table form of it, which declares the stamp as a text field (stored, returned and recorded in the
// present list), so that a condition on `createdBy` reads its column there and reads it as missing
// where there is none.
Result<const schema::Schema*> related_schema(const schema::registry::Registry& registry,
                                             std::string_view model);
// The same, refused also where `backend` has no column for one of its fields.
Result<const schema::Schema*> related_schema(Backend backend,
                                             const schema::registry::Registry& registry,
                                             std::string_view model);

// The schema the statements of a command work with: the one `get_for_command` locates, refused
// as above, with the command's namespace in place of its own when the command names one (a
// route override sends one structural schema's commands to any tenant's namespace; an empty
// text means none) and the creator column where lacks_creator_column holds (the registry's table
// form), refused also where `backend` has no column for one of its fields. `copy` holds it when
// the namespace differs from the schema's own; otherwise the registered schema or its table form
// is handed out as it is.
Result<const schema::Schema*> statement_schema(Backend backend,
                                               const schema::registry::Registry& registry,
                                               std::string_view source,
                                               const std::optional<std::string>& ns,
                                               std::string_view collection,
                                               std::optional<schema::Schema>& copy);

}  // namespace quillet::dialect
