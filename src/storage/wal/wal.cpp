#include "storage/wal/wal.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace brevault::storage::wal {

namespace {

// The number for a new file: the current time, but above every log file already in `dir`,
// so that name order stays creation order when the clock steps back or two files are made
// within one clock tick.
Result<std::int64_t> nextFileNumber(const std::string& dir) {
  std::int64_t number = NowNanos();
  BV_ASSIGN_OR_RETURN(auto entries, ListDir(dir));
  for (const DirEntry& entry : entries) {
    if (auto existing = ParseWALFileName(entry.name); existing && *existing >= number) {
      number = *existing + 1;
    }
  }
  return number;
}

// Writes `n` zero bytes at `offset` in one call, from one small buffer given again and
// again: it stays in the processor's cache while the kernel copies it into the file's
// pages, where a buffer of the whole step would be read from memory.
Status writeZeros(File& file, std::uint64_t offset, std::uint64_t n) {
  constexpr std::uint64_t kPieceBytes = 64 << 10;
  static const std::string kZeros(kPieceBytes, '\0');
  std::vector<std::string_view> pieces;
  pieces.reserve((n + kPieceBytes - 1) / kPieceBytes);
  for (std::uint64_t left = n; left > 0; left -= std::min(left, kPieceBytes)) {
    pieces.push_back(std::string_view(kZeros).substr(0, std::min(left, kPieceBytes)));
  }
  return file.WriteAt(offset, pieces);
}

}  // namespace

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::unique_ptr<WAL>> NewWAL(const std::string& dir, std::int64_t max_size) {
  BV_TRY_CTX(CreateDirs(dir), "create WAL directory");
  auto number = nextFileNumber(dir);
  if (!number) return Propagate(number.error(), "open WAL file");
  std::string path = JoinPath(dir, WALFileName(*number));
  auto file = File::Open(path, OpenMode::OpenModeCreateNew);
  if (!file) return Propagate(file.error(), "open WAL file");

  std::string header = EncodeHeader(WALHeader{});
  // A log file whose header or directory entry could be lost would hide every record
  // written to it later, so both reach stable storage before the first append, with the
  // first zeroed tail when there is room for it.
  Status written = file->Append(header);
  std::uint64_t allocated = header.size();
  if (written && writeZeros(*file, header.size(), kWALFirstTailBytes)) {
    allocated += kWALFirstTailBytes;
  } else if (written) {
    written = file->Truncate(header.size());
  }
  if (written) written = file->Sync();
  if (written) written = SyncDir(dir);
  if (!written) {
    (void)file->Close();
    (void)RemoveFile(path);
    return Propagate(written.error());
  }
  auto wal = std::unique_ptr<WAL>(new WAL(std::move(*file), std::move(path), *number, max_size,
                                          header.size(), allocated));
  return wal;
}

Result<WALRecord> WAL::Append(WALRecordType type, std::uint64_t txn_id, std::string_view data) {
  RecordBatch batch;
  BV_TRY(batch.AddRecord(type, data));
  batch.Stamp(txn_id, NowNanos());
  RecordBatch* one[] = {&batch};
  BV_TRY(AppendBatches(one));
  return batch.Record(0);
}

Status WAL::AppendBatches(std::span<RecordBatch* const> batches) {
  std::lock_guard lock(mu_);
  if (closed_) return IoError(std::string(kWALClosedMessage));
  if (failure_) return Propagate(*failure_);

  std::int64_t counted = 0;
  std::uint64_t sequence = sequence_;
  std::vector<std::string_view> pieces;
  pieces.reserve(batches.size());
  std::uint64_t bytes = 0;
  for (RecordBatch* batch : batches) {
    batch->Seal(sequence + 1);
    sequence += batch->Records();
    counted += batch->CountedBytes();
    pieces.push_back(batch->Bytes());
    bytes += batch->Bytes().size();
  }

  preallocateLocked(bytes);
  // Positioned at the last good end rather than appended, so that bytes left behind by an
  // earlier failed write can never sit before a record.
  Status written = file_.WriteAt(end_, pieces);
  if (!written) {
    // Part of the group may be in the file. Cut it off, so the next append starts at a
    // record boundary and the reader never meets the fragment; if even that fails, the
    // file's content is unknown and the log stays refused.
    if (!file_.Truncate(end_)) failure_ = written.error();
    allocated_ = end_;
    return Propagate(written.error());
  }
  end_ += bytes;
  allocated_ = std::max(allocated_, end_);
  sequence_ = sequence;
  file_size_ += counted;
  return OkStatus();
}

void WAL::preallocateLocked(std::uint64_t bytes) {
  if (end_ + bytes <= allocated_ || bytes >= kWALDirectGroupBytes || !grow_tail_) return;
  // The new zeros start at the end of the file, after the old tail; they reach stable
  // storage with the flush of the records written next, once for a whole step.
  const std::uint64_t grown = std::max(allocated_, end_);
  if (writeZeros(file_, grown, kWALTailStepBytes)) {
    allocated_ = grown + kWALTailStepBytes;
    return;
  }
  // No room for the step (a full disk): the zeros that went in give their room back to the
  // records, which are written all the same and extend the file themselves, and this file
  // tries no further steps. Zeros left behind by a failed cut are no harm: zeros after the
  // records are a clean end.
  grow_tail_ = false;
  if (!file_.Truncate(grown)) allocated_ = end_;
}

Status WAL::Sync() {
  std::lock_guard lock(mu_);
  if (closed_) return OkStatus();
  if (failure_) return Propagate(*failure_);
  Status synced = file_.Sync();
  // After a failed fdatasync the kernel may have dropped the dirty pages and cleared the
  // error, so a second attempt could "succeed" without the data being on disk. Never retry.
  if (!synced) failure_ = synced.error();
  return synced;
}

Status WAL::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return OkStatus();
  closed_ = true;
  return file_.Close();
}

std::int64_t WAL::Size() const {
  std::lock_guard lock(mu_);
  return file_size_;
}

bool WAL::Failed() const {
  std::lock_guard lock(mu_);
  return failure_.has_value();
}

bool WAL::NeedsRotation() const {
  std::lock_guard lock(mu_);
  return max_size_ >= 1 && file_size_ >= max_size_;
}

}  // namespace brevault::storage::wal
