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

  RecordList() = default;
  RecordList(std::vector<T> records) {  // NOLINT: a list of records is a list of records
    items_.reserve(records.size());
    for (auto& r : records) items_.push_back(std::make_shared<T>(std::move(r)));
  }
  RecordList(std::initializer_list<T> records) requires std::copy_constructible<T> {
    items_.reserve(records.size());
    for (const auto& r : records) items_.push_back(std::make_shared<T>(r));
  }
  RecordList& operator=(std::initializer_list<T> records) requires std::copy_constructible<T> {
    return *this = RecordList(records);
  }

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  void clear() noexcept { items_.clear(); }
  void reserve(std::size_t n) { items_.reserve(n); }

  const T& operator[](std::size_t i) const { return *items_[i]; }
  T& operator[](std::size_t i) { return own(i); }
  const T& front() const { return *items_.front(); }
  T& front() { return own(0); }
  const T& back() const { return *items_.back(); }
  T& back() { return own(items_.size() - 1); }

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, items_.size()); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, items_.size()); }

  void push_back(T record) { items_.push_back(std::make_shared<T>(std::move(record))); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    items_.push_back(std::make_shared<T>(std::forward<Args>(args)...));
    return *items_.back();
  }
  iterator erase(const_iterator at) {
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(at.index()));
    return iterator(this, at.index());
  }
  iterator erase(const_iterator first, const_iterator last) {
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(first.index()),
                 items_.begin() + static_cast<std::ptrdiff_t>(last.index()));
    return iterator(this, first.index());
  }
  iterator insert(const_iterator at, T record) {
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at.index()), std::make_shared<T>(std::move(record)));
    return iterator(this, at.index());
  }

  // True when record i here is the very record j of `other`: neither list has
  // handed it out for change since they began to share it.
  bool shares(std::size_t i, const RecordList& other, std::size_t j) const noexcept {
    return items_[i] == other.items_[j];
  }

  friend bool operator==(const RecordList& a, const RecordList& b) requires std::equality_comparable<T> {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a.items_[i] != b.items_[i] && !(*a.items_[i] == *b.items_[i])) return false;
    }
    return true;
  }

 private:
  T& own(std::size_t i) {
    auto& item = items_[i];
    if (item.use_count() > 1) item = std::make_shared<T>(corvane::json::clone(std::as_const(*item)));
    return *item;
  }

  std::vector<std::shared_ptr<T>> items_;
};

}  // namespace qen::engine
