#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "storage/io/file.h"
#include "storage/wal/wal_format.h"

namespace brevault::storage::wal {

// Reads a log file written by WAL, record by record, from the first. Used by one thread.
class WALReader {
 public:
  // The next record; nullopt at a clean end of the file (after the last whole record, or at
  // a zeroed tail: see wal_format.h).
  // Errors, all ErrorCodeCorruption, each ending the file for the caller (nothing after
  // them can be trusted to start at a record boundary):
  //   "unexpected end of file in record after sequence %d" (a record cut off by a crash; a
  //   zeroed record head with other bytes after it counts as one),
  //   "checksum mismatch for record %d" (the stored sequence number, decimal).
  // A length field claiming more bytes than the file holds counts as cut off; the reader
  // never allocates more than the file's size.
  [[nodiscard]] Result<std::optional<WALRecord>> ReadNext();

  const WALHeader& Header() const { return header_; }
  // Bytes of the file taken up by the header and the records read so far.
  std::uint64_t Offset() const { return offset_; }
  std::uint64_t FileSize() const { return file_size_; }
  const std::string& Path() const { return file_.Path(); }

 private:
  friend Result<std::unique_ptr<WALReader>> NewWALReader(const std::string& path);
  WALReader(File file, WALHeader header, std::uint64_t file_size)
      : file_(std::move(file)), header_(header), offset_(kWALHeaderSize), file_size_(file_size) {}

  // Reads exactly `n` bytes at offset_ + `at` into `out`; false when the file ends first.
  [[nodiscard]] Result<bool> readAt(std::uint64_t at, std::size_t n, std::string& out);
  // Whether every byte from offset_ + `at` to the end of the file is zero.
  [[nodiscard]] Result<bool> onlyZerosAfter(std::uint64_t at);

  File file_;
  WALHeader header_;
  std::uint64_t offset_;
  std::uint64_t file_size_;
  std::uint64_t last_sequence_ = 0;
  bool zeroed_tail_ = false;  // the end was found at a zeroed tail
};

// Opens the log file at `path` and checks its header. Errors: "open WAL file: ...",
// "read WAL header: unexpected end of file" (shorter than 16 bytes), "invalid WAL magic
// number". The version and the header's sequence are not examined.
[[nodiscard]] Result<std::unique_ptr<WALReader>> NewWALReader(const std::string& path);

}  // namespace brevault::storage::wal
