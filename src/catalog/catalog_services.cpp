/*
 * Connects SQL catalog statements to the in-memory view and function managers and, when it could
 * be opened, to the persistence manager that writes the catalog file. The constructor opens that
 * manager; on failure it reports this and leaves catalog_ null, after which every persistence step
 * returns success without writing. LoadPersistedObjects replays stored tables, views and functions
 * into the engine at startup. Creates act on the in-memory manager first and save afterward,
 * dropping the new object again if the save fails. Drops remove the catalog entry first, so a
 * failed file write leaves the object in both places.
 */
#include "catalog/catalog_services.h"

#include <mutex>
#include <ostream>

#include <fmt/format.h>

#include "catalog/messages.h"

namespace brevault::catalog {
namespace {

// An empty database name means kDefaultDatabase, so "" and the default name address the same views
// and functions.
std::string databaseOr(const std::string& database) {
  return database.empty() ? std::string(kDefaultDatabase) : database;
}

// A success never matches any code.
bool isCode(const Status& status, ErrorCode code) {
  return !status.has_value() && status.error().Code() == code;
}

// A catalog removal whose entry the catalog never had (made while its file was
// unwritable) is no failure.
Status missingIsFine(Status removed) {
  return isCode(removed, ErrorCode::ErrorCodeNotFound) ? OkStatus() : removed;
}

// Defaults of stored arguments are not passed on: each argument is rebuilt with an empty Value(),
// as CreateFunction does for new ones.
std::vector<UDFArgument> argumentsOf(const std::vector<UDFArgument>& stored) {
  std::vector<UDFArgument> out;
  for (const UDFArgument& argument : stored) out.push_back({argument.Name, argument.Type, Value()});
  return out;
}

// A result as a table whose columns are all typed "string", whatever the values are.
storage::SimpleTable tableOf(const std::string& name, SelectOutput output) {
  auto schema = std::make_shared<storage::TableSchema>(name);
  for (const std::string& column : output.columns) {
    schema->Columns.push_back(
        std::make_shared<storage::ColumnDef>(storage::ColumnDef{column, "string", true, ""}));
  }
  storage::SimpleTable table(std::move(schema));
  table.Rows = std::move(output.rows);
  table.RowCount = static_cast<std::int64_t>(table.Rows.size());
  return table;
}

}  // namespace

CatalogServices::CatalogServices(const std::string& data_dir, SqlEvaluator* evaluator,
                                 std::ostream& out)
    : out_(out), functions_(evaluator) {
  auto catalog = NewPersistenceManager(data_dir);
  if (catalog) {
    catalog_ = std::move(*catalog);
  } else {
    // Reported once here; catalog_ stays null and the service runs without saving anything.
    out_ << fmt::format(messages::kInitFailed, catalog.error().Message()) << std::flush;
  }
}

void CatalogServices::LoadPersistedObjects(storage::StorageEngine& memory) {
  if (catalog_ == nullptr) return;
  for (const CatalogTable& table : catalog_->ListTables()) {
    // Tables of a database are on disk, where the disk store finds them; only the memory
    // store's tables need making again (empty: their rows were never written).
    if (!table.Database.empty()) continue;
    // A failure for one table is reported and the loop goes on with the next.
    auto created = memory.CreateTable(table.Schema->Name, storage::SchemaFromTableSchema(*table.Schema));
    if (!created) {
      out_ << fmt::format(messages::kRecreateTableFailed, table.Schema->Name, created.error().Message());
    }
  }
  for (const std::shared_ptr<View>& view : catalog_->ListViews("")) {
    // A type outside the known ones, possible since readView casts any integer, is treated as a
    // normal view.
    if (ViewTypeName(view->Type) == "Unknown") view->Type = ViewType::ViewTypeNormal;
    // The stored record itself, so a materialized view keeps its last refresh and the
    // catalog and the view manager go on sharing one record.
    std::string ignored;
    // RestoreView fills ignored with text it did not use; that text is reported but does not fail
    // the restore.
    auto restored = views_.RestoreView(view, ignored);
    if (!restored) {
      out_ << fmt::format(messages::kRecreateViewFailed, view->Database, view->Name,
                          restored.error().Message());
    } else if (!ignored.empty()) {
      out_ << fmt::format(messages::kViewTextIgnored, view->Database, view->Name, ignored);
    }
  }
  for (const std::shared_ptr<UDF>& udf : catalog_->ListFunctions("")) {
    Status created;
    // Each kind is recreated from its own stored fields; the stored HTTP timeout is passed on only
    // for HTTP functions.
    switch (udf->Type) {
      case UDFType::UDFTypeSQL:
        created = functions_.CreateSQLUDF(udf->Database, udf->Name, udf->SQLExpression,
                                          argumentsOf(udf->Arguments), udf->ReturnType);
        break;
      case UDFType::UDFTypeExecutable:
        created = functions_.CreateExecutableUDF(udf->Database, udf->Name, udf->Executable,
                                                 argumentsOf(udf->Arguments), udf->ReturnType);
        break;
      case UDFType::UDFTypeHTTP:
        created = functions_.CreateHTTPUDF(udf->Database, udf->Name, udf->HTTPURL, udf->HTTPMethod,
                                           udf->HTTPTimeout, argumentsOf(udf->Arguments),
                                           udf->ReturnType);
        break;
      default:
        // Functions of an unknown type are skipped without a report.
        continue;
    }
    if (!created) {
      out_ << fmt::format(messages::kRecreateFunctionFailed, udf->Database, udf->Name,
                          created.error().Message());
    }
  }
  // Reports are flushed once, after all three kinds have been replayed.
  out_ << std::flush;
}

Status CatalogServices::persistView(const std::shared_ptr<View>& view) {
  if (catalog_ == nullptr) return OkStatus();
  // A failure is reported here and also returned, so each caller chooses whether to undo its
  // in-memory change.
  auto saved = catalog_->SaveView(view);
  if (!saved) {
    out_ << fmt::format(messages::kPersistViewFailed, view->Database, view->Name,
                        saved.error().Message())
         << std::flush;
  }
  return saved;
}

Status CatalogServices::persistFunction(const std::shared_ptr<UDF>& udf) {
  if (catalog_ == nullptr) return OkStatus();
  auto saved = catalog_->SaveFunction(udf);
  if (!saved) {
    out_ << fmt::format(messages::kPersistFunctionFailed, udf->Database, udf->Name,
                        saved.error().Message())
         << std::flush;
  }
  return saved;
}

Status CatalogServices::CreateFunction(const sql::CreateFunctionStatement& stmt) {
  const std::string database = databaseOr(stmt.Database);
  std::vector<UDFArgument> arguments;
  for (const sql::FunctionArgument& argument : stmt.Arguments) {
    arguments.push_back({argument.Name, argument.Type, Value()});
  }
  // Permission for the HTTP and executable kinds is checked before anything is created, so a
  // refused kind leaves nothing behind.
  if (stmt.UDFType == "HTTP") BV_TRY(functions_.CheckAllowed(UDFType::UDFTypeHTTP));
  if (stmt.UDFType == "EXECUTABLE") BV_TRY(functions_.CheckAllowed(UDFType::UDFTypeExecutable));
  Status created;
  if (stmt.UDFType == "SQL") {
    created = functions_.CreateSQLUDF(database, stmt.FunctionName, stmt.SQLExpression,
                                      std::move(arguments), stmt.ReturnType);
  } else if (stmt.UDFType == "HTTP") {
    // An HTTP function without a method uses POST.
    created = functions_.CreateHTTPUDF(database, stmt.FunctionName, stmt.HTTPURL,
                                       stmt.HTTPMethod.empty() ? "POST" : stmt.HTTPMethod,
                                       std::chrono::nanoseconds(0), std::move(arguments),
                                       stmt.ReturnType);
  } else if (stmt.UDFType == "EXECUTABLE") {
    created = functions_.CreateExecutableUDF(database, stmt.FunctionName, stmt.Executable,
                                             std::move(arguments), stmt.ReturnType);
  } else {
    return InvalidArgumentError(fmt::format(messages::kUnknownUDFType, stmt.UDFType));
  }
  // With IF NOT EXISTS an existing function is left as it is and nothing is saved.
  if (stmt.IfNotExists && isCode(created, ErrorCode::ErrorCodeAlreadyExists)) return OkStatus();
  BV_TRY(created);
  // The manager's own record is fetched so that the catalog stores the same shared record.
  auto udf = functions_.GetUDF(database, stmt.FunctionName);
  if (!udf) return OkStatus();  // dropped again by another connection meanwhile
  // On a failed save the creation is undone, so the running engine does not hold a function the
  // file lacks; the drop's own result is ignored and the save error is returned.
  if (auto saved = persistFunction(*udf); !saved) {
    (void)functions_.DropUDF(database, stmt.FunctionName);
    return saved;
  }
  return OkStatus();
}

Status CatalogServices::DropFunction(const sql::DropFunctionStatement& stmt) {
  const std::string database = databaseOr(stmt.Database);
  auto found = functions_.GetUDF(database, stmt.FunctionName);
  // IF EXISTS only hides a not-found lookup; any other lookup error is returned.
  if (stmt.IfExists && !found && found.error().Code() == ErrorCode::ErrorCodeNotFound) return OkStatus();
  BV_TRY(found);
  // The catalog file first: when it cannot be written the function stays, in the file and
  // here. One the catalog does not have (made while its file was unwritable) is fine.
  if (catalog_ != nullptr) BV_TRY(missingIsFine(catalog_->DropFunction(database, stmt.FunctionName)));
  auto dropped = functions_.DropUDF(database, stmt.FunctionName);
  // A drop by another connection between the lookup and here also counts as not found.
  if (stmt.IfExists && isCode(dropped, ErrorCode::ErrorCodeNotFound)) return OkStatus();
  return dropped;
}

Status CatalogServices::CreateView(const std::string& database, const std::string& name,
                                   const std::string& query_text, ViewType type,
                                   const std::string& target_table, bool if_not_exists) {
  const std::string db = databaseOr(database);
  // Same order as CreateFunction: create in the view manager, then save, and drop the view again
  // if the save fails.
  auto created = views_.CreateView(db, name, query_text, type, target_table);
  if (if_not_exists && isCode(created, ErrorCode::ErrorCodeAlreadyExists)) return OkStatus();
  BV_TRY(created);
  auto view = views_.GetView(db, name);
  if (!view) return OkStatus();
  if (auto saved = persistView(*view); !saved) {
    (void)views_.DropView(db, name);
    return saved;
  }
  return OkStatus();
}

Status CatalogServices::CreateView(const sql::Node& stmt) {
  // The three statement kinds map to view types; only the materialized kind carries a target
  // table.
  if (auto* normal = dynamic_cast<const sql::CreateViewStatement*>(&stmt)) {
    return CreateView(normal->Database, normal->ViewName, normal->QueryText,
                      ViewType::ViewTypeNormal, "", normal->IfNotExists);
  }
  if (auto* materialized = dynamic_cast<const sql::CreateMaterializedViewStatement*>(&stmt)) {
    return CreateView(materialized->Database, materialized->ViewName, materialized->QueryText,
                      ViewType::ViewTypeMaterialized, materialized->TargetTable,
                      materialized->IfNotExists);
  }
  if (auto* live = dynamic_cast<const sql::CreateLiveViewStatement*>(&stmt)) {
    return CreateView(live->Database, live->ViewName, live->QueryText, ViewType::ViewTypeLive, "",
                      live->IfNotExists);
  }
  return InternalError("not a CREATE VIEW statement: " + stmt.String());
}

Status CatalogServices::DropView(const sql::DropViewStatement& stmt) {
  const std::string database = databaseOr(stmt.Database);
  auto found = views_.GetView(database, stmt.ViewName);
  if (stmt.IfExists && !found && found.error().Code() == ErrorCode::ErrorCodeNotFound) return OkStatus();
  BV_TRY(found);
  // The catalog file first, as for functions.
  if (catalog_ != nullptr) BV_TRY(missingIsFine(catalog_->DropView(database, stmt.ViewName)));
  auto dropped = views_.DropView(database, stmt.ViewName);
  if (stmt.IfExists && isCode(dropped, ErrorCode::ErrorCodeNotFound)) return OkStatus();
  return dropped;
}

Status CatalogServices::RefreshMaterializedView(const sql::RefreshMaterializedViewStatement& stmt,
                                                SelectRunner& runner) {
  const std::string database = databaseOr(stmt.Database);
  auto view = views_.GetView(database, stmt.ViewName);
  if (!view) {
    return Propagate(view.error(),
                     fmt::format(messages::kMaterializedViewNotFound, database, stmt.ViewName));
  }
  if ((*view)->Type != ViewType::ViewTypeMaterialized) {
    return InvalidArgumentError(fmt::format(messages::kNotMaterialized, database, stmt.ViewName));
  }
  // A view with no parsed query has nothing to run, and the refresh succeeds with the view
  // unchanged.
  if ((*view)->Query == nullptr) return OkStatus();
  auto output = runner.RunSelect(*(*view)->Query);
  if (!output) return Propagate(output.error(), messages::kRefreshFailed);
  // The new table is built before locking, so the unique lock below covers only the pointer swap.
  auto data = std::make_shared<storage::SimpleTable>(tableOf((*view)->Name, std::move(*output)));
  {
    // Readers that hold mu shared, such as ViewRows and the catalog encoder, see either the old
    // table or the new one; the lock is released before persistView runs.
    std::unique_lock lock((*view)->mu);
    (*view)->Data = std::move(data);
  }
  // Written now so that the rows are there after a restart; a failed write leaves the
  // refresh in place and is only reported.
  (void)persistView(*view);
  return OkStatus();
}

Status CatalogServices::PersistTable(const std::string& database, const storage::TableSchema& schema) {
  if (catalog_ == nullptr) return OkStatus();
  // The schema is copied into a new shared record for the catalog.
  auto saved = catalog_->SaveTable(database, std::make_shared<storage::TableSchema>(schema));
  if (!saved) {
    out_ << fmt::format(messages::kPersistTableFailed, schema.Name, saved.error().Message())
         << std::flush;
  }
  return saved;
}

Status CatalogServices::ForgetTable(const std::string& database, const std::string& name) {
  if (catalog_ == nullptr) return OkStatus();
  // Dropping a table the catalog never recorded is not an error.
  return missingIsFine(catalog_->DropTable(database, name));
}

void CatalogServices::ForgetDatabase(const std::string& database) {
  // Memory-store tables have an empty database and are never touched here.
  if (catalog_ == nullptr || database.empty()) return;
  for (const CatalogTable& table : catalog_->ListTables()) {
    // Each drop's result is ignored, so one failed removal does not stop the others.
    if (table.Database == database) (void)catalog_->DropTable(database, table.Schema->Name);
  }
}

std::shared_ptr<View> CatalogServices::FindView(const std::string& current_database,
                                                const std::string& table_name) const {
  // The current database is tried first and the default database second, e.g. with current "sales"
  // a name found in both resolves to the sales view. With no current database only the default is
  // searched.
  if (!current_database.empty()) {
    if (auto view = views_.GetView(current_database, table_name)) return *view;
  }
  if (auto view = views_.GetView(std::string(kDefaultDatabase), table_name)) return *view;
  return nullptr;
}

Result<storage::SimpleTable> CatalogServices::ViewRows(const View& view, SelectRunner& runner) const {
  if (view.Type == ViewType::ViewTypeMaterialized) {
    // A materialized view returns a copy of its last refreshed rows, taken under the shared lock.
    std::shared_lock lock(view.mu);
    if (view.Data != nullptr) return *view.Data;
    // Released before the query runs, so the query does not hold mu and a refresh can take the
    // unique lock meanwhile.
    lock.unlock();
    // Never refreshed: no rows, but the columns its query has.
    SelectOutput columns_only;
    if (view.Query != nullptr) {
      // A failed query is dropped here, giving a table with no columns.
      if (auto output = runner.RunSelect(*view.Query)) columns_only.columns = std::move(output->columns);
    }
    return tableOf(view.Name, std::move(columns_only));
  }
  // Other view types run their query on every read; with no query they yield an empty table named
  // after the view.
  if (view.Query == nullptr) return tableOf(view.Name, {});
  BV_ASSIGN_OR_RETURN(SelectOutput output, runner.RunSelect(*view.Query));
  return tableOf(view.Name, std::move(output));
}

}  // namespace brevault::catalog
