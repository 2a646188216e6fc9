#include "engine/disk_table_wrapper.h"

#include "common/statement_control.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <iterator>
#include <mutex>
#include <numeric>
#include <shared_mutex>
#include <thread>

namespace brevault::engine {
namespace {

// Batches a parallel columnar scan reads on the calling thread alone before it starts the
// other workers.
constexpr std::size_t kBatchesBeforeHelpers = 4;

// Rows per batch that an UPDATE, DELETE or TRUNCATE reads and decides on at a time.
constexpr std::uint64_t kChangeBatchRows = 64 * 1024;

}  // namespace

bool SimpleTableIterator::Next() {
  ++index_;
  if (index_ >= static_cast<std::int64_t>(table_.Rows.size())) return false;
  current_.clear();
  const storage::Row& row = table_.Rows[static_cast<std::size_t>(index_)];
  const auto& columns = table_.Schema->Columns;
  // Columns past the end of a short row are absent from the map.
  std::size_t n = std::min(columns.size(), row.size());
  for (std::size_t j = 0; j < n; ++j) current_[columns[j]->Name] = row[j];
  return true;
}

const storage::RowMap* SimpleTableIterator::Value() const {
  if (index_ < 0 || index_ >= static_cast<std::int64_t>(table_.Rows.size())) return nullptr;
  return &current_;
}

Status DiskTableWrapper::BatchInsert(std::vector<storage::RowMap> rows) {
  return table_->InsertRows(rows);
}

Status DiskTableWrapper::BatchInsertTuples(std::vector<storage::Row> rows) {
  return table_->InsertTuples(std::move(rows));
}

Status DiskTableWrapper::Insert(storage::RowMap row) { return table_->Insert(row); }

std::string DiskTableWrapper::Name() const { return table_->GetSchema()->Name; }

Result<std::unique_ptr<storage::Iterator>> DiskTableWrapper::Query(const storage::RowMap* conditions) {
  BV_ASSIGN_OR_RETURN(storage::SimpleTable rows, table_->Query(conditions));
  return std::make_unique<SimpleTableIterator>(std::move(rows));
}

Status DiskTableWrapper::ModifyRows(const storage::RowEditFn& decide) {
  {
    std::lock_guard change(table_->ChangeMutex());
    BV_TRY(modifyRows(nullptr, nullptr, decide));
  }
  compactIfDue();
  return OkStatus();
}

Status DiskTableWrapper::ModifyFilteredRows(const exec::BatchFilter& filter, const storage::RowEditFn& decide) {
  {
    std::lock_guard change(table_->ChangeMutex());
    BV_TRY(modifyRows(nullptr, &filter, decide));
  }
  compactIfDue();
  return OkStatus();
}

Status DiskTableWrapper::ModifyKeyedRows(std::size_t key, std::span<const storage::Row> tuples,
                                         const storage::RowEditFn& decide) {
  {
    std::shared_lock change(table_->ChangeMutex());
    // Lock the rows found, then look again: a statement that held one of them meanwhile
    // may have replaced it (its new row is found the second time). Rows are locked in
    // ascending order, so two statements never wait for each other. A key whose index
    // names a row still being stored belongs to a statement under way: this one then waits
    // for it as a statement that may change any row.
    std::vector<std::uint64_t> locked;
    std::vector<NamedLocks::Guard> guards;
    for (int attempt = 0; attempt < 8; ++attempt) {
      bool pending = false;
      Result<std::vector<std::uint64_t>> numbers = LookupKey(key, tuples, &pending);
      if (!numbers || pending) break;  // a value the index cannot look up: read the table whole
      if (*numbers == locked) {
        BV_TRY(modifyRows(&*numbers, nullptr, decide));
        guards.clear();
        change.unlock();
        compactIfDue();
        return OkStatus();
      }
      guards.clear();
      for (std::uint64_t number : *numbers) guards.push_back(table_->RowLocks().Lock(std::to_string(number)));
      locked = std::move(*numbers);
    }
  }
  // Rows that kept changing under the lookups, or a key the index cannot answer: as a
  // statement that may change any row.
  {
    std::lock_guard change(table_->ChangeMutex());
    Result<std::vector<std::uint64_t>> numbers = LookupKey(key, tuples);
    BV_TRY(modifyRows(numbers ? &*numbers : nullptr, nullptr, decide));
  }
  compactIfDue();
  return OkStatus();
}

void DiskTableWrapper::compactIfDue() {
  if (database_ == nullptr || !table_->CompactionDue()) return;
  if (Status compacted = database_->CompactTable(table_); !compacted) {
    std::printf("Warning: %s\n", compacted.error().Message().c_str());
    std::fflush(stdout);
  }
}

void DiskTableWrapper::remember(const storage::DiskTable::Snapshot& snapshot) const {
  std::lock_guard lock(read_mu_);
  last_read_ = snapshot;
}

Result<std::vector<storage::ColumnVector>> DiskTableWrapper::ReadColumns(std::span<const std::size_t> columns,
                                                                         std::uint64_t begin, std::uint64_t end) const {
  std::optional<storage::DiskTable::Snapshot> snapshot;
  {
    std::lock_guard lock(read_mu_);
    snapshot = last_read_;
  }
  if (!snapshot) return table_->ReadColumns(begin, end, columns);
  return storage::DiskTable::ReadColumns(*snapshot, begin, end, columns);
}

Status DiskTableWrapper::modifyRows(const std::vector<std::uint64_t>* picked, const exec::BatchFilter* filter,
                                    const storage::RowEditFn& decide) {
  if (picked != nullptr) {
    std::vector<storage::Row> rows;
    rows.reserve(picked->size());
    for (std::uint64_t number : *picked) {
      BV_ASSIGN_OR_RETURN(std::vector<storage::Row> one, table_->ReadRows(number, number + 1));
      rows.push_back(std::move(one.front()));
    }
    BV_ASSIGN_OR_RETURN(storage::RowEdit edit, decide(rows, *picked));
    if (edit.deleted.empty() && edit.inserted.empty()) return OkStatus();
    return table_->ReplaceRows(std::move(edit.deleted), std::move(edit.inserted));
  }
  // The live rows go to `decide` a batch at a time, so that the table is never held in
  // memory whole; the batches' edits make one statement. With a filter the scan goes zone by
  // zone, reading the filter's columns first and the others only where a row passes.
  const storage::DiskTable::Snapshot snapshot = table_->TakeSnapshot();
  const std::size_t width = table_->GetSchema()->Columns.size();
  std::vector<std::size_t> first_read(width);
  std::iota(first_read.begin(), first_read.end(), std::size_t{0});
  if (filter != nullptr) first_read = filter->columns;
  std::vector<std::size_t> later_read;
  for (std::size_t c = 0; c < width; ++c) {
    if (!std::ranges::binary_search(first_read, c)) later_read.push_back(c);
  }
  storage::RowEdit edit;
  std::vector<storage::Row> rows;
  std::vector<std::uint64_t> numbers;
  auto hand_over = [&]() -> Status {
    if (rows.empty()) return OkStatus();
    BV_ASSIGN_OR_RETURN(storage::RowEdit part, decide(rows, numbers));
    edit.deleted.insert(edit.deleted.end(), part.deleted.begin(), part.deleted.end());
    std::ranges::move(part.inserted, std::back_inserter(edit.inserted));
    rows.clear();
    numbers.clear();
    return OkStatus();
  };
  Status failed = OkStatus();
  std::vector<storage::ColumnVector> values(width);
  std::vector<std::uint32_t> selected;
  // One worker: the picked rows are handed over in row order.
  const BatchFn pass = [&](std::uint64_t first, std::size_t count, std::span<storage::ColumnVector> read,
                           std::span<const std::uint32_t> deleted) {
    exec::LiveRows(count, deleted, selected);
    for (std::size_t k = 0; k < first_read.size(); ++k) values[first_read[k]] = std::move(read[k]);
    if (filter != nullptr) filter->select(values, selected);
    if (selected.empty()) return true;
    if (!later_read.empty()) {
      Result<std::vector<storage::ColumnVector>> more =
          storage::DiskTable::ReadColumns(snapshot, first, first + count, later_read);
      if (!more) {
        failed = Propagate(more.error());
        return false;
      }
      for (std::size_t k = 0; k < later_read.size(); ++k) values[later_read[k]] = std::move((*more)[k]);
    }
    for (std::uint32_t place : selected) {
      storage::Row row;
      row.reserve(width);
      for (const storage::ColumnVector& column : values) row.push_back(column.ValueAt(place));
      rows.push_back(std::move(row));
      numbers.push_back(first + place);
    }
    if (rows.size() < kChangeBatchRows) return true;
    failed = hand_over();
    return static_cast<bool>(failed);
  };
  BV_TRY(scanSnapshot(snapshot, first_read, filter != nullptr ? storage::ColumnFile::kZoneRows : kChangeBatchRows,
                      filter != nullptr ? filter->skip : nullptr, {&pass, 1}));
  BV_TRY(failed);
  BV_TRY(hand_over());
  if (edit.deleted.empty() && edit.inserted.empty()) return OkStatus();
  return table_->ReplaceRows(std::move(edit.deleted), std::move(edit.inserted));
}

Result<std::vector<std::uint64_t>> DiskTableWrapper::LookupKey(std::size_t key, std::span<const storage::Row> tuples,
                                                              bool* pending) const {
  // The snapshot first: a row the index names is returned only when the snapshot has it.
  // The index numbers rows in the current generation: when a compaction started a new one
  // meanwhile, look again.
  storage::DiskTable::Snapshot snapshot;
  std::vector<std::uint64_t> rows;
  do {
    snapshot = table_->TakeSnapshot();
    rows.clear();
    if (pending != nullptr) *pending = false;
    for (const storage::Row& tuple : tuples) {
      BV_ASSIGN_OR_RETURN(std::vector<std::uint64_t> found, table_->FindKey(key, tuple));
      for (std::uint64_t row : found) {
        if (row >= snapshot.rows && pending != nullptr) *pending = true;
        if (row >= snapshot.rows || std::ranges::binary_search(*snapshot.deleted, row)) continue;
        rows.push_back(row);
      }
    }
  } while (table_->TakeSnapshot().columns != snapshot.columns);
  remember(snapshot);
  std::ranges::sort(rows);
  const auto [first, last] = std::ranges::unique(rows);
  rows.erase(first, last);
  return rows;
}

Result<std::vector<storage::Row>> DiskTableWrapper::FindKeyRows(std::size_t key, std::span<const storage::Row> tuples,
                                                                std::span<const std::size_t> columns) {
  BV_ASSIGN_OR_RETURN(std::vector<std::uint64_t> numbers, LookupKey(key, tuples));
  std::vector<storage::Row> rows;
  rows.reserve(numbers.size());
  for (std::uint64_t number : numbers) {
    BV_ASSIGN_OR_RETURN(std::vector<storage::ColumnVector> read, ReadColumns(columns, number, number + 1));
    storage::Row row;
    row.reserve(read.size());
    for (const storage::ColumnVector& column : read) {
      row.push_back(column.size == 1 ? column.ValueAt(0) : brevault::Value());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Status DiskTableWrapper::ScanColumns(std::span<const std::size_t> columns, std::uint64_t batch_rows,
                                     const exec::BatchSkipFn& skip, std::span<const BatchFn> on_batch,
                                     std::uint64_t rows_per_worker) const {
  const storage::DiskTable::Snapshot snapshot = table_->TakeSnapshot();
  remember(snapshot);
  return scanSnapshot(snapshot, columns, batch_rows, skip, on_batch, rows_per_worker);
}

Status DiskTableWrapper::scanSnapshot(const storage::DiskTable::Snapshot& snapshot,
                                      std::span<const std::size_t> columns, std::uint64_t batch_rows,
                                      const exec::BatchSkipFn& skip, std::span<const BatchFn> on_batch,
                                      std::uint64_t rows_per_worker) {
  const exec::ZoneFn zones = [&snapshot](std::size_t column, std::uint64_t zone) {
    return storage::DiskTable::ColumnZone(snapshot, column, zone);
  };
  const std::uint64_t end = snapshot.rows;
  const storage::DiskTable::DeletedRows& deleted = *snapshot.deleted;
  batch_rows = std::max<std::uint64_t>(batch_rows, 1);
  const std::uint64_t batches = (end + batch_rows - 1) / batch_rows;
  const std::size_t workers = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(end / std::max<std::uint64_t>(rows_per_worker, 1), 1, on_batch.size()));

  // Batches are taken in order from `next`; `stop` ends every worker's loop after the
  // batch it is on.
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex error_mu;
  std::optional<Error> error;
  auto fail = [&](Error reason) {
    std::lock_guard lock(error_mu);
    if (!error) error = std::move(reason);
    stop.store(true, std::memory_order_relaxed);
  };
  // The other workers start once the calling thread has read a few batches and enough rows
  // are left for them: a scan that zone ranges pass over almost whole starts no thread.
  StatementControl* statement = CurrentStatement();
  std::vector<std::jthread> helpers;
  std::function<void(const BatchFn&, bool)> work;  // a worker's loop; `lead` on the calling thread
  work = [&](const BatchFn& pass, bool lead) {
    std::vector<std::uint32_t> deleted_here;
    // The batch read, in buffers kept from one batch to the next (a pass that swaps the
    // vectors with its own hands its previous ones back to be filled again).
    std::vector<storage::ColumnVector> read;
    std::size_t read_batches = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      const std::uint64_t batch = next.fetch_add(1, std::memory_order_relaxed);
      if (batch >= batches) return;
      const std::uint64_t first = batch * batch_rows;
      const std::uint64_t last = std::min(end, first + batch_rows);
      // A batch whose rows all fail the scan's conditions passes nothing on: ask here too.
      if (Status going = CheckStatement(); !going) return fail(going.error());
      deleted_here.clear();
      for (auto it = std::ranges::lower_bound(deleted, first); it != deleted.end() && *it < last; ++it) {
        deleted_here.push_back(static_cast<std::uint32_t>(*it - first));
      }
      // A batch of deleted rows only is not read at all.
      if (deleted_here.size() == last - first || (skip && skip(first, last, zones))) continue;
      if (Status done = storage::DiskTable::ReadColumnsInto(snapshot, first, last, columns, read); !done) {
        return fail(done.error());
      }
      if (!pass(first, static_cast<std::size_t>(last - first), read, deleted_here)) {
        stop.store(true, std::memory_order_relaxed);
      }
      if (lead && ++read_batches == kBatchesBeforeHelpers &&
          (batches - std::min(batches, next.load(std::memory_order_relaxed))) * batch_rows >= rows_per_worker) {
        for (std::size_t w = 1; w < workers; ++w) {
          helpers.emplace_back([&, w] {
            std::optional<StatementScope> scope;
            if (statement != nullptr) scope.emplace(*statement);
            work(on_batch[w], false);
          });
        }
      }
    }
  };
  work(on_batch[0], true);
  for (std::jthread& helper : helpers) helper.join();
  if (error) return std::unexpected<Error>(*error);
  return OkStatus();
}

Result<std::shared_ptr<storage::Table>> DiskDatabaseTables::GetTable(const std::string& name) {
  BV_ASSIGN_OR_RETURN(std::shared_ptr<storage::DiskTable> table, database_->GetTable(name));
  return std::make_shared<DiskTableWrapper>(std::move(table), database_);
}

}  // namespace brevault::engine
