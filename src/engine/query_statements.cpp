// INSERT and SELECT.

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/statement_control.h"
#include "engine/disk_table_wrapper.h"
#include "engine/engine_impl.h"
#include "engine/exec/executor_factory.h"
#include "engine/exec/operators.h"
#include "engine/expr/evaluator.h"
#include "engine/messages.h"
#include "engine/plan/expr_tools.h"
#include "engine/plan/statement_check.h"
#include "engine/result_types.h"

namespace brevault::engine {
namespace {

std::vector<std::string> columnNames(const storage::Schema& schema) {
  std::vector<std::string> names;
  names.reserve(schema.Columns.size());
  for (const storage::Column& column : schema.Columns) names.push_back(column.Name);
  return names;
}

// The tables a statement of `session` reads: the session's tables (a disk table scanned
// column by column), else, when `views` is set, the view of that name.
class SessionTables final : public exec::TableResolver {
 public:
  SessionTables(EngineImpl& engine, Session& session, bool views)
      : engine_(engine), session_(session), views_(views) {}

  Result<exec::TableSource> ResolveTable(const std::string& database, const std::string& name) override {
    Session scoped = engine_.SessionFor(session_, database);
    Session& session = database.empty() ? session_ : scoped;
    Result<std::shared_ptr<storage::Table>> table = engine_.GetTable(session, name);
    exec::TableSource source;
    if (!table) {
      if (!views_) return engine_.TableNotFound(session_, database, name, table.error());
      BV_ASSIGN_OR_RETURN(std::shared_ptr<const storage::SimpleTable> view, engine_.ResolveView(session, name));
      if (view == nullptr) return engine_.TableNotFound(session_, database, name, table.error());
      if (view->Schema != nullptr) {
        for (const auto& column : view->Schema->Columns) source.columns.push_back(column->Name);
      }
      source.rows = std::move(view);
      return source;
    }
    const storage::Schema schema = (*table)->Schema();
    source.columns = columnNames(schema);
    source.keys = exec::KeyColumnPositions(schema);
    for (const storage::TableKey& key : schema.Keys) {
      std::string name = "(";
      for (const std::string& column : key.Columns) name += (name.size() > 1 ? ", " : "") + column;
      source.key_names.push_back(name + ")");
    }
    if (!schema.Keys.empty()) {
      source.lookup = [keep = *table](std::size_t key, std::span<const storage::Row> tuples,
                                      std::span<const std::size_t> columns) {
        return keep->FindKeyRows(key, tuples, columns);
      };
    }
    if (const auto* disk = dynamic_cast<const DiskTableWrapper*>(table->get())) {
      source.columnar = [disk, keep = *table](std::span<const std::size_t> columns, std::uint64_t batch_rows,
                                              const exec::BatchSkipFn& skip,
                                              std::span<const exec::ColumnBatchFn> on_batch,
                                              std::uint64_t rows_per_worker) {
        return disk->ScanColumns(columns, batch_rows, skip, on_batch, rows_per_worker);
      };
      source.zones = true;
      source.fetch = [disk, keep = *table](std::span<const std::size_t> columns, std::uint64_t begin,
                                           std::uint64_t end) { return disk->ReadColumns(columns, begin, end); };
    }
    source.table = std::move(*table);
    return source;
  }

 private:
  EngineImpl& engine_;
  Session& session_;
  bool views_;
};

std::unexpected<Error> countMismatch(std::size_t expected, std::size_t got) {
  return InvalidArgumentError(std::string(kColumnCountMismatchPrefix) + std::to_string(expected) +
                              ", got " + std::to_string(got));
}

// Passes the rows of a running SELECT on to a RowStream.
class StreamSink final : public exec::RowSink {
 public:
  explicit StreamSink(RowStream& stream) : stream_(stream) {}
  Result<bool> Push(exec::RowBatch& rows) override {
    BV_TRY(stream_.Rows(rows));
    return true;
  }

 private:
  RowStream& stream_;
};

}  // namespace

// A SELECT runs through the query pipeline (engine/exec): planned, optimized (conditions
// pushed into the scans, only the columns used read from disk) and run by operators over
// batches of rows.
Result<QueryResult> EngineImpl::executeSelect(Session& session, const sql::SelectStatement& stmt) {
  SessionTables tables(*this, session, true);
  exec::QueryContext context{&tables, Functions()};
  BV_ASSIGN_OR_RETURN(exec::ResultSet selected, exec::RunSelect(stmt, context));
  QueryResult result;
  result.columns = std::move(selected.columns);
  result.rows = std::move(selected.rows);
  return result;
}

Status EngineImpl::streamSelect(Session& session, const sql::SelectStatement& stmt, RowStream& stream) {
  SessionTables tables(*this, session, true);
  exec::QueryContext context{&tables, Functions()};
  StreamSink sink(stream);
  auto lookup = [&](const std::string& database, const std::string& name) -> std::optional<TypedColumns> {
    Result<std::shared_ptr<storage::Table>> table = GetTable(SessionFor(session, database), name);
    if (!table) return std::nullopt;
    TypedColumns columns;
    for (const storage::Column& column : (*table)->Schema().Columns) columns.emplace_back(column.Name, column.Type);
    return columns;
  };
  return exec::RunSelectInto(
      stmt, context,
      [&](std::vector<std::string> columns) {
        if (stream.WantsColumnTypes()) stream.ColumnTypes(ResultColumnTypes(stmt, lookup, columns.size()));
        return stream.Columns(columns);
      },
      sink);
}

// EXPLAIN answers the plan's root type in its first row and the rest of the optimized plan
// below it, one node per row. Tables are looked up only to show the columns a scan reads;
// views are not run.
Result<QueryResult> EngineImpl::executeExplain(Session& session, const sql::ExplainStatement& stmt) {
  const auto* select = dynamic_cast<const sql::SelectStatement*>(stmt.Statement.get());
  if (select == nullptr) return InvalidArgumentError(std::string(kExplainOnlySelect));
  // A plan of a query that cannot run would be a quiet wrong answer too.
  StatementFunctions functions(Functions());
  BV_TRY(plan::CheckSelect(*select, &functions));
  SessionTables tables(*this, session, false);
  BV_ASSIGN_OR_RETURN(std::vector<std::string> lines, exec::ExplainSelect(*select, &tables));
  QueryResult result;
  result.columns = {std::string(kPlanColumn)};
  for (std::string& line : lines) result.rows.push_back(Row{Value::Text(std::move(line))});
  return result;
}

// An INSERT is checked whole before anything is stored: every tuple's length, every named
// column, and (in the table's BatchInsert) every value's conversion to its column type and
// every NOT NULL column. A refused statement stores nothing, so it can simply be retried.
Result<QueryResult> EngineImpl::executeInsert(Session& session, const sql::InsertStatement& stmt) {
  Result<std::shared_ptr<storage::Table>> found = GetTable(SessionFor(session, stmt.Database), stmt.Table);
  if (!found) return TableNotFound(session, stmt.Database, stmt.Table, found.error());
  storage::Table& table = **found;
  const std::vector<std::string> names = columnNames(table.Schema());

  std::vector<std::string> targets = stmt.Columns.empty() ? names : stmt.Columns;
  for (const std::string& target : targets) {
    if (std::find(names.begin(), names.end(), target) == names.end()) {
      return InvalidArgumentError(std::string(kUnknownInsertColumnPrefix) + target +
                                  " not found in table " + stmt.Table);
    }
  }

  // The tuples: the VALUES lists, or the rows of the SELECT.
  std::vector<Row> tuples;
  if (stmt.Select != nullptr) {
    const auto* select = dynamic_cast<const sql::SelectStatement*>(stmt.Select.get());
    if (select == nullptr) return InvalidArgumentError("INSERT source is not a SELECT");
    BV_ASSIGN_OR_RETURN(QueryResult selected, executeSelect(session, *select));
    tuples = std::move(selected.rows);
  } else if (!stmt.LiteralRows.empty()) {
    // A bulk insert's literals, as the parser left them: no expression to check or run.
    const std::size_t width = stmt.LiteralWidth;
    if (width != targets.size()) return countMismatch(targets.size(), width);
    tuples.reserve(stmt.LiteralRows.size() / width);
    for (std::size_t start = 0; start < stmt.LiteralRows.size(); start += width) {
      Row values;
      values.reserve(width);
      for (std::size_t i = start; i < start + width; ++i) {
        values.push_back(LiteralValue(stmt.LiteralRows[i].Kind, stmt.LiteralTextAt(i)));
      }
      tuples.push_back(std::move(values));
    }
  } else {
    for (const std::vector<sql::NodePtr>& tuple : stmt.Values) {
      if (tuple.size() != targets.size()) {
        return countMismatch(targets.size(), tuple.size());
      }
    }
    // Values stand outside any row: a column name in them names nothing.
    StatementFunctions functions(Functions());
    for (const std::vector<sql::NodePtr>& tuple : stmt.Values) {
      for (const sql::NodePtr& expr : tuple) {
        if (expr == nullptr || expr->Type() == sql::NodeType::NodeLiteral) continue;  // the common case
        BV_TRY(plan::CheckExpression(expr.get(), &functions, "VALUES"));
        if (std::vector<const sql::ColumnRef*> refs = plan::ColumnRefsOf(expr.get()); !refs.empty()) {
          return InvalidArgumentError("column not found: " + refs.front()->String());
        }
      }
    }
    EvalContext no_row{nullptr, &functions};
    tuples.reserve(stmt.Values.size());
    for (const std::vector<sql::NodePtr>& tuple : stmt.Values) {
      Row values;
      values.reserve(tuple.size());
      for (const sql::NodePtr& expr : tuple) values.push_back(EvaluateExpr(expr.get(), no_row));
      tuples.push_back(std::move(values));
    }
    BV_TRY(functions.FirstError());
  }

  for (const Row& tuple : tuples) {
    if (tuple.size() != targets.size()) return countMismatch(targets.size(), tuple.size());
  }
  // A statement told to stop (its client went away) stores nothing.
  BV_TRY(CheckStatement());
  auto count = static_cast<std::int64_t>(tuples.size());
  if (targets == names) {
    // Values already in column order: no map per row.
    if (count > 0) BV_TRY(table.BatchInsertTuples(std::move(tuples)));
    QueryResult result;
    result.affected_rows = count;
    return result;
  }
  std::vector<storage::RowMap> rows;
  rows.reserve(tuples.size());
  for (Row& tuple : tuples) {
    storage::RowMap row;
    // A column named twice keeps the later value.
    for (std::size_t i = 0; i < targets.size(); ++i) row[targets[i]] = std::move(tuple[i]);
    rows.push_back(std::move(row));
  }
  if (count > 0) BV_TRY(table.BatchInsert(std::move(rows)));
  QueryResult result;
  result.affected_rows = count;
  return result;
}

}  // namespace brevault::engine
