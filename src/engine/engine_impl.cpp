/*
 * Builds the engine from the server settings and is the entry point for its statements. The
 * constructor links the user functions to the catalog's function manager and tries to set up the
 * disk store; if that fails, it keeps the error and the engine runs on the memory store alone.
 * NewEngine and OpenEngine construct the engine and then load the catalog's objects, but
 * OpenEngine first refuses a missing disk store or catalog. Each SQL call parses outside any
 * limits, then runs under StatementControl limits taken from the session. The table calls go
 * through tablesFor, which picks the memory store or the session's disk database.
 */
#include "engine/engine_impl.h"

#include <malloc.h>

#include <iostream>
#include <utility>

#include "engine/disk_table_wrapper.h"
#include "engine/messages.h"
#include "sql/parser.h"

namespace brevault::engine {

EngineImpl::EngineImpl(storage::MemoryStorageEngine& memory, const config::Config& config)
    : memory_(memory),
      memory_tables_(&memory, [](storage::StorageEngine*) {}),
      data_dir_(config.Storage.DataDir.empty() ? "./data" : config.Storage.DataDir),
      catalog_(data_dir_, &functions_, std::cout),
      max_statement_memory_(config.Engine.MaxMemoryUsage),
      statement_timeout_ms_(config.Engine.StatementTimeoutMs) {
  // This limit is process-wide, so each engine constructed replaces the previous engine's value.
  StatementControl::SetTotalMemoryLimit(config.Engine.MaxTotalMemoryUsage);
  functions_.Attach(catalog_.Functions());
  catalog_.Functions().SetAllowedKinds(config.UDF.AllowExecutable, config.UDF.AllowHTTP);
  storage::StorageConfig disk_config;
  disk_config.DataDir = data_dir_;
  disk_config.BlockSize = config.Storage.BlockSize;
  disk_config.Compression = config.Storage.Compression;
  Result<std::unique_ptr<storage::DiskStorageEngine>> disk = storage::NewDiskStorageEngine(disk_config);
  if (disk) {
    disk_ = std::move(*disk);
  } else {
    // disk_ stays null here; tablesFor then refuses sessions with a database, and OpenEngine turns
    // this error into its failure.
    disk_error_ = disk.error();
    std::cout << kDiskStorageWarning << disk.error().Message() << "\n" << std::flush;
  }
}

EngineImpl::~EngineImpl() = default;

std::unique_ptr<Engine> NewEngine(storage::MemoryStorageEngine& memory, const config::Config& config) {
  auto engine = std::make_unique<EngineImpl>(memory, config);
  engine->LoadPersistedObjects();
  return engine;
}

Result<std::unique_ptr<Engine>> OpenEngine(storage::MemoryStorageEngine& memory, const config::Config& config) {
  auto engine = std::make_unique<EngineImpl>(memory, config);
  // These checks run before LoadPersistedObjects, so nothing is loaded into an engine that is
  // about to be discarded.
  if (engine->DiskError()) return std::unexpected<Error>(*engine->DiskError());
  if (engine->Catalog().Catalog() == nullptr) {
    return IoError("catalog file in " + (config.Storage.DataDir.empty() ? std::string("./data") : config.Storage.DataDir) +
                   " cannot be opened");
  }
  engine->LoadPersistedObjects();
  return std::unique_ptr<Engine>(std::move(engine));
}

void EngineImpl::LoadPersistedObjects() { catalog_.LoadPersistedObjects(memory_); }

namespace {

// A statement that held more than this gives its freed memory back to the system when it
// ends, so that one large statement does not leave the server large.
constexpr std::int64_t kTrimAfterBytes = 32 << 20;

// Runs `run` as one statement under `limits` (StatementControl).
template <typename Run>
auto underControl(const StatementControl::Limits& limits, Run run) {
  // The immediately run lambda destroys the scope and control, releasing the statement's hold,
  // before any trim, while PeakBytes is read first.
  auto result = [&] {
    StatementControl control(limits);
    StatementScope scope(control);
    auto outcome = run();
    return std::pair{std::move(outcome), control.PeakBytes()};
  }();
  // The comparison is strict: a peak of 40 MiB trims, but one of exactly 32 MiB (33554432 bytes)
  // does not.
  if (result.second > kTrimAfterBytes) ::malloc_trim(0);
  return std::move(result.first);
}

}  // namespace

StatementControl::Limits EngineImpl::limitsFor(const Session& session) const {
  return StatementControl::Limits{max_statement_memory_, statement_timeout_ms_, session.client_fd, session.server_stopping};
}

Result<QueryResult> EngineImpl::ExecuteSQL(Session& session, std::string_view sql) {
  Result<sql::NodePtr> statement = sql::ParseSQL(sql);
  if (!statement) return Propagate(statement.error(), kParseErrorContext);
  // Parsing happens before underControl, so it is not counted against the statement's memory or
  // timeout.
  return underControl(limitsFor(session), [&] { return Execute(session, **statement); });
}

Result<QueryResult> EngineImpl::ExecuteSQLStreaming(Session& session, std::string_view sql, RowStream& stream) {
  Result<sql::NodePtr> statement = sql::ParseSQL(sql);
  if (!statement) return Propagate(statement.error(), kParseErrorContext);
  return underControl(limitsFor(session), [&]() -> Result<QueryResult> {
    // Only a parsed top-level SELECT streams; its rows go to `stream`, and the returned
    // QueryResult is empty.
    if (const auto* select = dynamic_cast<const sql::SelectStatement*>(statement->get())) {
      BV_TRY(streamSelect(session, *select, stream));
      return QueryResult{};
    }
    return Execute(session, **statement);
  });
}

Status EngineImpl::Close() {
  // The disk store closes first; if that fails, the memory store is left open and the error is
  // returned.
  if (disk_ != nullptr) BV_TRY(disk_->Close());
  return memory_.Close();
}

Result<std::shared_ptr<storage::StorageEngine>> EngineImpl::tablesFor(const Session& session) {
  // An empty current database means the memory store, even when no disk store exists.
  if (session.current_db.empty()) return memory_tables_;
  if (disk_ == nullptr) {
    return IoError(std::string(kUseDatabaseContext) + ": " + std::string(kNoDiskStorage));
  }
  Result<std::shared_ptr<storage::DiskDatabase>> database = disk_->UseDatabase(session.current_db);
  if (!database) return Propagate(database.error(), kUseDatabaseContext);
  // Each call builds a new wrapper around the database that UseDatabase returned.
  return std::make_shared<DiskDatabaseTables>(std::move(*database));
}

Status EngineImpl::CreateTable(const Session& session, const std::string& name,
                               const storage::Schema& schema) {
  BV_ASSIGN_OR_RETURN(auto tables, tablesFor(session));
  return tables->CreateTable(name, schema);
}

Status EngineImpl::DropTable(const Session& session, const std::string& name) {
  BV_ASSIGN_OR_RETURN(auto tables, tablesFor(session));
  return tables->DropTable(name);
}

Result<std::shared_ptr<storage::Table>> EngineImpl::GetTable(const Session& session,
                                                             const std::string& name) {
  BV_ASSIGN_OR_RETURN(auto tables, tablesFor(session));
  return tables->GetTable(name);
}

Session EngineImpl::SessionFor(const Session& session, const std::string& database) const {
  if (database.empty()) return session;
  // "default" falls back to Session{} (the memory store) when there is no disk store or it has no
  // database of that name.
  if (database == catalog::kDefaultDatabase && (disk_ == nullptr || !disk_->UseDatabase(database))) return Session{};
  return Session{database};
}

std::unexpected<Error> EngineImpl::TableNotFound(const Session& session, const std::string& database,
                                                 const std::string& name, const Error& cause) const {
  std::string message = std::string(kTableNotFoundPrefix) + (database.empty() ? name : database + "." + name);
  // The hint is added only when neither the statement nor the session names a database. It checks
  // disk databases in order and stops at the first that has the table.
  if (database.empty() && session.current_db.empty() && disk_ != nullptr) {
    for (const std::string& db : disk_->ListDatabases()) {
      Result<std::shared_ptr<storage::DiskDatabase>> found = disk_->UseDatabase(db);
      if (found && (*found)->GetTable(name)) {
        message += kNoDatabaseSelectedHint;
        break;
      }
    }
  }
  // The cause's code is kept, but its message is replaced.
  return std::unexpected<Error>(Error(cause.Code(), std::move(message)));
}

Result<std::vector<std::string>> EngineImpl::ListTables(const Session& session) {
  BV_ASSIGN_OR_RETURN(auto tables, tablesFor(session));
  return tables->ListTables();
}

}  // namespace brevault::engine
