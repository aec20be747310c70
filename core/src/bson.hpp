// How the document store tells values apart: the canonical id text by which ids and join keys are
// compared, and the equality its queries apply to two values.
#pragma once

#include <string>

#include "common.hpp"

namespace quillet::bson {

// An object whose "$oid" member is a string gives that string; a string gives itself; every other
// value (null, booleans, numbers, arrays, other objects) gives its compact JSON text, keys in
// ascending order ("null", "true", 1 → "1", 1.0 → "1.0").
std::string id_key(const Json& v);

// The equality of a query's `{field: value}`: numbers by their value whatever their kind, an
// integer and a double exactly (1 is 1.0, 2**53 + 1 is no double), NaN equal to NaN; arrays item
// by item and objects member by member in their order, each so; any other value equal only to one
// of its kind and value (true is not 1, "1" is not 1).
bool same_value(const Json& a, const Json& b);

}  // namespace quillet::bson
