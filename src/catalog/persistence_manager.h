#pragma once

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
// A save whose file write fails takes its change back out of memory as well, so a
// definition reported as failed is never written by a later save. A drop keeps its change
// even when the write fails: the next successful write carries it.
//
// Thread-safe: changes and Close hold the lock exclusively, file write included; the List
// operations hold it shared while they copy. The records are shared with the engine's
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

  // REQUIRES: mu_ held exclusively.
  [[nodiscard]] Status saveMetadata();
  [[nodiscard]] Status loadMetadata();

  std::string dataDir_;
  Metadata metadata_;
  mutable std::shared_mutex mu_;
};

// The same as PersistenceManager::New.
[[nodiscard]] Result<std::unique_ptr<PersistenceManager>> NewPersistenceManager(std::string data_dir);

}  // namespace brevault::catalog
