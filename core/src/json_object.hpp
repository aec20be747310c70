// The object type of the core's JSON values: keys keep the order they were inserted in (the
// caller's order, for objects that came from outside), so a multi-key sort is applied in the order
// the caller wrote it. Lookup stays fast on large objects: past a few keys a hash index over the
// entries is kept beside them.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillet {

// Equality of two objects is order-sensitive: {"a": 1, "b": 2} and {"b": 2, "a": 1} differ, as
// embedded documents differ in MongoDB's comparison. Ordering compares the entries in order, key
// first. Where a result must not depend on the order the keys were given in, walk the object with
// `sorted_items` instead.
//
// Instantiated by the JSON type as ObjectType<StringType, basic_json, Compare, Allocator>; the
// comparator is ignored (keys compare as text), the allocator serves the entries and the index.
template <class Key, class T, class IgnoredCompare = std::less<>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class InsertionOrderedMap {
    using Traits = std::allocator_traits<Allocator>;
    // Entries are held with a mutable key so the vector moves them when it grows; the map itself
    // never changes a key in place.
    using Entry = std::pair<Key, T>;
    using EntryAllocator = typename Traits::template rebind_alloc<Entry>;
    using Entries = std::vector<Entry, EntryAllocator>;
    // A slot of the index: the upper half the key's hash, the lower half the entry's position plus
    // one (0 marks an empty slot). Linear probing from the hash's home slot.
    using Slot = std::uint64_t;
    using SlotAllocator = typename Traits::template rebind_alloc<Slot>;
    using Slots = std::vector<Slot, SlotAllocator>;

public:
    using key_type = Key;
    using mapped_type = T;
    using value_type = Entry;
    using allocator_type = Allocator;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = value_type&;
    using const_reference = const value_type&;
    using iterator = typename Entries::iterator;
    using const_iterator = typename Entries::const_iterator;
    using key_compare = std::equal_to<>;

    // Objects up to this many keys are searched entry by entry; beyond, through the index.
    static constexpr size_type kIndexFrom = 8;

    InsertionOrderedMap() = default;
    explicit InsertionOrderedMap(const Allocator& alloc)
        : entries_(EntryAllocator(alloc)), slots_(SlotAllocator(alloc)) {}
    template <class It>
    InsertionOrderedMap(It first, It last, const Allocator& alloc = Allocator())
        : InsertionOrderedMap(alloc) {
        insert(first, last);
    }
    InsertionOrderedMap(std::initializer_list<value_type> init,
                        const Allocator& alloc = Allocator())
        : InsertionOrderedMap(alloc) {
        insert(init.begin(), init.end());
    }

    iterator begin() noexcept { return entries_.begin(); }
    iterator end() noexcept { return entries_.end(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    const_iterator cbegin() const noexcept { return entries_.cbegin(); }
    const_iterator cend() const noexcept { return entries_.cend(); }

    bool empty() const noexcept { return entries_.empty(); }
    size_type size() const noexcept { return entries_.size(); }
    size_type max_size() const noexcept {
        return std::min<size_type>(entries_.max_size(), std::uint32_t(-1) - 1);
    }
    // Room for `n` entries, and for their index when they need one, so filling a large object
    // never grows either.
    void reserve(size_type n) {
        entries_.reserve(n);
        if (n > kIndexFrom && slot_count_for(n) > slots_.size()) rehash(n);
    }
    void clear() noexcept {
        entries_.clear();
        slots_.clear();
    }
    allocator_type get_allocator() const { return allocator_type(entries_.get_allocator()); }

    template <class K>
    iterator find(const K& key) {
        return begin() + static_cast<difference_type>(position(std::string_view(key)));
    }
    template <class K>
    const_iterator find(const K& key) const {
        return begin() + static_cast<difference_type>(position(std::string_view(key)));
    }
    template <class K>
    size_type count(const K& key) const {
        return position(std::string_view(key)) == size() ? 0 : 1;
    }
    template <class K>
    bool contains(const K& key) const {
        return count(key) != 0;
    }

    template <class K>
    T& at(const K& key) {
        auto it = find(key);
        if (it == end()) throw std::out_of_range("key not found");
        return it->second;
    }
    template <class K>
    const T& at(const K& key) const {
        auto it = find(key);
        if (it == end()) throw std::out_of_range("key not found");
        return it->second;
    }

    template <class K>
    T& operator[](K&& key) {
        return try_emplace(std::forward<K>(key)).first->second;
    }
    template <class K>
    const T& operator[](const K& key) const {
        return at(key);
    }

    // A new key goes to the end; an existing key keeps its place and its value.
    template <class K, class... Args>
    std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
        const std::string_view text(key);
        const std::uint32_t hash = slots_.empty() ? 0 : hash_of(text);
        const size_type at_pos = position(text, hash);
        if (at_pos != size()) return {begin() + static_cast<difference_type>(at_pos), false};
        entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                              std::forward_as_tuple(std::forward<Args>(args)...));
        appended(hash);
        return {std::prev(end()), true};
    }
    // Appends an entry under a key the caller knows is not present yet, sparing the search.
    template <class K>
    iterator append_new(K&& key) {
        const std::string_view text(key);
        const std::uint32_t hash = slots_.empty() ? 0 : hash_of(text);
        entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                              std::forward_as_tuple());
        appended(hash);
        return std::prev(end());
    }
    template <class K, class V>
    std::pair<iterator, bool> emplace(K&& key, V&& value) {
        return try_emplace(std::forward<K>(key), std::forward<V>(value));
    }
    template <class P>
    std::pair<iterator, bool> insert(P&& entry) {
        return try_emplace(std::forward<P>(entry).first, std::forward<P>(entry).second);
    }
    template <class It>
    void insert(It first, It last) {
        for (; first != last; ++first) insert(*first);
    }
    // A value for the key, inserted at the end or replacing the value in place.
    template <class K, class V>
    std::pair<iterator, bool> insert_or_assign(K&& key, V&& value) {
        auto [it, added] = try_emplace(std::forward<K>(key));
        it->second = std::forward<V>(value);
        return {it, added};
    }

    template <class K, class = std::enable_if_t<!std::is_convertible_v<const K&, const_iterator>>>
    size_type erase(const K& key) {
        const size_type at_pos = position(std::string_view(key));
        if (at_pos == size()) return 0;
        erase(begin() + static_cast<difference_type>(at_pos));
        return 1;
    }
    iterator erase(const_iterator pos) {
        const auto at_pos = static_cast<size_type>(pos - cbegin());
        if (!slots_.empty()) unindex(at_pos);
        auto next = entries_.erase(pos);
        if (size() <= kIndexFrom) slots_.clear();
        return next;
    }
    iterator erase(iterator pos) { return erase(const_iterator(pos)); }
    iterator erase(const_iterator first, const_iterator last) {
        if (first == last) return begin() + (first - cbegin());
        auto next = entries_.erase(first, last);
        const auto offset = next - begin();
        reindex();
        return begin() + offset;
    }
    iterator erase(iterator first, iterator last) {
        return erase(const_iterator(first), const_iterator(last));
    }

    // Removes every entry the predicate holds for, in one pass that keeps the order of the rest;
    // erasing entry by entry would move the later entries once per erase.
    template <class Pred>
    size_type erase_if(Pred pred) {
        auto kept_end = std::remove_if(entries_.begin(), entries_.end(),
                                       [&](const Entry& e) { return pred(e); });
        const auto removed = static_cast<size_type>(entries_.end() - kept_end);
        if (removed == 0) return 0;
        entries_.erase(kept_end, entries_.end());
        reindex();
        return removed;
    }

    void swap(InsertionOrderedMap& other) noexcept {
        entries_.swap(other.entries_);
        slots_.swap(other.slots_);
    }

    friend bool operator==(const InsertionOrderedMap& a, const InsertionOrderedMap& b) noexcept {
        return a.entries_ == b.entries_;
    }
    friend std::partial_ordering operator<=>(const InsertionOrderedMap& a,
                                             const InsertionOrderedMap& b) noexcept {
        auto x = a.begin();
        auto y = b.begin();
        for (; x != a.end() && y != b.end(); ++x, ++y) {
            if (auto c = x->first <=> y->first; c != 0) return c;
            if (auto c = x->second <=> y->second; c != 0) return c;
        }
        return a.size() <=> b.size();
    }
    friend bool operator<(const InsertionOrderedMap& a, const InsertionOrderedMap& b) noexcept {
        return (a <=> b) < 0;
    }

private:
    // 32 bits of the key's hash: the home slot is taken from them and they are kept in the slot,
    // so moving a slot never needs the key again.
    static std::uint32_t hash_of(std::string_view text) noexcept {
        const std::uint64_t h = std::hash<std::string_view>{}(text);
        return static_cast<std::uint32_t>(h >> 32 ^ h);
    }
    static Slot tag_of(std::uint32_t hash) noexcept { return static_cast<Slot>(hash) << 32; }
    // Twice the keys at least, so probe runs stay short.
    static size_type slot_count_for(size_type n) noexcept {
        size_type count = 32;
        while (count < 2 * n) count *= 2;
        return count;
    }

    size_type position(std::string_view key) const noexcept {
        if (slots_.empty()) return scan(key);
        return position(key, hash_of(key));
    }
    size_type position(std::string_view key, std::uint32_t hash) const noexcept {
        if (slots_.empty()) return scan(key);
        const size_type mask = slots_.size() - 1;
        const Slot tag = tag_of(hash);
        for (size_type i = hash & mask;; i = (i + 1) & mask) {
            const Slot slot = slots_[i];
            if (slot == 0) return size();
            if ((slot & ~Slot{0xFFFFFFFF}) == tag) {
                const size_type at_pos = (slot & 0xFFFFFFFF) - 1;
                if (entries_[at_pos].first == key) return at_pos;
            }
        }
    }
    size_type scan(std::string_view key) const noexcept {
        for (size_type i = 0; i < entries_.size(); ++i) {
            if (entries_[i].first == key) return i;
        }
        return entries_.size();
    }

    void place(size_type at_pos, std::uint32_t hash) noexcept {
        const size_type mask = slots_.size() - 1;
        size_type i = hash & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = tag_of(hash) | static_cast<Slot>(at_pos + 1);
    }
    // The last entry was just appended; `hash` is its key's.
    void appended(std::uint32_t hash) {
        const size_type n = size();
        if (slots_.empty()) {
            if (n > kIndexFrom) rehash(n);
        } else if (2 * n > slots_.size()) {
            rehash(n);
        } else {
            place(n - 1, hash);
        }
    }
    void rehash(size_type n) {
        slots_.assign(slot_count_for(n), Slot{0});
        for (size_type i = 0; i < entries_.size(); ++i) place(i, hash_of(entries_[i].first));
    }
    void reindex() {
        if (size() <= kIndexFrom) {
            slots_.clear();
        } else {
            rehash(size());
        }
    }
    // Takes the entry at `at_pos` out of the index before it leaves the entries: its slot is
    // emptied and the run after it closed up (so no probe stops early), then every later entry's
    // position moves down by one.
    void unindex(size_type at_pos) noexcept {
        const size_type mask = slots_.size() - 1;
        const Slot want = static_cast<Slot>(at_pos + 1);
        size_type hole = hash_of(entries_[at_pos].first) & mask;
        while ((slots_[hole] & 0xFFFFFFFF) != want) hole = (hole + 1) & mask;
        for (size_type i = (hole + 1) & mask; slots_[i] != 0; i = (i + 1) & mask) {
            const size_type home = static_cast<size_type>(slots_[i] >> 32) & mask;
            // The slot may move into the hole when its home is not in (hole, i] cyclically.
            const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
            if (!stays) {
                slots_[hole] = slots_[i];
                hole = i;
            }
        }
        slots_[hole] = 0;
        for (Slot& slot : slots_) {
            if ((slot & 0xFFFFFFFF) > want) --slot;
        }
    }

    Entries entries_;
    Slots slots_;
};

}  // namespace quillet
