/*
 * Implements the nested-loop join and the helpers that build its output rows. Execute tests every
 * left/right pair, first against the JoinCondition and then, for pairs that pass, against the
 * optional row predicate. Two flag vectors record which rows matched, and a second pass uses them
 * to pad unmatched rows for outer kinds or to pick left rows for semi and anti. ConvertJoinType
 * maps clause text to a kind and never yields semi or anti.
 */
#include "engine/exec/nested_loop_join.h"

namespace brevault::engine::join {

RowPtr NewRow(std::vector<Value> values) { return std::make_shared<Row>(Row{std::move(values)}); }

RowPtr CombineRows(const Row& left, const Row& right) {
  auto row = std::make_shared<Row>();
  row->Values.reserve(left.Values.size() + right.Values.size());
  // Left values come first, so left columns keep their positions and right columns start at the
  // left width: left {1,2} with right {x} gives {1,2,x}.
  row->Values = left.Values;
  row->Values.insert(row->Values.end(), right.Values.begin(), right.Values.end());
  return row;
}

RowPtr CombineRowsWithNulls(const Row& left, std::size_t right_width) {
  auto row = std::make_shared<Row>(left);
  // For example, a left row of 2 values with right_width 3 becomes 5 values, the last 3 null.
  row->Values.resize(left.Values.size() + right_width, NullValue());
  return row;
}

RowPtr CombineNullsWithRow(std::size_t left_width, const Row& right) {
  auto row = std::make_shared<Row>();
  row->Values.resize(left_width, NullValue());
  row->Values.insert(row->Values.end(), right.Values.begin(), right.Values.end());
  return row;
}

// The comparison is exact and case-sensitive, so "left" or "INNER" both fall through to an inner
// join.
JoinType ConvertJoinType(std::string_view text) {
  using enum JoinType;
  if (text == "LEFT") return JoinLeft;
  if (text == "RIGHT") return JoinRight;
  if (text == "FULL") return JoinFull;
  if (text == "CROSS") return JoinCross;
  return JoinInner;
}

Result<bool> NestedLoopJoin::evaluateCondition(const Row& left, const Row& right, Context& left_ctx,
                                               Context& right_ctx) const {
  // With no condition every pair matches, so inner and cross kinds produce the full cross product.
  if (condition_ == nullptr) return true;
  // This check runs per pair, so with an empty side it is never reached and no error is reported.
  if (condition_->LeftExprs.size() != condition_->RightExprs.size()) {
    return InvalidArgumentError("left and right expression count mismatch");
  }
  // Positions are ANDed, and the loop stops at the first false one, so later expressions are not
  // evaluated and cannot fail.
  for (std::size_t i = 0; i < condition_->LeftExprs.size(); ++i) {
    BV_ASSIGN_OR_RETURN(Value a, condition_->LeftExprs[i]->Evaluate(left_ctx));
    BV_ASSIGN_OR_RETURN(Value b, condition_->RightExprs[i]->Evaluate(right_ctx));
    BV_ASSIGN_OR_RETURN(bool holds, CompareValues(a, b, condition_->Operator));
    if (!holds) return false;
  }
  return true;
}

Result<JoinResult> NestedLoopJoin::Execute(const std::vector<RowPtr>& left_rows, const std::vector<RowPtr>& right_rows,
                                           Context& left_ctx, Context& right_ctx) const {
  using enum JoinType;
  JoinResult result = NewJoinResult();
  std::vector<bool> left_matched(left_rows.size(), false);
  std::vector<bool> right_matched(right_rows.size(), false);
  // Semi and anti only record matches and never build combined rows.
  const bool combines = join_type_ != JoinSemi && join_type_ != JoinAnti;
  for (std::size_t l = 0; l < left_rows.size(); ++l) {
    for (std::size_t r = 0; r < right_rows.size(); ++r) {
      BV_ASSIGN_OR_RETURN(bool holds, evaluateCondition(*left_rows[l], *right_rows[r], left_ctx, right_ctx));
      // The predicate runs only for pairs whose condition holds, and it receives row positions
      // rather than rows.
      if (holds && predicate_) {
        BV_ASSIGN_OR_RETURN(holds, predicate_(l, r));
      }
      if (!holds) continue;
      left_matched[l] = true;
      right_matched[r] = true;
      // A left row matching three right rows yields three combined rows, in left-major order.
      if (combines) result.AddRow(CombineRows(*left_rows[l], *right_rows[r]));
    }
  }
  // Without SetInputWidths and with an empty right side, right_width is 0, so unmatched left rows
  // get no null padding at all.
  std::size_t left_width = widths_ ? widths_->first : (left_rows.empty() ? 0 : left_rows.front()->Values.size());
  std::size_t right_width = widths_ ? widths_->second : (right_rows.empty() ? 0 : right_rows.front()->Values.size());
  if (join_type_ == JoinLeft || join_type_ == JoinFull) {
    for (std::size_t l = 0; l < left_rows.size(); ++l) {
      if (!left_matched[l]) result.AddRow(CombineRowsWithNulls(*left_rows[l], right_width));
    }
  }
  // For FULL, this pass runs after the left one, so unmatched right rows come after unmatched left
  // rows.
  if (join_type_ == JoinRight || join_type_ == JoinFull) {
    for (std::size_t r = 0; r < right_rows.size(); ++r) {
      if (!right_matched[r]) result.AddRow(CombineNullsWithRow(left_width, *right_rows[r]));
    }
  }
  if (join_type_ == JoinSemi || join_type_ == JoinAnti) {
    for (std::size_t l = 0; l < left_rows.size(); ++l) {
      // Semi emits the matched rows and anti the unmatched ones, each left row at most once; the
      // original RowPtr is shared rather than rebuilt.
      if (left_matched[l] == (join_type_ == JoinSemi)) result.AddRow(left_rows[l]);
    }
  }
  return result;
}

}  // namespace brevault::engine::join
