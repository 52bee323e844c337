// A list of records whose copies share the records until one is changed.
//
// The State's contacts, conversations and teams are such lists, so that a
// batch's working copy costs a pointer per record, and the save can tell a
// record nobody asked to change from one that was handed out for change: the
// first is still the very object the stored State holds. Every non-const way
// to reach a record (operator[], back(), a mutable iterator, emplace_back)
// first gives this list its own copy of it, secrets in fresh wiping storage,
// so a change can never reach the other holders and never go unnoticed.
// Reaching a record for change without changing it only costs a comparison
// at the next save.
//
// The records are held in chunks of 64, and copies share whole chunks, so a
// copy (and dropping one) costs a pointer per chunk, and a list can tell a
// run of 64 records it shares with another at one look (`first_unshared`).
// Reaching a record for change first gives the list its own copy of that
// record's chunk (the other records in it still shared).
//
// The JSON form is that of std::vector<T>.
//
// Not thread-safe: whether a record is shared is judged by its use count, so
// every list that shares records is used under one lock (the store's).
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvane/json/record.hpp"

namespace qen::engine {

template <class T>
class RecordList {
  template <bool Mutable>
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using List = std::conditional_t<Mutable, RecordList, const RecordList>;
    using reference = std::conditional_t<Mutable, T&, const T&>;
    using pointer = std::conditional_t<Mutable, T*, const T*>;

    Iterator() = default;
    Iterator(List* list, std::size_t at) : list_(list), at_(at) {}
    operator Iterator<false>() const requires Mutable { return Iterator<false>(list_, at_); }

    reference operator*() const { return (*list_)[at_]; }
    pointer operator->() const { return &(*list_)[at_]; }
    reference operator[](difference_type n) const { return (*list_)[at_ + n]; }
    Iterator& operator++() { ++at_; return *this; }
    Iterator operator++(int) { auto old = *this; ++at_; return old; }
    Iterator& operator--() { --at_; return *this; }
    Iterator operator--(int) { auto old = *this; --at_; return old; }
    Iterator& operator+=(difference_type n) { at_ += n; return *this; }
    Iterator& operator-=(difference_type n) { at_ -= n; return *this; }
    friend Iterator operator+(Iterator i, difference_type n) { return i += n; }
    friend Iterator operator+(difference_type n, Iterator i) { return i += n; }
    friend Iterator operator-(Iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
      return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.at_ <=> b.at_; }

    std::size_t index() const { return at_; }

   private:
    List* list_ = nullptr;
    std::size_t at_ = 0;
  };

 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = Iterator<true>;
  using const_iterator = Iterator<false>;
  // Read and written as a JSON array.
  static constexpr bool json_list = true;
  static constexpr std::size_t kChunkRecords = 64;

  RecordList() = default;
  RecordList(std::vector<T> records) {  // NOLINT: a list of records is a list of records
    reserve(records.size());
    for (auto& r : records) push_back(std::move(r));
  }
  RecordList(std::initializer_list<T> records) requires std::copy_constructible<T> {
    reserve(records.size());
    for (const auto& r : records) push_back(r);
  }
  RecordList& operator=(std::initializer_list<T> records) requires std::copy_constructible<T> {
    return *this = RecordList(records);
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept {
    chunks_.clear();
    size_ = 0;
  }
  void reserve(std::size_t n) { chunks_.reserve((n + kChunkRecords - 1) / kChunkRecords); }

  const T& operator[](std::size_t i) const { return *item(i); }
  T& operator[](std::size_t i) { return own(i); }
  const T& front() const { return *item(0); }
  T& front() { return own(0); }
  const T& back() const { return *item(size_ - 1); }
  T& back() { return own(size_ - 1); }

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size_); }

  void push_back(T record) { append(std::make_shared<T>(std::move(record))); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return *append(std::make_shared<T>(std::forward<Args>(args)...));
  }
  iterator erase(const_iterator at) { return erase(at, at + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    std::vector<Item> all = items();
    all.erase(all.begin() + static_cast<std::ptrdiff_t>(first.index()),
              all.begin() + static_cast<std::ptrdiff_t>(last.index()));
    assign(std::move(all));
    return iterator(this, first.index());
  }
  iterator insert(const_iterator at, T record) {
    std::vector<Item> all = items();
    all.insert(all.begin() + static_cast<std::ptrdiff_t>(at.index()), std::make_shared<T>(std::move(record)));
    assign(std::move(all));
    return iterator(this, at.index());
  }

  // True when record i here is the very record j of `other`: neither list has
  // handed it out for change since they began to share it.
  bool shares(std::size_t i, const RecordList& other, std::size_t j) const noexcept {
    return item(i) == other.item(j);
  }

  // The first index from `from` on whose record is not the one at the same
  // index of `other` (an index `other` does not have counts as such), or
  // size(). Runs of records in a chunk both lists share are passed at once.
  std::size_t first_unshared(const RecordList& other, std::size_t from) const noexcept {
    while (from < size_) {
      if (from >= other.size_) return from;
      const std::size_t c = from / kChunkRecords;
      if (from % kChunkRecords == 0 && chunks_[c] == other.chunks_[c]) {
        from += chunks_[c]->size();
        continue;
      }
      if (!shares(from, other, from)) return from;
      ++from;
    }
    return size_;
  }

  friend bool operator==(const RecordList& a, const RecordList& b) requires std::equality_comparable<T> {
    if (a.size() != b.size()) return false;
    for (std::size_t i = a.first_unshared(b, 0); i < a.size(); i = a.first_unshared(b, i + 1)) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 private:
  using Item = std::shared_ptr<T>;
  using Chunk = std::vector<Item>;

  const Item& item(std::size_t i) const noexcept { return (*chunks_[i / kChunkRecords])[i % kChunkRecords]; }

  // The chunk, this list's own: copied first while another list shares it.
  Chunk& own_chunk(std::size_t c) {
    auto& chunk = chunks_[c];
    if (chunk.use_count() > 1) chunk = std::make_shared<Chunk>(*chunk);
    return *chunk;
  }

  T& own(std::size_t i) {
    auto& it = own_chunk(i / kChunkRecords)[i % kChunkRecords];
    if (it.use_count() > 1) it = std::make_shared<T>(corvane::json::clone(std::as_const(*it)));
    return *it;
  }

  Item& append(Item record) {
    if (chunks_.empty() || chunks_.back()->size() == kChunkRecords) {
      chunks_.push_back(std::make_shared<Chunk>());
      chunks_.back()->reserve(kChunkRecords);
    }
    Chunk& last = own_chunk(chunks_.size() - 1);
    last.push_back(std::move(record));
    ++size_;
    return last.back();
  }

  std::vector<Item> items() const {
    std::vector<Item> out;
    out.reserve(size_);
    for (const auto& chunk : chunks_) out.insert(out.end(), chunk->begin(), chunk->end());
    return out;
  }

  void assign(std::vector<Item> all) {
    clear();
    reserve(all.size());
    for (auto& record : all) append(std::move(record));
  }

  // Every chunk is full but the last, so index i lies in chunk i / 64.
  std::vector<std::shared_ptr<Chunk>> chunks_;
  std::size_t size_ = 0;
};

}  // namespace qen::engine
