// Canonical id text: the text by which ids and join keys are compared.
#pragma once

#include <string>

#include "common.hpp"

namespace quillet::bson {

// An object whose "$oid" member is a string gives that string; a string gives itself; every other
// value (null, booleans, numbers, arrays, other objects) gives its compact JSON text, keys in
// ascending order ("null", "true", 1 → "1", 1.0 → "1.0").
std::string id_key(const Json& v);

}  // namespace quillet::bson
