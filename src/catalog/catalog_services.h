#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "catalog/persistence_manager.h"
#include "catalog/udf_manager.h"
#include "catalog/view_manager.h"
#include "common/error.h"
#include "sql/ast/statement.h"
#include "storage/table_store.h"

namespace brevault::catalog {

// Views and functions named without a database belong to this one.
inline constexpr std::string_view kDefaultDatabase = "default";

// The rows of a SELECT, as the engine gives them to the catalog.
struct SelectOutput {
  std::vector<std::string> columns;
  std::vector<storage::Row> rows;
};

// Runs a view's query for the catalog: the engine implements it with its SELECT, against
// the current database of the connection the statement came from.
class SelectRunner {
 public:
  virtual ~SelectRunner() = default;
  [[nodiscard]] virtual Result<SelectOutput> RunSelect(const sql::SelectStatement& query) = 0;
};

// The engine's catalog side in one place: the view and function statements, the catalog
// file kept in step with them, and the reload of the catalog at start. The engine owns one,
// routes the statements here and turns an ok Status into the empty result.
//
// A definition is only reported as made once it is in metadata.json: when the file cannot
// be written, the statement prints its warning ("Warning: Failed to persist view
// default.v: ..."), the definition is undone and the statement fails with the file's
// error. Without a catalog file (it could not be read at start, and so is never written
// over) definitions live in memory only.
//
// Thread-safe; holds no lock of its own (each manager guards itself), and a function call
// in progress holds none that these statements need. Warnings go to `out`.
class CatalogServices {
 public:
  // Opens the catalog in `data_dir`; on failure prints "Warning: Failed to initialize
  // persistence manager: %v" and runs without one. `evaluator` (SQL function bodies) and
  // `out` must outlive the object.
  CatalogServices(const std::string& data_dir, SqlEvaluator* evaluator, std::ostream& out);

  ViewManager& Views() { return views_; }
  UDFManager& Functions() { return functions_; }
  // nullptr when the catalog file could not be opened.
  PersistenceManager* Catalog() { return catalog_.get(); }

  // Recreates what the catalog holds, each entry on its own, printing a warning for each
  // failure: memory-store tables (empty) in `memory`; views (the stored records, a
  // materialized view with its last refresh); functions. Writes nothing.
  void LoadPersistedObjects(storage::StorageEngine& memory);

  // CREATE FUNCTION: the manager's error unchanged ("UDF default.f already exists", none
  // with IF NOT EXISTS), or "unknown UDF type: %s".
  [[nodiscard]] Status CreateFunction(const sql::CreateFunctionStatement& stmt);
  // DROP FUNCTION: the manager's error unchanged (none with IF EXISTS).
  [[nodiscard]] Status DropFunction(const sql::DropFunctionStatement& stmt);

  // CREATE [MATERIALIZED | LIVE] VIEW with the statement's fields. The view manager's error
  // unchanged; "view db.v already exists" is no error with `if_not_exists`.
  [[nodiscard]] Status CreateView(const std::string& database, const std::string& name,
                                  const std::string& query_text, ViewType type,
                                  const std::string& target_table, bool if_not_exists);
  // The node of any of the three CREATE VIEW statements; fails for another node.
  [[nodiscard]] Status CreateView(const sql::Node& stmt);
  // DROP [MATERIALIZED] VIEW: the view manager's error unchanged (none with IF EXISTS).
  [[nodiscard]] Status DropView(const sql::DropViewStatement& stmt);

  // REFRESH MATERIALIZED VIEW: runs the view's query with `runner` and keeps the rows as
  // the view's Data (every column typed "string"), then writes the catalog (a warning when
  // that fails; the refresh stands). Errors: "materialized view %s.%s not found: %w",
  // "%s.%s is not a materialized view", "failed to refresh materialized view: %w".
  [[nodiscard]] Status RefreshMaterializedView(const sql::RefreshMaterializedViewStatement& stmt,
                                               SelectRunner& runner);

  // CREATE TABLE's catalog entry (`database` empty for the memory store). Fails, after the
  // warning "Warning: Failed to persist table %s: %v", when the file cannot be written;
  // the caller then drops the table again.
  [[nodiscard]] Status PersistTable(const std::string& database, const storage::TableSchema& schema);
  // DROP TABLE's catalog side, done before the table is dropped: fails when the catalog
  // file cannot be written (the catalog then still has the table); a table the catalog
  // does not have is fine.
  [[nodiscard]] Status ForgetTable(const std::string& database, const std::string& name);
  // DROP DATABASE's catalog side: forgets the tables of `database` (not empty).
  void ForgetDatabase(const std::string& database);

  // The view a SELECT names with `table_name`, when no table has that name: looked for in
  // `current_database` (when not empty), then in "default". nullptr when there is none.
  std::shared_ptr<View> FindView(const std::string& current_database, const std::string& table_name) const;

  // The rows a SELECT over `view` reads: a materialized view's last refresh (no rows
  // before the first), otherwise its query run by `runner`.
  [[nodiscard]] Result<storage::SimpleTable> ViewRows(const View& view, SelectRunner& runner) const;

 private:
  // Writes the record to the catalog file; on failure prints the warning and returns the
  // error. No catalog: nothing to do.
  [[nodiscard]] Status persistView(const std::shared_ptr<View>& view);
  [[nodiscard]] Status persistFunction(const std::shared_ptr<UDF>& udf);

  std::ostream& out_;
  ViewManager views_;
  UDFManager functions_;
  std::unique_ptr<PersistenceManager> catalog_;
};

}  // namespace brevault::catalog
