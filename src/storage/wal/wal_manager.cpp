#include "storage/wal/wal_manager.h"

#include <algorithm>
#include <chrono>

#include "storage/io/file.h"

namespace brevault::storage::wal {

namespace {

// A group stops growing past this many payload bytes, so one huge queue does not make the
// first writers wait for everybody's bytes. The leader's own records always go in.
constexpr std::size_t kMaxGroupBytes = 1 << 20;

// The longest a leader waits for more writers before its flush (see leadRecords).
constexpr std::chrono::microseconds kMaxGatherWait{500};

}  // namespace

Result<std::unique_ptr<WALManager>> NewWALManager(const std::string& wal_dir, std::int64_t max_size) {
  BV_TRY_CTX(CreateDirs(wal_dir), "create WAL directory");
  // Without room for a new file (a full disk) the store must still start and serve reads:
  // the manager then opens its first file at the first write, and writes fail until then.
  auto first = NewWAL(wal_dir, max_size);
  return std::unique_ptr<WALManager>(
      new WALManager(wal_dir, max_size, first ? std::move(*first) : nullptr));
}

WALManager::~WALManager() {
  std::lock_guard lock(mu_);
  if (current_) (void)current_->Close();
}

Result<WALRecord> WALManager::Append(WALRecordType type, std::uint64_t txn_id, std::string_view data) {
  RecordBatch batch;
  BV_TRY(batch.AddRecord(type, data));
  batch.Stamp(txn_id, NowNanos());
  Writer writer;
  writer.batch = &batch;
  BV_TRY(write(writer));
  return batch.Record(0);
}

Status WALManager::PrepareBatch(RecordBatch& batch) {
  if (batch.Empty()) return OkStatus();
  std::uint64_t txn_id = 0;
  if (batch.Records() > 1) {
    // Unique among the statements of this process, which is what replay needs of it: a
    // statement's records never span two files, and every start opens a new file.
    txn_id = next_txn_id_.fetch_add(1, std::memory_order_relaxed);
    BV_TRY(batch.AddRecord(WALRecordType::WALRecordTypeCommit, {}));
  }
  batch.Stamp(txn_id, NowNanos());
  return OkStatus();
}

Status WALManager::AppendBatch(RecordBatch& batch, const std::function<void()>& queued,
                               const DurableStep& durable) {
  if (batch.Empty()) {
    if (queued) queued();
    if (durable.run) durable.run(false);
    return OkStatus();
  }
  if (!batch.Stamped()) BV_TRY(PrepareBatch(batch));
  Writer writer;
  writer.batch = &batch;
  writer.durable = &durable;
  return write(writer, queued);
}

Status WALManager::AppendBatch(const std::vector<std::string>& payloads,
                               const std::function<void()>& queued) {
  RecordBatch batch;
  for (const std::string& payload : payloads) {
    BV_TRY(batch.AddRecord(WALRecordType::WALRecordTypeInsert, payload));
  }
  return AppendBatch(batch, queued);
}

Result<CheckpointMark> WALManager::StartCheckpoint() {
  Writer writer;
  writer.kind = WriterKind::WriterKindRotate;
  BV_TRY_CTX(write(writer), "checkpoint");
  return CheckpointMark{writer.new_file_number};
}

Status WALManager::FinishCheckpoint(CheckpointMark mark) {
  auto entries = ListDir(wal_dir_);
  if (!entries) return Propagate(entries.error(), "checkpoint");
  std::optional<Error> first_error;
  bool removed = false;
  for (const DirEntry& entry : *entries) {
    auto number = ParseWALFileName(entry.name);
    if (entry.kind != EntryKind::EntryKindFile || !number || *number >= mark.first_kept) continue;
    Status status = RemoveFile(JoinPath(wal_dir_, entry.name));
    // A file that is gone already is what we wanted; keep going past other failures so
    // one stuck file does not keep the rest.
    if (!status && status.error().Code() != ErrorCode::ErrorCodeNotFound && !first_error) {
      first_error = status.error();
    }
    removed = removed || status.has_value();
  }
  if (removed) {
    Status synced = SyncDir(wal_dir_);
    if (!synced && !first_error) first_error = synced.error();
  }
  if (first_error) return Propagate(*first_error, "checkpoint");
  return OkStatus();
}

Status WALManager::Checkpoint() {
  BV_ASSIGN_OR_RETURN(CheckpointMark mark, StartCheckpoint());
  return FinishCheckpoint(mark);
}

bool WALManager::NeedsCheckpoint() const {
  std::lock_guard lock(mu_);
  return max_size_ >= 1 && logged_since_checkpoint_ >= max_size_;
}

Status WALManager::Close() {
  Writer writer;
  writer.kind = WriterKind::WriterKindClose;
  return write(writer);
}

std::string WALManager::CurrentPath() const {
  std::lock_guard lock(mu_);
  return current_ ? current_->Path() : std::string();
}

// Every operation that touches the current file queues up here, so only the thread at the
// head of the queue ever writes, syncs, rotates or closes it.
Status WALManager::write(Writer& writer, const std::function<void()>& queued) {
  std::unique_lock lock(mu_);
  writers_.push_back(&writer);
  queued_writers_.store(writers_.size(), std::memory_order_release);
  if (gathering_ && writers_.size() >= gather_target_) arrivals_cv_.notify_one();
  if (queued) queued();
  // A writer of a flushed group leaves the queue before its durable step has run and it
  // is marked done.
  while (!writer.done && (writers_.empty() || &writer != writers_.front())) writer.cv.wait(lock);
  if (writer.done) return writer.status;  // a leader wrote our records
  if (writer.kind == WriterKind::WriterKindRecords) return leadRecords(lock, writer);

  Status status = leadControl(writer);
  writers_.pop_front();
  handOverLocked();
  return status;
}

void WALManager::handOverLocked() {
  queued_writers_.store(writers_.size(), std::memory_order_release);
  if (!writers_.empty()) writers_.front()->cv.notify_one();
}

Status WALManager::usableLocked() const {
  if (closed_) return IoError(std::string(kWALClosedMessage));
  if (failure_) return Propagate(*failure_, kWALFailedMessage);
  return OkStatus();
}

Status WALManager::rotateLocked() {
  // The new file first: when it cannot be made (a full disk), the current one stays open
  // and in use, and a later append or checkpoint tries again.
  BV_ASSIGN_OR_RETURN(auto next, NewWAL(wal_dir_, max_size_));
  // A close error is of no consequence: every record in the file was synced.
  if (current_) (void)current_->Close();
  current_ = std::move(next);
  return OkStatus();
}

Status WALManager::leadControl(Writer& leader) {
  switch (leader.kind) {
    using enum WriterKind;
    case WriterKindRotate:
      BV_TRY(usableLocked());
      // A file without records needs no successor: everything logged so far is in the files
      // before it. (A fresh start checkpoints at once; this spares it a second new file.)
      if (!current_ || current_->Size() != 0) BV_TRY(rotateLocked());
      leader.new_file_number = current_->Number();
      logged_since_checkpoint_ = 0;
      return OkStatus();
    case WriterKindClose:
      if (closed_) return OkStatus();
      closed_ = true;
      return current_ ? current_->Close() : OkStatus();
    case WriterKindRecords:
      break;
  }
  return InternalError("unexpected log writer kind");
}

// Called with `lock` held and `leader` at the head of the queue. Writes the records of
// the leader and of the record writers queued directly behind it, syncs once, and hands
// every one of them the outcome. The lock is released during the write and the sync so
// that more writers can queue up for the next group meanwhile, and the next group's leader
// takes over as soon as the sync is done: its write and sync overlap this group's durable
// steps and wake-ups.
Status WALManager::leadRecords(std::unique_lock<std::mutex>& lock, Writer& leader) {
  Status status = usableLocked();
  if (status && (!current_ || current_->NeedsRotation())) {
    Status rotated = rotateLocked();
    // A full file goes on growing while no new one can be made.
    if (!current_) status = rotated;
  }

  // Everyone who was around when the last flush ended is likely on the way back with the
  // next records: those queued meanwhile and the writers of the flushed group, who return
  // once their replies are out. Waiting for them, up to one flush's time (and
  // kMaxGatherWait), lets them share this flush; without the wait the writers would split
  // into two groups that take turns, each flush carrying half of them. A lone writer (a
  // target of one) never waits.
  if (status && writers_.size() < gather_target_ && last_flush_time_.count() > 0) {
    gathering_ = true;
    const auto longest = std::min<std::chrono::nanoseconds>(last_flush_time_, kMaxGatherWait);
    arrivals_cv_.wait_for(lock, longest, [&] { return writers_.size() >= gather_target_; });
    gathering_ = false;
  }
  std::vector<Writer*> group;
  std::vector<RecordBatch*> batches;
  if (status) {
    std::size_t bytes = 0;
    for (Writer* writer : writers_) {
      // A rotation or close in the queue ends the group: it must see the file as left by
      // everything queued before it.
      if (writer->kind != WriterKind::WriterKindRecords) break;
      std::size_t more = writer->batch->PayloadBytes();
      if (!group.empty() && bytes + more > kMaxGroupBytes) break;
      bytes += more;
      group.push_back(writer);
      batches.push_back(writer->batch);
    }
    WAL* wal = current_.get();
    lock.unlock();
    const auto started = std::chrono::steady_clock::now();
    status = wal->AppendBatches(batches);
    if (status) status = wal->Sync();
    const auto took = std::chrono::steady_clock::now() - started;
    lock.lock();
    last_flush_time_ = std::chrono::duration_cast<std::chrono::nanoseconds>(took);
    if (status) {
      for (const RecordBatch* batch : batches) logged_since_checkpoint_ += batch->CountedBytes();
    } else if (wal->Failed() && !failure_) {
      failure_ = status.error();
    }
  } else {
    group.push_back(&leader);
  }

  writers_.erase(writers_.begin(), writers_.begin() + static_cast<std::ptrdiff_t>(group.size()));
  gather_target_ = writers_.size() + group.size();
  const std::uint64_t turn = groups_led_++;
  handOverLocked();

  // Groups run their durable steps and hand out their outcomes in log order, one group
  // after the other, as their flushes ended.
  steps_cv_.wait(lock, [&] { return groups_finished_ == turn; });
  auto step_of = [&](std::size_t i) -> const DurableStep* {
    const DurableStep* step = i < group.size() ? group[i]->durable : nullptr;
    return status && step != nullptr && step->run ? step : nullptr;
  };
  bool unlocked = false;  // the steps run without the manager's lock
  for (std::size_t i = 0; i < group.size(); ++i) {
    const DurableStep* step = step_of(i);
    if (step == nullptr) continue;
    if (!unlocked) lock.unlock();
    unlocked = true;
    const DurableStep* next = step_of(i + 1);
    step->run(step->key != nullptr && next != nullptr && next->key == step->key);
  }
  if (unlocked) lock.lock();
  for (Writer* writer : group) {
    if (writer == &leader) continue;
    writer->status = status;
    writer->done = true;
    writer->cv.notify_one();
  }
  ++groups_finished_;
  steps_cv_.notify_all();
  return status;
}

}  // namespace brevault::storage::wal
