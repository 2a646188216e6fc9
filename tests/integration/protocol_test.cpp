/*
 * Tests the line protocol against a real server process on a loopback port. Each test connects
 * over TCP, reads the welcome line and checks the replies to requests sent split, batched,
 * oversized, garbled or from many connections at once. SetUp starts a fresh server per test, and
 * TearDown terminates it and expects exit status 0, so a test that crashes the server fails there
 * even if its replies matched. PlainReply gives a reference answer from a connection of its own,
 * so most checks compare replies instead of hard-coding them.
 */
#include <sys/resource.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/server_process.h"

namespace brevault::testutil {
namespace {

// The real server on a free loopback port. These checks hold whatever the engine answers:
// each compares the reply to a request sent in some awkward way with the reply to the
// same request sent plainly.
class ProtocolTest : public ::testing::Test {
 protected:
  // The server sits in an optional so that it can be built here, once the port is known.
  void SetUp() override {
    port_ = FreeLoopbackPort();
    server_.emplace(LoopbackConfig(port_));
    Status started = server_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().Message();
  }
  void TearDown() override {
    // Only a started server is terminated; on a nonzero exit its stderr is printed with the
    // failure.
    if (server_->Started()) {
      Result<int> status = server_->Terminate();
      ASSERT_TRUE(status.has_value()) << status.error().Message();
      EXPECT_EQ(*status, 0) << server_->Process().Stderr();
    }
  }

  // Every connection first gets the welcome line; consuming it here keeps later ReadReply calls
  // aligned with replies.
  TcpClient Connect() {
    Result<TcpClient> client = server_->Connect(port_);
    EXPECT_TRUE(client.has_value()) << client.error().Message();
    EXPECT_EQ(client->ReadLine(), "Welcome to Brevault server!\n");
    return std::move(*client);
  }

  // The reply to `line` sent on a connection of its own.
  std::string PlainReply(std::string_view line) {
    TcpClient client = Connect();
    // Ask sends the line and reads one reply; on failure the error is recorded and "" is returned.
    Result<std::string> reply = client.Ask(line);
    EXPECT_TRUE(reply.has_value()) << reply.error().Message();
    return reply.value_or("");
  }

  int port_ = 0;
  std::optional<ServerProcess> server_;
};

TEST_F(ProtocolTest, LinesAreRequestsHoweverTheBytesArrive) {
  const std::string show = PlainReply("SHOW DATABASES");
  const std::string select = PlainReply("SELECT 1");
  // An empty line is a request too and is answered with an error, which the batched check below
  // relies on to see that blank lines are not skipped.
  const std::string empty = PlainReply("");
  EXPECT_TRUE(empty.starts_with("Error: ")) << empty;

  TcpClient c = Connect();
  // Several lines in one write: one reply each, in order.
  ASSERT_TRUE(c.Send("SHOW DATABASES\nSELECT 1\n\nSHOW DATABASES\n").has_value());
  // Replies come back in send order, the blank line's error included.
  EXPECT_EQ(c.ReadReply(), show);
  EXPECT_EQ(c.ReadReply(), select);
  EXPECT_EQ(c.ReadReply(), empty);
  EXPECT_EQ(c.ReadReply(), show);
  // One line in several writes: one reply.
  for (std::string_view piece : {"SHOW ", "DATA", "BASES", "\n"}) ASSERT_TRUE(c.Send(piece).has_value());
  EXPECT_EQ(c.ReadReply(), show);
  // A line left open when the client stops sending is still answered.
  ASSERT_TRUE(c.Send("SELECT 1\nSHOW DATABASES").has_value());
  // Half-closing lets the server see end of input; the trailing SHOW DATABASES without a newline
  // is still answered before the connection ends.
  c.ShutdownWrite();
  EXPECT_EQ(c.ReadToEnd(), select + show);
}

TEST_F(ProtocolTest, ExchangesByteForByte) {
  struct Exchange {
    std::string_view request;
    std::string_view reply;
  };
  // Success replies end in a blank line and an "Affected rows" line, while errors are a single
  // "Error: " line; the last exchange shows a trailing carriage return is ignored.
  const Exchange exchanges[] = {
      {"CREATE DATABASE shop", "\nAffected rows: 0\n"},
      {"SHOW DATABASES", "Databases\nshop\n\nAffected rows: 0\n"},
      {"USE shop", "\nAffected rows: 0\n"},
      {"CREATE TABLE users (id INT, name STRING, age INT)", "\nAffected rows: 0\n"},
      {"INSERT INTO users VALUES (1, 'Alice', 25), (2, 'Bob', 30)", "\nAffected rows: 2\n"},
      {"SELECT name FROM users", "name\nAlice\nBob\n\nAffected rows: 0\n"},
      {"SELECT name, city FROM users", "Error: column not found: city\n"},
      {"SELECT * FROM nosuch", "Error: table not found: nosuch\n"},
      {"", "Error: SQL parse error: empty input\n"},
      {"SHOW TABLES\r", "Tables\nusers\n\nAffected rows: 0\n"},
  };
  TcpClient c = Connect();
  for (const Exchange& e : exchanges) {
    SCOPED_TRACE(e.request);
    // All on one connection, since USE shop must still hold for the statements after it.
    EXPECT_EQ(c.Ask(e.request), e.reply);
  }
}

TEST_F(ProtocolTest, JsonRepliesCarryTypesPerConnection) {
  struct Exchange {
    std::string_view request;
    std::string_view reply;
  };
  const Exchange exchanges[] = {
      {"CREATE DATABASE typed", "\nAffected rows: 0\n"},
      {"USE typed", "\nAffected rows: 0\n"},
      {"CREATE TABLE t (id INT, name STRING, score DOUBLE)", "\nAffected rows: 0\n"},
      {"SET reply_format = 'json'", "\nAffected rows: 0\n"},
      {"INSERT INTO t VALUES (1, '007', 3), (2, NULL, 2.5), (3, '<nil>', 1e300 * 1e300)", "\nAffected rows: 3\n"},
      {"SELECT * FROM t",
       "[\"id\",\"name\",\"score\"]\n[\"Int64\",\"String\",\"Float64\"]\n"
       "[1,\"007\",3.0]\n[2,null,2.5]\n[3,\"\\u003cnil\\u003e\",\"+Inf\"]\n\nAffected rows: 0\n"},
      {"SELECT COUNT(*), AVG(id), id / 2, id > 1, UPPER(name) FROM t WHERE id = 1",
       "[\"COUNT(*)\",\"AVG(id)\",\"(id / 2)\",\"(id \\u003e 1)\",\"UPPER(name)\"]\n"
       "[\"Int64\",\"Float64\",\"Float64\",\"Bool\",\"String\"]\n[1,1.0,0.5,false,\"007\"]\n\nAffected rows: 0\n"},
      {"SELECT 'a\tb' AS x, NULL AS y", "[\"x\",\"y\"]\n[\"String\",\"Any\"]\n[\"a\\tb\",null]\n\nAffected rows: 0\n"},
      {"SELECT nosuch FROM t", "Error: column not found: nosuch\n"},
      {"SHOW TABLES", "[\"Tables\"]\n[\"String\"]\n[\"t\"]\n\nAffected rows: 0\n"},
      {"SET reply_format = 'yaml'", "Error: reply_format must be 'text' or 'json'\n"},
      {"SET reply_format = 'text'", "\nAffected rows: 0\n"},
      {"SELECT name FROM t WHERE id = 2", "name\n<nil>\n\nAffected rows: 0\n"},
  };
  TcpClient c = Connect();
  TcpClient other = Connect();
  for (const Exchange& e : exchanges) {
    SCOPED_TRACE(e.request);
    EXPECT_EQ(c.Ask(e.request).value_or("no reply"), e.reply);
    // Checked right after the SET, while c is in json mode, that the other connection still gets
    // the plain text reply.
    if (e.request == "SET reply_format = 'json'") {
      // The setting belongs to the connection that sent it.
      EXPECT_EQ(other.Ask("SHOW DATABASES"), PlainReply("SHOW DATABASES"));
    }
  }
}

TEST_F(ProtocolTest, EachConnectionHasItsOwnDatabase) {
  TcpClient a = Connect();
  TcpClient b = Connect();
  // a creates both databases and b can USE one of them, so databases are shared while the current
  // database belongs to each connection.
  ASSERT_EQ(a.Ask("CREATE DATABASE one"), "\nAffected rows: 0\n");
  ASSERT_EQ(a.Ask("CREATE DATABASE two"), "\nAffected rows: 0\n");
  ASSERT_EQ(a.Ask("USE one"), "\nAffected rows: 0\n");
  ASSERT_EQ(b.Ask("USE two"), "\nAffected rows: 0\n");
  ASSERT_EQ(a.Ask("CREATE TABLE t (x INT)"), "\nAffected rows: 0\n");
  // The table a created in one is absent from two, the database b is using.
  EXPECT_EQ(b.Ask("SHOW TABLES"), "Tables\n\nAffected rows: 0\n");
  EXPECT_EQ(a.Ask("SHOW TABLES"), "Tables\nt\n\nAffected rows: 0\n");
}

TEST_F(ProtocolTest, LongLinesUpToTheLimitAndTooLargeOnesAfter) {
  const std::string show = PlainReply("SHOW DATABASES");
  TcpClient c = Connect();
  // Well past one 64 KiB read, under the 16 MiB limit: one request.
  std::string long_select = "SELECT '" + std::string(200 * 1024, 'x') + "'";
  Result<std::string> long_reply = c.Ask(long_select);
  ASSERT_TRUE(long_reply.has_value()) << long_reply.error().Message();
  // After the long request the same connection still answers a normal one.
  EXPECT_EQ(c.Ask("SHOW DATABASES"), show);
  // Past the limit: refused, skipped to its newline, and the connection goes on.
  ASSERT_TRUE(c.Send(std::string(20 * 1024 * 1024, 'y') + "\nSHOW DATABASES\n").has_value());
  // About 20 MiB of 'y' draws one error, not one per read, and the line after it is answered
  // normally.
  EXPECT_EQ(c.ReadReply(), "Error: request too large\n");
  EXPECT_EQ(c.ReadReply(), show);
}

TEST_F(ProtocolTest, GarbageGetsOneReplyPerLine) {
  // A fixed seed makes the garbage lines the same on every run.
  std::mt19937 random(20240601);
  std::vector<std::string> lines = {
      std::string("\0\0\0", 3), "\xff\xfe\xfd", "SELECT '\xc3\x28'", "\r", "'unterminated", "SELECT \x01\x02;;;",
  };
  for (int i = 0; i < 20; ++i) {
    std::string line;
    // 200 random bytes per line with newlines left out, so each line stays a single request.
    for (int j = 0; j < 200; ++j) {
      char byte = static_cast<char>(random() % 256);
      if (byte != '\n') line.push_back(byte);
    }
    lines.push_back(line);
  }
  TcpClient c = Connect();
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  // All 26 lines go in one send; each must draw a reply, whatever it says.
  ASSERT_TRUE(c.Send(all).has_value());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Result<std::string> reply = c.ReadReply();
    ASSERT_TRUE(reply.has_value()) << "line " << i << ": " << reply.error().Message();
  }
  // The connection still answers normally after the garbage.
  EXPECT_EQ(PlainReply("SHOW DATABASES"), c.Ask("SHOW DATABASES").value_or("?"));
}

TEST_F(ProtocolTest, ClientsThatVanishLeaveTheServerRunning) {
  // Ten rounds of three abrupt clients: one closes without reading the welcome, one resets with
  // requests in flight, and one half-closes having sent nothing, so it must get nothing after the
  // welcome.
  for (int i = 0; i < 10; ++i) {
    {
      Result<TcpClient> closes_at_once = server_->Connect(port_);
      ASSERT_TRUE(closes_at_once.has_value());
    }
    TcpClient resets = Connect();
    ASSERT_TRUE(resets.Send("SHOW DATABASES\nSELECT 1\n").has_value());
    resets.Reset();
    TcpClient half_closes = Connect();
    half_closes.ShutdownWrite();
    EXPECT_EQ(half_closes.ReadToEnd(), "");
  }
  // The server still answers afterwards, and TearDown then checks that it exits with status 0.
  EXPECT_TRUE(PlainReply("SHOW DATABASES").size() > 0);
}

TEST_F(ProtocolTest, FiveHundredConnectionsAtOnce) {
  // Needs 1200 open files in this process: the soft limit is raised to the hard one when that is
  // enough, otherwise the test is skipped.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 1200 && files.rlim_max >= 1200) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 1200) GTEST_SKIP() << "needs more file descriptors than " << files.rlim_cur;
  const std::string show = PlainReply("SHOW DATABASES");
  std::vector<TcpClient> clients;
  for (int i = 0; i < 500; ++i) {
    Result<TcpClient> client = server_->Connect(port_);
    ASSERT_TRUE(client.has_value()) << i << ": " << client.error().Message();
    clients.push_back(std::move(*client));
  }
  // Every request is sent before any reply is read, so all 500 connections are open with work
  // pending at the same time.
  for (TcpClient& client : clients) ASSERT_TRUE(client.Send("SHOW DATABASES\n").has_value());
  for (TcpClient& client : clients) {
    // Connect was bypassed above, so each client's welcome line is read only now, after its
    // request was sent.
    ASSERT_EQ(client.ReadLine(), "Welcome to Brevault server!\n");
    ASSERT_EQ(client.ReadReply(), show);
  }
  // Closes all 500 clients, then checks that the server still answers a new connection the same
  // way.
  clients.clear();
  EXPECT_EQ(PlainReply("SHOW DATABASES"), show);
}

}  // namespace
}  // namespace brevault::testutil
