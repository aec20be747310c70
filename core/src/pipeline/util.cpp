#include "pipeline/util.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillet::pipeline::util {

namespace {

// Truncation toward zero that saturates at the int64 range instead of overflowing.
std::int64_t saturating_trunc(double d) {
    constexpr double two_63 = 9223372036854775808.0;
    if (d >= two_63) return std::numeric_limits<std::int64_t>::max();
    if (d <= -two_63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

// min(limit, cap) truncated toward zero; none when the limit is not a number or when the
// truncation is negative (NaN included), since such a limit would lift the cap.
std::optional<std::int64_t> capped_number(const Json& limit) {
    if (limit.is_number_unsigned()) {
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(limit.get<std::uint64_t>(), kT2qLimitCap));
    }
    std::int64_t n = 0;
    if (limit.is_number_integer()) {
        n = limit.get<std::int64_t>();
    } else if (limit.is_number_float()) {
        const double d = limit.get<double>();
        if (std::isnan(d)) return std::nullopt;
        n = saturating_trunc(d);
    } else {
        return std::nullopt;
    }
    if (n < 0) return std::nullopt;
    return std::min(n, kT2qLimitCap);
}

Json capped_or_cap(const Json* limit) {
    return json_int(limit ? capped_number(*limit).value_or(kT2qLimitCap) : kT2qLimitCap);
}

bool is_logic_group(std::string_view key) { return key == "$and" || key == "$or" || key == "$nor"; }

}  // namespace

void append_order(std::vector<Json>& stages, const Json* sort, const Json* skip,
                  const Json* limit) {
    if (sort && !sort->is_null()) stages.push_back(single_member("$sort", *sort));
    if (skip && !skip->is_null()) stages.push_back(single_member("$skip", *skip));
    if (limit && !limit->is_null()) stages.push_back(single_member("$limit", *limit));
}

std::optional<Json> force_t2q_limit(const schema::registry::Registry& registry, const Json* limit) {
    if (registry.profile.is_text2query()) return capped_or_cap(limit);
    if (!limit) return std::nullopt;
    return *limit;
}

std::optional<Json> clamp_t2q_limit(const schema::registry::Registry& registry, const Json* limit) {
    if (!limit) return std::nullopt;
    if (registry.profile.is_text2query() && limit->is_number()) return capped_or_cap(limit);
    return *limit;
}

// Walked with an explicit work list: a having condition may nest as deep as its producer likes.
void collect_having_agg_refs(const Json& expr, const std::function<bool(std::string_view)>& accept,
                             NameSet& out) {
    std::vector<const Json*> todo{&expr};
    while (!todo.empty()) {
        const Json* e = todo.back();
        todo.pop_back();
        if (!e->is_object()) continue;
        for (const auto& [key, value] : e->items()) {
            if (is_logic_group(key)) {
                if (value.is_array()) {
                    for (const Json& item : value) todo.push_back(&item);
                }
            } else if (!key.starts_with('$') && accept(key)) {
                out.insert(key);
            }
        }
    }
}

}  // namespace quillet::pipeline::util
