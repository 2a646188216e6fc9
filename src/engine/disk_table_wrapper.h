#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/exec/table_source.h"
#include "storage/disk/disk_database.h"
#include "storage/disk/disk_table.h"
#include "storage/table_store.h"

namespace brevault::engine {

// Walks the rows of a SimpleTable as row maps: each map holds, for every schema column
// that the row reaches, the column's name and the row's value.
class SimpleTableIterator final : public storage::Iterator {
 public:
  explicit SimpleTableIterator(storage::SimpleTable table) : table_(std::move(table)) {}

  Status Close() override { return OkStatus(); }
  Status Error() const override { return OkStatus(); }
  bool Next() override;
  const storage::RowMap* Value() const override;

 private:
  storage::SimpleTable table_;
  std::int64_t index_ = -1;
  storage::RowMap current_;
};

// One disk table seen through the Table interface that the engine's statements use.
// `database`, when given, is the table's: a statement that leaves more than a quarter of
// the rows deleted compacts the table through it after its change is done.
class DiskTableWrapper final : public storage::Table {
 public:
  explicit DiskTableWrapper(std::shared_ptr<storage::DiskTable> table,
                            std::shared_ptr<storage::DiskDatabase> database = nullptr)
      : table_(std::move(table)), database_(std::move(database)) {}

  // All rows or none (DiskTable::InsertRows).
  Status BatchInsert(std::vector<storage::RowMap> rows) override;
  Status BatchInsertTuples(std::vector<storage::Row> rows) override;
  // Deletes and inserts through DiskTable::ReplaceRows, under the table's ChangeMutex();
  // then compacts the table when that is due (a failure there is printed as a warning: the
  // statement is done).
  Status ModifyRows(const storage::RowEditFn& decide) override;
  // As ModifyRows, for a statement whose WHERE holds `filter`'s tests: `decide` sees only the
  // rows that pass them, and the other columns are read only for batches where some do.
  [[nodiscard]] Status ModifyFilteredRows(const exec::BatchFilter& filter, const storage::RowEditFn& decide);
  // The rows come from the key's index (all of them when a value does not fit its column).
  Status ModifyKeyedRows(std::size_t key, std::span<const storage::Row> tuples,
                         const storage::RowEditFn& decide) override;
  // Through LookupKey, each row read by its number.
  Result<std::vector<storage::Row>> FindKeyRows(std::size_t key, std::span<const storage::Row> tuples,
                                                std::span<const std::size_t> columns) override;
  Status Close() override { return OkStatus(); }
  Status Insert(storage::RowMap row) override;
  std::string Name() const override;
  Result<std::unique_ptr<storage::Iterator>> Query(const storage::RowMap* conditions) override;
  storage::Schema Schema() const override { return table_->SchemaInterface(); }

  // Called as exec::ColumnBatchFn: the first row's number, the number of rows, the values
  // of the scanned columns, the places of the deleted rows; returns false to stop the scan.
  using BatchFn = std::function<bool(std::uint64_t first_row, std::size_t rows,
                                     std::span<storage::ColumnVector> columns,
                                     std::span<const std::uint32_t> deleted)>;

  // Columnar scan of the table as it stands when it starts (DiskTable::Snapshot: whole
  // statements only), in row order and in batches of at most `batch_rows`, reading only
  // the columns numbered `columns` (in that order), passing over the batches `skip` (when
  // set) says hold no match. Stops at the first read error, which it returns, or when
  // an `on_batch` returns false. Several `on_batch` share the batches out among as many
  // threads, `rows_per_worker` rows each at least (exec::ColumnarScanFn).
  [[nodiscard]] Status ScanColumns(std::span<const std::size_t> columns, std::uint64_t batch_rows,
                                   const exec::BatchSkipFn& skip, std::span<const BatchFn> on_batch,
                                   std::uint64_t rows_per_worker = exec::kRowsPerScanWorker) const;
  // The live rows of the current snapshot whose key `key` has one of `tuples` (ascending).
  // Fails when a value would change kind to fit its column.
  // With `pending`, it is set when the index names rows not yet visible (a statement
  // storing them is under way).
  [[nodiscard]] Result<std::vector<std::uint64_t>> LookupKey(std::size_t key, std::span<const storage::Row> tuples,
                                                             bool* pending = nullptr) const;
  // Rows [begin, end) of the columns numbered `columns`, numbered as by the last
  // ScanColumns or LookupKey (the same generation of column files, whatever a compaction
  // did since).
  [[nodiscard]] Result<std::vector<storage::ColumnVector>> ReadColumns(std::span<const std::size_t> columns,
                                                                       std::uint64_t begin, std::uint64_t end) const;

 private:
  // Hands `decide` the live rows numbered `numbers` (all live rows when null; with `filter`,
  // those of them that pass it) and applies its edit. REQUIRES: the table's ChangeMutex() held.
  [[nodiscard]] Status modifyRows(const std::vector<std::uint64_t>* numbers, const exec::BatchFilter* filter,
                                  const storage::RowEditFn& decide);
  // ScanColumns over `snapshot`.
  [[nodiscard]] static Status scanSnapshot(const storage::DiskTable::Snapshot& snapshot,
                                           std::span<const std::size_t> columns, std::uint64_t batch_rows,
                                           const exec::BatchSkipFn& skip, std::span<const BatchFn> on_batch,
                                           std::uint64_t rows_per_worker = exec::kRowsPerScanWorker);
  void compactIfDue();
  void remember(const storage::DiskTable::Snapshot& snapshot) const;

  std::shared_ptr<storage::DiskTable> table_;
  std::shared_ptr<storage::DiskDatabase> database_;
  mutable std::mutex read_mu_;
  mutable std::optional<storage::DiskTable::Snapshot> last_read_;  // guarded by read_mu_
};

// The tables of one disk database seen as a StorageEngine, so that table statements treat
// both stores alike. Closing it closes nothing (the disk store owns the database).
class DiskDatabaseTables final : public storage::StorageEngine {
 public:
  explicit DiskDatabaseTables(std::shared_ptr<storage::DiskDatabase> database)
      : database_(std::move(database)) {}

  Status Close() override { return OkStatus(); }
  Status CreateTable(const std::string& name, const storage::Schema& schema) override {
    return database_->CreateTable(name, schema);
  }
  Status DropTable(const std::string& name) override { return database_->DropTable(name); }
  Status AlterTable(const std::string& name, const storage::TableAlteration& change) override {
    return database_->AlterTable(name, change);
  }
  // The table wrapped in a DiskTableWrapper; the database's error when it has none.
  Result<std::shared_ptr<storage::Table>> GetTable(const std::string& name) override;
  Result<std::vector<std::string>> ListTables() override { return database_->ListTables(); }

 private:
  std::shared_ptr<storage::DiskDatabase> database_;
};

}  // namespace brevault::engine
