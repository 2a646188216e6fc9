// Disk store throughput: bulk inserts, full scans and durable single-row inserts. The data
// directory lives under /tmp (a real disk: durable inserts pay real syncs).

#include <malloc.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "storage/disk/disk_store.h"
#include "storage/io/fault_injector.h"
#include "storage/io/file.h"
#include "storage/key_index.h"

namespace brevault::storage {
namespace {

Schema ThreeColumns() {
  Schema schema;
  schema.Columns = {Column{"id", "Int64", false, Value()}, Column{"name", "String", true, Value()},
                    Column{"score", "Float64", true, Value()}};
  return schema;
}

RowMap MakeRow(std::int64_t i) {
  return {{"id", Value::Int(i)}, {"name", Value::Text("name" + std::to_string(i % 1000))},
          {"score", Value::Float(static_cast<double>(i) * 0.25)}};
}

std::string FreshDir() {
  char pattern[] = "/tmp/brevault_storage_bench_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  return pattern;
}

struct Store {
  std::string dir = FreshDir();
  std::unique_ptr<DiskStorageEngine> engine;

  Store() {
    StorageConfig config;
    config.DataDir = dir + "/data";
    engine = std::move(*NewDiskStorageEngine(config));
    if (!engine->CreateDatabase("bench")) std::abort();
  }
  ~Store() {
    engine.reset();
    std::filesystem::remove_all(dir);
  }
  std::shared_ptr<DiskTable> MakeTable(const std::string& name) {
    auto db = *engine->UseDatabase("bench");
    if (!db->CreateTable(name, ThreeColumns())) std::abort();
    return *db->GetTable(name);
  }
};

constexpr std::int64_t kRows = 1'000'000;
constexpr std::int64_t kBatch = 1'000;

// What the disk allows: appends of one statement's log size (130 KB) to one file, each
// followed by fdatasync. Bulk inserts from one thread cannot beat this many statements per
// second; concurrent ones can, by sharing flushes. Runs first, so that its figure and the
// bulk inserts' come from the same minute of the disk's life.
void BM_Fdatasync(benchmark::State& state) {
  Store store;
  auto file = File::Open(store.dir + "/sync_probe", OpenMode::OpenModeCreateNew);
  if (!file) std::abort();
  const std::string block(130'000, 'x');
  std::uint64_t offset = 0;
  for (auto _ : state) {
    if (!file->WriteAt(offset, block) || !file->Sync()) state.SkipWithError("write failed");
    offset += block.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Fdatasync)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// The bulk-insert table, as CREATE TABLE t (id INT, name STRING, age INT) makes it.
Schema BulkColumns() {
  Schema schema;
  schema.Columns = {Column{"id", "Int64", true, Value()}, Column{"name", "String", true, Value()},
                    Column{"age", "Int64", true, Value()}};
  return schema;
}

// Row i of the bulk insert: (i, 'user' || (i % 1000), i % 100), as the engine hands it over.
Row BulkRow(std::int64_t i) {
  return {Value::Int(i), Value::Text("user" + std::to_string(i % 1000)), Value::Int(i % 100)};
}

// 1,000,000 rows in statements of 1,000 into one table, every statement durable (its log
// records flushed) before it returns; the rows are built beforehand, so this is the store's
// share of an INSERT without the SQL. With N threads the statements are split among them
// and concurrent statements share log flushes; the figure is rows per second of wall time.
void BM_BulkInsert(benchmark::State& state) {
  static std::unique_ptr<Store> store;
  static std::shared_ptr<DiskTable> table;
  static std::vector<std::vector<Row>> batches;
  const auto statements = static_cast<std::size_t>(kRows / kBatch);
  const auto threads = static_cast<std::size_t>(state.threads());
  if (state.thread_index() == 0) {
    store = std::make_unique<Store>();
    auto db = *store->engine->UseDatabase("bench");
    if (!db->CreateTable("t", BulkColumns())) std::abort();
    table = *db->GetTable("t");
    batches.clear();
    for (std::size_t b = 0; b < statements; ++b) {
      std::vector<Row> batch;
      batch.reserve(kBatch);
      for (std::int64_t i = 0; i < kBatch; ++i) batch.push_back(BulkRow(static_cast<std::int64_t>(b) * kBatch + i));
      batches.push_back(std::move(batch));
    }
  }
  const std::uint64_t syncs_before = FaultInjector::Instance().Count(FileOp::FileOpSync);
  for (auto _ : state) {
    // Statement b goes to thread b % threads.
    for (std::size_t b = static_cast<std::size_t>(state.thread_index()); b < statements; b += threads) {
      if (!table->InsertTuples(std::move(batches[b]))) state.SkipWithError("insert failed");
    }
  }
  if (state.thread_index() == 0) {
    state.SetItemsProcessed(kRows);
    state.counters["rows"] = static_cast<double>(table->RowCount());
    // Log flushes: fewer than the statements when concurrent ones shared them.
    state.counters["flushes"] =
        static_cast<double>(FaultInjector::Instance().Count(FileOp::FileOpSync) - syncs_before);
    table.reset();
    store.reset();
  }
}
BENCHMARK(BM_BulkInsert)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->Threads(1)->Threads(8)->Threads(16);


std::shared_ptr<DiskTable> ScanTable() {
  static Store* store = new Store();  // kept for the whole run
  static std::shared_ptr<DiskTable> table = [] {
    auto t = store->MakeTable("scan");
    std::vector<RowMap> batch;
    for (std::int64_t b = 0; b < kRows / 10'000; ++b) {
      batch.clear();
      for (std::int64_t i = 0; i < 10'000; ++i) batch.push_back(MakeRow(b * 10'000 + i));
      if (!t->InsertRows(batch)) std::abort();
    }
    return t;
  }();
  return table;
}

// Full scan of 1,000,000 rows of three columns as typed vectors, 64K rows per read.
void BM_FullScanColumnar(benchmark::State& state) {
  auto table = ScanTable();
  const std::vector<std::size_t> columns = {0, 1, 2};
  const std::uint64_t rows = static_cast<std::uint64_t>(table->RowCount());
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (std::uint64_t begin = 0; begin < rows; begin += 65536) {
      auto vectors = table->ReadColumns(begin, std::min(rows, begin + 65536), columns);
      if (!vectors) state.SkipWithError("scan failed");
      sum += (*vectors)[0].ints.back() + static_cast<std::int64_t>((*vectors)[1].text.size());
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_FullScanColumnar)->Unit(benchmark::kMillisecond);

// The same scan as rows of cell values.
void BM_FullScanRows(benchmark::State& state) {
  auto table = ScanTable();
  const std::uint64_t rows = static_cast<std::uint64_t>(table->RowCount());
  for (auto _ : state) {
    auto all = table->ReadRows(0, rows);
    if (!all) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(all->size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_FullScanRows)->Unit(benchmark::kMillisecond);

// Durable single-row inserts, all threads into one table (arg 0) or each its own (arg 1).
void BM_DurableInsert(benchmark::State& state) {
  static std::mutex mu;
  static std::unique_ptr<Store> store;
  static std::vector<std::shared_ptr<DiskTable>> tables;
  if (state.thread_index() == 0) {
    std::lock_guard lock(mu);
    store = std::make_unique<Store>();
    tables.clear();
    for (int t = 0; t < state.threads(); ++t) {
      tables.push_back(state.range(0) == 0 && t > 0 ? tables[0]
                                                    : store->MakeTable("t" + std::to_string(t)));
    }
  }
  std::int64_t i = 0;
  const std::uint64_t syncs_before = FaultInjector::Instance().Count(FileOp::FileOpSync);
  for (auto _ : state) {
    auto& table = tables[static_cast<std::size_t>(state.thread_index())];
    if (!table->Insert(MakeRow(i++))) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Log flushes per insert, counted while thread 0 ran (every thread runs as many
    // iterations): below 1 when concurrent inserts shared flushes.
    const auto syncs = FaultInjector::Instance().Count(FileOp::FileOpSync) - syncs_before;
    state.counters["flushes_per_insert"] = static_cast<double>(syncs) /
                                           static_cast<double>(state.iterations() * state.threads());
    // Teardown happens in the next run's setup, after every thread is done.
  }
}
// The memory of a key's hash index over 1,000,000 rows: integer keys (Arg 0) and 16-byte
// text keys (Arg 1). bytes_per_key is what the index counts against the server's memory
// limit; heap_bytes_per_key what the allocator handed out for it.
void BM_KeyIndexMemory(benchmark::State& state) {
  constexpr std::int64_t kKeys = 1'000'000;
  const bool text = state.range(0) == 1;
  Schema schema;
  schema.Columns = {Column{"id", text ? "String" : "Int64", false, Value()}};
  schema.Keys = {TableKey{"", {"id"}, true, true}};
  std::vector<Row> rows;
  rows.reserve(kKeys);
  for (std::int64_t i = 0; i < kKeys; ++i) {
    char key[17];
    std::snprintf(key, sizeof key, "key-%012lld", static_cast<long long>(i));
    rows.push_back({text ? Value::Text(key) : Value::Int(i * 7919)});
  }
  for (auto _ : state) {
    const std::size_t heap_before = ::mallinfo2().uordblks;
    KeyIndex index("bench", schema);
    if (!index.Take(rows, RowNumbers{0, {}})) state.SkipWithError("entering the keys failed");
    state.counters["bytes_per_key"] = static_cast<double>(index.Bytes()) / kKeys;
    state.counters["heap_bytes_per_key"] = static_cast<double>(::mallinfo2().uordblks - heap_before) / kKeys;
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_KeyIndexMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK(BM_DurableInsert)->Arg(0)->Threads(1)->UseRealTime();
BENCHMARK(BM_DurableInsert)->Arg(0)->Threads(8)->UseRealTime();
BENCHMARK(BM_DurableInsert)->Arg(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace brevault::storage

BENCHMARK_MAIN();
