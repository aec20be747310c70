// Overlay of hand-written schema definitions onto base ones (typically definitions derived from a
// database catalogue): permissions, relations and field details the catalogue cannot give.
//
// Works on plain definition values as `register` accepts them; it consults no registry,
// validates nothing and never fails.
#pragma once

#include "common.hpp"

namespace quillet::dialect::overlay {

// One entry per base entry, in base order (merged with the first overlay entry of the same name,
// else copied), then the overlay entries whose name no base entry carries, in overlay order. A
// value that is not an array counts as the empty array.
Json merge_schema(const Json& base, const Json& overlay);

// The base entry with the members the overlay names, rule by rule:
// - "fields", "relations": entry by entry, each overlay entry replacing the base's whole; only
//   when the base has the member at all;
// - "read", "write", "idPrefix", "collection", "computes", "indexes": replaced whole (null
//   included) when the overlay has the member;
// - anything else ("name", "timestamps", "datasource", "namespace", ...) stays the base's.
// A base entry that is not an object, or an overlay entry that is not one, gives the base's copy.
Json merge_one(const Json& base_entry, const Json& overlay_entry);

}  // namespace quillet::dialect::overlay
