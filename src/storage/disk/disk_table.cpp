#include "storage/disk/disk_table.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>


#include "storage/disk/disk_database.h"
#include "storage/disk/file_names.h"
#include "storage/io/file.h"
#include "storage/wal/insert_payload.h"
#include "storage/wal/wal_manager.h"

namespace brevault::storage {
namespace {

// Statements of up to this many rows frame their log records under the table lock.
constexpr std::size_t kFrameLockedRows = 16;

// Rows per read when a scan walks the whole table.
constexpr std::uint64_t kScanChunkRows = 64 * 1024;

std::string rowKey(std::uint64_t generation, std::uint64_t index) {
  return "row_" + std::to_string(generation) + "_" + std::to_string(index);
}

// The log records of the statement being inserted on this thread: the buffer outlives the
// statement, so a connection that inserts many statements frames them without allocating.
wal::RecordBatch& threadRecordBatch() {
  thread_local wal::RecordBatch batch;
  return batch;
}

// The deleted-rows file (kDeletedRowsFileName). Little-endian:
//   offset 0     4  magic 0x52445642 ("BVDR")
//   offset 4     8  count N
//   offset 12  8*N  the deleted row numbers, ascending
//   12+8N        4  CRC-32 of everything before it
// It is replaced whole (WriteFileAtomically), so a crash leaves the old set or the new.
constexpr std::uint32_t kDeletedRowsMagic = 0x52445642;

std::string encodeDeletedRows(const DiskTable::DeletedRows& rows) {
  std::string out;
  out.reserve(16 + rows.size() * 8);
  wal::PutFixed32(out, kDeletedRowsMagic);
  wal::PutFixed64(out, rows.size());
  for (std::uint64_t row : rows) wal::PutFixed64(out, row);
  wal::PutFixed32(out, wal::Crc32(0, out));
  return out;
}

Result<DiskTable::DeletedRows> decodeDeletedRows(std::string_view data) {
  if (data.size() < 16 || wal::DecodeFixed32(data.data()) != kDeletedRowsMagic) {
    return CorruptionError("not a deleted-rows file");
  }
  const std::uint64_t count = wal::DecodeFixed64(data.data() + 4);
  if (count != (data.size() - 16) / 8 || (data.size() - 16) % 8 != 0) {
    return CorruptionError("deleted-rows file of the wrong length");
  }
  const std::size_t body = data.size() - 4;
  const std::uint32_t crc = wal::Crc32(0, data.substr(0, body));
  if (crc != wal::DecodeFixed32(data.data() + body)) return CorruptionError("deleted-rows file checksum mismatch");
  DiskTable::DeletedRows rows;
  rows.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t row = wal::DecodeFixed64(data.data() + 12 + i * 8);
    if (!rows.empty() && row <= rows.back()) return CorruptionError("deleted-rows file out of order");
    rows.push_back(row);
  }
  return rows;
}

// The rows of `a` and `b` (both ascending) in one ascending list, without repeats.
DiskTable::DeletedRows mergeDeletedRows(const DiskTable::DeletedRows& a, std::span<const std::uint64_t> b) {
  DiskTable::DeletedRows out;
  out.reserve(a.size() + b.size());
  std::ranges::set_union(a, b, std::back_inserter(out));
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

Result<std::shared_ptr<DiskTable>> DiskTable::Open(std::string database, std::string name,
                                                   std::string path,
                                                   std::shared_ptr<TableSchema> schema) {
  std::shared_ptr<DiskTable> table(
      new DiskTable(std::move(database), std::move(name), std::move(path), std::move(schema)));
  std::set<std::string_view> seen;
  for (const auto& def : table->schema_->Columns) {
    if (def == nullptr) return InvalidArgumentError("schema holds an empty column entry");
    BV_TRY(CheckPlainName("column", def->Name));
    if (!seen.insert(def->Name).second) {
      return InvalidArgumentError("column " + def->Name + " appears twice");
    }
    std::optional<ColumnType> type = ParseColumnType(def->DataType);
    if (!type) return InvalidArgumentError("unsupported data type: " + def->DataType);
    table->conversions_.push_back(ColumnConversion{def->Name, def->DataType, type, def->Nullable});
  }
  // Every column file is made with its table, so one that is missing was lost. Opening the
  // table would cut every other column to its length, none, destroying their rows: the
  // table is refused, and left as it is, instead. A table without any column file is an
  // empty one made by an older version, which made them at the first insert.
  std::vector<std::string> missing;
  std::size_t required = 0;
  for (const ColumnConversion& column : table->conversions_) {
    for (const std::string& file : ColumnFile::RequiredFiles(column.name, *column.type)) {
      ++required;
      std::string path = JoinPath(table->path_, file);
      if (!PathExists(path)) missing.push_back(std::move(path));
    }
  }
  if (!missing.empty() && missing.size() != required) {
    std::string list;
    for (const std::string& path : missing) list += (list.empty() ? "" : ", ") + path;
    return CorruptionError("missing column file " + list + "; the table is left as it is");
  }
  for (const ColumnConversion& column : table->conversions_) {
    BV_ASSIGN_OR_RETURN(auto file, ColumnFile::Open(table->path_, std::string(column.name), *column.type));
    table->columns_->files.push_back(std::move(file));
  }
  table->keys_ = KeyIndex(table->name_, table->SchemaInterface());
  std::vector<std::string> names;
  for (const ColumnConversion& column : table->conversions_) names.emplace_back(column.name);
  // A float the log's JSON cannot hold (NaN, an infinity) goes into the log as its text
  // form; the replay converts it back through the column's type.
  table->log_encoder_.emplace(table->database_, table->name_, names,
                              wal::InsertPayloadEncoder::NonFinite::NonFiniteAsText);
  // A crash between the writes of one batch leaves columns of unequal length; only the
  // rows complete in every column count.
  std::uint64_t rows = 0;
  const auto& files = table->columns_->files;
  if (!files.empty()) {
    rows = files.front()->Rows();
    for (const auto& column : files) rows = std::min(rows, column->Rows());
  }
  for (const auto& column : files) {
    if (column->Rows() > rows) {
      BV_TRY_CTX(column->Truncate(rows), "cutting incomplete rows of column " + column->Name());
    }
  }
  // Deletions of rows the columns no longer hold (cut above) went with them.
  const std::string deleted_path = JoinPath(table->path_, kDeletedRowsFileName);
  if (PathExists(deleted_path)) {
    BV_ASSIGN_OR_RETURN(std::string bytes, ReadFile(deleted_path));
    Result<DeletedRows> decoded = decodeDeletedRows(bytes);
    if (!decoded) return Propagate(decoded.error(), "reading " + deleted_path);
    DeletedRows deleted = std::move(*decoded);
    std::erase_if(deleted, [&](std::uint64_t row) { return row >= rows; });
    table->deleted_ = std::make_shared<const DeletedRows>(std::move(deleted));
    table->deleted_written_ = table->deleted_;
  }
  table->visible_rows_.store(rows);
  table->next_row_ = rows;
  table->log_queued_rows_ = rows;
  return table;
}

storage::Schema DiskTable::SchemaInterface() const { return SchemaFromTableSchema(*schema_); }

void DiskTable::SetWAL(std::shared_ptr<TableLog> log) {
  std::lock_guard lock(write_mu_);
  log_ = std::move(log);
}

void DiskTable::MarkDropped() {
  std::lock_guard lock(write_mu_);
  dropped_ = true;
}

bool DiskTable::IsDropped() const {
  std::lock_guard lock(write_mu_);
  return dropped_;
}

void DiskTable::UnmarkDropped() {
  std::lock_guard lock(write_mu_);
  dropped_ = false;
}

Result<Row> DiskTable::ConvertRow(const RowMap& row) const {
  Row out;
  out.reserve(conversions_.size());
  for (const ColumnConversion& column : conversions_) {
    auto it = row.find(std::string(column.name));
    BV_ASSIGN_OR_RETURN(Value value, ConvertForColumn(it == row.end() ? Value() : it->second, column));
    out.push_back(std::move(value));
  }
  return out;
}

Result<Row> DiskTable::ConvertRow(const ValueObject& row) const {
  Row out;
  out.reserve(conversions_.size());
  for (const ColumnConversion& column : conversions_) {
    auto it = row.find(std::string(column.name));
    BV_ASSIGN_OR_RETURN(Value value, ConvertForColumn(it == row.end() ? Value() : it->second, column));
    out.push_back(std::move(value));
  }
  return out;
}

Status DiskTable::Insert(const RowMap& row) { return insertRows(std::span(&row, 1), true); }

Status DiskTable::InsertRows(std::span<const RowMap> rows) { return insertRows(rows, true); }

Status DiskTable::InsertWithoutWAL(const RowMap& row) {
  return insertRows(std::span(&row, 1), false);
}

DiskTable::Snapshot DiskTable::TakeSnapshot() const {
  std::lock_guard lock(snapshot_mu_);
  return Snapshot{visible_rows_.load(), deleted_, columns_};
}

Status DiskTable::ReplaceRows(std::vector<std::uint64_t> deleted, std::vector<Row>&& rows) {
  for (Row& row : rows) {
    if (row.size() != conversions_.size()) {
      return InvalidArgumentError("row of " + std::to_string(row.size()) + " values for " +
                                  std::to_string(conversions_.size()) + " columns of table " + name_);
    }
    for (std::size_t c = 0; c < row.size(); ++c) BV_TRY(ConvertInPlace(row[c], conversions_[c]));
  }
  if (deleted.empty()) return insertConverted(std::move(rows), true);
  std::vector<Row> removed;
  if (!keys_.Empty()) {
    BV_ASSIGN_OR_RETURN(removed, readKeyRows(deleted));
  }
  return insertConverted(std::move(rows), true, &deleted, removed);
}

Result<std::vector<Row>> DiskTable::readKeyRows(std::span<const std::uint64_t> numbers) const {
  std::vector<std::size_t> columns;
  for (std::size_t key = 0; key < keys_.KeyCount(); ++key) {
    for (std::size_t c : keys_.KeyColumns(key)) {
      if (std::ranges::find(columns, c) == columns.end()) columns.push_back(c);
    }
  }
  std::vector<Row> rows;
  rows.reserve(numbers.size());
  // Deleted rows usually lie close together: one read per stretch of nearby rows.
  constexpr std::uint64_t kGap = 1024;
  std::size_t begin = 0;
  while (begin < numbers.size()) {
    std::size_t end = begin + 1;
    while (end < numbers.size() && numbers[end] - numbers[end - 1] <= kGap) ++end;
    const std::uint64_t first = numbers[begin];
    BV_ASSIGN_OR_RETURN(auto vectors, ReadColumns(first, numbers[end - 1] + 1, columns));
    for (std::size_t i = begin; i < end; ++i) {
      Row row(conversions_.size());
      for (std::size_t c = 0; c < columns.size(); ++c) {
        row[columns[c]] = vectors[c].ValueAt(static_cast<std::size_t>(numbers[i] - first));
      }
      rows.push_back(std::move(row));
    }
    begin = end;
  }
  return rows;
}

Status DiskTable::ensureKeys() {
  if (keys_built_ || keys_.Empty()) return OkStatus();
  keys_.Clear();
  const Snapshot snapshot = TakeSnapshot();
  std::vector<std::uint64_t> live;
  auto deleted = snapshot.deleted->begin();
  for (std::uint64_t chunk = 0; chunk < snapshot.rows; chunk += kScanChunkRows) {
    const std::uint64_t chunk_end = std::min(snapshot.rows, chunk + kScanChunkRows);
    live.clear();
    for (std::uint64_t row = chunk; row < chunk_end; ++row) {
      while (deleted != snapshot.deleted->end() && *deleted < row) ++deleted;
      if (deleted == snapshot.deleted->end() || *deleted != row) live.push_back(row);
    }
    if (live.empty()) continue;
    BV_ASSIGN_OR_RETURN(std::vector<Row> rows, readKeyRows(live));
    // Fails for a table made before its key was checked.
    if (Status taken = keys_.Take(rows, RowNumbers{0, live}); !taken) {
      keys_.Clear();
      return Propagate(taken.error());
    }
  }
  keys_built_ = true;
  return OkStatus();
}

Status DiskTable::CheckKeys() {
  std::lock_guard lock(write_mu_);
  keys_built_ = false;
  return ensureKeys();
}

Status DiskTable::takeKeys(std::span<const Row> rows, std::uint64_t first, const DeletedRows* deleted,
                           std::span<const Row> removed) {
  if (keys_.Empty()) return OkStatus();
  BV_TRY(ensureKeys());
  return keys_.Take(rows, RowNumbers{first, {}}, removed,
                    deleted != nullptr ? std::span<const std::uint64_t>(*deleted) : std::span<const std::uint64_t>());
}

Result<std::vector<std::uint64_t>> DiskTable::FindKey(std::size_t key, std::span<const Value> values) {
  if (key >= keys_.KeyCount() || values.size() != keys_.KeyColumns(key).size()) {
    return InvalidArgumentError("no key number " + std::to_string(key) + " of table " + name_);
  }
  std::vector<Value> converted;
  converted.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    BV_ASSIGN_OR_RETURN(Value value, ConvertForColumn(values[i], conversions_[keys_.KeyColumns(key)[i]]));
    // A value of another kind (text for an integer column) equals a cell by the rules of
    // comparison, which its conversion need not follow.
    if (!values[i].IsNull() && value.Kind() != values[i].Kind()) {
      return InvalidArgumentError("key value " + values[i].ToText() + " is of another kind than its column");
    }
    converted.push_back(std::move(value));
  }
  std::vector<std::uint64_t> rows;
  std::lock_guard lock(write_mu_);
  BV_TRY(ensureKeys());
  keys_.Find(key, converted, rows);
  return rows;
}

void DiskTable::ApplyLoggedDeletes(std::span<const wal::RowRange> ranges) {
  std::lock_guard lock(write_mu_);
  keys_built_ = false;
  const std::uint64_t rows = visible_rows_.load();
  DeletedRows added;
  for (const wal::RowRange& range : ranges) {
    for (std::uint64_t row = range.first; row < range.first + range.count && row < rows; ++row) added.push_back(row);
  }
  // Gathered in log order, which is no row order.
  std::ranges::sort(added);
  std::lock_guard snapshot(snapshot_mu_);
  deleted_ = std::make_shared<const DeletedRows>(mergeDeletedRows(*deleted_, added));
}

Status DiskTable::encodeLogRecords(std::span<const Row> rows, std::uint64_t first,
                                   const DeletedRows* deleted, wal::RecordBatch& batch) const {
  if (deleted != nullptr) {
    std::string& out = batch.BeginRecord(wal::WALRecordType::WALRecordTypeDelete);
    wal::AppendDeletePayload(out, wal::DeletePayload{database_, name_, wal::RangesOf(*deleted)});
    BV_TRY(batch.EndRecord());
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string& out = batch.BeginRecord(wal::WALRecordType::WALRecordTypeInsert);
    Status encoded = log_encoder_->AppendTo(out, rows[i], static_cast<std::int64_t>(first + i));
    if (!encoded) {
      batch.DropRecord();
      return encoded;
    }
    BV_TRY(batch.EndRecord());
  }
  return OkStatus();
}

Status DiskTable::InsertTuples(std::span<const Row> tuples) {
  return InsertTuples(std::vector<Row>(tuples.begin(), tuples.end()));
}

Status DiskTable::InsertTuples(std::vector<Row>&& rows) {
  for (Row& row : rows) {
    if (row.size() != conversions_.size()) {
      return InvalidArgumentError("row of " + std::to_string(row.size()) + " values for " +
                                  std::to_string(conversions_.size()) + " columns of table " + name_);
    }
    for (std::size_t c = 0; c < row.size(); ++c) BV_TRY(ConvertInPlace(row[c], conversions_[c]));
  }
  return insertConverted(std::move(rows), true);
}

Status DiskTable::insertRows(std::span<const RowMap> maps, bool logged) {
  std::vector<Row> rows;
  rows.reserve(maps.size());
  for (const RowMap& map : maps) {
    BV_ASSIGN_OR_RETURN(Row row, ConvertRow(map));
    rows.push_back(std::move(row));
  }
  return insertConverted(std::move(rows), logged);
}

// Every row is converted and checked before this is called, and before anything is logged
// or written: a statement is stored whole or not at all.
Status DiskTable::insertConverted(std::vector<Row> rows, bool logged, const DeletedRows* deleted,
                                  std::span<const Row> removed) {
  if (rows.empty() && deleted == nullptr) return OkStatus();
  if (!logged) return insertUnlogged(rows, deleted, removed);

  std::shared_ptr<TableLog> log;
  {
    std::lock_guard lock(write_mu_);
    log = log_;
  }
  if (!log) return insertUnlogged(rows, deleted, removed);
  // A compaction holds the table's lock throughout: wait for it here, before taking the
  // gate, so that a checkpoint waiting for the gate does not wait for the compaction too.
  if (compacting_.load()) std::lock_guard wait(write_mu_);
  {
    // The gate before the table lock: a checkpoint waiting for the gate never waits for a
    // statement that waits for it.
    std::shared_lock gate(log->insert_gate);
    if (log->wal == nullptr) return InternalError("the store of table " + name_ + " is closed");
    std::unique_lock lock(write_mu_);
    turn_cv_.wait(lock, [&] { return !compacting_.load(); });
    if (dropped_) return NotFoundError("table " + name_ + " has been dropped");
    if (broken_) return Propagate(*broken_);
    // The key check and the rows' entries in the index are one step under the lock that
    // numbers the rows: of two statements with one new key, the second sees the first's.
    BV_TRY(takeKeys(rows, next_row_, deleted, removed));
    const std::uint64_t first = next_row_;
    const std::uint64_t end = first + rows.size();
    next_row_ = end;

    // A statement of many rows frames and checksums its records without the table lock,
    // beside other statements of this table; a small one does it under the lock, which
    // costs less than waiting for its turn below after being overtaken.
    const bool frame_unlocked = rows.size() > kFrameLockedRows;
    if (frame_unlocked) lock.unlock();
    wal::RecordBatch& batch = threadRecordBatch();
    batch.Clear();
    Status appended = encodeLogRecords(rows, first, deleted, batch);
    if (appended) appended = log->wal->PrepareBatch(batch);
    if (frame_unlocked) lock.lock();

    // Statements take their places in the log in row order, so the log holds this table's
    // rows in row order; the flush is shared with every statement queued meanwhile, of this
    // table or another. A statement that failed to frame its records still passes its turn.
    turn_cv_.wait(lock, [&] { return log_queued_rows_ == first; });
    bool queued = false;
    auto take_place = [&] {
      queued = true;
      log_queued_rows_ = end;
      turn_cv_.notify_all();
      lock.unlock();
    };
    // Once the rows are on stable storage, whichever thread flushed them stores them in the
    // column files (the statements of one flush in log order, so in row order); statements
    // of this table that follow each other in one flush are stored together.
    std::optional<Status> stored;
    const wal::DurableStep store{this, [&](bool more) {
                                   std::vector<PendingStore>& run = threadPendingStores();
                                   run.push_back(PendingStore{&rows, first, &stored, deleted});
                                   if (more) return;
                                   storeRun(run);
                                   run.clear();
                                 }};
    if (appended) appended = log->wal->AppendBatch(batch, take_place, store);
    if (!queued) take_place();
    batch.Clear();
    if (!appended) {
      lock.lock();
      keys_built_ = false;  // the failed rows' keys leave with the next rebuild
      // Wait for the statements before ours, which may still be storing their rows.
      turn_cv_.wait(lock, [&] { return visible_rows_.load() == first || broken_.has_value(); });
      if (next_row_ == end && !broken_) {
        next_row_ = first;  // nobody queued behind us: as if never tried
        log_queued_rows_ = first;
      } else if (!broken_) {
        // Later statements took row numbers after ours; the log now has a hole there.
        broken_ = Error(appended.error().Code(),
                        "table " + name_ + " refuses writes until restart: an earlier "
                        "statement failed to reach the log");
        logged_rows_kept_ = false;
      }
      turn_cv_.notify_all();
      return Propagate(appended.error(), "writing the log");
    }
    if (!stored) return InternalError("logged rows of table " + name_ + " were not stored");
    BV_TRY(*stored);
  }
  if (log->after_insert) log->after_insert();
  return OkStatus();
}

std::vector<DiskTable::PendingStore>& DiskTable::threadPendingStores() {
  thread_local std::vector<PendingStore> run;
  return run;
}

void DiskTable::storeRun(std::span<const PendingStore> run) {
  std::unique_lock lock(write_mu_);
  std::vector<Row> gathered;
  std::size_t begin = 0;
  while (begin < run.size()) {
    // The longest stretch of statements whose rows follow each other (a statement that
    // failed to reach the log leaves a gap).
    // A statement with deletions is stored on its own.
    std::size_t end = begin + 1;
    std::uint64_t next = run[begin].first + run[begin].rows->size();
    if (run[begin].deleted == nullptr) {
      while (end < run.size() && run[end].first == next && run[end].deleted == nullptr) {
        next += run[end++].rows->size();
      }
    }
    Status status = OkStatus();
    if (end - begin == 1) {
      status = storeLogged(lock, *run[begin].rows, run[begin].first, run[begin].deleted);
    } else {
      gathered.clear();
      gathered.reserve(next - run[begin].first);
      for (std::size_t i = begin; i < end; ++i) {
        std::ranges::move(*run[i].rows, std::back_inserter(gathered));
      }
      status = storeLogged(lock, gathered, run[begin].first, nullptr);
    }
    for (std::size_t i = begin; i < end; ++i) *run[i].stored = status;
    begin = end;
  }
}

Status DiskTable::storeLogged(std::unique_lock<std::mutex>& lock, std::vector<Row>& rows,
                              std::uint64_t first, const DeletedRows* deleted) {
  // Rows reach the column files in row order: wait for the statements before ours.
  turn_cv_.wait(lock, [&] { return visible_rows_.load() == first || broken_.has_value(); });
  if (broken_) {
    turn_cv_.notify_all();
    if (logged_rows_kept_) {
      return Propagate(*broken_, "the rows are in the log and will be stored at the next start, but");
    }
    return Propagate(*broken_);
  }
  Status written = rows.empty() ? OkStatus() : writeColumns(rows, first);
  if (!written) {
    // The log holds the rows; storing anything more here would give later rows numbers
    // the log disagrees with. The next start applies the logged rows.
    broken_ = Error(written.error().Code(), "table " + name_ +
                                                " refuses writes until restart: " +
                                                written.error().Message());
    turn_cv_.notify_all();
    return Propagate(written.error(),
                     "the rows are in the log and will be stored at the next start, but "
                     "writing the column files failed");
  }
  publish(rows, first, deleted);
  turn_cv_.notify_all();
  return OkStatus();
}

Status DiskTable::insertUnlogged(std::vector<Row>& rows, const DeletedRows* deleted,
                                 std::span<const Row> removed) {
  std::unique_lock lock(write_mu_);
  turn_cv_.wait(lock, [&] { return (visible_rows_.load() == next_row_ && !compacting_.load()) || broken_.has_value(); });
  if (dropped_) return NotFoundError("table " + name_ + " has been dropped");
  if (broken_) return Propagate(*broken_);
  std::uint64_t first = next_row_;
  BV_TRY(takeKeys(rows, first, deleted, removed));
  if (!rows.empty()) {
    Status written = writeColumns(rows, first);
    if (!written) keys_built_ = false;
    BV_TRY(written);
  }
  next_row_ = first + rows.size();
  log_queued_rows_ = next_row_;
  publish(rows, first, deleted);
  return OkStatus();
}

Status DiskTable::writeColumns(std::span<const Row> rows, std::uint64_t first) {
  const auto& files = columns_->files;
  for (std::size_t c = 0; c < files.size(); ++c) {
    Status status = files[c]->AppendColumn(rows, c);
    if (status) continue;
    for (std::size_t done = 0; done < c; ++done) {
      Status undone = files[done]->Truncate(first);
      if (!undone && !broken_) {
        broken_ = Error(undone.error().Code(), "table " + name_ +
                                                   " refuses writes until restart: " +
                                                   undone.error().Message());
      }
    }
    return Propagate(status.error(), "writing column " + files[c]->Name());
  }
  return OkStatus();
}

void DiskTable::publish(std::vector<Row>& rows, std::uint64_t first, const DeletedRows* deleted) {
  // Only the last rows of a batch can stay in the cache; putting the others would evict
  // them again at once. Until a reader has used the cache, inserts leave it alone.
  std::size_t from = rows.size() > kCacheCapacity ? rows.size() - kCacheCapacity : 0;
  if (!cache_in_use_.load(std::memory_order_relaxed)) from = rows.size();
  for (std::size_t i = from; i < rows.size(); ++i) {
    cache_.Put(rowKey(columns_->generation, first + i), Value::List(std::move(rows[i])), 1);
  }
  if (deleted == nullptr) {
    visible_rows_.store(first + rows.size());
    return;
  }
  // Built before the lock, so snapshots wait only for the switch.
  auto merged = std::make_shared<const DeletedRows>(mergeDeletedRows(*TakeSnapshot().deleted, *deleted));
  std::lock_guard lock(snapshot_mu_);
  deleted_ = std::move(merged);
  visible_rows_.store(first + rows.size());
}

Status DiskTable::ApplyLoggedRows(std::uint64_t first, std::span<const Row> rows) {
  std::lock_guard lock(write_mu_);
  keys_built_ = false;
  std::uint64_t visible = visible_rows_.load();
  if (first > visible) {
    return InternalError("logged rows start at " + std::to_string(first) + " past the " +
                         std::to_string(visible) + " rows stored");
  }
  Status applied = OkStatus();
  if (first < visible) {
    for (const auto& column : columns_->files) {
      if (applied) applied = column->Truncate(first);
    }
    visible_rows_.store(first);
    next_row_ = first;
    log_queued_rows_ = first;
  }
  if (applied) applied = writeColumns(rows, first);
  if (!applied) {
    // The log still holds these rows and the next start applies them; a row stored now
    // would take a number the log gives to one of them.
    if (!broken_) {
      broken_ = Error(applied.error().Code(), "table " + name_ +
                                                  " refuses writes until restart: replaying the log failed: " +
                                                  applied.error().Message());
    }
    return applied;
  }
  visible_rows_.store(first + rows.size());
  next_row_ = first + rows.size();
  log_queued_rows_ = next_row_;
  return OkStatus();
}

Result<std::vector<ColumnVector>> DiskTable::ReadColumns(std::uint64_t begin, std::uint64_t end,
                                                         std::span<const std::size_t> columns) const {
  return ReadColumns(TakeSnapshot(), begin, end, columns);
}

Result<std::vector<ColumnVector>> DiskTable::ReadColumns(const Snapshot& snapshot, std::uint64_t begin,
                                                         std::uint64_t end, std::span<const std::size_t> columns) {
  std::vector<ColumnVector> out;
  BV_TRY(ReadColumnsInto(snapshot, begin, end, columns, out));
  return out;
}

Status DiskTable::ReadColumnsInto(const Snapshot& snapshot, std::uint64_t begin, std::uint64_t end,
                                  std::span<const std::size_t> columns, std::vector<ColumnVector>& out) {
  const auto& files = snapshot.columns->files;
  out.resize(columns.size());
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const std::size_t c = columns[k];
    if (c >= files.size()) return InvalidArgumentError("no column number " + std::to_string(c));
    BV_TRY(files[c]->ReadInto(begin, end, out[k]));
  }
  return OkStatus();
}

Result<std::vector<Row>> DiskTable::ReadRows(std::uint64_t begin, std::uint64_t end) const {
  return readRows(TakeSnapshot(), begin, end);
}

Result<std::vector<Row>> DiskTable::readRows(const Snapshot& snapshot, std::uint64_t begin, std::uint64_t end) {
  std::vector<std::size_t> all(snapshot.columns->files.size());
  for (std::size_t c = 0; c < all.size(); ++c) all[c] = c;
  std::vector<Row> rows(static_cast<std::size_t>(end - begin));
  for (Row& row : rows) row.reserve(all.size());
  for (std::uint64_t chunk = begin; chunk < end; chunk += kScanChunkRows) {
    std::uint64_t chunk_end = std::min(end, chunk + kScanChunkRows);
    BV_ASSIGN_OR_RETURN(auto vectors, ReadColumns(snapshot, chunk, chunk_end, all));
    for (const ColumnVector& vector : vectors) {
      for (std::size_t i = 0; i < vector.size; ++i) {
        rows[static_cast<std::size_t>(chunk - begin) + i].push_back(vector.ValueAt(i));
      }
    }
  }
  return rows;
}

Result<Row> DiskTable::GetRow(std::uint64_t index) {
  const Snapshot snapshot = TakeSnapshot();
  std::string key = rowKey(snapshot.columns->generation, index);
  if (index >= snapshot.rows || std::ranges::binary_search(*snapshot.deleted, index)) {
    return NotFoundError("no row " + std::to_string(index));
  }
  cache_in_use_.store(true, std::memory_order_relaxed);
  if (std::optional<Value> cached = cache_.Get(key)) return cached->AsList();
  BV_ASSIGN_OR_RETURN(auto rows, readRows(snapshot, index, index + 1));
  cache_.Put(key, Value::List(rows.front()), 1);
  return std::move(rows.front());
}

Result<SimpleTable> DiskTable::Query(const RowMap* conditions) const {
  const Snapshot snapshot = TakeSnapshot();
  SimpleTable result(std::make_shared<TableSchema>(*schema_));
  // Conditions by column number; one that names no column matches nothing.
  std::vector<std::pair<std::size_t, const Value*>> wanted;
  if (conditions != nullptr) {
    for (const auto& [name, value] : *conditions) {
      auto it = std::find_if(conversions_.begin(), conversions_.end(),
                             [&](const ColumnConversion& c) { return c.name == name; });
      if (it == conversions_.end()) return result;
      wanted.emplace_back(static_cast<std::size_t>(it - conversions_.begin()), &value);
    }
  }
  BV_ASSIGN_OR_RETURN(std::vector<Row> rows, readRows(snapshot, 0, snapshot.rows));
  auto deleted = snapshot.deleted->begin();
  for (std::uint64_t number = 0; number < rows.size(); ++number) {
    Row& row = rows[number];
    while (deleted != snapshot.deleted->end() && *deleted < number) ++deleted;
    if (deleted != snapshot.deleted->end() && *deleted == number) continue;
    bool keep = std::all_of(wanted.begin(), wanted.end(),
                            [&](const auto& w) { return row[w.first] == *w.second; });
    if (keep) result.Rows.push_back(std::move(row));
  }
  result.RowCount = static_cast<std::int64_t>(result.Rows.size());
  return result;
}

bool DiskTable::CompactionDue() const {
  const Snapshot snapshot = TakeSnapshot();
  return !snapshot.deleted->empty() && snapshot.deleted->size() * 4 > snapshot.rows;
}

Status DiskTable::Compact(const std::string& staging) {
  // No UPDATE, DELETE or TRUNCATE holds row numbers of the old generation meanwhile.
  std::lock_guard change(change_mu_);
  std::unique_lock lock(write_mu_);
  if (dropped_ || broken_ || !CompactionDue()) return OkStatus();
  compacting_.store(true);
  struct Resume {
    DiskTable& table;
    ~Resume() {
      table.compacting_.store(false);
      table.turn_cv_.notify_all();
    }
  } resume{*this};
  // Statements that took row numbers store them first (each notifies turn_cv_).
  turn_cv_.wait(lock, [&] { return visible_rows_.load() == next_row_ || broken_.has_value() || dropped_; });
  if (dropped_ || broken_) return OkStatus();
  return compactLocked(staging);
}

Status DiskTable::compactLocked(const std::string& staging) {
  const Snapshot before = TakeSnapshot();
  BV_TRY_CTX(flushLocked(), "compacting table " + name_);
  if (log_ && log_->wal) {
    BV_TRY_CTX(log_->wal->Append(wal::WALRecordType::WALRecordTypeInsert, 0,
                                 wal::EncodeTableCreatedPayload(database_, name_)),
               "compacting table " + name_ + ": logging it");
  }
  Status written = writeLiveRows(before, staging);
  if (written) written = ExchangePaths(staging, path_);
  if (!written) {
    (void)RemoveLeftover(staging);  // what a failure leaves, the next start removes
    return Propagate(written.error(), "compacting table " + name_);
  }
  // Swapped: until the swap is durable, the disk holds either generation, so nothing may
  // be stored in either. The next start finds the one the disk kept.
  auto refuse = [&](const Error& error) {
    broken_ = Error(error.Code(), "table " + name_ + " refuses writes until restart: compacting it failed: " +
                                      error.Message());
    turn_cv_.notify_all();
    return Propagate(error, "compacting table " + name_);
  };
  if (Status synced = SyncDir(ParentDir(path_)); !synced) return refuse(synced.error());
  auto next = std::make_shared<ColumnSet>();
  next->generation = before.columns->generation + 1;
  for (const ColumnConversion& column : conversions_) {
    auto file = ColumnFile::Open(path_, std::string(column.name), *column.type);
    if (!file) return refuse(file.error());
    next->files.push_back(std::move(*file));
  }
  const std::uint64_t live = before.rows - before.deleted->size();
  for (const auto& file : next->files) {
    if (file->Rows() != live) {
      return refuse(CorruptionError("column " + file->Name() + " holds " + std::to_string(file->Rows()) +
                                    " rows after compaction, not " + std::to_string(live)).error());
    }
  }
  {
    std::lock_guard snapshot(snapshot_mu_);
    columns_ = std::move(next);
    deleted_ = std::make_shared<const DeletedRows>();
    visible_rows_.store(live);
  }
  deleted_written_ = deleted_;  // the new directory has no deleted-rows file
  next_row_ = live;
  log_queued_rows_ = live;
  keys_built_ = false;  // the index names rows by number: built again when next needed
  // The old generation's files, now under the staging name; readers of older snapshots
  // keep their descriptors.
  (void)RemoveLeftover(staging);
  return OkStatus();
}

Status DiskTable::writeLiveRows(const Snapshot& snapshot, const std::string& dir) const {
  BV_TRY(RemoveTree(dir));  // left by a compaction that failed or was cut short
  BV_TRY(CreateDirs(dir));
  BV_ASSIGN_OR_RETURN(std::string schema, ReadFile(JoinPath(path_, kSchemaFileName)));
  {
    BV_ASSIGN_OR_RETURN(File file, File::Open(JoinPath(dir, kSchemaFileName), OpenMode::OpenModeCreateNew));
    BV_TRY(file.Append(schema));
    BV_TRY(file.Sync());
    BV_TRY(file.Close());
  }
  const DeletedRows& deleted = *snapshot.deleted;
  std::vector<std::uint32_t> live;
  for (std::size_t c = 0; c < conversions_.size(); ++c) {
    const ColumnConversion& column = conversions_[c];
    for (const std::string& name : ColumnFile::RequiredFiles(column.name, *column.type)) {
      BV_ASSIGN_OR_RETURN(File made, File::Open(JoinPath(dir, name), OpenMode::OpenModeCreateNew));
      BV_TRY(made.Close());
    }
    BV_ASSIGN_OR_RETURN(std::unique_ptr<ColumnFile> out, ColumnFile::Open(dir, std::string(column.name), *column.type));
    const ColumnFile& in = *snapshot.columns->files[c];
    auto next_deleted = deleted.begin();
    for (std::uint64_t first = 0; first < snapshot.rows; first += kScanChunkRows) {
      const std::uint64_t last = std::min(snapshot.rows, first + kScanChunkRows);
      BV_ASSIGN_OR_RETURN(ColumnVector values, in.Read(first, last));
      live.clear();
      for (std::uint64_t row = first; row < last; ++row) {
        if (next_deleted != deleted.end() && *next_deleted == row) {
          ++next_deleted;
          continue;
        }
        live.push_back(static_cast<std::uint32_t>(row - first));
      }
      if (!live.empty()) BV_TRY(out->AppendSelected(values, live));
    }
    BV_TRY(out->Sync());
  }
  return SyncDir(dir);
}

Status DiskTable::FlushToDisk() {
  std::lock_guard lock(write_mu_);
  return flushLocked();
}

Status DiskTable::flushLocked() {
  for (const auto& column : columns_->files) {
    BV_TRY_CTX(column->Sync(), "flushing table " + name_);
  }
  std::shared_ptr<const DeletedRows> deleted = TakeSnapshot().deleted;
  if (deleted != deleted_written_) {
    BV_TRY_CTX(WriteFileAtomically(JoinPath(path_, kDeletedRowsFileName), encodeDeletedRows(*deleted)),
               "flushing the deleted rows of table " + name_);
    deleted_written_ = std::move(deleted);
  }
  return OkStatus();
}

}  // namespace brevault::storage
