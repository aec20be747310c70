// Which default a field gets, and the write path's completion of a document: every declared
// missing or null field gets its default (type defaults included), nested object fields get their
// nested defaults, then every synchronous computed column runs through the host's callbacks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common.hpp"
#include "computes/cache.hpp"
#include "computes/registry.hpp"
#include "schema/definition.hpp"

namespace quillet::computes::defaults {

// "计算列 {} 未注册同步实现": a synchronous column with nobody to run it.
std::string unregistered_sync_message(std::string_view name);

// The explicit default, else the default of the type word; none when neither exists.
std::optional<Json> field_default(const schema::FieldDef& field);

// The default of a raw nested definition: a type word, or an object with `default` / `type`.
std::optional<Json> raw_field_default(const Json& definition);

// Fills, at every level, each key of `target` that is missing or null with the default of its
// nested definition, then descends into object-typed definitions that carry their own `fields`.
// Non-null values are never replaced. The descent stops after kMaxDepth levels.
void fill_nested_defaults(Json& target, const Json& definitions);

// Runs every synchronous column on `doc` in the cache's order, each callback seeing the values of
// the columns before it; a result (null included) replaces whatever `doc` held under the column's
// name when `doc` is an object. Without a callback interface it fails before any callback runs,
// naming the first column; the first callback error ends it unchanged.
Status call_sync_entries(Json& doc, const Cache& cache, registry::FnRegistry* fns);

// The write-path completion. A document that is not an object comes back unchanged, with no
// callback run and no error possible.
Result<Json> apply_defaults_and_computes(const Json& doc, const schema::Schema& schema,
                                         registry::FnRegistry* fns);

}  // namespace quillet::computes::defaults
