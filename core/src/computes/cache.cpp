/*
 * Gathers a schema's explicit defaults, type defaults and runnable computed columns into one
 * structure, and memoizes it per schema.
 */
#include "computes/cache.hpp"

#include "types.hpp"

namespace quillet::computes::cache {

Cache ensure_cache(const schema::Schema& schema) {
    Cache out;
    for (const auto& [name, field] : schema.fields) {
        if (field.default_value && !field.default_value->is_null()) {
            out.field_defaults[name] = *field.default_value;
        }
    }
    for (const auto& [name, def] : schema.computes) {
        out.compute_type_defaults[name] = types::get_default(def.type);
        ComputeEntry entry{name, std::string(def.fn_ref_or(name)), def.depends};
        // Copied here and moved below, so a column with both switches on reaches both lists
        // intact.
        if (def.fn) out.sync_entries.push_back(entry);
        if (def.async_fn) out.async_entries.push_back(std::move(entry));
    }
    return out;
}

// Keyed by address, not content; map nodes stay put, so returned references survive later
// insertions.
const Cache& CacheMemo::of(const schema::Schema& schema) {
    auto it = caches_.find(&schema);
    if (it == caches_.end()) it = caches_.emplace(&schema, ensure_cache(schema)).first;
    return it->second;
}

}  // namespace quillet::computes::cache
