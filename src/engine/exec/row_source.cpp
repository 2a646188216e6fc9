#include "engine/exec/row_source.h"

#include "common/statement_control.h"
#include "engine/expr/compare.h"
#include "engine/plan/expr_tools.h"

namespace brevault::engine::exec {

const Value* SchemaRow::Find(std::string_view table, std::string_view name) const {
  std::size_t n = std::min(schema_.size(), row_.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (SlotMatches(schema_[i], table, name)) return &row_[i];
  }
  return nullptr;
}

Result<BoundExpr> BoundExpr::Bind(sql::NodePtr expr, const RowSchema& schema, FunctionCaller* functions) {
  BoundExpr bound;
  for (const sql::ColumnRef* ref : plan::ColumnRefsOf(expr.get())) {
    int matches = 0;
    int position = -1;
    for (std::size_t i = 0; i < schema.size(); ++i) {
      if (SlotMatches(schema[i], ref->Table, ref->Name)) {
        if (matches++ == 0) position = static_cast<int>(i);
      }
    }
    if (matches > 1) return InvalidArgumentError("ambiguous column name: " + ref->String());
    if (matches == 0) return InvalidArgumentError("column not found: " + ref->String());
    if (ref == expr.get()) bound.column_ = position;
  }
  bound.expr_ = std::move(expr);
  bound.schema_ = &schema;
  bound.functions_ = functions;
  return bound;
}

Value BoundExpr::Eval(const Row& row) const {
  if (column_ >= 0) return static_cast<std::size_t>(column_) < row.size() ? row[column_] : Value();
  SchemaRow accessor(*schema_, row);
  return EvaluateExpr(expr_.get(), EvalContext{&accessor, functions_});
}

bool BoundExpr::Test(const Row& row) const {
  if (column_ >= 0) return static_cast<std::size_t>(column_) < row.size() && IsTrue(row[column_]);
  SchemaRow accessor(*schema_, row);
  return EvaluateWhere(expr_.get(), EvalContext{&accessor, functions_});
}

Result<std::vector<BoundExpr>> BindAll(const std::vector<sql::NodePtr>& exprs, const RowSchema& schema,
                                       FunctionCaller* functions) {
  std::vector<BoundExpr> bound;
  bound.reserve(exprs.size());
  for (const sql::NodePtr& expr : exprs) {
    BV_ASSIGN_OR_RETURN(BoundExpr one, BoundExpr::Bind(expr, schema, functions));
    bound.push_back(std::move(one));
  }
  return bound;
}

Status RowSource::RunColumns(const ColumnBatchSink&, std::span<const std::size_t>) {
  return InternalError("this row source has no column batches");
}

Result<Row> RowSource::FetchRow(std::uint64_t) { return InternalError("this row source cannot fetch rows"); }

std::int64_t RowBytes(const Row& row) {
  std::int64_t bytes = static_cast<std::int64_t>(sizeof(Row) + row.capacity() * sizeof(Value));
  for (const Value& value : row) {
    if (value.IsText()) bytes += static_cast<std::int64_t>(value.AsText().capacity());
  }
  return bytes;
}

Result<bool> CollectSink::Push(RowBatch& batch) {
  std::int64_t bytes = 0;
  for (const Row& row : batch) bytes += RowBytes(row);
  BV_TRY(ChargeStatementMemory(bytes));
  BV_TRY(CheckStatement());
  if (rows.empty()) {
    rows = std::move(batch);
  } else {
    rows.insert(rows.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  }
  return true;
}

Result<bool> BatchWriter::Add(Row row) {
  if (stopped_) return false;
  batch_.push_back(std::move(row));
  if (batch_.size() >= kBatchRows) return Flush();
  return true;
}

Result<bool> BatchWriter::Flush() {
  if (stopped_) return false;
  if (batch_.empty()) return true;
  BV_TRY(CheckStatement());
  BV_ASSIGN_OR_RETURN(bool more, sink_.Push(batch_));
  batch_.clear();
  stopped_ = !more;
  return more;
}

}  // namespace brevault::engine::exec
