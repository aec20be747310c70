// Shared vocabulary of the core: the JSON value type, the result type and the few helpers that
// every area uses to build values and messages.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_alloc.hpp"
#include "json_object.hpp"

namespace quillet {

// Objects keep their keys in insertion order: the caller's order for objects that came from
// outside, so sorts, projections and emitted documents follow what the caller wrote. Results that
// must not depend on that order walk objects through `sorted_items`. Containers and their storage
// come from the JSON heap (json_alloc.hpp); the bytes of texts longer than a short string's
// inline room stay with the standard allocator.
using Json = nlohmann::basic_json<InsertionOrderedMap, std::vector, std::string, bool, std::int64_t,
                                  std::uint64_t, double, JsonAllocator>;

// One entry of an object walked in sorted order.
struct SortedItem {
    const std::string& key_;
    const Json& value_;
    const std::string& key() const { return key_; }
    const Json& value() const { return value_; }
};

// The entries of an object in byte-wise sorted key order, for every result that must be the same
// whatever order the keys were given in: the first failing key a check reports, numbering of
// generated names, canonical text stored or compared in SQL, messages that list keys. Empty for a
// value that is not an object. Holds pointers into `object`, which must outlive the walk.
class SortedItems {
public:
    explicit SortedItems(const Json& object) {
        if (!object.is_object()) return;
        const auto& entries = object.get_ref<const Json::object_t&>();
        items_.reserve(entries.size());
        bool in_order = true;
        for (const auto& entry : entries) {
            if (!items_.empty() && !(items_.back()->first < entry.first)) in_order = false;
            items_.push_back(&entry);
        }
        if (!in_order) {
            std::sort(items_.begin(), items_.end(),
                      [](const Entry* a, const Entry* b) { return a->first < b->first; });
        }
    }

    class iterator {
    public:
        using difference_type = std::ptrdiff_t;
        using value_type = SortedItem;
        iterator() = default;
        explicit iterator(const Json::object_t::value_type* const* at) : at_(at) {}
        SortedItem operator*() const { return {(*at_)->first, (*at_)->second}; }
        iterator& operator++() {
            ++at_;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++at_;
            return old;
        }
        bool operator==(const iterator&) const = default;

    private:
        const Json::object_t::value_type* const* at_ = nullptr;
    };

    iterator begin() const { return iterator(items_.data()); }
    iterator end() const { return iterator(items_.data() + items_.size()); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

private:
    using Entry = Json::object_t::value_type;
    std::vector<const Entry*> items_;
};

inline SortedItems sorted_items(const Json& object) { return SortedItems(object); }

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
    std::size_t size = items.empty() ? 0 : sep.size() * (items.size() - 1);
    for (const auto& item : items) size += item.size();
    out.reserve(size);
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

// A JSON array of the items, moved in. `Json(std::move(items))` would copy every item whole: the
// array type of `Json` takes its storage from the JSON heap, so a std::vector<Json> is a foreign
// container to it.
inline Json json_array(std::vector<Json>&& items) {
    Json out = Json::array();
    auto& array = out.get_ref<Json::array_t&>();
    array.reserve(items.size());
    for (auto& item : items) array.push_back(std::move(item));
    items.clear();
    return out;
}

// Integers have one form only: non-negative values are held unsigned.
inline Json json_int(std::int64_t v) {
    if (v >= 0) return Json(static_cast<std::uint64_t>(v));
    return Json(v);
}

// Whether every object in the value, at every depth, has its keys in sorted order.
inline bool keys_in_order(const Json& v) {
    if (v.is_array()) {
        for (const auto& item : v) {
            if (!keys_in_order(item)) return false;
        }
        return true;
    }
    if (!v.is_object()) return true;
    const std::string* last = nullptr;
    for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
        if ((last && !(*last < key)) || !keys_in_order(item)) return false;
        last = &key;
    }
    return true;
}

// The value with the keys of every object, at every depth, in sorted order.
inline Json sorted_keys(const Json& v) {
    if (v.is_array()) {
        Json out = Json::array();
        out.get_ref<Json::array_t&>().reserve(v.size());
        for (const auto& item : v) out.push_back(sorted_keys(item));
        return out;
    }
    if (!v.is_object()) return v;
    Json out = Json::object();
    for (const auto& [key, item] : sorted_items(v)) out.emplace(key, sorted_keys(item));
    return out;
}

// Canonical JSON text of a value: keys sorted at every depth, so two values that differ only in
// key order give the same text. Messages show values this way, and it is the text stored in and
// compared against SQL columns. Invalid UTF-8 never throws here.
inline std::string compact(const Json& v) {
    if (keys_in_order(v)) return v.dump(-1, ' ', false, Json::error_handler_t::replace);
    return sorted_keys(v).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The canonical text of `v` (keys sorted at every depth) that SQL stores and compares, so stored
// text stays comparable whatever order the caller gave. Strict where `compact` is lenient: it
// throws on invalid UTF-8, since a replaced character would store a different document.
inline std::string canonical_text(const Json& v) {
    return keys_in_order(v) ? v.dump() : sorted_keys(v).dump();
}

}  // namespace quillet
