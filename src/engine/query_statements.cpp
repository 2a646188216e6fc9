// INSERT and SELECT.

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/disk_table_wrapper.h"
#include "engine/engine_impl.h"
#include "engine/expr/evaluator.h"
#include "engine/messages.h"

namespace brevault::engine {
namespace {

// Rows per batch of a disk table scan.
constexpr std::uint64_t kScanBatchRows = 1024;

// A stored row map seen through its table's schema: only the schema's columns are visible
// (a row map may carry other entries), and a column the map lacks reads as null.
class SchemaRowMap final : public RowAccessor {
 public:
  explicit SchemaRowMap(const std::vector<std::string>& names) : names_(names) {}

  void Reset(const storage::RowMap* row) { row_ = row; }

  const Value* Find(std::string_view /*table*/, std::string_view name) const override {
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) return nullptr;
    auto it = row_->find(std::string(name));
    return it == row_->end() ? nullptr : &it->second;
  }

 private:
  const std::vector<std::string>& names_;
  const storage::RowMap* row_ = nullptr;
};

std::vector<std::string> columnNames(const storage::Schema& schema) {
  std::vector<std::string> names;
  names.reserve(schema.Columns.size());
  for (const storage::Column& column : schema.Columns) names.push_back(column.Name);
  return names;
}

// The select list to evaluate: a lone `*` (or `t.*`) stands for every column of the table
// in schema order; a star among other items is the text "*".
std::vector<sql::SelectItem> expandStar(const sql::SelectStatement& stmt,
                                        const std::vector<std::string>* table_columns) {
  const auto& list = stmt.SelectList;
  if (table_columns == nullptr || list.size() != 1 ||
      dynamic_cast<const sql::StarExpr*>(list.front().Expr.get()) == nullptr) {
    return list;
  }
  std::vector<sql::SelectItem> items;
  items.reserve(table_columns->size());
  for (const std::string& name : *table_columns) {
    items.push_back(sql::SelectItem{std::make_shared<sql::ColumnRef>("", name), ""});
  }
  return items;
}

// A result column is named by its alias, else by the SQL text of its expression.
std::vector<std::string> resultColumns(const std::vector<sql::SelectItem>& items) {
  std::vector<std::string> columns;
  columns.reserve(items.size());
  for (const sql::SelectItem& item : items) {
    if (!item.Alias.empty()) {
      columns.push_back(item.Alias);
    } else {
      columns.push_back(item.Expr ? item.Expr->String() : std::string());
    }
  }
  return columns;
}

Row evaluateItems(const std::vector<sql::SelectItem>& items, const EvalContext& context) {
  Row row;
  row.reserve(items.size());
  for (const sql::SelectItem& item : items) row.push_back(EvaluateExpr(item.Expr.get(), context));
  return row;
}

std::unexpected<Error> tableNotFound(const std::string& name, const Error& cause) {
  return std::unexpected<Error>(Error(cause.Code(), std::string(kTableNotFoundPrefix) + name));
}

// Adds the names of the columns `node` reads to `names`. Returns false when `node` holds a
// kind of node this does not know, whose columns are then unknown.
bool collectColumns(const sql::Node* node, std::set<std::string_view>& names) {
  if (node == nullptr) return true;
  auto all = [&names](std::initializer_list<const sql::Node*> nodes) {
    for (const sql::Node* n : nodes) {
      if (!collectColumns(n, names)) return false;
    }
    return true;
  };
  switch (node->Type()) {
    using enum sql::NodeType;
    case NodeColumnRef:
      names.insert(static_cast<const sql::ColumnRef&>(*node).Name);
      return true;
    case NodeLiteral:
    case NodeStarExpr:
      return true;
    case NodeBinaryExpr: {
      const auto& e = static_cast<const sql::BinaryExpr&>(*node);
      return all({e.Left.get(), e.Right.get()});
    }
    case NodeUnaryExpr:
      return collectColumns(static_cast<const sql::UnaryExpr&>(*node).Operand.get(), names);
    case NodeFunctionCall:
      for (const sql::NodePtr& arg : static_cast<const sql::FunctionCall&>(*node).Arguments) {
        if (!collectColumns(arg.get(), names)) return false;
      }
      return true;
    case NodeIsNullExpr:
      return collectColumns(static_cast<const sql::IsNullExpr&>(*node).Expr.get(), names);
    case NodeCastExpr:
      return collectColumns(static_cast<const sql::CastExpr&>(*node).Expr.get(), names);
    case NodeLikeExpr: {
      const auto& e = static_cast<const sql::LikeExpr&>(*node);
      return all({e.Expr.get(), e.Pattern.get()});
    }
    case NodeBetweenExpr: {
      const auto& e = static_cast<const sql::BetweenExpr&>(*node);
      return all({e.Expr.get(), e.Low.get(), e.High.get()});
    }
    case NodeInExpr: {
      const auto& e = static_cast<const sql::InExpr&>(*node);
      if (e.Select != nullptr || !collectColumns(e.Expr.get(), names)) return false;
      for (const sql::NodePtr& value : e.Values) {
        if (!collectColumns(value.get(), names)) return false;
      }
      return true;
    }
    case NodeCaseExpr: {
      const auto& e = static_cast<const sql::CaseExpr&>(*node);
      if (!all({e.Operand.get(), e.Else.get()})) return false;
      for (const sql::WhenClause& when : e.Whens) {
        if (!all({when.Condition.get(), when.Result.get()})) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// The numbers of the columns that the select list and WHERE read (every column when that
// cannot be told).
std::vector<std::size_t> columnsRead(const std::vector<sql::SelectItem>& items, const sql::Node* where,
                                     const std::vector<std::string>& names) {
  std::set<std::string_view> read;
  bool known = collectColumns(where, read);
  for (const sql::SelectItem& item : items) known = known && collectColumns(item.Expr.get(), read);
  std::vector<std::size_t> columns;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!known || read.contains(names[i])) columns.push_back(i);
  }
  return columns;
}

// The rows of an in-memory result (a view's), filtered and projected as a table's are.
QueryResult selectFromRows(const sql::SelectStatement& stmt, const storage::SimpleTable& table,
                           EvalContext context) {
  std::vector<std::string> names;
  if (table.Schema != nullptr) {
    for (const auto& column : table.Schema->Columns) names.push_back(column->Name);
  }
  std::vector<sql::SelectItem> items = expandStar(stmt, &names);
  QueryResult result;
  result.columns = resultColumns(items);
  for (const storage::Row& values : table.Rows) {
    PositionalRow row(names, values);
    context.row = &row;
    if (stmt.Where != nullptr && !EvaluateWhere(stmt.Where.get(), context)) continue;
    result.rows.push_back(evaluateItems(items, context));
  }
  return result;
}

std::unexpected<Error> countMismatch(std::size_t expected, std::size_t got) {
  return InvalidArgumentError(std::string(kColumnCountMismatchPrefix) + std::to_string(expected) +
                              ", got " + std::to_string(got));
}

}  // namespace

// DISTINCT, joins, GROUP BY, HAVING, ORDER BY, LIMIT/OFFSET, WITH and UNION are parsed
// but not executed yet: every row that passes WHERE comes out, in the table's order.
Result<QueryResult> EngineImpl::executeSelect(Session& session, const sql::SelectStatement& stmt) {
  EvalContext context;
  context.functions = Functions();
  QueryResult result;
  if (stmt.From == nullptr) {
    std::vector<sql::SelectItem> items = expandStar(stmt, nullptr);
    result.columns = resultColumns(items);
    if (stmt.Where == nullptr || EvaluateWhere(stmt.Where.get(), context)) {
      result.rows.push_back(evaluateItems(items, context));
    }
    return result;
  }

  Result<std::shared_ptr<storage::Table>> table = GetTable(session, stmt.From->Name);
  if (!table) {
    BV_ASSIGN_OR_RETURN(std::shared_ptr<const storage::SimpleTable> view, ResolveView(session, stmt.From->Name));
    if (view == nullptr) return tableNotFound(stmt.From->Name, table.error());
    return selectFromRows(stmt, *view, context);
  }
  const std::vector<std::string> names = columnNames((*table)->Schema());
  std::vector<sql::SelectItem> items = expandStar(stmt, &names);
  result.columns = resultColumns(items);

  // A table without columns has no rows to show.
  if (names.empty()) return result;

  if (const auto* disk = dynamic_cast<const DiskTableWrapper*>(table->get())) {
    // Disk tables are scanned column by column, reading only the columns the statement
    // uses; the others stay null in the row.
    std::vector<std::size_t> read = columnsRead(items, stmt.Where.get(), names);
    std::vector<Value> values(names.size());
    PositionalRow row(names, values);
    context.row = &row;
    BV_TRY(disk->ScanColumns(read, kScanBatchRows,
                             [&](std::size_t count, std::span<const storage::ColumnVector> columns) {
                               for (std::size_t i = 0; i < count; ++i) {
                                 for (std::size_t k = 0; k < read.size(); ++k) {
                                   values[read[k]] = columns[k].ValueAt(i);
                                 }
                                 if (stmt.Where != nullptr && !EvaluateWhere(stmt.Where.get(), context)) {
                                   continue;
                                 }
                                 result.rows.push_back(evaluateItems(items, context));
                               }
                               return true;
                             }));
    return result;
  }

  BV_ASSIGN_OR_RETURN(std::unique_ptr<storage::Iterator> rows, (*table)->Query(nullptr));
  SchemaRowMap row(names);
  context.row = &row;
  while (rows->Next()) {
    const storage::RowMap* stored = rows->Value();
    if (stored == nullptr) continue;
    row.Reset(stored);
    if (stmt.Where != nullptr && !EvaluateWhere(stmt.Where.get(), context)) continue;
    result.rows.push_back(evaluateItems(items, context));
  }
  (void)rows->Close();  // a scan holds nothing that closing could lose
  return result;
}

// An INSERT is checked whole before anything is stored: every tuple's length, every named
// column, and (in the table's BatchInsert) every value's conversion to its column type and
// every NOT NULL column. A refused statement stores nothing, so it can simply be retried.
Result<QueryResult> EngineImpl::executeInsert(Session& session, const sql::InsertStatement& stmt) {
  Result<std::shared_ptr<storage::Table>> found = GetTable(session, stmt.Table);
  if (!found) return tableNotFound(stmt.Table, found.error());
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
  } else {
    for (const std::vector<sql::NodePtr>& tuple : stmt.Values) {
      if (tuple.size() != targets.size()) {
        return countMismatch(targets.size(), tuple.size());
      }
    }
    EvalContext no_row;
    no_row.functions = Functions();
    tuples.reserve(stmt.Values.size());
    for (const std::vector<sql::NodePtr>& tuple : stmt.Values) {
      Row values;
      values.reserve(tuple.size());
      for (const sql::NodePtr& expr : tuple) values.push_back(EvaluateExpr(expr.get(), no_row));
      tuples.push_back(std::move(values));
    }
  }

  for (const Row& tuple : tuples) {
    if (tuple.size() != targets.size()) return countMismatch(targets.size(), tuple.size());
  }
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
