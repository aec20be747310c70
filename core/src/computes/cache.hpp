// The per-call view of one schema's computed columns and defaults. Every computed-field operation
// builds its own at the start of the call and drops it at the end, so a change to the registered
// schemas needs no invalidation.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common.hpp"
#include "schema/definition.hpp"

namespace quillet::computes::cache {

// One computed column prepared for execution.
struct ComputeEntry {
    std::string name;                  // documents receive the value under this key
    std::string fn_ref;                // the column's fnRef, else its name
    std::vector<std::string> depends;  // as declared: untrimmed, duplicates kept

    friend bool operator==(const ComputeEntry&, const ComputeEntry&) = default;
};

struct Cache {
    // In the schema's order of computed columns (ascending names); a column with both switches on
    // is in both lists.
    std::vector<ComputeEntry> sync_entries;
    std::vector<ComputeEntry> async_entries;
    // Top-level field → its explicit non-null default. Type defaults are not recorded here.
    Json field_defaults = Json::object();
    // Every computed column → the default of its type word (null included).
    Json compute_type_defaults = Json::object();
};

Cache ensure_cache(const schema::Schema& schema);

// The caches of the schemas one call meets, each built on first use: the documents of a batch
// and their related documents share them. The schemas must not change while it lives.
class CacheMemo {
public:
    const Cache& of(const schema::Schema& schema);

private:
    std::map<const schema::Schema*, Cache> caches_;
};

}  // namespace quillet::computes::cache

namespace quillet::computes {
using cache::Cache;
using cache::CacheMemo;
using cache::ComputeEntry;
using cache::ensure_cache;
}  // namespace quillet::computes
