/*
 * Pins how Json objects behave as insertion-ordered maps. Keys keep the order in which they were
 * first inserted through parsing, copying, updates and erasure, and plain equality and "<" depend
 * on that order; compact, sorted_keys and sorted_items give the view that doesn't. Large objects
 * find keys through an index, so the later tests mix inserts, lookups and erases of several kinds
 * and then check that lookups, contents and order still agree.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "common.hpp"

using namespace quillet;

namespace {

// Reads the keys in stored order, so comparing the result checks order and content together.
std::vector<std::string> keys_of(const Json& v) {
    std::vector<std::string> out;
    for (const auto& [key, value] : v.items()) out.push_back(key);
    return out;
}

}  // namespace

TEST(JsonObject, KeepsInsertionOrderThroughParseDumpAndCopy) {
    // The keys are deliberately out of alphabetical order; a container that sorted them would fail
    // the first check.
    Json v = Json::parse(R"({"priority": -1, "createdAt": -1, "a": {"z": 1, "b": 2}})");
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"priority", "createdAt", "a"}));
    v["b"] = 1;
    v["priority"] = 1;  // an existing key keeps its place
    EXPECT_EQ(v.dump(), R"({"priority":1,"createdAt":-1,"a":{"z":1,"b":2},"b":1})");
    Json copy = v;
    EXPECT_EQ(copy.dump(), v.dump());
    // Canonical text sorts at every depth; sorted_items walks one level in sorted order.
    EXPECT_EQ(compact(v), R"({"a":{"b":2,"z":1},"b":1,"createdAt":-1,"priority":1})");
    std::vector<std::string> sorted;
    for (const auto& [key, value] : sorted_items(v)) sorted.push_back(key);
    EXPECT_EQ(sorted, (std::vector<std::string>{"a", "b", "createdAt", "priority"}));
    // A value that isn't an object has no items to sort and gives an empty list.
    EXPECT_TRUE(sorted_items(Json::array({1})).empty());
}

TEST(JsonObject, EqualityAndOrderingFollowKeyOrder) {
    const Json ab = Json::parse(R"({"a": 1, "b": 2})");
    const Json ba = Json::parse(R"({"b": 2, "a": 1})");
    EXPECT_NE(ab, ba);
    EXPECT_EQ(sorted_keys(ab), sorted_keys(ba));
    EXPECT_EQ(ab, Json::parse(R"({"a": 1, "b": 2})"));
    // Entries are compared one by one from the front, so "a" against "b" decides before any value
    // is looked at. An object that is a prefix of another sorts first, as the last check shows.
    EXPECT_TRUE(ab < ba);
    EXPECT_FALSE(ba < ab);
    EXPECT_TRUE(Json::parse(R"({"a": 1})") < ab);
}

// Random inserts, lookups and erases on objects small and large (through the index) agree with
// a reference, and the order stays the order of first insertion.
TEST(JsonObject, LookupInsertAndEraseStayConsistentPastTheIndexThreshold) {
    // A fixed seed replays the same steps on every run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (std::size_t bound : {6u, 40u, 3000u}) {
        Json v = Json::object();
        std::vector<std::string> order;
        std::map<std::string, int> want;
        for (int step = 0; step < 20000; ++step) {
            const std::string key = "k" + std::to_string(rng() % bound);
            const unsigned op = rng() % 4;
            // Half of the steps write, a quarter erase and a quarter look up, so in the long run
            // about two thirds of the possible keys are present.
            if (op < 2) {
                // Appended only when absent: overwriting keeps a key's place, while a key that was
                // erased and comes back goes to the end.
                if (!want.contains(key)) order.push_back(key);
                want[key] = step;
                v[key] = step;
            } else if (op == 2) {
                const bool had = want.erase(key) != 0;
                if (had) std::erase(order, key);
                EXPECT_EQ(v.erase(key), had ? 1u : 0u);
            } else {
                auto it = v.find(key);
                ASSERT_EQ(it != v.end(), want.contains(key)) << key;
                if (it != v.end()) EXPECT_EQ(*it, want[key]);
            }
        }
        ASSERT_EQ(keys_of(v), order) << bound;
        for (const auto& [key, value] : want) EXPECT_EQ(v.at(key), value);
        EXPECT_FALSE(v.contains("absent"));
    }
}

TEST(JsonObject, EraseByIteratorAndRangeKeepsTheIndex) {
    Json v = Json::object();
    for (int i = 0; i < 100; ++i) v["k" + std::to_string(i)] = i;
    // Every other entry through iterators, as a walk that drops what it does not keep.
    for (auto it = v.begin(); it != v.end();) {
        // erase returns the iterator to the entry after the removed one, so only the branch that
        // keeps an entry may advance. Advancing in both would skip entries.
        it = it.value().get<int>() % 2 ? std::next(it) : v.erase(it);
    }
    ASSERT_EQ(v.size(), 50u);
    EXPECT_EQ(v.begin().key(), "k1");
    for (int i = 0; i < 100; ++i) EXPECT_EQ(v.contains("k" + std::to_string(i)), i % 2 == 1);
    auto& obj = v.get_ref<Json::object_t&>();
    // Entry i now holds k(2i + 1), so positions 10 to 44 are k21 to k89. Ten entries remain before
    // the gap and five after it, k91 to k99.
    obj.erase(obj.begin() + 10, obj.begin() + 45);
    ASSERT_EQ(v.size(), 15u);
    EXPECT_TRUE(v.contains("k91") && v.contains("k19") && !v.contains("k21"));
    v["k21"] = 0;
    EXPECT_EQ(std::prev(v.end()).key(), "k21");
    // One pass for many removals from a large object; the index follows.
    Json big = Json::object();
    for (int i = 0; i < 100000; ++i) big["k" + std::to_string(i)] = i;
    // Keeps the values that leave 7 when divided by 1000, which is 100 out of 100000.
    const auto removed = big.get_ref<Json::object_t&>().erase_if(
        [](const auto& entry) { return entry.second.template get<int>() % 1000 != 7; });
    EXPECT_EQ(removed, 99900u);
    ASSERT_EQ(big.size(), 100u);
    EXPECT_EQ(big.begin().key(), "k7");
    // Looks up a kept key near the end, whose position has moved far forward, and its removed
    // neighbour; a stale index would get one of them wrong.
    EXPECT_TRUE(big.contains("k99007") && !big.contains("k99008"));
}
