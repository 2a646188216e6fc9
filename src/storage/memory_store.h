#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/key_index.h"
#include "storage/storage_config.h"
#include "storage/table_store.h"

namespace brevault::storage {

// Walks a fixed list of rows shared with the table that made it; needs no lock.
class MemoryIterator : public Iterator {
 public:
  explicit MemoryIterator(std::vector<std::shared_ptr<const RowMap>> data)
      : data_(std::move(data)) {}

  Status Close() override { return OkStatus(); }
  Status Error() const override { return OkStatus(); }
  bool Next() override;
  const RowMap* Value() const override;

 private:
  std::vector<std::shared_ptr<const RowMap>> data_;
  std::int64_t index_ = -1;
};

// A table whose rows live in memory only, in insertion order. A stored row is never
// changed: an UPDATE replaces it. Readers copy the list of rows, so each sees whole
// statements. Thread-safe.
class MemoryTable : public Table {
 public:
  MemoryTable(std::string name, storage::Schema schema)
      : name_(std::move(name)), schema_(std::move(schema)), keys_(name_, schema_) {}

  // Fills every column missing from `row`: its default when it has one, else null; a
  // missing NOT NULL column without default fails with "invalid argument". Then converts
  // each column's value with ConvertForColumn (columns of a type outside the storable set
  // keep their values). Entries that name no column are stored as they are. A refused row
  // stores nothing.
  Status Insert(RowMap row) override;
  // As Insert for every row, all or nothing; a row that would share a key with another
  // row of the table or of `rows` fails the statement (DuplicateKeyError).
  Status BatchInsert(std::vector<RowMap> rows) override;
  // Row numbers are places in the list of rows.
  Status ModifyRows(const RowEditFn& decide) override;
  // Shows `decide` only the rows the key's index names (all rows when a value does not
  // fit its column).
  Status ModifyKeyedRows(std::size_t key, std::span<const Row> tuples, const RowEditFn& decide) override;
  Result<std::vector<Row>> FindKeyRows(std::size_t key, std::span<const Row> tuples,
                                       std::span<const std::size_t> columns) override;
  Status Close() override { return OkStatus(); }
  // A new table `name` with `schema` holding this table's rows, each changed by `change`.
  // Fails when the rows break a key of `schema`.
  Result<std::shared_ptr<MemoryTable>> Altered(std::string name, storage::Schema schema,
                                               const std::function<void(RowMap&)>& change);
  std::string Name() const override { return name_; }
  Result<std::unique_ptr<Iterator>> Query(const RowMap* conditions) override;
  storage::Schema Schema() const override { return schema_; }

 private:
  Status prepareRow(RowMap& row) const;
  // The cells of `row` in column order (a missing column is null).
  Row rowOf(const RowMap& row) const;
  // Checks the keys of `added` against the table without `removed` (the rows of
  // `removed_ids`), then enters them. REQUIRES: data_mu_ held.
  Status takeKeys(const std::vector<std::shared_ptr<const RowMap>>& added, std::span<const Row> removed,
                  std::span<const std::uint64_t> removed_ids);
  // The rows (ids, ascending) whose key `key` has one of `tuples`. REQUIRES: data_mu_ held.
  Result<std::vector<std::uint64_t>> findIds(std::size_t key, std::span<const Row> tuples) const;
  // With `key`, as ModifyKeyedRows; without, as ModifyRows.
  Status modifyRows(const std::size_t* key, std::span<const Row> tuples, const RowEditFn& decide);
  // A stored row's number in the key index: its address, which stays while it is stored.
  static std::uint64_t idOf(const RowMap* row);
  static const RowMap* rowWithId(std::uint64_t id);

  const std::string name_;
  const storage::Schema schema_;
  std::mutex change_mu_;  // held by ModifyRows throughout
  std::mutex data_mu_;
  std::vector<std::shared_ptr<const RowMap>> data_;  // guarded by data_mu_
  KeyIndex keys_;  // guarded by data_mu_; its row numbers are idOf the rows
};

// Tables held in memory only; nothing survives a restart. Thread-safe.
class MemoryStorageEngine : public StorageEngine {
 public:
  explicit MemoryStorageEngine(StorageConfig config) : config_(std::move(config)) {}

  // Closes every table; returns the first error (later tables are then not closed).
  Status Close() override;
  // Fails with ErrorCodeAlreadyExists "file already exists" when the name is taken.
  Status CreateTable(const std::string& name, const storage::Schema& schema) override;
  // Fails with ErrorCodeNotFound "file does not exist" when the name is absent.
  Status DropTable(const std::string& name) override;
  // Replaces the table by its altered copy (MemoryTable::Altered); inserts into the old one
  // from then on are lost.
  Status AlterTable(const std::string& name, const TableAlteration& change) override;
  Result<std::shared_ptr<Table>> GetTable(const std::string& name) override;
  // In no fixed order.
  Result<std::vector<std::string>> ListTables() override;

  const StorageConfig& Config() const { return config_; }

 private:
  const StorageConfig config_;
  std::mutex table_mutex_;
  std::unordered_map<std::string, std::shared_ptr<MemoryTable>> tables_;  // guarded
};

// Creates the configured data directory with its missing parents (0755), then returns a
// new, empty memory store. Fails when the directory cannot be created.
[[nodiscard]] Result<std::unique_ptr<MemoryStorageEngine>> NewStorageEngine(StorageConfig config);

}  // namespace brevault::storage
