/*
 * Frames a statement's records in one contiguous buffer. BeginRecord writes a zeroed head and
 * hands out the buffer for the payload. EndRecord fills in the length and reserves the zeroed
 * 12-byte tail, Stamp writes the transaction id and timestamp into every frame, and Seal writes
 * sequence numbers and checksums. frames_ keeps each record's start offset, so a record ends where
 * the next one starts or at the buffer's end; open_ keeps Stamp and Seal out of a half-written
 * record.
 */
#include "storage/wal/record_batch.h"

#include <cassert>
#include <cstdint>

namespace brevault::storage::wal {

namespace {

// Offsets within a record's head: the sequence number takes bytes 0 to 7, so the type sits at 8
// and the transaction id at 9.
constexpr std::size_t kTypeOffset = 8;
constexpr std::size_t kTxnOffset = 9;
// Checksum and timestamp, after the payload.
constexpr std::size_t kTailSize = 4 + 8;

}  // namespace

void RecordBatch::Clear() {
  // Only oversized buffers are swapped with empty ones, which frees their memory; below the limit,
  // clear() keeps the capacity for reuse.
  if (buffer_.capacity() > kKeptCapacity) {
    std::string().swap(buffer_);
    std::vector<Frame>().swap(frames_);
  }
  buffer_.clear();
  frames_.clear();
  open_ = false;
  stamped_ = false;
}

std::string& RecordBatch::BeginRecord(WALRecordType type) {
  assert(!open_);
  // A new record invalidates any earlier Stamp(), since its head still holds zeros.
  stamped_ = false;
  frames_.push_back(Frame{buffer_.size()});
  // The head with its numbers still zero; Stamp() and Seal() fill them in.
  buffer_.append(kWALDataOffset, '\0');
  buffer_[frames_.back().start + kTypeOffset] = static_cast<char>(type);
  open_ = true;
  return buffer_;
}

Status RecordBatch::EndRecord() {
  assert(open_);
  std::size_t data_size = buffer_.size() - frames_.back().start - kWALDataOffset;
  // A payload of 4 GiB or more cannot be counted by the 32-bit length field, so the record is
  // taken back whole, leaving the buffer as it was before BeginRecord.
  if (data_size > UINT32_MAX) {
    DropRecord();
    return InvalidArgumentError("WAL record too large");
  }
  EncodeFixed32(buffer_.data() + frames_.back().start + kWALLengthOffset,
                static_cast<std::uint32_t>(data_size));
  // Room for the checksum and the timestamp, which Seal() and Stamp() write later; Stamp() finds
  // the timestamp as the last 8 bytes of each frame.
  buffer_.append(kTailSize, '\0');
  open_ = false;
  return OkStatus();
}

void RecordBatch::DropRecord() {
  assert(open_);
  buffer_.resize(frames_.back().start);
  frames_.pop_back();
  open_ = false;
}

Status RecordBatch::AddRecord(WALRecordType type, std::string_view data) {
  BeginRecord(type).append(data);
  return EndRecord();
}

void RecordBatch::Stamp(std::uint64_t txn_id, std::int64_t timestamp) {
  assert(!open_);
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    // Records are contiguous, so record i ends where record i+1 starts, and the last one ends at
    // the buffer's end.
    std::size_t end = i + 1 < frames_.size() ? frames_[i + 1].start : buffer_.size();
    char* record = buffer_.data() + frames_[i].start;
    EncodeFixed64(record + kTxnOffset, txn_id);
    EncodeFixed64(buffer_.data() + end - 8, static_cast<std::uint64_t>(timestamp));
  }
  stamped_ = true;
}

void RecordBatch::Seal(std::uint64_t first_sequence) {
  assert(!open_);
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    std::size_t end = i + 1 < frames_.size() ? frames_[i + 1].start : buffer_.size();
    char* record = buffer_.data() + frames_[i].start;
    // For example, first_sequence 255 numbers three records 255, 256 and 257.
    EncodeFixed64(record, first_sequence + i);
    // Sequence, type, txn id; the payload; the timestamp (the length field and the checksum
    // itself are not covered).
    const std::size_t data_size = end - frames_[i].start - kWALRecordOverhead;
    // The CRC is chained over three ranges so that the length field and the checksum slot between
    // them are skipped.
    std::uint32_t crc = Crc32(0, std::string_view(record, kWALLengthOffset));
    crc = Crc32(crc, std::string_view(record + kWALDataOffset, data_size));
    crc = Crc32(crc, std::string_view(buffer_.data() + end - 8, 8));
    EncodeFixed32(buffer_.data() + end - kTailSize, crc);
  }
}

std::int64_t RecordBatch::CountedBytes() const {
  // For example, nine records with 71249 payload bytes count 71249 + 9 × 12.
  return static_cast<std::int64_t>(PayloadBytes()) +
         static_cast<std::int64_t>(frames_.size()) * kWALSizeCounterOverhead;
}

WALRecord RecordBatch::Record(std::size_t i) const {
  const char* record = buffer_.data() + frames_[i].start;
  // The length field locates the checksum and the timestamp, which follow the payload directly.
  std::size_t size = DecodeFixed32(record + kWALLengthOffset);
  return WALRecord{.Sequence = DecodeFixed64(record),
                   .Type = static_cast<WALRecordType>(record[kTypeOffset]),
                   .TxnID = DecodeFixed64(record + kTxnOffset),
                   .Data = std::string(record + kWALDataOffset, size),
                   .Checksum = DecodeFixed32(record + kWALDataOffset + size),
                   .Timestamp = static_cast<std::int64_t>(DecodeFixed64(record + kWALDataOffset + size + 4))};
}

}  // namespace brevault::storage::wal
