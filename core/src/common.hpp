// Shared vocabulary of the core: the JSON value type, the result type and the few helpers that
// every area uses to build values and messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_alloc.hpp"

namespace quillet {

// Objects keep their keys in a std::map, so every walk and every emitted object is in byte-wise
// sorted key order. Containers and their storage come from the JSON heap (json_alloc.hpp); the
// bytes of texts longer than a short string's inline room stay with the standard allocator.
using Json = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t,
                                  std::uint64_t, double, JsonAllocator>;

// A core operation gives its value or the final message the user will read.
template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

// A set of member names (fields, relations, computed columns); sorted, so every output built from
// one is deterministic.
using NameSet = std::set<std::string>;

// The items joined by `sep`: SQL lists, message lists.
inline std::string join_texts(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
}

// Values that reach the core from outside never nest deeper than this; conversion refuses deeper
// input, so recursive walks of JSON values may rely on it.
inline constexpr std::size_t kMaxDepth = 256;

// Integers have one form only: non-negative values are held unsigned.
inline Json json_int(std::int64_t v) {
    if (v >= 0) return Json(static_cast<std::uint64_t>(v));
    return Json(v);
}

// Compact JSON text of a value, as messages show it. Invalid UTF-8 never throws here.
inline std::string compact(const Json& v) {
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quillet
