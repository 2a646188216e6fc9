#pragma once

// The executor's unit of work. A plan runs as a tree of RowSources: running a source pushes
// its rows, in batches, into a RowSink; an operator is a source that runs its input into a
// sink of its own and pushes what it makes of the rows to its caller's sink. Streaming
// operators (scan, filter, project, limit, hash-join probing) pass batches on as they come;
// sort, aggregate, window and the build side of a join gather their input first.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/value.h"
#include "engine/expr/evaluator.h"
#include "sql/ast/node.h"
#include "engine/exec/table_source.h"
#include "storage/disk/column_file.h"

namespace brevault::engine::exec {

using Row = std::vector<Value>;
using RowBatch = std::vector<Row>;

// Rows per batch from a scan.
inline constexpr std::size_t kBatchRows = 4096;

// One column of an operator's output: the table (or alias) it belongs to, empty when none,
// and its name.
struct ColumnSlot {
  std::string qualifier;
  std::string name;
};
using RowSchema = std::vector<ColumnSlot>;

// Whether a reference written `table`.`name` (`table` empty when unqualified) means `slot`.
inline bool SlotMatches(const ColumnSlot& slot, std::string_view table, std::string_view name) {
  return slot.name == name && (table.empty() || slot.qualifier == table);
}

class RowSink {
 public:
  virtual ~RowSink() = default;
  // Takes the rows (the sink may move them out). Returns false when it wants no more rows;
  // the source then stops without error.
  [[nodiscard]] virtual Result<bool> Push(RowBatch& rows) = 0;
};

// One batch of column values straight from the column files, before any row is built:
// `columns` holds the source's columns in Schema() order (more may follow them), `selected`
// the positions in the batch of the rows that belong to the output, ascending.
struct ColumnBatch {
  std::span<const storage::ColumnVector> columns;
  std::span<const std::uint32_t> selected;
  std::uint64_t first_row = 0;  // the table's number for the batch's row 0
};
// Takes one batch; returns false to stop the source.
using ColumnBatchSink = std::function<Result<bool>(const ColumnBatch& batch)>;

class RowSource {
 public:
  virtual ~RowSource() = default;
  // The columns of every row pushed. Stays at the same address for the source's life.
  const RowSchema& Schema() const { return schema_; }
  // Pushes every row into `sink`, until it has none left or the sink wants no more. One run
  // per source.
  [[nodiscard]] virtual Status Run(RowSink& sink) = 0;

  // Whether the source can hand over its rows as column batches (RunColumns): a scan of
  // column files whose conditions are all tested on the column values. Operators that read
  // only plain columns use it to skip building rows they would take apart again.
  virtual bool HasColumnBatches() const { return false; }
  // Like Run, in column batches. One run per source, either this or Run. With `needed`
  // (positions in Schema()), only those columns are read; the others come empty. With
  // `skip`, the rows it passes over are not read: its ZoneFn takes positions in Schema().
  // REQUIRES: HasColumnBatches().
  [[nodiscard]] virtual Status RunColumns(const ColumnBatchSink& sink, std::span<const std::size_t> needed = {},
                                          const BatchSkipFn& skip = nullptr);
  // RunColumns on as many threads as `sinks` (ColumnarScanFn): each sink is called from one
  // thread only and sees its batches in row order, but which batches a sink gets is known
  // only as they come. A table too small for several threads goes through sinks[0] alone.
  // REQUIRES: HasColumnBatches().
  [[nodiscard]] virtual Status RunColumnsParallel(std::span<const ColumnBatchSink> sinks,
                                                  std::span<const std::size_t> needed = {});
  // How many rows RunColumns would hand over, counted on the column batches on up to
  // `workers` threads (kRowsPerCountWorker rows each at least) without handing any over.
  // REQUIRES: HasColumnBatches().
  [[nodiscard]] virtual Result<std::uint64_t> CountColumnRows(std::size_t workers);
  // Whether FetchRow works: the source reads a table that can be read by row number.
  virtual bool CanFetchRows() const { return false; }
  // The row numbered `row` in the table (ColumnBatch::first_row counts the same way), in
  // Schema() order. REQUIRES: CanFetchRows().
  [[nodiscard]] virtual Result<Row> FetchRow(std::uint64_t row);

 protected:
  RowSchema schema_;
};

using SourcePtr = std::unique_ptr<RowSource>;

// The row of the enclosing query while a subquery runs for it (null outside subqueries), so
// that the subquery's column references that its own tables do not hold read that row: a
// correlated subquery. The previous row is restored when the scope ends; scopes nest.
class OuterRowScope {
 public:
  explicit OuterRowScope(const RowAccessor* row);
  OuterRowScope(const OuterRowScope&) = delete;
  OuterRowScope& operator=(const OuterRowScope&) = delete;
  ~OuterRowScope();

  // The row of the innermost scope, or null.
  static const RowAccessor* Current();
  // Whether an expression bound while this scope was the innermost read its row.
  bool Used() const { return used_; }

 private:
  friend class BoundExpr;
  const RowAccessor* row_;
  OuterRowScope* previous_;
  bool used_ = false;
};

// A row seen by the evaluator: column references resolve through `schema`, then through the
// enclosing query's row when there is one (OuterRowScope at the time the row is made).
class SchemaRow final : public RowAccessor {
 public:
  SchemaRow(const RowSchema& schema, const Row& row)
      : schema_(schema), row_(row), outer_(OuterRowScope::Current()) {}
  const Value* Find(std::string_view table, std::string_view name) const override;

 private:
  const RowSchema& schema_;
  const Row& row_;
  const RowAccessor* outer_;
};

// An expression ready to evaluate against rows of one schema. A bare column reference is
// read by position; anything else goes through the evaluator.
class BoundExpr {
 public:
  BoundExpr() = default;

  // Fails with "ambiguous column name: %s" when a reference matches several columns, and
  // with "column not found: %s" (as written, e.g. c.nme) when it matches none, nor a column
  // of the enclosing query's row (OuterRowScope). `schema` must outlive the result.
  [[nodiscard]] static Result<BoundExpr> Bind(sql::NodePtr expr, const RowSchema& schema,
                                              FunctionCaller* functions);
  // The column at `position` of rows of `schema`.
  static BoundExpr AtColumn(int position, const RowSchema& schema);

  Value Eval(const Row& row) const;
  // Whether the condition holds for `row`: the truth of its value.
  bool Test(const Row& row) const;
  // The position the expression reads, when it is a bare column reference; else -1.
  int Column() const { return column_; }
  const sql::NodePtr& Expr() const { return expr_; }

 private:
  sql::NodePtr expr_;
  const RowSchema* schema_ = nullptr;
  FunctionCaller* functions_ = nullptr;
  int column_ = -1;
};

[[nodiscard]] Result<std::vector<BoundExpr>> BindAll(const std::vector<sql::NodePtr>& exprs,
                                                     const RowSchema& schema, FunctionCaller* functions);

// About what a row holds in memory, for the statement's memory budget
// (StatementControl::Charge): its cells and the text they own.
std::int64_t RowBytes(const Row& row);

// Collects every row pushed into it, counting them against the statement's memory budget.
class CollectSink final : public RowSink {
 public:
  Result<bool> Push(RowBatch& rows) override;
  RowBatch rows;
};

// Passes rows on to `sink` in batches of kBatchRows: Add() queues one row and forwards a full
// batch; Flush() forwards the rest. Once the sink wants no more, Add() returns false. Each
// batch first asks whether the statement may go on (CheckStatement).
class BatchWriter {
 public:
  explicit BatchWriter(RowSink& sink) : sink_(sink) { batch_.reserve(kBatchRows); }
  [[nodiscard]] Result<bool> Add(Row row);
  [[nodiscard]] Result<bool> Flush();
  bool Stopped() const { return stopped_; }

 private:
  RowSink& sink_;
  RowBatch batch_;
  bool stopped_ = false;
};

}  // namespace brevault::engine::exec
