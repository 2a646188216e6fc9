#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "storage/column_type.h"
#include "storage/disk/column_file.h"
#include "storage/disk/writer_first_mutex.h"
#include "common/named_locks.h"
#include "storage/key_index.h"
#include "storage/row_cache.h"
#include "storage/schema.h"
#include "storage/table_store.h"
#include "storage/wal/delete_payload.h"
#include "storage/wal/insert_payload.h"
#include "storage/wal/record_batch.h"

namespace brevault::storage {

namespace wal {
class WALManager;
}

// What the tables of one disk store share to log their inserts.
struct TableLog {
  wal::WALManager* wal = nullptr;
  // Inserts hold it shared from their log append to the end of their column writes; a
  // checkpoint takes it exclusively to switch log files, so that every row logged before
  // the switch is in the column files once it gets the lock. Under a steady stream of
  // inserts some are always between append and store: a checkpoint waiting for the gate
  // holds new ones back, or it (and every DROP TABLE waiting for it) would wait for a gap.
  WriterFirstSharedMutex insert_gate;
  // Called after each logged insert, with no lock held (runs a checkpoint when one is due).
  std::function<void()> after_insert;
  // Makes every row stored so far durable in the column files and drops the log files
  // that only hold such rows. Dropping a database runs it first, so that no record of its
  // tables is left for the replay to give to a new database of the same name.
  std::function<Status()> checkpoint;
};

// One table of a disk database: a directory with schema.json and the files of each column
// (column_file.h). Row i of the table is value i of every column.
//
// An insert converts and checks every row first (ConvertForColumn), then takes row numbers
// under the table's write lock, frames its log records (with their database, table and row
// numbers) without the lock, and queues them in the log in row-number order. It lets the
// lock go while the log flushes them (so concurrent statements, of this table or others,
// share one flush), and once they are on stable storage appends them to the column files
// with plain writes, in row order, and only then makes them visible. A crash therefore
// never leaves column rows that the log lacks (the column files are made durable by
// checkpoints; until then the log covers them), and the log holds each table's rows in row
// order. Scans read the rows made visible before they started: a consistent prefix.
//
// Deleted rows keep their numbers and their place in the column files; the table keeps
// the set of deleted row numbers beside them (kDeletedRowsFileName, written by each
// checkpoint). A DELETE logs one delete record and an UPDATE a delete record with the
// insert records of the new row versions, as one statement through the insert path above;
// the new rows and the deletions become visible together. A scan takes the row count and
// the deletion set in one snapshot when it starts (TakeSnapshot()), so it sees every statement
// whole or not at all.
//
// Compaction: once more than a quarter of the rows are deleted (CompactionDue), Compact()
// writes the live rows into new column files in a staging directory and swaps it with the
// table directory in one step. The rows that stay are numbered afresh, in order, so a
// generation of column files (ColumnSet) goes with every snapshot: a reader keeps reading
// the files of its snapshot, whose descriptors stay open after the old files are gone.
//
// Thread-safe: inserts into one table overlap while framing their log records and while
// waiting for the log; scans run beside them and each other.
class DiskTable {
 public:
  static constexpr std::int64_t kCacheCapacity = 100;

  // Opens the table in `path` with `schema`: opens its column files and cuts every column
  // back to the rows complete in all of them. Fails when a column's type cannot be stored
  // ("unsupported data type: %s"), a column name is not a plain file name or is repeated,
  // or a column file cannot be opened.
  [[nodiscard]] static Result<std::shared_ptr<DiskTable>> Open(std::string database,
                                                               std::string name, std::string path,
                                                               std::shared_ptr<TableSchema> schema);

  const std::string& Name() const { return name_; }
  const std::string& Database() const { return database_; }
  const std::string& Path() const { return path_; }
  const std::shared_ptr<const TableSchema>& GetSchema() const { return schema_; }
  // The columns as `Column`s: Name, Type = DataType, Nullable, no default.
  storage::Schema SchemaInterface() const;
  // Rows in the column files that are visible, deleted ones included.
  std::int64_t RowCount() const { return static_cast<std::int64_t>(visible_rows_.load()); }

  // Deleted row numbers, ascending.
  using DeletedRows = std::vector<std::uint64_t>;
  // The column files of one generation of the table, in column order. Compact() starts a
  // new generation; row numbers mean something only within their generation.
  struct ColumnSet {
    std::uint64_t generation = 0;
    std::vector<std::unique_ptr<ColumnFile>> files;
  };
  // What a reader sees: rows [0, rows) of `columns` but those in `deleted`.
  struct Snapshot {
    std::uint64_t rows = 0;
    std::shared_ptr<const DeletedRows> deleted;  // never null
    std::shared_ptr<const ColumnSet> columns;    // never null
  };
  // The visible rows and deletions of whole statements.
  Snapshot TakeSnapshot() const;

  // Statements that read rows in order to change them (UPDATE, DELETE, TRUNCATE) hold it
  // from their snapshot to their end, so that two of them never change the same row: those
  // that may change any row exclusively; those that change only rows found through a key's
  // index shared, with the RowLocks of those rows, so that they run side by side (and share
  // log flushes) while they change different rows.
  WriterFirstSharedMutex& ChangeMutex() { return change_mu_; }
  // Locks named by row number (std::to_string). REQUIRES: ChangeMutex() held shared; rows
  // locked in ascending order.
  NamedLocks& RowLocks() { return row_locks_; }

  // Deletes the rows numbered `deleted` (ascending, all visible and not deleted) and inserts
  // `rows` (one value per column, in column order) as one logged statement: every row is
  // converted and checked first, a crash keeps all of it or none, and readers see the
  // deletions and the new rows together. Errors as InsertRows.
  [[nodiscard]] Status ReplaceRows(std::vector<std::uint64_t> deleted, std::vector<Row>&& rows);

  // The rows whose key number `key` (of SchemaInterface().Keys) has `values`, one per key
  // column, stored or being stored (at most one for a unique key): the caller checks them
  // against its snapshot. Fails when a value does not convert to its column's type or
  // changes kind doing so, or when the index does not fit the server's memory limit.
  [[nodiscard]] Result<std::vector<std::uint64_t>> FindKey(std::size_t key, std::span<const Value> values);

  // Builds the key indexes from the stored rows: fails (DuplicateKeyError) when two live
  // rows share a key.
  [[nodiscard]] Status CheckKeys();

  // Whether more than a quarter of the rows are deleted, so that Compact() is due.
  bool CompactionDue() const;
  // When CompactionDue(), rewrites the table without its deleted rows, crash-safely:
  //   1. waits for the statements that have taken row numbers to store them, and holds
  //      the later ones (and UPDATE, DELETE, TRUNCATE: ChangeMutex) back until it ends;
  //   2. syncs the column files and writes the deletion set, so that everything the log
  //      holds for the table is in its files, and logs a "table_created" mark (with which
  //      the replay forgets the table's earlier records, numbered in the old generation);
  //   3. writes the live rows into new column files in `staging` (a directory that a start
  //      removes: file_names.h), with schema.json, and syncs them;
  //   4. swaps `staging` with the table directory (ExchangePaths) and syncs their directory;
  //   5. opens the new files as the next generation and removes `staging`, now the old one.
  // A crash before 4 leaves the old table whole (its log records forgotten, but all in its
  // files), after it the new one; statements resume only once the swap is durable.
  // A failure before the swap leaves the table as it was; one after (a directory sync)
  // leaves the table refusing writes until restart. REQUIRES: the caller holds no lock of
  // the table; `staging` is a name no one else uses meanwhile.
  [[nodiscard]] Status Compact(const std::string& staging);

  // From now on every insert is logged through `log` before it is stored.
  void SetWAL(std::shared_ptr<TableLog> log);

  // Inserts one row: the entries named after columns (a missing one is null); other
  // entries are ignored. Errors: a value that does not fit its column, null in a NOT NULL
  // column, the log's error (nothing stored), a column write error (see InsertRows).
  [[nodiscard]] Status Insert(const RowMap& row);
  // Inserts all of `rows` or none: every row is converted and checked before anything is
  // logged, the rows are logged as one statement and then stored. If the column files
  // cannot be written after the log took the rows, the statement fails with an error
  // saying so, the table refuses writes until restart, and the next start applies the
  // logged rows.
  [[nodiscard]] Status InsertRows(std::span<const RowMap> rows);
  // As InsertRows, with each row holding one value per column, in column order.
  [[nodiscard]] Status InsertTuples(std::span<const Row> rows);
  // The same, taking the rows over: values are converted where they lie and the rows end up
  // in the row cache without a copy.
  [[nodiscard]] Status InsertTuples(std::vector<Row>&& rows);
  // As Insert, without logging. For tests and tools; the replay uses ApplyLoggedRows.
  [[nodiscard]] Status InsertWithoutWAL(const RowMap& row);

  // Replay: makes rows first, first+1, ... hold `rows` (already converted, in column
  // order), cutting away whatever the columns held from `first` on. Not logged. On failure
  // the table refuses writes until restart (the rows stay in the log for the next start).
  // REQUIRES: first <= RowCount(); no concurrent insert.
  [[nodiscard]] Status ApplyLoggedRows(std::uint64_t first, std::span<const Row> rows);
  // Replay: adds the logged deletions (rows past RowCount() are ignored). Applying one
  // twice changes nothing. REQUIRES: no concurrent statement.
  void ApplyLoggedDeletes(std::span<const wal::RowRange> ranges);
  // Converts a logged row map into a row of this table's columns.
  [[nodiscard]] Result<Row> ConvertRow(const RowMap& row) const;
  [[nodiscard]] Result<Row> ConvertRow(const ValueObject& row) const;

  // Columnar scan: the values of the columns numbered `columns` for rows [begin, end) of
  // the current generation. REQUIRES: begin <= end <= RowCount() as seen before the call,
  // and no Compact() since then (the caller holds ChangeMutex(), or runs alone).
  [[nodiscard]] Result<std::vector<ColumnVector>> ReadColumns(std::uint64_t begin, std::uint64_t end,
                                                              std::span<const std::size_t> columns) const;
  // The same in the generation of `snapshot`. REQUIRES: end <= snapshot.rows.
  [[nodiscard]] static Result<std::vector<ColumnVector>> ReadColumns(const Snapshot& snapshot, std::uint64_t begin,
                                                                     std::uint64_t end,
                                                                     std::span<const std::size_t> columns);
  // As ReadColumns, into `out` (one vector per column), whose buffers are reused
  // (ColumnFile::ReadInto). `out` is unspecified on failure.
  [[nodiscard]] static Status ReadColumnsInto(const Snapshot& snapshot, std::uint64_t begin, std::uint64_t end,
                                              std::span<const std::size_t> columns, std::vector<ColumnVector>& out);
  // The range of zone `zone` (ColumnFile::kZoneRows rows) of column `column` in the
  // generation of `snapshot`, when known.
  static std::optional<ZoneRange> ColumnZone(const Snapshot& snapshot, std::size_t column, std::uint64_t zone) {
    const auto& files = snapshot.columns->files;
    return column < files.size() ? files[column]->Zone(zone) : std::nullopt;
  }
  // Rows [begin, end) in column order, of the current generation (as ReadColumns).
  [[nodiscard]] Result<std::vector<Row>> ReadRows(std::uint64_t begin, std::uint64_t end) const;
  // Row `index` through the row cache.
  [[nodiscard]] Result<Row> GetRow(std::uint64_t index);

  // Every visible row whose cells equal all `conditions` (null or empty: every row), in
  // row order. A condition naming no column matches no row.
  [[nodiscard]] Result<SimpleTable> Query(const RowMap* conditions) const;

  // Puts every stored row on stable storage, and the deletion set when it changed since
  // (temporary file, sync, rename, directory sync).
  [[nodiscard]] Status FlushToDisk();
  Status Close() { return OkStatus(); }

  // Refuses every later insert ("table %s has been dropped"); waits for a running one.
  void MarkDropped();
  void UnmarkDropped();
  bool IsDropped() const;

  const LRUCache& Cache() const { return cache_; }

 private:
  DiskTable(std::string database, std::string name, std::string path,
            std::shared_ptr<const TableSchema> schema)
      : database_(std::move(database)), name_(std::move(name)), path_(std::move(path)),
        schema_(std::move(schema)), cache_(kCacheCapacity) {}

  // A logged statement whose rows wait to be stored, with the place for its outcome.
  struct PendingStore {
    std::vector<Row>* rows;
    std::uint64_t first;
    std::optional<Status>* stored;
    const DeletedRows* deleted;  // null for an INSERT
  };
  // The statements whose rows this thread is to store together (storeRun).
  static std::vector<PendingStore>& threadPendingStores();

  [[nodiscard]] Status insertRows(std::span<const RowMap> rows, bool logged);
  // `deleted`: rows the statement deletes (null for an INSERT).
  // `removed`: the key columns of the rows `deleted` (readKeyRows), empty without keys.
  [[nodiscard]] Status insertConverted(std::vector<Row> rows, bool logged, const DeletedRows* deleted = nullptr,
                                       std::span<const Row> removed = {});
  [[nodiscard]] Status insertUnlogged(std::vector<Row>& rows, const DeletedRows* deleted,
                                      std::span<const Row> removed);
  // Checks the keys of `rows` against the table without `removed` (the rows `deleted`) and
  // enters them as rows first..; nothing for a table without keys. REQUIRES: write_mu_ held.
  [[nodiscard]] Status takeKeys(std::span<const Row> rows, std::uint64_t first, const DeletedRows* deleted,
                                std::span<const Row> removed);
  // Frames a delete record for `deleted` (when given) and one insert record per row,
  // numbered from `first`, into `batch`.
  [[nodiscard]] Status encodeLogRecords(std::span<const Row> rows, std::uint64_t first,
                                        const DeletedRows* deleted, wal::RecordBatch& batch) const;
  // Stores the statements of `run` (each logged, in row order) with one append per column
  // for each stretch of consecutive rows, and hands each statement its outcome.
  void storeRun(std::span<const PendingStore> run);
  // Stores the logged rows first.. once the rows before them are visible, then makes them
  // visible; on failure the table refuses writes until restart. `lock` holds write_mu_.
  [[nodiscard]] Status storeLogged(std::unique_lock<std::mutex>& lock, std::vector<Row>& rows,
                                   std::uint64_t first, const DeletedRows* deleted);
  // Appends `rows` to every column; on failure cuts every column back to `first` rows.
  [[nodiscard]] Status writeColumns(std::span<const Row> rows, std::uint64_t first);
  // Builds keys_ from the stored rows, deleted ones left out, unless it is built already.
  // REQUIRES: write_mu_ held; no statement between taking row numbers and being visible.
  [[nodiscard]] Status ensureKeys();
  // The rows `numbers` with their key columns read (the others null).
  [[nodiscard]] Result<std::vector<Row>> readKeyRows(std::span<const std::uint64_t> numbers) const;
  // FlushToDisk's work. REQUIRES: write_mu_ held.
  [[nodiscard]] Status flushLocked();
  // Compact's steps 2 to 5, with write_mu_ held and no statement storing rows.
  [[nodiscard]] Status compactLocked(const std::string& staging);
  // Writes the live rows of `snapshot` into new column files in `dir`, synced.
  [[nodiscard]] Status writeLiveRows(const Snapshot& snapshot, const std::string& dir) const;
  static Result<std::vector<Row>> readRows(const Snapshot& snapshot, std::uint64_t begin, std::uint64_t end);
  // Makes rows first.. visible, the last of them cached (taken from `rows`), together with
  // the deletion of `deleted` (when given).
  void publish(std::vector<Row>& rows, std::uint64_t first, const DeletedRows* deleted);

  const std::string database_;
  const std::string name_;
  const std::string path_;
  const std::shared_ptr<const TableSchema> schema_;
  std::vector<ColumnConversion> conversions_;  // one per column, views into schema_
  std::optional<wal::InsertPayloadEncoder> log_encoder_;
  // The current generation: replaced under write_mu_ and snapshot_mu_, read under either.
  std::shared_ptr<ColumnSet> columns_ = std::make_shared<ColumnSet>();
  LRUCache cache_;  // keyed by generation and row number
  std::atomic<bool> cache_in_use_{false};  // set by the first GetRow: inserts fill the cache after it

  // Guards the fields below and the column files' appends. Statements take row numbers
  // from next_row_, take their places in the log in that order, and each one waits on
  // turn_cv_ until the rows before its own are visible before it writes the column files.
  mutable std::mutex write_mu_;
  std::condition_variable turn_cv_;
  std::shared_ptr<TableLog> log_;
  std::uint64_t next_row_ = 0;  // the number the next logged row gets
  // Rows whose statements have taken their places in the log's queue (or given up);
  // statements take them in row order, waiting on turn_cv_.
  std::uint64_t log_queued_rows_ = 0;
  std::optional<Error> broken_;  // set: every later insert fails with it
  bool logged_rows_kept_ = true;  // while broken: whether rows logged after the break are
                                  // applied at the next start (no hole in the log before them)
  bool dropped_ = false;
  std::atomic<std::uint64_t> visible_rows_{0};
  // The key indexes: built at the first statement that needs them, dropped when the replay
  // changes rows. Rows enter under write_mu_ when they take their numbers, and leave when
  // the statement deleting them does.
  KeyIndex keys_;
  bool keys_built_ = false;
  // Set while Compact() runs: statements wait for it before taking row numbers. Also read
  // without the lock, so that inserts wait for it before they take the log's gate.
  std::atomic<bool> compacting_{false};

  // Guards deleted_, and is held where a statement with deletions moves visible_rows_, so
  // that a snapshot sees both of a statement or neither.
  mutable std::mutex snapshot_mu_;
  std::shared_ptr<const DeletedRows> deleted_ = std::make_shared<const DeletedRows>();
  // The deletion set last written to kDeletedRowsFileName (guarded by write_mu_).
  std::shared_ptr<const DeletedRows> deleted_written_ = deleted_;
  WriterFirstSharedMutex change_mu_;
  NamedLocks row_locks_;
};

}  // namespace brevault::storage
