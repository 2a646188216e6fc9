#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "catalog/view.h"
#include "common/error.h"
#include "sql/ast/select.h"
#include "storage/schema.h"

namespace brevault::catalog {

// Runs a materialized view's query when the view is created, to learn its result's
// columns. The engine's view manager has none.
class ViewQueryExecutor {
 public:
  virtual ~ViewQueryExecutor() = default;
  [[nodiscard]] virtual Result<std::shared_ptr<storage::SimpleTable>> ExecuteSelect(
      const sql::SelectStatement& query) = 0;
};

// The views, by database and then by name (both compared exactly). Parses and checks each
// view's query and builds its record; the engine writes the records to the catalog file.
//
// Thread-safe: CreateView, RestoreView and DropView hold the registry lock exclusively
// (parsing included), GetView shared. Records handed out are guarded by their own lock
// (view.h), not by the registry's.
//
// Errors: ErrorCodeAlreadyExists for "view %s.%s already exists", ErrorCodeNotFound for
// "database %s not found" and "view %s.%s not found", so callers can honour IF [NOT] EXISTS.
class ViewManager {
 public:
  // `executor`, when given, must outlive the manager.
  explicit ViewManager(ViewQueryExecutor* executor = nullptr) : executor_(executor) {}

  // Registers a new view. Fails with "parse view query error: %v", "view query must be a
  // SELECT statement", "view %s.%s already exists", or (with an executor, for a
  // materialized view) "execute view query error: %v". `target_table` is kept for
  // materialized views only.
  [[nodiscard]] Status CreateView(const std::string& database, const std::string& name,
                                  const std::string& query_text, ViewType type,
                                  const std::string& target_table);

  // Registers a view read back from the catalog file: the very record, whose QueryText is
  // parsed again into Query; its times, target and last refresh (Data) are kept. Fails as
  // CreateView does, without running anything. Texts stored by earlier versions may go on
  // after their query, which was then ignored; it still is, and `ignored` is set to the
  // error a new statement would get for it (empty when the text is whole).
  [[nodiscard]] Status RestoreView(std::shared_ptr<View> view, std::string& ignored);

  // The names of the views of `database`, in no order.
  std::vector<std::string> ListViews(const std::string& database) const;

  // "database %s not found" when no creation that got past the query checks named the
  // database; "view %s.%s not found" when the name is not registered there.
  [[nodiscard]] Status DropView(const std::string& database, const std::string& name);
  [[nodiscard]] Result<std::shared_ptr<View>> GetView(const std::string& database,
                                                      const std::string& name) const;

 private:
  using ViewMap = std::unordered_map<std::string, std::shared_ptr<View>>;

  // Parses a view's query; REQUIRES: mu_ held exclusively. On success the database's map
  // exists and holds no view named `name`.
  [[nodiscard]] Result<sql::SelectPtr> checkNewView(const std::string& database,
                                                    const std::string& name,
                                                    const std::string& query_text,
                                                    std::string* ignored = nullptr);

  ViewQueryExecutor* executor_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, ViewMap> views_;
};

}  // namespace brevault::catalog
