/*
 * Pairs a recency-ordered list with a hash index of iterators into it, both guarded by one mutex,
 * so that lookup, promotion to the front and eviction from the back take constant time on average.
 */
#pragma once
// A least-recently-used cache of fixed capacity, safe for concurrent use.

#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

#include "util/sync.hpp"

namespace nw::graphql {

template <class K, class V, class Hash = std::hash<K>>
class LRUCache {
 public:
  explicit LRUCache(size_t capacity) : capacity_(capacity) {}

  std::optional<V> Get(const K& key) NW_EXCLUDES(mu_) {
    MutexLock l(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // Splicing relinks the node without copying or moving it, so the iterator held in the index
    // stays valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void Put(const K& key, V value) NW_EXCLUDES(mu_) {
    if (capacity_ == 0) return;
    // What leaves the cache is released once the lock is let go.
    std::list<std::pair<K, V>> evicted;
    MutexLock l(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      // The old value ends up in the parameter and is destroyed only after the lock is released.
      std::swap(it->second->second, value);
      order_.splice(order_.begin(), order_, it->second);
      l.Unlock();
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    if (index_.size() > capacity_) {
      // The index entry goes first, since its key is read from the node about to leave the list.
      index_.erase(order_.back().first);
      evicted.splice(evicted.begin(), order_, std::prev(order_.end()));
    }
    l.Unlock();
  }

  size_t Size() const NW_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return index_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable Mutex mu_;
  std::list<std::pair<K, V>> order_ NW_GUARDED_BY(mu_);  // most recent first
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator, Hash> index_ NW_GUARDED_BY(mu_);
};

}  // namespace nw::graphql
