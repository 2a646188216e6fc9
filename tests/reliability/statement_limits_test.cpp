// The real server bounds what one statement may do: a statement stops when its client goes
// away, when it passes its time, or when it would hold more memory than it may; the
// connection (and the server) goes on.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testutil/server_process.h"

namespace brevault::testutil {
namespace {

using namespace std::chrono_literals;

class StatementLimitsTest : public ::testing::Test {
 protected:
  // A server with `engine` as its engine settings and a table r of 2,000 rows.
  void StartWith(const std::string& engine) {
    port_ = FreeLoopbackPort();
    server_.emplace(R"({"server": {"host": "127.0.0.1", "port": )" + std::to_string(port_) + R"(}, "engine": )" +
                    engine + "}");
    Status started = server_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    client_.emplace(Connect());
    ASSERT_EQ(client_->Ask("CREATE TABLE r (x INT, s STRING)"), "\nAffected rows: 0\n");
    for (int chunk = 0; chunk < 2; ++chunk) {
      std::string insert = "INSERT INTO r VALUES ";
      for (int i = 0; i < 1000; ++i) {
        const int x = chunk * 1000 + i;
        insert += (i ? ", (" : "(") + std::to_string(x) + ", 'row " + std::to_string(x) + "')";
      }
      ASSERT_EQ(client_->Ask(insert), "\nAffected rows: 1000\n");
    }
  }

  TcpClient Connect() {
    Result<TcpClient> client = server_->Connect(port_);
    EXPECT_TRUE(client.has_value());
    EXPECT_EQ(client->ReadLine(), "Welcome to Brevault server!\n");
    return std::move(*client);
  }

  int port_ = 0;
  std::optional<ServerProcess> server_;
  std::optional<TcpClient> client_;
};

// Four copies of r: 1.6e13 rows, far more than any test waits for.
constexpr std::string_view kRunaway = "SELECT COUNT(*) FROM r a CROSS JOIN r b CROSS JOIN r c CROSS JOIN r d";

TEST_F(StatementLimitsTest, AStatementStopsWhenItsClientGoes) {
  StartWith("{}");
  for (std::string_view query : {kRunaway, std::string_view("SELECT a.x FROM r a CROSS JOIN r b ORDER BY a.s")}) {
    SCOPED_TRACE(query);
    TcpClient doomed = Connect();
    ASSERT_TRUE(doomed.Send(std::string(query) + "\n").has_value());
    std::this_thread::sleep_for(200ms);
    const std::string before = server_->Process().Stdout();
    const auto gone = std::chrono::steady_clock::now();
    doomed.Reset();
    // The server notices within a second and says so.
    bool stopped = false;
    while (!stopped && std::chrono::steady_clock::now() - gone < 1s) {
      std::string out = server_->Process().Stdout();
      stopped = out.size() > before.size() &&
                out.find("Statement stopped: client connection closed", before.size()) != std::string::npos;
      if (!stopped) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(stopped) << server_->Process().Stdout();
  }
  EXPECT_EQ(client_->Ask("SELECT COUNT(*) AS n FROM r"), "n\n2000\n\nAffected rows: 0\n");
}

TEST_F(StatementLimitsTest, AStatementThatRunsTooLongFails) {
  StartWith(R"({"statement_timeout_ms": 300})");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client_->Ask(kRunaway), "Error: statement timed out after 300 ms\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The same connection goes on; a quick statement is not touched.
  EXPECT_EQ(client_->Ask("SELECT COUNT(*) AS n FROM r WHERE x < 10"), "n\n10\n\nAffected rows: 0\n");
}

// A program an executable function started ends with its statement.
TEST_F(StatementLimitsTest, AStoppedStatementEndsItsPrograms) {
  StartWith(R"({"statement_timeout_ms": 300})");
  ASSERT_EQ(client_->Ask("CREATE FUNCTION nap AS EXECUTABLE 'sleep'"), "\nAffected rows: 0\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client_->Ask("SELECT nap(30) AS x").value_or("no reply"), "Error: statement timed out after 300 ms\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // No sleep is left among the server's children.
  const std::string children = "/proc/" + std::to_string(server_->Process().Pid()) + "/task";
  std::size_t sleepers = 0;
  for (const auto& task : std::filesystem::directory_iterator(children)) {
    std::ifstream list(task.path() / "children");
    for (std::string pid; list >> pid;) ++sleepers;
  }
  EXPECT_EQ(sleepers, 0u);
}

TEST_F(StatementLimitsTest, AStatementThatHoldsTooMuchFails) {
  StartWith(R"({"max_memory_usage": 8388608})");
  const std::string too_much = "Error: statement exceeds the memory limit of 8388608 bytes\n";
  // Four million groups, four million rows to sort, a four-million-row join side.
  EXPECT_EQ(client_->Ask("SELECT a.x, b.x, COUNT(*) FROM r a CROSS JOIN r b GROUP BY a.x, b.x").value_or("no reply"), too_much);
  EXPECT_EQ(client_->Ask("SELECT a.s FROM r a CROSS JOIN r b ORDER BY a.s, b.s").value_or("no reply"), too_much);
  EXPECT_EQ(client_->Ask("SELECT COUNT(*) FROM r a JOIN (SELECT a.x AS x FROM r a CROSS JOIN r b) AS p ON a.x = p.x")
                .value_or("no reply"),
            too_much);
  // What fits runs, on the same connection.
  EXPECT_EQ(client_->Ask("SELECT COUNT(*) AS n FROM (SELECT x FROM r GROUP BY x) AS g"), "n\n2000\n\nAffected rows: 0\n");
  EXPECT_EQ(client_->Ask("SELECT COUNT(*) AS n FROM r a JOIN r b ON a.x = b.x"), "n\n2000\n\nAffected rows: 0\n");
}

}  // namespace
}  // namespace brevault::testutil
