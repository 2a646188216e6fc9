// Engine throughput: expression evaluation per row, and SELECT ... WHERE over a memory and
// a disk table.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/engine_impl.h"
#include "engine/expr/evaluator.h"
#include "sql/parser.h"

namespace brevault::engine {
namespace {

// Times EvaluateWhere alone: the statement is parsed once before the loop, so only evaluation of
// the WHERE tree is measured. Each iteration writes new a and b into `values` first. Odd i gives b
// = "x1abc", which matches LIKE 'x1%', and even i gives "y". So i = 7 makes both sides true, while
// i = 14 passes a % 7 = 0 but fails the LIKE.
void BM_EvaluateCondition(benchmark::State& state) {
  Result<sql::NodePtr> parsed = sql::ParseSQL("SELECT a FROM t WHERE a % 7 = 0 AND b LIKE 'x1%'");
  // The reference dynamic_cast throws std::bad_cast if the parsed node is not a SelectStatement;
  // dereferencing `parsed` assumes the parse succeeded.
  const auto& select = dynamic_cast<const sql::SelectStatement&>(**parsed);
  std::vector<std::string> names{"a", "b"};
  std::vector<Value> values{Value::Int(0), Value::Text("")};
  PositionalRow row(names, values);
  EvalContext context{&row, nullptr};
  std::int64_t i = 0;
  for (auto _ : state) {
    values[0] = Value::Int(i);
    values[1] = Value::Text(i % 2 ? "x1abc" : "y");
    benchmark::DoNotOptimize(EvaluateWhere(select.Where.get(), context));
    ++i;
  }
  // One row is evaluated per iteration, so items/s is rows evaluated per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateCondition);

// A table of state.range(0) rows (a INT, b TEXT, c DOUBLE), in memory or in a disk database.
class SelectFixture : public benchmark::Fixture {
 public:
  // Each run gets a new directory from mkdtemp. A nonzero range(1) creates and selects a database
  // before the table is made. The rows go in batches of up to 1,000 per INSERT, with row i as (i,
  // 'namei', i.5); for example, i = 7 gives (7, 'name7', 7.5).
  void SetUp(benchmark::State& state) override {
    std::string pattern = (std::filesystem::temp_directory_path() / "brevault-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    config::Config config;
    config.Storage.DataDir = dir_;
    storage::StorageConfig storage_config;
    storage_config.DataDir = dir_;
    memory_ = std::make_unique<storage::MemoryStorageEngine>(storage_config);
    engine_ = NewEngine(*memory_, config);
    if (state.range(1) != 0) {
      run("CREATE DATABASE bench");
      run("USE bench");
    }
    run("CREATE TABLE t (a INT, b TEXT, c DOUBLE)");
    const std::int64_t rows = state.range(0);
    // For 100,000 rows this sends 100 INSERT statements; std::min trims the last batch when the
    // row count is not a multiple of 1,000.
    for (std::int64_t first = 0; first < rows; first += 1000) {
      std::string sql = "INSERT INTO t VALUES ";
      for (std::int64_t i = first; i < std::min(rows, first + 1000); ++i) {
        if (i > first) sql += ", ";
        const std::string n = std::to_string(i);
        sql.append("(").append(n).append(", 'name").append(n).append("', ").append(n).append(".5)");
      }
      run(sql);
    }
  }

  // The engine is released before the storage engine it was built on, and only then is the
  // directory removed. The error_code overload keeps a failed removal from throwing.
  void TearDown(benchmark::State&) override {
    engine_.reset();
    memory_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 protected:
  // A failed statement throws with the engine's message, so a setup error stops the benchmark
  // instead of timing an incomplete table.
  void run(const std::string& sql) {
    Result<QueryResult> result = engine_->ExecuteSQL(session_, sql);
    if (!result) throw std::runtime_error(result.error().Message());
  }

  std::string dir_;
  std::unique_ptr<storage::MemoryStorageEngine> memory_;
  std::unique_ptr<Engine> engine_;
  Session session_;
};

BENCHMARK_DEFINE_F(SelectFixture, Filter)(benchmark::State& state) {
  for (auto _ : state) {
    // Every iteration goes through ExecuteSQL with the SQL text, so the time covers all of that
    // call's work, not just the scan. The result is not checked.
    Result<QueryResult> result = engine_->ExecuteSQL(session_, "SELECT a, c * 2 FROM t WHERE a % 7 = 0");
    benchmark::DoNotOptimize(result);
  }
  // Items are the table rows scanned per iteration (100,000), not the rows returned, which is
  // about one in seven.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Arguments: rows, 0 = memory table / 1 = disk table.
BENCHMARK_REGISTER_F(SelectFixture, Filter)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brevault::engine

BENCHMARK_MAIN();
