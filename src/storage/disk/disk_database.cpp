#include "storage/disk/disk_database.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

#include "storage/disk/file_names.h"
#include "storage/io/file.h"
#include "storage/wal/insert_payload.h"
#include "storage/wal/wal_manager.h"

namespace brevault::storage {
namespace {

Status checkNewSchema(const Schema& schema) {
  std::set<std::string_view> seen;
  for (const Column& column : schema.Columns) {
    BV_TRY(CheckPlainName("column", column.Name));
    if (!seen.insert(column.Name).second) {
      return InvalidArgumentError("column " + column.Name + " appears twice");
    }
    if (!ParseColumnType(column.Type)) {
      return InvalidArgumentError("unsupported data type: " + column.Type);
    }
  }
  return OkStatus();
}

}  // namespace

Result<std::shared_ptr<TableSchema>> LoadTableSchema(const std::string& table_dir) {
  auto text = ReadFile(JoinPath(table_dir, kSchemaFileName));
  if (!text) return Propagate(text.error(), "reading schema file");
  auto schema = DecodeTableSchema(*text);
  if (!schema) return Propagate(schema.error(), "unmarshaling schema");
  return std::make_shared<TableSchema>(std::move(*schema));
}

Status DiskDatabase::CreateTable(const std::string& name, const Schema& schema) {
  BV_TRY(CheckPlainName("table", name));
  BV_TRY(checkNewSchema(schema));
  const std::string dir = JoinPath(path_, name);
  bool taken_over = false;
  {
    std::unique_lock lock(mu_);
    if (dropped_) return NotFoundError("database " + name_ + " has been dropped");
    if (tables_.contains(name) || creating_.contains(name)) {
      return AlreadyExistsError("table " + name + " already exists");
    }
    // A directory the store did not load (it failed to load, or was made by hand) is left
    // alone rather than mixed with a new table's files. An empty one (left by an older
    // version's CREATE TABLE cut off right after making it) holds nothing to keep and is
    // taken over.
    taken_over = PathExists(dir);
    if (taken_over) {
      Result<std::vector<DirEntry>> entries = ListDir(dir);
      if (!entries || !entries->empty()) return AlreadyExistsError("table directory " + dir + " already exists");
    }
    creating_.insert(name);
  }
  // Every statement on this database's tables takes its lock to find them: the files are
  // made and synced without it, while creating_ keeps the name (and so the staging and
  // table directories) this call's own.
  struct Reservation {
    DiskDatabase& database;
    const std::string& name;
    ~Reservation() {
      std::unique_lock lock(database.mu_);
      database.creating_.erase(name);
      database.created_cv_.notify_all();
    }
  } reservation{*this, name};

  // The table is made whole under a staging name, and one rename (which syncs the database
  // directory) puts it in place: a crash leaves either no table or all of it, schema and
  // column files, never a table that a start would have to guess about.
  const std::string staging = JoinPath(path_, CreatingName(name));
  auto table_schema = std::make_shared<TableSchema>(TableSchemaFromSchema(name, schema));
  auto build = [&]() -> Status {
    BV_TRY(RemoveTree(staging));  // left by a create that failed or was cut short
    BV_TRY_CTX(CreateDirs(staging), "creating table directory");
    for (const Column& column : schema.Columns) {
      for (const std::string& file : ColumnFile::RequiredFiles(column.Name, *ParseColumnType(column.Type))) {
        BV_ASSIGN_OR_RETURN(File made, File::Open(JoinPath(staging, file), OpenMode::OpenModeCreateNew));
        BV_TRY(made.Close());
      }
    }
    auto write_schema = [&]() -> Status {
      BV_ASSIGN_OR_RETURN(File file, File::Open(JoinPath(staging, kSchemaFileName), OpenMode::OpenModeCreateNew));
      BV_TRY(file.Append(EncodeTableSchema(*table_schema)));
      BV_TRY(file.Sync());
      return file.Close();
    };
    BV_TRY_CTX(write_schema(), "saving table schema: writing schema file");
    BV_TRY_CTX(SyncDir(staging), "creating table directory");
    // Rows of a dropped table of this name may still be in the log: the mark, durable before
    // the table exists, keeps the replay from giving them to this one.
    if (log_ && log_->wal) {
      BV_TRY_CTX(log_->wal->Append(wal::WALRecordType::WALRecordTypeInsert, 0,
                                   wal::EncodeTableCreatedPayload(name_, name)),
                 "creating table: logging it");
    }
    BV_TRY_CTX(RenameFile(staging, dir), "creating table directory");
    return OkStatus();
  };
  // A failure removes what was made: a failed statement leaves no half-made table that
  // would block the name.
  auto undo = [&](Error error) -> Error {
    if (RemoveTree(staging) && RemoveTree(dir)) (void)SyncDir(path_);
    return error;
  };
  if (Status built = build(); !built) return std::unexpected(undo(built.error()));

  auto table = DiskTable::Open(name_, name, dir, std::move(table_schema));
  if (!table) return std::unexpected(undo(table.error()));
  (*table)->SetWAL(log_);
  {
    std::unique_lock lock(mu_);
    // A DROP DATABASE began meanwhile: it waits for this call to end (markDropped), and
    // the table must not appear in a database on its way out.
    if (dropped_) {
      lock.unlock();
      return std::unexpected(undo(NotFoundError("database " + name_ + " has been dropped").error()));
    }
    tables_.emplace(name, std::move(*table));
  }
  // Rows may still wait in the log for a table of this name that did not load (its
  // directory emptied since): a checkpoint lets them go before they could reach this one
  // at the next start. Should it fail, the next checkpoint does it.
  if (taken_over && log_ && log_->checkpoint) (void)log_->checkpoint();
  return OkStatus();
}

namespace {

// Rows per write when an added column is filled with its default.
constexpr std::size_t kFillRows = 64 * 1024;

// Writes the files of column `column` in `dir` holding `value` in each of `rows` rows, made
// anew (a file left there by an older column of that name is replaced), and syncs them.
Status writeFilledColumn(const std::string& dir, const Column& column, std::uint64_t rows) {
  const ColumnType type = *ParseColumnType(column.Type);
  (void)RemoveFile(JoinPath(dir, ColumnNullsFileName(column.Name)));  // absent is fine
  for (const std::string& file : ColumnFile::RequiredFiles(column.Name, type)) {
    BV_ASSIGN_OR_RETURN(File made, File::Open(JoinPath(dir, file), OpenMode::OpenModeTruncate));
    BV_TRY(made.Close());
  }
  BV_ASSIGN_OR_RETURN(std::unique_ptr<ColumnFile> file, ColumnFile::Open(dir, column.Name, type));
  std::vector<Row> chunk;
  for (std::uint64_t done = 0; done < rows; done += chunk.size()) {
    chunk.assign(static_cast<std::size_t>(std::min<std::uint64_t>(kFillRows, rows - done)), Row{column.Default});
    BV_TRY(file->AppendColumn(chunk, 0));
  }
  BV_TRY(file->Sync());
  return SyncDir(dir);
}

// The files of column `name` (of `type`) in `dir` that exist.
std::vector<std::string> columnFiles(const std::string& dir, const std::string& name, ColumnType type) {
  std::vector<std::string> files = ColumnFile::RequiredFiles(name, type);
  files.push_back(ColumnNullsFileName(name));
  std::erase_if(files, [&](const std::string& file) { return !PathExists(JoinPath(dir, file)); });
  return files;
}

}  // namespace

Status DiskDatabase::AlterTable(const std::string& name, const TableAlteration& change) {
  BV_TRY(CheckPlainName("table", name));
  if (change.kind == TableAlteration::Kind::KindRenameTable) BV_TRY(CheckPlainName("table", change.new_name));
  if (change.kind == TableAlteration::Kind::KindAddColumn) BV_TRY(CheckPlainName("column", change.column.Name));
  if (change.kind == TableAlteration::Kind::KindRenameColumn) BV_TRY(CheckPlainName("column", change.new_name));
  std::lock_guard altering(alter_mu_);
  BV_ASSIGN_OR_RETURN(std::shared_ptr<DiskTable> table, GetTable(name));
  const Schema schema = table->SchemaInterface();
  BV_ASSIGN_OR_RETURN(Schema altered, AlterSchema(schema, change, name));
  if (change.kind == TableAlteration::Kind::KindAddColumn && !ParseColumnType(change.column.Type)) {
    return InvalidArgumentError("unsupported data type: " + change.column.Type);
  }
  const std::string new_name = change.kind == TableAlteration::Kind::KindRenameTable ? change.new_name : name;
  const std::string new_dir = JoinPath(path_, new_name);
  if (new_name != name) {
    std::shared_lock lock(mu_);
    if (tables_.contains(new_name) || creating_.contains(new_name) || PathExists(new_dir)) {
      return AlreadyExistsError("table " + new_name + " already exists");
    }
  }

  table->MarkDropped();
  bool switched = false;  // the new shape is on disk
  auto undo = [&] {
    if (!switched) table->UnmarkDropped();
  };
  if (log_ && log_->checkpoint) {
    if (Status checkpointed = log_->checkpoint(); !checkpointed) {
      undo();
      return checkpointed;
    }
  }
  const std::string dir = table->Path();
  auto table_schema = std::make_shared<TableSchema>(TableSchemaFromSchema(new_name, altered));
  const std::string schema_file = JoinPath(dir, kSchemaFileName);
  Status done = OkStatus();
  switch (change.kind) {
    using enum TableAlteration::Kind;
    case KindAddColumn:
      done = writeFilledColumn(dir, change.column, static_cast<std::uint64_t>(table->RowCount()));
      if (done) done = WriteFileAtomically(schema_file, EncodeTableSchema(*table_schema));
      switched = done.has_value();
      break;
    case KindDropColumn: {
      const auto& column = *std::find_if(schema.Columns.begin(), schema.Columns.end(),
                                         [&](const Column& c) { return c.Name == change.name; });
      const std::vector<std::string> files = columnFiles(dir, column.Name, *ParseColumnType(column.Type));
      done = WriteFileAtomically(schema_file, EncodeTableSchema(*table_schema));
      switched = done.has_value();
      for (const std::string& file : files) {
        if (switched) (void)RemoveFile(JoinPath(dir, file));  // a leftover is harmless
      }
      break;
    }
    case KindRenameColumn: {
      const auto& column = *std::find_if(schema.Columns.begin(), schema.Columns.end(),
                                         [&](const Column& c) { return c.Name == change.name; });
      const ColumnType type = *ParseColumnType(column.Type);
      const std::vector<std::string> files = columnFiles(dir, column.Name, type);
      for (const std::string& file : columnFiles(dir, change.new_name, type)) {
        if (done) done = RemoveFile(JoinPath(dir, file));  // left by an older column of that name
      }
      for (const std::string& file : files) {
        if (!done) break;
        const std::string renamed = change.new_name + file.substr(column.Name.size());
        std::error_code error;
        std::filesystem::create_hard_link(JoinPath(dir, file), JoinPath(dir, renamed), error);
        if (error) done = IoError("link " + JoinPath(dir, file) + " to " + renamed + ": " + error.message());
      }
      if (done) done = SyncDir(dir);
      if (done) done = WriteFileAtomically(schema_file, EncodeTableSchema(*table_schema));
      switched = done.has_value();
      for (const std::string& file : files) {
        if (switched) (void)RemoveFile(JoinPath(dir, file));
      }
      break;
    }
    case KindRenameTable:
      done = WriteFileAtomically(schema_file, EncodeTableSchema(*table_schema));
      if (done) done = RenameFile(dir, new_dir);
      switched = done.has_value();
      break;
    case KindAddKey:
    case KindDropKey:
      // A new key must hold for the rows there before the schema names it.
      if (change.kind == KindAddKey) {
        Result<std::shared_ptr<DiskTable>> probe = DiskTable::Open(name_, name, dir, table_schema);
        done = probe ? (*probe)->CheckKeys() : Propagate(probe.error());
        if (!done) {
          undo();
          return Propagate(done.error());
        }
      }
      done = WriteFileAtomically(schema_file, EncodeTableSchema(*table_schema));
      switched = done.has_value();
      break;
  }
  if (!done) {
    undo();
    return Propagate(done.error(), "altering table " + name);
  }
  // The old table object stays refused: statements holding it fail rather than write to
  // files that are no longer the table's.
  auto reopened = DiskTable::Open(name_, new_name, new_dir, std::move(table_schema));
  if (!reopened) return Propagate(reopened.error(), "reopening table " + new_name + " after ALTER TABLE");
  (*reopened)->SetWAL(log_);
  std::unique_lock lock(mu_);
  tables_.erase(name);
  tables_[new_name] = std::move(*reopened);
  return OkStatus();
}

Status DiskDatabase::DropTable(const std::string& name) {
  BV_TRY(CheckPlainName("table", name));
  std::shared_ptr<DiskTable> table;
  {
    std::shared_lock lock(mu_);
    auto it = tables_.find(name);
    if (it == tables_.end()) return NotFoundError("table " + name + " not found");
    table = it->second;
  }
  // No insert reaches the log for the table after this. Its rows already in the log stay
  // there until a checkpoint: the replay has no table of the name to give them to, or a
  // newer one that logged its "table_created" mark after them (CreateTable).
  table->MarkDropped();
  // A failed drop takes the table back. Checkpoints run meanwhile left rows waiting in the
  // log for the table out of the log; one more puts them back. Runs without the database's
  // lock, which the checkpoint takes.
  auto take_back = [&] {
    table->UnmarkDropped();
    if (log_ && log_->checkpoint) (void)log_->checkpoint();
  };
  std::unique_lock lock(mu_);
  auto it = tables_.find(name);
  if (it == tables_.end() || it->second != table) return NotFoundError("table " + name + " not found");
  const std::string dropped = JoinPath(path_, DroppedName(name + "." + std::to_string(++drops_)));
  Status removed = RemoveDirectoryAtomically(table->Path(), dropped);
  if (!removed) {
    lock.unlock();
    take_back();
    return Propagate(removed.error(), "removing table directory");
  }
  tables_.erase(it);
  lock.unlock();
  // Every statement on this database's tables takes its lock to find them: the files go
  // after it is released.
  (void)RemoveLeftover(dropped);
  return OkStatus();
}

Status DiskDatabase::CompactTable(const std::shared_ptr<DiskTable>& table) {
  if (!table->CompactionDue()) return OkStatus();
  // The staging directory's name, kept in creating_ like a table being made, so that no
  // CREATE TABLE uses it meanwhile; a start removes what a crash leaves of it.
  const std::string reserved = table->Name() + ".compacting";
  {
    std::unique_lock lock(mu_);
    if (dropped_ || creating_.contains(reserved)) return OkStatus();
    creating_.insert(reserved);
  }
  Status compacted = table->Compact(JoinPath(path_, CreatingName(reserved)));
  std::unique_lock lock(mu_);
  creating_.erase(reserved);
  created_cv_.notify_all();
  return compacted;
}

Result<std::shared_ptr<DiskTable>> DiskDatabase::GetTable(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = tables_.find(name);
  if (it == tables_.end()) return NotFoundError("table " + name + " not found");
  return it->second;
}

Result<std::vector<std::string>> DiskDatabase::ListTables() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(tables_.size());
  for (const auto& [name, table] : tables_) names.push_back(name);
  return names;
}

std::vector<std::shared_ptr<DiskTable>> DiskDatabase::Tables() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<DiskTable>> tables;
  tables.reserve(tables_.size());
  for (const auto& [name, table] : tables_) tables.push_back(table);
  return tables;
}

bool DiskDatabase::isDropped() const {
  std::shared_lock lock(mu_);
  return dropped_;
}

void DiskDatabase::markDropped(bool dropped) {
  std::unique_lock lock(mu_);
  dropped_ = dropped;
  // Tables being made finish first (and find the database dropped): none may still be
  // writing into its directory when the drop removes it.
  if (dropped) created_cv_.wait(lock, [&] { return creating_.empty(); });
  for (const auto& [name, table] : tables_) {
    if (dropped) {
      table->MarkDropped();
    } else {
      table->UnmarkDropped();
    }
  }
}

// A crash in CREATE TABLE of an older version while its schema file was being written
// leaves a directory holding only the schema's temporary file: the statement was never
// acknowledged, so the directory goes (it would otherwise block the name). So do the
// directories of drops and creates that a crash cut short (file_names.h). Anything else,
// an empty directory included, is left alone.
bool DiskDatabase::removeUnfinishedTable(const std::string& dir, const std::string& name) {
  if (IsLeftoverName(name)) return RemoveLeftover(dir);
  auto entries = ListDir(dir);
  if (!entries) return false;
  const std::string temp = std::string(kSchemaFileName) + ".tmp";
  if (entries->size() != 1 || (*entries)[0].name != temp) return false;
  return RemoveLeftover(dir);
}

Status RemoveDirectoryAtomically(const std::string& dir, const std::string& dropped) {
  BV_TRY(RemoveTree(dropped));
  Status renamed = RenameFile(dir, dropped);
  if (!renamed) {
    // The rename is done unless it failed itself: the directory is dropped for good then,
    // for its directory's sync may have failed after the entry reached the disk.
    if (PathExists(dir)) return renamed;
    std::printf("Warning: dropping %s: %s\n", dir.c_str(), renamed.error().Message().c_str());
    std::fflush(stdout);
  }
  return OkStatus();
}

bool RemoveLeftover(const std::string& dir) {
  Status removed = RemoveTree(dir);
  if (removed) removed = SyncDir(ParentDir(dir));
  if (!removed) {
    std::printf("Warning: cannot remove %s: %s\n", dir.c_str(), removed.error().Message().c_str());
    std::fflush(stdout);
  }
  return removed.has_value();
}

Status DiskDatabase::loadTables(std::vector<std::string>& skipped) {
  BV_ASSIGN_OR_RETURN(auto entries, ListDir(path_));
  std::unique_lock lock(mu_);
  for (const DirEntry& entry : entries) {
    if (entry.kind != EntryKind::EntryKindDirectory) continue;
    std::string dir = JoinPath(path_, entry.name);
    if (removeUnfinishedTable(dir, entry.name) || IsLeftoverName(entry.name)) continue;
    auto table = [&]() -> Result<std::shared_ptr<DiskTable>> {
      BV_TRY(CheckPlainName("table", entry.name));
      auto schema = LoadTableSchema(dir);
      if (!schema) return Propagate(schema.error(), "loading schema for table " + entry.name);
      return DiskTable::Open(name_, entry.name, dir, std::move(*schema));
    }();
    if (!table) {
      std::printf("Warning: skipping table %s of database %s: %s\n", entry.name.c_str(),
                  name_.c_str(), table.error().Message().c_str());
      std::fflush(stdout);
      skipped.push_back(entry.name);
      continue;
    }
    (*table)->SetWAL(log_);
    tables_.emplace(entry.name, std::move(*table));
  }
  return OkStatus();
}

}  // namespace brevault::storage
