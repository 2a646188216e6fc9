// GROUP BY and aggregates, by hashing the group keys.

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/exec/accumulator.h"
#include "common/statement_control.h"
#include "engine/exec/operators.h"
#include "engine/plan/expr_tools.h"

namespace brevault::engine::exec {
namespace {

struct AggregateSpec {
  AggregateKind kind;
  bool distinct;
  BoundExpr argument;  // unused for COUNT(*)
};

// Group numbers by the bytes of one text key: open addressing (linear probing) over a
// power-of-two table kept at most half full, the keys stored beside it. The standard
// unordered_map spent most of a GROUP BY in its bucket division and node chasing.
class TextGroupIndex {
 public:
  // The group of `text`; when it has none yet, the number `add()` returns becomes it.
  template <typename Add>
  std::size_t FindOrAdd(std::string_view text, Add&& add) {
    if ((keys_.size() + 1) * 2 > slots_.size()) grow();
    const std::uint64_t hash = hashText(text);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.key == kEmpty) {
        const std::size_t group = add();
        slot = Slot{hash, static_cast<std::uint32_t>(keys_.size()), static_cast<std::uint32_t>(group)};
        keys_.emplace_back(text);
        return group;
      }
      if (slot.hash == hash && keys_[slot.key] == text) return slot.group;
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  // A multiply-xorshift hash over 8-byte words: group keys are mostly short, and the
  // library's byte-at-a-time hash was a tenth of a GROUP BY.
  static std::uint64_t hashText(std::string_view text) {
    constexpr std::uint64_t kMul = 0xff51afd7ed558ccdULL;
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ text.size();
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      h = (h ^ word) * kMul;
      h ^= h >> 32;
    }
    if (i < text.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, text.size() - i);
      h = (h ^ word) * kMul;
      h ^= h >> 32;
    }
    h *= kMul;
    return h ^ (h >> 29);
  }
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t key = kEmpty;  // position in keys_
    std::uint32_t group = 0;
  };

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.key == kEmpty) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].key != kEmpty) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::string> keys_;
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
    if (readsPlainColumns()) {
      BV_TRY(input_->RunColumns([this](const ColumnBatch& batch) { return pushColumns(batch); }));
    } else {
      BV_TRY(input_->Run(*this));
    }
    // Without GROUP BY there is exactly one group, even over no rows.
    if (global_ && groups_.empty()) newGroup(Row{}, Row{});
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
  // Adds a group with its first row's carried values; returns its number.
  std::size_t newGroup(Row key, Row carried) {
    Group group;
    group.accumulators.reserve(specs_.size());
    for (const AggregateSpec& aggregate : specs_) group.accumulators.emplace_back(aggregate.kind, aggregate.distinct);
    group.carried = std::move(carried);
    // The key is held twice (here and in an index), the accumulators once.
    unpaid_bytes_ += 2 * RowBytes(key) + RowBytes(group.carried) +
                     static_cast<std::int64_t>(sizeof(Group) + specs_.size() * sizeof(Accumulator) + 64);
    group_keys_.push_back(std::move(key));
    groups_.push_back(std::move(group));
    return groups_.size() - 1;
  }

  // Counts the groups made since the last batch against the statement's memory budget.
  Status payForGroups() { return ChargeStatementMemory(std::exchange(unpaid_bytes_, 0)); }
  std::int64_t unpaid_bytes_ = 0;

  Result<bool> Push(RowBatch& rows) override {
    for (const Row& row : rows) {
      std::size_t found = 0;
      if (!global_ || groups_.empty()) {
        scratch_.clear();
        for (const BoundExpr& key : keys_) scratch_.push_back(key.Eval(row));
        auto it = index_.find(scratch_);
        if (it != index_.end()) {
          found = it->second;
        } else {
          Row carried;
          for (std::size_t c : carried_) carried.push_back(c < row.size() ? row[c] : Value());
          found = newGroup(scratch_, std::move(carried));
          index_.emplace(scratch_, found);
        }
      }
      Group& group = groups_[found];
      for (std::size_t i = 0; i < specs_.size(); ++i) {
        const AggregateSpec& aggregate = specs_[i];
        if (aggregate.kind == AggregateKind::AggregateCountRows) {
          group.accumulators[i].Add(Value());
        } else {
          group.accumulators[i].Add(aggregate.argument.Eval(row));
        }
      }
    }
    BV_TRY(payForGroups());
    return true;
  }

  // Whether the input can be aggregated straight from its column batches: every key and
  // argument is a plain column.
  bool readsPlainColumns() const {
    if (!input_->HasColumnBatches()) return false;
    for (const BoundExpr& key : keys_) {
      if (key.Column() < 0) return false;
    }
    for (const AggregateSpec& aggregate : specs_) {
      if (aggregate.kind != AggregateKind::AggregateCountRows && aggregate.argument.Column() < 0) return false;
    }
    return true;
  }

  // The group of row `i` of a column batch. A single text or integer key is looked up by
  // its raw value; other keys (and a null key) go through the row index.
  std::size_t groupOf(const ColumnBatch& batch, std::uint32_t i) {
    auto carried = [&] {
      Row values;
      for (std::size_t c : carried_) values.push_back(batch.columns[c].ValueAt(i));
      return values;
    };
    if (global_) return groups_.empty() ? newGroup(Row{}, carried()) : 0;
    if (keys_.size() == 1) {
      const storage::ColumnVector& column = batch.columns[static_cast<std::size_t>(keys_.front().Column())];
      if (!column.IsNull(i) && column.type == storage::ColumnType::ColumnTypeString) {
        std::string_view text = column.TextAt(i);
        return text_groups_.FindOrAdd(text, [&] { return newGroup(Row{Value::Text(std::string(text))}, carried()); });
      }
      if (!column.IsNull(i) && column.type == storage::ColumnType::ColumnTypeInt) {
        auto it = int_groups_.find(column.ints[i]);
        if (it != int_groups_.end()) return it->second;
        std::size_t group = newGroup(Row{Value::Int(column.ints[i])}, carried());
        int_groups_.emplace(column.ints[i], group);
        return group;
      }
    }
    scratch_.clear();
    for (const BoundExpr& key : keys_) scratch_.push_back(batch.columns[static_cast<std::size_t>(key.Column())].ValueAt(i));
    auto it = index_.find(scratch_);
    if (it != index_.end()) return it->second;
    std::size_t group = newGroup(scratch_, carried());
    index_.emplace(scratch_, group);
    return group;
  }

  Result<bool> pushColumns(const ColumnBatch& batch) {
    batch_groups_.clear();
    if (global_) {
      // One group: made by the first row ever seen, then every row's.
      if (!batch.selected.empty()) (void)groupOf(batch, batch.selected.front());
      batch_groups_.assign(batch.selected.size(), 0);
    } else {
      for (std::uint32_t i : batch.selected) batch_groups_.push_back(groupOf(batch, i));
    }
    for (std::size_t a = 0; a < specs_.size(); ++a) {
      const AggregateSpec& aggregate = specs_[a];
      if (aggregate.kind == AggregateKind::AggregateCountRows) {
        if (global_) {
          if (!groups_.empty()) groups_.front().accumulators[a].AddRows(static_cast<std::int64_t>(batch_groups_.size()));
          continue;
        }
        for (std::size_t group : batch_groups_) groups_[group].accumulators[a].AddRows(1);
        continue;
      }
      const storage::ColumnVector& values = batch.columns[static_cast<std::size_t>(aggregate.argument.Column())];
      const bool ints = values.type == storage::ColumnType::ColumnTypeInt;
      for (std::size_t j = 0; j < batch_groups_.size(); ++j) {
        Accumulator& accumulator = groups_[batch_groups_[j]].accumulators[a];
        const std::uint32_t i = batch.selected[j];
        if (ints && !values.IsNull(i)) {
          accumulator.AddInt(values.ints[i]);
        } else {
          accumulator.Add(values.ValueAt(i));
        }
      }
    }
    BV_TRY(payForGroups());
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
  // Column batch runs with one text or integer key: the groups by raw key value.
  TextGroupIndex text_groups_;
  std::unordered_map<std::int64_t, std::size_t> int_groups_;
  std::vector<std::size_t> batch_groups_;  // the group of each selected row of the batch
};

}  // namespace

Result<SourcePtr> MakeAggregate(SourcePtr input, const plan::AggregatePlan& aggregate, FunctionCaller* functions) {
  auto source = std::make_unique<AggregateSource>(std::move(input));
  BV_TRY(source->Bind(aggregate, functions));
  return source;
}

}  // namespace brevault::engine::exec
