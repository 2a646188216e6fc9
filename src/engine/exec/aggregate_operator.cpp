// GROUP BY and aggregates, by hashing the group keys.

#include <unordered_map>

#include "engine/exec/accumulator.h"
#include "engine/exec/operators.h"
#include "engine/plan/expr_tools.h"

namespace brevault::engine::exec {
namespace {

struct AggregateSpec {
  AggregateKind kind;
  bool distinct;
  BoundExpr argument;  // unused for COUNT(*)
};

struct Group {
  std::vector<Accumulator> accumulators;
  Row carried;  // the carried columns of the group's first row
};

class AggregateSource final : public RowSource, private RowSink {
 public:
  explicit AggregateSource(SourcePtr input) : input_(std::move(input)) {}

  Status Bind(const plan::AggregatePlan& plan, FunctionCaller* functions) {
    const RowSchema& in = input_->Schema();
    BV_ASSIGN_OR_RETURN(keys_, BindAll(plan.GroupExprs, in, functions));
    for (std::size_t i = 0; i < keys_.size(); ++i) schema_.push_back({"", plan::HiddenColumnName("g", i)});
    for (std::size_t i = 0; i < plan.Calls.size(); ++i) {
      const sql::FunctionCall& call = *plan.Calls[i];
      const sql::NodePtr argument = call.Arguments.empty() ? nullptr : call.Arguments.front();
      bool counts_rows = argument == nullptr || argument->Type() == sql::NodeType::NodeStarExpr;
      std::optional<AggregateKind> kind = AggregateKindOf(call.Name, counts_rows);
      if (!kind) return InvalidArgumentError("not an aggregate function: " + call.Name);
      BV_ASSIGN_OR_RETURN(BoundExpr bound, BoundExpr::Bind(argument, in, functions));
      specs_.push_back(AggregateSpec{*kind, call.Distinct, std::move(bound)});
      schema_.push_back({"", plan::HiddenColumnName("a", i)});
    }
    for (std::size_t c = 0; c < in.size(); ++c) {
      if (plan::IsHiddenColumnName(in[c].name)) continue;
      bool wanted = !plan.CarryPruned;
      for (const auto& [table, name] : plan.CarriedRefs) {
        wanted = wanted || SlotMatches(in[c], table, name);
      }
      if (!wanted) continue;
      carried_.push_back(c);
      schema_.push_back(in[c]);
    }
    global_ = plan.GroupExprs.empty();
    return OkStatus();
  }

  Status Run(RowSink& sink) override {
    BV_TRY(input_->Run(*this));
    // Without GROUP BY there is exactly one group, even over no rows.
    if (global_ && groups_.empty()) newGroup(Row{}, nullptr);
    BatchWriter out(sink);
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      Row row = std::move(group_keys_[g]);
      for (const Accumulator& accumulator : groups_[g].accumulators) row.push_back(accumulator.Finish());
      Row& carried = groups_[g].carried;
      if (carried.empty()) carried.resize(carried_.size());
      for (Value& value : carried) row.push_back(std::move(value));
      BV_ASSIGN_OR_RETURN(bool more, out.Add(std::move(row)));
      if (!more) return OkStatus();
    }
    BV_TRY(out.Flush());
    return OkStatus();
  }

 private:
  Group& newGroup(Row key, const Row* first) {
    Group group;
    group.accumulators.reserve(specs_.size());
    for (const AggregateSpec& aggregate : specs_) group.accumulators.emplace_back(aggregate.kind, aggregate.distinct);
    if (first != nullptr) {
      for (std::size_t c : carried_) group.carried.push_back(c < first->size() ? (*first)[c] : Value());
    }
    index_.emplace(key, groups_.size());
    group_keys_.push_back(std::move(key));
    groups_.push_back(std::move(group));
    return groups_.back();
  }

  Result<bool> Push(RowBatch& rows) override {
    for (const Row& row : rows) {
      Group* found = nullptr;
      if (global_) {
        found = groups_.empty() ? &newGroup(Row{}, &row) : &groups_.front();
      } else {
        scratch_.clear();
        for (const BoundExpr& key : keys_) scratch_.push_back(key.Eval(row));
        auto it = index_.find(scratch_);
        found = it != index_.end() ? &groups_[it->second] : &newGroup(scratch_, &row);
      }
      Group& group = *found;
      for (std::size_t i = 0; i < specs_.size(); ++i) {
        const AggregateSpec& aggregate = specs_[i];
        if (aggregate.kind == AggregateKind::AggregateCountRows) {
          group.accumulators[i].Add(Value());
        } else {
          group.accumulators[i].Add(aggregate.argument.Eval(row));
        }
      }
    }
    return true;
  }

  SourcePtr input_;
  std::vector<BoundExpr> keys_;
  std::vector<AggregateSpec> specs_;
  std::vector<std::size_t> carried_;
  bool global_ = false;
  std::unordered_map<Row, std::size_t, RowHash, RowEqual> index_;
  std::vector<Row> group_keys_;
  std::vector<Group> groups_;
  Row scratch_;
};

}  // namespace

Result<SourcePtr> MakeAggregate(SourcePtr input, const plan::AggregatePlan& aggregate, FunctionCaller* functions) {
  auto source = std::make_unique<AggregateSource>(std::move(input));
  BV_TRY(source->Bind(aggregate, functions));
  return source;
}

}  // namespace brevault::engine::exec
