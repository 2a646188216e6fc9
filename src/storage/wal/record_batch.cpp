#include "storage/wal/record_batch.h"

#include <zlib.h>

#include <cassert>
#include <cstdint>

namespace brevault::storage::wal {

namespace {

constexpr std::size_t kTypeOffset = 8;
constexpr std::size_t kTxnOffset = 9;
constexpr std::size_t kSequenceSize = 8;
// Checksum and timestamp, after the payload.
constexpr std::size_t kTailSize = 4 + 8;

std::uint32_t crcOf(const char* bytes, std::size_t n) {
  return static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(bytes), static_cast<uInt>(n)));
}

// CRC-32 of eight zero bytes.
const std::uint32_t kZeroSequenceCrc = [] {
  const char zeros[kSequenceSize] = {};
  return crcOf(zeros, sizeof zeros);
}();

}  // namespace

void RecordBatch::Clear() {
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
  stamped_ = false;
  frames_.push_back(Frame{buffer_.size(), 0, 0});
  // The head with its numbers still zero; Stamp() and Seal() fill them in.
  buffer_.append(kWALDataOffset, '\0');
  buffer_[frames_.back().start + kTypeOffset] = static_cast<char>(type);
  open_ = true;
  return buffer_;
}

Status RecordBatch::EndRecord() {
  assert(open_);
  std::size_t data_size = buffer_.size() - frames_.back().start - kWALDataOffset;
  if (data_size > UINT32_MAX) {
    DropRecord();
    return InvalidArgumentError("WAL record too large");
  }
  EncodeFixed32(buffer_.data() + frames_.back().start + kWALLengthOffset,
                static_cast<std::uint32_t>(data_size));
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

std::uint32_t RecordBatch::shiftFor(std::size_t length) {
  auto& [memo_length, memo_shift] = shift_memo_[length % shift_memo_.size()];
  if (memo_length != length) {
    memo_length = length;
    memo_shift = static_cast<std::uint32_t>(crc32_combine_gen(static_cast<z_off_t>(length)));
  }
  return memo_shift;
}

void RecordBatch::Stamp(std::uint64_t txn_id, std::int64_t timestamp) {
  assert(!open_);
  // The unnumbered heads of a statement's records differ only by type: their checksum
  // state is computed once per type, and each record's pass starts from it.
  char last_type = 0;
  uLong head_crc = 0;
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    Frame& frame = frames_[i];
    std::size_t end = i + 1 < frames_.size() ? frames_[i + 1].start : buffer_.size();
    char* record = buffer_.data() + frame.start;
    std::size_t size = end - frame.start;
    std::size_t data_size = size - kWALRecordOverhead;
    EncodeFixed64(record, 0);
    EncodeFixed64(record + kTxnOffset, txn_id);
    EncodeFixed64(record + size - 8, static_cast<std::uint64_t>(timestamp));
    if (i == 0 || record[kTypeOffset] != last_type) {
      last_type = record[kTypeOffset];
      head_crc = crcOf(record, kWALLengthOffset);
    }
    uLong crc = crc32(head_crc, reinterpret_cast<const Bytef*>(record + kWALDataOffset), static_cast<uInt>(data_size));
    frame.unnumbered_crc = static_cast<std::uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(record + size - 8), 8));
    // Covered bytes after the sequence number: type, txn id, payload, timestamp.
    frame.shift = shiftFor(1 + 8 + data_size + 8);
  }
  stamped_ = true;
}

// The checksum is affine in the covered bytes, so changing the sequence field from 0 to s
// changes it by crc(s) ^ crc(0), carried through the covered bytes that follow the field,
// which is one multiplication by the memoised shift (crc32_combine_op with a zero second
// part). That keeps the pass over the payload on the writer's thread.
void RecordBatch::Seal(std::uint64_t first_sequence) {
  assert(!open_);
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    const Frame& frame = frames_[i];
    std::size_t end = i + 1 < frames_.size() ? frames_[i + 1].start : buffer_.size();
    char* record = buffer_.data() + frame.start;
    EncodeFixed64(record, first_sequence + i);
    std::uint32_t change = crcOf(record, kSequenceSize) ^ kZeroSequenceCrc;
    auto checksum = static_cast<std::uint32_t>(crc32_combine_op(change, 0, frame.shift)) ^ frame.unnumbered_crc;
    EncodeFixed32(buffer_.data() + end - kTailSize, checksum);
  }
}

std::int64_t RecordBatch::CountedBytes() const {
  return static_cast<std::int64_t>(PayloadBytes()) +
         static_cast<std::int64_t>(frames_.size()) * kWALSizeCounterOverhead;
}

WALRecord RecordBatch::Record(std::size_t i) const {
  const char* record = buffer_.data() + frames_[i].start;
  std::size_t size = DecodeFixed32(record + kWALLengthOffset);
  return WALRecord{.Sequence = DecodeFixed64(record),
                   .Type = static_cast<WALRecordType>(record[kTypeOffset]),
                   .TxnID = DecodeFixed64(record + kTxnOffset),
                   .Data = std::string(record + kWALDataOffset, size),
                   .Checksum = DecodeFixed32(record + kWALDataOffset + size),
                   .Timestamp = static_cast<std::int64_t>(DecodeFixed64(record + kWALDataOffset + size + 4))};
}

}  // namespace brevault::storage::wal
