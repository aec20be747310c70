/*
 * Turns a document field name into its SQL address, and picks the schema that a statement uses to
 * read a table. A name is split at its first point and the head's declared type word decides: a
 * JSON type gives a whole column or a path inside it, anything else a plain column with a scalar
 * kind. The table variant then marks names without a column. Schema lookup goes through the
 * registry, refuses field names the present list or the backend cannot hold, and last brings in
 * the creator column where it is undeclared.
 */
#include "dialect/column.hpp"

#include "access/access.hpp"
#include "schema/registry.hpp"

namespace quillet::dialect {

namespace {

// The type word is compared exactly as declared: "Array" is a plain column.
const std::string* declared_type(const schema::Schema& schema, std::string_view name) {
    const auto* f = schema.field(name);
    // Points into the field definition instead of copying the word; null means undeclared, and the
    // type tests below take null as no match.
    return f ? &f->type : nullptr;
}

bool is_json_type(const std::string* type) {
    return type && (*type == "array" || *type == "object");
}

// Folds only A to Z, so "BOOLEAN" equals "boolean" while bytes outside ASCII must match exactly.
// The length test comes first because the loop indexes both texts by the size of the first.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Always returns at least one segment, and keeps empty ones: "a..b" gives "a", "", "b", and an
// empty text gives a single empty segment.
std::vector<std::string> split_points(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

bool is_bool_type(const std::string* type) {
    return type && (ascii_iequals(*type, "boolean") || ascii_iequals(*type, "bool"));
}

// field_scalar_kind with the field's declared type already looked up (nullptr: undeclared).
ScalarKind scalar_kind(const schema::Schema& schema, std::string_view name,
                       const std::string* type) {
    if (name == "_id") {
        // The table layout's key: text unless declared otherwise, an integer the database assigns
        // under "autoincrement" whatever its type word.
        if (!type) return ScalarKind::Text;
        // Tested before the type words, so an autoincrement key declared "string" is still a
        // number.
        if (schema.id_is_autoincrement()) return ScalarKind::Number;
    }
    if (!type) return ScalarKind::Any;
    if (is_bool_type(type)) return ScalarKind::Boolean;
    if (*type == "string") return ScalarKind::Text;
    // Exact, case-sensitive comparison, unlike the boolean test above: "Int" falls through to Any.
    for (std::string_view word :
         {"int", "long", "integer", "bigint", "number", "float", "double", "decimal"})
        if (*type == word) return ScalarKind::Number;
    return ScalarKind::Any;
}

}  // namespace

bool field_is_json(const schema::Schema& schema, std::string_view name) {
    return is_json_type(declared_type(schema, name));
}

bool field_is_json(const schema::FieldDef& def) { return is_json_type(&def.type); }

const schema::FieldDef* FieldCursor::at(std::string_view name) {
    const auto end = fields_.end();
    // Moves at most one field forward before falling back to a search. With fields a, b, c, z,
    // asking for a, b, z stays, steps to b, then steps to c and, as c is still below z, searches.
    // The cursor never moves back, so a name smaller than the current field reads as undeclared
    // even if it is declared.
    if (at_ != end && at_->first < name && (++at_ == end || at_->first < name))
        at_ = fields_.lower_bound(name);
    // For an undeclared name the cursor rests on the next larger field, ready for the names that
    // follow.
    return at_ != end && at_->first == name ? &at_->second : nullptr;
}

bool field_is_bool(const schema::Schema& schema, std::string_view name) {
    return is_bool_type(declared_type(schema, name));
}

bool field_is_bool(const schema::FieldDef& def) { return is_bool_type(&def.type); }

ScalarKind field_scalar_kind(const schema::Schema& schema, std::string_view name) {
    return scalar_kind(schema, name, declared_type(schema, name));
}

std::optional<std::string> scalar_column(const schema::Schema& schema, std::string_view name) {
    const auto dot = name.find('.');
    const auto head = dot == std::string_view::npos ? name : name.substr(0, dot);
    // Only the head is looked up, so "tags.0" is refused when "tags" is an array, while "title.x"
    // below a string field passes through whole.
    if (is_json_type(declared_type(schema, head))) return std::nullopt;
    return std::string(name);
}

ColumnRef field_column_ref(const schema::Schema& schema, std::string_view name) {
    const auto dot = name.find('.');
    if (dot == std::string_view::npos) {
        const auto* type = declared_type(schema, name);
        if (is_json_type(type)) return ColumnRef::JsonColumn{std::string(name), *type == "array"};
        ColumnRef::Plain plain{std::string(name), scalar_kind(schema, name, type)};
        // The key is left out even when declared with a floating word, and integer words such as
        // "int" or "long" keep the flag false.
        plain.floating = type && name != "_id" && plain.kind == ScalarKind::Number &&
                         (*type == "number" || *type == "float" || *type == "double" ||
                          *type == "decimal");
        return plain;
    }
    const auto head = name.substr(0, dot);
    const auto* type = declared_type(schema, head);
    if (is_json_type(type))
        return ColumnRef::JsonPath{std::string(head), split_points(name.substr(dot + 1)),
                                   *type == "array"};
    // The dotted name stays whole with kind Any; nothing here says that the column is missing,
    // which table_column_ref adds.
    return ColumnRef::Plain{std::string(name)};
}

ColumnRef table_column_ref(const schema::Schema& schema, std::string_view name) {
    ColumnRef ref = field_column_ref(schema, name);
    if (auto* plain = std::get_if<ColumnRef::Plain>(&ref)) {
        // A scalar column holds no keys below it, and an undeclared name has no column at all.
        const bool dotted = name.find('.') != std::string_view::npos;
        // An undeclared "_id" is not absent, because the table has its key column regardless. JSON
        // references never get here, since their column is declared.
        plain->absent = dotted || (name != "_id" && schema.field(name) == nullptr);
    }
    return ref;
}

// What table_column_ref tells, without building the reference: a plain column that is absent.
bool reads_as_missing(const schema::Schema& schema, std::string_view name) {
    const auto dot = name.find('.');
    // Without a point, dot is npos and the head is the whole name.
    const auto head = name.substr(0, dot);
    // Checked before the fields, so a name whose head is a relation is never reported missing,
    // declared or not.
    if (schema.relation(head)) return false;
    // An undeclared name has no column at all (the key column always exists).
    if (dot == std::string_view::npos) {
        return name != "_id" && declared_type(schema, name) == nullptr;
    }
    // Below a JSON column the path is addressed; below a scalar one (or none) it is absent.
    return !is_json_type(declared_type(schema, head));
}

bool lacks_creator_column(const schema::Schema& schema,
                          const schema::registry::Registry& registry) {
    return schema.field("createdBy") == nullptr && access::carries_creator_stamp(registry, schema);
}

namespace {

bool present_key_ok(std::string_view key) {
    return !key.empty() && key.find(',') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> present_key_refusal(std::string_view model, std::string_view key) {
    if (present_key_ok(key)) return std::nullopt;
    return "模型 " + std::string(model) + " 的字段名 \"" + std::string(key) +
           "\" 为空或含逗号：SQL 表的 __present 列以逗号分隔文档的键，无法把它与其他键区分，"
           "拒绝翻译（MongoDB 数据源不受此限）";
}

std::optional<std::string> present_keys_refusal(const schema::Schema& schema) {
    for (const auto& [name, def] : schema.fields)
        if (!present_key_ok(name)) return present_key_refusal(schema.name, name);
    return std::nullopt;
}

std::optional<std::string> column_names_refusal(Backend backend, const schema::Schema& schema) {
    for (const auto& [name, def] : schema.fields)
        if (auto refusal = backend.column_name_refusal(schema.name, name)) return refusal;
    return std::nullopt;
}

Result<const schema::Schema*> statement_schema(Backend backend,
                                               const schema::registry::Registry& registry,
                                               std::string_view source,
                                               const std::optional<std::string>& ns,
                                               std::string_view collection,
                                               std::optional<schema::Schema>& copy) {
    auto located = registry.get_for_command(source, ns, collection);
    if (!located) return located;
    const schema::Schema* schema = *located;
    // Both refusals run before any copy is made, so a refused schema leaves copy untouched.
    if (auto refusal = present_keys_refusal(*schema)) return fail(std::move(*refusal));
    if (auto refusal = column_names_refusal(backend, *schema)) return fail(std::move(*refusal));
    // The stamp's column is read and written like a declared field's.
    const bool stamped = lacks_creator_column(*schema, registry);
    if (ns) {
        std::optional<std::string> target;
        // An empty namespace leaves target unset. Against a schema in "t1" that differs and makes
        // a copy without a namespace; against a schema that has none it is equal and no copy is
        // needed.
        if (!ns->empty()) target = *ns;
        if (target != schema->ns) {
            // The registered schema is shared, so the namespace changes on a clone. The creator
            // field is added to the clone directly, because the registry's table form would carry
            // the schema's own namespace.
            copy = schema->clone();
            copy->ns = std::move(target);
            if (stamped) schema::add_creator_field(*copy);
            // The result points into the caller's copy, which must outlive its use. Callers work
            // with the returned pointer, as copy is filled only on this path.
            return &*copy;
        }
    }
    return stamped ? registry.table_form(schema->name) : schema;
}

Result<const schema::Schema*> related_schema(const schema::registry::Registry& registry,
                                             std::string_view model) {
    auto schema = registry.get(model);
    if (!schema) return schema;
    if (auto refusal = present_keys_refusal(**schema)) return fail(std::move(*refusal));
    return lacks_creator_column(**schema, registry) ? registry.table_form(model) : *schema;
}

Result<const schema::Schema*> related_schema(Backend backend,
                                             const schema::registry::Registry& registry,
                                             std::string_view model) {
    auto schema = related_schema(registry, model);
    if (!schema) return schema;
    // Runs on the schema the first overload chose, so where that is the table form the creator
    // column is tested too.
    if (auto refusal = column_names_refusal(backend, **schema)) return fail(std::move(*refusal));
    return schema;
}

}  // namespace quillet::dialect
