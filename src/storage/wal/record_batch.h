#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "storage/wal/wal_format.h"

namespace brevault::storage::wal {

// The records of one statement, framed in one buffer in their file form (wal_format.h)
// before the log has numbered them. The payloads are written straight into the buffer;
// Stamp() gives the records their transaction number and timestamp; Seal(), called by the
// log once it knows the records' sequence numbers, fills those in and computes the
// checksums, one pass over each record at the carry-less-multiply CRC's speed (cheaper
// than finishing a checksum precomputed with a zero sequence number). The bytes then go
// into the log file as they are, with one write.
//
//   RecordBatch batch;
//   for (row : rows) {
//     std::string& out = batch.BeginRecord(WALRecordType::WALRecordTypeInsert);
//     ... append the payload to out ...
//     BV_TRY(batch.EndRecord());
//   }
//   batch.Stamp(txn_id, NowNanos());
//   batch.Seal(first_sequence);
//
// Reusable: Clear() keeps the buffers, so a thread that logs many statements allocates only
// while its statements grow. Not thread-safe; one owner at a time.
class RecordBatch {
 public:
  // Forgets every record. Keeps the buffers unless they have grown past kKeptCapacity.
  void Clear();

  // Starts a record of `type` and returns the buffer its payload is to be appended to (and
  // nothing else) until EndRecord() or DropRecord().
  std::string& BeginRecord(WALRecordType type);
  // Ends the record begun last. Fails, dropping it, when its payload exceeds the 4 GiB
  // that its length field can count.
  [[nodiscard]] Status EndRecord();
  // Takes back the record begun last, with whatever payload it got.
  void DropRecord();
  // BeginRecord, the payload `data`, EndRecord.
  [[nodiscard]] Status AddRecord(WALRecordType type, std::string_view data);

  // Gives every record `txn_id` and `timestamp`. REQUIRES: no record open; called again
  // after any change.
  void Stamp(std::uint64_t txn_id, std::int64_t timestamp);
  // Numbers the records `first_sequence`, `first_sequence` + 1, ... and computes their
  // checksums. May be called again (a failed write is retried with other numbers).
  // REQUIRES: Stamp() since the last change.
  void Seal(std::uint64_t first_sequence);

  // Whether Stamp() ran since the last change.
  bool Stamped() const { return stamped_; }
  std::size_t Records() const { return frames_.size(); }
  bool Empty() const { return frames_.empty(); }
  // Payload bytes of all records.
  std::size_t PayloadBytes() const { return buffer_.size() - frames_.size() * kWALRecordOverhead; }
  // What the records add to a log file's size counter (wal.h): payload + 12 each.
  std::int64_t CountedBytes() const;
  // The framed records; complete only after Seal().
  std::string_view Bytes() const { return buffer_; }
  // Record `i` as it stands (after Seal(): as it will be read back).
  WALRecord Record(std::size_t i) const;

  // Buffers larger than this are let go by Clear(), so one huge statement does not pin its
  // memory for the life of the thread.
  static constexpr std::size_t kKeptCapacity = 8u << 20;

 private:
  struct Frame {
    std::size_t start;  // offset in buffer_
  };

  std::string buffer_;
  std::vector<Frame> frames_;
  bool open_ = false;
  bool stamped_ = false;
};

}  // namespace brevault::storage::wal
