// JOIN: a hash join when ON has equality conditions between the two sides, else the
// nested-loop join.

#include <unordered_map>

#include "engine/exec/nested_loop_join.h"
#include "engine/exec/operators.h"
#include "engine/exec/value_hash.h"
#include "engine/plan/expr_tools.h"

namespace brevault::engine::exec {
namespace {

// Whether every column `expr` reads is in `side` and none could be in `other`; an
// expression that reads no column belongs to neither side.
bool readsOnly(const sql::Node* expr, const RowSchema& side, const RowSchema& other) {
  std::vector<const sql::ColumnRef*> refs = plan::ColumnRefsOf(expr);
  if (refs.empty()) return false;
  for (const sql::ColumnRef* ref : refs) {
    bool in_side = false;
    for (const ColumnSlot& slot : side) in_side = in_side || SlotMatches(slot, ref->Table, ref->Name);
    for (const ColumnSlot& slot : other) {
      if (SlotMatches(slot, ref->Table, ref->Name)) return false;
    }
    if (!in_side) return false;
  }
  return true;
}

class JoinSource final : public RowSource, private RowSink {
 public:
  JoinSource(SourcePtr left, SourcePtr right, join::JoinType type)
      : left_(std::move(left)), right_(std::move(right)), type_(type) {
    schema_ = left_->Schema();
    schema_.insert(schema_.end(), right_->Schema().begin(), right_->Schema().end());
  }

  Status Bind(const sql::NodePtr& condition, FunctionCaller* functions) {
    const RowSchema& left = left_->Schema();
    const RowSchema& right = right_->Schema();
    std::vector<sql::NodePtr> residual;
    for (const sql::NodePtr& conjunct : plan::SplitConjuncts(condition)) {
      if (conjunct->Type() == sql::NodeType::NodeBinaryExpr) {
        const auto& expr = static_cast<const sql::BinaryExpr&>(*conjunct);
        if (expr.Operator == "=") {
          const sql::NodePtr* left_key = nullptr;
          const sql::NodePtr* right_key = nullptr;
          if (readsOnly(expr.Left.get(), left, right) && readsOnly(expr.Right.get(), right, left)) {
            left_key = &expr.Left;
            right_key = &expr.Right;
          } else if (readsOnly(expr.Right.get(), left, right) && readsOnly(expr.Left.get(), right, left)) {
            left_key = &expr.Right;
            right_key = &expr.Left;
          }
          if (left_key != nullptr) {
            BV_ASSIGN_OR_RETURN(BoundExpr l, BoundExpr::Bind(*left_key, left, functions));
            BV_ASSIGN_OR_RETURN(BoundExpr r, BoundExpr::Bind(*right_key, right, functions));
            left_keys_.push_back(std::move(l));
            right_keys_.push_back(std::move(r));
            continue;
          }
        }
      }
      residual.push_back(conjunct);
    }
    BV_ASSIGN_OR_RETURN(residual_, BindAll(residual, schema_, functions));
    return OkStatus();
  }

  Status Run(RowSink& sink) override {
    CollectSink right_rows;
    BV_TRY(right_->Run(right_rows));
    right_rows_ = std::move(right_rows.rows);
    right_matched_.assign(right_rows_.size(), false);
    BatchWriter out(sink);
    out_ = &out;
    if (left_keys_.empty()) {
      BV_TRY(runNestedLoop(out));
    } else {
      for (std::size_t i = 0; i < right_rows_.size(); ++i) {
        Row key;
        key.reserve(right_keys_.size());
        for (const BoundExpr& expr : right_keys_) key.push_back(expr.Eval(right_rows_[i]));
        table_[std::move(key)].push_back(i);
      }
      BV_TRY(left_->Run(*this));
      if (out.Stopped()) return OkStatus();
      if (type_ == join::JoinType::JoinRight || type_ == join::JoinType::JoinFull) {
        for (std::size_t i = 0; i < right_rows_.size(); ++i) {
          if (right_matched_[i]) continue;
          Row row(left_->Schema().size());
          row.insert(row.end(), right_rows_[i].begin(), right_rows_[i].end());
          BV_ASSIGN_OR_RETURN(bool more, out.Add(std::move(row)));
          if (!more) return OkStatus();
        }
      }
    }
    BV_TRY(out.Flush());
    return OkStatus();
  }

 private:
  bool passesResidual(const Row& row) const {
    for (const BoundExpr& predicate : residual_) {
      if (!predicate.Test(row)) return false;
    }
    return true;
  }

  static Row combine(const Row& left, const Row& right) {
    Row row;
    row.reserve(left.size() + right.size());
    row.insert(row.end(), left.begin(), left.end());
    row.insert(row.end(), right.begin(), right.end());
    return row;
  }

  // Probes with one batch of left rows.
  Result<bool> Push(RowBatch& rows) override {
    const bool pad_left = type_ == join::JoinType::JoinLeft || type_ == join::JoinType::JoinFull;
    for (Row& left : rows) {
      scratch_.clear();
      for (const BoundExpr& expr : left_keys_) scratch_.push_back(expr.Eval(left));
      bool matched = false;
      auto it = table_.find(scratch_);
      if (it != table_.end()) {
        for (std::size_t r : it->second) {
          Row row = combine(left, right_rows_[r]);
          if (!passesResidual(row)) continue;
          matched = true;
          right_matched_[r] = true;
          BV_ASSIGN_OR_RETURN(bool more, out_->Add(std::move(row)));
          if (!more) return false;
        }
      }
      if (!matched && pad_left) {
        left.resize(schema_.size());
        BV_ASSIGN_OR_RETURN(bool more, out_->Add(std::move(left)));
        if (!more) return false;
      }
    }
    return true;
  }

  // No equality to hash on: every pair is tested by the nested-loop join.
  Status runNestedLoop(BatchWriter& out) {
    CollectSink left_rows;
    BV_TRY(left_->Run(left_rows));
    auto typed = [](const RowBatch& rows) {
      std::vector<join::RowPtr> out_rows;
      out_rows.reserve(rows.size());
      for (const Row& row : rows) {
        std::vector<join::Value> values;
        values.reserve(row.size());
        for (const Value& cell : row) values.push_back(join::ValueFromInterface(cell));
        out_rows.push_back(join::NewRow(std::move(values)));
      }
      return out_rows;
    };
    join::NestedLoopJoin nested(type_, nullptr);
    nested.SetInputWidths(left_->Schema().size(), right_->Schema().size());
    Row pair;
    if (!residual_.empty()) {
      nested.SetRowPredicate([&](std::size_t l, std::size_t r) -> Result<bool> {
        // The ON condition reads the original cells, so that nothing is lost to conversion.
        pair = combine(left_rows.rows[l], right_rows_[r]);
        return passesResidual(pair);
      });
    }
    join::Context left_ctx, right_ctx;
    BV_ASSIGN_OR_RETURN(join::JoinResult joined,
                        nested.Execute(typed(left_rows.rows), typed(right_rows_), left_ctx, right_ctx));
    for (const join::RowPtr& joined_row : joined.Rows) {
      Row row;
      row.reserve(joined_row->Values.size());
      for (const join::Value& value : joined_row->Values) row.push_back(value.ToInterface());
      BV_ASSIGN_OR_RETURN(bool more, out.Add(std::move(row)));
      if (!more) return OkStatus();
    }
    return OkStatus();
  }

  SourcePtr left_;
  SourcePtr right_;
  join::JoinType type_;
  std::vector<BoundExpr> left_keys_;
  std::vector<BoundExpr> right_keys_;
  std::vector<BoundExpr> residual_;
  RowBatch right_rows_;
  std::vector<bool> right_matched_;
  std::unordered_map<Row, std::vector<std::size_t>, RowHash, RowEqual> table_;
  Row scratch_;
  BatchWriter* out_ = nullptr;
};

}  // namespace

Result<SourcePtr> MakeJoin(SourcePtr left, SourcePtr right, const plan::JoinPlan& join, FunctionCaller* functions) {
  auto source = std::make_unique<JoinSource>(std::move(left), std::move(right), join::ConvertJoinType(join.Kind));
  BV_TRY(source->Bind(join.Condition, functions));
  return source;
}

}  // namespace brevault::engine::exec
