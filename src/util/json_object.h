#pragma once
// The object type of the program's JSON documents: members keep the order they were inserted in
// (stored files are written back in their layout), and a key is found through a hash index once
// an object holds more than a few members, so that reading an object of n members costs O(n)
// rather than the O(n^2) of a plain ordered list, however many keys an answer from outside holds.
// The index hashes with a key of its own (util/keyed_hash.h), so no choice of keys can make
// them meet in one run of slots.
//
// The members are a std::vector of (key, value) pairs, as nlohmann::ordered_map keeps them; the
// index holds positions into it. Only the members below change the index, and none of them is
// const: concurrent reads of one document stay as safe as they are for a plain vector. Members
// appended through the vector itself (a writer that knows its keys are unique and in order) are
// found by a linear search until the next insertion through this map indexes them.
#include "util/keyed_hash.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvalen::json_detail {

// How an index hashes its keys: under a key of its own, drawn when the index is made. Nobody
// outside can compute where a text lands in a table whose key they do not know.
struct IndexHash {
  HashKey key = fresh_hash_key();
  std::uint64_t operator()(std::string_view text) const { return keyed_hash(key, text); }
};

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct indexed_map : std::vector<std::pair<const Key, T>, Allocator> {
  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<std::pair<const Key, T>, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;  // transparent: lookups by any text without a copy

 private:
  template <class K>
  using text_key = std::enable_if_t<std::is_convertible_v<const K&, std::string_view>>;

 public:
  // Objects up to this many members are searched linearly: cheaper than hashing for the small
  // objects that make up most documents, and they carry no index.
  static constexpr size_type LINEAR_MEMBERS = 16;

  indexed_map() noexcept(noexcept(Container())) : Container{} {}
  explicit indexed_map(const Allocator& alloc) noexcept(noexcept(Container(alloc))) : Container{alloc} {}
  template <class It>
  indexed_map(It first, It last, const Allocator& alloc = Allocator()) : Container{first, last, alloc} {
    reindex();
  }
  indexed_map(std::initializer_list<value_type> init, const Allocator& alloc = Allocator()) : Container{init, alloc} {
    reindex();
  }
  indexed_map(const indexed_map& other) : Container(other), index_(other.index_ ? new Index(*other.index_) : nullptr) {}
  indexed_map(indexed_map&& other) noexcept = default;
  indexed_map& operator=(const indexed_map& other) {
    if (this != &other) {
      Container::operator=(other);
      index_.reset(other.index_ ? new Index(*other.index_) : nullptr);
    }
    return *this;
  }
  indexed_map& operator=(indexed_map&& other) noexcept = default;
  ~indexed_map() = default;

  template <class K, class V>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    catch_up();
    if (const std::size_t at = position(std::string_view(key)); at != npos) return {this->begin() + at, false};
    Container::emplace_back(std::forward<K>(key), std::forward<V>(value));
    added();
    return {std::prev(this->end()), true};
  }

  template <class K, class = text_key<K>>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  template <class K, class = text_key<K>>
  const T& operator[](const K& key) const {
    return at(key);
  }

  template <class K, class = text_key<K>>
  T& at(const K& key) {
    const std::size_t found = position(std::string_view(key));
    if (found == npos) throw std::out_of_range("key not found");
    return (this->begin() + found)->second;
  }
  template <class K, class = text_key<K>>
  const T& at(const K& key) const {
    const std::size_t found = position(std::string_view(key));
    if (found == npos) throw std::out_of_range("key not found");
    return (this->begin() + found)->second;
  }

  template <class K, class = text_key<K>>
  iterator find(const K& key) {
    const std::size_t found = position(std::string_view(key));
    return found == npos ? this->end() : this->begin() + found;
  }
  template <class K, class = text_key<K>>
  const_iterator find(const K& key) const {
    const std::size_t found = position(std::string_view(key));
    return found == npos ? this->end() : this->begin() + found;
  }
  template <class K, class = text_key<K>>
  size_type count(const K& key) const {
    return position(std::string_view(key)) == npos ? 0 : 1;
  }
  template <class K, class = text_key<K>>
  bool contains(const K& key) const {
    return position(std::string_view(key)) != npos;
  }

  template <class K, class = text_key<K>>
  size_type erase(const K& key) {
    const auto it = find(key);
    if (it == this->end()) return 0;
    erase(it);
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    const auto removed = std::distance(first, last);
    const auto offset = std::distance(this->begin(), first);
    // Keys are const: the members after the gap are rebuilt in place, one step forward each.
    for (auto it = first; std::next(it, removed) != this->end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, removed))};
    }
    Container::resize(this->size() - static_cast<size_type>(removed));
    reindex();
    return this->begin() + offset;
  }

  std::pair<iterator, bool> insert(value_type&& value) { return emplace(value.first, std::move(value.second)); }
  std::pair<iterator, bool> insert(const value_type& value) { return emplace(value.first, value.second); }
  template <class InputIt, class = std::enable_if_t<std::is_convertible_v<
                               typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>>>
  void insert(InputIt first, InputIt last) {
    for (auto it = first; it != last; ++it) insert(*it);
  }

  void clear() noexcept {
    Container::clear();
    index_.reset();
  }
  void swap(indexed_map& other) noexcept {
    Container::swap(other);
    index_.swap(other.index_);
  }

  // Growing or shrinking through the vector would leave the index behind: not offered.
  void pop_back() = delete;
  void resize(size_type) = delete;
  template <class... A>
  void assign(A&&...) = delete;

 private:
  static constexpr std::size_t npos = std::size_t(-1);

  // Open addressing over a power-of-two table, at most two thirds full (slots_for). A key's hash
  // picks its first slot by its low bits; the slot holds the hash's high half as a tag and the
  // position + 1 in its low half (0: empty).
  struct Index {
    std::vector<std::uint64_t> slots;
    std::size_t covered = 0;  // members [0, covered) are in the table
    IndexHash hash;
  };

  static std::uint64_t hash_of(const Index& index, std::string_view key) { return index.hash(key); }

 public:
  // The slots of the table that holds `members`: a power of two, 32 at least, at most two thirds
  // full, where a probe for an absent key takes about five steps.
  static std::size_t slots_for(std::size_t members) {
    std::size_t size = 32;
    while (size < members + members / 2 + 1) size *= 2;
    return size;
  }

 private:
  static std::uint32_t tag_of(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }

  std::size_t position(std::string_view key) const {
    const std::size_t n = this->size();
    if (!index_ || index_->covered != n) {
      for (std::size_t i = 0; i < n; ++i)
        if (std::string_view((this->begin() + i)->first) == key) return i;
      return npos;
    }
    const std::uint64_t h = hash_of(*index_, key);
    const std::uint32_t tag = tag_of(h);
    const std::size_t mask = index_->slots.size() - 1;
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
      const std::uint64_t slot = index_->slots[s];
      if (slot == 0) return npos;
      const std::size_t at = static_cast<std::uint32_t>(slot) - 1;
      if ((slot >> 32) == tag && std::string_view((this->begin() + at)->first) == key) return at;
    }
  }

  // Puts member `at` into a table with room for it; a key already there keeps its first place.
  static void place(Index& index, std::string_view key, std::size_t at, const Container& members) {
    const std::uint64_t h = hash_of(index, key);
    const std::uint32_t tag = tag_of(h);
    const std::size_t mask = index.slots.size() - 1;
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
      std::uint64_t& slot = index.slots[s];
      if (slot == 0) {
        slot = (std::uint64_t{tag} << 32) | std::uint64_t(at + 1);
        return;
      }
      if ((slot >> 32) == tag && std::string_view(members[static_cast<std::uint32_t>(slot) - 1].first) == key) return;
    }
  }

  // Indexes every member not yet in the table (all of them after a rebuild).
  void catch_up() {
    const std::size_t n = this->size();
    if (n <= LINEAR_MEMBERS) return;
    if (!index_) index_ = std::make_unique<Index>();
    Index& index = *index_;
    if (index.covered > n) {  // the vector shrank behind the map's back
      index.slots.clear();
      index.covered = 0;
    }
    if (index.covered == n) return;
    if (index.slots.size() < n + n / 2 + 1) {
      index.slots.assign(slots_for(n), 0);
      index.covered = 0;
    }
    const Container& members = *this;
    for (std::size_t i = index.covered; i < n; ++i) place(index, std::string_view(members[i].first), i, members);
    index.covered = n;
  }

  void added() {
    if (index_ || this->size() > LINEAR_MEMBERS) catch_up();
  }

  void reindex() {
    index_.reset();
    catch_up();
  }

  std::unique_ptr<Index> index_;
};

}  // namespace corvalen::json_detail
