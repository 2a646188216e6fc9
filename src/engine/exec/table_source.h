#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "storage/disk/column_file.h"
#include "storage/schema.h"
#include "storage/table_store.h"

namespace brevault::engine::exec {

// Called with the table's number of a batch's first row, the number of rows of the batch,
// the values of the scanned columns (which it may move out, or swap with vectors of its
// own: the scan reads its next batch into whatever is left there) and the places in the
// batch of its deleted rows (ascending; mostly none), which are no rows of the table and
// must be skipped; returns false to stop the scan.
using ColumnBatchFn = std::function<bool(std::uint64_t first_row, std::size_t rows,
                                         std::span<storage::ColumnVector> columns,
                                         std::span<const std::uint32_t> deleted)>;
// Sets `selected` to the places 0 .. rows - 1 of a batch but its `deleted` ones (ascending,
// as a ColumnBatchFn has them).
inline void LiveRows(std::size_t rows, std::span<const std::uint32_t> deleted, std::vector<std::uint32_t>& selected) {
  selected.resize(rows);
  std::iota(selected.begin(), selected.end(), 0U);
  if (deleted.empty()) return;
  std::size_t kept = 0;
  auto next_deleted = deleted.begin();
  for (std::uint32_t place : selected) {
    if (next_deleted != deleted.end() && *next_deleted == place) {
      ++next_deleted;
      continue;
    }
    selected[kept++] = place;
  }
  selected.resize(kept);
}
// The range of zone `zone` (storage::ColumnFile::kZoneRows rows) of the column numbered
// `column`, when the table knows it.
using ZoneFn = std::function<std::optional<storage::ZoneRange>(std::size_t column, std::uint64_t zone)>;
// Whether the scan may pass over rows [first_row, end_row) unread: none of them can match.
// `zone` gives the ranges of the files the scan reads (row numbers mean something only in
// their generation of column files).
using BatchSkipFn = std::function<bool(std::uint64_t first_row, std::uint64_t end_row, const ZoneFn& zone)>;
// The conjuncts of a WHERE that test one column of a table against constants, run on the
// column values of a batch before any row is built (as a scan runs them; MakeBatchFilter).
struct BatchFilter {
  std::vector<std::size_t> columns;  // the table's columns the tests read, ascending
  BatchSkipFn skip;                  // unset when no zone range can show a batch holds no match
  // Keeps in `selected` (places in the batch, ascending) the rows that pass every test;
  // `values` holds one entry per column of the table, read for those of `columns`.
  std::function<void(std::span<const storage::ColumnVector> values, std::vector<std::uint32_t>& selected)> select;
  bool whole = false;  // whether the tests are all of the WHERE
};
// A columnar scan: the columns numbered `columns`, in batches of at most `batch_rows` rows,
// but the batches `skip` (when set) passes over. With one `on_batch`, the batches come in
// row order on the calling thread. With several (workers), a table large enough for it
// (`rows_per_worker` rows a thread) is scanned on that many threads at once, the calling one among them: each takes the next
// batch not yet taken and hands it to its own `on_batch` (so each sees its batches in row
// order); `skip` is then called from all of them. A smaller table is scanned as with one,
// through on_batch[0], and so is one whose batches are mostly passed over (the other
// workers start only once the calling thread has read a few). Every worker thread runs as
// part of the caller's statement (CurrentStatement()).
using ColumnarScanFn =
    std::function<Status(std::span<const std::size_t> columns, std::uint64_t batch_rows, const BatchSkipFn& skip,
                         std::span<const ColumnBatchFn> on_batch, std::uint64_t rows_per_worker)>;
// Rows a table needs per worker thread before a columnar scan uses one more.
inline constexpr std::uint64_t kRowsPerScanWorker = 1 << 14;
// The same for a scan that only counts the rows passing its column tests, about a
// nanosecond a row: another thread pays for its start, and on a busy machine for the wait
// until it is scheduled again to finish its batch, only past millions of rows.
inline constexpr std::uint64_t kRowsPerCountWorker = 1 << 22;
// Rows [begin, end) of the columns numbered `columns`, read directly: a top-n sort reads the
// rest of the few rows it keeps this way.
using ColumnFetchFn = std::function<Result<std::vector<storage::ColumnVector>>(
    std::span<const std::size_t> columns, std::uint64_t begin, std::uint64_t end)>;

// The live rows, as of one snapshot, whose key number `key` has one of `tuples` (one value
// per key column), read through the key's index: of each, the columns numbered `columns`.
// Fails when a value does not fit its column as it is (the caller then reads the whole
// table): storage::Table::FindKeyRows.
using KeyLookupFn = std::function<Result<std::vector<storage::Row>>(
    std::size_t key, std::span<const storage::Row> tuples, std::span<const std::size_t> columns)>;

// A table a query reads, in one of three forms (the first one set is used):
//   - `columnar`: a disk table scanned column by column, reading only the columns needed;
//   - `rows`: an in-memory result table (a WITH table of the in-memory executor);
//   - `table`: any stored table, walked row map by row map.
struct TableSource {
  std::vector<std::string> columns;  // the table's columns, in order
  ColumnarScanFn columnar;
  ColumnFetchFn fetch;  // set along with `columnar`
  bool zones = false;   // whether `columnar` knows zone ranges
  // The table's keys as column positions, and their index (unset without keys).
  std::vector<std::vector<std::size_t>> keys;
  std::vector<std::string> key_names;  // the keys as "(a, b)", for EXPLAIN
  KeyLookupFn lookup;
  std::shared_ptr<const storage::SimpleTable> rows;
  std::shared_ptr<storage::Table> table;
};

// Finds the tables a query names. The error is what the query fails with ("table not found:
// x" in the engine).
class TableResolver {
 public:
  virtual ~TableResolver() = default;
  // The table `name` of `database` (empty when the query did not write one: the current
  // database).
  [[nodiscard]] virtual Result<TableSource> ResolveTable(const std::string& database, const std::string& name) = 0;
};

}  // namespace brevault::engine::exec
