/*
 * Encodes and decodes the log's binary layout: fixed-width little-endian integers, the file header
 * (magic, version, sequence), whole records with their CRC-32 checksums, and log file names. A
 * record is its head (sequence, type, transaction id), a 32-bit payload length, the payload, the
 * checksum and the timestamp. The checksum chains libdeflate's CRC over the head, payload and
 * timestamp, skipping the length and itself. RecordChecksum and AppendRecord share
 * encodeRecordHead, so the bytes checked and the bytes written agree.
 */
#include "storage/wal/wal_format.h"

#include <libdeflate.h>

#include <algorithm>
#include <charconv>

namespace brevault::storage::wal {

namespace {

char* encodeFixed32(char* out, std::uint32_t value) {
  // Writes the least significant byte first, so 0x11223344 becomes 44 33 22 11. Returns the
  // position after the last byte so that calls can be chained.
  for (int i = 0; i < 4; ++i) *out++ = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

char* encodeFixed64(char* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) *out++ = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// The checksum over the covered fields, each in its file form.
std::uint32_t checksumOf(std::string_view head, std::string_view data, std::string_view timestamp) {
  // Passing each result as the next starting value makes the three calls equal one CRC over the
  // three ranges laid end to end.
  return Crc32(Crc32(Crc32(0, head), data), timestamp);
}

// The record's fields before its payload, as both the file and the checksum hold them:
// sequence, type, transaction id.
constexpr std::size_t kRecordHeadSize = 8 + 1 + 8;

char* encodeRecordHead(char* out, const WALRecord& record) {
  out = encodeFixed64(out, record.Sequence);
  *out++ = static_cast<char>(record.Type);
  return encodeFixed64(out, record.TxnID);
}

}  // namespace

std::uint32_t Crc32(std::uint32_t crc, std::string_view bytes) {
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

void EncodeFixed32(char* out, std::uint32_t value) { encodeFixed32(out, value); }

void EncodeFixed64(char* out, std::uint64_t value) { encodeFixed64(out, value); }

void PutFixed32(std::string& out, std::uint32_t value) {
  char bytes[4];
  out.append(bytes, encodeFixed32(bytes, value));
}

void PutFixed64(std::string& out, std::uint64_t value) {
  char bytes[8];
  out.append(bytes, encodeFixed64(bytes, value));
}

std::uint32_t DecodeFixed32(const char* bytes) {
  std::uint32_t value = 0;
  // Shifts bytes in from the most significant (index 3) down, which undoes encodeFixed32's order.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

std::uint64_t DecodeFixed64(const char* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

std::string EncodeHeader(const WALHeader& header) {
  // Magic, version and sequence make 16 bytes.
  std::string out;
  out.reserve(kWALHeaderSize);
  PutFixed32(out, header.Magic);
  PutFixed32(out, header.Version);
  PutFixed64(out, header.Sequence);
  return out;
}

// Reads 16 bytes from bytes.data(), so the caller must pass at least that many.
WALHeader DecodeHeader(std::string_view bytes) {
  return WALHeader{.Magic = DecodeFixed32(bytes.data()),
                   .Version = DecodeFixed32(bytes.data() + 4),
                   .Sequence = DecodeFixed64(bytes.data() + 8)};
}

std::uint32_t RecordChecksum(const WALRecord& record) {
  char head[kRecordHeadSize];
  encodeRecordHead(head, record);
  char tail[8];
  encodeFixed64(tail, static_cast<std::uint64_t>(record.Timestamp));
  return checksumOf(std::string_view(head, sizeof head), record.Data, std::string_view(tail, sizeof tail));
}

void AppendRecord(std::string& out, const WALRecord& record) {
  char head[kRecordHeadSize + 4];
  // The length goes right after the 17-byte head; with the 12-byte tail, each record carries 33
  // bytes of framing beyond its payload.
  encodeFixed32(encodeRecordHead(head, record), static_cast<std::uint32_t>(record.Data.size()));
  char tail[4 + 8];
  encodeFixed64(encodeFixed32(tail, record.Checksum), static_cast<std::uint64_t>(record.Timestamp));
  out.append(head, sizeof head);
  out.append(record.Data);
  out.append(tail, sizeof tail);
}

// For example, 42 gives wal_42.log.
std::string WALFileName(std::int64_t number) { return "wal_" + std::to_string(number) + ".log"; }

std::optional<std::int64_t> ParseWALFileName(std::string_view name) {
  constexpr std::string_view kPrefix = "wal_";
  constexpr std::string_view kSuffix = ".log";
  // The size test rejects a name with nothing between prefix and suffix, such as wal_.log.
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Rejects trailing characters (wal_12x.log), values outside int64 and negative numbers; leading
  // zeros pass, so wal_007.log parses as 7.
  if (ec != std::errc() || end != digits.data() + digits.size() || number < 0 || digits[0] == '+') {
    return std::nullopt;
  }
  return number;
}

}  // namespace brevault::storage::wal
