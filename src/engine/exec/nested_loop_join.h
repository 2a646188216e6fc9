#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/exec/typed_value.h"

namespace brevault::engine::join {

struct Row {
  std::vector<Value> Values;
};
using RowPtr = std::shared_ptr<Row>;

RowPtr NewRow(std::vector<Value> values);
// A new row: the left values, then the right values.
RowPtr CombineRows(const Row& left, const Row& right);
// A new row: the left values, then `right_width` nulls.
RowPtr CombineRowsWithNulls(const Row& left, std::size_t right_width);
// A new row: `left_width` nulls, then the right values.
RowPtr CombineNullsWithRow(std::size_t left_width, const Row& right);

enum class JoinType : std::uint8_t {
  JoinInner,  // combined rows of the matching pairs
  JoinLeft,   // as inner, then every unmatched left row padded on the right
  JoinRight,  // as inner, then every unmatched right row padded on the left
  JoinFull,   // as inner, then unmatched left rows padded, then unmatched right rows padded
  JoinSemi,   // each left row that has a match, once
  JoinAnti,   // each left row that has no match
  JoinCross,  // as inner
};

// The join kind named by a join clause's text: "INNER" or empty, "LEFT", "RIGHT", "FULL",
// "CROSS"; any other text is an inner join.
JoinType ConvertJoinType(std::string_view text);

// Pairs match when, for every position, the left expression (over the left context) and the
// right expression (over the right context) compare true with `Operator`.
struct JoinCondition {
  std::vector<std::shared_ptr<Expression>> LeftExprs;
  std::vector<std::shared_ptr<Expression>> RightExprs;
  std::string Operator;
};

struct JoinResult {
  std::vector<RowPtr> Rows;
  std::size_t RowCount() const { return Rows.size(); }
  void AddRow(RowPtr row) { Rows.push_back(std::move(row)); }
};

inline JoinResult NewJoinResult() { return JoinResult{}; }

// Pairs every left row with every right row, in left-major order, and keeps the pairs that
// match (every pair when there is no condition); outer kinds then pad the unmatched rows.
//
// Besides the JoinCondition, a pair may have to pass a row predicate, called with the
// positions of the two rows: it is how the executor checks an ON condition, which needs
// both rows at once. Padding uses the input widths when they are set, else the width of
// the other side's first row (0 when it has none).
class NestedLoopJoin {
 public:
  using RowPredicate = std::function<Result<bool>(std::size_t left, std::size_t right)>;

  NestedLoopJoin(JoinType type, std::shared_ptr<JoinCondition> condition)
      : join_type_(type), condition_(std::move(condition)) {}

  void SetRowPredicate(RowPredicate predicate) { predicate_ = std::move(predicate); }
  void SetInputWidths(std::size_t left, std::size_t right) { widths_ = {left, right}; }

  // Fails with "left and right expression count mismatch" for a condition with lists of
  // different lengths, "unsupported operator: %s", or an expression's or the predicate's
  // error; nothing is returned then.
  [[nodiscard]] Result<JoinResult> Execute(const std::vector<RowPtr>& left_rows, const std::vector<RowPtr>& right_rows,
                                           Context& left_ctx, Context& right_ctx) const;

 private:
  [[nodiscard]] Result<bool> evaluateCondition(const Row& left, const Row& right, Context& left_ctx,
                                               Context& right_ctx) const;

  JoinType join_type_;
  std::shared_ptr<JoinCondition> condition_;
  RowPredicate predicate_;
  std::optional<std::pair<std::size_t, std::size_t>> widths_;
};

inline std::unique_ptr<NestedLoopJoin> NewNestedLoopJoin(JoinType type, std::shared_ptr<JoinCondition> condition) {
  return std::make_unique<NestedLoopJoin>(type, std::move(condition));
}

}  // namespace brevault::engine::join
