#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace brevault::storage::wal {

// The payload of a delete record: the rows of one table that a statement removed, by row
// number. Little-endian, no gaps:
//
//   offset 0   4  database length D
//   offset 4   D  database name
//   4+D        4  table length T
//   8+D        T  table name
//   8+D+T      8  range count R
//   16+D+T  16*R  ranges: first row (8), row count (8), ascending and not touching
//
// Row numbers never change while a record can still be replayed (a table is rewritten only
// after a checkpoint took its records out of the log), so applying a record twice removes
// the same rows twice: replay needs no bookkeeping to apply each exactly once.
//
// An UPDATE logs one delete record for the old row versions and one insert record per new
// version, all in one statement (one txn id and a commit record), so it is replayed whole
// or not at all.
struct RowRange {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  bool operator==(const RowRange&) const = default;
};

struct DeletePayload {
  std::string database;
  std::string table;
  std::vector<RowRange> ranges;  // ascending, not touching, none empty
};

// The ranges of `rows`. REQUIRES: ascending and distinct.
std::vector<RowRange> RangesOf(std::span<const std::uint64_t> rows);

// Appends the payload of `payload` to `out`.
void AppendDeletePayload(std::string& out, const DeletePayload& payload);
// Reads a payload back; fails with ErrorCodeCorruption on a short or malformed one (ranges
// out of order or touching, an empty or overflowing range, bytes left over).
[[nodiscard]] Result<DeletePayload> DecodeDeletePayload(std::string_view data);

}  // namespace brevault::storage::wal
