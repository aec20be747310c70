/*
 * Answers questions about letter classes from constant tables. An index built on first use splits
 * the class table into views and sorts its members for binary search, while the range query walks
 * the classes directly. Returned views point into the static table, so they stay valid for the
 * whole run.
 */
#include "unicode_fold.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace quillet::text {

namespace {

#include "unicode_fold_table.inc"

// Each class as a view into the table, and the code points by value for lookups.
struct Index {
    std::vector<std::u32string_view> classes;
    std::vector<std::pair<char32_t, std::size_t>> by_member;
};

const Index& index() {
    static const Index built = [] {
        Index ix;
        const std::u32string_view all(kFoldClasses, std::size(kFoldClasses));
        // Each class is its member count followed by its members: a count of 3 at position 0 puts
        // members at 1 to 3 and the next count at 4.
        for (std::size_t at = 0; at < all.size(); at += 1 + all[at]) {
            ix.classes.push_back(all.substr(at + 1, all[at]));
            for (char32_t c : ix.classes.back())
                ix.by_member.emplace_back(c, ix.classes.size() - 1);
        }
        std::sort(ix.by_member.begin(), ix.by_member.end());
        return ix;
    }();
    return built;
}

}  // namespace

std::u32string_view fold_class(char32_t c) {
    const Index& ix = index();
    auto it = std::lower_bound(ix.by_member.begin(), ix.by_member.end(), c,
                               [](const auto& e, char32_t v) { return e.first < v; });
    // The search may stop at a larger code point, hence the equality check.
    if (it == ix.by_member.end() || it->first != c) return {};
    return ix.classes[it->second];
}

std::u32string fold_members_beyond(char32_t lo, char32_t hi) {
    std::u32string out;
    for (std::u32string_view cls : index().classes) {
        const bool meets =
            std::any_of(cls.begin(), cls.end(), [&](char32_t c) { return c >= lo && c <= hi; });
        if (!meets) continue;
        for (char32_t c : cls)
            if (c < lo || c > hi) out.push_back(c);
    }
    return out;
}

bool has_both_cases(char32_t c) {
    return std::find(std::begin(kBothCases), std::end(kBothCases), c) != std::end(kBothCases);
}

}  // namespace quillet::text
