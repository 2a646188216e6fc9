#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace brevault::storage {

// One slot of a KeyTable: a key as its Keys store it, and a row number (or, for a key of
// several rows, kKeyRowList plus the number of their list).
struct KeySlot {
  std::uint64_t key = 0;
  std::uint64_t row = 0;
};

// Keys of one integer each: the integer is the stored key itself.
class IntegerKeys {
 public:
  using Key = std::int64_t;
  static std::uint64_t Hash(Key key) {
    auto x = static_cast<std::uint64_t>(key);
    x ^= x >> 32;
    x *= 0xd6e8feb86659fd93ULL;
    x ^= x >> 32;
    x *= 0xd6e8feb86659fd93ULL;
    x ^= x >> 32;
    return x;
  }
  std::uint64_t HashOf(std::uint64_t stored) const { return Hash(static_cast<Key>(stored)); }
  static bool Equal(std::uint64_t stored, Key key, std::uint64_t /*hash*/) {
    return stored == static_cast<std::uint64_t>(key);
  }
  static std::uint64_t Store(Key key, std::uint64_t /*hash*/) { return static_cast<std::uint64_t>(key); }
  static void Release(std::uint64_t /*stored*/) {}
  static std::int64_t Bytes() { return 0; }
  static std::int64_t BytesPerKey(std::size_t /*keys*/) { return 0; }
  static void Compact(std::span<KeySlot> /*slots*/, std::uint64_t /*empty*/) {}
};

// Keys of any bytes, kept one after another in one arena: a stored key is the key's offset
// there (low 48 bits) and the top 16 bits of its hash, which settle most unequal probes
// without reading the arena. Keys taken out leave a hole until Compact.
class ByteKeys {
 public:
  using Key = std::string_view;
  static std::uint64_t Hash(Key key) { return std::hash<std::string_view>{}(key); }
  std::uint64_t HashOf(std::uint64_t stored) const { return Hash(view(stored)); }
  bool Equal(std::uint64_t stored, Key key, std::uint64_t hash) const {
    return (stored >> kOffsetBits) == (hash >> kOffsetBits) && view(stored) == key;
  }
  std::uint64_t Store(Key key, std::uint64_t hash) {
    const std::uint64_t offset = arena_.size();
    const auto size = static_cast<std::uint32_t>(key.size());
    arena_.resize(arena_.size() + sizeof size + key.size());
    std::memcpy(arena_.data() + offset, &size, sizeof size);
    std::memcpy(arena_.data() + offset + sizeof size, key.data(), key.size());
    return offset | (hash >> kOffsetBits << kOffsetBits);
  }
  void Release(std::uint64_t stored) { holes_ += sizeof(std::uint32_t) + view(stored).size(); }
  std::int64_t Bytes() const { return static_cast<std::int64_t>(arena_.capacity()); }
  // What a key takes in the arena on average, holes included.
  std::int64_t BytesPerKey(std::size_t keys) const {
    return keys == 0 ? 0 : static_cast<std::int64_t>(arena_.size() / keys);
  }
  // Closes the holes, once they are as large as the keys still held.
  void Compact(std::span<KeySlot> slots, std::uint64_t empty) {
    if (holes_ < 4096 || holes_ * 2 < arena_.size()) return;
    ByteKeys kept;
    kept.arena_.reserve(arena_.size() - holes_);
    for (KeySlot& slot : slots) {
      if (slot.row == empty) continue;
      slot.key = kept.Store(view(slot.key), slot.key);
    }
    *this = std::move(kept);
  }

 private:
  static constexpr int kOffsetBits = 48;
  std::string_view view(std::uint64_t stored) const {
    const std::uint64_t offset = stored & ((std::uint64_t{1} << kOffsetBits) - 1);
    std::uint32_t size = 0;
    std::memcpy(&size, arena_.data() + offset, sizeof size);
    return {arena_.data() + offset + sizeof size, size};
  }

  std::vector<char> arena_;
  std::size_t holes_ = 0;  // bytes of keys taken out
};

// A hash table from keys to row numbers: open addressing with linear probing over one array
// of 16-byte slots (a power of two of them, at most three quarters full), taken out by
// shifting the slots after back, so no slot is ever a tombstone. A key of several rows
// (a non-unique index) keeps them in a list of its own. Not thread-safe.
template <typename Keys>
class KeyTable {
 public:
  using Key = typename Keys::Key;

  std::size_t Size() const { return size_; }

  // The bytes the table takes: its slots, its keys and its lists.
  std::int64_t Bytes() const {
    return static_cast<std::int64_t>(slots_.capacity() * sizeof(KeySlot)) + keys_.Bytes() + list_bytes_;
  }
  // About the bytes the table takes once `more` keys more are in.
  std::int64_t BytesWith(std::size_t more) const {
    const std::size_t capacity = std::max(slots_.size(), capacityFor(size_ + more));
    return static_cast<std::int64_t>(capacity * sizeof(KeySlot)) + keys_.Bytes() + list_bytes_ +
           static_cast<std::int64_t>(more) * keys_.BytesPerKey(size_);
  }
  // Makes room for `more` keys more, so that entering them moves no slot.
  void Reserve(std::size_t more) {
    keys_.Compact(slots_, kEmpty);
    const std::size_t capacity = capacityFor(size_ + more);
    if (capacity > slots_.size()) rehash(capacity);
  }
  void Clear() { *this = KeyTable(); }

  // Enters `row` under `key`; false, changing nothing, when `unique` and `key` has a row.
  bool Insert(Key key, std::uint64_t row, bool unique) {
    if (capacityFor(size_ + 1) > slots_.size()) rehash(capacityFor(size_ + 1));
    const std::uint64_t hash = Keys::Hash(key);
    std::size_t i = hash & mask_;
    for (; slots_[i].row != kEmpty; i = (i + 1) & mask_) {
      if (!keys_.Equal(slots_[i].key, key, hash)) continue;
      if (unique) return false;
      addToList(slots_[i], row);
      return true;
    }
    slots_[i] = KeySlot{keys_.Store(key, hash), row};
    ++size_;
    return true;
  }
  // Takes `row` out from under `key`, or with `any` whichever row `key` has (a unique key
  // has one). The row taken out; kEmpty when there was none.
  std::uint64_t Erase(Key key, std::uint64_t row, bool any) {
    const std::size_t i = find(key);
    if (i == kNone) return kEmpty;
    KeySlot& slot = slots_[i];
    if ((slot.row & kList) == 0) {
      if (!any && slot.row != row) return kEmpty;
      const std::uint64_t taken = slot.row;
      keys_.Release(slot.key);
      eraseSlot(i);
      return taken;
    }
    std::vector<std::uint64_t>& list = lists_[slot.row & ~kList];
    auto it = any ? list.begin() : std::ranges::find(list, row);
    if (it == list.end()) return kEmpty;
    const std::uint64_t taken = *it;
    *it = list.back();
    list.pop_back();
    if (list.size() == 1) {
      const std::uint64_t last = list.front();
      freeList(slot.row & ~kList);
      slot.row = last;
    }
    return taken;
  }
  // Appends to `out` the rows under `key`.
  void Find(Key key, std::vector<std::uint64_t>& out) const {
    const std::size_t i = find(key);
    if (i == kNone) return;
    const std::uint64_t row = slots_[i].row;
    if ((row & kList) == 0) {
      out.push_back(row);
      return;
    }
    const std::vector<std::uint64_t>& list = lists_[row & ~kList];
    out.insert(out.end(), list.begin(), list.end());
  }
  bool Contains(Key key) const { return find(key) != kNone; }
  // Starts loading the slot where a probe for `key` begins, for a probe soon after.
  void Prefetch(Key key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[Keys::Hash(key) & mask_]);
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static constexpr std::uint64_t kList = std::uint64_t{1} << 63;
  static constexpr std::size_t kNone = ~std::size_t{0};

  // The slots for `keys` keys: at most three quarters full.
  static std::size_t capacityFor(std::size_t keys) {
    if (keys == 0) return 0;
    return std::bit_ceil(std::max<std::size_t>(16, keys + keys / 3 + 1));
  }
  std::size_t find(Key key) const {
    if (size_ == 0) return kNone;
    const std::uint64_t hash = Keys::Hash(key);
    for (std::size_t i = hash & mask_; slots_[i].row != kEmpty; i = (i + 1) & mask_) {
      if (keys_.Equal(slots_[i].key, key, hash)) return i;
    }
    return kNone;
  }

  void rehash(std::size_t capacity) {
    std::vector<KeySlot> old = std::exchange(slots_, std::vector<KeySlot>(capacity, KeySlot{0, kEmpty}));
    mask_ = capacity - 1;
    for (const KeySlot& slot : old) {
      if (slot.row == kEmpty) continue;
      std::size_t i = keys_.HashOf(slot.key) & mask_;
      while (slots_[i].row != kEmpty) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  // Empties slot `hole`, moving back each slot after it that its probe would then miss.
  void eraseSlot(std::size_t hole) {
    for (std::size_t j = (hole + 1) & mask_; slots_[j].row != kEmpty; j = (j + 1) & mask_) {
      const std::size_t home = keys_.HashOf(slots_[j].key) & mask_;
      // The slot may fill the hole when its home is not after the hole (cyclically).
      if (((j - home) & mask_) >= ((j - hole) & mask_)) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole].row = kEmpty;
    --size_;
  }

  void addToList(KeySlot& slot, std::uint64_t row) {
    if ((slot.row & kList) == 0) {
      std::size_t number = lists_.size();
      if (!free_lists_.empty()) {
        number = free_lists_.back();
        free_lists_.pop_back();
      } else {
        lists_.emplace_back();
        list_bytes_ += sizeof(std::vector<std::uint64_t>);
      }
      appendToList(number, slot.row);
      slot.row = kList | number;
    }
    appendToList(slot.row & ~kList, row);
  }
  void appendToList(std::size_t number, std::uint64_t row) {
    std::vector<std::uint64_t>& list = lists_[number];
    const std::size_t before = list.capacity();
    list.push_back(row);
    list_bytes_ += static_cast<std::int64_t>((list.capacity() - before) * sizeof row);
  }
  void freeList(std::size_t number) {
    list_bytes_ -= static_cast<std::int64_t>(lists_[number].capacity() * sizeof(std::uint64_t));
    lists_[number] = {};
    free_lists_.push_back(number);
  }

  std::vector<KeySlot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  Keys keys_;
  std::vector<std::vector<std::uint64_t>> lists_;  // the rows of keys of several rows
  std::vector<std::size_t> free_lists_;
  std::int64_t list_bytes_ = 0;
};

}  // namespace brevault::storage
