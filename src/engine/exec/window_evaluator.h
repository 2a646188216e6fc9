#pragma once

// Window functions over gathered rows. For each function the rows are split into
// partitions (rows whose PARTITION BY values are equal as "=" sees them), each partition is
// ordered by the ORDER BY keys (as ORDER BY orders: nulls first ascending, stably), and one
// value per row is written into the function's result column.
//
//   SELECT name, SUM(pay) OVER (PARTITION BY dept ORDER BY pay ROWS BETWEEN 1 PRECEDING AND
//   CURRENT ROW) FROM staff
//
// Functions: ROW_NUMBER(), RANK(), DENSE_RANK() (peers: rows equal in every ORDER BY key),
// NTILE(n), LAG/LEAD(x[, offset[, default]]), FIRST_VALUE(x), LAST_VALUE(x), and the
// aggregates COUNT(*), COUNT/SUM/AVG/MIN/MAX(x) with the rules of GROUP BY (accumulator.h).
// Aggregates, FIRST_VALUE and LAST_VALUE take the rows of the frame: ROWS BETWEEN bounds
// counted in rows, RANGE BETWEEN bounds of UNBOUNDED or CURRENT ROW (which takes the
// current row's peers too). Without a frame: RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT
// ROW under an ORDER BY, else the whole partition.

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "engine/exec/accumulator.h"
#include "engine/exec/row_source.h"
#include "sql/ast/select.h"

namespace brevault::engine::exec {

enum class WindowFunctionType : std::uint8_t {
  WindowFuncRowNumber,
  WindowFuncRank,
  WindowFuncDenseRank,
  WindowFuncNtile,
  WindowFuncLead,
  WindowFuncLag,
  WindowFuncFirstValue,
  WindowFuncLastValue,
  WindowFuncAggregate,
};

// One window function bound to the rows of one schema.
class WindowComputation {
 public:
  // Fails with "unknown window function: %s", "%s expects %d arguments" (wrong argument
  // counts), "frame offsets must be constant non-negative integers", "RANGE frames take
  // only UNBOUNDED and CURRENT ROW bounds", and the binding errors of BoundExpr.
  [[nodiscard]] static Result<WindowComputation> Bind(const sql::WindowFunction& node, const RowSchema& schema,
                                                      FunctionCaller* functions);

  // Writes the function's value for each row of `rows` into column `position` (which each
  // row must have).
  void Compute(std::vector<Row>& rows, std::size_t position) const;

 private:
  enum class Bound : std::uint8_t { BoundUnboundedPreceding, BoundPreceding, BoundCurrentRow, BoundFollowing,
                                    BoundUnboundedFollowing };

  // The frame of the row at `i` of a partition of `n` ordered rows, as [begin, end).
  std::pair<std::size_t, std::size_t> frameOf(std::size_t i, std::size_t n, const std::vector<std::size_t>& peer_begin,
                                              const std::vector<std::size_t>& peer_end) const;

  WindowFunctionType type_ = WindowFunctionType::WindowFuncRowNumber;
  std::vector<BoundExpr> arguments_;
  std::vector<BoundExpr> partition_;
  std::vector<BoundExpr> order_;
  std::vector<bool> descending_;
  bool counts_rows_ = false;  // COUNT(*)
  AggregateKind aggregate_ = AggregateKind::AggregateCountRows;  // for WindowFuncAggregate
  std::int64_t offset_ = 1;     // LAG / LEAD
  Value default_;               // LAG / LEAD
  std::int64_t buckets_ = 0;    // NTILE
  bool rows_frame_ = false;
  Bound start_ = Bound::BoundUnboundedPreceding;
  Bound end_ = Bound::BoundCurrentRow;
  std::int64_t start_offset_ = 0;
  std::int64_t end_offset_ = 0;
};

}  // namespace brevault::engine::exec
