/*
 * Completes a copy of a document in a fixed order: per field its own default and then its nested
 * ones, and after all fields the synchronous computed columns, so callbacks see a filled document.
 * Top-level defaults come from parsed field definitions, nested ones from raw JSON definitions.
 * Both fall back to the default of the type word, but they treat an explicit null default
 * differently.
 */
#include "computes/defaults.hpp"

#include <cstddef>

#include "types.hpp"

namespace quillet::computes::defaults {

namespace {

// A null type default counts as none, so a missing key stays missing instead of being written as
// null.
std::optional<Json> type_default(std::string_view word) {
    Json v = types::get_default(word);
    if (v.is_null()) return std::nullopt;
    return v;
}

// Whether a nested definition asks for its own level to be filled: type exactly "object" with a
// non-null `fields`.
const Json* nested_fields_of(const Json& definition) {
    if (!definition.is_object()) return nullptr;
    auto type = definition.find("type");
    if (type == definition.end() || !type->is_string() || *type != "object") return nullptr;
    auto fields = definition.find("fields");
    if (fields == definition.end() || fields->is_null()) return nullptr;
    return &*fields;
}

// With the first call at depth 0, levels 0 to 255 are filled and depth 256 returns at once, which
// bounds the recursion.
void fill_level(Json& target, const Json& definitions, std::size_t depth) {
    if (!target.is_object() || !definitions.is_object() || depth >= kMaxDepth) return;
    for (const auto& [key, definition] : definitions.items()) {
        auto slot = target.find(key);
        if (slot == target.end() || slot->is_null()) {
            if (auto value = raw_field_default(definition)) target[key] = std::move(*value);
        }
        const Json* nested = nested_fields_of(definition);
        if (!nested) continue;
        // Looked up afresh, since the key may have just been created. An object default is filled
        // too: a missing key with default {} and a nested field n defaulting to 1 ends as {"n":
        // 1}.
        auto child = target.find(key);
        if (child != target.end() && child->is_object()) fill_level(*child, *nested, depth + 1);
    }
}

}  // namespace

std::string unregistered_sync_message(std::string_view name) {
    return "计算列 " + std::string(name) + " 未注册同步实现";
}

std::optional<Json> field_default(const schema::FieldDef& field) {
    // An explicit null is returned as the default here, and the type word is not consulted.
    if (field.default_value) return *field.default_value;
    return type_default(field.type);
}

std::optional<Json> raw_field_default(const Json& definition) {
    if (definition.is_string()) return type_default(definition.get_ref<const std::string&>());
    if (!definition.is_object()) return std::nullopt;
    auto value = definition.find("default");
    // Unlike in `field_default`, an explicit null falls through to the type word.
    if (value != definition.end() && !value->is_null()) return *value;
    auto type = definition.find("type");
    if (type == definition.end() || !type->is_string()) return std::nullopt;
    return type_default(type->get_ref<const std::string&>());
}

void fill_nested_defaults(Json& target, const Json& definitions) {
    fill_level(target, definitions, 0);
}

Status call_sync_entries(Json& doc, const Cache& cache, registry::FnRegistry* fns) {
    if (cache.sync_entries.empty()) return {};
    if (!fns) return fail(unregistered_sync_message(cache.sync_entries.front().name));
    for (const ComputeEntry& entry : cache.sync_entries) {
        auto value = fns->call_sync(entry.fn_ref, doc);
        // Values of earlier columns stay in `doc` on failure.
        if (!value) return fail(std::move(value.error()));
        if (doc.is_object()) doc[entry.name] = std::move(*value);
    }
    return {};
}

Result<Json> apply_defaults_and_computes(const Json& doc, const schema::Schema& schema,
                                         registry::FnRegistry* fns) {
    if (!doc.is_object()) return doc;
    Json out = doc;
    for (const auto& [name, field] : schema.fields) {
        auto slot = out.find(name);
        if (slot == out.end() || slot->is_null()) {
            // The database assigns an autoincrement id; a default would collide with it.
            const bool db_assigned = name == "_id" && schema.id_is_autoincrement();
            if (!db_assigned) {
                if (auto value = field_default(field)) out[name] = std::move(*value);
            }
        }
        // Runs for objects the caller supplied as well as for defaulted ones, so partly filled
        // objects are completed.
        if (field.type != "object" || !field.fields || field.fields->is_null()) continue;
        auto value = out.find(name);
        if (value != out.end() && value->is_object()) fill_nested_defaults(*value, *field.fields);
    }
    auto status = call_sync_entries(out, ensure_cache(schema), fns);
    if (!status) return fail(std::move(status.error()));
    return out;
}

}  // namespace quillet::computes::defaults
