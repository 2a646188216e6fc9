// Window functions within a query, and UNION.

#include <unordered_set>

#include "engine/exec/operators.h"
#include "engine/exec/value_hash.h"
#include "engine/exec/window_evaluator.h"
#include "engine/plan/expr_tools.h"

namespace brevault::engine::exec {
namespace {

class WindowSource final : public RowSource {
 public:
  WindowSource(SourcePtr input, const plan::WindowPlan& plan) : input_(std::move(input)) {
    schema_ = input_->Schema();
    auto table_schema = std::make_shared<storage::TableSchema>();
    for (const ColumnSlot& slot : schema_) {
      auto column = std::make_shared<storage::ColumnDef>();
      column->Name = slot.name;
      column->Nullable = true;
      table_schema->Columns.push_back(std::move(column));
    }
    std::vector<std::shared_ptr<window::WindowFunction>> functions;
    for (std::size_t i = 0; i < plan.Functions.size(); ++i) {
      functions.push_back(std::make_shared<window::WindowFunction>(window::ConvertASTWindowFunction(*plan.Functions[i])));
      schema_.push_back({"", plan::HiddenColumnName("w", i)});
    }
    evaluator_ = window::NewWindowEvaluator(std::move(table_schema), std::move(functions));
  }

  Status Run(RowSink& sink) override {
    CollectSink rows;
    BV_TRY(input_->Run(rows));
    auto table = std::make_shared<storage::SimpleTable>();
    table->Rows = std::move(rows.rows);
    table->RowCount = static_cast<std::int64_t>(table->Rows.size());
    BV_ASSIGN_OR_RETURN(std::shared_ptr<storage::SimpleTable> result, evaluator_->EvaluateWindowFunctions(table));
    BatchWriter out(sink);
    for (storage::Row& row : result->Rows) {
      BV_ASSIGN_OR_RETURN(bool more, out.Add(std::move(row)));
      if (!more) return OkStatus();
    }
    BV_TRY(out.Flush());
    return OkStatus();
  }

 private:
  SourcePtr input_;
  std::unique_ptr<window::WindowEvaluator> evaluator_;
};

class UnionSource final : public RowSource, private RowSink {
 public:
  UnionSource(SourcePtr left, SourcePtr right, bool all) : left_(std::move(left)), right_(std::move(right)), all_(all) {
    schema_ = left_->Schema();
  }

  Status Run(RowSink& sink) override {
    sink_ = &sink;
    BV_TRY(left_->Run(*this));
    if (stopped_) return OkStatus();
    return right_->Run(*this);
  }

 private:
  Result<bool> Push(RowBatch& rows) override {
    if (!all_) {
      std::size_t kept = 0;
      for (Row& row : rows) {
        if (!seen_.insert(row).second) continue;
        if (&rows[kept] != &row) rows[kept] = std::move(row);
        ++kept;
      }
      rows.resize(kept);
    }
    if (rows.empty()) return true;
    BV_ASSIGN_OR_RETURN(bool more, sink_->Push(rows));
    stopped_ = !more;
    return more;
  }

  SourcePtr left_;
  SourcePtr right_;
  bool all_;
  bool stopped_ = false;
  std::unordered_set<Row, RowHash, RowEqual> seen_;
  RowSink* sink_ = nullptr;
};

}  // namespace

Result<SourcePtr> MakeWindow(SourcePtr input, const plan::WindowPlan& window) {
  return std::make_unique<WindowSource>(std::move(input), window);
}

Result<SourcePtr> MakeUnion(SourcePtr left, SourcePtr right, bool all) {
  if (left->Schema().size() != right->Schema().size()) {
    return InvalidArgumentError("UNION sides have different numbers of columns: " +
                                std::to_string(left->Schema().size()) + " and " +
                                std::to_string(right->Schema().size()));
  }
  return std::make_unique<UnionSource>(std::move(left), std::move(right), all);
}

}  // namespace brevault::engine::exec
