#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "storage/disk/disk_database.h"
#include "storage/storage_config.h"
#include "storage/wal/insert_payload.h"
#include "storage/wal/wal_manager.h"

namespace brevault::storage {

// What the start-up replay found and did.
struct ReplaySummary {
  int rows_applied = 0;   // logged rows the column files lacked, now stored
  int rows_present = 0;   // logged rows the column files held already (written again)
  int rows_dropped = 0;   // rows of tables that no longer exist, or that could not be used
  std::vector<std::string> warnings;  // as printed, without "Warning: "
};

// The named databases under the data directory, and the write-ahead log in
// `<data directory>/wal` through which every insert into their tables goes.
//
// Layout: <data>/<database>/<table>/schema.json and the column files (column_file.h).
//
// Building the store removes what drops and creates cut short left (file_names.h), loads
// every database and table (skipping, with a warning, any table that fails to load, a
// table missing a column file among them), cuts rows left incomplete by a crash, replays the log (rows the
// column files lack are stored again, in log order, into their own database's table) and
// checkpoints. Thread-safe; lock order: the store's lock, a database's, a table's, then
// the log's.
class DiskStorageEngine {
 public:
  ~DiskStorageEngine();
  DiskStorageEngine(const DiskStorageEngine&) = delete;
  DiskStorageEngine& operator=(const DiskStorageEngine&) = delete;

  // Errors: an invalid name (also "wal", the log's directory), "database %s already
  // exists", "creating database directory: %w" (a directory made by the call is removed
  // again).
  [[nodiscard]] Status CreateDatabase(const std::string& name);
  // Refuses new inserts into its tables, checkpoints, then drops the directory in one step
  // (RemoveDirectoryAtomically). Errors:
  // an invalid name, "database %s not found", the checkpoint's error, "removing database
  // directory: %w" (the database stays in all three cases).
  [[nodiscard]] Status DropDatabase(const std::string& name);
  // "database %s not found" when absent.
  [[nodiscard]] Result<std::shared_ptr<DiskDatabase>> UseDatabase(const std::string& name) const;
  // In no fixed order.
  std::vector<std::string> ListDatabases() const;
  // Makes every stored row durable in its column files and trims the log. A table that
  // fails to flush is reported with "Warning: Failed to flush table %s: %v" and skipped.
  // Always succeeds. The log stays open.
  Status Close();

  // See TableLog::checkpoint. Fails when the log or a column file cannot be synced.
  // Checkpoints run one at a time. A call covers whatever its caller did before it, so it
  // cannot use a checkpoint already running; callers that arrive meanwhile share the next
  // one (one of them runs it, the others wait and take its outcome).
  [[nodiscard]] Status Checkpoint();

  const StorageConfig& Config() const { return config_; }
  wal::WALManager& WALManager() { return *wal_; }
  const ReplaySummary& LastReplay() const { return replay_; }

 private:
  friend Result<std::unique_ptr<DiskStorageEngine>> NewDiskStorageEngine(StorageConfig config);
  DiskStorageEngine(StorageConfig config, std::unique_ptr<wal::WALManager> wal);

  [[nodiscard]] Status loadDatabases();
  void setWALOnTables();
  void replayWAL();
  // Compacts the tables that are due (DiskTable::CompactionDue): a crash may have come
  // before the statement that made one due could compact it.
  void compactDueTables();
  void replayInsert(const wal::InsertPayload& payload);
  void replayDelete(const wal::DeletePayload& payload);
  void applyReplayed();
  void applyReplayedDeletes();
  void maybeCheckpoint();
  // One checkpoint; only one thread at a time (Checkpoint).
  [[nodiscard]] Status checkpointOnce();
  void warn(std::string message);
  std::vector<std::shared_ptr<DiskTable>> allTables() const;

  // A logged row waiting for the replay to reach its table.
  struct LoggedRow {
    std::uint64_t number;
    ValueObject row;
  };

  const StorageConfig config_;
  std::unique_ptr<wal::WALManager> wal_;
  std::shared_ptr<TableLog> log_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<DiskDatabase>> databases_;  // guarded by mu_
  // Checkpoint's turns: checkpoints_started_ counts those begun, checkpoints_finished_
  // those done (last_checkpoint_ holds the outcome of the latest); checkpoint_busy_ while
  // one runs.
  std::mutex checkpoint_mu_;
  std::condition_variable checkpoint_cv_;
  bool checkpoint_busy_ = false;
  std::uint64_t checkpoints_started_ = 0;
  std::uint64_t checkpoints_finished_ = 0;
  Status last_checkpoint_;
  std::atomic<bool> checkpoint_running_{false};

  // Start-up only.
  std::set<std::pair<std::string, std::string>> skipped_tables_;  // (database, table)
  std::set<std::string> skipped_databases_;
  std::map<std::pair<std::string, std::string>, std::vector<LoggedRow>> replayed_;
  std::map<std::pair<std::string, std::string>, std::vector<wal::RowRange>> replayed_deletes_;
  ReplaySummary replay_;

  // Logged rows of one table that the start-up could not store: the table did not load,
  // or storing them failed. Every checkpoint logs them again in its new log file before it
  // removes the old ones, so they wait in the log for a start that can store them (after
  // the table is mended) while the log is still trimmed. Dropping their database or table
  // lets them go.
  struct HeldRows {
    std::shared_ptr<DiskDatabase> database;  // as loaded at the start; null: did not load
    std::shared_ptr<DiskTable> table;        // as loaded at the start; null: did not load
    std::vector<wal::InsertPayload> rows;
  };
  enum class HeldFate : std::uint8_t { HeldFateKeep, HeldFateSkip, HeldFateForget };
  // Keep: log them again. Skip: their database or table is being dropped (the drop may
  // still fail). Forget: it has been dropped, or a table made since has its name.
  HeldFate fateOf(const HeldRows& held) const;
  // Logs the rows to keep in the current log file, as one statement. Called by a
  // checkpoint after it switched files, before it removes the old ones.
  [[nodiscard]] Status relogHeldRows();
  std::vector<HeldRows> held_;  // used by the running checkpoint only, once the store is built
};

// Builds the store over `config.DataDir`: creates the directory ("creating data directory:
// %w"), opens the log manager with the size limit `config.WalSizeLimit` ("creating WAL
// manager: %w"), loads the databases ("loading databases: %w"), replays the log,
// checkpoints and compacts the tables that are due (a failed checkpoint or compaction only
// prints a warning).
[[nodiscard]] Result<std::unique_ptr<DiskStorageEngine>> NewDiskStorageEngine(StorageConfig config);

}  // namespace brevault::storage
