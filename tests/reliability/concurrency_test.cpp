// Sixteen connections mixing database and table definitions with inserts, queries and USE,
// all against the same few names. Built with BREVAULT_TSAN this is the suite's race
// detector; in every build each reply must be well formed, the server must keep serving,
// and what is left must read back after a restart.
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "reliability/engine_harness.h"
#include "server/server.h"
#include "testutil/tcp_client.h"

namespace brevault::reliability {
namespace {

// 16 connections of 120 statements each give 1920 statements in all.
constexpr int kConnections = 16;
constexpr int kStatementsPerConnection = 120;

// An error reply must be a single line: "Error: x\n" has its first newline at index 8, which is
// size - 1. Any other reply needs an affected-rows line and a trailing newline, so an empty reply
// fails.
bool WellFormed(const std::string& reply) {
  if (reply.starts_with("Error: ")) return reply.find('\n') == reply.size() - 1;
  return reply.find("\nAffected rows: ") != std::string::npos && reply.ends_with("\n");
}

// Each call draws the database, then the table, then the case, so a seed gives a fixed sequence of
// statements. Only three names of each kind exist, so connections keep colliding on them. Ids are
// connection * 100000 + step, so connection 3, step 7 inserts 300007, which keeps ids distinct
// across connections.
std::string RandomStatement(std::mt19937& random, int connection, int step) {
  const std::string db = "db" + std::to_string(random() % 3);
  const std::string table = "t" + std::to_string(random() % 3);
  const std::string id = std::to_string(connection * 100000 + step);
  switch (random() % 12) {
    case 0: return "CREATE DATABASE " + db;
    case 1: return "DROP DATABASE " + db;
    case 2:
    // Two of the twelve cases are USE, so it is drawn twice as often as the other statements.
    case 3: return "USE " + db;
    case 4: return "CREATE TABLE " + table + " (id INT, name TEXT, score DOUBLE)";
    case 5: return "DROP TABLE " + table;
    case 6: return "INSERT INTO " + table + " VALUES (" + id + ", 'n" + id + "', 1.5)";
    case 7: return "INSERT INTO " + table + " VALUES (" + id + ", NULL, NULL), (" + id + ", 'x', -2)";
    case 8: return "SELECT id, name FROM " + table + " WHERE id > 5";
    case 9: return "SELECT * FROM " + table;
    case 10: return "SHOW TABLES";
    default: return "SHOW DATABASES";
  }
}

TEST(ConcurrencyTest, DefinitionsInsertsAndQueriesFromSixteenConnections) {
  EngineHarness harness;
  {
    server::ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the system choose a free port, which the threads read back through Port().
    options.port = 0;
    server::Server tcp_server(harness.Engine(), options);
    ASSERT_TRUE(tcp_server.Start().has_value());

    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so no lock is needed, and an empty string means the
    // connection saw no bad reply.
    std::vector<std::string> bad_replies(kConnections);
    for (int c = 0; c < kConnections; ++c) {
      threads.emplace_back([&, c] {
        Result<testutil::TcpClient> client = testutil::TcpClient::Connect("127.0.0.1", tcp_server.Port());
        // One line is read before the first statement, and a connection that cannot deliver it is
        // recorded as bad.
        if (!client || !client->ReadLine()) {
          bad_replies[c] = "could not connect";
          return;
        }
        std::mt19937 random(1000 + c);
        for (int step = 0; step < kStatementsPerConnection; ++step) {
          const std::string sql = RandomStatement(random, c, step);
          Result<std::string> reply = client->Ask(sql);
          if (!reply || !WellFormed(*reply)) {
            // The failing statement is kept with the reply or the transport error, and that
            // connection stops there.
            bad_replies[c] = sql + " -> " + (reply ? *reply : reply.error().Message());
            return;
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    // All threads are joined first, so every slot is read only after its writer has finished.
    for (int c = 0; c < kConnections; ++c) EXPECT_EQ(bad_replies[c], "") << "connection " << c;
    ASSERT_TRUE(tcp_server.Stop(std::chrono::seconds(5)).has_value());
  }

  // Whatever survived the mix reads back the same after a restart.
  auto snapshot = [&] {
    // A fresh session reads the server list, every USE reply and every table's rows, error replies
    // included. So databases or tables that vanish or appear after the restart change the text
    // too.
    engine::Session session;
    std::string all = harness.Run(session, "SHOW DATABASES");
    for (int d = 0; d < 3; ++d) {
      const std::string db = "db" + std::to_string(d);
      std::string used = harness.Run(session, "USE " + db);
      all += used;
      // A database whose USE fails has its tables skipped.
      if (used.starts_with("Error: ")) continue;
      for (int t = 0; t < 3; ++t) all += harness.Run(session, "SELECT * FROM t" + std::to_string(t));
    }
    return all;
  };
  const std::string before = snapshot();
  harness.Restart();
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace brevault::reliability
