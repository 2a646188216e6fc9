// Window functions within a query, and UNION.

#include <unordered_set>

#include "engine/exec/operators.h"
#include "engine/exec/value_hash.h"
#include "common/statement_control.h"
#include "engine/exec/window_evaluator.h"
#include "engine/plan/expr_tools.h"

namespace brevault::engine::exec {
namespace {

class WindowSource final : public RowSource {
 public:
  // The output schema starts as the input's; Bind appends one column per function.
  explicit WindowSource(SourcePtr input) : input_(std::move(input)) { schema_ = input_->Schema(); }

  Status Bind(const plan::WindowPlan& plan, FunctionCaller* functions) {
    for (std::size_t i = 0; i < plan.Functions.size(); ++i) {
      // Every function binds against the input schema alone, so one window function's argument
      // cannot read another's result.
      BV_ASSIGN_OR_RETURN(WindowComputation fn, WindowComputation::Bind(*plan.Functions[i], input_->Schema(), functions));
      functions_.push_back(std::move(fn));
      // Result columns get hidden names from HiddenColumnName with prefix "w" and the function's
      // index.
      schema_.push_back({"", plan::HiddenColumnName("w", i)});
    }
    return OkStatus();
  }

  Status Run(RowSink& sink) override {
    CollectSink rows;
    // Window functions need whole partitions, so the entire input is gathered before any row is
    // emitted.
    BV_TRY(input_->Run(rows));
    const std::size_t width = input_->Schema().size();
    // Each row is widened so that column width + i exists for function i, as Compute requires.
    for (Row& row : rows.rows) row.resize(width + functions_.size());
    for (std::size_t i = 0; i < functions_.size(); ++i) {
      functions_[i].Compute(rows.rows, width + i);
      // CheckStatement runs between functions, so a failing status stops the work after the
      // current function.
      BV_TRY(CheckStatement());
    }
    BatchWriter out(sink);
    for (Row& row : rows.rows) {
      BV_ASSIGN_OR_RETURN(bool more, out.Add(std::move(row)));
      // A sink that wants no more rows ends the run at once, without Flush.
      if (!more) return OkStatus();
    }
    BV_TRY(out.Flush());
    return OkStatus();
  }

 private:
  SourcePtr input_;
  std::vector<WindowComputation> functions_;
};

// UNION ALL streams both sides; UNION passes each distinct row once; INTERSECT and EXCEPT
// gather the right side first, then stream the left side's distinct rows that are (not) in
// it.
class UnionSource final : public RowSource, private RowSink {
 public:
  UnionSource(SourcePtr left, SourcePtr right, std::string kind)
      : left_(std::move(left)), right_(std::move(right)), kind_(std::move(kind)) {
    schema_ = left_->Schema();
  }

  Status Run(RowSink& sink) override {
    sink_ = &sink;
    // INTERSECT and EXCEPT need the whole right side as a set before any left row can be judged.
    if (kind_ == "INTERSECT" || kind_ == "EXCEPT") {
      CollectSink right;
      BV_TRY(right_->Run(right));
      for (Row& row : right.rows) right_rows_.insert(std::move(row));
      return left_->Run(*this);
    }
    BV_TRY(left_->Run(*this));
    // Once the sink has refused rows during the left side, the right side is not run.
    if (stopped_) return OkStatus();
    return right_->Run(*this);
  }

 private:
  // Both inputs push into this object; it filters each batch in place and forwards what survives.
  Result<bool> Push(RowBatch& rows) override {
    if (kind_ != "UNION ALL") {
      const bool intersect = kind_ == "INTERSECT", except = kind_ == "EXCEPT";
      std::size_t kept = 0;
      for (Row& row : rows) {
        if (intersect && !right_rows_.contains(row)) continue;
        if (except && right_rows_.contains(row)) continue;
        // seen_ spans both sides and the whole run, so UNION drops a right row equal to any
        // earlier left row, and INTERSECT and EXCEPT emit each left row once.
        if (!seen_.insert(row).second) continue;
        // Survivors are compacted toward the front of the batch; a row already in place is not
        // moved onto itself.
        if (&rows[kept] != &row) rows[kept] = std::move(row);
        ++kept;
      }
      rows.resize(kept);
    }
    // A batch emptied by filtering is not forwarded, and the input is told to continue.
    if (rows.empty()) return true;
    BV_ASSIGN_OR_RETURN(bool more, sink_->Push(rows));
    stopped_ = !more;
    return more;
  }

  SourcePtr left_;
  SourcePtr right_;
  std::string kind_;
  bool stopped_ = false;
  std::unordered_set<Row, RowHash, RowEqual> seen_;
  std::unordered_set<Row, RowHash, RowEqual> right_rows_;
  RowSink* sink_ = nullptr;
};

}  // namespace

Result<SourcePtr> MakeWindow(SourcePtr input, const plan::WindowPlan& window, FunctionCaller* functions) {
  auto source = std::make_unique<WindowSource>(std::move(input));
  BV_TRY(source->Bind(window, functions));
  return source;
}

Result<SourcePtr> MakeUnion(SourcePtr left, SourcePtr right, const std::string& kind) {
  // Only column counts are checked; the output takes the left side's schema.
  if (left->Schema().size() != right->Schema().size()) {
    return InvalidArgumentError("each UNION query must have the same number of columns");
  }
  return std::make_unique<UnionSource>(std::move(left), std::move(right), kind);
}

}  // namespace brevault::engine::exec
