// WHERE and HAVING conditions that stay above the scan.

#include "engine/exec/operators.h"

namespace brevault::engine::exec {
namespace {

class FilterSource final : public RowSource, private RowSink {
 public:
  explicit FilterSource(SourcePtr input) : input_(std::move(input)) { schema_ = input_->Schema(); }

  Status Bind(sql::NodePtr condition, FunctionCaller* functions) {
    BV_ASSIGN_OR_RETURN(condition_, BoundExpr::Bind(std::move(condition), schema_, functions));
    return OkStatus();
  }

  // sink_ has to be set before the input runs, because every batch the input pushes is forwarded
  // to it.
  Status Run(RowSink& sink) override {
    sink_ = &sink;
    return input_->Run(*this);
  }

 private:
  // Compacts the batch in place and keeps its order: a passing row moves down to slot `kept`, and
  // the self-move is skipped while no earlier row has failed. A batch with no passing row is
  // dropped and reading goes on (true), so the sink never gets an empty batch.
  Result<bool> Push(RowBatch& rows) override {
    std::size_t kept = 0;
    for (Row& row : rows) {
      if (condition_.Test(row)) {
        if (&rows[kept] != &row) rows[kept] = std::move(row);
        ++kept;
      }
    }
    rows.resize(kept);
    if (rows.empty()) return true;
    return sink_->Push(rows);
  }

  SourcePtr input_;
  BoundExpr condition_;
  RowSink* sink_ = nullptr;
};

}  // namespace

Result<SourcePtr> MakeFilter(SourcePtr input, sql::NodePtr condition, FunctionCaller* functions) {
  auto source = std::make_unique<FilterSource>(std::move(input));
  BV_TRY(source->Bind(std::move(condition), functions));
  return source;
}

}  // namespace brevault::engine::exec
