// Load generator for a running server: requests per second over the text protocol for
// "SELECT 1" and single-row INSERTs, with 1 and 16 connections sending at once. Each
// connection sends one request and waits for its reply before the next.
//
//   load_client [host] [port] [seconds per run]     (defaults: 127.0.0.1 9000 3)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_tools.h"

namespace {

using namespace brevault;
using Clock = std::chrono::steady_clock;

// Defaults, overridden by the command-line arguments in main.
struct Target {
  std::string host = "127.0.0.1";
  int port = 9000;
  std::chrono::milliseconds duration{3000};
};

// Error replies are counted here and also in `requests`.
struct Outcome {
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;  // "Error: " replies
  double seconds = 0;
};

// Runs `make_statement` on `connections` connections for the target's duration.
Outcome RunLoad(const Target& target, int connections, const std::function<std::string()>& make_statement) {
  // The counters are atomics because every connection's thread adds to them. Any thread whose
  // connection breaks sets `failed`.
  std::atomic<std::uint64_t> requests{0}, errors{0};
  std::atomic<bool> failed{false};
  std::vector<std::unique_ptr<bench::ProtocolClient>> clients;
  // All connections are opened before the clock starts, so connect time is not measured, and any
  // connect failure ends the program. The reply to USE is discarded.
  for (int i = 0; i < connections; ++i) {
    Result<std::unique_ptr<bench::ProtocolClient>> c = bench::ConnectClient(target.host, target.port);
    if (!c) {
      std::fprintf(stderr, "connect: %s\n", c.error().Message().c_str());
      std::exit(1);
    }
    (void)(*c)->Ask("USE loadbench");
    clients.push_back(std::move(*c));
  }
  // Each thread checks the deadline only before sending, so the last request may finish after it.
  // `seconds` is measured after the join, so that overrun is included in the rate.
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + target.duration;
  std::vector<std::thread> threads;
  for (auto& c : clients) {
    // Each thread gets a raw pointer into `clients`, which outlives every thread because all are
    // joined before RunLoad returns. `make_statement` is called from all threads at once, which is
    // why insert_row draws ids from an atomic.
    threads.emplace_back([&, client = c.get()] {
      while (Clock::now() < deadline) {
        Result<std::string> reply = client->Ask(make_statement());
        if (!reply) {
          failed = true;
          return;
        }
        ++requests;
        if (reply->starts_with("Error: ")) ++errors;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  if (failed) std::fprintf(stderr, "a connection failed during the run\n");
  // The elapsed time runs from start until every thread has joined.
  return {requests.load(), errors.load(), std::chrono::duration<double>(Clock::now() - start).count()};
}

void Report(const char* workload, int connections, const Outcome& outcome) {
  // The rate is requests / seconds; for example, 30,000 requests in 3.0 s prints 10000. A single
  // connection gets a trailing space in place of "s" so the columns line up.
  std::printf("%-10s %2d connection%s  %10.0f requests/s  (%llu requests, %llu error replies)\n", workload,
              connections, connections == 1 ? " " : "s", outcome.requests / outcome.seconds,
              static_cast<unsigned long long>(outcome.requests), static_cast<unsigned long long>(outcome.errors));
}

}  // namespace

int main(int argc, char** argv) {
  Target target;
  if (argc > 1) target.host = argv[1];
  if (argc > 2) target.port = std::atoi(argv[2]);
  // Fractional seconds are accepted: "0.5" becomes 500 ms.
  if (argc > 3) target.duration = std::chrono::milliseconds(static_cast<long>(std::atof(argv[3]) * 1000));

  Result<std::unique_ptr<bench::ProtocolClient>> setup = bench::ConnectClient(target.host, target.port);
  if (!setup) {
    std::fprintf(stderr, "connect: %s\n", setup.error().Message().c_str());
    return 1;
  }
  // Only a broken connection stops the setup. Error replies are not checked, so a database that
  // already exists, or dropping a table that does not, leaves the run going. DROP then CREATE
  // starts each run with an empty load_rows.
  for (const char* statement : {"CREATE DATABASE loadbench", "USE loadbench", "DROP TABLE load_rows",
                                "CREATE TABLE load_rows (id INT, v INT)"}) {
    Result<std::string> reply = (*setup)->Ask(statement);
    if (!reply) {
      std::fprintf(stderr, "%s: %s\n", statement, reply.error().Message().c_str());
      return 1;
    }
  }

  // One counter serves both INSERT runs, so ids keep rising from the 1-connection run into the
  // 16-connection run. Each id fills both columns.
  std::atomic<std::int64_t> next_id{0};
  auto select_one = [] { return std::string("SELECT 1"); };
  auto insert_row = [&] {
    std::string id = std::to_string(next_id++);
    return "INSERT INTO load_rows VALUES (" + id + ", " + id + ")";
  };
  // Four runs of the target duration each, 12 s with the defaults: SELECT 1 at 1 and then 16
  // connections, then INSERT at the same two counts.
  for (int connections : {1, 16}) Report("SELECT 1", connections, RunLoad(target, connections, select_one));
  for (int connections : {1, 16}) Report("INSERT", connections, RunLoad(target, connections, insert_row));
  return 0;
}
