// ORDER BY, with a bounded heap when only the first rows are wanted.

#include <algorithm>

#include "engine/exec/operators.h"
#include "engine/exec/value_hash.h"

namespace brevault::engine::exec {
namespace {

struct SortEntry {
  std::vector<Value> keys;
  std::size_t sequence;  // arrival order: equal keys keep it
  Row row;
};

class SortSource final : public RowSource, private RowSink {
 public:
  SortSource(SourcePtr input, std::vector<bool> descending, std::int64_t top)
      : input_(std::move(input)), descending_(std::move(descending)), top_(top) {
    schema_ = input_->Schema();
  }

  Status Bind(const std::vector<sql::NodePtr>& keys, FunctionCaller* functions) {
    BV_ASSIGN_OR_RETURN(keys_, BindAll(keys, schema_, functions));
    return OkStatus();
  }

  Status Run(RowSink& sink) override {
    if (top_ == 0) return OkStatus();
    BV_TRY(input_->Run(*this));
    auto less = [this](const SortEntry& a, const SortEntry& b) { return before(a, b); };
    if (top_ > 0) {
      std::sort_heap(entries_.begin(), entries_.end(), less);
    } else {
      // A stable merge sort: it stays well-defined even where mixed kinds of values do not
      // order transitively.
      std::stable_sort(entries_.begin(), entries_.end(), less);
    }
    BatchWriter out(sink);
    for (SortEntry& entry : entries_) {
      BV_ASSIGN_OR_RETURN(bool more, out.Add(std::move(entry.row)));
      if (!more) return OkStatus();
    }
    BV_TRY(out.Flush());
    return OkStatus();
  }

 private:
  bool before(const SortEntry& a, const SortEntry& b) const {
    for (std::size_t i = 0; i < a.keys.size(); ++i) {
      int order = CompareForSort(a.keys[i], b.keys[i]);
      if (order != 0) return descending_[i] ? order > 0 : order < 0;
    }
    return a.sequence < b.sequence;
  }

  Result<bool> Push(RowBatch& rows) override {
    auto less = [this](const SortEntry& a, const SortEntry& b) { return before(a, b); };
    for (Row& row : rows) {
      SortEntry& entry = scratch_;
      entry.keys.clear();
      for (const BoundExpr& key : keys_) entry.keys.push_back(key.Eval(row));
      entry.sequence = sequence_++;
      if (top_ > 0) {
        // A max-heap of the best `top_` rows: a row that sorts after its top is dropped
        // before anything of it is copied.
        if (entries_.size() == static_cast<std::size_t>(top_)) {
          if (!before(entry, entries_.front())) continue;
          std::pop_heap(entries_.begin(), entries_.end(), less);
          entries_.pop_back();
        }
        entry.row = std::move(row);
        entries_.push_back(std::move(entry));
        std::push_heap(entries_.begin(), entries_.end(), less);
      } else {
        entry.row = std::move(row);
        entries_.push_back(std::move(entry));
      }
    }
    return true;
  }

  SourcePtr input_;
  std::vector<BoundExpr> keys_;
  std::vector<bool> descending_;
  std::int64_t top_;
  std::vector<SortEntry> entries_;
  SortEntry scratch_;  // the entry being built; moved into entries_ when kept
  std::size_t sequence_ = 0;
};

}  // namespace

Result<SourcePtr> MakeSort(SourcePtr input, const plan::SortPlan& sort, std::int64_t top, FunctionCaller* functions) {
  std::vector<bool> descending = sort.Descending;
  descending.resize(sort.Keys.size(), false);
  auto source = std::make_unique<SortSource>(std::move(input), std::move(descending), top);
  BV_TRY(source->Bind(sort.Keys, functions));
  return source;
}

}  // namespace brevault::engine::exec
