/*
 * Runs the real server binary as a child process and checks it from outside: the lines it prints
 * on start and stop, its exit status, its replies over loopback TCP, and what stays on disk
 * between runs. Each test takes a free loopback port and builds JSON settings for a ServerProcess,
 * which holds the working directory and the process. Start waits for the server to listen unless
 * told not to, which is done for runs expected to fail. Terminate stops the server and returns its
 * status. Start-up failures are checked as one time-stamped line on standard error.
 */
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/server_process.h"

namespace brevault::testutil {
namespace {

// Splits text at each newline, dropping the newlines. A last piece without a newline is kept, and
// text ending in a newline adds no empty entry. For example, "a", newline, "b", newline gives [a,
// b], while "a", two newlines, "b" gives [a, empty, b].
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t newline; (newline = text.find('\n', start)) != std::string::npos; start = newline + 1) {
    lines.push_back(text.substr(start, newline - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

TEST(ServerProcessTest, StartsServesAndShutsDownOnSigterm) {
  const int port = FreeLoopbackPort();
  ServerProcess server(LoopbackConfig(port));
  ASSERT_TRUE(server.Start().has_value());
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  Result<TcpClient> client = server.Connect(port);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  EXPECT_EQ(client->ReadLine(), "Welcome to Brevault server!\n");
  EXPECT_TRUE(std::filesystem::is_directory(server.Dir() / "data"));
  // The full listening line, address and newline included, must show up within the wait.
  ASSERT_TRUE(server.Process().WaitForStdout("Listening on " + addr + "\n", kTestWait));

  Result<int> status = server.Terminate();
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ(*status, 0);
  // The connected client sees its connection end.
  EXPECT_EQ(client->ReadToEnd(), "");

  std::vector<std::string> lines = Lines(server.Process().Stdout());
  // Needs at least the three start-up lines checked below plus the two shutdown lines.
  ASSERT_GE(lines.size(), 5u) << server.Process().Stdout();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"Shutting down Brevault server...", "Brevault server stopped gracefully"}));
  // The listening line of the accepting side has no fixed place among the start-up lines.
  for (const std::string& line : {std::string("Brevault server started successfully!"), "Listening on " + addr,
                                  "Brevault server listening on " + addr}) {
    // Each start-up line must appear exactly once among all lines before the last two.
    EXPECT_EQ(std::count(lines.begin(), lines.end() - 2, line), 1) << line;
  }
  // This also requires the last shutdown line to end with a newline.
  EXPECT_TRUE(server.Process().Stdout().ends_with("\nShutting down Brevault server...\nBrevault server stopped gracefully\n"));
  EXPECT_EQ(server.Process().Stderr(), "");
}

// Writes 20 rows, stops the server, starts the same ServerProcess again and expects identical
// SELECT output.
TEST(ServerProcessTest, RowsSurviveShutdownAndRestart) {
  const int port = FreeLoopbackPort();
  ServerProcess server(LoopbackConfig(port));
  ASSERT_TRUE(server.Start().has_value());
  std::string before;
  {
    Result<TcpClient> c = server.Connect(port);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->ReadLine().has_value());
    for (std::string_view statement : {"CREATE DATABASE shop", "USE shop", "CREATE TABLE t (id INT, name STRING)"}) {
      ASSERT_EQ(c->Ask(statement), "\nAffected rows: 0\n") << statement;
    }
    for (int i = 0; i < 20; ++i) {
      std::string id = std::to_string(i);
      ASSERT_EQ(c->Ask("INSERT INTO t VALUES (" + id + ", 'n" + id + "')"), "\nAffected rows: 1\n");
    }
    before = c->Ask("SELECT id, name FROM t").value_or("?");
    // Replies are tab-separated with a header row, beginning here with the row 0, n0.
    ASSERT_TRUE(before.starts_with("id\tname\n0\tn0\n")) << before;
  }
  Result<int> status = server.Terminate();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);

  // The same ServerProcess starts again and is reached on the same port.
  ASSERT_TRUE(server.Start().has_value());
  Result<TcpClient> c = server.Connect(port);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->ReadLine().has_value());
  ASSERT_EQ(c->Ask("USE shop"), "\nAffected rows: 0\n");
  // Byte-for-byte equality covers all 20 rows and their order.
  EXPECT_EQ(c->Ask("SELECT id, name FROM t"), before);
  status = server.Terminate();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

// --version and --help print and exit; --config reads another settings file; anything
// else is refused with the usage.
TEST(ServerProcessTest, CommandLine) {
  TempDir dir;
  // Runs the server with `args` in an empty temporary directory. Returns its status, standard
  // output and standard error.
  auto run = [&](const std::vector<std::string>& args) {
    Result<std::unique_ptr<ChildProcess>> child = ChildProcess::Spawn(BuildBinary("server"), args, dir.Path());
    EXPECT_TRUE(child.has_value());
    Result<int> status = (*child)->Wait(kTestWait);
    EXPECT_TRUE(status.has_value());
    return std::make_tuple(status.value_or(-1), (*child)->Stdout(), (*child)->Stderr());
  };
  auto [version_status, version, version_err] = run({"--version"});
  EXPECT_EQ(version_status, 0);
  EXPECT_EQ(version, "server (Brevault) 1.0\n");
  auto [help_status, help, help_err] = run({"--help"});
  EXPECT_EQ(help_status, 0);
  EXPECT_TRUE(help.starts_with("Usage: server [--config PATH]\n")) << help;
  auto [wrong_status, wrong_out, wrong] = run({"--bogus"});
  // An unknown option exits 2, with the message and the usage on standard error only.
  EXPECT_EQ(wrong_status, 2);
  EXPECT_EQ(wrong_out, "");
  EXPECT_TRUE(wrong.starts_with("server: unknown option: --bogus\nUsage: ")) << wrong;

  // A settings file named on the command line is the one read.
  const int port = FreeLoopbackPort();
  std::filesystem::create_directories(dir.Path() / "elsewhere");
  // The settings file sits in a subdirectory and is named by a path relative to the working
  // directory.
  std::ofstream(dir.Path() / "elsewhere" / "my.json") << LoopbackConfig(port);
  Result<std::unique_ptr<ChildProcess>> server =
      ChildProcess::Spawn(BuildBinary("server"), {"--config", "elsewhere/my.json"}, dir.Path());
  ASSERT_TRUE(server.has_value());
  EXPECT_TRUE((*server)->WaitForStdout("Listening on 127.0.0.1:" + std::to_string(port), kTestWait))
      << (*server)->Stdout() << (*server)->Stderr();
  (*server)->Signal(SIGTERM);
  EXPECT_EQ((*server)->Wait(kTestWait).value_or(-1), 0);
}

TEST(ServerProcessTest, PortInUseIsFatal) {
  const int port = FreeLoopbackPort();
  // Hold the port with a listening socket of our own.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The holder binds the exact loopback address and port the server will ask for, so the server's
  // own bind must fail.
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  ServerProcess server(LoopbackConfig(port));
  ASSERT_TRUE(server.Start(/*wait_listening=*/false).has_value());
  // The holder is closed only after the server has exited, so the port stays taken for the whole
  // run.
  Result<int> status = server.Process().Wait(kTestWait);
  ::close(holder);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  // Standard error must be exactly one line: a year/month/day hour:minute:second stamp, then the
  // bind failure for this address.
  const std::regex fatal(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to start server: listen tcp 127\.0\.0\.1:)" +
                         std::to_string(port) + R"(: bind: Address already in use\n)");
  EXPECT_TRUE(std::regex_match(server.Process().Stderr(), fatal)) << server.Process().Stderr();
  EXPECT_EQ(server.Process().Stdout().find("Brevault server started successfully!"), std::string::npos);
}

TEST(ServerProcessTest, DataDirectoryThatCannotBeCreatedIsFatal) {
  const int port = FreeLoopbackPort();
  // data_dir lies below ./blocker, which is then made a regular file, so the storage directory
  // cannot be created.
  ServerProcess server(R"({"server": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
                       R"(}, "storage": {"data_dir": "./blocker/data"}})");
  std::ofstream(server.Dir() / "blocker") << "a file where a directory should be";
  ASSERT_TRUE(server.Start(/*wait_listening=*/false).has_value());
  Result<int> status = server.Process().Wait(kTestWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const std::regex fatal(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to initialize storage engine: .+\n)");
  EXPECT_TRUE(std::regex_match(server.Process().Stderr(), fatal)) << server.Process().Stderr();
  // Nothing reaches standard output before this failure.
  EXPECT_EQ(server.Process().Stdout(), "");
}

// A settings file that exists but is broken, or a data directory that cannot be written,
// stops the start: no server runs on settings or storage nobody chose.
TEST(ServerProcessTest, BrokenSettingsStopTheStart) {
  // Each case holds a trace label, settings text, and a regular expression for the error line
  // after the time stamp.
  struct Case {
    std::string name;
    std::string config;  // PORT stands for a free port
    std::string fatal;   // the stderr line after the time stamp
  };
  const std::vector<Case> cases = {
      {"trailing comma", R"({"server": {"host": "127.0.0.1", "port": PORT,}})",
       "Failed to load configuration configs/config.json: parse config file: .*"},
      {"port as text", R"({"server": {"host": "127.0.0.1", "port": "9100"}})",
       "Failed to load configuration configs/config.json: parse config file: cannot use string as integer for "
       "\"port\""},
      {"read-only data directory", R"({"server": {"host": "127.0.0.1", "port": PORT}, "storage": {"data_dir": "./ro"}})",
       "Failed to open the data directory: .*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config = c.config;
    // Only the first PORT is replaced. The port-as-text case has none and keeps its quoted 9100.
    if (std::size_t at = config.find("PORT"); at != std::string::npos) config.replace(at, 4, std::to_string(FreeLoopbackPort()));
    ServerProcess server(config);
    // Every case gets an ro directory with owner read and execute only. Only the last case's
    // settings point the data directory at it.
    std::filesystem::create_directories(server.Dir() / "ro");
    std::filesystem::permissions(server.Dir() / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // As root the permission bits do not stop writes, so a file named wal inside ro makes the data
    // directory unusable instead.
    if (::geteuid() == 0 && c.name == "read-only data directory") {
      // Root writes through permissions; a file in the place of the log directory does it.
      std::ofstream(server.Dir() / "ro" / "wal") << "a file where a directory should be";
    }
    ASSERT_TRUE(server.Start(/*wait_listening=*/false).has_value());
    Result<int> status = server.Process().Wait(kTestWait);
    // Write permission is given back after the server exits, so the directory can be removed
    // later.
    std::filesystem::permissions(server.Dir() / "ro", std::filesystem::perms::owner_all);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    // The ".*" parts of each case stay regular expressions, and all of standard error must match
    // this one line.
    const std::regex fatal(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + c.fatal + "\n");
    EXPECT_TRUE(std::regex_match(server.Process().Stderr(), fatal)) << server.Process().Stderr();
    EXPECT_EQ(server.Process().Stdout().find("started successfully"), std::string::npos) << server.Process().Stdout();
  }
}

TEST(ServerProcessTest, UnknownSettingsAreNamedAndTheStartGoesOn) {
  const int port = FreeLoopbackPort();
  // server.prot and the top-level extra are unknown, while engine.statement_timeout_ms is a known
  // setting.
  ServerProcess server(R"({"server": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
                       R"(, "prot": 1}, "engine": {"statement_timeout_ms": 0}, "extra": {}})");
  ASSERT_TRUE(server.Start().has_value()) << server.Process().Stderr();
  const std::string out = server.Process().Stdout();
  // Warnings go to standard output and name the setting by its dotted path and the file.
  EXPECT_NE(out.find("Warning: unknown setting server.prot in configs/config.json\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Warning: unknown setting extra in configs/config.json\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("statement_timeout_ms"), std::string::npos) << out;
  Result<int> status = server.Terminate();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

TEST(ServerProcessTest, ConnectionsPastMaxConnectionsAreRefused) {
  const int port = FreeLoopbackPort();
  ServerProcess server(R"({"server": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
                       R"(, "max_connections": 2}})");
  ASSERT_TRUE(server.Start().has_value());
  // Optionals let one client be closed with reset while the others stay open.
  std::vector<std::optional<TcpClient>> clients;
  for (int i = 0; i < 2; ++i) {
    Result<TcpClient> client = server.Connect(port);
    ASSERT_TRUE(client.has_value());
    ASSERT_EQ(client->ReadLine(), "Welcome to Brevault server!\n");
    clients.emplace_back(std::move(*client));
  }
  Result<TcpClient> third = server.Connect(port);
  ASSERT_TRUE(third.has_value());
  // The third connection opens, then gets this error and is closed.
  EXPECT_EQ(third->ReadToEnd(), "Error: too many connections\n");
  clients[0].reset();
  // Once one has gone, the next is served (the server notices the close a moment later).
  bool served = false;
  // Makes up to 50 tries 20 ms apart. A try made before the server notices the close reads the
  // error line instead of the greeting.
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    Result<TcpClient> next = server.Connect(port);
    ASSERT_TRUE(next.has_value());
    Result<std::string> greeting = next->ReadLine();
    served = greeting.has_value() && *greeting == "Welcome to Brevault server!\n";
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(clients[1]->Ask("SELECT 1 AS x"), "x\n1\n\nAffected rows: 0\n");
}

TEST(ServerProcessTest, MoreClientsThanDescriptorsWaitTheirTurn) {
  const int port = FreeLoopbackPort();
  ServerProcess server(LoopbackConfig(port));
  // The server inherits a small descriptor limit; this process gets its own back at once.
  rlimit saved{};
  // The soft limit is lowered only around Start. The spawned server inherits 48, and the test gets
  // its own limit back before opening 80 connections.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 48;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Status started = server.Start(/*wait_listening=*/false);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(started.has_value());
  // Start skips its own wait, so readiness is taken from this start-up line instead.
  ASSERT_TRUE(server.Process().WaitForStdout("Brevault server listening on", kTestWait)) << server.Process().Stderr();

  // More connections than the server has descriptors for: the kernel queues them, and
  // each is taken as soon as an earlier one closes. Meanwhile statements still run.
  std::vector<std::optional<TcpClient>> clients;
  // 80 connections exceed the 48 descriptors the server may hold, so later ones stay queued.
  for (int i = 0; i < 80; ++i) {
    Result<TcpClient> client = server.Connect(port);
    ASSERT_TRUE(client.has_value()) << i << ": " << client.error().Message();
    clients.emplace_back(std::move(*client));
  }
  ASSERT_EQ(clients[0]->ReadLine(), "Welcome to Brevault server!\n");
  // A statement still runs while the queue is full.
  Result<std::string> reply = clients[0]->Ask("SHOW DATABASES");
  EXPECT_TRUE(reply.has_value()) << reply.error().Message();
  // Each later client must get its greeting. Closing each client after its greeting frees a
  // descriptor for the next queued one.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (i > 0) {
      Result<std::string> greeting = clients[i]->ReadLine();
      ASSERT_TRUE(greeting.has_value()) << i << ": " << greeting.error().Message() << "\n"
                                        << server.Process().Stdout() << server.Process().Stderr();
      ASSERT_EQ(*greeting, "Welcome to Brevault server!\n") << i;
    }
    clients[i].reset();
  }
  Result<int> status = server.Terminate();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // Running out of descriptors must not be reported as an accept error.
  EXPECT_EQ(server.Process().Stdout().find("Error accepting connection"), std::string::npos)
      << server.Process().Stdout();
}

}  // namespace
}  // namespace brevault::testutil
