#include "permission/fields.hpp"

#include <string>

#include "permission/evaluate.hpp"
#include "types.hpp"

namespace quillet::permission {

namespace {

// A member without a read rule is always readable, whatever the unconfigured policy; one with a
// rule (an empty one included) must pass it.
bool member_readable(const RoleRules& rules, const std::optional<Context>& ctx,
                     const schema::RoleList& read) {
    return !read || evaluate(rules, ctx, read, {CreatorCheck::Pass});
}

bool creator_only(const RoleRules& rules, const std::optional<Context>& ctx,
                  const schema::RoleList& read) {
    return read && evaluate(rules, ctx, read, {CreatorCheck::Pass}) &&
           !evaluate(rules, ctx, read, {CreatorCheck::Fail});
}

template <class Map>
std::optional<NameSet> readable_members(const RoleRules& rules, const Map& members,
                                        const std::optional<Context>& ctx) {
    if (!ctx) return std::nullopt;
    NameSet out;
    for (const auto& [name, def] : members) {
        if (member_readable(rules, ctx, def.read)) out.insert(name);
    }
    return out;
}

}  // namespace

std::string_view path_root(std::string_view path) {
    return path.substr(0, path.find('.'));
}

std::optional<NameSet> get_readable_fields(const RoleRules& rules, const schema::Schema& schema,
                                           const std::optional<Context>& ctx) {
    return readable_members(rules, schema.fields, ctx);
}

std::optional<NameSet> get_readable_relations(const RoleRules& rules, const schema::Schema& schema,
                                              const std::optional<Context>& ctx) {
    return readable_members(rules, schema.relations, ctx);
}

std::optional<NameSet> get_readable_computes(const RoleRules& rules, const schema::Schema& schema,
                                             const std::optional<Context>& ctx) {
    return readable_members(rules, schema.computes, ctx);
}

std::optional<NameSet> get_writable_fields(const RoleRules& rules, const schema::Schema& schema,
                                           const std::optional<Context>& ctx) {
    if (!ctx) return std::nullopt;
    const bool model = can_write_schema(rules, schema, ctx);
    NameSet out;
    for (const auto& [name, def] : schema.fields) {
        const bool ok = def.write ? evaluate(rules, ctx, def.write, {CreatorCheck::Pass}) : model;
        if (ok) out.insert(name);
    }
    return out;
}

bool is_field_readable(const RoleRules& rules, const schema::Schema& schema,
                       const std::optional<Context>& ctx, std::string_view path) {
    const schema::FieldDef* field = schema.field(path_root(path));
    if (!field || !ctx) return true;
    return member_readable(rules, ctx, field->read);
}

bool is_relation_readable(const RoleRules& rules, const schema::Schema& schema,
                          const std::optional<Context>& ctx, std::string_view name) {
    if (!ctx) return true;
    const schema::RelationDef* rel = schema.relation(name);
    return rel && member_readable(rules, ctx, rel->read);
}

bool is_field_creator_only(const RoleRules& rules, const schema::Schema& schema,
                           const std::optional<Context>& ctx, std::string_view path) {
    const schema::FieldDef* field = schema.field(path_root(path));
    return field && creator_only(rules, ctx, field->read);
}

bool is_relation_creator_only(const RoleRules& rules, const schema::Schema& schema,
                              const std::optional<Context>& ctx, std::string_view name) {
    const schema::RelationDef* rel = schema.relation(name);
    return rel && creator_only(rules, ctx, rel->read);
}

namespace {

bool writable_key(const std::string& key, const NameSet& writable) {
    return key == "_id" || writable.contains(std::string(path_root(key)));
}

// The fields of one document or operand that the caller may write.
Json keep_writable_fields(const Json& fields, const NameSet& writable) {
    Json out = Json::object();
    for (const auto& [key, value] : fields.items()) {
        if (writable_key(key, writable)) out[key] = value;
    }
    return out;
}

// A `$rename` writes the field it names in the value as much as the one it empties: an entry goes
// when either is not the caller's.
Json keep_writable_renames(const Json& operand, const NameSet& writable) {
    Json out = Json::object();
    for (const auto& [source, target] : operand.items()) {
        if (!writable_key(source, writable)) continue;
        if (target.is_string() && !writable_key(target.get_ref<const std::string&>(), writable)) {
            continue;
        }
        out[source] = target;
    }
    return out;
}

}  // namespace

Json keep_writable_keys(const Json& data, const NameSet& writable) {
    if (!data.is_object()) return data;
    if (!types::has_update_operators(data)) return keep_writable_fields(data, writable);
    // Operator data keeps every operator, each with the fields it may write: an operand left
    // empty stays, so the result still reads as an update that changes nothing rather than as a
    // document of no fields. What no operator reads (a field key beside them, an operand that is
    // no object) writes what no filter saw, and goes.
    Json out = Json::object();
    for (const auto& [key, operand] : data.items()) {
        if (key.empty() || key.front() != '$' || !operand.is_object()) continue;
        out[key] = key == "$rename" ? keep_writable_renames(operand, writable)
                                    : keep_writable_fields(operand, writable);
    }
    return out;
}

Json filter_writable_data(const RoleRules& rules, const schema::Schema& schema,
                          const std::optional<Context>& ctx, Json data) {
    auto writable = get_writable_fields(rules, schema, ctx);
    if (!writable) return data;
    return keep_writable_keys(data, *writable);
}

Result<Json> filter_writable_update(const RoleRules& rules, const schema::Schema& schema,
                                    const std::optional<Context>& ctx, Json data) {
    if (!ctx) return data;
    if (auto st = types::ensure_update_shape("filter_writable_data", data); !st) {
        return fail(st.error());
    }
    return filter_writable_data(rules, schema, ctx, std::move(data));
}

}  // namespace quillet::permission
