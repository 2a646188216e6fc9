#include "storage/wal/wal_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "storage/wal/wal_reader.h"
#include "storage/wal/wal_test_util.h"

namespace brevault::storage::wal {
namespace {

class WALManagerTest : public WALTestBase {
 protected:
  std::unique_ptr<WALManager> Open(std::int64_t max_size = 64 << 20) {
    auto manager = NewWALManager(dir_, max_size);
    EXPECT_TRUE(manager.has_value()) << manager.error().Message();
    return manager ? std::move(*manager) : nullptr;
  }

  // "<seq>/<type>/<txn>:<payload>" for every record of every log file, in order.
  std::vector<std::string> Records() const {
    std::vector<std::string> out;
    for (const std::string& name : LogFiles()) {
      auto reader = NewWALReader(JoinPath(dir_, name));
      if (!reader) continue;
      while (true) {
        auto next = (*reader)->ReadNext();
        if (!next || !next->has_value()) break;
        const WALRecord& r = **next;
        out.push_back(std::to_string(r.Sequence) + "/" + std::to_string(static_cast<int>(r.Type)) +
                      "/" + std::to_string(r.TxnID) + ":" + r.Data);
      }
    }
    return out;
  }

  static Status AppendText(WALManager& manager, std::string_view data) {
    auto record = manager.Append(WALRecordType::WALRecordTypeInsert, 0, data);
    if (!record) return Propagate(record.error());
    return OkStatus();
  }
};

TEST_F(WALManagerTest, AppendsAreDurableAndStatementsGetATxnIdAndACommit) {
  auto manager = Open();
  auto record = manager->Append(WALRecordType::WALRecordTypeInsert, 0, "a");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Sequence, 1u);
  EXPECT_EQ(record->Data, "a");
  ASSERT_TRUE(manager->AppendBatch({"b"}).has_value());
  ASSERT_TRUE(manager->AppendBatch({"c", "d"}).has_value());
  ASSERT_TRUE(manager->AppendBatch({}).has_value());
  ASSERT_TRUE(manager->AppendBatch({"e", "f", "g"}).has_value());
  EXPECT_EQ(Records(), (std::vector<std::string>{"1/1/0:a", "2/1/0:b", "3/1/1:c", "4/1/1:d",
                                                 "5/2/1:", "6/1/2:e", "7/1/2:f", "8/1/2:g",
                                                 "9/2/2:"}));
}

TEST_F(WALManagerTest, AcknowledgedRecordsSurvivePowerLoss) {
  auto& faults = FaultInjector::Instance();
  ASSERT_TRUE(faults.RecordFileCalls(root_).has_value());
  auto manager = Open();
  ASSERT_TRUE(manager->AppendBatch({"x", "y"}).has_value());
  ASSERT_TRUE(AppendText(*manager, "z").has_value());
  // A record written but never synced is what a crash may lose.
  auto unsynced = NewWAL(dir_, 0);
  ASSERT_TRUE(unsynced.has_value());
  ASSERT_TRUE((*unsynced)->Append(WALRecordType::WALRecordTypeInsert, 0, "lost").has_value());
  manager.reset();
  unsynced->reset();
  ASSERT_TRUE(faults.SimulatePowerLoss().has_value());
  EXPECT_EQ(Records(), (std::vector<std::string>{"1/1/1:x", "2/1/1:y", "3/2/1:", "4/1/0:z"}));
  EXPECT_EQ(LogFiles().size(), 2u);  // the second file's header was synced with its entry
}

TEST_F(WALManagerTest, FailedWriteIsUndoneAndTheNumberReused) {
  auto manager = Open();
  ASSERT_TRUE(AppendText(*manager, "a").has_value());
  FaultInjector::Instance().FailNth(FileOp::FileOpWrite, 1, ENOSPC, "wal_");
  auto failed = AppendText(*manager, "b");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Message().find("No space left on device"), std::string::npos);
  ASSERT_TRUE(AppendText(*manager, "c").has_value());
  EXPECT_EQ(Records(), (std::vector<std::string>{"1/1/0:a", "2/1/0:c"}));
}

TEST_F(WALManagerTest, FailedSyncRefusesEveryLaterWrite) {
  auto manager = Open();
  auto& faults = FaultInjector::Instance();
  faults.FailNth(FileOp::FileOpSync, 1, EIO, "wal_");
  std::string path = manager->CurrentPath();

  auto first = AppendText(*manager, "a");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "sync " + path + ": Input/output error");
  std::uint64_t syncs = faults.Count(FileOp::FileOpSync);

  std::string refused = std::string(kWALFailedMessage) + ": sync " + path + ": Input/output error";
  auto again = AppendText(*manager, "b");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), refused);
  auto batch = manager->AppendBatch({"c", "d"});
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().Message(), refused);
  auto checkpoint = manager->Checkpoint();
  ASSERT_FALSE(checkpoint.has_value());
  EXPECT_EQ(checkpoint.error().Message(), "checkpoint: " + refused);
  // The flush was never tried again, and nothing more was written.
  EXPECT_EQ(faults.Count(FileOp::FileOpSync), syncs);
  EXPECT_EQ(Records(), std::vector<std::string>{"1/1/0:a"});  // outcome unknown, as written
}

TEST_F(WALManagerTest, ConcurrentWritersShareFlushes) {
  auto manager = Open();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  auto& faults = FaultInjector::Instance();
  // Hold the first flush until all eight writers are queued, so that at least one group
  // forms however fast the disk is.
  HoldNextLogFlushUntilQueued(*manager, kThreads);
  std::uint64_t syncs_before = faults.Count(FileOp::FileOpSync);

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string payload = std::to_string(t) + "-" + std::to_string(i);
        if (!(i % 2 ? manager->AppendBatch({payload}) : AppendText(*manager, payload))) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  std::uint64_t syncs = faults.Count(FileOp::FileOpSync) - syncs_before;
  EXPECT_LT(syncs, static_cast<std::uint64_t>(kThreads * kPerThread));
  std::vector<std::string> records = Records();
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::set<std::string> payloads;
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::string prefix = std::to_string(i + 1) + "/1/0:";
    ASSERT_TRUE(records[i].starts_with(prefix)) << records[i];
    payloads.insert(records[i].substr(prefix.size()));
  }
  EXPECT_EQ(payloads.size(), records.size());
}

// The durable step of each statement runs once its records are flushed, before its append
// returns, in log order, also when another writer led the flush; never after a failed one.
// A step hears that more follow only when the next step runs at once on the same thread
// with the same key.
TEST_F(WALManagerTest, DurableStepsRunInLogOrderBeforeTheAppendReturns) {
  auto manager = Open();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10;
  auto& faults = FaultInjector::Instance();
  HoldNextLogFlushUntilQueued(*manager, kThreads);

  struct Ran {
    std::string payload;
    const void* key;
    bool more;
    std::thread::id thread;
  };
  // Six of the eight writers share a key, so the first group has two of them side by side.
  const int keys[2] = {0, 1};
  auto key_of = [&](int t) -> const void* { return &keys[t < 6 ? 0 : 1]; };
  std::mutex mu;
  std::vector<Ran> steps;  // in the order they ran
  std::atomic<int> failures{0};
  std::atomic<int> run_by_others{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string payload = std::to_string(t) + "-" + std::to_string(i);
        RecordBatch batch;
        if (!batch.AddRecord(WALRecordType::WALRecordTypeInsert, payload)) ++failures;
        bool ran = false;
        const auto owner = std::this_thread::get_id();
        DurableStep step{key_of(t), [&](bool more) {
                           ran = true;
                           if (std::this_thread::get_id() != owner) ++run_by_others;
                           std::lock_guard lock(mu);
                           steps.push_back({payload, key_of(t), more, std::this_thread::get_id()});
                         }};
        if (!manager->AppendBatch(batch, {}, step) || !ran) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(run_by_others.load(), 0);  // the first flush held eight writers

  std::vector<std::string> logged;
  for (const std::string& record : Records()) logged.push_back(record.substr(record.find(':') + 1));
  std::vector<std::string> ran;
  int mores = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ran.push_back(steps[i].payload);
    if (!steps[i].more) continue;
    ++mores;
    ASSERT_LT(i + 1, steps.size());
    EXPECT_EQ(steps[i + 1].key, steps[i].key) << steps[i].payload;
    EXPECT_EQ(steps[i + 1].thread, steps[i].thread) << steps[i].payload;
  }
  EXPECT_EQ(ran, logged);
  EXPECT_GT(mores, 0);
  EXPECT_FALSE(steps.back().more);

  faults.FailNth(FileOp::FileOpSync, 1, EIO, "wal_");
  RecordBatch batch;
  ASSERT_TRUE(batch.AddRecord(WALRecordType::WALRecordTypeInsert, "never").has_value());
  bool never = false;
  EXPECT_FALSE(manager->AppendBatch(batch, {}, {nullptr, [&](bool) { never = true; }}).has_value());
  EXPECT_FALSE(never);
}

TEST_F(WALManagerTest, RotatesPastTheLimitAndCheckpointRemovesOldFiles) {
  // Each record of 88 payload bytes counts 100 against the limit.
  auto manager = Open(200);
  std::string payload(88, 'p');
  ASSERT_TRUE(CreateDirs(dir_ + "/keep_dir").has_value());
  WriteAll(JoinPath(dir_, "notes.txt"), "not a log");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(AppendText(*manager, payload).has_value());
  EXPECT_TRUE(manager->NeedsCheckpoint());
  EXPECT_EQ(LogFiles().size(), 3u);  // the record that reached the limit stayed in the file
  ASSERT_TRUE(AppendText(*manager, payload).has_value());
  EXPECT_EQ(LogFiles().size(), 4u);  // rotated first
  EXPECT_EQ(Records().size(), 3u);

  ASSERT_TRUE(manager->Checkpoint().has_value());
  EXPECT_FALSE(manager->NeedsCheckpoint());
  std::vector<std::string> files = LogFiles();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], "keep_dir");
  EXPECT_EQ(files[1], "notes.txt");
  EXPECT_EQ(JoinPath(dir_, files[2]), manager->CurrentPath());
  EXPECT_EQ(ReadRecords(manager->CurrentPath()).size(), 16u);
  // A file without records is kept by the next checkpoint: no new file, no extra flushes.
  const std::string empty_file = manager->CurrentPath();
  ASSERT_TRUE(manager->Checkpoint().has_value());
  EXPECT_EQ(manager->CurrentPath(), empty_file);
  EXPECT_EQ(LogFiles(), files);

  // Two phases: records logged between the start and the finish are kept.
  ASSERT_TRUE(AppendText(*manager, "before").has_value());
  auto mark = manager->StartCheckpoint();
  ASSERT_TRUE(mark.has_value());
  ASSERT_TRUE(AppendText(*manager, "after").has_value());
  ASSERT_TRUE(manager->FinishCheckpoint(*mark).has_value());
  EXPECT_EQ(Records(), std::vector<std::string>{"1/1/0:after"});
}

TEST_F(WALManagerTest, ClosedLogRefusesAppends) {
  auto manager = Open();
  ASSERT_TRUE(manager->Close().has_value());
  ASSERT_TRUE(manager->Close().has_value());
  auto refused = AppendText(*manager, "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "WAL is closed");
  EXPECT_FALSE(manager->AppendBatch({"a", "b"}).has_value());
}

}  // namespace
}  // namespace brevault::storage::wal
