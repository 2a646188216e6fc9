#include "storage/disk/disk_store.h"

#include <algorithm>
#include <cstdio>

#include "storage/disk/file_names.h"
#include "storage/io/file.h"

namespace brevault::storage {

Result<std::unique_ptr<DiskStorageEngine>> NewDiskStorageEngine(StorageConfig config) {
  BV_TRY_CTX(CreateDirs(config.DataDir), "creating data directory");
  auto wal = wal::NewWALManager(JoinPath(config.DataDir, kWALDirName), config.WalSizeLimit);
  if (!wal) return Propagate(wal.error(), "creating WAL manager");
  // CreateDirs syncs the directories it makes. These two also cover a data directory and a
  // log directory made by an earlier run that died before it could sync them: whatever
  // this run stores below them must not hang on an entry a power cut can take away.
  BV_TRY_CTX(SyncDir(ParentDir(config.DataDir)), "creating data directory");
  BV_TRY_CTX(SyncDir(config.DataDir), "creating WAL manager");
  std::unique_ptr<DiskStorageEngine> store(new DiskStorageEngine(std::move(config), std::move(*wal)));
  BV_TRY_CTX(store->loadDatabases(), "loading databases");
  store->setWALOnTables();
  store->replayWAL();
  store->compactDueTables();
  return store;
}

void DiskStorageEngine::compactDueTables() {
  std::vector<std::shared_ptr<DiskDatabase>> databases;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, database] : databases_) databases.push_back(database);
  }
  for (const auto& database : databases) {
    for (const auto& table : database->Tables()) {
      if (Status compacted = database->CompactTable(table); !compacted) warn(compacted.error().Message());
    }
  }
}

DiskStorageEngine::DiskStorageEngine(StorageConfig config, std::unique_ptr<wal::WALManager> wal)
    : config_(std::move(config)), wal_(std::move(wal)), log_(std::make_shared<TableLog>()) {
  log_->wal = wal_.get();
  log_->after_insert = [this] { maybeCheckpoint(); };
  log_->checkpoint = [this] { return Checkpoint(); };
}

DiskStorageEngine::~DiskStorageEngine() {
  std::unique_lock gate(log_->insert_gate);
  log_->wal = nullptr;
}

void DiskStorageEngine::warn(std::string message) {
  std::printf("Warning: %s\n", message.c_str());
  std::fflush(stdout);
  replay_.warnings.push_back(std::move(message));
}

Status DiskStorageEngine::loadDatabases() {
  BV_ASSIGN_OR_RETURN(auto entries, ListDir(config_.DataDir));
  std::unique_lock lock(mu_);
  for (const DirEntry& entry : entries) {
    if (entry.kind != EntryKind::EntryKindDirectory || entry.name == kWALDirName) continue;
    if (IsLeftoverName(entry.name)) {
      (void)RemoveLeftover(JoinPath(config_.DataDir, entry.name));
      continue;
    }
    if (Status valid = CheckPlainName("database", entry.name); !valid) {
      warn("skipping database directory: " + valid.error().Message());
      continue;
    }
    auto database = std::make_shared<DiskDatabase>(entry.name, JoinPath(config_.DataDir, entry.name), log_);
    std::vector<std::string> skipped;
    Status loaded = database->loadTables(skipped);
    if (!loaded) {
      warn("skipping database " + entry.name + ": " + loaded.error().Message());
      skipped_databases_.insert(entry.name);
      continue;
    }
    for (std::string& table : skipped) skipped_tables_.emplace(entry.name, std::move(table));
    databases_.emplace(entry.name, std::move(database));
  }
  return OkStatus();
}

void DiskStorageEngine::setWALOnTables() {
  // Tables get the log when they are made (DiskDatabase); this is for tables loaded
  // before the log existed in the store's hands.
  for (const auto& table : allTables()) table->SetWAL(log_);
}

std::vector<std::shared_ptr<DiskTable>> DiskStorageEngine::allTables() const {
  std::vector<std::shared_ptr<DiskTable>> tables;
  std::shared_lock lock(mu_);
  for (const auto& [name, database] : databases_) {
    for (auto& table : database->Tables()) tables.push_back(std::move(table));
  }
  return tables;
}

Status DiskStorageEngine::CreateDatabase(const std::string& name) {
  BV_TRY(CheckPlainName("database", name));
  if (name == kWALDirName) {
    return InvalidArgumentError("invalid database name \"wal\": it is the log's directory");
  }
  std::unique_lock lock(mu_);
  if (databases_.contains(name)) return AlreadyExistsError("database " + name + " already exists");
  std::string path = JoinPath(config_.DataDir, name);
  // A directory that is there already (one that failed to load) is never removed here.
  const bool existed = PathExists(path);
  // CreateDirs syncs the data directory after making the new one; an existing one is
  // synced here (an earlier run may have died before it could).
  Status made = CreateDirs(path);
  if (made) made = SyncDir(config_.DataDir);
  if (!made) {
    // The statement fails, so the database must not appear: not now, nor at the next start.
    if (!existed && RemoveTree(path)) (void)SyncDir(config_.DataDir);
    return Propagate(made.error(), "creating database directory");
  }
  databases_.emplace(name, std::make_shared<DiskDatabase>(name, std::move(path), log_));
  return OkStatus();
}

Status DiskStorageEngine::DropDatabase(const std::string& name) {
  BV_TRY(CheckPlainName("database", name));
  std::shared_ptr<DiskDatabase> database;
  {
    std::shared_lock lock(mu_);
    auto it = databases_.find(name);
    if (it == databases_.end()) return NotFoundError("database " + name + " not found");
    database = it->second;
  }
  database->markDropped(true);
  // A failed drop takes the database back. The checkpoints run meanwhile (its own among
  // them) left rows waiting in the log for its tables out of the log (relogHeldRows); one
  // more puts them back. Runs without the store's lock, which the checkpoint takes.
  auto take_back = [&] {
    database->markDropped(false);
    (void)Checkpoint();
  };
  if (Status checkpointed = Checkpoint(); !checkpointed) {
    take_back();
    return checkpointed;
  }
  std::unique_lock lock(mu_);
  auto it = databases_.find(name);
  if (it == databases_.end() || it->second != database) {
    return NotFoundError("database " + name + " not found");
  }
  const std::string dropped = JoinPath(config_.DataDir, DroppedName(name));
  Status removed = RemoveDirectoryAtomically(database->Path(), dropped);
  if (!removed) {
    lock.unlock();
    take_back();
    return Propagate(removed.error(), "removing database directory");
  }
  databases_.erase(it);
  (void)RemoveLeftover(dropped);
  return OkStatus();
}

Result<std::shared_ptr<DiskDatabase>> DiskStorageEngine::UseDatabase(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = databases_.find(name);
  if (it == databases_.end()) return NotFoundError("database " + name + " not found");
  return it->second;
}

std::vector<std::string> DiskStorageEngine::ListDatabases() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(databases_.size());
  for (const auto& [name, database] : databases_) names.push_back(name);
  return names;
}

Status DiskStorageEngine::Close() {
  for (const auto& table : allTables()) {
    if (Status flushed = table->FlushToDisk(); !flushed) {
      std::printf("Warning: Failed to flush table %s: %s\n", table->Name().c_str(),
                  flushed.error().Message().c_str());
      std::fflush(stdout);
    }
  }
  if (Status checkpointed = Checkpoint(); !checkpointed) {
    std::printf("Warning: checkpoint failed: %s\n", checkpointed.error().Message().c_str());
    std::fflush(stdout);
  }
  return OkStatus();
}

Status DiskStorageEngine::Checkpoint() {
  std::unique_lock lock(checkpoint_mu_);
  // A checkpoint running now may have passed the point that would cover what the caller
  // just did (a table marked dropped, rows stored): the caller needs one that starts from
  // here on. Every caller that comes while one runs needs the same next one, so they share
  // it: under load, DROP TABLEs would otherwise queue up for a checkpoint each.
  const std::uint64_t wanted = checkpoints_started_ + 1;
  checkpoint_cv_.wait(lock, [&] { return checkpoints_finished_ >= wanted || !checkpoint_busy_; });
  // A later checkpoint than the wanted one covers the caller as well.
  if (checkpoints_finished_ >= wanted) return last_checkpoint_;
  checkpoint_busy_ = true;
  ++checkpoints_started_;
  lock.unlock();
  Status status = checkpointOnce();
  lock.lock();
  checkpoint_busy_ = false;
  checkpoints_finished_ = checkpoints_started_;
  last_checkpoint_ = status;
  checkpoint_cv_.notify_all();
  return status;
}

Status DiskStorageEngine::checkpointOnce() {
  wal::CheckpointMark mark;
  {
    // No insert is between its log append and its column writes while we switch files:
    // every row logged before the switch is in its column files once we hold the gate.
    std::unique_lock gate(log_->insert_gate);
    BV_ASSIGN_OR_RETURN(mark, wal_->StartCheckpoint());
  }
  BV_TRY_CTX(relogHeldRows(), "checkpoint");
  for (const auto& table : allTables()) BV_TRY_CTX(table->FlushToDisk(), "checkpoint");
  return wal_->FinishCheckpoint(mark);
}

DiskStorageEngine::HeldFate DiskStorageEngine::fateOf(const HeldRows& held) const {
  using enum HeldFate;
  // A database that did not load cannot be dropped (one made over its directory takes its
  // place: relogHeldRows).
  if (!held.database) return HeldFateKeep;
  auto database = UseDatabase(held.rows.front().database);
  if (!database || *database != held.database) return HeldFateForget;
  if (held.database->isDropped()) return HeldFateSkip;
  if (!held.table) {
    // A table that did not load cannot be dropped; one of its name now was made since (over
    // its emptied directory), and none of these rows belong to it.
    return held.database->GetTable(held.rows.front().table) ? HeldFateForget : HeldFateKeep;
  }
  auto table = held.database->GetTable(held.rows.front().table);
  if (!table || *table != held.table) return HeldFateForget;
  return held.table->IsDropped() ? HeldFateSkip : HeldFateKeep;
}

Status DiskStorageEngine::relogHeldRows() {
  std::vector<std::string> payloads;
  // CREATE DATABASE takes over the directory of a database that did not load: the rows
  // wait in that database now, and dropping it (which removes their table's files) lets
  // them go.
  for (HeldRows& held : held_) {
    if (held.database) continue;
    if (auto database = UseDatabase(held.rows.front().database)) held.database = *database;
  }
  std::erase_if(held_, [&](const HeldRows& held) { return fateOf(held) == HeldFate::HeldFateForget; });
  for (const HeldRows& held : held_) {
    if (fateOf(held) != HeldFate::HeldFateKeep) continue;
    for (const wal::InsertPayload& row : held.rows) {
      BV_ASSIGN_OR_RETURN(std::string payload, wal::EncodeInsertPayload(row));
      payloads.push_back(std::move(payload));
    }
  }
  if (payloads.empty()) return OkStatus();
  return wal_->AppendBatch(payloads);
}

void DiskStorageEngine::maybeCheckpoint() {
  if (!wal_->NeedsCheckpoint()) return;
  bool idle = false;
  if (!checkpoint_running_.compare_exchange_strong(idle, true)) return;
  if (Status checkpointed = Checkpoint(); !checkpointed) {
    std::printf("Warning: checkpoint failed: %s\n", checkpointed.error().Message().c_str());
    std::fflush(stdout);
  }
  checkpoint_running_.store(false);
}

}  // namespace brevault::storage
