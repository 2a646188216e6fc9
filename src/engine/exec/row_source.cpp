/*
 * Binds expressions to a row schema and evaluates them, keeps a per-thread stack of
 * enclosing-query rows for correlated subqueries, and provides the collecting and batching sinks.
 * Bind resolves each column reference against the schema first and falls back to the innermost
 * OuterRowScope, marking every scope on that chain as used; SchemaRow resolves the same way when a
 * row is evaluated. The base RowSource column-batch and fetch methods fail with an internal error,
 * so only sources that override them may be asked. CollectSink charges memory and checks the
 * statement before taking rows, and BatchWriter checks the statement before each batch.
 */
#include "engine/exec/row_source.h"

#include "common/statement_control.h"
#include "engine/expr/compare.h"
#include "engine/plan/expr_tools.h"

namespace brevault::engine::exec {

namespace {

// Thread-local, so each thread nests its own scopes; the constructor pushes and the destructor
// pops, so scopes must end in the reverse order of their creation.
thread_local OuterRowScope* current_outer_scope = nullptr;

}  // namespace

OuterRowScope::OuterRowScope(const RowAccessor* row) : row_(row), previous_(current_outer_scope) {
  current_outer_scope = this;
}

OuterRowScope::~OuterRowScope() { current_outer_scope = previous_; }

const RowAccessor* OuterRowScope::Current() {
  return current_outer_scope != nullptr ? current_outer_scope->row_ : nullptr;
}

const Value* SchemaRow::Find(std::string_view table, std::string_view name) const {
  // A row shorter than its schema matches only the columns it holds; a name that is not found
  // there goes on to the outer row.
  std::size_t n = std::min(schema_.size(), row_.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (SlotMatches(schema_[i], table, name)) return &row_[i];
  }
  return outer_ != nullptr ? outer_->Find(table, name) : nullptr;
}

BoundExpr BoundExpr::AtColumn(int position, const RowSchema& schema) {
  BoundExpr bound;
  bound.column_ = position;
  bound.schema_ = &schema;
  return bound;
}

Result<BoundExpr> BoundExpr::Bind(sql::NodePtr expr, const RowSchema& schema, FunctionCaller* functions) {
  BoundExpr bound;
  for (const sql::ColumnRef* ref : plan::ColumnRefsOf(expr.get())) {
    int matches = 0;
    int position = -1;
    for (std::size_t i = 0; i < schema.size(); ++i) {
      // Example: for the schema (t.id, u.id), an unqualified id matches twice and is ambiguous,
      // while t.id matches only position 0.
      if (SlotMatches(schema[i], ref->Table, ref->Name)) {
        if (matches++ == 0) position = static_cast<int>(i);
      }
    }
    if (matches > 1) return InvalidArgumentError("ambiguous column name: " + ref->String());
    if (matches == 0) {
      OuterRowScope* outer = current_outer_scope;
      // Only whether the outer row holds the name is checked here; the value is read from the
      // scope current at evaluation time.
      if (outer == nullptr || outer->row_ == nullptr || outer->row_->Find(ref->Table, ref->Name) == nullptr) {
        return InvalidArgumentError("column not found: " + ref->String());
      }
      // A query nested deeper reads the row through the ones between: all depend on it.
      for (OuterRowScope* scope = outer; scope != nullptr; scope = scope->previous_) scope->used_ = true;
      continue;
    }
    // The position is kept only when the whole expression is that one reference, so id + 1 still
    // goes through the evaluator.
    if (ref == expr.get()) bound.column_ = position;
  }
  if (functions != nullptr) {
    // Subqueries are planned against a row of nulls of this schema: their mistakes fail the
    // statement now, not only once a row calls for them.
    Status checked = OkStatus();
    // nulls is declared before outer, so it is destroyed after the SchemaRow that refers to it;
    // the null row is built at most once per Bind.
    std::optional<Row> nulls;
    std::optional<SchemaRow> outer;
    plan::VisitExpr(expr.get(), [&](const sql::Node& n) {
      const sql::SelectStatement* select = nullptr;
      if (n.Type() == sql::NodeType::NodeSubquery) {
        select = static_cast<const sql::SubqueryExpr&>(n).Select.get();
      } else if (n.Type() == sql::NodeType::NodeInExpr) {
        select = dynamic_cast<const sql::SelectStatement*>(static_cast<const sql::InExpr&>(n).Select.get());
      }
      if (select != nullptr && checked) {
        if (!outer) outer.emplace(schema, nulls.emplace(schema.size()));
        checked = functions->CheckSubquery(*select, &*outer);
      }
      // Returning false stops the visit after the first failed subquery check.
      return static_cast<bool>(checked);
    });
    BV_TRY(checked);
  }
  bound.expr_ = std::move(expr);
  bound.schema_ = &schema;
  bound.functions_ = functions;
  return bound;
}

Value BoundExpr::Eval(const Row& row) const {
  // A position past the end of the row yields an empty Value instead of reading out of bounds.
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

Status RowSource::RunColumns(const ColumnBatchSink&, std::span<const std::size_t>, const BatchSkipFn&) {
  return InternalError("this row source has no column batches");
}

Status RowSource::RunColumnsParallel(std::span<const ColumnBatchSink>, std::span<const std::size_t>) {
  return InternalError("this row source has no column batches");
}

Result<std::uint64_t> RowSource::CountColumnRows(std::size_t) {
  return InternalError("this row source has no column batches");
}

Result<Row> RowSource::FetchRow(std::uint64_t) { return InternalError("this row source cannot fetch rows"); }

std::int64_t RowBytes(const Row& row) {
  // Counts capacity rather than size, so reserved but unused cells and text are charged too.
  std::int64_t bytes = static_cast<std::int64_t>(sizeof(Row) + row.capacity() * sizeof(Value));
  for (const Value& value : row) {
    if (value.IsText()) bytes += static_cast<std::int64_t>(value.AsText().capacity());
  }
  return bytes;
}

Result<bool> CollectSink::Push(RowBatch& batch) {
  std::int64_t bytes = 0;
  for (const Row& row : batch) bytes += RowBytes(row);
  // The batch is charged and the statement checked before any row moves, so a refused batch is
  // never added to rows.
  BV_TRY(ChargeStatementMemory(bytes));
  BV_TRY(CheckStatement());
  if (rows.empty()) {
    // The first batch is moved whole, which saves moving each row one by one.
    rows = std::move(batch);
  } else {
    rows.insert(rows.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  }
  return true;
}

Result<bool> BatchWriter::Add(Row row) {
  // Once the sink has refused rows, later rows are dropped and false is returned again.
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
  // Cleared after the push, since the sink may have moved the rows out; clear keeps the reserved
  // capacity for the next batch.
  batch_.clear();
  stopped_ = !more;
  return more;
}

}  // namespace brevault::engine::exec
