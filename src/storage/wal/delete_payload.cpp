/*
 * Writes and reads the delete record's payload. RangesOf folds sorted row numbers into runs,
 * AppendDeletePayload writes those runs after the length-prefixed names, and DecodeDeletePayload
 * reads them back through a bounds-checked Cursor. Decoding refuses any bytes that do not hold
 * ascending, separated, nonempty and non-wrapping ranges.
 */
#include "storage/wal/delete_payload.h"

#include "storage/wal/wal_format.h"

namespace brevault::storage::wal {
namespace {

// Each read either consumes what it returns or reports false, and decoding stops at the first
// false.
class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}
  bool Fixed32(std::uint32_t& value) {
    if (data_.size() < 4) return false;
    value = DecodeFixed32(data_.data());
    data_.remove_prefix(4);
    return true;
  }
  bool Fixed64(std::uint64_t& value) {
    if (data_.size() < 8) return false;
    value = DecodeFixed64(data_.data());
    data_.remove_prefix(8);
    return true;
  }
  bool Text(std::string& value) {
    std::uint32_t length = 0;
    if (!Fixed32(length) || data_.size() < length) return false;
    value.assign(data_.substr(0, length));
    data_.remove_prefix(length);
    return true;
  }
  std::size_t Left() const { return data_.size(); }

 private:
  std::string_view data_;
};

}  // namespace

std::vector<RowRange> RangesOf(std::span<const std::uint64_t> rows) {
  std::vector<RowRange> ranges;
  for (std::size_t i = 0; i < rows.size();) {
    // A run grows while each number is one more than the last: {3, 4, 5, 9} gives {3, 3} and {9,
    // 1}; an empty span gives no ranges.
    std::size_t end = i + 1;
    while (end < rows.size() && rows[end] == rows[end - 1] + 1) ++end;
    ranges.push_back(RowRange{rows[i], end - i});
    i = end;
  }
  return ranges;
}

void AppendDeletePayload(std::string& out, const DeletePayload& payload) {
  PutFixed32(out, static_cast<std::uint32_t>(payload.database.size()));
  out.append(payload.database);
  PutFixed32(out, static_cast<std::uint32_t>(payload.table.size()));
  out.append(payload.table);
  PutFixed64(out, payload.ranges.size());
  for (const RowRange& range : payload.ranges) {
    PutFixed64(out, range.first);
    PutFixed64(out, range.count);
  }
}

Result<DeletePayload> DecodeDeletePayload(std::string_view data) {
  DeletePayload payload;
  Cursor cursor(data);
  std::uint64_t ranges = 0;
  if (!cursor.Text(payload.database) || !cursor.Text(payload.table) || !cursor.Fixed64(ranges)) {
    return CorruptionError("delete record too short");
  }
  // Requiring exactly 16 bytes per range refuses leftover bytes and keeps the reserve below within
  // the record's own size.
  if (ranges != cursor.Left() / 16 || cursor.Left() % 16 != 0) {
    return CorruptionError("delete record of " + std::to_string(ranges) + " ranges has " +
                           std::to_string(cursor.Left()) + " bytes for them");
  }
  payload.ranges.reserve(ranges);
  for (std::uint64_t r = 0; r < ranges; ++r) {
    RowRange range;
    (void)cursor.Fixed64(range.first);  // the length was checked above
    (void)cursor.Fixed64(range.count);
    // Touching ranges are refused too: {1, 2} then {3, 1} fails, as 3 is not greater than 1 + 2.
    const bool after_previous =
        payload.ranges.empty() || range.first > payload.ranges.back().first + payload.ranges.back().count;
    // first + count wraps below first when a range runs past the largest row number.
    if (range.count == 0 || range.first + range.count < range.first || !after_previous) {
      return CorruptionError("delete record with a bad row range");
    }
    payload.ranges.push_back(range);
  }
  return payload;
}

}  // namespace brevault::storage::wal
