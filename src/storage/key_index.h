#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/value.h"
#include "storage/key_table.h"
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
//
// A key of one column holds its integer values as they are (KeyTable<IntegerKeys>); every
// other key value is held encoded (KeyTable<ByteKeys>).
// The numbers of a statement's rows: first, first + 1, ... or, when `listed` is not empty,
// listed[i].
struct RowNumbers {
  std::uint64_t first = 0;
  std::span<const std::uint64_t> listed;
  std::uint64_t operator[](std::size_t i) const { return listed.empty() ? first + i : listed[i]; }
};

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

  // Takes the keys of `removed` (numbered `removed_numbers`, one per row) out of the indexes
  // and enters those of `added` (rows in column order, converted for their columns) as rows
  // `numbers`. Fails, changing nothing, with DuplicateKeyError for the first unique key that
  // two rows would share, or when the server's total memory limit has no room for the
  // entries.
  [[nodiscard]] Status Take(std::span<const Row> added, RowNumbers numbers, std::span<const Row> removed = {},
                            std::span<const std::uint64_t> removed_numbers = {});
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
    KeyTable<IntegerKeys> integers;  // the integer values of a key of one column
    KeyTable<ByteKeys> encoded;      // every other value, encoded
  };
  // Makes sure the memory for the keys of `rows` more rows is counted and the tables have
  // room for them: fails, adding nothing, when the server's total memory limit has none.
  [[nodiscard]] Status reserve(std::span<const Row> rows);
  // Enters `row`'s key as row `number`: true, unless a unique key already has it. A row
  // with a null key column has nothing to enter.
  static bool insert(Entry& entry, const Row& row, std::uint64_t number, std::string& scratch);
  // Takes `row`'s key out (for a non-unique key only as row `number`); the row number taken
  // out, kNoRow for none.
  static std::uint64_t erase(Entry& entry, const Row& row, std::uint64_t number, std::string& scratch);
  void releaseAll();

  std::string table_;
  std::vector<Entry> keys_;  // one per key of the schema
  bool indexed_ = false;
  std::int64_t charged_ = 0;  // counted against the server's total memory limit
};

}  // namespace brevault::storage
