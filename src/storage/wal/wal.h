#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "storage/io/file.h"
#include "storage/wal/record_batch.h"
#include "storage/wal/wal_format.h"

namespace brevault::storage::wal {

// The zeroed tail of a new log file, and the steps it grows by (see WAL).
inline constexpr std::uint64_t kWALFirstTailBytes = 1 << 20;
inline constexpr std::uint64_t kWALTailStepBytes = 4 << 20;
// A group of appends this large that does not fit the zeroed tail extends the file itself.
inline constexpr std::uint64_t kWALDirectGroupBytes = 64 << 10;

// Text of the error every append to a closed log gets.
inline constexpr std::string_view kWALClosedMessage = "WAL is closed";

// One open log file (format in wal_format.h). Appends go after the last record; a record
// is on stable storage only after Sync(). Thread-safe: every operation takes the file's
// own lock.
//
// The file is kept longer than its records by a zeroed tail (wal_format.h), so that a
// flush overwrites space the file has and the file system need not also commit a new file
// size: on ext4 that halves the time of a small flush, and even with the zeros written
// once more it beats appending for small groups. A new file gets kWALFirstTailBytes of
// zeros, and the tail grows kWALTailStepBytes at a time. A group of kWALDirectGroupBytes or
// more that does not fit the tail extends the file directly: its bytes would reach the
// page cache twice (zeros, then records) and the disk with a step of zeros besides, which
// costs such a group more than a flush that records the new size. Growing the tail is best effort: on
// a full disk the records still go in when they fit, and the file grows no more tail.
//
// A failed write is undone by cutting the file back to its last good end, and the next
// record reuses the sequence number. If the cut fails too, or a Sync fails, the file's
// state is unknown and every later Append and Sync fails with the stored error.
class WAL {
 public:
  // Appends one record and returns it (Sequence, Timestamp and Checksum filled in). The
  // record is not yet synced.
  [[nodiscard]] Result<WALRecord> Append(WALRecordType type, std::uint64_t txn_id,
                                         std::string_view data);
  // Appends the records of `batches`, in order, with one write: seals each batch (its
  // records numbered on from the file's last sequence number) and writes their bytes. All
  // or none are appended. REQUIRES: every batch stamped (RecordBatch::Stamp).
  [[nodiscard]] Status AppendBatches(std::span<RecordBatch* const> batches);

  // Flushes the written records to stable storage. Nothing when closed.
  [[nodiscard]] Status Sync();
  // Closing twice is fine; a closed log refuses appends with "WAL is closed".
  [[nodiscard]] Status Close();

  // The rotation counter: grows by N + 12 for each record of N payload bytes.
  std::int64_t Size() const;
  // Whether a limit is set (at least 1) and Size() has reached it.
  bool NeedsRotation() const;
  // Whether a failed sync (or a write that could not be undone) has left the file's state
  // unknown.
  bool Failed() const;
  const std::string& Path() const { return path_; }
  std::int64_t Number() const { return number_; }

 private:
  friend Result<std::unique_ptr<WAL>> NewWAL(const std::string& dir, std::int64_t max_size);
  WAL(File file, std::string path, std::int64_t number, std::int64_t max_size, std::uint64_t end,
      std::uint64_t allocated)
      : file_(std::move(file)), path_(std::move(path)), number_(number), max_size_(max_size),
        end_(end), allocated_(allocated) {}

  // Grows the zeroed tail so that `bytes` more fit after end_, when worth it. Best effort.
  void preallocateLocked(std::uint64_t bytes);

  mutable std::mutex mu_;
  File file_;
  std::string path_;
  std::int64_t number_;
  std::uint64_t sequence_ = 0;
  std::int64_t file_size_ = 0;
  std::int64_t max_size_;
  std::uint64_t end_;        // the end of the last good append
  std::uint64_t allocated_;  // the file's size as far as known: end_ and the zeroed tail
  bool grow_tail_ = true;    // false once a step failed for want of room
  bool closed_ = false;
  std::optional<Error> failure_;
};

// Opens a new log file in `dir` (created with its parents, 0755), named after the current
// time but always above every log file already there, writes its header and makes the
// header and the directory entry durable. `max_size` is the rotation limit (0 or less:
// never). Errors: "create WAL directory: ...", "open WAL file: ...", or the write error.
[[nodiscard]] Result<std::unique_ptr<WAL>> NewWAL(const std::string& dir, std::int64_t max_size);

// Nanoseconds since 1970-01-01 UTC.
std::int64_t NowNanos();

}  // namespace brevault::storage::wal
