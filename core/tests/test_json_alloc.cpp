// The heap of JSON values: every container of the type takes its blocks from it, blocks may be
// freed on another thread than the one that took them, and a request too large to size is
// refused before anything is taken.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "common.hpp"

using namespace quillet;

namespace {

template <class A>
struct IsJsonAllocator : std::false_type {};
template <class T>
struct IsJsonAllocator<JsonAllocator<T>> : std::true_type {};

// Objects and arrays, whatever their container types, keep the JSON heap.
static_assert(IsJsonAllocator<Json::object_t::allocator_type>::value);
static_assert(IsJsonAllocator<Json::array_t::allocator_type>::value);

Json document(int k) {
    Json doc = Json::object();
    doc["_id"] = "doc_" + std::to_string(k);
    doc["title"] = std::string(40 + k % 7, 't');
    doc["n"] = json_int(k);
    doc["tags"] = Json::array({"a", k, nullptr, 1.5});
    doc["meta"] = Json::object({{"k", k}, {"deep", Json::array({Json::object({{"x", k}})})}});
    return doc;
}

}  // namespace

TEST(JsonHeap, NamesOneOfTheTwoHeapsAndKeepsIt) {
    const std::string_view name = json_heap::name();
    EXPECT_TRUE(name == "mimalloc" || name == "std") << name;
    Json v = document(1);
    EXPECT_EQ(std::string_view(json_heap::name()), name);
}

TEST(JsonHeap, ValuesBuiltOnOtherThreadsAreCopiedAndFreedHere) {
    std::vector<Json> built(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&built, t] {
            Json arr = Json::array();
            for (int k = 0; k < 2000; ++k) arr.push_back(document(t * 2000 + k));
            built[t] = std::move(arr);
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) {
        ASSERT_EQ(built[t].size(), 2000u);
        const Json copy = built[t];
        EXPECT_EQ(copy, built[t]);
        EXPECT_EQ(copy[1999]["meta"]["deep"][0]["x"], t * 2000 + 1999);
    }
    built.clear();  // every block freed on this thread
}

TEST(JsonHeap, RequestTooLargeToSizeIsRefused) {
    JsonAllocator<Json> alloc;
    const std::size_t n = std::numeric_limits<std::size_t>::max() / sizeof(Json) + 1;
    EXPECT_THROW((void)alloc.allocate(n), std::bad_array_new_length);
    Json* one = alloc.allocate(1);
    alloc.deallocate(one, 1);
}
