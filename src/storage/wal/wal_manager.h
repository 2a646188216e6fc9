#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/wal/wal.h"
#include "storage/wal/wal_format.h"

namespace brevault::storage::wal {

// The message prefix of every write refused after the log failed to reach stable storage.
inline constexpr std::string_view kWALFailedMessage =
    "write-ahead log failed earlier, writes are refused until restart";

// What a statement does once its records are on stable storage (WALManager::AppendBatch).
// `run(more)` is told whether the step that the same thread runs next, at once, has the
// same non-null `key`: steps of one key may then leave their work to the last of the run
// (the same flush, consecutive in the log), which does it for all of them.
struct DurableStep {
  const void* key = nullptr;
  std::function<void(bool more)> run;
};

// Marks a checkpoint begun by StartCheckpoint: the number of the first log file that may
// hold records written after it.
struct CheckpointMark {
  std::int64_t first_kept = 0;
};

// The log of one data directory: owns the current log file, starts a new one when it has
// grown past the size limit, and makes every append durable before returning.
//
// Group commit: appending threads queue up; the thread at the head of the queue (the
// leader) writes the records of every queued writer behind it with one write and one
// fdatasync, then wakes them with the shared outcome. N concurrent statements thus share
// few flushes instead of paying one each. The next leader takes over as soon as a flush
// is done, while the last one runs its group's durable steps and wakes them, and it first
// waits a little for the writers expected back (leadRecords), so that one flush carries
// all of the writers that keep the log busy rather than half of them at a time.
//
// A failed flush leaves the log's state unknown: the writers of that flush get the error,
// and every later append, batch or checkpoint fails with kWALFailedMessage + ": " + the
// first error, until the process restarts and replays what reached the disk.
//
// Thread-safe. Lock order: the manager's lock, then the current file's.
class WALManager {
 public:
  ~WALManager();
  WALManager(const WALManager&) = delete;
  WALManager& operator=(const WALManager&) = delete;

  // Appends one record and returns it once it is on stable storage.
  [[nodiscard]] Result<WALRecord> Append(WALRecordType type, std::uint64_t txn_id,
                                         std::string_view data);

  // Completes the records of one statement in `batch` for AppendBatch: several rows get a
  // commit record and a fresh txn id, a single row txn id 0, and all are stamped
  // (RecordBatch::Stamp), which costs a pass over the payloads. AppendBatch does this
  // itself for a batch not yet stamped; a caller may do it first, outside its own locks.
  [[nodiscard]] Status PrepareBatch(RecordBatch& batch);

  // Logs the inserts of one statement, one insert record per row framed in `batch`, and
  // returns once all of them are on stable storage. Replay applies all of the rows or none
  // (see PrepareBatch). An empty batch does nothing. `batch` must stay untouched until this
  // returns.
  //
  // `queued`, when given, runs once the statement has its place in the log's order (with
  // the manager's lock held, before the wait for the flush): a caller may release its own
  // lock there, and records appended by whoever takes that lock next still come after
  // these. It must not call the manager.
  //
  // `durable.run`, when given, runs once the records are on stable storage and before
  // AppendBatch returns success, on whichever thread led their flush (the caller's or
  // another appender's), with none of the manager's locks held. The statements run theirs
  // one after another in log order, within a flush and from one flush to the next; so a
  // caller that stores its rows there spares the wake-up and the lock hand-over of doing it
  // after the return, and statements with the same `durable.key` may gather their work
  // (see DurableStep). It must not call the manager, and it does not run when the append
  // fails.
  [[nodiscard]] Status AppendBatch(RecordBatch& batch, const std::function<void()>& queued = {},
                                   const DurableStep& durable = {});
  // The same for one payload per row.
  [[nodiscard]] Status AppendBatch(const std::vector<std::string>& payloads,
                                   const std::function<void()>& queued = {});

  // Checkpoint, the way to drop log files: StartCheckpoint() switches to a new log file
  // (unless the current one holds no records yet) and returns its mark; once every row
  // logged before that call is durably in the column files, FinishCheckpoint(mark) removes
  // the log files before the mark. Checkpoint() does
  // both at once. REQUIRES for Checkpoint(): no insert is between its log append and its
  // column writes (the caller blocks inserts), and the column files are synced.
  [[nodiscard]] Result<CheckpointMark> StartCheckpoint();
  [[nodiscard]] Status FinishCheckpoint(CheckpointMark mark);
  [[nodiscard]] Status Checkpoint();
  // Whether the records logged since the last checkpoint have reached the size limit (in
  // the file size counter's units), so a checkpoint is due.
  bool NeedsCheckpoint() const;

  // Closes the current file; later appends fail with "WAL is closed". Closing twice is fine.
  [[nodiscard]] Status Close();

  const std::string& Dir() const { return wal_dir_; }
  // Empty while no file could be opened yet.
  std::string CurrentPath() const;
  // Appending threads in the queue, the leader included. For tests; takes no lock, so a
  // test may call it from inside a file operation of the log.
  std::size_t QueuedWriters() const { return queued_writers_.load(std::memory_order_acquire); }

 private:
  friend Result<std::unique_ptr<WALManager>> NewWALManager(const std::string& wal_dir,
                                                           std::int64_t max_size);
  enum class WriterKind : std::uint8_t { WriterKindRecords, WriterKindRotate, WriterKindClose };
  struct Writer {
    WriterKind kind = WriterKind::WriterKindRecords;
    RecordBatch* batch = nullptr;  // WriterKindRecords
    const DurableStep* durable = nullptr;  // WriterKindRecords; its run may be empty
    Status status;
    bool done = false;
    std::int64_t new_file_number = 0;  // WriterKindRotate: the file it started
    std::condition_variable cv;
  };

  WALManager(std::string wal_dir, std::int64_t max_size, std::unique_ptr<WAL> current)
      : wal_dir_(std::move(wal_dir)), max_size_(max_size), current_(std::move(current)) {}

  Status write(Writer& writer, const std::function<void()>& queued = {});
  Status leadRecords(std::unique_lock<std::mutex>& lock, Writer& leader);
  Status leadControl(Writer& leader);
  // Publishes the queue's length and wakes the writer now at its head, if any.
  void handOverLocked();
  Status usableLocked() const;
  Status rotateLocked();

  const std::string wal_dir_;
  const std::int64_t max_size_;
  mutable std::mutex mu_;
  std::unique_ptr<WAL> current_;
  std::deque<Writer*> writers_;
  // Group forming: the writers expected for the next group (see leadRecords) and the time
  // the last write and flush took; a leader waiting for more writers sets gathering_ and
  // waits on arrivals_cv_.
  std::size_t gather_target_ = 0;
  std::chrono::nanoseconds last_flush_time_{0};
  bool gathering_ = false;
  std::condition_variable arrivals_cv_;
  // Flushed groups take turns, in log order, to run their durable steps: groups_led_ counts
  // the groups whose flush has ended, groups_finished_ those whose steps are done.
  std::uint64_t groups_led_ = 0;
  std::uint64_t groups_finished_ = 0;
  std::condition_variable steps_cv_;
  std::atomic<std::size_t> queued_writers_{0};  // writers_.size(), readable without mu_
  std::atomic<std::uint64_t> next_txn_id_{1};
  std::int64_t logged_since_checkpoint_ = 0;
  bool closed_ = false;
  std::optional<Error> failure_;
};

// Makes the manager over `wal_dir` (created when missing) and opens its first file with
// NewWAL. When that file cannot be made (no room on the disk), the manager is made all the
// same and opens its first file at the first append or checkpoint, which fail with the
// file's error until it can be made. `max_size` is the rotation limit of each file (0 or
// less: never).
[[nodiscard]] Result<std::unique_ptr<WALManager>> NewWALManager(const std::string& wal_dir,
                                                                std::int64_t max_size);

}  // namespace brevault::storage::wal
