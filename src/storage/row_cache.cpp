/*
 * Keeps entries in a list ordered most recent first, plus a map from each key to its list node,
 * both guarded by one mutex. Get and Put move a touched entry to the front by splicing, which
 * keeps the map's stored iterators valid. Eviction always takes from the back of the list. A full
 * cache reuses its oldest entry's list and map nodes for a new key.
 */
#include "storage/row_cache.h"

#include <cassert>
#include <iterator>

namespace brevault::storage {

LRUCache::LRUCache(std::int64_t capacity) : capacity_(capacity) { assert(capacity >= 1); }

std::optional<Value> LRUCache::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) {
    ++misses_;
    return std::nullopt;
  }
  // splice relinks the node without copying it, so the iterator held in items_ still points at the
  // entry.
  eviction_q_.splice(eviction_q_.begin(), eviction_q_, it->second);
  it->second->accessed = Clock::now();
  ++hits_;
  return it->second->value;
}

void LRUCache::Put(const std::string& key, Value value, std::int64_t size) {
  std::lock_guard lock(mu_);
  Clock::time_point now = Clock::now();
  auto it = items_.find(key);
  if (it != items_.end()) {
    CacheItem& item = *it->second;
    item.value = std::move(value);
    item.size = size;
    item.dirty = true;
    item.accessed = now;
    eviction_q_.splice(eviction_q_.begin(), eviction_q_, it->second);
    return;
  }
  while (static_cast<std::int64_t>(items_.size()) > capacity_) evictOldest();
  if (static_cast<std::int64_t>(items_.size()) == capacity_) {
    // Full: the oldest entry's list and map nodes take the new one, so a cache that keeps
    // receiving fresh rows (every insert) allocates nothing.
    auto oldest = std::prev(eviction_q_.end());
    // extract detaches the map node under the old key, so it can be rekeyed and reinserted without
    // allocating.
    auto node = items_.extract(oldest->key);
    eviction_q_.splice(eviction_q_.begin(), eviction_q_, oldest);
    CacheItem& item = *oldest;
    item.key = key;
    item.value = std::move(value);
    item.size = size;
    item.dirty = true;
    item.accessed = now;
    item.created = now;
    node.key() = key;
    node.mapped() = oldest;
    items_.insert(std::move(node));
    return;
  }
  eviction_q_.push_front(CacheItem{key, std::move(value), size, true, now, now});
  items_.emplace(key, eviction_q_.begin());
}

void LRUCache::evictOldest() {
  // Guards against back() on an empty list.
  if (eviction_q_.empty()) return;
  items_.erase(eviction_q_.back().key);
  eviction_q_.pop_back();
}

std::int64_t LRUCache::Size() const {
  std::lock_guard lock(mu_);
  return static_cast<std::int64_t>(items_.size());
}

std::int64_t LRUCache::Hits() const {
  std::lock_guard lock(mu_);
  return hits_;
}

std::int64_t LRUCache::Misses() const {
  std::lock_guard lock(mu_);
  return misses_;
}

}  // namespace brevault::storage
