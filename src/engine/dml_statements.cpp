// UPDATE, DELETE, TRUNCATE and ALTER TABLE.
//
// Each reads the table's rows through Table::ModifyRows (in one or more batches, whose
// edits add up), decides which rows its WHERE picks (evaluated as a SELECT's WHERE would be, over the row in column order) and hands
// back one edit: the picked rows' numbers, and for an UPDATE their new versions. An
// UPDATE is thus a delete of the old versions and an insert of the new ones, logged and
// applied as one statement through the insert path, so it is as durable as an INSERT and
// converts and checks its values the same way; the new versions come after the table's
// other rows. Every new row is built and checked before anything is logged: a statement
// that fails anywhere changes nothing.

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/statement_control.h"
#include "engine/disk_table_wrapper.h"
#include "engine/engine_impl.h"
#include "engine/exec/operators.h"
#include "engine/expr/cast.h"
#include "engine/expr/evaluator.h"
#include "storage/column_type.h"
#include "engine/messages.h"
#include "engine/plan/expr_tools.h"
#include "engine/plan/statement_check.h"

namespace brevault::engine {
namespace {

std::unexpected<Error> unknownColumn(const std::string& column, const std::string& table) {
  return InvalidArgumentError(std::string(kUnknownInsertColumnPrefix) + column + " not found in table " + table);
}

// Checks the calls of `expr` and that each column it names (bare, or written table.column)
// is one of `columns` of `table`.
Status checkRowExpression(const sql::Node* expr, const std::vector<std::string>& columns, const std::string& table,
                          FunctionCaller* functions, std::string_view place) {
  if (expr == nullptr) return OkStatus();
  BV_TRY(plan::CheckExpression(expr, functions, place));
  for (const sql::ColumnRef* ref : plan::ColumnRefsOf(expr)) {
    const bool known = (ref->Table.empty() || ref->Table == table) &&
                       std::find(columns.begin(), columns.end(), ref->Name) != columns.end();
    if (!known) return InvalidArgumentError("column not found: " + ref->String());
  }
  return OkStatus();
}

// What UPDATE and DELETE do with one row their WHERE picks (numbered `number`): add it to
// `edit`, evaluating any new values in `context`.
using PickedRowFn = std::function<void(const storage::Row& row, std::uint64_t number, const EvalContext& context,
                                       storage::RowEdit& edit)>;

// Hands `change` every row `where` picks (every row without one), batch by batch, and
// returns how many rows it picked. A call that fails, or a statement told to stop, fails
// the whole change. The rows come through a key's index when the WHERE fixes every column
// of a key to constants; from a disk table otherwise, the WHERE's tests of one column
// against constants are run on column batches first (as a scan runs them), and the WHERE
// is evaluated row by row only when it holds more than such tests.
Result<std::int64_t> changePicked(storage::Table& table, const storage::Schema& schema,
                                  const std::vector<std::string>& names, const std::string& table_name,
                                  const sql::NodePtr& where, StatementFunctions& functions, const PickedRowFn& change) {
  std::int64_t picked = 0;
  bool where_tested = false;  // set when the filter below is the whole WHERE
  const storage::RowEditFn decide = [&](std::span<const storage::Row> rows,
                                        std::span<const std::uint64_t> numbers) -> Result<storage::RowEdit> {
    storage::RowEdit edit;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const PositionalRow row(names, rows[i]);
      const EvalContext context{&row, &functions};
      if (where != nullptr && !where_tested && !EvaluateWhere(where.get(), context)) continue;
      change(rows[i], numbers[i], context, edit);
    }
    BV_TRY(functions.FirstError());
    BV_TRY(CheckStatement());
    picked += static_cast<std::int64_t>(edit.deleted.size());
    return edit;
  };
  if (where == nullptr) {
    BV_TRY(table.ModifyRows(decide));
    return picked;
  }
  plan::ScanPlan scan(table_name, {});
  scan.Predicates = plan::SplitConjuncts(where);
  if (!schema.Keys.empty()) {
    if (std::optional<exec::KeyChoice> choice = exec::ChooseKeyLookup(scan, names, exec::KeyColumnPositions(schema))) {
      BV_TRY(table.ModifyKeyedRows(choice->key, choice->tuples, decide));
      return picked;
    }
  }
  if (auto* disk = dynamic_cast<DiskTableWrapper*>(&table)) {
    if (std::optional<exec::BatchFilter> filter = exec::MakeBatchFilter(scan, names)) {
      where_tested = filter->whole;
      BV_TRY(disk->ModifyFilteredRows(*filter, decide));
      return picked;
    }
  }
  BV_TRY(table.ModifyRows(decide));
  return picked;
}

}  // namespace

Result<QueryResult> EngineImpl::executeUpdate(Session& session, const sql::UpdateStatement& stmt) {
  Result<std::shared_ptr<storage::Table>> found = GetTable(SessionFor(session, stmt.Database), stmt.Table);
  if (!found) return TableNotFound(session, stmt.Database, stmt.Table, found.error());
  storage::Table& table = **found;
  const storage::Schema schema = table.Schema();
  std::vector<std::string> names;
  for (const storage::Column& column : schema.Columns) names.push_back(column.Name);

  StatementFunctions functions(Functions());
  // The assignments by column position; a column set twice keeps the later value.
  std::vector<std::pair<std::size_t, const sql::Node*>> assignments;
  for (const auto& [column, value] : stmt.Assignments) {
    auto it = std::find(names.begin(), names.end(), column);
    if (it == names.end()) return unknownColumn(column, stmt.Table);
    BV_TRY(checkRowExpression(value.get(), names, stmt.Table, &functions, "UPDATE"));
    assignments.emplace_back(static_cast<std::size_t>(it - names.begin()), value.get());
  }
  BV_TRY(checkRowExpression(stmt.Where.get(), names, stmt.Table, &functions, "WHERE"));

  BV_ASSIGN_OR_RETURN(std::int64_t affected,
                      changePicked(table, schema, names, stmt.Table, stmt.Where, functions,
                                   [&](const storage::Row& old, std::uint64_t number, const EvalContext& context,
                                       storage::RowEdit& edit) {
                                     // Every value is computed from the old version of the row.
                                     storage::Row updated = old;
                                     for (const auto& [position, value] : assignments) {
                                       updated[position] = EvaluateExpr(value, context);
                                     }
                                     edit.deleted.push_back(number);
                                     edit.inserted.push_back(std::move(updated));
                                   }));
  QueryResult result;
  result.affected_rows = affected;
  return result;
}

Result<QueryResult> EngineImpl::executeDelete(Session& session, const sql::DeleteStatement& stmt) {
  Result<std::shared_ptr<storage::Table>> found = GetTable(SessionFor(session, stmt.Database), stmt.Table);
  if (!found) return TableNotFound(session, stmt.Database, stmt.Table, found.error());
  storage::Table& table = **found;
  const storage::Schema schema = table.Schema();
  std::vector<std::string> names;
  for (const storage::Column& column : schema.Columns) names.push_back(column.Name);

  StatementFunctions functions(Functions());
  BV_TRY(checkRowExpression(stmt.Where.get(), names, stmt.Table, &functions, "WHERE"));
  BV_ASSIGN_OR_RETURN(std::int64_t affected,
                      changePicked(table, schema, names, stmt.Table, stmt.Where, functions,
                                   [](const storage::Row&, std::uint64_t number, const EvalContext&,
                                      storage::RowEdit& edit) { edit.deleted.push_back(number); }));
  QueryResult result;
  result.affected_rows = affected;
  return result;
}

// Removes every row, as DELETE without WHERE does; the affected-row count is that of the
// rows removed.
Result<QueryResult> EngineImpl::executeTruncate(Session& session, const sql::TruncateStatement& stmt) {
  Result<std::shared_ptr<storage::Table>> found = GetTable(SessionFor(session, stmt.Database), stmt.Table);
  if (!found) return TableNotFound(session, stmt.Database, stmt.Table, found.error());
  std::int64_t affected = 0;
  BV_TRY((*found)->ModifyRows([&](std::span<const storage::Row>,
                                  std::span<const std::uint64_t> numbers) -> Result<storage::RowEdit> {
    storage::RowEdit edit;
    edit.deleted.assign(numbers.begin(), numbers.end());
    affected += static_cast<std::int64_t>(edit.deleted.size());
    return edit;
  }));
  QueryResult result;
  result.affected_rows = affected;
  return result;
}

// Checked here: the DEFAULT (evaluated once, outside any row, and converted for the
// column), and that a NOT NULL column added to a table with rows has one. The store checks
// the names (AlterSchema). The catalog then records the new shape, under the new name for
// RENAME TO, so that a memory table comes back in it at the next start.
Result<QueryResult> EngineImpl::executeAlterTable(Session& session, const sql::AlterTableStatement& stmt) {
  const Session target = SessionFor(session, stmt.Database);
  BV_ASSIGN_OR_RETURN(auto tables, tablesFor(target));
  Result<std::shared_ptr<storage::Table>> found = tables->GetTable(stmt.Table);
  if (!found) return TableNotFound(session, stmt.Database, stmt.Table, found.error());

  storage::TableAlteration change;
  using enum sql::AlterTableStatement::Action;
  using enum storage::TableAlteration::Kind;
  switch (stmt.Kind) {
    case ActionAddColumn: {
      const sql::ColumnDef& def = *stmt.Column;
      change.kind = KindAddColumn;
      change.column = storage::Column{def.Name, MapType(def.ColumnType), def.Nullable, Value()};
      if (def.Default != nullptr) {
        StatementFunctions functions(Functions());
        BV_TRY(plan::CheckExpression(def.Default.get(), &functions, "DEFAULT"));
        if (std::vector<const sql::ColumnRef*> refs = plan::ColumnRefsOf(def.Default.get()); !refs.empty()) {
          return InvalidArgumentError("column not found: " + refs.front()->String());
        }
        Value value = EvaluateExpr(def.Default.get(), EvalContext{nullptr, &functions});
        BV_TRY(functions.FirstError());
        BV_ASSIGN_OR_RETURN(change.column.Default, storage::ConvertForColumn(value, change.column));
      }
      if (!def.Nullable && change.column.Default.IsNull()) {
        BV_ASSIGN_OR_RETURN(std::unique_ptr<storage::Iterator> rows, (*found)->Query(nullptr));
        const bool empty = !rows->Next();
        BV_TRY(rows->Close());
        if (!empty) {
          return InvalidArgumentError("cannot add NOT NULL column " + def.Name + " without a DEFAULT to table " +
                                      stmt.Table + ", which has rows");
        }
      }
      break;
    }
    case ActionDropColumn:
      change.kind = KindDropColumn;
      change.name = stmt.ColumnName;
      break;
    case ActionRenameColumn:
      change.kind = KindRenameColumn;
      change.name = stmt.ColumnName;
      change.new_name = stmt.NewName;
      break;
    case ActionRenameTable:
      change.kind = KindRenameTable;
      change.new_name = stmt.NewName;
      break;
  }
  BV_TRY(alterAndRecord(target, *tables, stmt.Table, change));
  return QueryResult{};
}

Status EngineImpl::alterAndRecord(const Session& target, storage::StorageEngine& tables, const std::string& table,
                                  const storage::TableAlteration& change) {
  BV_TRY(tables.AlterTable(table, change));
  const std::string name = change.kind == storage::TableAlteration::Kind::KindRenameTable ? change.new_name : table;
  BV_ASSIGN_OR_RETURN(std::shared_ptr<storage::Table> altered, tables.GetTable(name));
  if (name != table) BV_TRY(catalog_.ForgetTable(target.current_db, table));
  return catalog_.PersistTable(target.current_db, storage::TableSchemaFromSchema(name, altered->Schema()));
}

namespace {

// The table of `tables` with the index `name`, if any.
Result<std::optional<std::string>> tableWithIndex(storage::StorageEngine& tables, const std::string& name) {
  BV_ASSIGN_OR_RETURN(std::vector<std::string> names, tables.ListTables());
  for (const std::string& table : names) {
    Result<std::shared_ptr<storage::Table>> found = tables.GetTable(table);
    if (!found) continue;  // dropped meanwhile
    for (const storage::TableKey& key : (*found)->Schema().Keys) {
      if (key.Name == name) return table;
    }
  }
  return std::nullopt;
}

}  // namespace

// Index names are unique in a database. The index is a key of its table's schema, so the
// catalog and schema.json record it with the table.
Result<QueryResult> EngineImpl::executeCreateIndex(Session& session, const sql::CreateIndexStatement& stmt) {
  const Session target = SessionFor(session, stmt.Database);
  BV_ASSIGN_OR_RETURN(auto tables, tablesFor(target));
  Result<std::shared_ptr<storage::Table>> found = tables->GetTable(stmt.Table);
  if (!found) return TableNotFound(session, stmt.Database, stmt.Table, found.error());
  const NamedLocks::Guard name_lock = index_name_locks_.Lock(target.current_db + "/" + stmt.Name);
  BV_ASSIGN_OR_RETURN(std::optional<std::string> holder, tableWithIndex(*tables, stmt.Name));
  if (holder) {
    if (stmt.IfNotExists) return QueryResult{};
    return AlreadyExistsError("index " + stmt.Name + " already exists");
  }
  storage::TableAlteration change;
  change.kind = storage::TableAlteration::Kind::KindAddKey;
  change.key = storage::TableKey{stmt.Name, stmt.Columns, false, stmt.Unique};
  Status added = alterAndRecord(target, *tables, stmt.Table, change);
  if (!added && stmt.IfNotExists && added.error().Code() == ErrorCode::ErrorCodeAlreadyExists) return QueryResult{};
  BV_TRY(added);
  return QueryResult{};
}

Result<QueryResult> EngineImpl::executeDropIndex(Session& session, const sql::DropIndexStatement& stmt) {
  BV_ASSIGN_OR_RETURN(auto tables, tablesFor(session));
  const NamedLocks::Guard name_lock = index_name_locks_.Lock(session.current_db + "/" + stmt.Name);
  BV_ASSIGN_OR_RETURN(std::optional<std::string> holder, tableWithIndex(*tables, stmt.Name));
  if (!holder) {
    if (stmt.IfExists) return QueryResult{};
    return NotFoundError("index " + stmt.Name + " not found");
  }
  storage::TableAlteration change;
  change.kind = storage::TableAlteration::Kind::KindDropKey;
  change.name = stmt.Name;
  BV_TRY(alterAndRecord(session, *tables, *holder, change));
  return QueryResult{};
}

}  // namespace brevault::engine
