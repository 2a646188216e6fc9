// Parsing speed of a bulk INSERT: 1,000 rows of three values (number, string, float).

#include <benchmark/benchmark.h>

#include <string>

#include "sql/parser.h"

namespace {

// Row i is (i, 'sensor_i', (i % 977).25); for example, i = 980 gives (980, 'sensor_980', 3.25).
std::string BulkInsert(int rows) {
  std::string sql = "INSERT INTO readings (id, label, value) VALUES ";
  for (int i = 0; i < rows; ++i) {
    if (i > 0) sql.append(", ");
    sql.append("(").append(std::to_string(i)).append(", 'sensor_").append(std::to_string(i));
    sql.append("', ").append(std::to_string(i % 977)).append(".25)");
  }
  return sql;
}

void BM_ParseBulkInsert(benchmark::State& state) {
  // The text is built once outside the loop, so only ParseSQL is timed.
  const std::string sql = BulkInsert(1000);
  for (auto _ : state) {
    auto node = brevault::sql::ParseSQL(sql);
    if (!node.has_value()) {
      // A parse error stops the benchmark with the parser's message instead of timing the failure
      // path.
      state.SkipWithError(node.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(node);
  }
  // Bytes are iterations times the SQL length, so the report reads as parse throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(sql.size()));
}
BENCHMARK(BM_ParseBulkInsert);

}  // namespace

BENCHMARK_MAIN();
