#include "catalog/persistence_manager.h"

#include <algorithm>
#include <optional>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "catalog/messages.h"
#include "storage/io/file.h"

namespace brevault::catalog {
namespace {

constexpr std::string_view kFileName = "metadata.json";

// Puts `record` in place of the first entry `same` accepts, or at the end. Returns how to
// take the change back.
template <typename T, typename Same>
auto replaceOrAppend(std::vector<T>& list, T record, Same same) {
  auto it = std::find_if(list.begin(), list.end(), same);
  if (it == list.end()) {
    list.push_back(std::move(record));
    return std::function<void()>([&list] { list.pop_back(); });
  }
  T old = std::move(*it);
  *it = std::move(record);
  std::size_t index = static_cast<std::size_t>(it - list.begin());
  return std::function<void()>([&list, index, old = std::move(old)] { list[index] = old; });
}

// Removes the first entry `same` accepts and returns what puts it back in its place;
// nullopt when there is none.
template <typename T, typename Same>
std::optional<std::function<void()>> removeFirst(std::vector<T>& list, Same same) {
  auto it = std::find_if(list.begin(), list.end(), same);
  if (it == list.end()) return std::nullopt;
  std::size_t index = static_cast<std::size_t>(it - list.begin());
  T old = std::move(*it);
  list.erase(it);
  return std::function<void()>([&list, index, old = std::move(old)] {
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), old);
  });
}

// Saves the metadata after a removal; when the file cannot be written the entry is put
// back, so the catalog in memory keeps saying what the file says.
template <typename Save>
Status saveOrUndo(const std::optional<std::function<void()>>& undo, Save save) {
  Status saved = save();
  if (!saved) (*undo)();
  return saved;
}

}  // namespace

Result<std::unique_ptr<PersistenceManager>> NewPersistenceManager(std::string data_dir) {
  return PersistenceManager::New(std::move(data_dir));
}

Result<std::unique_ptr<PersistenceManager>> PersistenceManager::New(std::string data_dir) {
  std::unique_ptr<PersistenceManager> manager(new PersistenceManager(std::move(data_dir)));
  BV_TRY_CTX(storage::CreateDirs(manager->dataDir_), messages::kCreatingDataDir);
  if (auto loaded = manager->loadMetadata(); !loaded) {
    if (loaded.error().Code() != ErrorCode::ErrorCodeNotFound) return Propagate(loaded.error());
  }
  return manager;
}

std::string PersistenceManager::FilePath() const { return storage::JoinPath(dataDir_, kFileName); }

Status PersistenceManager::loadMetadata() {
  BV_ASSIGN_OR_RETURN(std::string text, storage::ReadFile(FilePath()));
  auto decoded = DecodeMetadata(text, metadata_);
  if (!decoded) {
    // A corrupt file is an error, never "no catalog": the error code must not read as a
    // missing file, or the caller would take it for an empty catalog.
    return CorruptionError(decoded.error().Wrap(messages::kUnmarshaling).Message());
  }
  return OkStatus();
}

Status PersistenceManager::saveMetadata() {
  std::string path = FilePath();
  std::string temp_path = path + ".tmp";
  auto text = EncodeMetadata(metadata_);
  if (!text) return Propagate(text.error(), messages::kMarshaling);
  auto write_temp = [&]() -> Status {
    BV_ASSIGN_OR_RETURN(storage::File file,
                        storage::File::Open(temp_path, storage::OpenMode::OpenModeTruncate));
    BV_TRY(file.Append(*text));
    // On stable storage before the rename, so the rename can never expose a torn file.
    BV_TRY(file.Sync());
    return file.Close();
  };
  BV_TRY_CTX(write_temp(), messages::kWritingTemp);
  // RenameFile syncs the directory afterwards.
  BV_TRY_CTX(storage::RenameFile(temp_path, path), messages::kRenaming);
  return OkStatus();
}

Status PersistenceManager::SaveTable(const std::string& database,
                                     std::shared_ptr<storage::TableSchema> schema) {
  std::unique_lock lock(mu_);
  const std::string name = schema->Name;
  auto undo = replaceOrAppend(metadata_.Tables, CatalogTable{database, std::move(schema)},
                              [&](const CatalogTable& t) {
                                return t.Schema != nullptr && t.Database == database &&
                                       t.Schema->Name == name;
                              });
  auto saved = saveMetadata();
  if (!saved) undo();
  return saved;
}

Status PersistenceManager::DropTable(const std::string& database, const std::string& name) {
  std::unique_lock lock(mu_);
  auto undo = removeFirst(metadata_.Tables, [&](const CatalogTable& t) {
    return t.Schema != nullptr && t.Database == database && t.Schema->Name == name;
  });
  if (!undo) return NotFoundError(fmt::format(messages::kTableNotStored, name));
  return saveOrUndo(undo, [this] { return saveMetadata(); });
}

std::vector<CatalogTable> PersistenceManager::ListTables() const {
  std::shared_lock lock(mu_);
  return metadata_.Tables;
}

Status PersistenceManager::SaveView(std::shared_ptr<View> view) {
  std::unique_lock lock(mu_);
  const std::string database = view->Database;
  const std::string name = view->Name;
  auto undo = replaceOrAppend(metadata_.Views, std::move(view), [&](const std::shared_ptr<View>& v) {
    return v->Database == database && v->Name == name;
  });
  auto saved = saveMetadata();
  if (!saved) undo();
  return saved;
}

Status PersistenceManager::DropView(const std::string& database, const std::string& name) {
  std::unique_lock lock(mu_);
  auto undo = removeFirst(metadata_.Views, [&](const std::shared_ptr<View>& v) {
    return v->Database == database && v->Name == name;
  });
  if (!undo) return NotFoundError(fmt::format(messages::kViewNotStored, database, name));
  return saveOrUndo(undo, [this] { return saveMetadata(); });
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
  const std::string database = udf->Database;
  const std::string name = udf->Name;
  auto undo = replaceOrAppend(metadata_.Functions, std::move(udf), [&](const std::shared_ptr<UDF>& f) {
    return f->Database == database && f->Name == name;
  });
  auto saved = saveMetadata();
  if (!saved) undo();
  return saved;
}

Status PersistenceManager::DropFunction(const std::string& database, const std::string& name) {
  std::unique_lock lock(mu_);
  auto undo = removeFirst(metadata_.Functions, [&](const std::shared_ptr<UDF>& f) {
    return f->Database == database && f->Name == name;
  });
  if (!undo) return NotFoundError(fmt::format(messages::kFunctionNotStored, database, name));
  return saveOrUndo(undo, [this] { return saveMetadata(); });
}

std::vector<std::shared_ptr<UDF>> PersistenceManager::ListFunctions(const std::string& database) const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<UDF>> out;
  for (const auto& udf : metadata_.Functions) {
    if (database.empty() || udf->Database == database) out.push_back(udf);
  }
  return out;
}

Status PersistenceManager::Close() {
  std::unique_lock lock(mu_);
  return saveMetadata();
}

}  // namespace brevault::catalog
