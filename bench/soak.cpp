// Soak test: a long mixed load on one server, watching for errors, memory growth and slow
// answers. Three modes:
//
//   soak     (default) `--connections` clients (64) for `--duration` seconds (600): single-row
//            and small batch INSERTs, SELECT 1, filtered scans, joins with GROUP BY, CREATE and
//            DROP TABLE on a few names that the clients share (so some collide), and a few
//            clients that send a long statement and close the socket before it ends. Errors
//            are counted by message, the expected ones (a collision's, a table dropped under
//            an insert) apart from the rest; the server's VmRSS is sampled every second.
//   compare  the same mix at 16 and then 64 connections, `--duration` seconds each (on a
//            fresh set of tables), with statements/s and the latencies side by side.
//   big      one large GROUP BY and one large sort over a `--rows`-row table (1,000,000),
//            with the server's VmRSS sampled every 100 ms before, during, and for 10 s after.
//
// The server is started from `--server-bin` (next to this program's build directory by
// default) in `--dir` with a fresh data directory and stopped at the end, unless `--connect
// HOST:PORT` names a running one (then `--pid` gives its process for the memory samples).
// Progress goes to standard error, the report to standard output. The exit status is 2 when
// a goal is missed (an unexpected error, memory growth past 10%), 1 when the run failed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_tools.h"
#include "server_process.h"
#include "proc_status.h"

namespace {

using namespace brevault;
using Clock = std::chrono::steady_clock;

constexpr int kDdlTables = 16;          // soak_ddl_0 .. soak_ddl_15, shared by every client
constexpr int kKinds = 50;              // rows of soak_kinds, the small side of the joins
constexpr int kFactRows = 20'000;       // soak_facts, what the scans and joins read
constexpr double kRssGrowthGoal = 0.10; // past the first minute's high-water mark
constexpr auto kBigSettle = std::chrono::seconds(10);

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "brevault_soak: %s\n", message.c_str());
  std::exit(1);
}

struct Options {
  enum class Mode { ModeSoak, ModeCompare, ModeBig };
  Mode mode = Mode::ModeSoak;
  std::string host = "127.0.0.1";
  int port = 9392;
  bool start_server = true;
  std::string server_bin;
  std::string dir = "/tmp/brevault-soak";
  pid_t pid = -1;
  int connections = 64;
  double duration = 600;
  std::int64_t rows = 1'000'000;
};

// ---------------------------------------------------------------------------------------
// The server under test


// CPU time the process has used, user and system, in seconds; -1 when it cannot be read.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold blanks: count the fields after its closing ')'.
  std::size_t at = text.rfind(')');
  if (at == std::string::npos) return -1;
  std::istringstream fields(text.substr(at + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atol(field.c_str());  // utime, stime
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// VmRSS of one process every `period`, from construction until Stop().
class RssSampler {
 public:
  struct Sample {
    double seconds;
    long kib;
  };
  RssSampler(pid_t pid, std::chrono::milliseconds period) : pid_(pid), start_(Clock::now()) {
    if (pid_ <= 0) return;
    thread_ = std::thread([this, period] {
      for (Clock::time_point next = start_; !stop_.load(); next += period) {
        long kib = bench::ProcStatusKiB(pid_, "VmRSS:");
        if (kib >= 0) {
          std::lock_guard lock(mu_);
          samples_.push_back({SecondsSince(start_), kib});
        }
        std::this_thread::sleep_until(next + period);
      }
    });
  }
  ~RssSampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Sample> Samples() const {
    std::lock_guard lock(mu_);
    return samples_;
  }
  long Latest() const {
    std::lock_guard lock(mu_);
    return samples_.empty() ? -1 : samples_.back().kib;
  }
  double Now() const { return SecondsSince(start_); }

 private:
  pid_t pid_;
  Clock::time_point start_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Sample> samples_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------
// Clients

using Client = bench::ProtocolClient;

Result<std::unique_ptr<Client>> Connect(const Options& options) { return bench::ConnectClient(options.host, options.port); }


// Runs setup statements; any failure ends the program.
void MustRun(Client& client, const std::string& statement) {
  Result<std::string> reply = client.Ask(statement);
  if (!reply) Fail(statement.substr(0, 80) + ": " + reply.error().Message());
  if (reply->starts_with(client::kReplyErrorPrefix)) Fail(statement.substr(0, 80) + ": " + *reply);
}

std::unique_ptr<Client> MustConnect(const Options& options) {
  Result<std::unique_ptr<Client>> c = Connect(options);
  if (!c) Fail("connect: " + c.error().Message());
  return std::move(*c);
}

// ---------------------------------------------------------------------------------------
// Statistics

struct Latencies {
  std::vector<std::uint32_t> micros;
  void Add(Clock::duration d) {
    micros.push_back(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()));
  }
  void Merge(const Latencies& other) { micros.insert(micros.end(), other.micros.begin(), other.micros.end()); }
  // The q-quantile in milliseconds; sorts.
  double QuantileMs(double q) {
    if (micros.empty()) return 0;
    std::sort(micros.begin(), micros.end());
    std::size_t at = std::min(micros.size() - 1, static_cast<std::size_t>(q * static_cast<double>(micros.size())));
    return micros[at] / 1000.0;
  }
};

enum class Kind { KindSelectOne, KindInsert, KindInsertBatch, KindScan, KindJoin, KindCreate, KindDrop, KindInsertDdl, KindCount };

constexpr const char* kKindNames[] = {"SELECT 1", "INSERT 1 row", "INSERT 10 rows", "SELECT scan", "SELECT join",
                                      "CREATE TABLE", "DROP TABLE", "INSERT shared"};

// An error reply with digits folded, so that messages naming different tables or rows count
// as one kind.
std::string ErrorKind(std::string_view reply) {
  std::string kind;
  for (char c : reply.substr(0, reply.find('\n'))) {
    if (c >= '0' && c <= '9') {
      if (kind.empty() || kind.back() != '#') kind += '#';
    } else {
      kind += c;
    }
  }
  return kind;
}

// Whether an error reply is one the mix provokes on purpose: clients create, drop and insert
// into the same few tables, so one may find a table made or dropped by another.
bool IsExpected(Kind kind, std::string_view reply) {
  auto has = [&](std::string_view text) { return reply.find(text) != std::string_view::npos; };
  switch (kind) {
    using enum Kind;
    case KindCreate:
      return has("already exists");
    case KindDrop:
    case KindInsertDdl:
      return has("not found") || has("has been dropped");
    default:
      return false;
  }
}

struct ErrorCounts {
  std::map<std::string, std::uint64_t> expected, unexpected;
  void Merge(const ErrorCounts& other) {
    for (const auto& [k, n] : other.expected) expected[k] += n;
    for (const auto& [k, n] : other.unexpected) unexpected[k] += n;
  }
  std::uint64_t Total(const std::map<std::string, std::uint64_t>& counts) const {
    std::uint64_t total = 0;
    for (const auto& [k, n] : counts) total += n;
    return total;
  }
};

struct WorkerStats {
  Latencies latency[static_cast<int>(Kind::KindCount)];
  ErrorCounts errors;
};

// ---------------------------------------------------------------------------------------
// The mix

void SetUpTables(const Options& options) {
  std::unique_ptr<Client> c = MustConnect(options);
  MustRun(*c, "CREATE DATABASE IF NOT EXISTS soak");
  MustRun(*c, "USE soak");
  for (const char* table : {"soak_events", "soak_facts", "soak_kinds", "soak_vanish"}) {
    MustRun(*c, std::string("DROP TABLE IF EXISTS ") + table);
  }
  for (int i = 0; i < kDdlTables; ++i) MustRun(*c, "DROP TABLE IF EXISTS soak_ddl_" + std::to_string(i));
  MustRun(*c, "CREATE TABLE soak_events (id INT, kind INT, v INT, note STRING)");
  MustRun(*c, "CREATE TABLE soak_facts (id INT, kind INT, v INT, note STRING)");
  MustRun(*c, "CREATE TABLE soak_kinds (id INT, label STRING)");
  MustRun(*c, "CREATE TABLE soak_vanish (id INT, v INT, note STRING)");
  std::string kinds = "INSERT INTO soak_kinds VALUES ";
  for (int k = 0; k < kKinds; ++k) kinds += (k ? ", (" : "(") + std::to_string(k) + ", 'kind" + std::to_string(k % 7) + "')";
  MustRun(*c, kinds);
  // The reads go to a table of fixed size, so that the work of a statement, and the memory
  // it needs, stay the same through a long run while soak_events grows.
  for (int first = 0; first < kFactRows; first += 1000) {
    std::string insert = "INSERT INTO soak_facts VALUES ";
    for (int i = first; i < first + 1000; ++i) {
      insert += (i > first ? ", (" : "(") + std::to_string(-1 - i) + ", " + std::to_string(i % kKinds) + ", " +
                std::to_string(i % 100) + ", 'preload')";
    }
    MustRun(*c, insert);
  }
}

struct LoadResult {
  WorkerStats stats;
  std::uint64_t statements = 0;  // answered, by the clients that wait for answers
  std::uint64_t vanished = 0;    // statements whose client went away before the answer
  std::uint64_t lost_connections = 0;
  double seconds = 0;
  double server_cpu = -1;  // the server's CPU time over the run as a share of one core
};

// One statement of the mix, chosen by a roll in [0, 100).
std::pair<Kind, std::string> NextStatement(std::mt19937_64& rng, std::atomic<std::int64_t>& next_id) {
  const int roll = static_cast<int>(rng() % 100);
  auto row = [&](std::int64_t id) {
    return "(" + std::to_string(id) + ", " + std::to_string(id % kKinds) + ", " + std::to_string(id % 100) + ", 'n" +
           std::to_string(id % 1000) + "')";
  };
  using enum Kind;
  if (roll < 30) return {KindSelectOne, "SELECT 1"};
  if (roll < 60) return {KindInsert, "INSERT INTO soak_events VALUES " + row(next_id++)};
  if (roll < 62) {
    std::string insert = "INSERT INTO soak_events VALUES ";
    for (int i = 0; i < 10; ++i) insert += (i ? ", " : "") + row(next_id++);
    return {KindInsertBatch, insert};
  }
  if (roll < 72) {
    return {KindScan, "SELECT COUNT(*), SUM(v) FROM soak_facts WHERE kind = " + std::to_string(rng() % kKinds)};
  }
  if (roll < 77) {
    return {KindJoin, "SELECT k.label, COUNT(*), MAX(e.v) FROM soak_facts e JOIN soak_kinds k ON e.kind = k.id "
                      "WHERE e.v < " + std::to_string(rng() % 100) + " GROUP BY k.label ORDER BY k.label"};
  }
  const std::string ddl_table = "soak_ddl_" + std::to_string(rng() % kDdlTables);
  if (roll < 84) return {KindCreate, "CREATE TABLE " + ddl_table + " (id INT, v INT)"};
  if (roll < 91) return {KindDrop, "DROP TABLE " + ddl_table};
  const std::int64_t id = next_id++;
  return {KindInsertDdl, "INSERT INTO " + ddl_table + " VALUES (" + std::to_string(id) + ", " + std::to_string(id % 100) + ")"};
}

// A client that sends a statement and closes its socket before the answer: a cross join
// that would run for minutes, or a 1,000-row INSERT, closed 5-100 ms after it was sent.
void VanishOnce(const Options& options, std::mt19937_64& rng, std::atomic<std::int64_t>& next_id, LoadResult& out,
                std::mutex& out_mu) {
  Result<std::unique_ptr<Client>> c = Connect(options);
  Result<std::string> used = c ? (*c)->Ask("USE soak") : Result<std::string>(std::unexpected(c.error()));
  if (!used || used->starts_with(client::kReplyErrorPrefix)) {
    std::lock_guard lock(out_mu);
    ++out.lost_connections;
    out.stats.errors.unexpected["vanishing client: " + (used ? ErrorKind(*used) : used.error().Message())]++;
    return;
  }
  std::string statement;
  if (rng() % 2 == 0) {
    statement = "SELECT COUNT(*) FROM soak_facts a CROSS JOIN soak_facts b WHERE a.v + b.v = -1";
  } else {
    statement = "INSERT INTO soak_vanish VALUES ";
    for (int i = 0; i < 1000; ++i) {
      std::int64_t id = next_id++;
      statement += (i ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(id % 100) + ", 'vanishing')";
    }
  }
  if (!(*c)->connection->Write(statement + "\n")) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 96));
  (*c)->connection->Close();
  std::lock_guard lock(out_mu);
  ++out.vanished;
}

// Runs the mix on `connections` connections for `seconds`; one in 16 of them are vanishing
// clients. Prints progress every 10 s (with `rss` when it samples).
LoadResult RunMix(const Options& options, int connections, double seconds, const RssSampler* rss) {
  LoadResult out;
  std::mutex out_mu;
  std::atomic<std::int64_t> next_id{0};
  std::atomic<std::uint64_t> answered{0}, unexpected{0};
  const int vanishing = std::max(1, connections / 16);
  const double cpu_before = options.pid > 0 ? ProcessCpuSeconds(options.pid) : -1;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  std::vector<std::thread> threads;
  for (int t = 0; t < connections; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(0x50a4 + static_cast<unsigned>(t));
      if (t < vanishing) {
        while (Clock::now() < deadline) VanishOnce(options, rng, next_id, out, out_mu);
        return;
      }
      WorkerStats stats;
      std::uint64_t lost = 0;
      std::unique_ptr<Client> client;
      while (Clock::now() < deadline) {
        if (!client) {
          Result<std::unique_ptr<Client>> c = Connect(options);
          Result<std::string> used = c ? (*c)->Ask("USE soak") : Result<std::string>(std::unexpected(c.error()));
          if (!used || used->starts_with(client::kReplyErrorPrefix)) {
            stats.errors.unexpected["connect: " + (used ? ErrorKind(*used) : used.error().Message())]++;
            ++unexpected;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
          }
          client = std::move(*c);
        }
        auto [kind, statement] = NextStatement(rng, next_id);
        const Clock::time_point sent = Clock::now();
        Result<std::string> reply = client->Ask(statement);
        if (!reply) {
          // The server closed the connection or it broke: never part of the mix.
          stats.errors.unexpected[std::string(kKindNames[static_cast<int>(kind)]) + ": connection lost: " +
                                  reply.error().Message()]++;
          ++unexpected;
          ++lost;
          client.reset();
          continue;
        }
        stats.latency[static_cast<int>(kind)].Add(Clock::now() - sent);
        ++answered;
        if (reply->starts_with(client::kReplyErrorPrefix)) {
          std::string error = std::string(kKindNames[static_cast<int>(kind)]) + ": " + ErrorKind(*reply);
          if (IsExpected(kind, *reply)) {
            stats.errors.expected[error]++;
          } else {
            stats.errors.unexpected[error]++;
            ++unexpected;
          }
        }
      }
      std::lock_guard lock(out_mu);
      for (int k = 0; k < static_cast<int>(Kind::KindCount); ++k) out.stats.latency[k].Merge(stats.latency[k]);
      out.stats.errors.Merge(stats.errors);
      out.lost_connections += lost;
    });
  }
  // Progress, every 10 s.
  std::uint64_t last_answered = 0;
  for (Clock::time_point next = start + std::chrono::seconds(10); next < deadline; next += std::chrono::seconds(10)) {
    std::this_thread::sleep_until(next);
    std::uint64_t now_answered = answered.load();
    std::fprintf(stderr, "  %4.0f s  %6.0f statements/s  RSS %7ld KiB  unexpected errors %llu\n", SecondsSince(start),
                 (now_answered - last_answered) / 10.0, rss ? rss->Latest() : -1L,
                 static_cast<unsigned long long>(unexpected.load()));
    last_answered = now_answered;
  }
  for (std::thread& t : threads) t.join();
  out.seconds = SecondsSince(start);
  out.statements = answered.load();
  if (cpu_before >= 0) out.server_cpu = (ProcessCpuSeconds(options.pid) - cpu_before) / out.seconds;
  return out;
}

void PrintLatencies(LoadResult& result) {
  std::printf("  %-15s %9s %9s %9s %9s\n", "statement", "count", "p50 ms", "p99 ms", "max ms");
  for (int k = 0; k < static_cast<int>(Kind::KindCount); ++k) {
    Latencies& l = result.stats.latency[k];
    std::printf("  %-15s %9zu %9.2f %9.2f %9.2f\n", kKindNames[k], l.micros.size(), l.QuantileMs(0.5), l.QuantileMs(0.99),
                l.QuantileMs(1.0));
  }
}

// The p-quantile of CREATE and DROP TABLE together.
double DdlQuantileMs(LoadResult& result, double q) {
  Latencies ddl;
  ddl.Merge(result.stats.latency[static_cast<int>(Kind::KindCreate)]);
  ddl.Merge(result.stats.latency[static_cast<int>(Kind::KindDrop)]);
  return ddl.QuantileMs(q);
}

// Prints the errors; false when there was an unexpected one.
bool PrintErrors(const ErrorCounts& errors) {
  std::printf("expected errors: %llu\n", static_cast<unsigned long long>(errors.Total(errors.expected)));
  for (const auto& [kind, n] : errors.expected) std::printf("  %8llu  %s\n", static_cast<unsigned long long>(n), kind.c_str());
  std::printf("unexpected errors: %llu\n", static_cast<unsigned long long>(errors.Total(errors.unexpected)));
  for (const auto& [kind, n] : errors.unexpected) std::printf("  %8llu  %s\n", static_cast<unsigned long long>(n), kind.c_str());
  return errors.unexpected.empty();
}

// ---------------------------------------------------------------------------------------
// Modes

int RunSoak(const Options& options, const bench::ServerProcess* server) {
  std::fprintf(stderr, "setting up tables\n");
  SetUpTables(options);
  RssSampler rss(options.pid, std::chrono::milliseconds(1000));
  std::fprintf(stderr, "soak: %d connections for %.0f s\n", options.connections, options.duration);
  LoadResult result = RunMix(options, options.connections, options.duration, &rss);
  rss.Stop();

  std::printf("soak: %d connections (%d of them vanishing clients), %.0f s\n", options.connections,
              std::max(1, options.connections / 16), result.seconds);
  std::printf("statements/s: %.0f (%llu answered); statements abandoned by vanishing clients: %llu\n",
              result.statements / result.seconds, static_cast<unsigned long long>(result.statements),
              static_cast<unsigned long long>(result.vanished));
  if (result.server_cpu >= 0) std::printf("server CPU: %.0f%% of a core\n", result.server_cpu * 100);
  if (server) {
    std::printf("server log: %ld x \"Statement stopped: client connection closed\"\n",
                server->CountLogLines("Statement stopped: client connection closed"));
  }
  PrintLatencies(result);
  std::printf("CREATE/DROP TABLE together: p50 %.2f ms, p99 %.2f ms\n", DdlQuantileMs(result, 0.5), DdlQuantileMs(result, 0.99));
  bool met = PrintErrors(result.stats.errors);

  std::vector<RssSampler::Sample> samples = rss.Samples();
  if (!samples.empty()) {
    // The first minute, or the first quarter of a shorter run.
    const double warmup = std::min(60.0, options.duration / 4);
    long first_hwm = 0, later_max = 0;
    for (const auto& s : samples) {
      long& mark = s.seconds <= warmup ? first_hwm : later_max;
      mark = std::max(mark, s.kib);
    }
    const double growth = first_hwm > 0 ? static_cast<double>(later_max - first_hwm) / static_cast<double>(first_hwm) : 0;
    std::printf("server RSS (KiB), every 30 s:");
    for (std::size_t i = 0; i < samples.size(); i += 30) std::printf(" %ld", samples[i].kib);
    std::printf(" ... last %ld\n", samples.back().kib);
    std::printf("server RSS: high-water mark of the first %.0f s %ld KiB; highest after it %ld KiB (%+.1f%%)\n", warmup,
                first_hwm, later_max, growth * 100);
    std::printf("goal RSS growth <= %.0f%%: %s\n", kRssGrowthGoal * 100, growth <= kRssGrowthGoal ? "met" : "MISSED");
    met = met && growth <= kRssGrowthGoal;
  }
  std::printf("goal no unexpected errors: %s\n", result.stats.errors.unexpected.empty() ? "met" : "MISSED");
  return met ? 0 : 2;
}

int RunCompare(const Options& options) {
  std::vector<std::pair<int, LoadResult>> runs;
  for (int connections : {16, 64}) {
    std::fprintf(stderr, "setting up tables\n");
    SetUpTables(options);
    std::fprintf(stderr, "compare: %d connections for %.0f s\n", connections, options.duration);
    runs.emplace_back(connections, RunMix(options, connections, options.duration, nullptr));
  }
  for (auto& [connections, result] : runs) {
    std::printf("%d connections: %.0f statements/s over %.0f s, server CPU %.0f%% of a core; unexpected errors %llu\n",
                connections, result.statements / result.seconds, result.seconds, result.server_cpu * 100,
                static_cast<unsigned long long>(result.stats.errors.Total(result.stats.errors.unexpected)));
    PrintLatencies(result);
    std::printf("  CREATE/DROP TABLE together: p50 %.2f ms, p99 %.2f ms\n", DdlQuantileMs(result, 0.5),
                DdlQuantileMs(result, 0.99));
  }
  LoadResult& at16 = runs[0].second;
  LoadResult& at64 = runs[1].second;
  const double ratio = (at64.statements / at64.seconds) / (at16.statements / at16.seconds);
  std::printf("statements/s at 64 / at 16: %.2f (goal >= 0.90: %s)\n", ratio, ratio >= 0.9 ? "met" : "MISSED");
  const double ddl_p99 = DdlQuantileMs(at64, 0.99);
  std::printf("DDL p99 at 64: %.0f ms (goal < 500 ms: %s)\n", ddl_p99, ddl_p99 < 500 ? "met" : "MISSED");
  for (auto& [connections, result] : runs) {
    if (!result.stats.errors.unexpected.empty()) {
      std::printf("%d connections: ", connections);
      PrintErrors(result.stats.errors);
    }
  }
  return ratio >= 0.9 && ddl_p99 < 500 ? 0 : 2;
}

int RunBig(const Options& options) {
  if (options.pid <= 0) Fail("--mode big needs the server's process: start it here or give --pid");
  std::unique_ptr<Client> c = MustConnect(options);
  MustRun(*c, "CREATE DATABASE IF NOT EXISTS soak");
  MustRun(*c, "USE soak");
  MustRun(*c, "DROP TABLE IF EXISTS soak_big");
  MustRun(*c, "CREATE TABLE soak_big (id INT, name STRING, age INT)");
  std::fprintf(stderr, "loading %lld rows\n", static_cast<long long>(options.rows));
  for (std::int64_t first = 0; first < options.rows; first += 1000) {
    std::string insert = "INSERT INTO soak_big VALUES ";
    for (std::int64_t i = first; i < std::min(options.rows, first + 1000); ++i) {
      insert += (i > first ? ", (" : "(") + std::to_string(i) + ", 'user" + std::to_string(i % 1000) + "', " +
                std::to_string(i % 100) + ")";
    }
    MustRun(*c, insert);
  }
  // The statements stay on one connection; the client reads every row of the sort.
  const std::pair<const char*, std::string> statements[] = {
      {"GROUP BY, one group per row", "SELECT id, name, COUNT(*), SUM(age) FROM soak_big GROUP BY id, name ORDER BY id LIMIT 5"},
      {"sort of every row", "SELECT id, name, age FROM soak_big ORDER BY name DESC, age, id DESC"},
  };
  bool met = true;
  for (const auto& [label, statement] : statements) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the last statement's memory settle
    RssSampler rss(options.pid, std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long before = rss.Latest();
    const double began = rss.Now();
    Result<std::string> reply = c->Ask(statement);
    const double ended = rss.Now();
    if (!reply) Fail(std::string(label) + ": " + reply.error().Message());
    if (reply->starts_with(client::kReplyErrorPrefix)) Fail(std::string(label) + ": " + *reply);
    std::this_thread::sleep_for(kBigSettle);
    rss.Stop();
    long peak = before, at_end = before;
    double back = -1;  // seconds after the end from which RSS stays within 10%; -1: never
    for (const auto& s : rss.Samples()) {
      if (s.seconds >= began) peak = std::max(peak, s.kib);
      if (s.seconds < ended) continue;
      at_end = s.kib;
      const bool within = s.kib <= before + before / 10;
      if (within && back < 0) back = s.seconds - ended;
      if (!within) back = -1;
    }
    std::printf("%s: %.2f s, %zu reply bytes\n", label, ended - began, reply->size());
    std::printf("  server RSS: before %ld KiB, peak %ld KiB, %.0f s after the end %ld KiB (%+.1f%% of before)\n", before,
                peak, std::chrono::duration<double>(kBigSettle).count(), at_end,
                100.0 * static_cast<double>(at_end - before) / static_cast<double>(before));
    if (back >= 0) {
      std::printf("  back within 10%% of before %.1f s after the end (goal <= 10 s: met)\n", back);
    } else {
      std::printf("  not back within 10%% of before in %.0f s (goal: MISSED)\n",
                  std::chrono::duration<double>(kBigSettle).count());
      met = false;
    }
  }
  MustRun(*c, "DROP TABLE soak_big");
  return met ? 0 : 2;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  options.server_bin = (std::filesystem::path(argv[0]).parent_path() / ".." / "apps" / "server" / "server").string();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--mode") {
      std::string mode = value();
      if (mode == "soak") options.mode = Options::Mode::ModeSoak;
      else if (mode == "compare") options.mode = Options::Mode::ModeCompare;
      else if (mode == "big") options.mode = Options::Mode::ModeBig;
      else Fail("unknown mode " + mode + " (soak, compare, big)");
    } else if (arg == "--duration") {
      options.duration = std::atof(value().c_str());
    } else if (arg == "--connections") {
      options.connections = std::atoi(value().c_str());
    } else if (arg == "--rows") {
      options.rows = std::atoll(value().c_str());
    } else if (arg == "--server-bin") {
      options.server_bin = value();
    } else if (arg == "--dir") {
      options.dir = value();
    } else if (arg == "--port") {
      options.port = std::atoi(value().c_str());
    } else if (arg == "--connect") {
      std::string target = value();
      std::size_t colon = target.rfind(':');
      if (colon == std::string::npos) Fail("--connect takes HOST:PORT");
      options.host = target.substr(0, colon);
      options.port = std::atoi(target.c_str() + colon + 1);
      options.start_server = false;
    } else if (arg == "--pid") {
      options.pid = std::atoi(value().c_str());
    } else {
      Fail("unknown argument " + std::string(arg) +
           "\nusage: brevault_soak [--mode soak|compare|big] [--duration SECONDS] [--connections N] [--rows N]\n"
           "                     [--server-bin PATH] [--dir DIR] [--port PORT] | [--connect HOST:PORT [--pid PID]]");
    }
  }
  if (options.duration <= 0 || options.connections < 2 || options.rows <= 0) Fail("durations, connections and rows must be positive");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options options = ParseOptions(argc, argv);
  std::unique_ptr<bench::ServerProcess> server;
  if (options.start_server) {
    server = std::make_unique<bench::ServerProcess>(options.server_bin, options.dir, options.port);
    options.pid = server->Pid();
    std::fprintf(stderr, "server %s started, pid %d, log %s/server.log\n", options.server_bin.c_str(), options.pid,
                 options.dir.c_str());
  }
  switch (options.mode) {
    using enum Options::Mode;
    case ModeSoak:
      return RunSoak(options, server.get());
    case ModeCompare:
      return RunCompare(options);
    case ModeBig:
      return RunBig(options);
  }
  return 1;
}
