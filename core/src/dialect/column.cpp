#include "dialect/column.hpp"

#include "permission/evaluate.hpp"
#include "pipeline/projection.hpp"
#include "rbac/row.hpp"
#include "schema/registry.hpp"

namespace quillet::dialect {

namespace {

// The type word is compared exactly as declared: "Array" is a plain column.
const std::string* declared_type(const schema::Schema& schema, std::string_view name) {
    const auto* f = schema.field(name);
    return f ? &f->type : nullptr;
}

bool is_json_type(const std::string* type) {
    return type && (*type == "array" || *type == "object");
}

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

}  // namespace

bool field_is_json(const schema::Schema& schema, std::string_view name) {
    return is_json_type(declared_type(schema, name));
}

bool field_is_bool(const schema::Schema& schema, std::string_view name) {
    const auto* type = declared_type(schema, name);
    return type && (ascii_iequals(*type, "boolean") || ascii_iequals(*type, "bool"));
}

ScalarKind field_scalar_kind(const schema::Schema& schema, std::string_view name) {
    const auto* type = declared_type(schema, name);
    if (!type) return ScalarKind::Any;
    if (field_is_bool(schema, name)) return ScalarKind::Boolean;
    if (*type == "string") return ScalarKind::Text;
    for (std::string_view word :
         {"int", "long", "integer", "bigint", "number", "float", "double", "decimal"})
        if (*type == word) return ScalarKind::Number;
    return ScalarKind::Any;
}

std::optional<std::string> scalar_column(const schema::Schema& schema, std::string_view name) {
    const auto dot = name.find('.');
    const auto head = dot == std::string_view::npos ? name : name.substr(0, dot);
    if (is_json_type(declared_type(schema, head))) return std::nullopt;
    return std::string(name);
}

ColumnRef field_column_ref(const schema::Schema& schema, std::string_view name) {
    const auto dot = name.find('.');
    if (dot == std::string_view::npos) {
        const auto* type = declared_type(schema, name);
        if (is_json_type(type)) return ColumnRef::JsonColumn{std::string(name), *type == "array"};
        return ColumnRef::Plain{std::string(name), field_scalar_kind(schema, name)};
    }
    const auto head = name.substr(0, dot);
    const auto* type = declared_type(schema, head);
    if (is_json_type(type))
        return ColumnRef::JsonPath{std::string(head), split_points(name.substr(dot + 1)),
                                   *type == "array"};
    return ColumnRef::Plain{std::string(name)};
}

namespace {

// A member whose read rule (or a field whose write rule) names the creator is decided per
// document by `createdBy`: reads select the column and write probes compare it.
bool members_name_creator(const schema::Schema& schema) {
    if (pipeline::projection::reads_depend_on_creator(schema)) return true;
    for (const auto& [name, field] : schema.fields) {
        if (permission::lists_creator(field.write)) return true;
    }
    return false;
}

// Whether documents of the model may carry the creator stamp, or statements over its table read
// it: its rules name the creator, an `ownerOnly` grant of the policy covers it (the planner stamps
// the callers such grants limit), or one of its members' rules names the creator.
bool stamps_creator(const schema::Schema& schema, const schema::registry::Registry& registry) {
    return permission::lists_creator(schema.read) || permission::lists_creator(schema.write) ||
           (registry.rbac && rbac::names_owner_only(*registry.rbac, schema.name)) ||
           members_name_creator(schema);
}

}  // namespace

bool lacks_creator_column(const schema::Schema& schema,
                          const schema::registry::Registry& registry) {
    if (schema.field("createdBy") != nullptr) return false;
    if (stamps_creator(schema, registry)) return true;
    // An archive twin carries no rules of its own, but keeps the documents of its model.
    constexpr std::string_view kTwin = schema::registry::kArchiveSuffix;
    if (!schema.is_archive || !schema.name.ends_with(kTwin)) return false;
    const schema::Schema* model =
        registry.find(std::string_view(schema.name).substr(0, schema.name.size() - kTwin.size()));
    return model && !model->is_archive && model->field("createdBy") == nullptr &&
           stamps_creator(*model, registry);
}

void add_creator_column(schema::Schema& schema) {
    schema::FieldDef def;
    def.type = "string";
    schema.fields.emplace("createdBy", std::move(def));
}

}  // namespace quillet::dialect
