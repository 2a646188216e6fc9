/*
 * Binds a window function call to a row schema, then fills in its column over a gathered set of
 * rows. Bind resolves the name against the ranking, offset and value functions of kWindowNames,
 * falling back to an aggregate kind, checks argument counts and constant arguments, and binds the
 * partition keys, order keys and frame bounds. Compute groups rows into partitions by hashing
 * their partition keys, stably sorts each partition, derives each row's peer group, and writes one
 * value per row at the given column, using frameOf for the frame-based functions.
 */
#include "engine/exec/window_evaluator.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "common/ascii.h"
#include "engine/exec/value_hash.h"
#include "engine/expr/evaluator.h"
#include "engine/plan/expr_tools.h"

namespace brevault::engine::exec {
namespace {

// Argument counts a function accepts, inclusive at both ends.
struct WindowName {
  std::string_view name;
  WindowFunctionType type;
  std::size_t min_arguments;
  std::size_t max_arguments;
};

constexpr WindowName kWindowNames[] = {
    {"ROW_NUMBER", WindowFunctionType::WindowFuncRowNumber, 0, 0},
    {"RANK", WindowFunctionType::WindowFuncRank, 0, 0},
    {"DENSE_RANK", WindowFunctionType::WindowFuncDenseRank, 0, 0},
    {"NTILE", WindowFunctionType::WindowFuncNtile, 1, 1},
    {"LEAD", WindowFunctionType::WindowFuncLead, 1, 3},
    {"LAG", WindowFunctionType::WindowFuncLag, 1, 3},
    {"FIRST_VALUE", WindowFunctionType::WindowFuncFirstValue, 1, 1},
    {"LAST_VALUE", WindowFunctionType::WindowFuncLastValue, 1, 1},
};

// The value of a constant argument; nullopt when it reads a row.
std::optional<Value> constantValue(const sql::NodePtr& node) {
  if (node == nullptr || !plan::IsConstantExpr(node.get())) return std::nullopt;
  return EvaluateExpr(node.get(), EvalContext{});
}

bool isStar(const sql::NodePtr& node) { return node != nullptr && node->Type() == sql::NodeType::NodeStarExpr; }

}  // namespace

Result<WindowComputation> WindowComputation::Bind(const sql::WindowFunction& node, const RowSchema& schema,
                                                  FunctionCaller* functions) {
  WindowComputation fn;
  const std::size_t count = node.Arguments.size();
  bool known = false;
  // Names compare without regard to ASCII case, so row_number and ROW_NUMBER both match.
  for (const WindowName& name : kWindowNames) {
    if (!EqualsIgnoringAsciiCase(node.FunctionName, name.name)) continue;
    known = true;
    fn.type_ = name.type;
    // For LEAD with four arguments the message reads "window function LEAD takes 1 to 3 arguments,
    // got 4"; when both bounds are equal the " to" part is left out.
    if (count < name.min_arguments || count > name.max_arguments) {
      return InvalidArgumentError("window function " + std::string(name.name) + " takes " +
                                  std::to_string(name.min_arguments) +
                                  (name.max_arguments > name.min_arguments
                                       ? " to " + std::to_string(name.max_arguments)
                                       : std::string()) +
                                  " arguments, got " + std::to_string(count));
    }
  }
  if (!known) {
    // A call with no arguments or a lone * counts rows, and AggregateKindOf is asked with that
    // flag; only names it recognizes pass, and with at most one argument.
    fn.counts_rows_ = count == 0 || (count == 1 && isStar(node.Arguments.front()));
    std::optional<AggregateKind> kind = AggregateKindOf(node.FunctionName, fn.counts_rows_);
    if (!kind) return InvalidArgumentError("unknown window function: " + node.FunctionName);
    if (count > 1) return InvalidArgumentError("window function " + node.FunctionName + " takes one argument");
    fn.type_ = WindowFunctionType::WindowFuncAggregate;
    fn.aggregate_ = *kind;
  }
  for (const sql::NodePtr& argument : node.Arguments) {
    // A * argument is not bound, so arguments_ holds only real expressions and COUNT(*) has none.
    if (isStar(argument)) continue;
    BV_ASSIGN_OR_RETURN(BoundExpr bound, BoundExpr::Bind(argument, schema, functions));
    fn.arguments_.push_back(std::move(bound));
  }
  if (fn.type_ == WindowFunctionType::WindowFuncNtile) {
    // The bucket count must fold to a positive integer at bind time; an expression reading a
    // column, a float or 0 is rejected.
    std::optional<Value> buckets = constantValue(node.Arguments.front());
    if (!buckets || !buckets->IsInt() || buckets->AsInt() <= 0) {
      return InvalidArgumentError("NTILE takes a constant positive integer");
    }
    fn.buckets_ = buckets->AsInt();
  }
  if (fn.type_ == WindowFunctionType::WindowFuncLag || fn.type_ == WindowFunctionType::WindowFuncLead) {
    // Without a second argument offset_ keeps its default of 1; a third argument, the default
    // value, is bound with the others and evaluated per row in Compute.
    if (count > 1) {
      std::optional<Value> offset = constantValue(node.Arguments[1]);
      if (!offset || !offset->IsInt() || offset->AsInt() < 0) {
        return InvalidArgumentError(node.FunctionName + " takes a constant non-negative offset");
      }
      fn.offset_ = offset->AsInt();
    }
  }
  // With no OVER window the defaults stay: one partition, no ordering, and RANGE from UNBOUNDED
  // PRECEDING to CURRENT ROW, which covers the whole partition because every row is then a peer.
  if (node.Over.Window) {
    const sql::WindowDefinition& definition = *node.Over.Window;
    BV_ASSIGN_OR_RETURN(fn.partition_, BindAll(definition.PartitionBy, schema, functions));
    for (const sql::OrderByItem& item : definition.OrderBy) {
      BV_ASSIGN_OR_RETURN(BoundExpr key, BoundExpr::Bind(item.Expr, schema, functions));
      fn.order_.push_back(std::move(key));
      fn.descending_.push_back(item.Order == "DESC");
    }
    if (definition.Frame) {
      const sql::WindowFrame& frame = *definition.Frame;
      // Any frame type but "ROWS" is taken as RANGE, whose CURRENT ROW bound reaches the row's
      // peers.
      fn.rows_frame_ = frame.FrameType == "ROWS";
      auto bound = [&](const std::string& text, const sql::NodePtr& offset_node, Bound& out,
                       std::int64_t& offset) -> Status {
        if (text == "UNBOUNDED PRECEDING") {
          out = Bound::BoundUnboundedPreceding;
        } else if (text == "UNBOUNDED FOLLOWING") {
          out = Bound::BoundUnboundedFollowing;
        } else if (text == "CURRENT ROW") {
          out = Bound::BoundCurrentRow;
        } else {
          // Numeric offsets count rows, so they are allowed only in ROWS frames.
          if (!fn.rows_frame_) return InvalidArgumentError("RANGE frames take only UNBOUNDED and CURRENT ROW bounds");
          // Any other bound text is an offset bound: "PRECEDING", or otherwise FOLLOWING.
          out = text == "PRECEDING" ? Bound::BoundPreceding : Bound::BoundFollowing;
          std::optional<Value> value = constantValue(offset_node);
          if (!value || !value->IsInt() || value->AsInt() < 0) {
            return InvalidArgumentError("frame offsets must be constant non-negative integers");
          }
          offset = value->AsInt();
        }
        return OkStatus();
      };
      BV_TRY(bound(frame.StartBound, frame.StartOffset, fn.start_, fn.start_offset_));
      // A frame given only a start ends at CURRENT ROW, so ROWS 2 PRECEDING means ROWS BETWEEN 2
      // PRECEDING AND CURRENT ROW.
      if (frame.EndBound.empty()) {
        fn.end_ = Bound::BoundCurrentRow;
      } else {
        BV_TRY(bound(frame.EndBound, frame.EndOffset, fn.end_, fn.end_offset_));
      }
      // Only these two reversed forms are refused; other reversed frames are accepted and come out
      // empty in frameOf.
      if (fn.start_ == Bound::BoundUnboundedFollowing || fn.end_ == Bound::BoundUnboundedPreceding) {
        return InvalidArgumentError("invalid window frame: " + frame.String());
      }
    }
  }
  return fn;
}

std::pair<std::size_t, std::size_t> WindowComputation::frameOf(std::size_t i, std::size_t n,
                                                               const std::vector<std::size_t>& peer_begin,
                                                               const std::vector<std::size_t>& peer_end) const {
  // Offsets may point before the first row or past the last, so each computed position is clamped
  // into [0, n].
  auto clamp = [n](std::int64_t at) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(at, 0, static_cast<std::int64_t>(n)));
  };
  const auto row = static_cast<std::int64_t>(i);
  std::size_t begin = 0;
  switch (start_) {
    case Bound::BoundUnboundedPreceding: begin = 0; break;
    // With 2 PRECEDING at i = 1, row - 2 = -1 clamps to 0.
    case Bound::BoundPreceding: begin = clamp(row - start_offset_); break;
    case Bound::BoundCurrentRow: begin = rows_frame_ ? i : peer_begin[i]; break;
    case Bound::BoundFollowing: begin = clamp(row + start_offset_); break;
    case Bound::BoundUnboundedFollowing: begin = n; break;
  }
  std::size_t end = n;
  switch (end_) {
    case Bound::BoundUnboundedPreceding: end = 0; break;
    // The end is exclusive, hence the + 1: 1 FOLLOWING at i = 3 gives end 5, so row 4 is the
    // frame's last row.
    case Bound::BoundPreceding: end = clamp(row - end_offset_ + 1); break;
    case Bound::BoundCurrentRow: end = rows_frame_ ? i + 1 : peer_end[i]; break;
    case Bound::BoundFollowing: end = clamp(row + end_offset_ + 1); break;
    case Bound::BoundUnboundedFollowing: end = n; break;
  }
  // A start after the end, as in ROWS BETWEEN 1 FOLLOWING AND 1 PRECEDING, collapses to the empty
  // range [begin, begin).
  return {begin, std::max(begin, end)};
}

void WindowComputation::Compute(std::vector<Row>& rows, std::size_t position) const {
  using enum WindowFunctionType;
  // Partitions, in the order of their first rows; rows in input order within each.
  std::vector<std::vector<Row*>> partitions;
  // Without PARTITION BY every row falls in one partition.
  if (partition_.empty()) {
    partitions.emplace_back();
    for (Row& row : rows) partitions.front().push_back(&row);
  } else {
    // Keying by RowHash and RowEqual makes keys that "=" calls equal, such as 1 and 1.0 or two
    // nulls, share one partition; the row pointers stay valid because rows is not resized during
    // Compute.
    std::unordered_map<Row, std::size_t, RowHash, RowEqual> index;
    for (Row& row : rows) {
      Row key;
      key.reserve(partition_.size());
      for (const BoundExpr& expr : partition_) key.push_back(expr.Eval(row));
      // A new key takes the next partition number, which keeps partitions in the order their first
      // rows appeared.
      auto [it, inserted] = index.emplace(std::move(key), partitions.size());
      if (inserted) partitions.emplace_back();
      partitions[it->second].push_back(&row);
    }
  }

  std::vector<Row> keys;  // per row of the partition, its ORDER BY values
  std::vector<std::size_t> peer_begin, peer_end;
  for (std::vector<Row*>& partition : partitions) {
    const std::size_t n = partition.size();
    // Sort the rows with their keys, stably.
    std::vector<std::size_t> order(n);
    // order holds positions into partition and keys; sorting it leaves partition itself in input
    // order.
    std::iota(order.begin(), order.end(), std::size_t{0});
    keys.assign(n, Row());
    for (std::size_t i = 0; i < n; ++i) {
      // Keys are evaluated once per row here rather than inside every comparison.
      for (const BoundExpr& expr : order_) keys[i].push_back(expr.Eval(*partition[i]));
    }
    auto compare = [this, &keys](std::size_t a, std::size_t b) {
      for (std::size_t k = 0; k < order_.size(); ++k) {
        int c = CompareForSort(keys[a][k], keys[b][k]);
        // Negating the result for a DESC key also moves nulls to the end for that key.
        if (c != 0) return descending_[k] ? -c : c;
      }
      return 0;
    };
    if (!order_.empty()) {
      // A stable sort keeps input order among rows equal in every key, which fixes ROW_NUMBER's
      // order among ties.
      std::stable_sort(order.begin(), order.end(), [&compare](std::size_t a, std::size_t b) { return compare(a, b) < 0; });
    }
    std::vector<Row*> sorted(n);
    for (std::size_t i = 0; i < n; ++i) sorted[i] = partition[order[i]];
    // Peer groups: rows equal in every ORDER BY key (all rows without ORDER BY).
    peer_begin.assign(n, 0);
    peer_end.assign(n, n);
    for (std::size_t i = 1; i < n; ++i) {
      // peer_begin and peer_end are indexed by sorted position. For sorted keys 5, 5, 7,
      // peer_begin is 0, 0, 2 and peer_end is 2, 2, 3. Without ORDER BY compare always returns 0,
      // so every row spans [0, n).
      peer_begin[i] = compare(order[i - 1], order[i]) == 0 ? peer_begin[i - 1] : i;
    }
    // Walking backward lets each row take its successor's peer_end when the two tie.
    for (std::size_t i = n; i-- > 1;) {
      peer_end[i - 1] = compare(order[i - 1], order[i]) == 0 ? peer_end[i] : i;
    }
    auto argument = [this](const Row* row, std::size_t k = 0) {
      // A missing argument yields a default-constructed Value, which is what LAG or LEAD without a
      // default gives for out-of-range targets.
      return k < arguments_.size() ? arguments_[k].Eval(*row) : Value();
    };
    auto set = [position](Row* row, Value value) { (*row)[position] = std::move(value); };

    switch (type_) {
      case WindowFuncRowNumber:
        for (std::size_t i = 0; i < n; ++i) set(sorted[i], Value::Int(static_cast<std::int64_t>(i + 1)));
        break;
      case WindowFuncRank:
        // RANK is one plus the position where the row's peer group starts: keys 5, 5, 7 rank 1, 1,
        // 3.
        for (std::size_t i = 0; i < n; ++i) set(sorted[i], Value::Int(static_cast<std::int64_t>(peer_begin[i] + 1)));
        break;
      case WindowFuncDenseRank: {
        std::int64_t rank = 0;
        for (std::size_t i = 0; i < n; ++i) {
          // DENSE_RANK advances only at the first row of each peer group: keys 5, 5, 7 give 1, 1,
          // 2.
          if (peer_begin[i] == i) ++rank;
          set(sorted[i], Value::Int(rank));
        }
        break;
      }
      case WindowFuncNtile: {
        auto k = static_cast<std::size_t>(buckets_);
        // The first n % k buckets take one extra row: n = 7, k = 3 gives sizes 3, 2, 2. When k >
        // n, q is 0 and buckets 1 to n take one row each.
        std::size_t q = n / k, r = n % k, i = 0;
        for (std::size_t bucket = 1; bucket <= k && i < n; ++bucket) {
          std::size_t size = q + (bucket <= r ? 1 : 0);
          for (std::size_t j = 0; j < size && i < n; ++j, ++i) set(sorted[i], Value::Int(static_cast<std::int64_t>(bucket)));
        }
        break;
      }
      case WindowFuncLead:
      case WindowFuncLag:
        for (std::size_t i = 0; i < n; ++i) {
          // LAG looks offset_ rows back and LEAD offset_ rows forward in sorted order; an offset
          // of 0 reads the row itself.
          std::int64_t target = static_cast<std::int64_t>(i) + (type_ == WindowFuncLead ? offset_ : -offset_);
          // Out of range, the default argument is evaluated against the current row, not the
          // target.
          if (target >= 0 && target < static_cast<std::int64_t>(n)) {
            set(sorted[i], argument(sorted[static_cast<std::size_t>(target)]));
          } else {
            set(sorted[i], argument(sorted[i], 2));
          }
        }
        break;
      case WindowFuncFirstValue:
      case WindowFuncLastValue:
        for (std::size_t i = 0; i < n; ++i) {
          auto [begin, end] = frameOf(i, n, peer_begin, peer_end);
          // An empty frame gives a default-constructed Value.
          if (begin == end) {
            set(sorted[i], Value());
          } else {
            set(sorted[i], argument(sorted[type_ == WindowFuncFirstValue ? begin : end - 1]));
          }
        }
        break;
      case WindowFuncAggregate: {
        std::vector<Value> values(n);
        if (!counts_rows_) {
          // Each argument is evaluated once per row so overlapping frames reuse it; COUNT(*) needs
          // no values.
          for (std::size_t i = 0; i < n; ++i) values[i] = argument(sorted[i]);
        }
        auto add = [&](Accumulator& accumulator, std::size_t i) {
          if (counts_rows_) {
            accumulator.AddRows(1);
          } else {
            accumulator.Add(values[i]);
          }
        };
        // From the first row on, each frame ends at or after the one before: accumulate.
        const bool running = start_ == Bound::BoundUnboundedPreceding;
        Accumulator running_total(aggregate_, false);
        std::size_t added = 0;
        std::vector<Value> results(n);
        for (std::size_t i = 0; i < n; ++i) {
          auto [begin, end] = frameOf(i, n, peer_begin, peer_end);
          if (running) {
            // With the start fixed at 0 and ends never decreasing, added only moves forward, so
            // the partition is added at most once in all, and Finish is taken once each row's
            // frame is complete.
            for (; added < end; ++added) add(running_total, added);
            results[i] = running_total.Finish();
          } else {
            // Any other frame is accumulated afresh for every row, costing the frame's length per
            // row.
            Accumulator frame(aggregate_, false);
            for (std::size_t j = begin; j < end; ++j) add(frame, j);
            results[i] = frame.Finish();
          }
        }
        // Results are written only after every frame has been computed.
        for (std::size_t i = 0; i < n; ++i) set(sorted[i], std::move(results[i]));
        break;
      }
    }
  }
}

}  // namespace brevault::engine::exec
