#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "engine/engine.h"
#include "sql/ast/ast.h"
#include "storage/disk/disk_store.h"
#include "storage/memory_store.h"
#include "storage/table_store.h"

namespace brevault::engine {

// The engine: parses each statement and runs it against the stores.
//
// Tables live in one of two places. While a session has no current database its table
// statements (CREATE/DROP TABLE, SHOW TABLES, INSERT, SELECT) go to the memory store; once
// it has one (USE), they go to that database of the disk store. When the disk store no
// longer has the session's database, they fail with "use database: database x not found"
// rather than silently landing in the memory store.
//
// Thread-safe: the engine's own state is fixed after construction, the stores guard
// themselves, and the current database belongs to the caller's Session.
class EngineImpl final : public Engine {
 public:
  // `memory` must outlive the engine.
  EngineImpl(storage::MemoryStorageEngine& memory, const config::Config& config);
  ~EngineImpl() override;

  [[nodiscard]] Result<QueryResult> ExecuteSQL(Session& session, std::string_view sql) override;
  // Makes every row of the disk store durable in its column files, then closes the memory
  // store.
  [[nodiscard]] Status Close() override;

  // Runs one parsed statement in `session`.
  [[nodiscard]] Result<QueryResult> Execute(Session& session, const sql::Node& statement);

  // The table operations, routed as described above.
  [[nodiscard]] Status CreateTable(const Session& session, const std::string& name,
                                   const storage::Schema& schema);
  [[nodiscard]] Status DropTable(const Session& session, const std::string& name);
  [[nodiscard]] Result<std::shared_ptr<storage::Table>> GetTable(const Session& session,
                                                                 const std::string& name);
  [[nodiscard]] Result<std::vector<std::string>> ListTables(const Session& session);

 private:
  // The store that holds the tables of `session`'s current database.
  [[nodiscard]] Result<std::shared_ptr<storage::StorageEngine>> tablesFor(const Session& session);

  [[nodiscard]] Result<QueryResult> executeSelect(Session& session, const sql::SelectStatement& stmt);
  [[nodiscard]] Result<QueryResult> executeInsert(Session& session, const sql::InsertStatement& stmt);
  [[nodiscard]] Result<QueryResult> executeCreateTable(Session& session,
                                                       const sql::CreateTableStatement& stmt);
  [[nodiscard]] Result<QueryResult> executeDropTable(Session& session,
                                                     const sql::DropTableStatement& stmt);
  [[nodiscard]] Result<QueryResult> executeCreateDatabase(const sql::CreateDatabaseStatement& stmt);
  [[nodiscard]] Result<QueryResult> executeDropDatabase(const sql::DropDatabaseStatement& stmt);
  [[nodiscard]] Result<QueryResult> executeUseDatabase(Session& session, const sql::UseStatement& stmt);
  [[nodiscard]] Result<QueryResult> executeShow(Session& session, const sql::ShowStatement& stmt);

  storage::MemoryStorageEngine& memory_;
  std::shared_ptr<storage::StorageEngine> memory_tables_;  // memory_, not owned
  std::string data_dir_;
  std::unique_ptr<storage::DiskStorageEngine> disk_;  // null when it could not be set up
};

// Builds the engine over the memory store and the server settings: sets up the disk store
// under cfg.Storage.DataDir ("./data" when empty). Never fails: a disk store that cannot be
// set up is reported with a warning on standard output, and the engine runs without it.
// `memory` must outlive the engine.
std::unique_ptr<Engine> NewEngine(storage::MemoryStorageEngine& memory, const config::Config& config);

}  // namespace brevault::engine
