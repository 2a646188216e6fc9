#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/exec/row_source.h"
#include "engine/exec/table_source.h"
#include "engine/plan/logical_plan.h"
#include "sql/ast/select.h"

namespace brevault::engine::exec {

// What a query runs with. Both must outlive the query; `functions` may be null (every
// function that is not an aggregate then gives null).
struct QueryContext {
  TableResolver* tables = nullptr;
  FunctionCaller* functions = nullptr;
};

struct ResultSet {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

// Runs a SELECT: builds its logical plan, looks its tables up, optimizes the plan and runs
// it. Subqueries in expressions run when they are evaluated: once for the statement, or,
// when they read a column of the enclosing query, once per row of it. Errors: the
// resolver's for a missing table, "ambiguous column name: %s", "column not found: %s", a
// subquery's errors, and the stores' read errors.
[[nodiscard]] Result<ResultSet> RunSelect(const sql::SelectStatement& stmt, QueryContext& context);

// RunSelect that hands the column names to `on_columns` once the query is planned and the
// rows to `sink` as they are produced.
[[nodiscard]] Status RunSelectInto(const sql::SelectStatement& stmt, QueryContext& context,
                                   const std::function<Status(std::vector<std::string>)>& on_columns, RowSink& sink);

// EXPLAIN's rows for a SELECT: the optimized plan (plan::ExplainRows). Tables are looked up
// only to show which columns a scan reads; a table that cannot be found is no error, and
// no subquery is run.
[[nodiscard]] Result<std::vector<std::string>> ExplainSelect(const sql::SelectStatement& stmt, TableResolver* tables);

}  // namespace brevault::engine::exec
