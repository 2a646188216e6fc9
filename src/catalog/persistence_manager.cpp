/*
 * Keeps the catalog's tables, views and functions in memory and mirrors them to one JSON file in
 * the data directory. New reads the file once. Each Save or Drop changes the in-memory Metadata
 * under the exclusive lock, builds a closure that reverts that change, and passes it to commit.
 * commit groups concurrent changes into one batch and writes the whole catalog through a synced
 * temp file and a rename. When a batch's write fails, its closures run newest first so that memory
 * again matches the file, while List calls copy under the shared lock.
 */
#include "catalog/persistence_manager.h"

#include <algorithm>
#include <optional>
#include <functional>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "catalog/messages.h"
#include "storage/io/file.h"

namespace brevault::catalog {
namespace {

// FilePath joins this name to the data directory, and writeFile adds ".tmp" to it for the
// temporary copy beside it.
constexpr std::string_view kFileName = "metadata.json";

// Puts `record` in place of the entry `same` accepts, or at the end. Returns how to take the
// change back. Undos find their entry by `same` again, not by its place: changes of other
// entries may have come in between.
template <typename T, typename Same>
std::function<void()> replaceOrAppend(std::vector<T>& list, T record, Same same) {
  auto it = std::find_if(list.begin(), list.end(), same);
  // Stays empty when the record is new, which tells the undo to erase the entry rather than
  // restore an old value.
  std::optional<T> old;
  if (it == list.end()) {
    list.push_back(std::move(record));
  } else {
    old = std::move(*it);
    *it = std::move(record);
  }
  // The closure holds `list` by reference, so it must run while that vector still exists; here the
  // vector is a member of the manager. Restoring copies `old`, so the closure keeps its own value.
  return [&list, same, old = std::move(old)] {
    auto now = std::find_if(list.begin(), list.end(), same);
    // The entry was dropped after this change, so there is nothing left to take back.
    if (now == list.end()) return;
    if (old) {
      *now = *old;
    } else {
      // A new entry is taken back by removing it, wherever it now sits.
      list.erase(now);
    }
  };
}

// Removes the entry `same` accepts and returns what puts it back in its place; nullopt when
// there is none.
template <typename T, typename Same>
std::optional<std::function<void()>> removeFirst(std::vector<T>& list, Same same) {
  auto it = std::find_if(list.begin(), list.end(), same);
  if (it == list.end()) return std::nullopt;
  // The position is kept so that a restored entry returns where it was. For example, dropping
  // index 2 of [a, b, c, d] and undoing puts c back at index 2.
  std::size_t index = static_cast<std::size_t>(it - list.begin());
  T old = std::move(*it);
  list.erase(it);
  return std::function<void()>([&list, index, same, old = std::move(old)] {
    if (std::find_if(list.begin(), list.end(), same) != list.end()) return;  // saved again since
    // min clamps the position to the end when entries before it were removed in the meantime.
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(index, list.size())), old);
  });
}

}  // namespace

Result<std::unique_ptr<PersistenceManager>> NewPersistenceManager(std::string data_dir) {
  return PersistenceManager::New(std::move(data_dir));
}

Result<std::unique_ptr<PersistenceManager>> PersistenceManager::New(std::string data_dir) {
  // Uses plain new because the constructor is private and make_unique could not reach it.
  std::unique_ptr<PersistenceManager> manager(new PersistenceManager(std::move(data_dir)));
  // The directory must exist before any write, because the temp file and the rename go straight
  // into it.
  BV_TRY_CTX(storage::CreateDirs(manager->dataDir_), messages::kCreatingDataDir);
  // A NotFound result means there is no file yet, and the manager starts with an empty catalog.
  // Every other error ends construction, including the corruption error from loadMetadata.
  if (auto loaded = manager->loadMetadata(); !loaded) {
    if (loaded.error().Code() != ErrorCode::ErrorCodeNotFound) return Propagate(loaded.error());
  }
  return manager;
}

std::string PersistenceManager::FilePath() const { return storage::JoinPath(dataDir_, kFileName); }

Status PersistenceManager::loadMetadata() {
  BV_ASSIGN_OR_RETURN(std::string text, storage::ReadFile(FilePath()));
  // Decodes straight into metadata_ without the lock, since the manager is not yet shared with
  // anyone during New.
  auto decoded = DecodeMetadata(text, metadata_);
  if (!decoded) {
    // A corrupt file is an error, never "no catalog": the error code must not read as a
    // missing file, or the caller would take it for an empty catalog.
    return CorruptionError(decoded.error().Wrap(messages::kUnmarshaling).Message());
  }
  return OkStatus();
}

Status PersistenceManager::writeFile(const std::string& text) const {
  std::string path = FilePath();
  // The temp file sits beside the target in the same directory, so the rename replaces the target
  // in one step.
  std::string temp_path = path + ".tmp";
  auto write_temp = [&]() -> Status {
    BV_ASSIGN_OR_RETURN(storage::File file,
                        storage::File::Open(temp_path, storage::OpenMode::OpenModeTruncate));
    BV_TRY(file.Append(text));
    // On stable storage before the rename, so the rename can never expose a torn file.
    BV_TRY(file.Sync());
    return file.Close();
  };
  BV_TRY_CTX(write_temp(), messages::kWritingTemp);
  // RenameFile syncs the directory afterwards.
  BV_TRY_CTX(storage::RenameFile(temp_path, path), messages::kRenaming);
  return OkStatus();
}

Status PersistenceManager::commit(std::unique_lock<std::shared_mutex>& lock, std::function<void()> undo) {
  // This is the batch the change joins; every other change made before the next write starts is
  // added to the same one.
  std::shared_ptr<Batch> mine = next_;
  mine->undos.push_back(std::move(undo));
  // The loop is needed because a wakeup only means that some write ended. That write may have
  // carried another batch, in which case this caller waits again or leads its own batch.
  while (!mine->done) {
    if (writing_) {
      written_cv_.wait(lock);
      continue;
    }
    // Lead: write the catalog as it stands, with every change waiting so far.
    writing_ = true;
    // Swapping in a fresh batch sends changes made during the write to the next write. This
    // write's text is encoded just below, while the lock is still held.
    std::shared_ptr<Batch> batch = std::exchange(next_, std::make_shared<Batch>());
    Status status = OkStatus();
    if (auto text = EncodeMetadata(metadata_); !text) {
      status = Propagate(text.error(), messages::kMarshaling);
    } else {
      // The lock is released for the slow file I/O so that readers and new changes can proceed;
      // writing_ keeps a second leader out in the meantime.
      lock.unlock();
      status = writeFile(*text);
      lock.lock();
    }
    // The file still says what it said before: so must memory.
    if (!status) {
      // Runs newest first so that several changes to one entry unwind to the first state. For
      // example, saving f as v2 over v1 and then as v3 undoes v3 to v2, then v2 to v1.
      for (auto it = batch->undos.rbegin(); it != batch->undos.rend(); ++it) (*it)();
    }
    batch->status = status;
    batch->done = true;
    writing_ = false;
    // Wakes every waiter: members of this batch return its status, and a waiter of the next batch
    // takes the lead.
    written_cv_.notify_all();
  }
  return mine->status;
}

Status PersistenceManager::SaveTable(const std::string& database,
                                     std::shared_ptr<storage::TableSchema> schema) {
  std::unique_lock lock(mu_);
  // Copied before schema is moved into the record, because the matcher, and the undo that reuses
  // it, compare against this name afterwards.
  const std::string name = schema->Name;
  auto undo = replaceOrAppend(metadata_.Tables, CatalogTable{database, std::move(schema)},
                              [&](const CatalogTable& t) {
                                // A record without a schema never matches, so it is never replaced
                                // or dropped by name.
                                return t.Schema != nullptr && t.Database == database &&
                                       t.Schema->Name == name;
                              });
  return commit(lock, std::move(undo));
}

Status PersistenceManager::DropTable(const std::string& database, const std::string& name) {
  std::unique_lock lock(mu_);
  auto undo = removeFirst(metadata_.Tables, [&](const CatalogTable& t) {
    return t.Schema != nullptr && t.Database == database && t.Schema->Name == name;
  });
  // Nothing changed, so no batch is joined and no write happens.
  if (!undo) return NotFoundError(fmt::format(messages::kTableNotStored, name));
  return commit(lock, std::move(*undo));
}

std::vector<CatalogTable> PersistenceManager::ListTables() const {
  std::shared_lock lock(mu_);
  // Copies the vector, but the schemas inside are shared pointers, so callers see the same schema
  // objects the manager stores.
  return metadata_.Tables;
}

Status PersistenceManager::SaveView(std::shared_ptr<View> view) {
  std::unique_lock lock(mu_);
  // Read before `view` is moved into the list, for the same reason as in SaveTable.
  const std::string database = view->Database;
  const std::string name = view->Name;
  auto undo = replaceOrAppend(metadata_.Views, std::move(view), [&](const std::shared_ptr<View>& v) {
    return v->Database == database && v->Name == name;
  });
  return commit(lock, std::move(undo));
}

Status PersistenceManager::DropView(const std::string& database, const std::string& name) {
  std::unique_lock lock(mu_);
  auto undo = removeFirst(metadata_.Views, [&](const std::shared_ptr<View>& v) {
    return v->Database == database && v->Name == name;
  });
  if (!undo) return NotFoundError(fmt::format(messages::kViewNotStored, database, name));
  return commit(lock, std::move(*undo));
}

std::vector<std::shared_ptr<View>> PersistenceManager::ListViews(const std::string& database) const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<View>> out;
  for (const auto& view : metadata_.Views) {
    if (database.empty() || view->Database == database) out.push_back(view);
  }
  return out;
}

Status PersistenceManager::SaveFunction(std::shared_ptr<UDF> udf) {
  std::unique_lock lock(mu_);
  // Read before `udf` is moved into the list, for the same reason as in SaveTable.
  const std::string database = udf->Database;
  const std::string name = udf->Name;
  auto undo = replaceOrAppend(metadata_.Functions, std::move(udf), [&](const std::shared_ptr<UDF>& f) {
    return f->Database == database && f->Name == name;
  });
  return commit(lock, std::move(undo));
}

Status PersistenceManager::DropFunction(const std::string& database, const std::string& name) {
  std::unique_lock lock(mu_);
  auto undo = removeFirst(metadata_.Functions, [&](const std::shared_ptr<UDF>& f) {
    return f->Database == database && f->Name == name;
  });
  if (!undo) return NotFoundError(fmt::format(messages::kFunctionNotStored, database, name));
  return commit(lock, std::move(*undo));
}

std::vector<std::shared_ptr<UDF>> PersistenceManager::ListFunctions(const std::string& database) const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<UDF>> out;
  for (const auto& udf : metadata_.Functions) {
    // As in ListViews, an empty database lists the functions of every database.
    if (database.empty() || udf->Database == database) out.push_back(udf);
  }
  return out;
}

Status PersistenceManager::Close() {
  std::unique_lock lock(mu_);
  // A no-op undo still joins a batch, so Close forces a full write even when nothing changed; this
  // is how a fresh catalog first gets its file.
  return commit(lock, [] {});
}

}  // namespace brevault::catalog
