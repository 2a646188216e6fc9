#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/value.h"

namespace brevault::storage {

// A fixed-capacity cache of values under string keys that evicts the least recently used
// entry. Every disk table keeps its recently inserted or read rows in one of capacity 100,
// under the keys "row_0", "row_1", ... Evicted values are dropped; nothing is written back.
// Thread-safe; the cache calls nothing while holding its lock, so a caller may hold its own
// locks around any call.
class LRUCache {
 public:
  // REQUIRES: capacity >= 1.
  explicit LRUCache(std::int64_t capacity);

  // The value under `key` (now the most recent entry), or nullopt (counted as a miss).
  std::optional<Value> Get(const std::string& key);
  // Stores `value` under `key` as the most recent entry, evicting the least recently used
  // entry when a new key finds the cache full. `size` is kept, not interpreted.
  void Put(const std::string& key, Value value, std::int64_t size);
  std::int64_t Size() const;

  std::int64_t Hits() const;
  std::int64_t Misses() const;
  std::int64_t Capacity() const { return capacity_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct CacheItem {
    std::string key;
    Value value;
    std::int64_t size;
    bool dirty;
    Clock::time_point accessed;
    Clock::time_point created;
  };
  void evictOldest();

  const std::int64_t capacity_;
  mutable std::mutex mu_;
  std::list<CacheItem> eviction_q_;  // most recent first
  std::unordered_map<std::string, std::list<CacheItem>::iterator> items_;
  std::int64_t hits_ = 0;
  std::int64_t misses_ = 0;
  const Clock::time_point created_at_ = Clock::now();
};

}  // namespace brevault::storage
