/*
 * Stores one disk column as c.bin, with c.offsets for strings and c.nulls once a null appears, and
 * reads it back as typed ColumnVectors. Open measures the files and counts only complete rows.
 * Appends go through appendCells, which takes either rows of Values (RowCells) or chosen entries
 * of a ColumnVector (SelectedCells). writeCells builds one buffer per file and writes each once;
 * on failure cutBack restores the former lengths. Reads fill a ColumnVector with one read per file
 * and, as a side effect, record the min/max of every whole zone for Zone. Reads may run alongside
 * appends, so the null list and the zone list are guarded by mutexes and the row count is atomic.
 */
#include "storage/disk/column_file.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "storage/disk/file_names.h"

namespace brevault::storage {
namespace {

// Written into c.bin for null string cells, so c.bin keeps a text for every row without needing
// c.nulls.
constexpr std::string_view kNullText = "<nil>";

// Append buffers larger than this are let go after their batch.
constexpr std::size_t kKeptBufferBytes = 1 << 20;

// Writes the value little-endian on any host; for example, 5 gives 05 00 00 00 00 00 00 00. On a
// little-endian host memcpy already gives that order.
void encodeFixed64(char* out, std::uint64_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &value, 8);
  } else {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(value >> (8 * i));
  }
}

void putFixed64(std::string& out, std::uint64_t value) {
  char bytes[8];
  encodeFixed64(bytes, value);
  out.append(bytes, 8);
}

// The inverse of encodeFixed64. Each byte goes through unsigned char so a byte of 0x80 or more
// does not sign-extend into the higher bytes.
std::uint64_t getFixed64(const char* bytes) {
  std::uint64_t value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, bytes, 8);
  } else {
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  }
  return value;
}

// A missing file yields nullopt rather than being created. Open therefore never creates files;
// ensureOpen creates them on the first append that needs them.
Result<std::optional<File>> openIfPresent(const std::string& path) {
  if (!PathExists(path)) return std::optional<File>();
  BV_ASSIGN_OR_RETURN(File file, File::Open(path, OpenMode::OpenModeWrite));
  return std::optional<File>(std::move(file));
}

// Fills `out` from byte `offset` of `file`; a short read means the file changed under us.
Status readInto(const File& file, std::uint64_t offset, std::span<char> out) {
  BV_ASSIGN_OR_RETURN(std::size_t got, const_cast<File&>(file).ReadAt(offset, out));
  if (got != out.size()) return CorruptionError("read " + file.Path() + ": unexpected end of file");
  return OkStatus();
}

// Reads exactly `n` bytes at `offset`.
Result<std::string> readExactly(const File& file, std::uint64_t offset, std::size_t n) {
  // The string is sized first, so a short read fails instead of returning fewer bytes.
  std::string bytes(n, '\0');
  BV_TRY(readInto(file, offset, bytes));
  return bytes;
}

// Reads `count` 8-byte little-endian slots at `offset` of `file` straight into `out`.
template <typename T>
Status readSlots(const File& file, std::uint64_t offset, std::size_t count, std::vector<T>& out) {
  // T must be an 8-byte type such as int64, uint64 or double. Bytes are read straight into the
  // vector's memory and, on a big-endian host, reordered in place slot by slot.
  static_assert(sizeof(T) == 8);
  out.resize(count);
  BV_TRY(readInto(file, offset, std::span<char>(reinterpret_cast<char*>(out.data()), count * 8)));
  if constexpr (std::endian::native != std::endian::little) {
    for (T& slot : out) {
      std::uint64_t raw = getFixed64(reinterpret_cast<const char*>(&slot));
      std::memcpy(&slot, &raw, 8);
    }
  }
  return OkStatus();
}

}  // namespace

// Nulls are checked first because their slots hold only 0 or "<nil>". Booleans live in `ints` as 1
// or 0.
Value ColumnVector::ValueAt(std::size_t i) const {
  if (IsNull(i)) return Value();
  switch (type) {
    using enum ColumnType;
    case ColumnTypeInt:
      return Value::Int(ints[i]);
    case ColumnTypeBool:
      return Value::Bool(ints[i] != 0);
    case ColumnTypeFloat:
      return Value::Float(floats[i]);
    case ColumnTypeString:
      return Value::Text(std::string(TextAt(i)));
  }
  return Value();
}

// c.nulls is left out because it exists only once a null has been appended.
std::vector<std::string> ColumnFile::RequiredFiles(std::string_view name, ColumnType type) {
  std::vector<std::string> files{ColumnDataFileName(name)};
  if (type == ColumnType::ColumnTypeString) files.push_back(ColumnOffsetsFileName(name));
  return files;
}

Result<std::unique_ptr<ColumnFile>> ColumnFile::Open(const std::string& dir, std::string name,
                                                     ColumnType type) {
  // Uses plain new because the constructor is private.
  std::unique_ptr<ColumnFile> column(new ColumnFile(dir, std::move(name), type));
  BV_ASSIGN_OR_RETURN(column->data_, openIfPresent(JoinPath(dir, ColumnDataFileName(column->name_))));
  std::uint64_t data_size = 0;
  if (column->data_) {
    BV_ASSIGN_OR_RETURN(data_size, column->data_->Size());
  }

  std::uint64_t rows = 0;
  // For a numeric column a trailing partial slot is ignored: a 29-byte c.bin gives 3 rows and
  // data_size_ 24.
  if (!column->isString()) {
    rows = data_size / 8;
    column->data_size_ = rows * 8;
  } else {
    BV_ASSIGN_OR_RETURN(column->offsets_,
                        openIfPresent(JoinPath(dir, ColumnOffsetsFileName(column->name_))));
    // Without an offsets file a string column has 0 rows and data_size_ 0, whatever c.bin holds.
    if (column->offsets_) {
      BV_ASSIGN_OR_RETURN(std::uint64_t offsets_size, column->offsets_->Size());
      rows = offsets_size / 8;
      // A row whose end lies past the data file was cut off before its text was written.
      while (rows > 0) {
        BV_ASSIGN_OR_RETURN(std::string slot, readExactly(*column->offsets_, (rows - 1) * 8, 8));
        std::uint64_t end = getFixed64(slot.data());
        if (end <= data_size) {
          column->data_size_ = end;
          break;
        }
        --rows;
      }
    }
  }
  // The release store pairs with the acquire load in Rows().
  column->rows_.store(rows, std::memory_order_release);

  BV_ASSIGN_OR_RETURN(column->nulls_file_,
                      openIfPresent(JoinPath(dir, ColumnNullsFileName(column->name_))));
  if (column->nulls_file_) {
    BV_ASSIGN_OR_RETURN(std::uint64_t size, column->nulls_file_->Size());
    // Only whole 8-byte entries are read.
    BV_ASSIGN_OR_RETURN(std::string bytes, readExactly(*column->nulls_file_, 0, size / 8 * 8));
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t row = getFixed64(bytes.data() + i);
      // Entries past the complete rows belong to a cut-off tail; Truncate() drops them.
      if (row >= rows || (!column->nulls_.empty() && row <= column->nulls_.back())) break;
      column->nulls_.push_back(row);
    }
  }
  return column;
}

// A newly created file sets dir_dirty_, so the next Sync also syncs the directory and makes the
// new entry durable.
Status ColumnFile::ensureOpen(std::optional<File>& file, const std::string& file_name) {
  if (file) return OkStatus();
  BV_ASSIGN_OR_RETURN(File opened, File::Open(JoinPath(dir_, file_name), OpenMode::OpenModeWrite));
  file = std::move(opened);
  dir_dirty_ = true;
  return OkStatus();
}

namespace {

// Cell `column` of each of `rows`, each null or of the column's kind.
struct RowCells {
  std::span<const std::vector<Value>> rows;
  std::size_t column;

  std::size_t Size() const { return rows.size(); }
  bool IsNull(std::size_t i) const { return rows[i][column].IsNull(); }
  std::uint64_t Bits(std::size_t i, ColumnType type) const {
    const Value& value = rows[i][column];
    switch (type) {
      using enum ColumnType;
      case ColumnTypeInt:
        // A negative int is stored as its two's complement through the unsigned cast.
        return value.IsInt() ? static_cast<std::uint64_t>(value.AsInt()) : 0;
      case ColumnTypeBool:
        return value.IsBool() && value.AsBool() ? 1 : 0;
      case ColumnTypeFloat:
        return std::bit_cast<std::uint64_t>(value.IsFloat() ? value.AsFloat() : 0.0);
      case ColumnTypeString:
        break;
    }
    return 0;
  }
  void AppendText(std::size_t i, std::string& out) const {
    const Value& value = rows[i][column];
    if (value.IsText()) {
      out.append(value.AsText());
    } else {
      // A non-text cell in a string column is written by its text form.
      value.AppendText(out);
    }
  }
};

// The values of `values` at `places`, written as RowCells writes the same values.
struct SelectedCells {
  const ColumnVector& values;
  std::span<const std::uint32_t> places;

  std::size_t Size() const { return places.size(); }
  bool IsNull(std::size_t i) const { return values.IsNull(places[i]); }
  std::uint64_t Bits(std::size_t i, ColumnType type) const {
    // A null gives zero bits, the same bytes RowCells writes for a null. Zero is also the bit
    // pattern of 0.0.
    if (IsNull(i)) return type == ColumnType::ColumnTypeFloat ? std::bit_cast<std::uint64_t>(0.0) : 0;
    switch (type) {
      using enum ColumnType;
      case ColumnTypeInt:
        return static_cast<std::uint64_t>(values.ints[places[i]]);
      case ColumnTypeBool:
        return values.ints[places[i]] != 0 ? 1 : 0;
      case ColumnTypeFloat:
        return std::bit_cast<std::uint64_t>(values.floats[places[i]]);
      case ColumnTypeString:
        break;
    }
    return 0;
  }
  void AppendText(std::size_t i, std::string& out) const { out.append(values.TextAt(places[i])); }
};

}  // namespace

Status ColumnFile::AppendColumn(std::span<const std::vector<Value>> rows, std::size_t column) {
  return appendCells(RowCells{rows, column});
}

Status ColumnFile::AppendSelected(const ColumnVector& values, std::span<const std::uint32_t> places) {
  // SelectedCells reads the buffers that belong to type_, so values of another type would be read
  // from the wrong or empty vectors.
  if (values.type != type_) {
    return InvalidArgumentError("column " + name_ + " cannot take values read from a column of another type");
  }
  return appendCells(SelectedCells{values, places});
}

template <typename Cells>
Status ColumnFile::appendCells(const Cells& cells) {
  // A column whose rollback failed refuses every later append, reusing the stored error.
  if (broken_) return Propagate(*broken_, "column " + name_ + " is unusable until restart");
  if (cells.Size() == 0) return OkStatus();
  // The old lengths are taken before writing, so cutBack can restore exactly this point.
  std::uint64_t old_rows = Rows();
  std::uint64_t old_data_size = data_size_;
  std::size_t old_nulls;
  {
    std::lock_guard lock(nulls_mu_);
    old_nulls = nulls_.size();
  }
  Status status = writeCells(cells);
  // A successful Status is truthy, so this returns on success.
  if (status) return status;
  // Leave no partial batch behind: later appends must start at a row boundary.
  Status undone = cutBack(old_rows, old_data_size, old_nulls);
  // A failed rollback leaves the files at unknown lengths, so the column is marked broken.
  if (!undone) broken_ = undone.error();
  return status;
}

template <typename Cells>
Status ColumnFile::writeCells(const Cells& cells) {
  const std::size_t count = cells.Size();
  // The row number of cell 0: null entries and offsets slots are numbered from it.
  std::uint64_t first = Rows();
  // The batch's bytes for each file, built in buffers kept from one batch to the next.
  std::string& nulls_bytes = nulls_buffer_;
  std::string& data = data_buffer_;
  std::string& ends = ends_buffer_;
  nulls_bytes.clear();
  data.clear();
  ends.clear();
  // For strings the ends buffer is sized up front while texts are appended; for numbers the data
  // buffer holds fixed 8-byte slots.
  if (isString()) {
    ends.resize(count * 8);
  } else {
    data.resize(count * 8);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const bool null = cells.IsNull(i);
    if (null) putFixed64(nulls_bytes, first + i);
    if (!isString()) {
      encodeFixed64(data.data() + 8 * i, cells.Bits(i, type_));
      continue;
    }
    if (null) {
      data.append(kNullText);
    } else {
      cells.AppendText(i, data);
    }
    // Ends are absolute positions in c.bin: with data_size_ 10 and cell "Bo" as the first of the
    // batch, the end is 12.
    encodeFixed64(ends.data() + 8 * i, data_size_ + data.size());
  }

  // Set before any write, so even a partly failed batch gets synced.
  unsynced_ = true;
  if (!nulls_bytes.empty()) {
    BV_TRY(ensureOpen(nulls_file_, ColumnNullsFileName(name_)));
    std::size_t count;
    {
      std::lock_guard lock(nulls_mu_);
      count = nulls_.size();
    }
    // New null entries go right after those already known, and are written before c.bin and
    // c.offsets.
    BV_TRY(nulls_file_->WriteAt(count * 8, nulls_bytes));
  }
  BV_TRY(ensureOpen(data_, ColumnDataFileName(name_)));
  // Writing at data_size_ overwrites any cut-off tail that Open left out.
  BV_TRY(data_->WriteAt(data_size_, data));
  if (isString()) {
    BV_TRY(ensureOpen(offsets_, ColumnOffsetsFileName(name_)));
    BV_TRY(offsets_->WriteAt(first * 8, ends));
  }

  {
    // Memory state changes only after every write has succeeded, so a failure leaves nulls_,
    // data_size_ and rows_ as they were. rows_ is stored last, so a reader sees the new rows only
    // once their null entries are in nulls_.
    std::lock_guard lock(nulls_mu_);
    for (std::size_t i = 0; i < nulls_bytes.size(); i += 8) {
      nulls_.push_back(getFixed64(nulls_bytes.data() + i));
    }
  }
  data_size_ += data.size();
  rows_.store(first + count, std::memory_order_release);
  // A huge batch does not pin its buffers for the life of the table.
  for (std::string* buffer : {&nulls_bytes, &data, &ends}) {
    if (buffer->capacity() > kKeptBufferBytes) std::string().swap(*buffer);
  }
  return OkStatus();
}

// Files are cut before memory. The resizes use min so they never grow. Zones are kept only if they
// lie wholly below `rows`: 5000 rows keep 5000 / 4096 = 1 zone.
Status ColumnFile::cutBack(std::uint64_t rows, std::uint64_t data_size, std::size_t nulls) {
  unsynced_ = true;
  if (data_) BV_TRY(data_->Truncate(data_size));
  if (offsets_) BV_TRY(offsets_->Truncate(rows * 8));
  if (nulls_file_) BV_TRY(nulls_file_->Truncate(nulls * 8));
  {
    std::lock_guard lock(nulls_mu_);
    nulls_.resize(std::min(nulls_.size(), nulls));
  }
  {
    std::lock_guard lock(zones_mu_);
    zones_.resize(std::min<std::size_t>(zones_.size(), static_cast<std::size_t>(rows / kZoneRows)));
  }
  data_size_ = data_size;
  rows_.store(rows, std::memory_order_release);
  return OkStatus();
}

Status ColumnFile::Truncate(std::uint64_t rows) {
  // A string column's length is the end of its last kept row, read from c.offsets.
  std::uint64_t data_size = rows * 8;
  if (isString()) {
    data_size = 0;
    if (rows > 0) {
      BV_ASSIGN_OR_RETURN(std::string slot, readExactly(*offsets_, (rows - 1) * 8, 8));
      data_size = getFixed64(slot.data());
    }
  }
  std::size_t nulls;
  {
    std::lock_guard lock(nulls_mu_);
    // The count of nulls below `rows`: for nulls {1, 5, 9} and rows 6, 2 entries stay.
    nulls = static_cast<std::size_t>(std::lower_bound(nulls_.begin(), nulls_.end(), rows) -
                                     nulls_.begin());
  }
  Status status = cutBack(rows, data_size, nulls);
  if (!status) broken_ = status.error();
  return status;
}

Status ColumnFile::Sync() {
  // Every checkpoint syncs every table: most of them have not changed since the last.
  if (unsynced_) {
    for (std::optional<File>* file : {&data_, &offsets_, &nulls_file_}) {
      if (*file) BV_TRY((*file)->Sync());
    }
    unsynced_ = false;
  }
  if (dir_dirty_) {
    // Makes files created since the last Sync durable as directory entries.
    BV_TRY(SyncDir(dir_));
    dir_dirty_ = false;
  }
  return OkStatus();
}

std::vector<std::uint64_t> ColumnFile::nullsIn(std::uint64_t begin, std::uint64_t end) const {
  // Two binary searches over the ascending list. The copy is taken under the lock so the caller
  // can use it without holding the lock.
  std::lock_guard lock(nulls_mu_);
  auto from = std::lower_bound(nulls_.begin(), nulls_.end(), begin);
  auto to = std::lower_bound(from, nulls_.end(), end);
  return std::vector<std::uint64_t>(from, to);
}

Result<ColumnVector> ColumnFile::Read(std::uint64_t begin, std::uint64_t end) const {
  ColumnVector out;
  BV_TRY(ReadInto(begin, end, out));
  return out;
}

Status ColumnFile::ReadInto(std::uint64_t begin, std::uint64_t end, ColumnVector& out) const {
  out.type = type_;
  out.size = static_cast<std::size_t>(end - begin);
  out.nulls.clear();
  // Only the buffers of the column's type are filled: the others are let go.
  if (type_ != ColumnType::ColumnTypeInt && type_ != ColumnType::ColumnTypeBool) std::vector<std::int64_t>().swap(out.ints);
  if (type_ != ColumnType::ColumnTypeFloat) std::vector<double>().swap(out.floats);
  if (!isString()) {
    std::string().swap(out.text);
    std::vector<std::uint64_t>().swap(out.text_ends);
  }
  // An empty range returns before touching files, so a column without c.bin reads fine when empty.
  if (out.size == 0) {
    out.ints.clear();
    out.floats.clear();
    out.text.clear();
    out.text_ends.clear();
    return OkStatus();
  }
  if (!data_) return CorruptionError("column " + name_ + " has no data file");

  std::vector<std::uint64_t> null_rows = nullsIn(begin, end);
  if (!null_rows.empty()) {
    // Allocated only when a null exists, so an empty `nulls` means no nulls.
    out.nulls.assign(out.size, 0);
    for (std::uint64_t row : null_rows) out.nulls[row - begin] = 1;
  }

  if (!isString()) {
    if (type_ == ColumnType::ColumnTypeFloat) {
      BV_TRY(readSlots(*data_, begin * 8, out.size, out.floats));
    } else {
      BV_TRY(readSlots(*data_, begin * 8, out.size, out.ints));
    }
    // Zones are noted only for numeric columns.
    noteZones(begin, out);
    return OkStatus();
  }

  // One read of the ends of rows begin - 1 .. end - 1 (into text_ends, then shifted down
  // by one slot and made relative to the start of row begin), then one of the texts.
  const std::uint64_t first_slot = begin == 0 ? 0 : begin - 1;
  const std::size_t slots = static_cast<std::size_t>(end - first_slot);
  std::vector<std::uint64_t>& ends = out.text_ends;
  BV_TRY(readSlots(*offsets_, first_slot * 8, slots, ends));
  const std::uint64_t start = begin == 0 ? 0 : ends.front();
  const std::size_t skip = begin == 0 ? 0 : 1;
  if (ends.back() < start) return CorruptionError("column " + name_ + ": offsets out of order");
  const std::uint64_t length = ends.back() - start;
  std::uint64_t previous = start;
  for (std::size_t i = skip; i < slots; ++i) {
    // Each end must be no less than the one before and within the length; otherwise the text read
    // would be sliced out of bounds.
    if (ends[i] < previous || ends[i] - start > length) {
      return CorruptionError("column " + name_ + ": offsets out of order");
    }
    previous = ends[i];
    ends[i - skip] = ends[i] - start;
  }
  // Drops the extra slot read for row begin - 1.
  ends.resize(out.size);
  out.text.resize(length);
  BV_TRY(readInto(*data_, start, out.text));
  return OkStatus();
}

std::optional<ZoneRange> ColumnFile::Zone(std::uint64_t zone) const {
  std::lock_guard lock(zones_mu_);
  if (zone >= zones_.size()) return std::nullopt;
  return zones_[static_cast<std::size_t>(zone)];
}

void ColumnFile::noteZones(std::uint64_t begin, const ColumnVector& values) const {
  const std::uint64_t end = begin + values.size;
  // Rounds begin up to a zone boundary, and the loop covers only zones that lie wholly inside
  // [begin, end). With begin 100 and end 9000, only zone 1 (rows 4096..8191) qualifies.
  const std::uint64_t first_zone = (begin + kZoneRows - 1) / kZoneRows;
  for (std::uint64_t zone = first_zone; (zone + 1) * kZoneRows <= end; ++zone) {
    {
      std::lock_guard lock(zones_mu_);
      // A zone already noted is skipped, since its rows do not change.
      if (zone < zones_.size() && zones_[static_cast<std::size_t>(zone)]) continue;
    }
    // The zone's first row as an index into `values`.
    const std::size_t from = static_cast<std::size_t>(zone * kZoneRows - begin);
    const std::size_t to = from + kZoneRows;
    ZoneRange range;
    range.floats = type_ == ColumnType::ColumnTypeFloat;
    bool usable = true;
    for (std::size_t i = from; i < to; ++i) {
      if (values.IsNull(i)) {
        range.has_nulls = true;
        continue;
      }
      if (type_ == ColumnType::ColumnTypeFloat) {
        const double v = values.floats[i];
        // A zone holding NaN gets no range, because min and max against NaN are not ordered.
        if (std::isnan(v)) {
          usable = false;
          break;
        }
        range.float_min = range.has_values ? std::min(range.float_min, v) : v;
        range.float_max = range.has_values ? std::max(range.float_max, v) : v;
      } else {
        const std::int64_t v = values.ints[i];
        range.int_min = range.has_values ? std::min(range.int_min, v) : v;
        range.int_max = range.has_values ? std::max(range.int_max, v) : v;
      }
      range.has_values = true;
    }
    if (!usable) continue;
    std::lock_guard lock(zones_mu_);
    // A Truncate since this Read began may have cut the zone: note only zones still whole.
    if ((zone + 1) * kZoneRows > rows_.load(std::memory_order_acquire)) return;
    // The zones in between stay nullopt until a read covers them.
    if (zones_.size() <= zone) zones_.resize(static_cast<std::size_t>(zone + 1));
    zones_[static_cast<std::size_t>(zone)] = range;
  }
}

}  // namespace brevault::storage
