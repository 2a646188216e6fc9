// Side-by-side benchmark: the same SQL workloads against Brevault (over its TCP text
// protocol), PostgreSQL (libpq over loopback TCP) and SQLite (embedded, WAL mode,
// synchronous=FULL), with the disk's own small-append fdatasync rate and a bare loopback
// echo server measured in the same run as baselines. Prints one table of medians with
// min-max and the ratio Brevault/peer for every workload.
//
// Every client sends plain SQL text; nothing is prepared ahead. The table is
// t(id INT, name STRING, age INT) with row i = (i, 'user' || (i % 1000), i % 100).
//
//   brevault_compare --server BIN --dir DIR --pg CONNINFO [--port N] [--duckdb SCRIPT]
//                    [--quick] [--reps N] [--rows N]
//
// With --duckdb, DuckDB runs the same workloads in-process (embedded in node, see
// bench/compare/duckdb) after the others, and the table gains its column.
//
// The program starts the Brevault server itself (in DIR/brevault, with its own
// configs/config.json) so that it can restart it for W8 and read its memory use from /proc.
// PostgreSQL must already run (bench/compare/run.sh starts a private cluster).
#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../proc_status.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("compare: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::exit(1);
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Options {
  std::string server_bin;
  std::string dir;
  std::string pg_conninfo;
  std::string duckdb_script;  // node script of the DuckDB run; none: no DuckDB column
  int port = 9390;
  bool quick = false;
  int reps = 5;
  long rows = 1'000'000;         // W3 and the read workloads
  int single_inserts = 5000;     // W1
  int clients = 8;               // W2
  int inserts_per_client = 1000;  // W2
  int restarts = 20;             // W8
  int echo_round_trips = 10000;  // W9, per client with 1 client
  int echo_round_trips_16 = 2000;  // W9, per client with 16 clients
  std::set<std::string> only;    // the workloads to run (W1, W3k, ...); empty: all of them

  // Whether workload `id` runs in this run.
  bool Wanted(const std::string& id) const { return only.empty() || only.contains(id); }
};

// ---------------------------------------------------------------------------------------
// Clients

class Client {
 public:
  virtual ~Client() = default;
  // Runs a statement; any failure ends the benchmark.
  virtual void Exec(const std::string& sql) = 0;
  // Runs a query and reads every cell of every row; returns the number of rows.
  virtual std::size_t Query(const std::string& sql) = 0;
};

class System {
 public:
  virtual ~System() = default;
  virtual std::string Name() const = 0;
  virtual std::string StringType() const = 0;
  // The id column of the keyed table of W13.
  virtual std::string KeyType() const { return "INT PRIMARY KEY"; }
  virtual std::unique_ptr<Client> Connect() = 0;
};

int DialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket: %s", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      Fail("send: %s", std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// One Brevault connection. A reply is either one line starting "Error: " or any number of
// lines ending with an empty line and "Affected rows: N".
class BrevaultClient : public Client {
 public:
  explicit BrevaultClient(int fd) : fd_(fd) {
    buffer_.resize(1 << 20);
    // Greeting: one line.
    while (true) {
      fill();
      const char* newline = static_cast<const char*>(std::memchr(buffer_.data(), '\n', end_));
      if (newline != nullptr) {
        consume(static_cast<std::size_t>(newline - buffer_.data()) + 1);
        break;
      }
    }
  }
  ~BrevaultClient() override { ::close(fd_); }

  void Exec(const std::string& sql) override { (void)ask(sql); }
  std::size_t Query(const std::string& sql) override { return ask(sql); }

 private:
  // Sends `sql` and reads its whole reply; returns the number of row lines.
  std::size_t ask(const std::string& sql) {
    std::string request = sql;
    request.push_back('\n');
    SendAll(fd_, request);
    std::size_t scanned = 0;  // start of the first line not yet looked at
    std::size_t lines = 0;
    bool first_line = true, previous_empty = false;
    for (;;) {
      while (true) {
        const char* base = buffer_.data();
        const char* newline = static_cast<const char*>(std::memchr(base + scanned, '\n', end_ - scanned));
        if (newline == nullptr) break;
        std::size_t line_end = static_cast<std::size_t>(newline - base);
        std::string_view line(base + scanned, line_end - scanned);
        if (first_line && line.starts_with("Error: ")) {
          Fail("Brevault: %s: %.*s", sql.substr(0, 80).c_str(), static_cast<int>(line.size()), line.data());
        }
        scanned = line_end + 1;
        if (previous_empty && line.starts_with("Affected rows: ")) {
          consume(scanned);
          // Counted: the header, the rows and the empty line before "Affected rows".
          return lines >= 2 ? lines - 2 : 0;
        }
        first_line = false;
        previous_empty = line.empty();
        ++lines;
      }
      // Keep the unfinished line at the front of the buffer before reading more.
      if (scanned > 0) {
        consume(scanned);
        scanned = 0;
      }
      fill();
    }
  }

  void fill() {
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    ssize_t got = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
    if (got < 0 && errno == EINTR) return;
    if (got <= 0) Fail("Brevault connection closed");
    end_ += static_cast<std::size_t>(got);
  }

  void consume(std::size_t n) {
    std::memmove(buffer_.data(), buffer_.data() + n, end_ - n);
    end_ -= n;
  }

  int fd_;
  std::vector<char> buffer_;
  std::size_t end_ = 0;
};

class BrevaultSystem : public System {
 public:
  BrevaultSystem(const Options& options) : options_(options) {
    home_ = options.dir + "/brevault";
    std::filesystem::create_directories(home_ + "/configs");
    std::ofstream(home_ + "/configs/config.json")
        << "{\"server\": {\"host\": \"127.0.0.1\", \"port\": " << options.port
        << "}, \"storage\": {\"data_dir\": \"./data\"}}\n";
  }
  ~BrevaultSystem() override { Stop(); }

  std::string Name() const override { return "Brevault"; }
  std::string StringType() const override { return "STRING"; }

  std::unique_ptr<Client> Connect() override {
    int fd = DialLoopback(options_.port);
    if (fd < 0) Fail("cannot connect to Brevault on port %d", options_.port);
    auto c = std::make_unique<BrevaultClient>(fd);
    c->Exec("CREATE DATABASE IF NOT EXISTS bench");
    c->Exec("USE bench");
    return c;
  }

  struct StartTimes {
    double first_answer = 0;  // seconds from fork to the answer of the first statement
    double probe_answer = 0;  // ... and to the answer of `probe`, sent right after it
  };

  // Starts the server; the first statement is "USE bench" when `use_bench`, otherwise
  // `probe` alone.
  StartTimes Start(const std::string& probe, bool use_bench) {
    Clock::time_point start = Clock::now();
    pid_ = ::fork();
    if (pid_ < 0) Fail("fork: %s", std::strerror(errno));
    if (pid_ == 0) {
      if (::chdir(home_.c_str()) != 0) _exit(127);
      int log = ::open("server.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      execl(options_.server_bin.c_str(), options_.server_bin.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int fd = -1;
    while ((fd = DialLoopback(options_.port)) < 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) Fail("Brevault server exited at start (see %s/server.log)", home_.c_str());
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    BrevaultClient c(fd);
    StartTimes times;
    if (use_bench) {
      c.Exec("USE bench");
      times.first_answer = SecondsSince(start);
    }
    (void)c.Query(probe);
    times.probe_answer = SecondsSince(start);
    if (!use_bench) times.first_answer = times.probe_answer;
    return times;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t Pid() const { return pid_; }

 private:
  const Options& options_;
  std::string home_;
  pid_t pid_ = -1;
};

class PgClient : public Client {
 public:
  explicit PgClient(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) Fail("PostgreSQL: %s", PQerrorMessage(conn_));
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);  // "table does not exist, skipping"
  }
  ~PgClient() override { PQfinish(conn_); }

  void Exec(const std::string& sql) override { (void)Query(sql); }

  std::size_t Query(const std::string& sql) override {
    PGresult* result = PQexec(conn_, sql.c_str());
    ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      Fail("PostgreSQL: %s: %s", sql.substr(0, 80).c_str(), PQresultErrorMessage(result));
    }
    std::size_t rows = static_cast<std::size_t>(PQntuples(result));
    int columns = PQnfields(result);
    std::size_t bytes = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      for (int c = 0; c < columns; ++c) bytes += std::strlen(PQgetvalue(result, static_cast<int>(r), c));
    }
    sink_ += bytes;
    PQclear(result);
    return rows;
  }

 private:
  PGconn* conn_;
  std::size_t sink_ = 0;
};

class PgSystem : public System {
 public:
  explicit PgSystem(std::string conninfo) : conninfo_(std::move(conninfo)) {}
  std::string Name() const override { return "PostgreSQL"; }
  std::string StringType() const override { return "TEXT"; }
  std::unique_ptr<Client> Connect() override { return std::make_unique<PgClient>(conninfo_); }

 private:
  std::string conninfo_;
};

class SqliteClient : public Client {
 public:
  explicit SqliteClient(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      Fail("SQLite: cannot open %s", path.c_str());
    }
    sqlite3_busy_timeout(db_, 60000);
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
  }
  ~SqliteClient() override { sqlite3_close(db_); }

  void Exec(const std::string& sql) override { (void)Query(sql); }

  std::size_t Query(const std::string& sql) override {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
      Fail("SQLite: %s: %s", sql.substr(0, 80).c_str(), sqlite3_errmsg(db_));
    }
    std::size_t rows = 0, bytes = 0;
    int columns = sqlite3_column_count(stmt);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      ++rows;
      for (int c = 0; c < columns; ++c) {
        sqlite3_column_text(stmt, c);
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
      }
    }
    if (rc != SQLITE_DONE) Fail("SQLite: %s: %s", sql.substr(0, 80).c_str(), sqlite3_errmsg(db_));
    sqlite3_finalize(stmt);
    sink_ += bytes;
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
  std::size_t sink_ = 0;
};

class SqliteSystem : public System {
 public:
  explicit SqliteSystem(std::string path) : path_(std::move(path)) {}
  std::string Name() const override { return "SQLite"; }
  std::string StringType() const override { return "TEXT"; }
  std::string KeyType() const override { return "INTEGER PRIMARY KEY"; }
  std::unique_ptr<Client> Connect() override { return std::make_unique<SqliteClient>(path_); }

 private:
  std::string path_;
};

// ---------------------------------------------------------------------------------------
// Baselines

// Appends of 64 bytes, each followed by fdatasync, to a fresh file in `dir`: the rate a
// durable log on this disk cannot beat with one flush per statement.
double FdatasyncRate(const std::string& dir, int count) {
  std::string path = dir + "/fdatasync.probe";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) Fail("open %s: %s", path.c_str(), std::strerror(errno));
  char record[64];
  std::memset(record, 'x', sizeof record);
  Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (::write(fd, record, sizeof record) != static_cast<ssize_t>(sizeof record)) Fail("write probe");
    if (::fdatasync(fd) != 0) Fail("fdatasync: %s", std::strerror(errno));
  }
  double seconds = SecondsSince(start);
  ::close(fd);
  ::unlink(path.c_str());
  return count / seconds;
}

// A loopback server that writes back whatever it reads, one thread per connection.
class EchoServer {
 public:
  EchoServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
      Fail("echo server: %s", std::strerror(errno));
    }
    socklen_t length = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([fd] {
          char buffer[65536];
          for (;;) {
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            SendAll(fd, std::string_view(buffer, static_cast<std::size_t>(got)));
          }
          ::close(fd);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
  }
  int Port() const { return port_; }

 private:
  int listen_fd_;
  int port_ = 0;
  std::thread acceptor_;
};

// Round trips per second of "SELECT 1\n" against the echo server.
double EchoRate(int port, int clients, int per_client) {
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    int fd = DialLoopback(port);
    if (fd < 0) Fail("echo connect");
    fds.push_back(fd);
  }
  Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int fd : fds) {
    threads.emplace_back([fd, per_client] {
      static constexpr std::string_view kRequest = "SELECT 1\n";
      char buffer[64];
      for (int i = 0; i < per_client; ++i) {
        SendAll(fd, kRequest);
        std::size_t got = 0;
        while (got < kRequest.size()) {
          ssize_t n = ::recv(fd, buffer + got, sizeof buffer - got, 0);
          if (n <= 0) Fail("echo recv");
          got += static_cast<std::size_t>(n);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  double seconds = SecondsSince(start);
  for (int fd : fds) ::close(fd);
  return clients * static_cast<double>(per_client) / seconds;
}

// ---------------------------------------------------------------------------------------
// Workloads

std::string RowText(long i) {
  char text[64];
  int n = std::snprintf(text, sizeof text, "(%ld, 'user%ld', %ld)", i, i % 1000, i % 100);
  return std::string(text, static_cast<std::size_t>(n));
}

void ResetTable(System& system) {
  auto c = system.Connect();
  c->Exec("DROP TABLE IF EXISTS t");
  c->Exec("CREATE TABLE t (id INT, name " + system.StringType() + ", age INT)");
}

// W1: statements per second, one client.
double SingleInserts(System& system, int count) {
  ResetTable(system);
  auto c = system.Connect();
  std::vector<std::string> statements;
  for (int i = 0; i < count; ++i) statements.push_back("INSERT INTO t VALUES " + RowText(i));
  Clock::time_point start = Clock::now();
  for (const std::string& s : statements) c->Exec(s);
  return count / SecondsSince(start);
}

// Statements per second over `clients` concurrent clients, client k running the
// statements `statements_of(k)` builds (built before the clock starts).
double ConcurrentRate(System& system, int clients, const std::function<std::vector<std::string>(int)>& statements_of) {
  std::vector<std::unique_ptr<Client>> connections;
  for (int i = 0; i < clients; ++i) connections.push_back(system.Connect());
  std::barrier start_line(clients + 1);
  std::atomic<long> total{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; ++k) {
    threads.emplace_back([&, k] {
      const std::vector<std::string> statements = statements_of(k);
      total += static_cast<long>(statements.size());
      start_line.arrive_and_wait();
      for (const std::string& s : statements) connections[k]->Exec(s);
    });
  }
  start_line.arrive_and_wait();
  Clock::time_point start = Clock::now();
  for (std::thread& t : threads) t.join();
  return static_cast<double>(total.load()) / SecondsSince(start);
}

// W2: statements per second over `clients` concurrent clients.
double ConcurrentInserts(System& system, int clients, int per_client) {
  ResetTable(system);
  return ConcurrentRate(system, clients, [per_client](int k) {
    std::vector<std::string> statements;
    for (int i = 0; i < per_client; ++i) statements.push_back("INSERT INTO t VALUES " + RowText(k * per_client + i));
    return statements;
  });
}

// W3: rows per second as 1,000-row INSERT statements. Leaves t holding `rows` rows.
double BulkInserts(System& system, const std::vector<std::string>& statements, long rows) {
  ResetTable(system);
  auto c = system.Connect();
  Clock::time_point start = Clock::now();
  for (const std::string& s : statements) c->Exec(s);
  return rows / SecondsSince(start);
}

std::vector<std::string> BulkStatements(long rows) {
  std::vector<std::string> statements;
  for (long first = 0; first < rows; first += 1000) {
    std::string s = "INSERT INTO t VALUES ";
    for (long i = first; i < std::min(rows, first + 1000); ++i) {
      if (i != first) s += ", ";
      s += RowText(i);
    }
    statements.push_back(std::move(s));
  }
  return statements;
}

// W13: reads of one row by its primary key per second, one client, random keys of the
// `rows` ids in tk.
double KeyLookupRate(System& system, long rows, int count) {
  auto c = system.Connect();
  std::mt19937_64 rng(13);
  Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const long k = static_cast<long>(rng() % static_cast<std::uint64_t>(rows));
    if (c->Query("SELECT * FROM tk WHERE id = " + std::to_string(k)) != 1) {
      Fail("%s: no row %ld in tk", system.Name().c_str(), k);
    }
  }
  return count / SecondsSince(start);
}

// W14: milliseconds per range query over 1,001 ids at random places, one client: on
// `table` (t, ascending ids and no index, for Brevault and DuckDB; tk with its primary key
// for PostgreSQL and SQLite).
std::string RangeQuery(const std::string& table, long k) {
  return "SELECT COUNT(*), SUM(age) FROM " + table + " WHERE id BETWEEN " + std::to_string(k) + " AND " +
         std::to_string(k + 1000);
}

std::vector<std::string> RangeQueries(const std::string& table, long rows, int count) {
  std::mt19937_64 rng(14);
  std::vector<std::string> queries;
  for (int i = 0; i < count; ++i) queries.push_back(RangeQuery(table, static_cast<long>(rng() % static_cast<std::uint64_t>(rows))));
  return queries;
}

double RangeQueryMs(System& system, const std::string& table, long rows, int count) {
  auto c = system.Connect();
  std::vector<std::string> queries = RangeQueries(table, rows, count);
  Clock::time_point start = Clock::now();
  for (const std::string& q : queries) {
    if (c->Query(q) != 1) Fail("%s: W14 answered no row", system.Name().c_str());
  }
  return SecondsSince(start) * 1000 / count;
}

// W9: SELECT 1 round trips per second.
double SelectOneRate(System& system, int clients, int per_client) {
  std::vector<std::unique_ptr<Client>> connections;
  for (int i = 0; i < clients; ++i) connections.push_back(system.Connect());
  std::barrier start_line(clients + 1);
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; ++k) {
    threads.emplace_back([&, k] {
      start_line.arrive_and_wait();
      for (int i = 0; i < per_client; ++i) (void)connections[k]->Query("SELECT 1");
    });
  }
  start_line.arrive_and_wait();
  Clock::time_point start = Clock::now();
  for (std::thread& t : threads) t.join();
  return clients * static_cast<double>(per_client) / SecondsSince(start);
}

// ---------------------------------------------------------------------------------------
// Memory of the Brevault server


// Resets the peak resident size so that VmHWM afterwards is the peak of what follows.
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// ---------------------------------------------------------------------------------------
// Results

struct Samples {
  std::vector<double> values;
  void Add(double v) { values.push_back(v); }
  bool Empty() const { return values.empty(); }
  double Median() const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double Min() const { return *std::min_element(values.begin(), values.end()); }
  double Max() const { return *std::max_element(values.begin(), values.end()); }
};

// ---------------------------------------------------------------------------------------
// DuckDB, embedded in node (bench/compare/duckdb/duckdb_bench.mjs): the same workloads run
// in one child process after the others, their samples merged into the table.

struct DuckdbWorkload {
  std::string id;  // the name its samples come back under
  bool query = false;  // timed per run in ms; otherwise a throughput of `statements`
  std::vector<std::string> setup;  // run before each rep (before the first run of a query)
  std::vector<std::vector<std::string>> statements;  // one list per client
  long rows = 0;        // when set, the throughput is in rows per second
  int check_rows = -1;  // when set, the row count every statement must answer
  std::string sql;      // a query's text
  bool ms_per_statement = false;  // statements timed as milliseconds each, not a rate
};

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string JsonStrings(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const std::string& text : texts) {
    if (out.size() > 1) out.push_back(',');
    out += JsonString(text);
  }
  return out + "]";
}

struct DuckdbResult {
  Samples samples;
  long rows = -1;  // a query's row count
};

// Runs `plan` with `node script`; fails the benchmark when node does.
std::map<std::string, DuckdbResult> RunDuckdb(const std::string& script, const std::string& path, int reps,
                                              const std::vector<DuckdbWorkload>& plan) {
  std::string json = "{\"path\":" + JsonString(path) + ",\"reps\":" + std::to_string(reps) + ",\"workloads\":[";
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const DuckdbWorkload& w = plan[i];
    if (i > 0) json += ",";
    json += "{\"id\":" + JsonString(w.id) + ",\"kind\":\"" + (w.query ? "query" : "statements") +
            "\",\"setup\":" + JsonStrings(w.setup) + ",\"sql\":" + JsonString(w.sql) + ",\"statements\":[";
    for (std::size_t k = 0; k < w.statements.size(); ++k) json += (k > 0 ? "," : "") + JsonStrings(w.statements[k]);
    json += "]";
    if (w.rows > 0) json += ",\"rows\":" + std::to_string(w.rows);
    if (w.check_rows >= 0) json += ",\"check_rows\":" + std::to_string(w.check_rows);
    if (w.ms_per_statement) json += ",\"unit\":\"ms\"";
    json += "}";
  }
  json += "]}";
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) Fail("pipe: %s", std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) Fail("fork: %s", std::strerror(errno));
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  // node reads its whole plan before it answers, so writing all of it first cannot block.
  for (std::string_view rest = json; !rest.empty();) {
    ssize_t written = ::write(to_child[1], rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) Fail("writing the DuckDB plan: %s", std::strerror(errno));
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(to_child[1]);
  std::string output;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(from_child[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(got));
  ::close(from_child[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("DuckDB run (node %s) failed", script.c_str());
  std::map<std::string, DuckdbResult> results;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id;
    DuckdbResult result;
    fields >> id >> result.rows;
    double sample;
    while (fields >> sample) result.samples.Add(sample);
    results[id] = std::move(result);
  }
  return results;
}

enum class Sense { Higher, Lower };  // which direction is better

struct Row {
  std::string id;
  std::string what;
  std::string unit;
  Sense sense;
  Samples brevault, pg, sqlite, baseline;
  std::string goal;
  std::function<std::string(const Row&)> verdict;
  Samples duckdb = {};  // filled from the DuckDB run (RunDuckdb), when there was one
};

std::string FormatNumber(double v) {
  char text[32];
  if (v >= 100000) std::snprintf(text, sizeof text, "%.0fk", v / 1000);
  else if (v >= 1000) std::snprintf(text, sizeof text, "%.0f", v);
  else if (v >= 100) std::snprintf(text, sizeof text, "%.0f", v);
  else if (v >= 10) std::snprintf(text, sizeof text, "%.1f", v);
  else std::snprintf(text, sizeof text, "%.2f", v);
  return text;
}

std::string Cell(const Samples& s) {
  if (s.Empty()) return "-";
  return FormatNumber(s.Median()) + " [" + FormatNumber(s.Min()) + "-" + FormatNumber(s.Max()) + "]";
}

// How many times better Brevault is than `peer` (throughput ratio, or time ratio inverted).
double Advantage(const Row& row, const Samples& peer) {
  if (row.brevault.Empty() || peer.Empty()) return NAN;
  return row.sense == Sense::Higher ? row.brevault.Median() / peer.Median() : peer.Median() / row.brevault.Median();
}

std::string Ratio(const Row& row, const Samples& peer) {
  double r = Advantage(row, peer);
  if (std::isnan(r)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", r);
  return text;
}

void PrintTable(const std::deque<Row>& rows, const Options& options) {
  std::printf("\nBrevault vs PostgreSQL 15 vs SQLite 3 vs DuckDB: medians of %d runs [min-max], %ld rows%s\n",
              options.reps, options.rows,
              options.quick ? " (QUICK MODE: fewer rows and runs; time goals are for 1M rows)" : "");
  std::printf("Ratios are Brevault's advantage: its throughput / the peer's, or the peer's time / its time.\n\n");
  std::printf("| %-3s | %-34s | %-7s | %-22s | %-22s | %-22s | %-22s | %-22s | %-7s | %-7s | %-7s | %-7s | %-30s | %s\n",
              "", "workload", "unit", "Brevault", "PostgreSQL", "SQLite", "DuckDB", "baseline", "B/PG", "B/SQLite",
              "B/DuckDB", "B/base", "goal", "met");
  std::printf("|-----|------------------------------------|---------|------------------------|------------------------|"
              "------------------------|------------------------|------------------------|---------|---------|"
              "---------|---------|--------------------------------|----\n");
  for (const Row& row : rows) {
    if (row.brevault.Empty() && row.pg.Empty() && row.sqlite.Empty() && row.duckdb.Empty()) continue;  // not run
    std::printf("| %-3s | %-34s | %-7s | %-22s | %-22s | %-22s | %-22s | %-22s | %-7s | %-7s | %-7s | %-7s | %-30s | %s\n",
                row.id.c_str(), row.what.c_str(), row.unit.c_str(), Cell(row.brevault).c_str(), Cell(row.pg).c_str(),
                Cell(row.sqlite).c_str(), Cell(row.duckdb).c_str(), Cell(row.baseline).c_str(),
                Ratio(row, row.pg).c_str(), Ratio(row, row.sqlite).c_str(), Ratio(row, row.duckdb).c_str(),
                Ratio(row, row.baseline).c_str(), row.goal.c_str(), row.verdict ? row.verdict(row).c_str() : "");
  }
  std::fflush(stdout);
}

std::string YesNo(bool ok) { return ok ? "yes" : "NO"; }

Options ParseOptions(int argc, char** argv) {
  Options o;
  bool reps_given = false, rows_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail("%s needs a value", arg.c_str());
      return argv[++i];
    };
    if (arg == "--server") o.server_bin = value();
    else if (arg == "--dir") o.dir = value();
    else if (arg == "--pg") o.pg_conninfo = value();
    else if (arg == "--port") o.port = std::atoi(value().c_str());
    else if (arg == "--duckdb") o.duckdb_script = value();
    else if (arg == "--quick") o.quick = true;
    else if (arg == "--reps") { o.reps = std::atoi(value().c_str()); reps_given = true; }
    else if (arg == "--rows") { o.rows = std::atol(value().c_str()); rows_given = true; }
    else if (arg == "--only") {
      std::stringstream list(value());
      for (std::string id; std::getline(list, id, ',');) o.only.insert(id);
    }
    else Fail("unknown argument %s", arg.c_str());
  }
  if (o.server_bin.empty() || o.dir.empty() || o.pg_conninfo.empty()) {
    Fail("usage: brevault_compare --server BIN --dir DIR --pg CONNINFO [--port N] [--duckdb SCRIPT] [--quick] [--reps N] [--rows N] [--only W1,W5,...]");
  }
  if (o.quick) {
    if (!reps_given) o.reps = 3;
    if (!rows_given) o.rows = 100'000;
    o.single_inserts = 1000;
    o.inserts_per_client = 200;
    o.restarts = 5;
    o.echo_round_trips = 3000;
    o.echo_round_trips_16 = 500;
  }
  if (o.reps < 1) o.reps = 1;
  return o;
}

void Progress(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

// W11 and W12: changes to t after the read workloads, then W4-W6 again.
// W11 deletes about 1% of t per run (age = 7, then 17, 27, ...: rows of one age each run),
// after which W4-W6 run again over what is left: each should take at most 1.2x its time
// before. W12 rewrites the name of about 10% of t per run.
void ChangeWorkloads(std::deque<Row>& rows, const std::vector<System*>& systems, const Options& options,
                     const std::function<Samples&(Row&, System*)>& pick) {
  if (options.Wanted("W11")) {
    Row& w11 = rows.emplace_back(Row{"W11", "DELETE FROM t WHERE age = 7 (17, 27..)", "ms", Sense::Lower, {}, {}, {},
                                     {}, "(for reference)", nullptr});
    for (int rep = 0; rep < options.reps; ++rep) {
      const std::string sql = "DELETE FROM t WHERE age = " + std::to_string((7 + 10 * rep) % 100);
      for (System* s : systems) {
        Progress("W11 rep %d %s", rep + 1, s->Name().c_str());
        auto c = s->Connect();
        Clock::time_point start = Clock::now();
        c->Exec(sql);
        pick(w11, s).Add(SecondsSince(start) * 1000);
      }
    }
    for (const char* id : {"W4", "W5", "W6"}) {
      auto found = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.id == id; });
      if (found == rows.end()) continue;
      const Row& before = *found;  // a deque keeps references to its rows as it grows
      Row& row = rows.emplace_back(Row{std::string(id) + "'", before.what + " (after W11)", "ms", Sense::Lower, {}, {},
                                       {}, {}, "<=1.2x its time before W11", nullptr});
      const double before_ms = before.brevault.Median();
      for (System* s : systems) {
        auto c = s->Connect();
        (void)c->Query(before.what);  // unmeasured, as before
        for (int rep = 0; rep < options.reps; ++rep) {
          Clock::time_point start = Clock::now();
          (void)c->Query(before.what);
          pick(row, s).Add(SecondsSince(start) * 1000);
        }
      }
      row.verdict = [before_ms](const Row& r) {
        char text[48];
        std::snprintf(text, sizeof text, " (%.2fx before)", r.brevault.Median() / before_ms);
        return YesNo(r.brevault.Median() <= 1.2 * before_ms) + text;
      };
    }
  }
  if (!options.Wanted("W12")) return;
  Row& w12 = rows.emplace_back(Row{"W12", "UPDATE t SET name = 'x' WHERE age < 10", "ms", Sense::Lower, {}, {}, {},
                                   {}, ">PG", nullptr});
  for (int rep = 0; rep < options.reps; ++rep) {
    for (System* s : systems) {
      Progress("W12 rep %d %s", rep + 1, s->Name().c_str());
      auto c = s->Connect();
      Clock::time_point start = Clock::now();
      c->Exec("UPDATE t SET name = 'x' WHERE age < 10");
      pick(w12, s).Add(SecondsSince(start) * 1000);
    }
  }
  w12.verdict = [](const Row& r) { return YesNo(Advantage(r, r.pg) > 1); };
}

}  // namespace

// Whether Brevault's keyed rate is within 15% of its unkeyed one, with the ratio.
std::string KeyedVerdict(const Row& keyed, const Row& plain) {
  const double ratio = keyed.brevault.Median() / plain.brevault.Median();
  char text[32];
  std::snprintf(text, sizeof text, " (%.2fx unkeyed)", ratio);
  return YesNo(ratio >= 0.85) + text;
}

// W1 and W3 over a table with a primary key on id (tw, dropped afterwards), beside the
// unkeyed rows: the same statements, each row's key checked and indexed.
template <typename Add, typename Pick>
void AddKeyedInsertRows(std::span<System* const> systems, const Options& options, const Row& w1_plain,
                        const Row& w3_plain, Add& add, Pick& pick) {
  auto reset = [](System& system) {
    auto c = system.Connect();
    c->Exec("DROP TABLE IF EXISTS tw");
    c->Exec("CREATE TABLE tw (id " + system.KeyType() + ", name " + system.StringType() + ", age INT)");
    return c;
  };
  auto& w1 = add({"W1k", "W1 into a table with a primary key on id", "stmt/s", Sense::Higher, {}, {}, {}, {},
                  "within 15% of W1", nullptr});
  for (int rep = 0; rep < options.reps && options.Wanted("W1k"); ++rep) {
    for (System* s : systems) {
      Progress("W1k rep %d %s", rep + 1, s->Name().c_str());
      auto c = reset(*s);
      std::vector<std::string> statements;
      for (int i = 0; i < options.single_inserts; ++i) statements.push_back("INSERT INTO tw VALUES " + RowText(i));
      Clock::time_point start = Clock::now();
      for (const std::string& sql : statements) c->Exec(sql);
      pick(w1, s).Add(options.single_inserts / SecondsSince(start));
    }
  }
  w1.verdict = [&w1_plain](const Row& r) { return KeyedVerdict(r, w1_plain); };
  std::vector<std::string> bulk = BulkStatements(options.rows);
  for (std::string& sql : bulk) sql.replace(0, std::string_view("INSERT INTO t ").size(), "INSERT INTO tw ");
  auto& w3 = add({"W3k", "W3 into a table with a primary key on id", "rows/s", Sense::Higher, {}, {}, {}, {},
                  "within 15% of W3", nullptr});
  for (int rep = 0; rep < options.reps && options.Wanted("W3k"); ++rep) {
    for (System* s : systems) {
      Progress("W3k rep %d %s", rep + 1, s->Name().c_str());
      auto c = reset(*s);
      Clock::time_point start = Clock::now();
      for (const std::string& sql : bulk) c->Exec(sql);
      pick(w3, s).Add(options.rows / SecondsSince(start));
    }
  }
  w3.verdict = [&w3_plain](const Row& r) { return KeyedVerdict(r, w3_plain); };
  for (System* s : systems) s->Connect()->Exec("DROP TABLE IF EXISTS tw");
}

// W10: durable single-row UPDATEs by primary key per second (age = age + 1 of a random id
// of the `rows` ids in tk), over `clients` clients.
double UpdateByKeyRate(System& system, long rows, int clients, int per_client) {
  return ConcurrentRate(system, clients, [rows, per_client](int k) {
    std::mt19937_64 rng(10 + static_cast<unsigned>(k));
    std::vector<std::string> statements;
    for (int i = 0; i < per_client; ++i) {
      const long id = static_cast<long>(rng() % static_cast<std::uint64_t>(rows));
      statements.push_back("UPDATE tk SET age = age + 1 WHERE id = " + std::to_string(id));
    }
    return statements;
  });
}

template <typename Add, typename Pick>
void AddKeyedUpdateRows(std::span<System* const> systems, const Options& options, Add& add, Pick& pick) {
  for (int clients : {1, 8}) {
    const int per_client = (options.quick ? 500 : 2000) / clients;
    auto& row = add({"W10", "UPDATE tk SET age = age + 1 WHERE id = k, " + std::to_string(clients) + " client" +
                                (clients == 1 ? "" : "s"),
                     "stmt/s", Sense::Higher, {}, {}, {}, {}, ">=0.8x PG", nullptr});
    for (int rep = 0; rep < options.reps; ++rep) {
      for (System* s : systems) {
        Progress("W10 %d clients rep %d %s", clients, rep + 1, s->Name().c_str());
        pick(row, s).Add(UpdateByKeyRate(*s, options.rows, clients, per_client));
      }
    }
    row.verdict = [](const Row& r) { return YesNo(Advantage(r, r.pg) >= 0.8); };
  }
}

int main(int argc, char** argv) {
  Options options = ParseOptions(argc, argv);
  std::filesystem::create_directories(options.dir);

  BrevaultSystem brevault(options);
  PgSystem pg(options.pg_conninfo);
  SqliteSystem sqlite(options.dir + "/sqlite.db");
  Progress("starting Brevault server");
  (void)brevault.Start("SELECT 1", false);
  std::vector<System*> systems = {&brevault, &pg, &sqlite};
  auto pick = [](Row& row, System* s) -> Samples& {
    if (s->Name() == "Brevault") return row.brevault;
    if (s->Name() == "PostgreSQL") return row.pg;
    return row.sqlite;
  };

  std::deque<Row> rows;  // a deque: references to rows stay valid as rows are added
  auto add = [&](Row row) -> Row& {
    rows.push_back(std::move(row));
    return rows.back();
  };

  // The DuckDB run's workloads, gathered beside the others' and run after them.
  std::vector<DuckdbWorkload> duckdb_plan;
  std::vector<std::pair<Row*, std::string>> duckdb_rows;  // the row each plan entry fills
  std::map<std::string, long> duckdb_expected_rows;       // a query's row count at the peers
  auto duckdb = [&](Row& row, DuckdbWorkload w) {
    if (options.duckdb_script.empty()) return;
    duckdb_rows.emplace_back(&row, w.id);
    duckdb_plan.push_back(std::move(w));
  };
  const std::vector<std::string> duckdb_reset = {"DROP TABLE IF EXISTS t",
                                                 "CREATE TABLE t (id INT, name TEXT, age INT)"};
  auto inserts = [](long first, long count) {
    std::vector<std::string> statements;
    for (long i = first; i < first + count; ++i) statements.push_back("INSERT INTO t VALUES " + RowText(i));
    return statements;
  };

  // W1
  Row& w1 = add({"W1", "durable INSERT, 1 client x " + std::to_string(options.single_inserts), "stmt/s",
                 Sense::Higher, {}, {}, {}, {}, ">=1.1x PG and SQLite", nullptr});
  for (int rep = 0; rep < options.reps && options.Wanted("W1"); ++rep) {
    w1.baseline.Add(FdatasyncRate(options.dir, options.single_inserts));
    for (System* s : systems) {
      Progress("W1 rep %d %s", rep + 1, s->Name().c_str());
      pick(w1, s).Add(SingleInserts(*s, options.single_inserts));
    }
  }
  if (options.Wanted("W1")) duckdb(w1, {"W1", false, duckdb_reset, {inserts(0, options.single_inserts)}, 0, -1, ""});
  w1.verdict = [](const Row& r) { return YesNo(Advantage(r, r.pg) >= 1.1 && Advantage(r, r.sqlite) >= 1.1); };

  // W2
  Row& w2 = add({"W2", "durable INSERT, " + std::to_string(options.clients) + " clients x " +
                           std::to_string(options.inserts_per_client),
                 "stmt/s", Sense::Higher, {}, {}, {}, {}, ">=2x PG", nullptr});
  for (int rep = 0; rep < options.reps && options.Wanted("W2"); ++rep) {
    for (System* s : systems) {
      Progress("W2 rep %d %s", rep + 1, s->Name().c_str());
      pick(w2, s).Add(ConcurrentInserts(*s, options.clients, options.inserts_per_client));
    }
  }
  w2.verdict = [](const Row& r) { return YesNo(Advantage(r, r.pg) >= 2); };
  if (options.Wanted("W2")) {
    DuckdbWorkload w{"W2", false, duckdb_reset, {}, 0, -1, ""};
    for (int k = 0; k < options.clients; ++k) {
      w.statements.push_back(inserts(static_cast<long>(k) * options.inserts_per_client, options.inserts_per_client));
    }
    duckdb(w2, std::move(w));
  }

  // W3
  std::vector<std::string> bulk = BulkStatements(options.rows);
  Row& w3 = add({"W3", std::to_string(options.rows) + " rows, 1000-row INSERTs", "rows/s", Sense::Higher, {}, {}, {},
                 {}, ">=1M rows/s, >=1.2x SQLite", nullptr});
  for (int rep = 0; rep < options.reps; ++rep) {
    for (System* s : systems) {
      Progress("W3 rep %d %s", rep + 1, s->Name().c_str());
      const double rate = BulkInserts(*s, bulk, options.rows);
      if (options.Wanted("W3")) pick(w3, s).Add(rate);
    }
    if (!options.Wanted("W3")) break;  // t is loaded: the later workloads read it
  }
  Row unreported_w3;  // DuckDB loads its t all the same
  duckdb(options.Wanted("W3") ? w3 : unreported_w3, {"W3", false, duckdb_reset, {bulk}, options.rows, -1, ""});
  bulk.clear();
  bulk.shrink_to_fit();
  w3.verdict = [](const Row& r) { return YesNo(r.brevault.Median() >= 1e6 && Advantage(r, r.sqlite) >= 1.2); };
  for (System* s : systems) {
    if (s->Name() == "PostgreSQL") s->Connect()->Exec("VACUUM ANALYZE t");
  }
  if (options.Wanted("W1k") || options.Wanted("W3k")) AddKeyedInsertRows(systems, options, w1, w3, add, pick);

  // W4-W7: milliseconds per query, end to end, after one unmeasured run each.
  struct ReadWorkload {
    const char* id;
    const char* sql;
    double advantage;
    double limit_ms;
    bool beat_duckdb;  // at most DuckDB's time too
    const char* goal;
  };
  const ReadWorkload reads[] = {
      {"W4", "SELECT COUNT(*) FROM t WHERE age > 50", 1, INFINITY, true, ">PG, <=DuckDB"},
      {"W5", "SELECT name, COUNT(*), SUM(age) FROM t GROUP BY name", 1, INFINITY, true, ">PG, <=DuckDB"},
      {"W6", "SELECT * FROM t ORDER BY age DESC, id LIMIT 10", 1, INFINITY, true, ">PG, <=DuckDB"},
      {"W7", "SELECT * FROM t", 1, 200, false, ">PG, <200 ms"},
  };
  std::map<std::string, long> peak_growth_kib;
  std::map<std::string, long> peak_kib;
  for (const ReadWorkload& w : reads) {
    if (!options.Wanted(w.id) && !options.Wanted("W11")) continue;  // W11 reads them again
    Row& row = add({w.id, w.sql, "ms", Sense::Lower, {}, {}, {}, {}, w.goal, nullptr});
    std::vector<std::pair<System*, std::unique_ptr<Client>>> clients;
    for (System* s : systems) clients.emplace_back(s, s->Connect());
    // Each system runs one unmeasured query, then its reps back to back, as DuckDB's own
    // loop does, so no system's query finds its caches emptied by another system's.
    std::map<std::string, std::size_t> counts;
    long growth = 0;
    for (auto& [s, c] : clients) {
      counts[s->Name()] = c->Query(w.sql);
      for (int rep = 0; rep < options.reps; ++rep) {
        bool is_brevault = s == &brevault;
        long before = 0;
        if (is_brevault) {
          ResetPeak(brevault.Pid());
          before = brevault::bench::ProcStatusKiB(brevault.Pid(), "VmRSS:");
        }
        Clock::time_point start = Clock::now();
        (void)c->Query(w.sql);
        pick(row, s).Add(SecondsSince(start) * 1000);
        if (is_brevault) {
          long peak = brevault::bench::ProcStatusKiB(brevault.Pid(), "VmHWM:");
          growth = std::max(growth, peak - before);
          peak_kib[w.id] = std::max(peak_kib[w.id], peak);
        }
      }
    }
    // The peers agree on the row count; a Brevault answer with another count is wrong and
    // is marked so in the table rather than ending the run.
    std::string wrong;
    if (counts["Brevault"] != counts["PostgreSQL"] || counts["PostgreSQL"] != counts["SQLite"]) {
      wrong = " WRONG: rows B/PG/SQLite " + std::to_string(counts["Brevault"]) + "/" +
              std::to_string(counts["PostgreSQL"]) + "/" + std::to_string(counts["SQLite"]);
      Progress("%s:%s", w.id, wrong.c_str());
    }
    peak_growth_kib[w.id] = growth;
    duckdb(row, {w.id, true, {}, {}, 0, -1, w.sql});
    duckdb_expected_rows[w.id] = static_cast<long>(counts["PostgreSQL"]);
    double advantage = w.advantage, limit = w.limit_ms;
    bool beat_duckdb = w.beat_duckdb;
    row.verdict = [advantage, limit, beat_duckdb, wrong](const Row& r) {
      const bool duckdb_ok = !beat_duckdb || r.duckdb.Empty() || Advantage(r, r.duckdb) >= 1;
      return YesNo(wrong.empty() && Advantage(r, r.pg) >= advantage && r.brevault.Median() < limit && duckdb_ok) +
             wrong;
    };
  }

  // W13: one row by its primary key, from a copy of t with a primary key on id (which W10
  // and the peers' W14 use too).
  if (options.Wanted("W13") || options.Wanted("W10") || options.Wanted("W14")) {
    Row& row = add({"W13", "SELECT * FROM tk WHERE id = k, 1 client", "rows/s", Sense::Higher, {}, {}, {}, {},
                    ">=1x PG", nullptr});
    for (System* s : systems) {
      Progress("W13 loading tk %s", s->Name().c_str());
      auto c = s->Connect();
      c->Exec("DROP TABLE IF EXISTS tk");
      c->Exec("CREATE TABLE tk (id " + s->KeyType() + ", name " + s->StringType() + ", age INT)");
      c->Exec("INSERT INTO tk SELECT * FROM t");
      if (s->Name() == "PostgreSQL") c->Exec("VACUUM ANALYZE tk");
    }
    const int lookups = options.quick ? 2000 : 10000;
    for (int rep = 0; rep < options.reps && options.Wanted("W13"); ++rep) {
      for (System* s : systems) {
        Progress("W13 rep %d %s", rep + 1, s->Name().c_str());
        pick(row, s).Add(KeyLookupRate(*s, options.rows, lookups));
      }
    }
    row.verdict = [](const Row& r) { return YesNo(Advantage(r, r.pg) >= 1); };
    std::mt19937_64 rng(13);
    std::vector<std::string> queries;
    for (int i = 0; i < lookups; ++i) {
      queries.push_back("SELECT * FROM tk WHERE id = " + std::to_string(rng() % static_cast<std::uint64_t>(options.rows)));
    }
    if (options.Wanted("W13")) {
      duckdb(row, {"W13", false,
                   {"DROP TABLE IF EXISTS tk", "CREATE TABLE tk (id INT PRIMARY KEY, name TEXT, age INT)",
                    "INSERT INTO tk SELECT * FROM t"},
                   {std::move(queries)}, 0, 1, ""});
    }
  }

  // W14: a range of 1,001 ids; Brevault without an index (blocks outside the range are
  // skipped), PostgreSQL and SQLite through tk's primary key.
  if (options.Wanted("W14")) {
    Row& row = add({"W14", "COUNT, SUM over id BETWEEN k AND k+1000", "ms", Sense::Lower, {}, {}, {}, {},
                    ">=1x PG, <=W4/10", nullptr});
    const int queries = options.quick ? 100 : 300;
    for (int rep = 0; rep < options.reps; ++rep) {
      for (System* s : systems) {
        Progress("W14 rep %d %s", rep + 1, s->Name().c_str());
        pick(row, s).Add(RangeQueryMs(*s, s == &brevault ? "t" : "tk", options.rows, queries));
      }
    }
    const Row* w4 = nullptr;
    for (const Row& r : rows) {
      if (r.id == "W4") w4 = &r;
    }
    const double full_scan_ms = w4 != nullptr ? w4->brevault.Median() : NAN;
    row.verdict = [full_scan_ms](const Row& r) {
      return YesNo(Advantage(r, r.pg) >= 1 && r.brevault.Median() * 10 <= full_scan_ms);
    };
    DuckdbWorkload w{"W14", false, {}, {RangeQueries("t", options.rows, queries)}, 0, 1, "", true};
    duckdb(row, std::move(w));
  }
  if (options.Wanted("W10")) AddKeyedUpdateRows(systems, options, add, pick);

  // W9: SELECT 1 round trips against all three and the echo server.
  if (options.Wanted("W9")) {
    EchoServer echo;
    for (int clients : {1, 16}) {
      int per_client = clients == 1 ? options.echo_round_trips : options.echo_round_trips_16;
      Row& row = add({"W9", "SELECT 1, " + std::to_string(clients) + " client" + (clients == 1 ? "" : "s"), "rt/s",
                      Sense::Higher, {}, {}, {}, {}, ">=0.7x echo", nullptr});
      for (int rep = 0; rep < options.reps; ++rep) {
        row.baseline.Add(EchoRate(echo.Port(), clients, per_client));
        for (System* s : systems) {
          Progress("W9 %d clients rep %d %s", clients, rep + 1, s->Name().c_str());
          pick(row, s).Add(SelectOneRate(*s, clients, per_client));
        }
      }
      row.verdict = [](const Row& r) { return YesNo(Advantage(r, r.baseline) >= 0.7); };
      duckdb(row, {"W9-" + std::to_string(clients), false, {},
                   std::vector<std::vector<std::string>>(clients, std::vector<std::string>(per_client, "SELECT 1")), 0,
                   1, ""});
    }
  }

  if (options.Wanted("W11") || options.Wanted("W12")) ChangeWorkloads(rows, systems, options, pick);

  // W8: restarts of the Brevault server with the loaded table; one more row is written
  // before each so that the log keeps growing. Two times per start: to the answer of
  // "USE bench" (databases, tables and log replay done), and to the answer of a
  // SELECT COUNT(*) FROM t sent right after it.
  Row& w8 = add({"W8", "restart to first answer (" + std::to_string(options.restarts) + "x)", "ms", Sense::Lower, {}, {},
                 {}, {}, "<50 ms, no growth", nullptr});
  Row& w8_count = add({"W8", "restart to COUNT(*) answered", "ms", Sense::Lower, {}, {}, {}, {}, "(for reference)",
                       nullptr});
  std::vector<double> restart_ms;
  for (int i = 0; i < options.restarts && options.Wanted("W8"); ++i) {
    brevault.Connect()->Exec("INSERT INTO t VALUES " + RowText(options.rows + i));
    brevault.Stop();
    BrevaultSystem::StartTimes times = brevault.Start("SELECT COUNT(*) FROM t", true);
    restart_ms.push_back(times.first_answer * 1000);
    w8.brevault.Add(times.first_answer * 1000);
    w8_count.brevault.Add(times.probe_answer * 1000);
    Progress("W8 restart %d: %.1f ms, COUNT(*) answered at %.1f ms", i + 1, times.first_answer * 1000,
             times.probe_answer * 1000);
  }
  if (!restart_ms.empty()) w8.verdict = [restart_ms](const Row& r) {
    return YesNo(r.brevault.Max() < 50) + " (first " + FormatNumber(restart_ms.front()) + ", last " +
           FormatNumber(restart_ms.back()) + ")";
  };

  if (!duckdb_plan.empty()) {
    Progress("DuckDB: %zu workloads in node", duckdb_plan.size());
    std::map<std::string, DuckdbResult> results =
        RunDuckdb(options.duckdb_script, options.dir + "/duckdb.db", options.reps, duckdb_plan);
    for (auto& [row, id] : duckdb_rows) {
      auto it = results.find(id);
      if (it == results.end()) continue;
      row->duckdb = it->second.samples;
      auto expected = duckdb_expected_rows.find(id);
      if (expected != duckdb_expected_rows.end() && expected->second != it->second.rows) {
        Progress("%s: DuckDB answered %ld rows, PostgreSQL %ld", id.c_str(), it->second.rows, expected->second);
      }
    }
  }

  PrintTable(rows, options);
  // Growth is the peak above the resident size just before the query; memory the heap
  // kept from an earlier query is not counted again.
  std::printf("\nBrevault server RSS during the query, MiB (goal: growth < 64 for W4 and W5):");
  for (const auto& [id, kib] : peak_growth_kib) {
    std::printf("  %s peak %.1f growth %.1f", id.c_str(), peak_kib[id] / 1024.0, kib / 1024.0);
  }
  std::printf("\n");
  brevault.Stop();
  return 0;
}
