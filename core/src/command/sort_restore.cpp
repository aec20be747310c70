/*
 * Maps each id's key text to its position, pairs every item with that position, sorts the pairs
 * and moves the documents out in that order; a separate check looks for dotted `$sort` keys.
 */
#include "command/sort_restore.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>

#include "bson.hpp"

namespace quillet::command::query {

void restore_sort_order(std::vector<Json>& items, const std::vector<Json>& ids,
                        const std::optional<Json>& sort) {
    if (!sort || ids.size() < 2) return;
    std::unordered_map<std::string, std::size_t> rank;
    rank.reserve(ids.size());
    // try_emplace keeps the first position: ids a, b, a rank a at 0, not 2.
    for (std::size_t i = 0; i < ids.size(); ++i) rank.try_emplace(bson::id_key(ids[i]), i);

    static const Json kNull = nullptr;
    // Ranked once per item, not inside the comparison.
    std::vector<std::pair<std::size_t, Json*>> ranked;
    ranked.reserve(items.size());
    for (auto& item : items) {
        // An item without an `_id`, or one that is no object, is looked up as a null id.
        const Json* id = &kNull;
        if (item.is_object()) {
            if (auto it = item.find("_id"); it != item.end()) id = &*it;
        }
        auto found = rank.find(bson::id_key(*id));
        // With three ids the ranks are 0 to 2, so an unlisted item gets 3 and sorts last. The
        // pointers require `items` to stay unresized until the moves finish.
        ranked.emplace_back(found == rank.end() ? ids.size() : found->second, &item);
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Json> sorted;
    sorted.reserve(items.size());
    for (auto& [r, item] : ranked) sorted.push_back(std::move(*item));
    items = std::move(sorted);
}

bool sorts_by_relation(const Json* stage) {
    if (!stage || !stage->is_object()) return false;
    auto it = stage->find("$sort");
    if (it == stage->end() || !it->is_object()) return false;
    for (const auto& [key, direction] : it->items()) {
        if (key.find('.') != std::string::npos) return true;
    }
    return false;
}

bool sorts_by_relation(const std::optional<Json>& stage) {
    // An absent stage becomes a null pointer, which the other overload answers with false.
    return sorts_by_relation(stage ? &*stage : nullptr);
}

}  // namespace quillet::command::query
