// Durable log appends: every Append returns only after its record is on stable storage, so
// the figures are flushes per second, shared among concurrent writers by group commit.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "storage/wal/wal_manager.h"

namespace {

using brevault::storage::wal::NewWALManager;
using brevault::storage::wal::WALManager;

// The log all benchmark threads share, in a temporary directory removed at exit.
class BenchLog {
 public:
  BenchLog() {
    char pattern[] = "/tmp/brevault_wal_bench_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir_ = pattern;
    auto manager = NewWALManager(dir_ + "/wal", 64 << 20);
    if (!manager) std::abort();
    manager_ = std::move(*manager);
  }
  ~BenchLog() {
    manager_.reset();
    std::filesystem::remove_all(dir_);
  }
  WALManager& Manager() { return *manager_; }

 private:
  std::string dir_;
  std::unique_ptr<WALManager> manager_;
};

WALManager& SharedLog() {
  static BenchLog log;
  return log.Manager();
}

// One single-row insert record (a typical payload) per iteration, made durable.
void BM_DurableAppend(benchmark::State& state) {
  WALManager& log = SharedLog();
  std::string payload =
      R"({"database":"shop","row":{"age":25,"id":1,"name":"Alice"},"row_number":0,"table":"users","type":"insert"})";
  for (auto _ : state) {
    if (!log.AppendBatch({payload})) {
      state.SkipWithError("append failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && log.NeedsCheckpoint()) (void)log.Checkpoint();
}
BENCHMARK(BM_DurableAppend)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
