// JOIN: a hash join when ON has equality conditions between the two sides, else the
// nested-loop join. An index join is a hash join whose right rows are only those a key's
// index gives for the left rows' key values.

#include <unordered_map>
#include <unordered_set>

#include "common/statement_control.h"
#include "engine/exec/operators.h"
#include "engine/exec/value_hash.h"
#include "engine/plan/expr_tools.h"

namespace brevault::engine::exec {
namespace {

// Which unmatched rows a join pads with nulls and passes on.
enum class JoinType : std::uint8_t { JoinInner, JoinLeft, JoinRight, JoinFull };

JoinType joinTypeOf(std::string_view kind) {
  if (kind == "LEFT") return JoinType::JoinLeft;
  if (kind == "RIGHT") return JoinType::JoinRight;
  if (kind == "FULL") return JoinType::JoinFull;
  return JoinType::JoinInner;  // INNER and CROSS
}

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
  JoinSource(SourcePtr left, SourcePtr right, JoinType type, KeyProbeFn probe)
      : left_(std::move(left)), right_(std::move(right)), type_(type), probe_(std::move(probe)) {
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

  // Binds the left side's key expressions of an index join (in key column order). Without
  // a hash key, or when they do not bind to the left side, it stays a plain join.
  Status BindOuter(const std::vector<sql::NodePtr>& outer, FunctionCaller* functions) {
    for (const sql::NodePtr& expr : outer) {
      Result<BoundExpr> bound = BoundExpr::Bind(expr, left_->Schema(), functions);
      if (!bound) break;  // not of the left side alone: no index join
      outer_.push_back(std::move(*bound));
    }
    if (left_keys_.empty() || outer_.size() != outer.size()) {
      probe_ = nullptr;
      outer_.clear();
    }
    return OkStatus();
  }

  Status Run(RowSink& sink) override {
    BatchWriter out(sink);
    out_ = &out;
    if (probe_) {
      // The left rows are held until there are too many for lookups to pay.
      buffering_ = true;
      BV_TRY(left_->Run(*this));
      if (buffering_) {
        buffering_ = false;
        BV_TRY(probeRight());
        RowBatch held = std::move(buffered_);
        BV_TRY(joinBatch(held));
      }
    } else {
      BV_TRY(readRight());
      // The left side streams through Push, batch by batch.
      BV_TRY(left_->Run(*this));
    }
    if (out.Stopped()) return OkStatus();
    if (type_ == JoinType::JoinRight || type_ == JoinType::JoinFull) {
      for (std::size_t i = 0; i < right_rows_.size(); ++i) {
        if (right_matched_[i]) continue;
        Row row(left_->Schema().size());
        row.insert(row.end(), right_rows_[i].begin(), right_rows_[i].end());
        BV_ASSIGN_OR_RETURN(bool more, out.Add(std::move(row)));
        if (!more) return OkStatus();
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

  // Reads the right side whole and hashes it.
  Status readRight() {
    CollectSink right_rows;
    BV_TRY(right_->Run(right_rows));
    return takeRight(std::move(right_rows.rows));
  }

  // Reads the right rows of the held left rows' key values through the index, or the right
  // side whole when the index cannot answer: also for a null key value, which equals the
  // nulls no index holds.
  Status probeRight() {
    std::unordered_set<Row, RowHash, RowEqual> seen;
    std::vector<storage::Row> tuples;
    for (const Row& row : buffered_) {
      Row key;
      key.reserve(outer_.size());
      for (const BoundExpr& expr : outer_) {
        key.push_back(expr.Eval(row));
        if (key.back().IsNull()) return readRight();
      }
      if (seen.insert(key).second) tuples.push_back(std::move(key));
    }
    if (tuples.empty()) return takeRight({});
    Result<RowBatch> probed = probe_(tuples);
    if (!probed) return readRight();
    return takeRight(std::move(*probed));
  }

  // Makes `rows` the right side, hashed on its keys.
  Status takeRight(RowBatch rows) {
    right_rows_ = std::move(rows);
    right_matched_.assign(right_rows_.size(), false);
    if (!left_keys_.empty()) {
      std::int64_t bytes = 0;
      for (std::size_t i = 0; i < right_rows_.size(); ++i) {
        Row key;
        key.reserve(right_keys_.size());
        for (const BoundExpr& expr : right_keys_) key.push_back(expr.Eval(right_rows_[i]));
        bytes += RowBytes(key) + 64;  // the key, its entry and its list of rows
        table_[std::move(key)].push_back(i);
      }
      BV_TRY(ChargeStatementMemory(bytes));
    }
    return OkStatus();
  }

  Result<bool> Push(RowBatch& rows) override {
    if (!buffering_) return joinBatch(rows);
    std::int64_t bytes = 0;
    for (Row& row : rows) {
      bytes += RowBytes(row);
      buffered_.push_back(std::move(row));
    }
    BV_TRY(ChargeStatementMemory(bytes));
    if (buffered_.size() <= kIndexJoinMaxOuterRows) return true;
    // Too many for lookups: a hash join over the whole right side from here on.
    buffering_ = false;
    BV_TRY(readRight());
    RowBatch held = std::move(buffered_);
    return joinBatch(held);
  }

  // Joins one batch of left rows: probing the hash table, or, without an equality to hash
  // on, testing every right row (a nested loop that streams: nothing but the right side is
  // held, whatever the size of the product).
  Result<bool> joinBatch(RowBatch& rows) {
    const bool pad_left = type_ == JoinType::JoinLeft || type_ == JoinType::JoinFull;
    for (Row& left : rows) {
      bool matched = false;
      auto emit = [&](std::size_t r) -> Result<bool> {
        Row row = combine(left, right_rows_[r]);
        if (!passesResidual(row)) return true;
        matched = true;
        right_matched_[r] = true;
        return out_->Add(std::move(row));
      };
      if (left_keys_.empty()) {
        for (std::size_t r = 0; r < right_rows_.size(); ++r) {
          // Pairs that all fail the condition pass nothing on: ask now and then.
          if (r % kBatchRows == kBatchRows - 1) BV_TRY(CheckStatement());
          BV_ASSIGN_OR_RETURN(bool more, emit(r));
          if (!more) return false;
        }
      } else {
        scratch_.clear();
        for (const BoundExpr& expr : left_keys_) scratch_.push_back(expr.Eval(left));
        auto it = table_.find(scratch_);
        if (it != table_.end()) {
          for (std::size_t r : it->second) {
            BV_ASSIGN_OR_RETURN(bool more, emit(r));
            if (!more) return false;
          }
        }
      }
      if (!matched && pad_left) {
        left.resize(schema_.size());
        BV_ASSIGN_OR_RETURN(bool more, out_->Add(std::move(left)));
        if (!more) return false;
      }
    }
    BV_TRY(CheckStatement());
    return true;
  }

  SourcePtr left_;
  SourcePtr right_;
  JoinType type_;
  KeyProbeFn probe_;             // set for an index join
  std::vector<BoundExpr> outer_;  // the key values of a left row, for probe_
  bool buffering_ = false;        // left rows are held in buffered_
  RowBatch buffered_;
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

Result<SourcePtr> MakeJoin(SourcePtr left, SourcePtr right, const plan::JoinPlan& join, FunctionCaller* functions,
                           std::optional<IndexJoinInput> index) {
  auto source = std::make_unique<JoinSource>(std::move(left), std::move(right), joinTypeOf(join.Kind),
                                             index ? std::move(index->probe) : KeyProbeFn());
  BV_TRY(source->Bind(join.Condition, functions));
  if (index) BV_TRY(source->BindOuter(index->outer, functions));
  return source;
}

}  // namespace brevault::engine::exec
