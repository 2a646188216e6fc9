// The select list, with DISTINCT.

#include <unordered_set>

#include "engine/exec/operators.h"
#include "engine/exec/value_hash.h"
#include "engine/plan/expr_tools.h"

namespace brevault::engine::exec {
namespace {

// Runs its input into itself as the sink, turns each input batch into rows of the select list and
// forwards them to the caller's sink. Bind must succeed before Run, because it fills schema_ and
// outputs_.
class ProjectSource final : public RowSource, private RowSink {
 public:
  ProjectSource(SourcePtr input, bool distinct) : input_(std::move(input)), distinct_(distinct) {}

  // Example: with the input (t.id, t.name, u.id), `t.*` yields outputs for columns 0 and 1 only,
  // and each is named after its input column. Any other item is bound against the input schema and
  // gets an empty name when Names is shorter than Items.
  Status Bind(const plan::ProjectPlan& project, FunctionCaller* functions) {
    const RowSchema& in = input_->Schema();
    for (std::size_t i = 0; i < project.Items.size(); ++i) {
      const sql::NodePtr& item = project.Items[i];
      if (project.ExpandStars && item != nullptr && item->Type() == sql::NodeType::NodeStarExpr) {
        const std::string& table = static_cast<const sql::StarExpr&>(*item).Table;
        for (std::size_t c = 0; c < in.size(); ++c) {
          if (plan::IsHiddenColumnName(in[c].name)) continue;
          if (!table.empty() && in[c].qualifier != table) continue;
          schema_.push_back({"", in[c].name});
          outputs_.push_back(Output{static_cast<int>(c), {}});
        }
        continue;
      }
      BV_ASSIGN_OR_RETURN(BoundExpr bound, BoundExpr::Bind(item, in, functions));
      schema_.push_back({"", i < project.Names.size() ? project.Names[i] : ""});
      int column = bound.Column();
      outputs_.push_back(Output{column, std::move(bound)});
    }
    // Plain columns, each taken once, can be moved out of the input rows; all of them in
    // their order is the input row itself.
    std::vector<bool> taken(in.size(), false);
    // Example: over three input columns, outputs 0, 1, 2 keep both flags. Outputs 1, 0 keep
    // movable_ only. Outputs 0, 0 clear both, because the second copy would read a value already
    // moved out. With DISTINCT neither flag is set, so values are copied.
    movable_ = !distinct_;
    identity_ = !distinct_ && outputs_.size() == in.size();
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
      const int column = outputs_[i].column;
      if (column < 0 || taken[static_cast<std::size_t>(column)]) {
        movable_ = identity_ = false;
        break;
      }
      taken[static_cast<std::size_t>(column)] = true;
      identity_ = identity_ && column == static_cast<int>(i);
    }
    return OkStatus();
  }

  Status Run(RowSink& sink) override {
    sink_ = &sink;
    return input_->Run(*this);
  }

 private:
  struct Output {
    int column;  // >= 0: copies that input column
    BoundExpr expr;
  };

  Result<bool> Push(RowBatch& rows) override {
    if (rows.empty()) return true;
    // The batch passes on untouched only if every row has exactly the output width; any other
    // width falls through to the copying path.
    if (identity_) {
      bool exact = true;
      for (const Row& row : rows) exact = exact && row.size() == outputs_.size();
      if (exact) return sink_->Push(rows);
    }
    RowBatch out;
    out.reserve(rows.size());
    for (Row& row : rows) {
      Row result;
      result.reserve(outputs_.size());
      for (const Output& output : outputs_) {
        if (output.column >= 0) {
          // A column past the end of a short row comes out as an empty Value.
          if (static_cast<std::size_t>(output.column) >= row.size()) {
            result.emplace_back();
          } else if (movable_) {
            result.push_back(std::move(row[output.column]));
          } else {
            result.push_back(row[output.column]);
          }
        } else {
          result.push_back(output.expr.Eval(row));
        }
      }
      // seen_ lasts for the whole run, so duplicates across batches are dropped as well.
      if (distinct_ && !seen_.insert(result).second) continue;
      out.push_back(std::move(result));
    }
    // A batch of nothing but duplicates forwards nothing, and returning true keeps the input
    // running.
    if (out.empty()) return true;
    return sink_->Push(out);
  }

  SourcePtr input_;
  bool distinct_;
  bool movable_ = false;   // every output a different plain column: values are moved
  bool identity_ = false;  // the outputs are the input columns in order: rows pass as they are
  std::vector<Output> outputs_;
  std::unordered_set<Row, RowHash, RowEqual> seen_;
  RowSink* sink_ = nullptr;
};

// Drops the first offset rows and passes at most limit rows after them; its schema is the input's.
class LimitSource final : public RowSource, private RowSink {
 public:
  LimitSource(SourcePtr input, std::int64_t limit, std::int64_t offset)
      : input_(std::move(input)), remaining_(limit), skip_(std::max<std::int64_t>(offset, 0)) {
    schema_ = input_->Schema();
  }

  Status Run(RowSink& sink) override {
    // LIMIT 0 never runs its input at all.
    if (remaining_ == 0) return OkStatus();
    sink_ = &sink;
    return input_->Run(*this);
  }

 private:
  Result<bool> Push(RowBatch& rows) override {
    std::size_t begin = 0;
    // Example: with skip_ 5, a batch of 4 gives begin 4 and leaves skip_ 1, so nothing is pushed.
    // The next batch of 4, with remaining_ 2, gives begin 1 and end 3, pushes 2 rows and returns
    // false.
    if (skip_ > 0) {
      begin = static_cast<std::size_t>(std::min<std::int64_t>(skip_, static_cast<std::int64_t>(rows.size())));
      skip_ -= static_cast<std::int64_t>(begin);
    }
    std::size_t end = rows.size();
    if (remaining_ >= 0) end = begin + static_cast<std::size_t>(std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(end - begin)));
    if (begin > 0) rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(begin));
    rows.resize(end - begin);
    if (remaining_ >= 0) remaining_ -= static_cast<std::int64_t>(rows.size());
    if (!rows.empty()) {
      BV_ASSIGN_OR_RETURN(bool more, sink_->Push(rows));
      if (!more) return false;
    }
    // Returns false once the limit is used up, which stops the input. A negative remaining_ never
    // reaches 0, so an unlimited source runs to the end.
    return remaining_ != 0;
  }

  SourcePtr input_;
  std::int64_t remaining_;  // negative: no limit
  std::int64_t skip_;
  RowSink* sink_ = nullptr;
};

}  // namespace

// If Bind fails, its error is returned and the source is destroyed here.
Result<SourcePtr> MakeProject(SourcePtr input, const plan::ProjectPlan& project, FunctionCaller* functions) {
  auto source = std::make_unique<ProjectSource>(std::move(input), project.Distinct);
  BV_TRY(source->Bind(project, functions));
  return source;
}

SourcePtr MakeLimit(SourcePtr input, std::int64_t limit, std::int64_t offset) {
  return std::make_unique<LimitSource>(std::move(input), limit, offset);
}

}  // namespace brevault::engine::exec
