// Fuzz target: the write-ahead log reader on any file content, and replay's decoding of
// what it reads. When the first byte is odd, the records' checksums are recomputed after
// mutation, so that damage inside records (lengths, types, payload JSON) gets past the
// checksum and reaches the code behind it.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/wal/insert_payload.h"
#include "storage/wal/wal_format.h"
#include "storage/wal/wal_reader.h"

namespace {

using namespace brevault::storage::wal;

void fixChecksums(std::string& file) {
  std::size_t at = kWALHeaderSize;
  while (at + kWALRecordOverhead <= file.size()) {
    std::uint32_t length = DecodeFixed32(file.data() + at + kWALLengthOffset);
    if (length > file.size() - at - kWALRecordOverhead) return;
    std::string covered = file.substr(at, kWALLengthOffset) + file.substr(at + kWALDataOffset, length) +
                          file.substr(at + kWALDataOffset + length + 4, 8);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(covered.data()), static_cast<uInt>(covered.size()));
    std::string sum;
    PutFixed32(sum, static_cast<std::uint32_t>(crc));
    file.replace(at + kWALDataOffset + length, 4, sum);
    at += kWALRecordOverhead + length;
  }
}

std::string scratchPath() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/brevault_wal_fuzz_" + std::to_string(::getpid()) + ".log";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) fixChecksums(file);

  static const std::string path = scratchPath();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  if (::write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) std::abort();
  ::close(fd);

  brevault::Result<std::unique_ptr<WALReader>> reader = NewWALReader(path);
  if (reader) {
    // Every record is at least kWALRecordOverhead bytes: the reader must end in that many.
    for (std::size_t i = 0; i <= file.size() / kWALRecordOverhead + 1; ++i) {
      brevault::Result<std::optional<WALRecord>> record = (*reader)->ReadNext();
      if (!record || !record->has_value()) break;
      if ((*record)->Type == WALRecordType::WALRecordTypeInsert) (void)DecodeInsertPayload((*record)->Data);
      if (i == file.size() / kWALRecordOverhead + 1) std::abort();  // more records than bytes allow
    }
    if ((*reader)->Offset() > (*reader)->FileSize()) std::abort();
  }
  ::unlink(path.c_str());
  return 0;
}
