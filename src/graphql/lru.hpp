/*
 * Pairs a list kept in order of use with a hash index of list iterators, one mutex guarding both,
 * so lookup, insert and eviction take constant time on average.
 */
#pragma once
// A least-recently-used cache of fixed capacity, safe for concurrent use.

#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace nw::graphql {

template <class K, class V, class Hash = std::hash<K>>
class LRUCache {
 public:
  explicit LRUCache(size_t capacity) : capacity_(capacity) {}

  std::optional<V> Get(const K& key) {
    std::lock_guard l(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // splice relinks the node without copying it, so the iterator stored in index_ stays valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void Put(const K& key, V value) {
    // Capacity zero turns the cache off: nothing is stored and Get misses.
    if (capacity_ == 0) return;
    std::lock_guard l(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    if (index_.size() > capacity_) {
      // The key is read from the last node, so the index entry must go before pop_back destroys
      // it.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  size_t Size() const {
    std::lock_guard l(mu_);
    return index_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<std::pair<K, V>> order_;  // most recent first
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator, Hash> index_;
};

}  // namespace nw::graphql
