// PRIMARY KEY and UNIQUE through the engine, on memory and disk tables: what they refuse,
// what they let through, and the reads by key.

#include <atomic>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_impl.h"
#include "common/statement_control.h"
#include "engine/engine_test_fixture.h"

namespace brevault::engine {
namespace {

constexpr std::string_view kCreate =
    "CREATE TABLE t (id INT PRIMARY KEY, email TEXT UNIQUE, a INT, b INT, UNIQUE (a, b))";
constexpr std::string_view kFill = "INSERT INTO t VALUES (1, 'x', 1, 1), (2, NULL, 1, 2)";
constexpr std::string_view kFilled = "1\tx\t1\t1\n2\t<nil>\t1\t2\n";

std::string DuplicateOn(std::string_view columns) {
  return "Error: duplicate key value violates unique constraint on t (" + std::string(columns) + ")\n";
}

class EngineKeysTest : public EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The table in the memory store, or (parameter true) in a disk database.
  void MakeTable() {
    if (GetParam()) {
      ASSERT_EQ(Run("CREATE DATABASE d"), kOk);
      ASSERT_EQ(Run("USE d"), kOk);
    }
    ASSERT_EQ(Run(kCreate), kOk);
    ASSERT_EQ(Run(kFill), "\nAffected rows: 2\n");
  }

  std::string Rows(std::string_view where = "") {
    std::string reply = Run("SELECT * FROM t " + std::string(where) + " ORDER BY id");
    std::size_t header = reply.find('\n');
    std::size_t footer = reply.rfind("\n\nAffected rows:");
    if (header == std::string::npos || footer == std::string::npos || footer < header) return reply;
    return reply.substr(header + 1, footer - header);
  }
};

// Each case starts from the two rows of kFill; a refused statement changes nothing.
TEST_P(EngineKeysTest, ConstraintCases) {
  struct Case {
    std::string_view sql;
    std::string reply;
    std::string_view rows;  // SELECT * FROM t ORDER BY id afterwards
  };
  for (const Case& c : std::initializer_list<Case>{
           {"INSERT INTO t VALUES (1, 'y', 5, 5)", DuplicateOn("id"), kFilled},
           {"INSERT INTO t VALUES (3, 'y', 5, 5), (3, 'z', 6, 6)", DuplicateOn("id"), kFilled},
           {"INSERT INTO t VALUES (3, 'x', 5, 5)", DuplicateOn("email"), kFilled},
           {"INSERT INTO t VALUES (3, 'y', 1, 2)", DuplicateOn("a, b"), kFilled},
           {"INSERT INTO t (id, a, b) VALUES (3, 7, 7), (4, 7, 7)", DuplicateOn("a, b"), kFilled},
           {"INSERT INTO t VALUES (NULL, 'y', 5, 5)", "", kFilled},
           // Nulls never collide, in a one-column key or in part of a composite one.
           {"INSERT INTO t VALUES (3, NULL, 5, 5), (4, NULL, 1, NULL), (5, NULL, 1, NULL)", "\nAffected rows: 3\n",
            "1\tx\t1\t1\n2\t<nil>\t1\t2\n3\t<nil>\t5\t5\n4\t<nil>\t1\t<nil>\n5\t<nil>\t1\t<nil>\n"},
           {"INSERT INTO t VALUES (3, 'X', 2, 1)", "\nAffected rows: 1\n", "1\tx\t1\t1\n2\t<nil>\t1\t2\n3\tX\t2\t1\n"},
           {"UPDATE t SET id = 2 WHERE id = 1", DuplicateOn("id"), kFilled},
           {"UPDATE t SET email = 'q'", DuplicateOn("email"), kFilled},
           // The statement's result counts, not the order its rows change in.
           {"UPDATE t SET id = id + 1", "\nAffected rows: 2\n", "2\tx\t1\t1\n3\t<nil>\t1\t2\n"},
           {"UPDATE t SET email = 'x', b = 1 WHERE id = 1", "\nAffected rows: 1\n", kFilled},
           {"UPDATE t SET email = 'y' WHERE id = 2", "\nAffected rows: 1\n", "1\tx\t1\t1\n2\ty\t1\t2\n"},
       }) {
    SCOPED_TRACE(c.sql);
    Restart();
    EXPECT_EQ(Run("DROP TABLE IF EXISTS t"), kOk);
    EXPECT_EQ(Run("DROP DATABASE IF EXISTS d"), kOk);
    MakeTable();
    std::string reply = Run(c.sql);
    if (c.reply.empty()) {
      EXPECT_TRUE(reply.starts_with("Error: ")) << reply;
    } else {
      EXPECT_EQ(reply, c.reply);
    }
    EXPECT_EQ(Rows(), c.rows);
  }
}

// A key freed by DELETE or UPDATE is free at once, and reads by key see only live rows.
TEST_P(EngineKeysTest, FreedKeysAndReadsByKey) {
  MakeTable();
  EXPECT_EQ(Run("DELETE FROM t WHERE id = 1"), "\nAffected rows: 1\n");
  EXPECT_EQ(Rows("WHERE id = 1"), "");
  EXPECT_EQ(Run("INSERT INTO t VALUES (1, 'x', 1, 1)"), "\nAffected rows: 1\n");
  EXPECT_EQ(Run("UPDATE t SET id = 7, email = 'z' WHERE id = 2"), "\nAffected rows: 1\n");
  EXPECT_EQ(Run("INSERT INTO t VALUES (2, NULL, 1, 2)"), DuplicateOn("a, b"));  // row 7 kept (1, 2)
  EXPECT_EQ(Run("INSERT INTO t VALUES (2, NULL, 1, 3)"), "\nAffected rows: 1\n");
  EXPECT_EQ(Rows("WHERE id = 7"), "7\tz\t1\t2\n");
  EXPECT_EQ(Rows("WHERE id IN (2, 7, 99, 1)"), "1\tx\t1\t1\n2\t<nil>\t1\t3\n7\tz\t1\t2\n");
  EXPECT_EQ(Rows("WHERE id = 7 AND email = 'nope'"), "");
  EXPECT_EQ(Rows("WHERE email = 'z'"), "7\tz\t1\t2\n");
  EXPECT_EQ(Rows("WHERE a = 1 AND b = 2"), "7\tz\t1\t2\n");
  EXPECT_EQ(Rows("WHERE email = NULL"), "2\t<nil>\t1\t3\n");  // = NULL picks the nulls
  EXPECT_EQ(Rows("WHERE id = 7.0"), "7\tz\t1\t2\n");  // another kind: read by a scan
  EXPECT_EQ(Run("DELETE FROM t WHERE id IN (1, 2)"), "\nAffected rows: 2\n");
  EXPECT_EQ(Rows(), "7\tz\t1\t2\n");
}

TEST_P(EngineKeysTest, CreateAndDropIndex) {
  MakeTable();
  // Over rows that break it: refused, and nothing is left of it.
  EXPECT_EQ(Run("CREATE UNIQUE INDEX by_a ON t (a)"), DuplicateOn("a"));
  EXPECT_EQ(Run("DROP INDEX by_a"), "Error: index by_a not found\n");
  EXPECT_EQ(Run("CREATE UNIQUE INDEX by_b ON t (b, nosuch)"), "Error: column nosuch not found in table t\n");
  EXPECT_EQ(Run("CREATE UNIQUE INDEX by_b ON t (b)"), kOk);
  EXPECT_EQ(Run("CREATE INDEX by_b ON t (a)"), "Error: index by_b already exists\n");
  EXPECT_EQ(Run("CREATE INDEX IF NOT EXISTS by_b ON t (a)"), kOk);
  EXPECT_EQ(Run("CREATE INDEX plain ON t (a)"), kOk);
  EXPECT_EQ(Run("INSERT INTO t VALUES (3, 'y', 9, 2)"), DuplicateOn("b"));
  EXPECT_EQ(Run("INSERT INTO t VALUES (3, 'y', 1, 3)"), "\nAffected rows: 1\n");
  EXPECT_EQ(Rows("WHERE b = 3"), "3\ty\t1\t3\n");
  EXPECT_EQ(Rows("WHERE a = 1"), "1\tx\t1\t1\n2\t<nil>\t1\t2\n3\ty\t1\t3\n");
  EXPECT_EQ(Run("DESCRIBE t"), "column\ttype\tnullable\tdefault\tkey\nid\tInt64\tNO\t<nil>\tPRI\n"
                               "email\tString\tYES\t<nil>\tUNI\na\tInt64\tYES\t<nil>\tMUL\n"
                               "b\tInt64\tYES\t<nil>\tUNI\n\nAffected rows: 0\n");
  Restart();
  if (GetParam()) {
    ASSERT_EQ(Run("USE d"), kOk);
    EXPECT_EQ(Run("INSERT INTO t VALUES (4, 'z', 9, 3)"), DuplicateOn("b"));
  }
  EXPECT_EQ(Run("DROP INDEX by_b"), kOk);
  EXPECT_EQ(Run("DROP INDEX by_b"), "Error: index by_b not found\n");
  EXPECT_EQ(Run("DROP INDEX IF EXISTS by_b"), kOk);
  EXPECT_EQ(Run("INSERT INTO t VALUES (4, 'z', 9, 3)"), "\nAffected rows: 1\n");
}

// A plain index reads as a key does, never giving back a deleted or changed row; a join on
// a key of its right table reads that table through the index and gives exactly what the
// hash join gives (which `t.id + 0` forces).
TEST_P(EngineKeysTest, PlainIndexesAndIndexJoins) {
  MakeTable();
  ASSERT_EQ(Run("CREATE INDEX by_a ON t (a)"), kOk);
  ASSERT_EQ(Run("INSERT INTO t VALUES (3, 'y', 2, 1), (4, 'z', 1, 3), (5, NULL, NULL, 9)"), "\nAffected rows: 3\n");
  ASSERT_EQ(Run("DELETE FROM t WHERE id = 2"), "\nAffected rows: 1\n");
  ASSERT_EQ(Run("UPDATE t SET a = 2 WHERE id = 4"), "\nAffected rows: 1\n");
  EXPECT_EQ(Rows("WHERE a = 1"), "1\tx\t1\t1\n");
  EXPECT_EQ(Rows("WHERE a IN (2, 7)"), "3\ty\t2\t1\n4\tz\t2\t3\n");
  EXPECT_NE(Run("EXPLAIN SELECT * FROM t WHERE a = 2").find("index lookup (a)"), std::string::npos);
  EXPECT_EQ(Run("UPDATE t SET b = b + 10 WHERE a = 2"), "\nAffected rows: 2\n");
  EXPECT_EQ(Run("DELETE FROM t WHERE a = 1"), "\nAffected rows: 1\n");
  EXPECT_EQ(Rows(), "3\ty\t2\t11\n4\tz\t2\t13\n5\t<nil>\t<nil>\t9\n");

  ASSERT_EQ(Run("CREATE TABLE s (x INT, y TEXT, f FLOAT)"), kOk);
  ASSERT_EQ(Run("INSERT INTO s VALUES (3, 'p', 3.0), (2, 'q', 2.5), (2, 'r', NULL), (9, 's', 9.0), (5, '4', 5.0)"),
            "\nAffected rows: 5\n");
  struct Case {
    std::string_view on;     // ON with the right table's key column first
    std::string_view index;  // what EXPLAIN shows, empty for no index join
  };
  // Without and then with a null key value on the left (which matches the right's nulls,
  // as = does, and makes the join read t whole).
  for (bool null_row : {false, true}) {
    if (null_row) ASSERT_EQ(Run("INSERT INTO s VALUES (NULL, 't', NULL)"), "\nAffected rows: 1\n");
    for (const Case& c : std::initializer_list<Case>{
             {"t.id = s.x", "index join t (id)"},
             {"t.a = s.x", "index join t (a)"},
             {"t.a = s.x AND t.b > 11", "index join t (a)"},
             {"t.a = s.x AND t.b = s.x + 8", "index join t (a, b)"},
             {"t.id = s.x + 0", "index join t (id)"},
             {"t.id = s.f", "index join t (id)"},  // floats: another kind, read whole
             {"t.email = s.y", "index join t (email)"},
             {"t.id = 3", ""},
         }) {
      for (std::string_view kind : {"JOIN", "LEFT JOIN"}) {
        const std::string query = "SELECT s.y, t.id, t.b FROM s " + std::string(kind) + " t ON " + std::string(c.on) +
                                  " ORDER BY s.y, t.id";
        std::string hashed = query;
        const std::size_t column = query.find(" ON t.") + 4;
        const std::size_t column_end = query.find(' ', column);
        hashed.insert(column_end, " + 0");
        SCOPED_TRACE(query);
        std::string explained = Run("EXPLAIN " + query);
        if (c.index.empty()) {
          EXPECT_EQ(explained.find("index join"), std::string::npos) << explained;
        } else {
          EXPECT_NE(explained.find(c.index), std::string::npos) << explained;
        }
        EXPECT_EQ(Run("EXPLAIN " + hashed).find("index join"), std::string::npos);
        std::string joined = Run(query);
        EXPECT_FALSE(joined.starts_with("Error")) << joined;
        EXPECT_EQ(joined, Run(hashed));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, EngineKeysTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Disk" : "Memory"; });

TEST_F(EngineTest, KeyDefinitions) {
  for (const auto& [sql, reply] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"CREATE TABLE k (a INT PRIMARY KEY, b INT PRIMARY KEY)",
            "Error: multiple primary keys for table k are not allowed\n"},
           {"CREATE TABLE k (a INT PRIMARY KEY, b INT, PRIMARY KEY (b))",
            "Error: multiple primary keys for table k are not allowed\n"},
           {"CREATE TABLE k (a INT, UNIQUE (a, nosuch))", "Error: column nosuch not found in table k\n"},
           {"CREATE TABLE k (a INT, b TEXT NOT NULL UNIQUE, c INT, PRIMARY KEY (a, c), UNIQUE (c, b))", kOk},
       }) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(Run(sql), reply);
  }
  // A primary key's columns take no null.
  EXPECT_EQ(Run("DESCRIBE k"), "column\ttype\tnullable\tdefault\tkey\na\tInt64\tNO\t<nil>\tPRI\n"
                               "b\tString\tNO\t<nil>\tUNI\nc\tInt64\tNO\t<nil>\tPRI\n\nAffected rows: 0\n");
  EXPECT_EQ(Run("ALTER TABLE k DROP COLUMN c"), "Error: cannot drop column c: it is part of a key of table k\n");
  EXPECT_EQ(Run("ALTER TABLE k RENAME COLUMN c TO d"), kOk);
  EXPECT_EQ(Run("INSERT INTO k VALUES (1, 'x', 1), (1, 'y', 2)"), "\nAffected rows: 2\n");
  EXPECT_EQ(Run("INSERT INTO k VALUES (1, 'z', 2)"),
            "Error: duplicate key value violates unique constraint on k (a, d)\n");
}

// The keys hold across restarts, the first one after a crash (the engine is dropped
// without closing its store: the rows are in the log only, and the start replays them).
TEST_F(EngineTest, KeysHoldAfterCrashAndRestart) {
  ASSERT_EQ(Run("CREATE DATABASE d"), kOk);
  ASSERT_EQ(Run("CREATE TABLE d.t (id INT PRIMARY KEY, email TEXT UNIQUE)"), kOk);
  ASSERT_EQ(Run("INSERT INTO d.t VALUES (1, 'a'), (2, 'b'), (3, NULL)"), "\nAffected rows: 3\n");
  ASSERT_EQ(Run("DELETE FROM d.t WHERE id = 2"), "\nAffected rows: 1\n");
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    Restart();
    EXPECT_EQ(Run("INSERT INTO d.t VALUES (1, 'c')"),
              "Error: duplicate key value violates unique constraint on t (id)\n");
    EXPECT_EQ(Run("INSERT INTO d.t VALUES (4, 'a')"),
              "Error: duplicate key value violates unique constraint on t (email)\n");
    EXPECT_EQ(Run("SELECT id FROM d.t WHERE id = 2"), "id\n\nAffected rows: 0\n");
    EXPECT_EQ(Run("SELECT email FROM d.t WHERE id = 1"), "email\na\n\nAffected rows: 0\n");
    EXPECT_EQ(Run("DESCRIBE d.t"), "column\ttype\tnullable\tdefault\tkey\nid\tInt64\tNO\t<nil>\tPRI\n"
                                   "email\tString\tYES\t<nil>\tUNI\n\nAffected rows: 0\n");
  }
  EXPECT_EQ(Run("INSERT INTO d.t VALUES (2, 'b')"), "\nAffected rows: 1\n");
}

// Of several clients inserting the same keys at once, exactly one wins each key.
TEST_F(EngineTest, ConcurrentInsertsOfOneKeyHaveOneWinner) {
  ASSERT_EQ(Run("CREATE DATABASE d"), kOk);
  ASSERT_EQ(Run("CREATE TABLE d.t (id INT PRIMARY KEY, client INT)"), kOk);
  ASSERT_EQ(Run("CREATE TABLE m (id INT PRIMARY KEY, client INT)"), kOk);
  constexpr int kClients = 8;
  constexpr int kKeys = 40;
  for (std::string_view table : {"d.t", "m"}) {
    SCOPED_TRACE(table);
    std::atomic<int> wins{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
      clients.emplace_back([&, client] {
        Session session;
        for (int key = 0; key < kKeys; ++key) {
          std::string reply = Run(session, "INSERT INTO " + std::string(table) + " VALUES (" + std::to_string(key) +
                                               ", " + std::to_string(client) + ")");
          if (reply == "\nAffected rows: 1\n") {
            ++wins;
          } else {
            EXPECT_TRUE(reply.starts_with("Error: duplicate key value")) << reply;
          }
        }
      });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(wins.load(), kKeys);
    EXPECT_EQ(Run("SELECT COUNT(*) AS n, COUNT(DISTINCT id) AS ids FROM " + std::string(table)),
              "n\tids\n" + std::to_string(kKeys) + "\t" + std::to_string(kKeys) + "\n\nAffected rows: 0\n");
  }
}

// UPDATEs that find their rows through an index run side by side on a disk table: each
// change lands exactly once, whichever key or index finds the row.
TEST_F(EngineTest, ConcurrentUpdatesThroughIndexesLoseNothing) {
  ASSERT_EQ(Run("CREATE DATABASE d"), kOk);
  ASSERT_EQ(Run("CREATE TABLE d.t (id INT PRIMARY KEY, g INT, n INT)"), kOk);
  ASSERT_EQ(Run("CREATE INDEX by_g ON d.t (g)"), kOk);
  ASSERT_EQ(Run("INSERT INTO d.t VALUES (0, 0, 0), (1, 1, 0), (2, 0, 0), (3, 1, 0)"), "\nAffected rows: 4\n");
  constexpr int kClients = 8;
  constexpr int kRounds = 25;
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      Session session;
      for (int round = 0; round < kRounds; ++round) {
        // Odd clients change one row by id, even ones two rows by g.
        const bool by_id = client % 2 == 1;
        const std::string sql = "UPDATE d.t SET n = n + 1 WHERE " + std::string(by_id ? "id = " : "g = ") +
                                std::to_string(by_id ? round % 4 : round % 2);
        EXPECT_EQ(Run(session, sql), by_id ? "\nAffected rows: 1\n" : "\nAffected rows: 2\n");
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(Run("SELECT COUNT(*) AS rows, COUNT(DISTINCT id) AS ids, SUM(n) AS n FROM d.t"),
            "rows\tids\tn\n4\t4\t" + std::to_string(kClients / 2 * kRounds * 3) + "\n\nAffected rows: 0\n");
}

// Index names are unique in a database, also between two CREATE INDEX at the same moment.
TEST_F(EngineTest, OfTwoIndexesOfOneNameOneIsMade) {
  ASSERT_EQ(Run("CREATE TABLE a (x INT)"), kOk);
  ASSERT_EQ(Run("CREATE TABLE b (x INT)"), kOk);
  for (int round = 0; round < 20; ++round) {
    const std::string name = "i" + std::to_string(round);
    std::atomic<int> made{0};
    std::vector<std::thread> clients;
    for (std::string_view table : {"a", "b"}) {
      clients.emplace_back([&, table] {
        Session session;
        std::string reply = Run(session, "CREATE INDEX " + name + " ON " + std::string(table) + " (x)");
        if (reply == kOk) {
          ++made;
        } else {
          EXPECT_EQ(reply, "Error: index " + name + " already exists\n");
        }
      });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(made.load(), 1) << name;
  }
}

// Key indexes count against the server's total memory limit: a statement they would take
// past it fails whole with a clear error, and their memory comes back with the table.
TEST_F(EngineTest, KeyIndexesCountAgainstTheTotalMemoryLimit) {
  const std::int64_t before = StatementControl::TotalBytes();
  // Enough keys that their slots alone pass the limits below.
  constexpr int kRows = 50'000;
  std::string many = "INSERT INTO m VALUES (0)";
  for (int id = 1; id < kRows; ++id) many += ", (" + std::to_string(id) + ")";
  ASSERT_EQ(Run("CREATE DATABASE d"), kOk);
  for (std::string_view table : {"m", "d.m"}) {
    SCOPED_TRACE(table);
    ASSERT_EQ(Run("CREATE TABLE " + std::string(table) + " (id INT PRIMARY KEY)"), kOk);
    std::string statement = many;
    statement.replace(statement.find(" m "), 3, " " + std::string(table) + " ");
    StatementControl::SetTotalMemoryLimit(before + (512 << 10));
    EXPECT_EQ(Run("INSERT INTO " + std::string(table) + " VALUES (-1)"), "\nAffected rows: 1\n");
    const std::string refused = "Error: the key index of table m exceeds the server's total memory limit of " +
                                std::to_string(before + (512 << 10)) + " bytes\n";
    EXPECT_EQ(Run(statement), refused);
    EXPECT_EQ(Run("SELECT COUNT(*) AS n FROM " + std::string(table)), "n\n1\n\nAffected rows: 0\n");
    StatementControl::SetTotalMemoryLimit(0);
    EXPECT_EQ(Run(statement), "\nAffected rows: " + std::to_string(kRows) + "\n");
    EXPECT_GT(StatementControl::TotalBytes(), before + kRows * 16);  // a slot of two integers each
    if (table == "m") {
      ASSERT_EQ(Run("DROP TABLE m"), kOk);
      EXPECT_EQ(StatementControl::TotalBytes(), before);
    }
  }
  // After a start the disk table's index is built by the first statement needing it:
  // with too little room that statement fails, and a read by key scans instead.
  Restart();
  StatementControl::SetTotalMemoryLimit(before + (256 << 10));
  EXPECT_EQ(Run("INSERT INTO d.m VALUES (-2)"),
            "Error: the key index of table m exceeds the server's total memory limit of " +
                std::to_string(before + (256 << 10)) + " bytes\n");
  EXPECT_EQ(Run("SELECT id FROM d.m WHERE id = 7"), "id\n7\n\nAffected rows: 0\n");
  StatementControl::SetTotalMemoryLimit(0);
  EXPECT_EQ(Run("INSERT INTO d.m VALUES (-2)"), "\nAffected rows: 1\n");
  ASSERT_EQ(Run("DROP DATABASE d"), kOk);
  engine_.reset();
  memory_.reset();
  EXPECT_EQ(StatementControl::TotalBytes(), before);
}

TEST_F(EngineTest, ExplainShowsTheIndexLookup) {
  ASSERT_EQ(Run("CREATE DATABASE d"), kOk);
  ASSERT_EQ(Run("CREATE TABLE d.t (id INT PRIMARY KEY, v TEXT)"), kOk);
  EXPECT_NE(Run("EXPLAIN SELECT v FROM d.t WHERE id = 3").find("index lookup (id)"), std::string::npos);
  EXPECT_NE(Run("EXPLAIN SELECT v FROM d.t WHERE id IN (3, 4)").find("index lookup (id)"), std::string::npos);
  EXPECT_EQ(Run("EXPLAIN SELECT v FROM d.t WHERE id > 3").find("index lookup"), std::string::npos);
  EXPECT_EQ(Run("EXPLAIN SELECT v FROM d.t WHERE id = 3 OR v = 'a'").find("index lookup"), std::string::npos);
}

}  // namespace
}  // namespace brevault::engine
