#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_services.h"
#include "common/named_locks.h"
#include "common/error.h"
#include "common/statement_control.h"
#include "config/config.h"
#include "engine/engine.h"
#include "engine/user_functions.h"
#include "sql/ast/ast.h"
#include "storage/disk/disk_store.h"
#include "storage/memory_store.h"
#include "storage/table_store.h"

namespace brevault::engine {

// The engine: parses each statement and runs it against the stores.
//
// Tables live in one of two places. While a session has no current database its table
// statements (CREATE/DROP/ALTER TABLE, SHOW TABLES, INSERT, UPDATE, DELETE, TRUNCATE, SELECT) go to the memory store; once
// it has one (USE), they go to that database of the disk store. When the disk store no
// longer has the session's database, they fail with "use database: database x not found"
// rather than silently landing in the memory store.
//
// Views and user-defined functions are the catalog services' (CatalogServices), which
// keep them in step with the catalog file metadata.json in the data directory, as they do
// the tables made by CREATE TABLE. A SELECT that names no table of the session reads the
// view of that name, if there is one (ResolveView); any expression may call a user-defined
// function (Functions()).
//
// Thread-safe: the engine's own state is fixed after construction, the stores and the
// catalog services guard themselves, and the current database belongs to the caller's
// Session.
class EngineImpl final : public Engine {
 public:
  // `memory` must outlive the engine.
  EngineImpl(storage::MemoryStorageEngine& memory, const config::Config& config);
  ~EngineImpl() override;

  [[nodiscard]] Result<QueryResult> ExecuteSQL(Session& session, std::string_view sql) override;
  // A top-level SELECT streams its rows; every other statement answers whole.
  [[nodiscard]] Result<QueryResult> ExecuteSQLStreaming(Session& session, std::string_view sql,
                                                        RowStream& stream) override;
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

  // The session a statement of `session` that writes `database`.table works in: `session`
  // itself when no database was written, else one whose current database is `database`.
  // "default" names the tables of sessions without a database (the memory store), unless
  // the disk store has a database of that name.
  Session SessionFor(const Session& session, const std::string& database) const;

  // "table not found: %s" for `name`, written with `database` in `session`; when the
  // session has no database and a disk database has a table of that name, with a hint to
  // USE one. `cause` gives the error code.
  std::unexpected<Error> TableNotFound(const Session& session, const std::string& database, const std::string& name,
                                       const Error& cause) const;
  [[nodiscard]] Result<std::vector<std::string>> ListTables(const Session& session);

  // The rows a SELECT in `session` reads for `name` once it has found no table of that name
  // (tables win over views of the same name): those of the view `name` in the session's
  // current database, else in "default". A normal or live view runs its query now, in
  // `session`; a materialized view gives the rows of its last refresh (none before the
  // first). nullptr when there is no such view; an error when its query fails, or when
  // views read each other more than kMaxViewDepth deep.
  [[nodiscard]] Result<std::shared_ptr<const storage::SimpleTable>> ResolveView(Session& session,
                                                                                const std::string& name);

  // The user-defined functions, for the EvalContext of any expression a statement
  // evaluates. Valid for the engine's lifetime.
  FunctionCaller* Functions() { return &functions_; }

  catalog::CatalogServices& Catalog() { return catalog_; }

  // Why the disk store could not be set up, when it could not.
  const std::optional<Error>& DiskError() const { return disk_error_; }

  // Recreates the tables, views and functions of the catalog file (warnings on standard
  // output for those that fail). NewEngine calls it once, after the disk store has loaded.
  void LoadPersistedObjects();

 private:
  // The store that holds the tables of `session`'s current database.
  [[nodiscard]] Result<std::shared_ptr<storage::StorageEngine>> tablesFor(const Session& session);

  // CREATE and DROP of one memory table take turns: its catalog entry is what brings it
  // back at the next start, and a DROP between a CREATE's making of the table and its entry
  // would leave an entry for a table that is gone. A database's tables are found by their
  // directories at start, not by their entries, and take no turns (turns would queue every
  // CREATE and DROP of a name behind the file syncs of the one before).
  [[nodiscard]] std::optional<NamedLocks::Guard> lockMemoryTableName(const Session& target, const std::string& name);

  // The limits a statement of `session` runs under.
  StatementControl::Limits limitsFor(const Session& session) const;

  [[nodiscard]] Result<QueryResult> executeSelect(Session& session, const sql::SelectStatement& stmt);
  [[nodiscard]] Status streamSelect(Session& session, const sql::SelectStatement& stmt, RowStream& stream);
  [[nodiscard]] Result<QueryResult> executeExplain(Session& session, const sql::ExplainStatement& stmt);
  [[nodiscard]] Result<QueryResult> executeInsert(Session& session, const sql::InsertStatement& stmt);
  // dml_statements.cpp
  [[nodiscard]] Result<QueryResult> executeUpdate(Session& session, const sql::UpdateStatement& stmt);
  [[nodiscard]] Result<QueryResult> executeDelete(Session& session, const sql::DeleteStatement& stmt);
  [[nodiscard]] Result<QueryResult> executeTruncate(Session& session, const sql::TruncateStatement& stmt);
  [[nodiscard]] Result<QueryResult> executeAlterTable(Session& session, const sql::AlterTableStatement& stmt);
  [[nodiscard]] Result<QueryResult> executeCreateIndex(Session& session, const sql::CreateIndexStatement& stmt);
  [[nodiscard]] Result<QueryResult> executeDropIndex(Session& session, const sql::DropIndexStatement& stmt);
  // Applies `change` to `table` of `tables` (those of `target`'s database) and records the
  // table's new shape (under its new name) in the catalog.
  [[nodiscard]] Status alterAndRecord(const Session& target, storage::StorageEngine& tables, const std::string& table,
                                      const storage::TableAlteration& change);
  [[nodiscard]] Result<QueryResult> executeCreateTable(Session& session,
                                                       const sql::CreateTableStatement& stmt);
  [[nodiscard]] Result<QueryResult> executeDropTable(Session& session,
                                                     const sql::DropTableStatement& stmt);
  [[nodiscard]] Result<QueryResult> executeCreateDatabase(const sql::CreateDatabaseStatement& stmt);
  [[nodiscard]] Result<QueryResult> executeDropDatabase(const sql::DropDatabaseStatement& stmt);
  [[nodiscard]] Result<QueryResult> executeUseDatabase(Session& session, const sql::UseStatement& stmt);
  [[nodiscard]] Result<QueryResult> executeShow(Session& session, const sql::ShowStatement& stmt);
  [[nodiscard]] Result<QueryResult> executeDescribe(Session& session, const sql::ShowStatement& stmt);
  [[nodiscard]] Result<QueryResult> executeCreateFunction(const sql::CreateFunctionStatement& stmt);
  [[nodiscard]] Result<QueryResult> executeDropFunction(const sql::DropFunctionStatement& stmt);
  // Any of CREATE VIEW, CREATE MATERIALIZED VIEW and CREATE LIVE VIEW.
  [[nodiscard]] Result<QueryResult> executeCreateView(const sql::Node& stmt);
  [[nodiscard]] Result<QueryResult> executeDropView(const sql::DropViewStatement& stmt);
  [[nodiscard]] Result<QueryResult> executeRefreshMaterializedView(
      Session& session, const sql::RefreshMaterializedViewStatement& stmt);

  storage::MemoryStorageEngine& memory_;
  std::shared_ptr<storage::StorageEngine> memory_tables_;  // memory_, not owned
  std::string data_dir_;
  UserFunctions functions_;          // attached to catalog_'s function manager
  catalog::CatalogServices catalog_;  // evaluates SQL function bodies with functions_
  const std::int64_t max_statement_memory_;
  const std::int64_t statement_timeout_ms_;
  NamedLocks memory_table_locks_;  // lockMemoryTableName
  // Held by CREATE and DROP INDEX on "database/index": of two statements making one index
  // name in a database, the second sees the first's index.
  NamedLocks index_name_locks_;
  std::unique_ptr<storage::DiskStorageEngine> disk_;  // null when it could not be set up
  std::optional<Error> disk_error_;                   // why, then
};

// How deep views may read views (v reads w, which reads ...), so that views that read each
// other end in an error rather than a stack overflow.
inline constexpr int kMaxViewDepth = 32;

// Builds the engine over the memory store and the server settings: opens the catalog file
// and sets up the disk store under cfg.Storage.DataDir ("./data" when empty), then
// recreates what the catalog holds. Never fails: a catalog file or disk store that cannot
// be set up is reported with a warning on standard output, and the engine runs without it
// (without a catalog file, definitions live in memory only). `memory` must outlive the
// engine.
std::unique_ptr<Engine> NewEngine(storage::MemoryStorageEngine& memory, const config::Config& config);

// NewEngine for the server: fails when the disk store or the catalog file cannot be set up
// in the data directory (it cannot be created or written), rather than running without
// them.
[[nodiscard]] Result<std::unique_ptr<Engine>> OpenEngine(storage::MemoryStorageEngine& memory,
                                                         const config::Config& config);

}  // namespace brevault::engine
