#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/value.h"
#include "storage/schema.h"

namespace brevault::storage {

// "duplicate key value violates unique constraint on %s (%s)": table, key columns.
[[nodiscard]] std::unexpected<Error> DuplicateKeyError(std::string_view table, const TableKey& key);

// The hash indexes of one table's keys (Schema::Keys): for each key, the key values of the
// table's live rows to their row numbers (to several rows for a key that is not unique, a
// plain CREATE INDEX). A row with a null in a key column is not in that key's index. Not
// thread-safe: the table guards it with the lock under which it hands out row numbers, so
// that a check and the entries it allows are one step.
//
// What the indexes hold counts against the server's total memory limit
// (StatementControl::ChargeServer), reserved ahead by Reserve and given back when the
// index is cleared or destroyed.
class KeyIndex {
 public:
  KeyIndex() = default;
  // Keys naming a column `schema` lacks are left out.
  KeyIndex(std::string table, const Schema& schema);
  KeyIndex(KeyIndex&& other) noexcept;
  KeyIndex& operator=(KeyIndex&& other) noexcept;
  KeyIndex(const KeyIndex&) = delete;
  KeyIndex& operator=(const KeyIndex&) = delete;
  ~KeyIndex();

  // Whether the table has no key held here (a table without keys pays nothing).
  bool Empty() const { return !indexed_; }
  std::size_t KeyCount() const { return keys_.size(); }
  const TableKey& Key(std::size_t key) const { return keys_[key].key; }
  // The column numbers of key `key`, in key order; none for a key not held here.
  std::span<const std::size_t> KeyColumns(std::size_t key) const { return keys_[key].columns; }

  // Whether the table, with the rows `removed` gone and `added` stored, still has every key
  // unique (rows in column order, converted for their columns). Fails with
  // DuplicateKeyError for the first key that two rows would share.
  [[nodiscard]] Status Check(std::span<const Row> added, std::span<const Row> removed) const;
  // Makes sure the memory for `rows` more entries per key is counted: fails, adding
  // nothing, when the server's total memory limit has no room for them.
  [[nodiscard]] Status Reserve(std::size_t rows);
  // Enters `rows` as rows first, first + 1, ... REQUIRES: Check passed for `rows`, and the
  // rows it was told are removed have been taken out (Remove).
  void Add(std::span<const Row> rows, std::uint64_t first);
  // As Add, `rows[i]` as row `numbers[i]`.
  void Add(std::span<const Row> rows, std::span<const std::uint64_t> numbers);
  // Takes the keys of `rows` (numbered `numbers`, one per row) out.
  void Remove(std::span<const Row> rows, std::span<const std::uint64_t> numbers);
  // Empties every index and gives its memory back.
  void Clear();

  // Appends to `out` the rows whose key `key` has `values` (one per key column, converted):
  // at most one for a unique key.
  void Find(std::size_t key, std::span<const Value> values, std::vector<std::uint64_t>& out) const;

  // About how many bytes the indexes take (entries, hash buckets and long key values).
  std::int64_t Bytes() const;

 private:
  struct Entry {
    TableKey key;
    std::vector<std::size_t> columns;
    std::unordered_multimap<std::string, std::uint64_t> rows;
    std::int64_t long_bytes = 0;  // of key values too long to sit inside their entry
  };
  void addOne(Entry& entry, const std::string& bytes, std::uint64_t number);
  void releaseAll();
  // The bytes of `row`'s key `entry`; false when a key column is null.
  static bool encodeRow(const Entry& entry, const Row& row, std::string& out);
  static bool encodeValues(std::span<const Value> values, std::string& out);

  std::string table_;
  std::vector<Entry> keys_;  // one per key of the schema
  bool indexed_ = false;
  std::int64_t charged_ = 0;  // counted against the server's total memory limit
};

}  // namespace brevault::storage
