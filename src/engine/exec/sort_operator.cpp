// ORDER BY, with a bounded heap when only the first rows are wanted.

#include <algorithm>
#include <utility>

#include "common/statement_control.h"
#include <optional>

#include "engine/exec/operators.h"
#include "engine/exec/value_hash.h"

namespace brevault::engine::exec {
namespace {

struct SortEntry {
  std::vector<Value> keys;
  std::size_t sequence;  // arrival order: equal keys keep it
  Row row;
  std::optional<std::uint64_t> table_row;  // when set, `row` is still to be read: this row of the table
};

class SortSource final : public RowSource, private RowSink {
 public:
  SortSource(SourcePtr input, std::vector<bool> descending, std::int64_t top)
      : input_(std::move(input)), descending_(std::move(descending)), top_(top) {
    schema_ = input_->Schema();
  }

  Status Bind(const std::vector<sql::NodePtr>& keys, const std::vector<int>& positions, FunctionCaller* functions) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i < positions.size() && positions[i] >= 0) {
        keys_.push_back(BoundExpr::AtColumn(positions[i], schema_));
        continue;
      }
      BV_ASSIGN_OR_RETURN(BoundExpr key, BoundExpr::Bind(keys[i], schema_, functions));
      keys_.push_back(std::move(key));
    }
    return OkStatus();
  }

  Status Run(RowSink& sink) override {
    if (top_ == 0) return OkStatus();
    if (top_ > 0 && keysArePlainColumns()) {
      // A table that can be read by row number is scanned for the keys alone; the few rows
      // kept are read whole at the end.
      std::vector<std::size_t> needed;
      fetch_later_ = input_->CanFetchRows();
      if (fetch_later_) {
        for (const BoundExpr& key : keys_) needed.push_back(static_cast<std::size_t>(key.Column()));
      }
      BV_TRY(input_->RunColumns([this](const ColumnBatch& batch) { return pushTopColumns(batch); }, needed,
                                [this](std::uint64_t first, std::uint64_t, const ZoneFn& zones) {
                                  return zoneCannotEnter(first / storage::ColumnFile::kZoneRows, zones);
                                }));
    } else {
      BV_TRY(input_->Run(*this));
    }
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
      if (entry.table_row) {
        BV_ASSIGN_OR_RETURN(entry.row, input_->FetchRow(*entry.table_row));
      }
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

  // Keeps `entry`; a full heap drops its last row for it.
  // REQUIRES: the heap is not full, or `entry` sorts before the heap's last row.
  void keep(SortEntry&& entry) {
    auto less = [this](const SortEntry& a, const SortEntry& b) { return before(a, b); };
    if (top_ < 0) {
      unpaid_bytes_ += RowBytes(entry.row) + RowBytes(entry.keys);
      entries_.push_back(std::move(entry));
      return;
    }
    if (entries_.size() == static_cast<std::size_t>(top_)) {
      std::pop_heap(entries_.begin(), entries_.end(), less);
      entries_.pop_back();
    }
    entries_.push_back(std::move(entry));
    std::push_heap(entries_.begin(), entries_.end(), less);
  }

  bool heapFull() const { return top_ > 0 && entries_.size() == static_cast<std::size_t>(top_); }

  Result<bool> Push(RowBatch& rows) override {
    for (Row& row : rows) {
      SortEntry& entry = scratch_;
      entry.keys.clear();
      for (const BoundExpr& key : keys_) entry.keys.push_back(key.Eval(row));
      entry.sequence = sequence_++;
      // A max-heap of the best `top_` rows: a row that sorts after its top is dropped
      // before anything of it is copied.
      if (heapFull() && !before(entry, entries_.front())) continue;
      entry.row = std::move(row);
      keep(std::move(entry));
    }
    BV_TRY(payForKept());
    return true;
  }

  bool keysArePlainColumns() const {
    if (!input_->HasColumnBatches()) return false;
    for (const BoundExpr& key : keys_) {
      if (key.Column() < 0) return false;
    }
    return true;
  }

  // Whether row `i` of a column batch sorts before `kept`, an entry of an earlier row.
  bool columnRowBefore(const ColumnBatch& batch, std::uint32_t i, const SortEntry& kept) const {
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      const storage::ColumnVector& column = batch.columns[static_cast<std::size_t>(keys_[k].Column())];
      const Value& other = kept.keys[k];
      int order = 0;
      if (column.type == storage::ColumnType::ColumnTypeInt && !column.IsNull(i) && other.IsInt()) {
        order = (column.ints[i] > other.AsInt()) - (column.ints[i] < other.AsInt());
      } else {
        order = CompareForSort(column.ValueAt(i), other);
      }
      if (order != 0) return descending_[k] ? order > 0 : order < 0;
    }
    return false;  // equal keys: the earlier row stays first
  }

  // Whether no row of zone `zone` can enter the full heap, by the zone ranges of the keys:
  // the best key values the zone may hold, taken together, sort no earlier than the heap's
  // last row (a later row equal to it stays out too). Only integer keys without nulls in
  // the zone are judged.
  bool zoneCannotEnter(std::uint64_t zone, const ZoneFn& zones) const {
    if (!heapFull()) return false;
    const SortEntry& last = entries_.front();
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      std::optional<storage::ZoneRange> range = zones(static_cast<std::size_t>(keys_[k].Column()), zone);
      if (!range || range->floats || range->has_nulls || !range->has_values || !last.keys[k].IsInt()) return false;
      const std::int64_t best = descending_[k] ? range->int_max : range->int_min;
      const std::int64_t kept = last.keys[k].AsInt();
      if (best != kept) return descending_[k] ? best < kept : best > kept;
    }
    return true;
  }

  // The bounded heap straight from column batches: a row is built only when it is kept.
  Result<bool> pushTopColumns(const ColumnBatch& batch) {
    for (std::uint32_t i : batch.selected) {
      const std::size_t sequence = sequence_++;
      if (heapFull() && !columnRowBefore(batch, i, entries_.front())) continue;
      SortEntry entry;
      for (const BoundExpr& key : keys_) entry.keys.push_back(batch.columns[static_cast<std::size_t>(key.Column())].ValueAt(i));
      entry.sequence = sequence;
      if (fetch_later_) {
        entry.table_row = batch.first_row + i;
      } else {
        for (std::size_t c = 0; c < schema_.size(); ++c) entry.row.push_back(batch.columns[c].ValueAt(i));
      }
      keep(std::move(entry));
    }
    BV_TRY(payForKept());
    return true;
  }

  // Counts the rows kept since the last batch against the statement's memory budget.
  Status payForKept() {
    std::int64_t bytes = std::exchange(unpaid_bytes_, 0);
    return ChargeStatementMemory(bytes);
  }

  std::int64_t unpaid_bytes_ = 0;
  SourcePtr input_;
  std::vector<BoundExpr> keys_;
  std::vector<bool> descending_;
  std::int64_t top_;
  std::vector<SortEntry> entries_;
  SortEntry scratch_;  // the entry being built; moved into entries_ when kept
  bool fetch_later_ = false;  // column batches carry the keys only
  std::size_t sequence_ = 0;
};

}  // namespace

Result<SourcePtr> MakeSort(SourcePtr input, const plan::SortPlan& sort, std::int64_t top, FunctionCaller* functions) {
  std::vector<bool> descending = sort.Descending;
  descending.resize(sort.Keys.size(), false);
  const RowSchema& schema = input->Schema();
  for (std::size_t i = 0; i < sort.KeyPositions.size(); ++i) {
    if (sort.KeyPositions[i] >= static_cast<int>(schema.size())) {
      return InvalidArgumentError("ORDER BY position " + std::to_string(sort.KeyPositions[i] + 1) +
                                  " is not in select list");
    }
  }
  auto source = std::make_unique<SortSource>(std::move(input), std::move(descending), top);
  BV_TRY(source->Bind(sort.Keys, sort.KeyPositions, functions));
  return source;
}

}  // namespace brevault::engine::exec
