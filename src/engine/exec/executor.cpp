/*
 * Runs a SELECT into a materialized SimpleTable. WITH definitions are executed first and
 * registered in the execution context. FROM and JOIN subqueries are executed recursively and
 * stored under hidden names in a per-call ContextTables resolver. The rewritten query, without
 * WITH or UNION, goes to RunSelect. Its result set becomes a table whose column types are sampled
 * from the values. A UNION right side is then appended to it.
 */
#include "engine/exec/executor.h"

#include <unordered_set>

#include "engine/exec/executor_factory.h"
#include "engine/exec/value_hash.h"
#include "engine/plan/expr_tools.h"

namespace brevault::engine::exec {
namespace {

// A null column definition still yields an empty name, so positions stay aligned with row values;
// a table without a schema gives no column names but keeps its rows.
TableSource sourceOf(const std::shared_ptr<storage::SimpleTable>& table) {
  TableSource source;
  if (table->Schema != nullptr) {
    for (const auto& column : table->Schema->Columns) source.columns.push_back(column ? column->Name : "");
  }
  source.rows = table;
  return source;
}

// The context's tables, and the results of the statement's FROM subqueries under names no
// query can spell.
class ContextTables final : public TableResolver {
 public:
  explicit ContextTables(const ExecutionContext& ctx) : ctx_(ctx) {}

  // The database argument is ignored. Local subquery results are searched before CTEs, so a local
  // result wins on a name clash.
  Result<TableSource> ResolveTable(const std::string& /*database*/, const std::string& name) override {
    auto it = local_.find(name);
    if (it != local_.end()) return sourceOf(it->second);
    if (std::shared_ptr<storage::SimpleTable> table = ctx_.GetCTE(name)) return sourceOf(table);
    return NotFoundError("table " + name + " not found");
  }

  std::string AddLocal(std::shared_ptr<storage::SimpleTable> table) {
    // The index is the current count of local tables, so the first subquery gets 0, the next 1,
    // and so on.
    std::string name = plan::HiddenColumnName("subquery", local_.size());
    local_.emplace(name, std::move(table));
    return name;
  }

 private:
  // Held by reference, so the resolver must not outlive the context.
  const ExecutionContext& ctx_;
  std::unordered_map<std::string, std::shared_ptr<storage::SimpleTable>> local_;
};

// Type comes from the first non-NULL value in the column; for example, a column holding NULL then
// 3 gives Int64. Columns that are empty or all NULL fall back to String.
std::string dataTypeOf(const std::vector<Row>& rows, std::size_t column) {
  for (const Row& row : rows) {
    if (column >= row.size() || row[column].IsNull()) continue;
    switch (row[column].Kind()) {
      case ValueKind::ValueKindInt:
        return "Int64";
      case ValueKind::ValueKindFloat:
        return "Float64";
      case ValueKind::ValueKindBool:
        return "Bool";
      default:
        return "String";
    }
  }
  return "String";
}

}  // namespace

void ExecutionContext::RegisterCTE(const std::string& name, std::shared_ptr<storage::SimpleTable> table) {
  CTETables[name] = std::move(table);
}

std::shared_ptr<storage::SimpleTable> ExecutionContext::GetCTE(const std::string& name) const {
  auto it = CTETables.find(name);
  return it == CTETables.end() ? nullptr : it->second;
}

// The expression context converts the value before it is moved into Variables; reversing the order
// would convert a moved-from value.
void ExecutionContext::SetVariable(const std::string& name, Value value) {
  ExprCtx->SetVariable(name, join::ValueFromInterface(value));
  Variables[name] = std::move(value);
}

Status Executor::executeCTE(const sql::WithClause& with) {
  // Definitions run in order and are registered in the context, so a later CTE can read an earlier
  // one. Definitions that are not SELECTs are skipped. On a failure, CTEs that already ran stay
  // registered.
  for (const sql::CTEDef& cte : with.CTEs) {
    const auto* select = dynamic_cast<const sql::SelectStatement*>(cte.Statement.get());
    if (select == nullptr) continue;
    Result<std::shared_ptr<storage::SimpleTable>> table = ExecuteSelect(*select);
    if (!table) return Propagate(table.error(), "execute CTE " + cte.Name);
    ctx_->RegisterCTE(cte.Name, std::move(*table));
  }
  return OkStatus();
}

Status Executor::executeUnion(storage::SimpleTable& left, const sql::UnionClause& union_clause) {
  const auto* select = dynamic_cast<const sql::SelectStatement*>(union_clause.Statement.get());
  if (select == nullptr) return InvalidArgumentError("unsupported union statement type");
  Result<std::shared_ptr<storage::SimpleTable>> right = ExecuteSelect(*select);
  if (!right) return Propagate(right.error(), "execute UNION right side");
  for (storage::Row& row : (*right)->Rows) left.Rows.push_back(std::move(row));
  // Deduplication covers the combined rows and keeps the first occurrence. For example, left {1,1}
  // with right {1,2} gives {1,2}, while ALL keeps all four rows.
  if (union_clause.Type.find("ALL") == std::string::npos) {
    std::unordered_set<Row, RowHash, RowEqual> seen;
    std::vector<Row> kept;
    for (Row& row : left.Rows) {
      if (seen.insert(row).second) kept.push_back(std::move(row));
    }
    left.Rows = std::move(kept);
  }
  left.RowCount = static_cast<std::int64_t>(left.Rows.size());
  return OkStatus();
}

Result<std::shared_ptr<storage::SimpleTable>> Executor::ExecuteSelect(const sql::SelectStatement& stmt) {
  if (stmt.With) BV_TRY(executeCTE(*stmt.With));
  if (stmt.From == nullptr) return InvalidArgumentError("FROM clause is required");

  ContextTables tables(*ctx_);
  // The copy is rewritten below, so the caller's statement keeps its subqueries, WITH and UNION,
  // which are handled here rather than by RunSelect.
  sql::SelectStatement query = stmt;
  query.With.reset();
  query.Union.reset();
  // FROM and JOIN subqueries run first; the query then reads their results by name.
  auto runSubquery = [&](std::shared_ptr<sql::TableRef>& ref) -> Status {
    if (ref == nullptr || ref->Subquery == nullptr) return OkStatus();
    const auto* select = dynamic_cast<const sql::SelectStatement*>(ref->Subquery.get());
    if (select == nullptr) return InvalidArgumentError("invalid subquery type");
    Result<std::shared_ptr<storage::SimpleTable>> result = ExecuteSelect(*select);
    if (!result) return Propagate(result.error(), "execute subquery");
    // The new reference keeps the alias, so qualified names such as s.n still resolve against the
    // hidden table.
    if (!ref->Alias.empty()) (*result)->Schema->Name = ref->Alias;
    ref = std::make_shared<sql::TableRef>(tables.AddLocal(std::move(*result)), ref->Alias);
    return OkStatus();
  };
  BV_TRY(runSubquery(query.From));
  for (sql::JoinClause& join : query.Joins) BV_TRY(runSubquery(join.Table));

  QueryContext context{&tables, functions_};
  BV_ASSIGN_OR_RETURN(ResultSet result, RunSelect(query, context));

  auto schema = std::make_shared<storage::TableSchema>(stmt.From->Alias.empty() ? stmt.From->Name : stmt.From->Alias);
  for (std::size_t i = 0; i < result.columns.size(); ++i) {
    auto column = std::make_shared<storage::ColumnDef>();
    column->Name = result.columns[i];
    column->DataType = dataTypeOf(result.rows, i);
    // Every column is marked nullable, since its type is only sampled from the values.
    column->Nullable = true;
    schema->Columns.push_back(std::move(column));
  }
  auto table = std::make_shared<storage::SimpleTable>(std::move(schema));
  table->Rows = std::move(result.rows);
  table->RowCount = static_cast<std::int64_t>(table->Rows.size());
  // The union runs after the table is built, so the result keeps the left side's schema.
  if (stmt.Union) BV_TRY(executeUnion(*table, *stmt.Union));
  return table;
}

}  // namespace brevault::engine::exec
