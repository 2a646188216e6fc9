#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "storage/disk/disk_table.h"
#include "storage/schema.h"

namespace brevault::storage {

// One database of the disk store: a directory under the data directory with one
// sub-directory per table. Thread-safe; lock order: the database's lock, then a table's.
// REQUIRES: the store that made it outlives it.
class DiskDatabase {
 public:
  DiskDatabase(std::string name, std::string path, std::shared_ptr<TableLog> log)
      : name_(std::move(name)), path_(std::move(path)), log_(std::move(log)) {}

  const std::string& Name() const { return name_; }
  const std::string& Path() const { return path_; }

  // Creates the table directory with its schema.json and empty column files, in one step
  // (file_names.h), and the table, logged from its first insert. The files are made without
  // the database's lock (the name stays taken meanwhile), so statements on the other tables
  // never wait for their syncs. Errors: an invalid table or column name, a repeated column, a type the column
  // files cannot store ("unsupported data type: %s"), "table %s already exists",
  // "creating table directory: %w", "saving table schema: writing schema file: %w",
  // "creating table: logging it: %w", "database %s has been dropped".
  [[nodiscard]] Status CreateTable(const std::string& name, const Schema& schema);
  // Refuses further inserts into the table and drops the table directory in one step
  // (RemoveDirectoryAtomically). Errors: an invalid name, "table %s not found", "removing
  // table directory: %w".
  [[nodiscard]] Status DropTable(const std::string& name);
  // ALTER TABLE (StorageEngine::AlterTable). Refuses the table's writes meanwhile and
  // checkpoints first, so that no log record of the table, which names its columns and
  // itself, is replayed into its new shape. schema.json is the switch: an added column's
  // files (its default in every row) are written and synced before it names them, a renamed
  // column's files are linked under the new name before and unlinked after, a dropped
  // column's files are removed after. A crash leaves the old table or the new, and at most
  // files no schema names, which a later ADD of that name replaces. RENAME TO is one rename
  // of the directory. The table is then opened again in its new shape. Errors: those of
  // CreateTable and DropTable, AlterSchema's, "table %s already exists".
  [[nodiscard]] Status AlterTable(const std::string& name, const TableAlteration& change);
  // Compacts `table`, one of this database's, when it is due (DiskTable::Compact), in a
  // staging directory named "<table>.compacting.creating" that the call keeps to itself:
  // meanwhile a CREATE TABLE of the name "<table>.compacting" fails as if it existed. Does
  // nothing when another call compacts the table. Errors: Compact's.
  [[nodiscard]] Status CompactTable(const std::shared_ptr<DiskTable>& table);
  // "table %s not found" when absent.
  [[nodiscard]] Result<std::shared_ptr<DiskTable>> GetTable(const std::string& name) const;
  // In no fixed order.
  [[nodiscard]] Result<std::vector<std::string>> ListTables() const;
  std::vector<std::shared_ptr<DiskTable>> Tables() const;

  // Loads every table directory in name order. A table that fails to load is skipped with
  // a line "Warning: skipping table %s of database %s: %v" on standard output and its
  // name added to `skipped`; its directory is left as it is. Fails only when the database
  // directory cannot be listed. Directories left by drops and creates cut short
  // (file_names.h) are removed, and never loaded, as is one holding only a schema file's
  // temporary copy (left by an older version's CREATE TABLE).
  [[nodiscard]] Status loadTables(std::vector<std::string>& skipped);
  // Removes `dir`, the table directory `name`, when it is such a leftover; whether it did.
  bool removeUnfinishedTable(const std::string& dir, const std::string& name);

  // A dropped database refuses new tables; its tables refuse inserts. Dropping waits for the
  // CreateTable calls in progress to end.
  void markDropped(bool dropped);
  bool isDropped() const;

 private:
  const std::string name_;
  const std::string path_;
  const std::shared_ptr<TableLog> log_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<DiskTable>> tables_;  // guarded by mu_
  bool dropped_ = false;                                                // guarded by mu_
  std::set<std::string> creating_;  // names CreateTable is making the files of; guarded by mu_
  std::uint64_t drops_ = 0;          // table drops so far, numbering their directories; guarded by mu_
  std::condition_variable_any created_cv_;  // signalled when a name leaves creating_
  std::mutex alter_mu_;  // one ALTER TABLE at a time
};

// Drops the directory `dir` in one step: renames it to `dropped` (replacing a directory
// left there by an earlier drop) and syncs their directory. Fails only when the rename
// fails; the directory is then where it was, or (when only the sync failed) already
// dropped. The caller removes `dropped` afterwards (RemoveLeftover); what a failed or
// cut-short removal leaves, the next start removes.
[[nodiscard]] Status RemoveDirectoryAtomically(const std::string& dir, const std::string& dropped);
// Removes a directory left by a drop or a create and syncs its parent; whether it is gone.
// A failure prints "Warning: cannot remove %s: %v".
bool RemoveLeftover(const std::string& dir);

// Reads `<table directory>/schema.json`. Errors: "reading schema file: %w",
// "unmarshaling schema: %w".
[[nodiscard]] Result<std::shared_ptr<TableSchema>> LoadTableSchema(const std::string& table_dir);

}  // namespace brevault::storage
