// CREATE/DROP DATABASE, USE, SHOW, CREATE/DROP TABLE.

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "engine/engine_impl.h"
#include "engine/expr/cast.h"
#include "engine/messages.h"
#include "engine/plan/expr_tools.h"

namespace brevault::engine {
namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

QueryResult nameList(std::string_view column, std::vector<std::string> names) {
  // The stores list names in no fixed order; sorted, the reply is the same every time.
  std::sort(names.begin(), names.end());
  QueryResult result;
  result.columns.emplace_back(column);
  result.rows.reserve(names.size());
  for (std::string& name : names) result.rows.push_back({Value::Text(std::move(name))});
  return result;
}

std::unexpected<Error> noDiskStorage(std::string_view context) {
  return IoError(std::string(context) + ": " + std::string(kNoDiskStorage));
}

}  // namespace

Result<QueryResult> EngineImpl::executeCreateDatabase(const sql::CreateDatabaseStatement& stmt) {
  if (disk_ == nullptr) return noDiskStorage(kCreateDatabaseContext);
  if (stmt.IfNotExists && disk_->UseDatabase(stmt.Name)) return QueryResult{};
  Status created = disk_->CreateDatabase(stmt.Name);
  if (!created) {
    if (stmt.IfNotExists && created.error().Code() == ErrorCode::ErrorCodeAlreadyExists) {
      return QueryResult{};
    }
    return Propagate(created.error(), kCreateDatabaseContext);
  }
  return QueryResult{};
}

// Sessions whose current database this was keep its name: their table statements then fail
// with "use database: database x not found" until they USE another.
Result<QueryResult> EngineImpl::executeDropDatabase(const sql::DropDatabaseStatement& stmt) {
  if (disk_ == nullptr) return noDiskStorage(kDropDatabaseContext);
  if (stmt.IfExists && !disk_->UseDatabase(stmt.Name)) return QueryResult{};
  Status dropped = disk_->DropDatabase(stmt.Name);
  if (!dropped) {
    if (stmt.IfExists && dropped.error().Code() == ErrorCode::ErrorCodeNotFound) return QueryResult{};
    return Propagate(dropped.error(), kDropDatabaseContext);
  }
  catalog_.ForgetDatabase(stmt.Name);
  return QueryResult{};
}

Result<QueryResult> EngineImpl::executeUseDatabase(Session& session, const sql::UseStatement& stmt) {
  if (disk_ == nullptr) return noDiskStorage(kUseDatabaseContext);
  BV_TRY_CTX(disk_->UseDatabase(stmt.Name), kUseDatabaseContext);
  session.current_db = stmt.Name;
  return QueryResult{};
}

Result<QueryResult> EngineImpl::executeShow(Session& session, const sql::ShowStatement& stmt) {
  std::string type = upper(stmt.ShowType);
  if (type == "TABLES") {
    BV_ASSIGN_OR_RETURN(std::vector<std::string> names, ListTables(session));
    return nameList(kTablesColumn, std::move(names));
  }
  if (type == "DATABASES") {
    return nameList(kDatabasesColumn, disk_ != nullptr ? disk_->ListDatabases() : std::vector<std::string>{});
  }
  if (type == "VIEWS") {
    // The views a SELECT of the session can name: the current database's, then default's
    // (where a view goes when CREATE VIEW names no database).
    std::vector<std::string> names = catalog_.Views().ListViews(std::string(catalog::kDefaultDatabase));
    if (!session.current_db.empty() && session.current_db != catalog::kDefaultDatabase) {
      for (std::string& name : catalog_.Views().ListViews(session.current_db)) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
      }
    }
    return nameList(kViewsColumn, std::move(names));
  }
  if (type == "FUNCTIONS") {
    // Calls look functions up in "default" whatever the current database (UserFunctions).
    std::vector<std::shared_ptr<catalog::UDF>> functions =
        catalog_.Functions().ListUDFs(std::string(catalog::kDefaultDatabase));
    std::sort(functions.begin(), functions.end(), [](const auto& a, const auto& b) { return a->Name < b->Name; });
    QueryResult result;
    result.columns = {std::string(kFunctionColumn), std::string(kFunctionKindColumn)};
    for (const auto& udf : functions) {
      result.rows.push_back({Value::Text(udf->Name), Value::Text(std::string(catalog::UDFTypeName(udf->Type)))});
    }
    return result;
  }
  if (type == "COLUMNS") return executeDescribe(session, stmt);
  return InvalidArgumentError(std::string(kUnknownShowTypePrefix) + stmt.ShowType);
}

namespace {

// What DESCRIBE says of `column`'s keys: PRI in the primary key, UNI the whole of a unique
// key, MUL in a key of several columns; null in none.
Value describeKey(const storage::Schema& schema, const std::string& column) {
  std::string_view mark;
  for (const storage::TableKey& key : schema.Keys) {
    if (std::ranges::find(key.Columns, column) == key.Columns.end()) continue;
    if (key.Primary) return Value::Text("PRI");
    if (key.Columns.size() == 1 && key.Unique) {
      mark = "UNI";
    } else if (mark.empty()) {
      mark = "MUL";
    }
  }
  return mark.empty() ? Value::Null() : Value::Text(std::string(mark));
}

}  // namespace

// One row per column: its name, its type as stored, whether it takes nulls, its default,
// its keys.
Result<QueryResult> EngineImpl::executeDescribe(Session& session, const sql::ShowStatement& stmt) {
  Result<std::shared_ptr<storage::Table>> table = GetTable(SessionFor(session, stmt.Database), stmt.Table);
  if (!table) return TableNotFound(session, stmt.Database, stmt.Table, table.error());
  QueryResult result;
  result.columns = {std::string(kDescribeColumnColumn), std::string(kDescribeTypeColumn),
                    std::string(kDescribeNullableColumn), std::string(kDescribeDefaultColumn),
                    std::string(kDescribeKeyColumn)};
  const storage::Schema schema = (*table)->Schema();
  for (const storage::Column& column : schema.Columns) {
    Value default_text = column.Default.IsNull() ? Value::Null() : Value::Text(plan::LiteralFor(column.Default)->String());
    result.rows.push_back({Value::Text(column.Name), Value::Text(column.Type), Value::Text(column.Nullable ? "YES" : "NO"),
                           std::move(default_text), describeKey(schema, column.Name)});
  }
  return result;
}

namespace {

// The keys of `stmt`, the primary key first, then the UNIQUE columns and constraints as
// written. Errors: a second primary key, a key naming a column `schema` lacks.
Result<std::vector<storage::TableKey>> tableKeys(const sql::CreateTableStatement& stmt, const storage::Schema& schema) {
  std::vector<storage::TableKey> keys;
  std::vector<storage::TableKey> unique;
  auto add = [&](bool primary, std::vector<std::string> columns) -> Status {
    for (const std::string& name : columns) {
      if (std::ranges::none_of(schema.Columns, [&](const storage::Column& c) { return c.Name == name; })) {
        return InvalidArgumentError("column " + name + " not found in table " + stmt.Name);
      }
    }
    if (!primary) {
      unique.push_back(storage::TableKey{"", std::move(columns), false});
      return OkStatus();
    }
    if (!keys.empty()) return InvalidArgumentError("multiple primary keys for table " + stmt.Name + " are not allowed");
    keys.push_back(storage::TableKey{"", std::move(columns), true});
    return OkStatus();
  };
  for (const std::shared_ptr<sql::ColumnDef>& def : stmt.Columns) {
    if (def->PrimaryKey) BV_TRY(add(true, {def->Name}));
    if (def->Unique) BV_TRY(add(false, {def->Name}));
  }
  for (const sql::KeyConstraint& key : stmt.Keys) BV_TRY(add(key.Primary, key.Columns));
  std::ranges::move(unique, std::back_inserter(keys));
  return keys;
}

}  // namespace

std::optional<NamedLocks::Guard> EngineImpl::lockMemoryTableName(const Session& target, const std::string& name) {
  std::optional<NamedLocks::Guard> guard;
  if (target.current_db.empty()) guard.emplace(memory_table_locks_, name);
  return guard;
}

Result<QueryResult> EngineImpl::executeCreateTable(Session& session,
                                                   const sql::CreateTableStatement& stmt) {
  storage::Schema schema;
  std::set<std::string_view> seen;
  for (const std::shared_ptr<sql::ColumnDef>& def : stmt.Columns) {
    // Two columns of one name would share one column file and one row-map entry.
    if (!seen.insert(def->Name).second) {
      return InvalidArgumentError(std::string(kDuplicateColumnPrefix) + def->Name);
    }
    schema.Columns.push_back(storage::Column{def->Name, MapType(def->ColumnType), def->Nullable, Value()});
  }
  BV_ASSIGN_OR_RETURN(schema.Keys, tableKeys(stmt, schema));
  for (const storage::TableKey& key : schema.Keys) {
    if (!key.Primary) continue;
    for (storage::Column& column : schema.Columns) {
      if (std::ranges::find(key.Columns, column.Name) != key.Columns.end()) column.Nullable = false;
    }
  }
  const Session target = SessionFor(session, stmt.Database);
  BV_ASSIGN_OR_RETURN(auto tables, tablesFor(target));
  std::optional<NamedLocks::Guard> name_lock = lockMemoryTableName(target, stmt.Name);
  if (stmt.IfNotExists && tables->GetTable(stmt.Name)) return QueryResult{};
  Status created = tables->CreateTable(stmt.Name, schema);
  if (!created) {
    if (stmt.IfNotExists && created.error().Code() == ErrorCode::ErrorCodeAlreadyExists) {
      return QueryResult{};
    }
    return Propagate(created.error());
  }
  // A memory-store table comes back (empty) at the next start only through the catalog, so
  // a table the catalog could not take is not made either.
  Status persisted = catalog_.PersistTable(target.current_db, storage::TableSchemaFromSchema(stmt.Name, schema));
  if (!persisted) {
    (void)tables->DropTable(stmt.Name);
    return Propagate(persisted.error());
  }
  return QueryResult{};
}

Result<QueryResult> EngineImpl::executeDropTable(Session& session, const sql::DropTableStatement& stmt) {
  const Session target = SessionFor(session, stmt.Database);
  BV_ASSIGN_OR_RETURN(auto tables, tablesFor(target));
  std::optional<NamedLocks::Guard> name_lock = lockMemoryTableName(target, stmt.Name);
  Result<std::shared_ptr<storage::Table>> table = tables->GetTable(stmt.Name);
  if (stmt.IfExists && !table) return QueryResult{};
  // The catalog first: a DROP whose catalog write fails changes nothing. Should the drop
  // itself then fail, the catalog gets the table back.
  if (table) BV_TRY(catalog_.ForgetTable(target.current_db, stmt.Name));
  Status dropped = tables->DropTable(stmt.Name);
  if (!dropped) {
    // "Not found" now means that another statement dropped the table since we looked it up:
    // the catalog is right without it (taking it back would list a table that is gone).
    const bool dropped_meanwhile = dropped.error().Code() == ErrorCode::ErrorCodeNotFound;
    if (table && !dropped_meanwhile) {
      (void)catalog_.PersistTable(target.current_db,
                                  storage::TableSchemaFromSchema(stmt.Name, (*table)->Schema()));
    }
    if (stmt.IfExists && dropped.error().Code() == ErrorCode::ErrorCodeNotFound) return QueryResult{};
    return Propagate(dropped.error());
  }
  return QueryResult{};
}

}  // namespace brevault::engine
