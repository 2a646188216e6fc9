// SELECT over a 1,000,000-row disk table t(id INT, name STRING, age INT): a filtered count,
// a grouped aggregate and a top-10 sort, through the engine; the same queries in-process
// in SQLite over a file database for comparison.

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/engine_impl.h"

namespace brevault::engine {
namespace {

// The row count is a multiple of the 10,000-row batch used in Data(), so the inner insert loop
// needs no bound on the last batch.
constexpr std::int64_t kRows = 1'000'000;
// Names repeat across this many values, so GROUP BY name yields at most 10,000 groups.
constexpr std::int64_t kNames = 10'000;

// Indexed by state.range(0), which DenseRange(0, 2) runs over 0, 1 and 2 for both engines.
const char* const kQueries[] = {
    "SELECT COUNT(*) FROM t WHERE age > 50",
    "SELECT name, COUNT(*), SUM(age) FROM t GROUP BY name",
    "SELECT * FROM t ORDER BY age DESC, id LIMIT 10",
};

// Row i of the table.
std::int64_t ageOf(std::int64_t i) { return 18 + static_cast<std::int64_t>((static_cast<std::uint64_t>(i) * 2654435761ULL >> 7) % 73); }
// ageOf returns 18 plus a value in [0, 73), so ages run from 18 to 90, and nameOf returns "user0"
// to "user9999". Both depend only on i, so the two stores hold the same rows.
std::string nameOf(std::int64_t i) { return "user" + std::to_string((i * 7919) % kNames); }

// The data set, built once for the whole run and removed at exit.
struct Data {
  std::string dir;
  std::unique_ptr<storage::MemoryStorageEngine> memory;
  std::unique_ptr<Engine> engine;
  Session session;
  sqlite3* lite = nullptr;

  // A single pass loads both stores. Rows go to the engine 10,000 per INSERT (100 statements).
  // Each row is also bound into one prepared SQLite insert inside the transaction opened by BEGIN
  // and committed at the end. SQLITE_TRANSIENT makes SQLite copy `name`, which is destroyed every
  // iteration.
  Data() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brevault-query-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    config::Config config;
    // The engine's data lives under dir/data and the SQLite file at dir/lite.db, so removing `dir`
    // clears both.
    config.Storage.DataDir = dir + "/data";
    storage::StorageConfig storage_config;
    storage_config.DataDir = config.Storage.DataDir;
    memory = std::make_unique<storage::MemoryStorageEngine>(storage_config);
    engine = NewEngine(*memory, config);
    run("CREATE DATABASE bench");
    run("USE bench");
    run("CREATE TABLE t (id INT, name STRING, age INT)");
    if (sqlite3_open((dir + "/lite.db").c_str(), &lite) != SQLITE_OK) throw std::runtime_error("sqlite open");
    sqlite3_exec(lite, "CREATE TABLE t (id INTEGER, name TEXT, age INTEGER); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(lite, "INSERT INTO t VALUES (?, ?, ?)", -1, &insert, nullptr);
    constexpr std::int64_t kPerStatement = 10'000;
    for (std::int64_t first = 0; first < kRows; first += kPerStatement) {
      std::string sql = "INSERT INTO t VALUES ";
      for (std::int64_t i = first; i < first + kPerStatement; ++i) {
        std::string name = nameOf(i);
        if (i > first) sql += ", ";
        sql.append("(").append(std::to_string(i)).append(", '").append(name).append("', ");
        sql.append(std::to_string(ageOf(i))).append(")");
        sqlite3_bind_int64(insert, 1, i);
        sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 3, ageOf(i));
        sqlite3_step(insert);
        sqlite3_reset(insert);
      }
      run(sql);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr);
  }

  // SQLite is closed, then the engine is released before the storage engine it uses, then the
  // whole directory is removed without throwing.
  ~Data() {
    sqlite3_close(lite);
    engine.reset();
    memory.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Throws with the SQL text prefixed to the engine's message. The QueryResult is returned so the
  // benchmark can hand it to DoNotOptimize.
  QueryResult run(const std::string& sql) {
    Result<QueryResult> result = engine->ExecuteSQL(session, sql);
    if (!result) throw std::runtime_error(sql + ": " + result.error().Message());
    return *std::move(result);
  }
};

// The function-local static is built on the first call, which happens before the first timed loop,
// so loading is never timed. It is destroyed at program exit.
Data& data() {
  static Data d;
  return d;
}

void BM_Brevault(benchmark::State& state) {
  Data& d = data();
  const char* sql = kQueries[state.range(0)];
  state.SetLabel(sql);
  for (auto _ : state) benchmark::DoNotOptimize(d.run(sql));
}
BENCHMARK(BM_Brevault)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_Sqlite(benchmark::State& state) {
  Data& d = data();
  const char* sql = kQueries[state.range(0)];
  state.SetLabel(sql);
  for (auto _ : state) {
    // Every iteration prepares the statement, steps through every result row and finalizes it, so
    // SQLite's time includes compiling the SQL and reading all rows.
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(d.lite, sql, -1, &stmt, nullptr);
    std::int64_t rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_Sqlite)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brevault::engine

BENCHMARK_MAIN();
