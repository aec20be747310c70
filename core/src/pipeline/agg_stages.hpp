// Aggregate computed columns: the stages that let the database compute a column declared with
// `agg` ({"$count": "lessons"}, {"$sum": "lessons.duration"}) inside the pipeline.
//
// Each selected column gets one `$lookup` that gathers its related rows into the temporary array
// "_<column>", and one `$addFields` at the end turns every array into its value. The SQL
// translation reads these stages back, so their shape is exact.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/access.hpp"
#include "common.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

namespace quillet::pipeline::lookup {

// The let variable of every aggregate lookup.
inline constexpr std::string_view kAggLetVar = "aggv";

// The temporary array a column's lookup writes into: "_" + column.
std::string agg_array_name(std::string_view column);

// The value expression of an aggregate over the array `array_name`, with `field` the field part of
// the relation path ("" when there is none). None for an operator outside the five.
std::optional<Json> agg_value_expr(std::string_view op, std::string_view array_name,
                                   std::string_view field);

// The computed columns of `schema` a root selection has the pipeline compute: those it selects
// by name or by a dotted path below the name, and the columns that a selected column computed
// after the read (synchronous or asynchronous) depends on, directly or through another such
// column, as far as the caller reads the columns on the way (without `rights`, every column); a
// dependency on an aggregate column whose source the caller may not read is left out, where a
// column selected by name is kept and its build refused.
// Only those declaring `agg` get stages; post-processing cuts the ones not selected from the
// answer, after the callbacks have seen them.
NameSet selected_computes(const schema::Schema& schema, const std::vector<std::string>& fields,
                          const access::ModelAccess* rights = nullptr);

// The stages of the selected aggregate computed columns of `schema`: one lookup per column in the
// schema's order of computed columns, then one `$addFields`; empty when none is selected. A
// selected column the caller may not read is passed over; a readable one whose relation, field or
// target model the caller may not read fails the whole build.
Result<std::vector<Json>> build_agg_stages(const schema::Schema& schema,
                                           const access::Access& access, const NameSet& selected);

}  // namespace quillet::pipeline::lookup
