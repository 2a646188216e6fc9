#pragma once

// The write-ahead log's file format, shared by the writer (wal.h) and the reader
// (wal_reader.h).
//
// A log directory holds files named "wal_<n>.log", <n> the file's creation time in
// nanoseconds since 1970-01-01 UTC in decimal (never below an existing file's number, so
// name order is creation order). All integers are little-endian; fields follow one another
// without gaps.
//
// Header (16 bytes, once at the start of each file):
//   offset 0   4  magic     0x57414C00, on disk 00 4C 41 57
//   offset 4   4  version   1
//   offset 8   8  sequence  0
//
// Records (33 + N bytes each), directly after the header and after one another:
//   offset 0     8  sequence   1 for a file's first record, then 2, 3, ...
//   offset 8     1  type       WALRecordType
//   offset 9     8  txn id     0: the record stands alone; otherwise the statement it belongs to
//   offset 17    4  length N   payload bytes
//   offset 21    N  data       payload (an insert: the JSON of insert_payload.h; a delete:
//                              the row numbers of delete_payload.h)
//   offset 21+N  4  checksum   CRC-32 (zlib's crc32) over sequence, type, txn id, data and
//                              timestamp, in that order, in their file form; the length
//                              field and the checksum itself are not covered
//   offset 25+N  8  timestamp  creation time, signed nanoseconds since 1970-01-01 UTC
//
// Zeroed tail: a file may go on past its last record with zero bytes up to its end, space
// the writer allocated ahead so that a flush overwrites blocks the file already has and
// need not also record a new file size. No record starts with a zero sequence number: nothing
// but zero bytes from a record boundary to the end of the file (however few) is the file's
// clean end. A zeroed record head with other bytes after it is damage (a record whose
// first block never reached the disk).
//
// A statement that inserts several rows writes one insert record per row, all with the same
// non-zero txn id, followed by a commit record (empty payload) with that txn id. Replay
// applies such rows only when the commit record is readable, so a statement cut short by a
// crash leaves no row behind. A statement of one row writes one record with txn id 0, which
// is complete by itself. A DELETE writes one delete record, an UPDATE a delete record and
// the insert records of the new row versions, under the same rules. Readers skip records of
// types they do not know.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevault::storage::wal {

inline constexpr std::uint32_t kWALMagic = 0x57414C00;
inline constexpr std::uint32_t kWALVersion = 1;
inline constexpr std::size_t kWALHeaderSize = 16;
// Record bytes besides the payload.
inline constexpr std::size_t kWALRecordOverhead = 33;
// What a record adds to a file's size counter besides its payload. The counter leaves out
// the header and part of each record, so it stays below the real file size.
inline constexpr std::int64_t kWALSizeCounterOverhead = 12;
inline constexpr std::size_t kWALLengthOffset = 17;
inline constexpr std::size_t kWALDataOffset = 21;

enum class WALRecordType : std::uint8_t {
  WALRecordTypeInsert = 1,
  WALRecordTypeCommit = 2,  // ends the statement named by its txn id
  WALRecordTypeDelete = 3,  // rows removed from a table (delete_payload.h)
};

struct WALHeader {
  std::uint32_t Magic = kWALMagic;
  std::uint32_t Version = kWALVersion;
  std::uint64_t Sequence = 0;
};

struct WALRecord {
  std::uint64_t Sequence = 0;
  WALRecordType Type = WALRecordType::WALRecordTypeInsert;
  std::uint64_t TxnID = 0;
  std::string Data;
  std::uint32_t Checksum = 0;
  std::int64_t Timestamp = 0;
};

// Little-endian fixed-width integers.
void EncodeFixed32(char* out, std::uint32_t value);
void EncodeFixed64(char* out, std::uint64_t value);
void PutFixed32(std::string& out, std::uint32_t value);
void PutFixed64(std::string& out, std::uint64_t value);
std::uint32_t DecodeFixed32(const char* bytes);
std::uint64_t DecodeFixed64(const char* bytes);

// The 16 header bytes.
std::string EncodeHeader(const WALHeader& header);
// REQUIRES: `bytes` holds at least kWALHeaderSize bytes.
WALHeader DecodeHeader(std::string_view bytes);

// The CRC-32 of zlib's crc32 (the IEEE polynomial) over `bytes`, continued from `crc` (0 to
// start). Computed with libdeflate, whose carry-less-multiply version on x86 is several
// times faster than zlib's table version on the payload sizes the log writes.
std::uint32_t Crc32(std::uint32_t crc, std::string_view bytes);

// CRC-32 of a record as described above (the record's own Checksum field is ignored).
std::uint32_t RecordChecksum(const WALRecord& record);
// Appends the record's bytes, with its Checksum field as it is.
void AppendRecord(std::string& out, const WALRecord& record);

// "wal_<number>.log", and back; nullopt for a name of any other shape.
std::string WALFileName(std::int64_t number);
std::optional<std::int64_t> ParseWALFileName(std::string_view name);

}  // namespace brevault::storage::wal
