#include "storage/wal/wal_format.h"

#include <zlib.h>

#include <charconv>

namespace brevault::storage::wal {

void PutFixed32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void PutFixed64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint32_t DecodeFixed32(const char* bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

std::uint64_t DecodeFixed64(const char* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

std::string EncodeHeader(const WALHeader& header) {
  std::string out;
  out.reserve(kWALHeaderSize);
  PutFixed32(out, header.Magic);
  PutFixed32(out, header.Version);
  PutFixed64(out, header.Sequence);
  return out;
}

WALHeader DecodeHeader(std::string_view bytes) {
  return WALHeader{.Magic = DecodeFixed32(bytes.data()),
                   .Version = DecodeFixed32(bytes.data() + 4),
                   .Sequence = DecodeFixed64(bytes.data() + 8)};
}

std::uint32_t RecordChecksum(const WALRecord& record) {
  std::string head;
  PutFixed64(head, record.Sequence);
  head.push_back(static_cast<char>(record.Type));
  PutFixed64(head, record.TxnID);
  std::string tail;
  PutFixed64(tail, static_cast<std::uint64_t>(record.Timestamp));

  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
  // zlib takes lengths as uInt; feed a large payload in pieces.
  std::string_view data = record.Data;
  while (!data.empty()) {
    std::size_t piece = std::min<std::size_t>(data.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(piece));
    data.remove_prefix(piece);
  }
  crc = crc32(crc, reinterpret_cast<const Bytef*>(tail.data()), static_cast<uInt>(tail.size()));
  return static_cast<std::uint32_t>(crc);
}

void AppendRecord(std::string& out, const WALRecord& record) {
  PutFixed64(out, record.Sequence);
  out.push_back(static_cast<char>(record.Type));
  PutFixed64(out, record.TxnID);
  PutFixed32(out, static_cast<std::uint32_t>(record.Data.size()));
  out.append(record.Data);
  PutFixed32(out, record.Checksum);
  PutFixed64(out, static_cast<std::uint64_t>(record.Timestamp));
}

std::string WALFileName(std::int64_t number) { return "wal_" + std::to_string(number) + ".log"; }

std::optional<std::int64_t> ParseWALFileName(std::string_view name) {
  constexpr std::string_view kPrefix = "wal_";
  constexpr std::string_view kSuffix = ".log";
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size() || number < 0 || digits[0] == '+') {
    return std::nullopt;
  }
  return number;
}

}  // namespace brevault::storage::wal
