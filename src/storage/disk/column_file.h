#pragma once

// One column of a disk table, in up to three files of the table directory (names in
// file_names.h). All integers are little-endian.
//
//   c.bin, numeric and boolean columns: one 8-byte slot per row, value i at byte 8 * i:
//     INT8, INT16, INT32, INT64   signed 64-bit two's complement
//     FLOAT32, FLOAT64            IEEE 754 double
//     BOOLEAN, BOOL               1 or 0 as a signed 64-bit integer
//     null                        eight zero bytes
//   c.bin, string columns: the values' texts one after another, no length, no separator;
//     null is written as the text "<nil>".
//   c.offsets, string columns: one unsigned 64-bit slot per row, the end of value i in
//     c.bin (its start is the end of value i - 1, or 0).
//   c.nulls: the ascending row numbers of the null values, unsigned 64-bit each. The slot
//     in c.bin stays 0 or "<nil>", so c.bin alone keeps its format.
//
// Example, a string column name with the rows "Alice", null, "Bo":
//   name.bin      "Alice<nil>Bo"
//   name.offsets  05 00.. 0A 00.. 0C 00..   (5, 10, 12)
//   name.nulls    01 00 00 00 00 00 00 00   (row 1)
//
// Appends write each file once per batch with plain writes; Sync() makes them durable.
// Within a batch the nulls entries are written first, then c.bin, then c.offsets, so a
// crash leaves at most a tail of incomplete rows, which Open() leaves out of Rows() and
// Truncate() cuts away.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/value.h"
#include "storage/column_type.h"
#include "storage/io/file.h"
#include "storage/schema.h"

namespace brevault::storage {

// The values of one column for a range of rows, typed.
struct ColumnVector {
  ColumnType type = ColumnType::ColumnTypeInt;
  std::size_t size = 0;
  std::vector<std::int64_t> ints;        // ColumnTypeInt and ColumnTypeBool (1 or 0)
  std::vector<double> floats;            // ColumnTypeFloat
  std::string text;                      // ColumnTypeString: the texts one after another
  std::vector<std::uint64_t> text_ends;  // ColumnTypeString: end of value i in `text`
  std::vector<std::uint8_t> nulls;       // 1 where the value is null; empty when none is

  bool IsNull(std::size_t i) const { return !nulls.empty() && nulls[i] != 0; }
  // REQUIRES: type is ColumnTypeString.
  std::string_view TextAt(std::size_t i) const {
    const std::uint64_t start = i == 0 ? 0 : text_ends[i - 1];
    return std::string_view(text).substr(start, text_ends[i] - start);
  }
  Value ValueAt(std::size_t i) const;
};

// What one zone (kZoneRows rows from a multiple of kZoneRows) of a numeric column holds:
// the least and greatest non-null value, and whether it holds nulls. Deleted rows count
// too, so the range may be wider than what a reader sees, never narrower.
struct ZoneRange {
  bool floats = false;      // a ColumnTypeFloat column: the float bounds are the ones set
  bool has_values = false;  // some non-null value: the bounds are set
  bool has_nulls = false;
  std::int64_t int_min = 0, int_max = 0;  // ColumnTypeInt and ColumnTypeBool
  double float_min = 0, float_max = 0;    // ColumnTypeFloat (a zone holding NaN has none)
};

class ColumnFile {
 public:
  // Rows per zone of the ranges kept for numeric columns.
  static constexpr std::uint64_t kZoneRows = 4096;

  // Opens the files of column `name` in `dir` that exist (the others are created by the
  // first append) and counts the complete rows. Fails when a file exists but cannot be
  // opened or measured.
  [[nodiscard]] static Result<std::unique_ptr<ColumnFile>> Open(const std::string& dir,
                                                                std::string name, ColumnType type);

  // The files a column always has once its table has been made: c.bin, and c.offsets for
  // a string column (c.nulls comes with the first null). CREATE TABLE makes them, empty.
  static std::vector<std::string> RequiredFiles(std::string_view name, ColumnType type);

  const std::string& Name() const { return name_; }
  ColumnType Type() const { return type_; }
  // Complete rows in the files.
  std::uint64_t Rows() const { return rows_.load(std::memory_order_acquire); }

  // Appends cell `column` of every row of `rows`; each cell is null or of the column's kind
  // (after ConvertForColumn). On failure the files are cut back to their former length; if
  // that fails too, the column is broken and refuses every later append.
  // REQUIRES: one caller at a time (the table's write lock).
  [[nodiscard]] Status AppendColumn(std::span<const std::vector<Value>> rows, std::size_t column);
  // As AppendColumn, with the values of `values` (read from a column of this type) at the
  // places `places`, in that order: a compaction copies the live rows so, without a Value
  // per cell.
  [[nodiscard]] Status AppendSelected(const ColumnVector& values, std::span<const std::uint32_t> places);
  // Cuts the column back to its first `rows` rows. REQUIRES: rows <= Rows(); the same
  // caller discipline as AppendColumn.
  [[nodiscard]] Status Truncate(std::uint64_t rows);
  // Puts everything appended so far on stable storage; files unchanged since the last Sync
  // are not synced again.
  [[nodiscard]] Status Sync();

  // The values of rows [begin, end). May run concurrently with appends.
  // REQUIRES: begin <= end <= Rows().
  [[nodiscard]] Result<ColumnVector> Read(std::uint64_t begin, std::uint64_t end) const;
  // As Read, into `out`, whose buffers are reused: a scan reading batch after batch into
  // the same vectors neither allocates nor clears them. `out` is unspecified on failure.
  [[nodiscard]] Status ReadInto(std::uint64_t begin, std::uint64_t end, ColumnVector& out) const;

  // The range of zone `zone` of a numeric column, once a Read has covered the whole zone
  // (none before, nor for a string column or a float zone holding NaN). The rows of a
  // complete zone never change but by Truncate, which forgets the zones it cuts.
  std::optional<ZoneRange> Zone(std::uint64_t zone) const;

 private:
  ColumnFile(std::string dir, std::string name, ColumnType type)
      : dir_(std::move(dir)), name_(std::move(name)), type_(type) {}

  bool isString() const { return type_ == ColumnType::ColumnTypeString; }
  [[nodiscard]] Status ensureOpen(std::optional<File>& file, const std::string& file_name);
  // AppendColumn and AppendSelected: `cells` says of its cell i whether it is null, the 8
  // bytes of a numeric one and the text of a string one. On failure the files are cut back.
  template <typename Cells>
  [[nodiscard]] Status appendCells(const Cells& cells);
  template <typename Cells>
  [[nodiscard]] Status writeCells(const Cells& cells);
  [[nodiscard]] Status cutBack(std::uint64_t rows, std::uint64_t data_size, std::size_t nulls);
  // Row numbers of the nulls in [begin, end).
  std::vector<std::uint64_t> nullsIn(std::uint64_t begin, std::uint64_t end) const;

  const std::string dir_;
  const std::string name_;
  const ColumnType type_;
  std::optional<File> data_;     // c.bin
  std::optional<File> offsets_;  // c.offsets (string columns)
  std::optional<File> nulls_file_;
  std::atomic<std::uint64_t> rows_{0};
  std::uint64_t data_size_ = 0;  // bytes of c.bin that hold complete rows
  bool dir_dirty_ = false;  // a file was created since the last Sync
  // Written or cut since the last Sync. Set from the start: the files may hold writes of an
  // earlier run that it never synced (a process that died leaves them in the page cache).
  bool unsynced_ = true;
  std::optional<Error> broken_;
  // The bytes of the batch being appended, one buffer per file (guarded like the appends).
  std::string data_buffer_;
  std::string ends_buffer_;
  std::string nulls_buffer_;

  // Notes the ranges of the complete zones within `values` (rows from `begin`).
  void noteZones(std::uint64_t begin, const ColumnVector& values) const;

  mutable std::mutex zones_mu_;
  mutable std::vector<std::optional<ZoneRange>> zones_;  // guarded by zones_mu_; by zone

  mutable std::mutex nulls_mu_;
  std::vector<std::uint64_t> nulls_;  // guarded by nulls_mu_; ascending
};

}  // namespace brevault::storage
