// The real server under hostile clients: garbage bytes, oversized and deeply nested
// requests, thousands of idle connections, half-closed and reset sockets, a client that
// never reads, and names that try to leave the data directory. In every case the server
// stays up, keeps its memory bounded and goes on serving other clients.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/server_process.h"

namespace brevault::testutil {
namespace {

using namespace std::string_literals;

constexpr std::size_t kIdleConnections = 2000;
// The server's default request limit.
constexpr std::size_t kRequestLimit = 16 * 1024 * 1024;

struct Memory {
  long rss_kb = 0;
  long hwm_kb = 0;  // peak resident size
};

Memory ReadMemory(pid_t pid) {
  Memory memory;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) memory.rss_kb = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) memory.hwm_kb = std::stol(line.substr(6));
  }
  return memory;
}

std::string Repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out.append(piece);
  return out;
}

bool IsReply(const std::string& reply) {
  return (reply.starts_with("Error: ") && std::count(reply.begin(), reply.end(), '\n') == 1) ||
         reply.find("\nAffected rows: ") != std::string::npos;
}

// The descriptor limit of this process (and so of the server it starts): raised to what
// `wanted` needs when the hard limit allows; the soft limit reached.
rlim_t RaiseDescriptorLimit(rlim_t wanted) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  if (files.rlim_cur < wanted) {
    files.rlim_cur = std::min(wanted, files.rlim_max);
    (void)::setrlimit(RLIMIT_NOFILE, &files);
    (void)::getrlimit(RLIMIT_NOFILE, &files);
  }
  return files.rlim_cur;
}

class ServerAbuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Room for the idle connections on both ends, plus the server's own files.
    descriptor_limit_ = RaiseDescriptorLimit(2 * kIdleConnections + 512);
    port_ = FreeLoopbackPort();
    // No connection limit of its own: the idle connections are more than the default 1000.
    server_ = std::make_unique<ServerProcess>(R"({"server": {"host": "127.0.0.1", "port": )" + std::to_string(port_) +
                                              R"(, "max_connections": 0}})");
    ASSERT_TRUE(server_->Start().has_value());
    start_ = ReadMemory(Pid());
  }

  void TearDown() override {
    if (!server_->Started()) return;
    ExpectServes();
    Result<int> status = server_->Terminate();
    ASSERT_TRUE(status.has_value()) << status.error().Message();
    EXPECT_EQ(*status, 0) << server_->Process().Stderr();
    EXPECT_EQ(server_->Process().Stderr(), "");
  }

  pid_t Pid() { return server_->Process().Pid(); }

  // A greeted connection. A server that is gone fails the test here, with its last words.
  TcpClient Connect() {
    Result<TcpClient> client = server_->Connect(port_);
    if (!client) {
      ADD_FAILURE() << client.error().Message() << "; server stderr: " << server_->Process().Stderr().substr(0, 3000);
      std::abort();
    }
    EXPECT_EQ(client->ReadLine().value_or("?"), "Welcome to Brevault server!\n");
    return std::move(*client);
  }

  // A fresh client is greeted and answered.
  void ExpectServes() {
    TcpClient client = Connect();
    std::string reply = client.Ask("SHOW DATABASES").value_or("no reply");
    EXPECT_TRUE(reply.starts_with("Databases\n") && reply.ends_with("\nAffected rows: 0\n")) << reply;
  }

  void ReportMemory(std::string_view what) {
    Memory now = ReadMemory(Pid());
    std::cout << what << ": server VmRSS " << now.rss_kb / 1024 << " MiB, VmHWM " << now.hwm_kb / 1024
              << " MiB (at start " << start_.hwm_kb / 1024 << " MiB)\n";
  }

  rlim_t descriptor_limit_ = 0;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  Memory start_;
};

// Random bytes, NUL bytes, invalid UTF-8 and stray carriage returns: one reply per line,
// each a well-formed error or result.
TEST_F(ServerAbuseTest, GarbageGetsOneReplyPerLine) {
  std::vector<std::string> lines = {
      "\0"s, "SELECT \0 FROM t"s, "SELECT 'a\0b'"s, "\xff\xfe\xfd", "SELECT \xc3\x28", "SELECT \xed\xa0\x80",
      "SELECT \xc0\xaf", "SELECT \xf4\x90\x80\x80", "SELECT '\xff'", "SHOW TABLES\r", "\r", "", ";;;;",
      "CREATE DATABASE \xff\xfe", "USE \xc3", "SELECT \"unterminated", "/* unterminated", "`", "\\",
  };
  std::mt19937 random(7);
  for (int i = 0; i < 300; ++i) {
    std::string line(random() % 200, '\0');
    for (char& c : line) {
      c = static_cast<char>(random() % 256);
      if (c == '\n') c = ' ';
    }
    lines.push_back(std::move(line));
  }
  TcpClient client = Connect();
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  ASSERT_TRUE(client.Send(all).has_value());
  for (const std::string& line : lines) {
    Result<std::string> reply = client.ReadReply();
    ASSERT_TRUE(reply.has_value()) << line << ": " << reply.error().Message();
    EXPECT_TRUE(IsReply(*reply)) << line << ": " << *reply;
  }
}

// A line far beyond the request limit is refused once and skipped up to its newline; a
// request just under the limit made of parentheses is refused for its depth. Neither costs
// the server more than a small multiple of the limit.
TEST_F(ServerAbuseTest, OversizedRequestsAreRefusedWithBoundedMemory) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory and slowness make the figures meaningless";
#endif
  TcpClient client = Connect();
  const std::string chunk(1 << 20, 'a');
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(client.Send(chunk).has_value());
  EXPECT_EQ(client.ReadReply().value_or("no reply"), "Error: request too large\n");
  ASSERT_TRUE(client.Send("\n").has_value());
  std::string reply = client.Ask("SHOW DATABASES").value_or("no reply");
  EXPECT_TRUE(reply.ends_with("Affected rows: 0\n")) << reply;
  ReportMemory("after a 100 MiB line");

  const std::string deep = "SELECT " + std::string(kRequestLimit - 7, '(');
  EXPECT_EQ(client.Ask(deep).value_or("no reply"), "Error: SQL parse error: expression nesting too deep\n");
  EXPECT_EQ(client.Ask(std::string(kRequestLimit, '(')).value_or("no reply"),
            "Error: SQL parse error: unexpected keyword: (\n");
  ReportMemory("after 16 MiB requests of \"(\"");
  // The framer holds one request (16 MiB) and the statement text is copied once; tokens
  // for every byte would add some 40 bytes each.
  EXPECT_LT(ReadMemory(Pid()).hwm_kb - start_.hwm_kb, 200 * 1024);
}

TEST_F(ServerAbuseTest, DeepExpressionsAreRefused) {
  TcpClient client = Connect();
  const std::string too_deep = "Error: SQL parse error: expression nesting too deep\n";
  struct Case {
    std::string sql;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"SELECT " + Repeat("(", 100000) + "1" + Repeat(")", 100000), too_deep},
      {"SELECT " + Repeat("1 + ", 100000) + "1", too_deep},
      {"SELECT " + Repeat("NOT ", 100000) + "1", too_deep},
      {"SELECT " + Repeat("- ", 100000) + "1", too_deep},
      {"SELECT " + Repeat("+-~", 100000) + "1", too_deep},
      {"SELECT " + Repeat("f(", 100000) + "1", too_deep},
      {"SELECT " + Repeat("CASE WHEN ", 100000) + "1", too_deep},
      {"SELECT " + Repeat("CAST(", 100000) + "1", too_deep},
      {"SELECT * FROM " + Repeat("(SELECT * FROM ", 100000) + "t", too_deep},
      {"SELECT " + Repeat("1 IN (", 100000) + "1", too_deep},
      {"SELECT " + Repeat("a AND ", 100000) + "a", too_deep},
      {"SELECT " + Repeat("1 NOT IN (", 100000) + "1", too_deep},
      {"SELECT " + Repeat("1 IN (SELECT ", 100000) + "1", too_deep},
      {"SELECT " + Repeat("-(", 100000) + "1", too_deep},
      {"SELECT a BETWEEN " + Repeat("1 AND ", 100000) + "2", too_deep},
      {"INSERT INTO t VALUES (" + Repeat("1 IN (", 100000) + "1", too_deep},
      {"SELECT a FROM t ORDER BY " + Repeat("(", 100000) + "1", too_deep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql.substr(0, 40));
    EXPECT_EQ(client.Ask(c.sql).value_or("no reply"), c.reply);
  }
  // Wide is not deep: a long flat list is parsed and reaches the engine.
  std::string wide = client.Ask("SELECT * FROM nosuch WHERE a IN (" + Repeat("1, ", 200000) + "1)").value_or("");
  EXPECT_TRUE(wide.starts_with("Error: ") && !wide.starts_with(too_deep)) << wide.substr(0, 200);
  ReportMemory("after deep expressions");
}

// Idle connections are never closed for idling, and do not keep other clients waiting.
TEST_F(ServerAbuseTest, ThousandsOfIdleConnections) {
  std::size_t count = kIdleConnections;
  if (descriptor_limit_ < 2 * kIdleConnections + 256) {
    count = descriptor_limit_ > 512 ? (descriptor_limit_ - 256) / 2 : 64;
    std::cout << "descriptor limit " << descriptor_limit_ << ": " << count << " idle connections instead of "
              << kIdleConnections << "\n";
  }
  std::vector<TcpClient> idle;
  idle.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Result<TcpClient> client = server_->Connect(port_);
    ASSERT_TRUE(client.has_value()) << i << ": " << client.error().Message();
    idle.push_back(std::move(*client));
  }
  for (TcpClient& client : idle) ASSERT_EQ(client.ReadLine().value_or("?"), "Welcome to Brevault server!\n");
  ExpectServes();
  // Every idle connection is still served when it finally speaks.
  EXPECT_TRUE(IsReply(idle.front().Ask("SHOW DATABASES").value_or("")));
  EXPECT_TRUE(IsReply(idle.back().Ask("SHOW DATABASES").value_or("")));
  ReportMemory(std::to_string(count) + " idle connections");
  idle.clear();
}

TEST_F(ServerAbuseTest, HalfClosedAndResetConnections) {
  {
    // A request without its newline, then end of stream: answered, then closed.
    TcpClient client = Connect();
    ASSERT_TRUE(client.Send("SHOW DATABASES").has_value());
    client.ShutdownWrite();
    std::string rest = client.ReadToEnd().value_or("?");
    EXPECT_TRUE(rest.starts_with("Databases\n") && rest.ends_with("\nAffected rows: 0\n")) << rest;
  }
  {
    // End of stream at once: the server closes its side too.
    TcpClient client = Connect();
    client.ShutdownWrite();
    EXPECT_EQ(client.ReadToEnd(), "");
  }
  for (int i = 0; i < 50; ++i) {
    // Requests in flight when the client resets, or a reset before the greeting is read.
    Result<TcpClient> client = server_->Connect(port_);
    ASSERT_TRUE(client.has_value());
    if (i % 2 == 0) (void)client->Send("CREATE DATABASE reset_" + std::to_string(i) + "\nSHOW DATABASES\n");
    client->Reset();
  }
}

// A client that sends and never reads fills its socket buffers; its connection then waits
// on the write while every other client is served, and the server holds no backlog of replies.
TEST_F(ServerAbuseTest, ClientThatNeverReads) {
  TcpClient greedy = Connect();
  ASSERT_EQ(::fcntl(greedy.Fd(), F_SETFL, ::fcntl(greedy.Fd(), F_GETFL) | O_NONBLOCK), 0);
  const std::string requests = Repeat("SHOW DATABASES\n", 4096);
  std::size_t sent_total = 0;
  for (;;) {
    ssize_t sent = ::send(greedy.Fd(), requests.data(), requests.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      sent_total += static_cast<std::size_t>(sent);
      continue;
    }
    ASSERT_TRUE(sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << std::strerror(errno);
    // Full: wait a moment for the server to drain some, and stop once it has stalled.
    pollfd p{greedy.Fd(), POLLOUT, 0};
    if (::poll(&p, 1, 300) == 0) break;
  }
  std::cout << "a client that never reads got " << sent_total / 1024 << " KiB in before the server stalled\n";
  ExpectServes();
  EXPECT_LT(ReadMemory(Pid()).hwm_kb - start_.hwm_kb, 64 * 1024);
  greedy.Reset();
}

// Database, table and column names cannot reach outside the data directory: the grammar
// gives names no "/" or "." (quoted forms are strings, not names), and what does reach the
// store (empty, over-long, the log's directory, odd bytes) is refused with an error.
TEST_F(ServerAbuseTest, NamesStayInsideTheDataDirectory) {
  const std::filesystem::path work = server_->Dir();
  const std::filesystem::path data = work / "data";
  std::filesystem::create_directories(work / "sentinel" / "t");
  std::ofstream(work / "sentinel" / "keep") << "x";

  TcpClient client = Connect();
  ASSERT_EQ(client.Ask("CREATE DATABASE safe"), "\nAffected rows: 0\n");
  const std::string long_name(300, 'n');
  const std::vector<std::string> refused = {
      "CREATE DATABASE `..`", "CREATE DATABASE '../sentinel'", "CREATE DATABASE \"/tmp/escape\"",
      "CREATE DATABASE ../escape", "CREATE DATABASE " + long_name,
      "CREATE DATABASE " + std::string(100000, 'n'), "CREATE DATABASE wal", "CREATE DATABASE",
      "CREATE DATABASE x\0y"s, "DROP DATABASE `..`", "DROP DATABASE ../sentinel", "DROP DATABASE sentinel",
      "DROP DATABASE " + long_name, "USE ..", "USE " + long_name,
  };
  for (const std::string& sql : refused) {
    SCOPED_TRACE(sql.substr(0, 60));
    std::string reply = client.Ask(sql).value_or("no reply");
    EXPECT_TRUE(reply.starts_with("Error: ") && std::count(reply.begin(), reply.end(), '\n') == 1) << reply;
  }
  // A statement ends where its grammar does: "a/b" is database a and a token too many.
  ASSERT_EQ(client.Ask("CREATE DATABASE a/b"),
            "Error: SQL parse error: unexpected token after statement: Token(Slash, \"/\", 1:18)\n");
  ASSERT_EQ(client.Ask("USE safe"), "\nAffected rows: 0\n");
  const std::vector<std::string> refused_in_db = {
      "CREATE TABLE `../t` (a INT)", "CREATE TABLE ../t (a INT)", "CREATE TABLE " + long_name + " (a INT)",
      "CREATE TABLE t (" + long_name + " INT)", "CREATE TABLE t2 (`../c` INT)", "CREATE TABLE safe.. (a INT)",
      "CREATE TABLE (a INT)", "DROP TABLE ../sentinel", "DROP TABLE `../../sentinel`", "DROP TABLE " + long_name,
      "INSERT INTO ../t VALUES (1)", "CREATE TABLE x\xff\xfe (a INT)",
  };
  for (const std::string& sql : refused_in_db) {
    SCOPED_TRACE(sql.substr(0, 60));
    std::string reply = client.Ask(sql).value_or("no reply");
    EXPECT_TRUE(reply.starts_with("Error: ")) << reply;
  }
  // Nothing was made or removed outside the data directory, nor anything but "safe" in it.
  std::set<std::string> work_entries;
  for (const auto& entry : std::filesystem::directory_iterator(work)) work_entries.insert(entry.path().filename());
  EXPECT_EQ(work_entries, (std::set<std::string>{"configs", "data", "sentinel"}));
  EXPECT_TRUE(std::filesystem::exists(work / "sentinel" / "keep"));
  EXPECT_TRUE(std::filesystem::exists(work / "sentinel" / "t"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/escape"));
  std::set<std::string> databases;
  for (const auto& entry : std::filesystem::directory_iterator(data)) {
    if (entry.is_directory()) databases.insert(entry.path().filename());
  }
  EXPECT_EQ(databases, (std::set<std::string>{"safe", "wal"}));
}

}  // namespace
}  // namespace brevault::testutil
