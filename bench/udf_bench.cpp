// Cost of calling an SQL user-defined function per row: SELECT over 100,000 memory-table
// rows with and without the call (each reports "per_row", CPU time per row read), and the
// call evaluated alone against one row.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/engine_impl.h"
#include "engine/expr/evaluator.h"
#include "sql/parser.h"

namespace brevault::engine {
namespace {

// Each INSERT in SetUp adds 1000 rows, so this must stay a multiple of 1000; select() also checks
// every result against it.
constexpr std::int64_t kRows = 100000;

// A memory table t (a INT) of kRows rows and the function add_tax(x) = x * 1.2.
class UdfFixture : public benchmark::Fixture {
 public:
  // Runs before each registered benchmark, so every benchmark gets a fresh directory, engine,
  // table t and function add_tax.
  void SetUp(benchmark::State&) override {
    std::string pattern = (std::filesystem::temp_directory_path() / "brevault-udf-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    config::Config config;
    config.Storage.DataDir = dir_;
    storage::StorageConfig storage_config;
    storage_config.DataDir = dir_;
    memory_ = std::make_unique<storage::MemoryStorageEngine>(storage_config);
    // The engine is built over memory_, so TearDown resets engine_ before memory_.
    engine_ = NewEngine(*memory_, config);
    run("CREATE TABLE t (a INT)");
    run("CREATE FUNCTION add_tax AS SQL '$1 * 1.2'");
    // 100 statements of 1000 rows each; for first = 0 the SQL is "INSERT INTO t VALUES (0), (1),
    // ..., (999)".
    for (std::int64_t first = 0; first < kRows; first += 1000) {
      std::string sql = "INSERT INTO t VALUES ";
      for (std::int64_t i = first; i < first + 1000; ++i) {
        if (i > first) sql += ", ";
        sql.append("(").append(std::to_string(i)).append(")");
      }
      run(sql);
    }
  }

  void TearDown(benchmark::State&) override {
    engine_.reset();
    memory_.reset();
    std::error_code ec;
    // The error_code overload reports a failed removal in ec instead of throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }

 protected:
  // Throws with the SQL text in the message, so a failing setup statement stops the run.
  void run(const std::string& sql) {
    Result<QueryResult> result = engine_->ExecuteSQL(session_, sql);
    if (!result) throw std::runtime_error(sql + ": " + result.error().Message());
  }

  void select(benchmark::State& state, const std::string& sql) {
    for (auto _ : state) {
      Result<QueryResult> result = engine_->ExecuteSQL(session_, sql);
      // A wrong row count or a NULL in the last row ends the benchmark with an error rather than
      // timing a failed or empty query.
      if (!result || result->rows.size() != kRows || result->rows.back().front().IsNull()) {
        state.SkipWithError("unexpected result");
        return;
      }
      benchmark::DoNotOptimize(result);
    }
    // The rate flag divides kRows times iterations by the elapsed time, and the inversion turns
    // that into time per row.
    state.counters["per_row"] = benchmark::Counter(static_cast<double>(kRows),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
  }

  std::string dir_;
  std::unique_ptr<storage::MemoryStorageEngine> memory_;
  std::unique_ptr<Engine> engine_;
  Session session_;
};

// The call alone, without the scan: the select item evaluated against one row, through
// the engine's function caller.
void evaluateItem(benchmark::State& state, EngineImpl& engine, const std::string& item) {
  // The item is wrapped in a full SELECT only so the parser accepts it; just its first select-list
  // expression is evaluated.
  Result<sql::NodePtr> parsed = sql::ParseSQL("SELECT " + item + " FROM t");
  const auto& select = dynamic_cast<const sql::SelectStatement&>(**parsed);
  const sql::Node* expr = select.SelectList.front().Expr.get();
  std::vector<std::string> names{"a"};
  std::vector<Value> values{Value::Int(0)};
  PositionalRow row(names, values);
  // Passing the engine's functions lets add_tax resolve the same way it does inside a query.
  EvalContext context{&row, engine.Functions()};
  std::int64_t i = 0;
  for (auto _ : state) {
    values[0] = Value::Int(i++);
    benchmark::DoNotOptimize(EvaluateExpr(expr, context));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_DEFINE_F(UdfFixture, EvaluateInline)(benchmark::State& state) {
  // evaluateItem needs EngineImpl::Functions(), so the engine is cast down; the reference cast
  // throws if NewEngine returned another type.
  evaluateItem(state, dynamic_cast<EngineImpl&>(*engine_), "a * 1.2");
}
BENCHMARK_DEFINE_F(UdfFixture, EvaluateCall)(benchmark::State& state) {
  evaluateItem(state, dynamic_cast<EngineImpl&>(*engine_), "add_tax(a)");
}
BENCHMARK_REGISTER_F(UdfFixture, EvaluateInline);
BENCHMARK_REGISTER_F(UdfFixture, EvaluateCall);

// The plain column read is the baseline that the two expression variants are compared against.
BENCHMARK_DEFINE_F(UdfFixture, PlainColumn)(benchmark::State& state) { select(state, "SELECT a FROM t"); }
BENCHMARK_DEFINE_F(UdfFixture, InlineExpression)(benchmark::State& state) { select(state, "SELECT a * 1.2 FROM t"); }
BENCHMARK_DEFINE_F(UdfFixture, SqlFunctionCall)(benchmark::State& state) { select(state, "SELECT add_tax(a) FROM t"); }
BENCHMARK_REGISTER_F(UdfFixture, PlainColumn)->Unit(benchmark::kMillisecond);
BENCHMARK_REGISTER_F(UdfFixture, InlineExpression)->Unit(benchmark::kMillisecond);
BENCHMARK_REGISTER_F(UdfFixture, SqlFunctionCall)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brevault::engine

BENCHMARK_MAIN();
