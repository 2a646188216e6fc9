/*
 * Opens a log file, checks its header, then reads records in file order starting just past the
 * header. NewWALReader reads the fixed-size header, checks the magic number, takes the file size
 * once, and hands the open file to a WALReader whose offset_ starts at kWALHeaderSize. ReadNext
 * reads a record head and then the payload, checksum and timestamp through readAt, checks the
 * checksum, and only then advances offset_ and last_sequence_. An all-zero head followed only by
 * zeros is a clean end and sets zeroed_tail_, so later calls return nullopt without reading again.
 */
#include "storage/wal/wal_reader.h"

#include <algorithm>

namespace brevault::storage::wal {

namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected end of file";

}  // namespace

Result<std::unique_ptr<WALReader>> NewWALReader(const std::string& path) {
  auto file = File::Open(path, OpenMode::OpenModeRead);
  if (!file) return Propagate(file.error(), "open WAL file");
  auto header = file->ReadAt(0, kWALHeaderSize);
  if (!header) return Propagate(header.error(), "read WAL header");
  if (header->size() < kWALHeaderSize) {
    return CorruptionError("read WAL header: " + std::string(kUnexpectedEnd));
  }
  WALHeader decoded = DecodeHeader(*header);
  if (decoded.Magic != kWALMagic) return CorruptionError("invalid WAL magic number");
  // The size is taken once here, and readAt refuses any range past it, so bytes added to the file
  // later are never read.
  auto size = file->Size();
  if (!size) return Propagate(size.error(), "open WAL file");
  return std::unique_ptr<WALReader>(new WALReader(std::move(*file), decoded, *size));
}

Result<bool> WALReader::readAt(std::uint64_t at, std::size_t n, std::string& out) {
  std::uint64_t start = offset_ + at;
  // The test is written as n > file_size_ - start rather than start + n > file_size_ so that a
  // huge n, such as a damaged length, cannot overflow; the subtraction runs only once start <=
  // file_size_ holds.
  if (start > file_size_ || n > file_size_ - start) return false;
  BV_ASSIGN_OR_RETURN(out, file_.ReadAt(start, n));
  return out.size() == n;
}

Result<bool> WALReader::onlyZerosAfter(std::uint64_t at) {
  constexpr std::size_t kPiece = 1 << 20;
  std::string piece;
  for (std::uint64_t start = offset_ + at; start < file_size_; start += piece.size()) {
    BV_ASSIGN_OR_RETURN(piece, file_.ReadAt(start, static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, file_size_ - start))));
    // Without this check an empty read would leave start where it is and the loop would never end,
    // so it counts as not all zeros.
    if (piece.empty()) return false;
    if (piece.find_first_not_of('\0') != std::string::npos) return false;
  }
  return true;
}

Result<std::optional<WALRecord>> WALReader::ReadNext() {
  if (offset_ == file_size_ || zeroed_tail_) return std::optional<WALRecord>();
  auto cutOff = [&] {
    return CorruptionError(std::string(kUnexpectedEnd) + " in record after sequence " +
                           std::to_string(last_sequence_));
  };

  std::string head;
  BV_ASSIGN_OR_RETURN(bool whole, readAt(0, kWALDataOffset, head));
  if (!whole || head.find_first_not_of('\0') == std::string::npos) {
    // The writer's zeroed tail (or a part of one, when the file grew by less than a record
    // head before a crash): a clean end when nothing but zeros follows.
    BV_ASSIGN_OR_RETURN(bool zeros, onlyZerosAfter(0));
    if (!zeros) return cutOff();
    zeroed_tail_ = true;
    return std::optional<WALRecord>();
  }
  WALRecord record;
  record.Sequence = DecodeFixed64(head.data());
  record.Type = static_cast<WALRecordType>(static_cast<unsigned char>(head[8]));
  record.TxnID = DecodeFixed64(head.data() + 9);
  std::uint32_t length = DecodeFixed32(head.data() + kWALLengthOffset);

  // Payload, checksum and timestamp in one read. A damaged length field is caught here
  // when it points past the end of the file, else by the checksum.
  std::string rest;
  // The 12 extra bytes are the 4-byte checksum and the 8-byte timestamp decoded below; a length of
  // 3 reads 15 bytes. offset_ moves only after the checksum matches, so a failed record leaves
  // offset_ at that record's start.
  BV_ASSIGN_OR_RETURN(whole, readAt(kWALDataOffset, std::size_t{length} + 12, rest));
  if (!whole) return cutOff();
  record.Data = rest.substr(0, length);
  record.Checksum = DecodeFixed32(rest.data() + length);
  record.Timestamp = static_cast<std::int64_t>(DecodeFixed64(rest.data() + length + 4));

  if (RecordChecksum(record) != record.Checksum) {
    return CorruptionError("checksum mismatch for record " + std::to_string(record.Sequence));
  }
  offset_ += kWALRecordOverhead + length;
  last_sequence_ = record.Sequence;
  return std::optional<WALRecord>(std::move(record));
}

}  // namespace brevault::storage::wal
