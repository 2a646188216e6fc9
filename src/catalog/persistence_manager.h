#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "catalog/catalog_file.h"
#include "common/error.h"

namespace brevault::catalog {

// Owns metadata.json in the data directory (format: catalog_file.h): reads it once when
// made, and rewrites the whole file after every change. Entries are identified by
// database and name (exact comparison) and keep their insertion order; saving an entry
// that is there replaces it in place.
//
// Writing goes to "metadata.json.tmp", which is synced and then renamed over the file (the
// directory synced after), so a crash leaves the old or the new catalog, never a torn one.
// A change whose file write fails is taken back out of memory as well, so a definition
// reported as failed is never written by a later save, and a drop reported as failed is
// still listed.
//
// Thread-safe: changes hold the lock exclusively while they change memory; the file is
// written without it, one write at a time, and changes made meanwhile share the next write
// (so concurrent CREATE and DROP statements pay for one synced write together). The List
// operations hold the lock shared while they copy. The records are shared with the engine's
// managers and guarded by their own locks (a view's lock is held shared while it is
// written).
class PersistenceManager {
 public:
  // Creates the data directory (with its parents) and reads metadata.json from it; a
  // missing file is an empty catalog (not written until the first change). Fails with
  // "creating data directory: %w", the read error itself, or "unmarshaling metadata: %w"
  // for a file that is not a valid catalog; the file is then left alone.
  [[nodiscard]] static Result<std::unique_ptr<PersistenceManager>> New(std::string data_dir);

  // Each change writes the file; failures: "marshaling metadata: %w", "writing metadata
  // temp file: %w", "renaming metadata file: %w".
  [[nodiscard]] Status SaveTable(const std::string& database,
                                 std::shared_ptr<storage::TableSchema> schema);
  // "table %s not found" when not stored; the file is then not written.
  [[nodiscard]] Status DropTable(const std::string& database, const std::string& name);
  std::vector<CatalogTable> ListTables() const;

  [[nodiscard]] Status SaveView(std::shared_ptr<View> view);
  // "view %s.%s not found" when not stored.
  [[nodiscard]] Status DropView(const std::string& database, const std::string& name);
  // The views of `database`, or of every database when it is empty, in stored order.
  std::vector<std::shared_ptr<View>> ListViews(const std::string& database) const;

  [[nodiscard]] Status SaveFunction(std::shared_ptr<UDF> udf);
  // "function %s.%s not found" when not stored.
  [[nodiscard]] Status DropFunction(const std::string& database, const std::string& name);
  std::vector<std::shared_ptr<UDF>> ListFunctions(const std::string& database) const;

  // Writes the file once more. The manager stays usable.
  [[nodiscard]] Status Close();

  const std::string& DataDir() const { return dataDir_; }
  // metadata.json's path.
  std::string FilePath() const;

 private:
  explicit PersistenceManager(std::string data_dir) : dataDir_(std::move(data_dir)) {}

  // Changes applied in memory and waiting for one write of the file that carries them all,
  // with what takes each back should that write fail.
  struct Batch {
    std::vector<std::function<void()>> undos;
    Status status = OkStatus();
    bool done = false;
  };

  // Waits until a write of the file that carries the change just made (under `lock`, held
  // exclusively) has ended, leading one when none is running, and returns its status. A
  // failed write runs the undos of every change it carried.
  [[nodiscard]] Status commit(std::unique_lock<std::shared_mutex>& lock, std::function<void()> undo);
  [[nodiscard]] Status writeFile(const std::string& text) const;
  [[nodiscard]] Status loadMetadata();

  std::string dataDir_;
  Metadata metadata_;
  mutable std::shared_mutex mu_;
  std::condition_variable_any written_cv_;
  bool writing_ = false;                                    // guarded by mu_
  std::shared_ptr<Batch> next_ = std::make_shared<Batch>();  // guarded by mu_
};

// The same as PersistenceManager::New.
[[nodiscard]] Result<std::unique_ptr<PersistenceManager>> NewPersistenceManager(std::string data_dir);

}  // namespace brevault::catalog
