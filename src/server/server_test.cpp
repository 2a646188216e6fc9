#include "server/server.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/statement_control.h"
#include "testutil/tcp_client.h"

namespace brevault::server {
namespace {

using namespace std::chrono_literals;
using testutil::TcpClient;

// Answers by the first word of the statement:
//   USE <db>   sets the connection's current database     DB     returns it
//   THROW      throws std::runtime_error("boom")           THROW_INT  throws an int
//   BIG <n>    one cell of n bytes                          FAIL   fails with "failed"
//   WAIT       blocks until Release(), then looks at its client as a real statement does
//   ROWS <n>   streams n rows "row<i>" of column "r"       ROWS_FAIL <n>  the same, then fails
//   anything else: echoes the statement as one cell of column "request"
class FakeEngine : public engine::Engine {
 public:
  // USE and BIG match by prefix and the other words match exactly. USE returns an empty result,
  // which the server renders as "\nAffected rows: 0\n" with no column line.
  Result<engine::QueryResult> ExecuteSQL(engine::Session& session, std::string_view sql) override {
    engine::QueryResult result;
    if (sql.starts_with("USE ")) {
      session.current_db = std::string(sql.substr(4));
      return result;
    }
    if (sql == "DB") return Cell("db", session.current_db);
    if (sql == "THROW") throw std::runtime_error("boom");
    if (sql == "THROW_INT") throw 42;
    if (sql == "FAIL") return InvalidArgumentError("failed");
    if (sql.starts_with("BIG ")) return Cell("c", std::string(std::stoul(std::string(sql.substr(4))), 'x'));
    if (sql == "WAIT") {
      // The control is built from the session's client socket and the server's stopping flag
      // before blocking, so Check after the release looks at the connection as it is by then.
      StatementControl control({.client_fd = session.client_fd, .server_stopping = session.server_stopping});
      std::unique_lock lock(mu_);
      waiting_ = true;
      changed_.notify_all();
      // Setting waiting_ first lets WaitUntilWaiting return only once the statement is really
      // inside the engine.
      changed_.wait(lock, [this] { return released_; });
      // Past the first look at the socket.
      std::this_thread::sleep_for(50ms);
      BV_TRY(control.Check());
      return Cell("w", "done");
    }
    return Cell("request", std::string(sql));
  }
  Status Close() override { return OkStatus(); }

  // The server calls this entry point for every request, so any statement that is not ROWS or
  // ROWS_FAIL falls back to ExecuteSQL and is answered as a whole result.
  Result<engine::QueryResult> ExecuteSQLStreaming(engine::Session& session, std::string_view sql,
                                                  engine::RowStream& stream) override {
    const bool fail = sql.starts_with("ROWS_FAIL ");
    if (!fail && !sql.starts_with("ROWS ")) return ExecuteSQL(session, sql);
    const int rows = std::stoi(std::string(sql.substr(sql.find(' ') + 1)));
    BV_TRY(stream.Columns({"r"}));
    std::vector<engine::Row> batch;
    for (int i = 0; i < rows; ++i) {
      batch.push_back({Value::Text("row" + std::to_string(i))});
      // Rows go out in batches of 1000, and the last partial batch is flushed. For example, ROWS
      // 2500 gives batches of 1000, 1000 and 500, and ROWS 0 sends only the column line.
      if (batch.size() == 1000 || i + 1 == rows) {
        BV_TRY(stream.Rows(batch));
        batch.clear();
      }
    }
    // The failure comes after every row was handed to the stream. Whether the client then sees the
    // error alone or rows followed by the error depends on what the stream had already sent (see
    // the two ROWS_FAIL tests).
    if (fail) return IoError("disk gone");
    return engine::QueryResult{};
  }

  static engine::QueryResult Cell(std::string column, std::string text) {
    engine::QueryResult result;
    result.columns = {std::move(column)};
    result.rows = {{Value::Text(std::move(text))}};
    return result;
  }

  void WaitUntilWaiting() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return waiting_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool waiting_ = false;
  bool released_ = false;
};

// This is the text reply for one cell of column "request": the column line, the value line, a
// blank line and the affected-rows line.
std::string Echo(std::string_view request) { return "request\n" + std::string(request) + "\n\nAffected rows: 0\n"; }

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fields are host, port 0 for a free port, and max_request_bytes of 1024, so a 1024-byte
    // line is still accepted.
    server_ = std::make_unique<Server>(engine_, ServerOptions{"127.0.0.1", 0, 1024});
    ASSERT_TRUE(server_->Start().has_value());
  }
  void TearDown() override {
    // Without this release, a test that leaves WAIT blocked would make the server's destructor
    // wait for that connection forever.
    engine_.Release();
    server_.reset();
  }

  // A connection whose greeting has been checked and taken.
  TcpClient Connect() {
    Result<TcpClient> client = TcpClient::Connect("127.0.0.1", server_->Port());
    EXPECT_TRUE(client.has_value()) << client.error().Message();
    EXPECT_EQ(client->ReadLine(), "Welcome to Brevault server!\n");
    return std::move(*client);
  }

  FakeEngine engine_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, AnswersEachLineInOrder) {
  TcpClient c = Connect();
  // Only "\n" ends a request: the "\r" stays part of "SHOW TABLES\r", and the empty line is an
  // empty request that is still echoed.
  ASSERT_TRUE(c.Send("a\nSHOW TABLES\r\n\nFAIL\n").has_value());
  EXPECT_EQ(c.ReadReply(), Echo("a"));
  EXPECT_EQ(c.ReadReply(), Echo("SHOW TABLES\r"));
  EXPECT_EQ(c.ReadReply(), Echo(""));
  EXPECT_EQ(c.ReadReply(), "Error: failed\n");
  // One statement sent in pieces is one request.
  ASSERT_TRUE(c.Send("SEL").has_value());
  ASSERT_TRUE(c.Send("ECT 1").has_value());
  ASSERT_TRUE(c.Send("\n").has_value());
  EXPECT_EQ(c.ReadReply(), Echo("SELECT 1"));
}

TEST_F(ServerTest, RequestLeftOpenAtHalfCloseIsStillAnswered) {
  TcpClient c = Connect();
  ASSERT_TRUE(c.Send("x\nlast").has_value());
  c.ShutdownWrite();
  EXPECT_EQ(c.ReadToEnd(), Echo("x") + Echo("last"));
}

TEST_F(ServerTest, TooLargeRequestIsRefusedAndTheConnectionGoesOn) {
  TcpClient c = Connect();
  // The 5000-byte line gets one error, and the requests after it are still framed and answered on
  // the same connection.
  ASSERT_TRUE(c.Send(std::string(5000, 'y') + "\nok\n" + std::string(1024, 'z') + "\n").has_value());
  EXPECT_EQ(c.ReadReply(), "Error: request too large\n");
  EXPECT_EQ(c.ReadReply(), Echo("ok"));
  EXPECT_EQ(c.ReadReply(), Echo(std::string(1024, 'z')));  // exactly the limit
}

TEST_F(ServerTest, FaultGivesOneInternalErrorReply) {
  TcpClient c = Connect();
  // Both a std::exception and a non-standard throw become one reply each, and the connection keeps
  // serving.
  EXPECT_EQ(c.Ask("THROW"), "Error: internal error: boom\n");
  EXPECT_EQ(c.Ask("THROW_INT"), "Error: internal error: unknown exception\n");
  EXPECT_EQ(c.Ask("after"), Echo("after"));
}

TEST_F(ServerTest, CurrentDatabaseBelongsToTheConnection) {
  TcpClient a = Connect();
  TcpClient b = Connect();
  EXPECT_EQ(a.Ask("USE shop"), "\nAffected rows: 0\n");
  EXPECT_EQ(b.Ask("USE hr"), "\nAffected rows: 0\n");
  EXPECT_EQ(a.Ask("DB"), "db\nshop\n\nAffected rows: 0\n");
  EXPECT_EQ(b.Ask("DB"), "db\nhr\n\nAffected rows: 0\n");
  TcpClient fresh = Connect();
  // A new connection starts with an empty current database, so the cell's line is empty:
  // "db\n\n\n...".
  EXPECT_EQ(fresh.Ask("DB"), "db\n\n\nAffected rows: 0\n");
}

TEST_F(ServerTest, LargeReplyArrivesWhole) {
  TcpClient c = Connect();
  const std::size_t size = 6 * 1024 * 1024;
  Result<std::string> reply = c.Ask("BIG " + std::to_string(size));
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  // The reply is the 6 MiB cell plus its column line, newline, blank line and affected-rows line.
  EXPECT_EQ(reply->size(), size + std::string("c\n\n\nAffected rows: 0\n").size());
  EXPECT_EQ(c.Ask("next"), Echo("next"));
}

std::string StreamedRows(int rows) {
  std::string out = "r\n";
  for (int i = 0; i < rows; ++i) out += "row" + std::to_string(i) + "\n";
  return out;
}

TEST_F(ServerTest, StreamedRowsArriveWholeAndInOrder) {
  TcpClient c = Connect();
  EXPECT_EQ(c.Ask("ROWS 0"), "r\n\nAffected rows: 0\n");
  Result<std::string> reply = c.Ask("ROWS 200000");  // several pieces
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  // The strings are compared with == inside EXPECT_TRUE, so a mismatch does not print two
  // multi-megabyte strings.
  EXPECT_TRUE(*reply == StreamedRows(200000) + "\nAffected rows: 0\n");
  EXPECT_EQ(c.Ask("next"), Echo("next"));
}

TEST_F(ServerTest, StreamFailingBeforeItsFirstPieceAnswersWithTheErrorAlone) {
  TcpClient c = Connect();
  // Ten rows never leave the stream before the failure, so the buffered rows are discarded and
  // only the error line is sent.
  EXPECT_EQ(c.Ask("ROWS_FAIL 10"), "Error: disk gone\n");
  EXPECT_EQ(c.Ask("next"), Echo("next"));
}

TEST_F(ServerTest, StreamFailingAfterRowsWentOutEndsTheConnection) {
  TcpClient c = Connect();
  // "never" is never answered: once rows have gone out, the error line ends the connection.
  ASSERT_TRUE(c.Send("ROWS_FAIL 200000\nnever\n").has_value());
  Result<std::string> read = c.ReadToEnd();
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  const std::string& received = *read;
  EXPECT_TRUE(received.starts_with("r\nrow0\n")) << received.substr(0, 100);
  EXPECT_TRUE(received.ends_with("\nError: disk gone\n")) << received.substr(received.size() - std::min<std::size_t>(received.size(), 100));
  // No "Affected rows" tail follows a reply that was cut short.
  EXPECT_EQ(received.find("Affected rows"), std::string::npos);
}

TEST_F(ServerTest, AbruptClientsLeaveTheOthersServed) {
  TcpClient good = Connect();
  {
    // This client closes without reading its greeting.
    Result<TcpClient> closes_at_once = TcpClient::Connect("127.0.0.1", server_->Port());
    ASSERT_TRUE(closes_at_once.has_value());
  }
  TcpClient resets = Connect();
  ASSERT_TRUE(resets.Send("BIG 8000000\n").has_value());
  resets.Reset();  // never reads its reply: the server's write fails, without SIGPIPE
  TcpClient half_closes = Connect();
  half_closes.ShutdownWrite();
  EXPECT_EQ(half_closes.ReadToEnd(), "");
  TcpClient noise = Connect();
  // The request is 13 bytes including its newline; NUL and high bytes pass through unchanged into
  // the 12-byte echoed request.
  ASSERT_TRUE(noise.Send(std::string("\0\xff\xfe\x80garbage\0\n", 13)).has_value());
  EXPECT_EQ(noise.ReadReply(), Echo(std::string("\0\xff\xfe\x80garbage\0", 12)));

  // Only good and noise remain registered. The server has already closed resets, half_closes and
  // the client that closed at once.
  EXPECT_TRUE(server_->WaitForConnectionCount(2, 10s)) << server_->ConnectionCount();
  EXPECT_EQ(good.Ask("still here"), Echo("still here"));
}

TEST_F(ServerTest, RegistryHoldsExactlyTheOpenConnections) {
  std::vector<TcpClient> clients;
  // With 40 clients open, erasing from index 15 closes 25 of them and leaves 15.
  for (int i = 0; i < 40; ++i) clients.push_back(Connect());
  EXPECT_EQ(server_->ConnectionCount(), 40u);
  clients.erase(clients.begin() + 15, clients.end());
  EXPECT_TRUE(server_->WaitForConnectionCount(15, 10s)) << server_->ConnectionCount();
}

TEST(ServerLimitTest, ClientsPastTheLimitWaitForAConnectionToClose) {
  FakeEngine engine;
  // The fields are host, free port and a 1024-byte request limit, with at most two connections
  // served at once.
  Server server(engine, ServerOptions{"127.0.0.1", 0, 1024, /*max_open_connections=*/2});
  ASSERT_TRUE(server.Start().has_value());
  std::vector<std::optional<TcpClient>> clients;
  // All four connect before any reads. The third and fourth wait in the listen queue without a
  // greeting until an earlier client closes.
  for (int i = 0; i < 4; ++i) clients.emplace_back(*TcpClient::Connect("127.0.0.1", server.Port()));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clients[i]->ReadLine(), "Welcome to Brevault server!\n");
    EXPECT_LE(server.ConnectionCount(), 2u);
    EXPECT_EQ(clients[i]->Ask("q"), Echo("q"));
    // Closing client i frees a slot, so client i+2 is accepted and greeted.
    clients[i].reset();
  }
}

TEST_F(ServerTest, StopFinishesTheRunningStatementThenClosesEveryConnection) {
  TcpClient busy = Connect();
  TcpClient idle = Connect();
  ASSERT_TRUE(busy.Send("WAIT\n").has_value());
  // Stop begins only once the busy connection is inside its statement.
  engine_.WaitUntilWaiting();

  auto stopped = std::async(std::launch::async, [this] { return server_->Stop(10s); });
  // The idle connection ends at once; the busy one keeps running its statement.
  EXPECT_EQ(idle.ReadToEnd(), "");
  EXPECT_TRUE(server_->WaitForConnectionCount(1, 10s));
  // Stop has closed the listening socket, so new connections are refused.
  EXPECT_FALSE(TcpClient::Connect("127.0.0.1", server_->Port()).has_value());

  engine_.Release();
  // The busy connection gets its whole answer and is then closed by the server.
  EXPECT_EQ(busy.ReadToEnd(), "w\ndone\n\nAffected rows: 0\n");
  Status status = stopped.get();
  EXPECT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ(server_->ConnectionCount(), 0u);
}

TEST_F(ServerTest, StopReportsStatementsThatOutlastTheDrainTime) {
  TcpClient busy = Connect();
  ASSERT_TRUE(busy.Send("WAIT\n").has_value());
  engine_.WaitUntilWaiting();
  // The 50 ms drain runs out while WAIT is still blocked.
  Status status = server_->Stop(50ms);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(), "1 connections still running a statement");
  engine_.Release();
  // Releasing the statement lets its session end, so the fixture's teardown finds no connection
  // left.
  EXPECT_TRUE(server_->WaitForConnectionCount(0, 10s));
}

TEST_F(ServerTest, ListeningOnATakenPortFails) {
  // This server tries to bind the port the fixture's server already listens on.
  Server second(engine_, ServerOptions{"127.0.0.1", server_->Port(), 1024});
  Status started = second.Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Message(),
            "listen tcp 127.0.0.1:" + std::to_string(server_->Port()) + ": bind: Address already in use");
}

TEST(ServerOptionsTest, FallbacksForHostAndPort) {
  struct Case {
    std::string host;
    std::int64_t port;
    std::string want_host;
    int want_port;
  };
  const Case cases[] = {
      {"127.0.0.1", 9100, "127.0.0.1", 9100}, {"", 9100, "0.0.0.0", 9100}, {"h", 0, "h", 9000},
      {"h", -1, "h", 9000},  {"h", 65536, "h", 9000}, {"h", 65535, "h", 65535}, {"h", 1, "h", 1},
  };
  for (const Case& c : cases) {
    config::Config config;
    config.Server.Host = c.host;
    config.Server.Port = c.port;
    ServerOptions options = ServerOptionsFromConfig(config);
    EXPECT_EQ(options.host, c.want_host);
    EXPECT_EQ(options.port, c.want_port) << c.port;
    EXPECT_EQ(options.max_request_bytes, 16u * 1024 * 1024);
  }
}

}  // namespace
}  // namespace brevault::server
