// UPDATE, DELETE and TRUNCATE through the engine, on memory and disk tables.

#include <atomic>
#include <initializer_list>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/engine_impl.h"
#include "engine/engine_test_fixture.h"

namespace brevault::engine {
namespace {

constexpr std::string_view kCreate = "CREATE TABLE t (id INT NOT NULL, name TEXT, score FLOAT)";
constexpr std::string_view kFill =
    "INSERT INTO t VALUES (1, 'a', 1.5), (2, NULL, 2.5), (3, 'c', NULL), (4, 'a', 4.0)";

struct Case {
  std::string_view sql;
  std::string_view reply;
  std::string_view rows;  // SELECT * FROM t ORDER BY id afterwards (rows only)
};

class EngineDmlTest : public EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The table in the memory store, or (parameter true) in a disk database.
  void MakeTable() {
    if (GetParam()) {
      ASSERT_EQ(Run("CREATE DATABASE d"), kOk);
      ASSERT_EQ(Run("USE d"), kOk);
    }
    ASSERT_EQ(Run(kCreate), kOk);
    ASSERT_EQ(Run(kFill), "\nAffected rows: 4\n");
  }

  std::string Rows() {
    std::string reply = Run("SELECT * FROM t ORDER BY id");
    std::size_t header = reply.find('\n');
    std::size_t footer = reply.rfind("\n\nAffected rows:");
    if (header == std::string::npos || footer == std::string::npos || footer < header) return reply;
    return reply.substr(header + 1, footer - header);
  }
};

// Each case starts from the four rows of kFill.
TEST_P(EngineDmlTest, UpdateAndDeleteSemantics) {
  for (const Case& c : std::initializer_list<Case>{
           {"UPDATE t SET score = score * 2 WHERE id > 2", "\nAffected rows: 2\n",
            "1\ta\t1.5\n2\t<nil>\t2.5\n3\tc\t<nil>\n4\ta\t8\n"},
           // Brevault's null rule: = NULL picks the rows whose value is null.
           {"UPDATE t SET name = 'z' WHERE name = NULL", "\nAffected rows: 1\n",
            "1\ta\t1.5\n2\tz\t2.5\n3\tc\t<nil>\n4\ta\t4\n"},
           // Rows picked count even where nothing changes.
           {"UPDATE t SET name = name WHERE name = 'a'", "\nAffected rows: 2\n",
            "1\ta\t1.5\n2\t<nil>\t2.5\n3\tc\t<nil>\n4\ta\t4\n"},
           {"UPDATE t SET id = id + 10, name = CONCAT('n', name)", "\nAffected rows: 4\n",
            "11\tna\t1.5\n12\tn\t2.5\n13\tnc\t<nil>\n14\tna\t4\n"},
           {"UPDATE t SET score = '7' WHERE id = 1", "\nAffected rows: 1\n",
            "1\ta\t7\n2\t<nil>\t2.5\n3\tc\t<nil>\n4\ta\t4\n"},
           {"UPDATE t SET name = 'x' WHERE id = 99", "\nAffected rows: 0\n",
            "1\ta\t1.5\n2\t<nil>\t2.5\n3\tc\t<nil>\n4\ta\t4\n"},
           {"DELETE FROM t WHERE name = 'a'", "\nAffected rows: 2\n", "2\t<nil>\t2.5\n3\tc\t<nil>\n"},
           {"DELETE FROM t WHERE score IS NULL OR id = 2", "\nAffected rows: 2\n", "1\ta\t1.5\n4\ta\t4\n"},
           {"DELETE FROM t WHERE id > 100", "\nAffected rows: 0\n",
            "1\ta\t1.5\n2\t<nil>\t2.5\n3\tc\t<nil>\n4\ta\t4\n"},
           {"DELETE FROM t", "\nAffected rows: 4\n", ""},
           {"TRUNCATE TABLE t", "\nAffected rows: 4\n", ""},
           // Bad input: a clear error, and the table as it was.
           {"UPDATE t SET nosuch = 1", "Error: column nosuch not found in table t\n",
            "1\ta\t1.5\n2\t<nil>\t2.5\n3\tc\t<nil>\n4\ta\t4\n"},
           {"UPDATE t SET name = 'x' WHERE nosuch = 1", "Error: column not found: nosuch\n",
            "1\ta\t1.5\n2\t<nil>\t2.5\n3\tc\t<nil>\n4\ta\t4\n"},
           {"UPDATE t SET id = NULL WHERE id = 4", "Error: cannot store null in NOT NULL column id\n",
            "1\ta\t1.5\n2\t<nil>\t2.5\n3\tc\t<nil>\n4\ta\t4\n"},
           // The last row's value does not convert: no row changes.
           {"UPDATE t SET score = CASE WHEN id = 4 THEN 'abc' ELSE 1 END", "",
            "1\ta\t1.5\n2\t<nil>\t2.5\n3\tc\t<nil>\n4\ta\t4\n"},
           {"DELETE FROM nosuch", "Error: table not found: nosuch\n",
            "1\ta\t1.5\n2\t<nil>\t2.5\n3\tc\t<nil>\n4\ta\t4\n"},
           {"DELETE FROM t WHERE nosuchfn(id) = 1", "Error: function not found: nosuchfn\n",
            "1\ta\t1.5\n2\t<nil>\t2.5\n3\tc\t<nil>\n4\ta\t4\n"},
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
    EXPECT_EQ(Run("SELECT COUNT(*) AS n FROM t WHERE id > 0"),
              "n\n" + std::to_string(std::count(c.rows.begin(), c.rows.end(), '\n')) + "\n\nAffected rows: 0\n");
  }
}

TEST_P(EngineDmlTest, QualifiedNamesAndLaterInserts) {
  MakeTable();
  const std::string_view database = GetParam() ? "d" : "default";
  EXPECT_EQ(Run(std::string("DELETE FROM ") + std::string(database) + ".t WHERE id < 3"), "\nAffected rows: 2\n");
  EXPECT_EQ(Run(std::string("UPDATE ") + std::string(database) + ".t SET name = 'q' WHERE t.id = 3"),
            "\nAffected rows: 1\n");
  EXPECT_EQ(Run("INSERT INTO t VALUES (5, 'e', 5.5)"), "\nAffected rows: 1\n");
  EXPECT_EQ(Rows(), "3\tq\t<nil>\n4\ta\t4\n5\te\t5.5\n");
  EXPECT_EQ(Run("SELECT name, COUNT(*) AS n FROM t GROUP BY name ORDER BY name"),
            "name\tn\na\t1\ne\t1\nq\t1\n\nAffected rows: 0\n");
}

TEST_P(EngineDmlTest, AlterTable) {
  MakeTable();
  struct Step {
    std::string_view sql;
    std::string_view reply;
    std::string_view rows;  // SELECT * FROM t (or u) ORDER BY id afterwards, with its header
  };
  for (const Step& c : std::initializer_list<Step>{
           {"ALTER TABLE t ADD COLUMN level INT NOT NULL DEFAULT 2 + 1", "\nAffected rows: 0\n",
            "id\tname\tscore\tlevel\n1\ta\t1.5\t3\n2\t<nil>\t2.5\t3\n3\tc\t<nil>\t3\n4\ta\t4\t3\n"},
           {"ALTER TABLE t ADD COLUMN note TEXT", "\nAffected rows: 0\n",
            "id\tname\tscore\tlevel\tnote\n1\ta\t1.5\t3\t<nil>\n2\t<nil>\t2.5\t3\t<nil>\n3\tc\t<nil>\t3\t<nil>\n4\ta\t4\t3\t<nil>\n"},
           {"ALTER TABLE t DROP COLUMN name", "\nAffected rows: 0\n",
            "id\tscore\tlevel\tnote\n1\t1.5\t3\t<nil>\n2\t2.5\t3\t<nil>\n3\t<nil>\t3\t<nil>\n4\t4\t3\t<nil>\n"},
           // A name freed and added again reads its own values, never the old ones.
           {"ALTER TABLE t ADD name TEXT", "\nAffected rows: 0\n",
            "id\tscore\tlevel\tnote\tname\n1\t1.5\t3\t<nil>\t<nil>\n2\t2.5\t3\t<nil>\t<nil>\n3\t<nil>\t3\t<nil>\t<nil>\n4\t4\t3\t<nil>\t<nil>\n"},
           {"ALTER TABLE t RENAME COLUMN score TO points", "\nAffected rows: 0\n",
            "id\tpoints\tlevel\tnote\tname\n1\t1.5\t3\t<nil>\t<nil>\n2\t2.5\t3\t<nil>\t<nil>\n3\t<nil>\t3\t<nil>\t<nil>\n4\t4\t3\t<nil>\t<nil>\n"},
           {"ALTER TABLE t ADD COLUMN score INT", "\nAffected rows: 0\n",
            "id\tpoints\tlevel\tnote\tname\tscore\n1\t1.5\t3\t<nil>\t<nil>\t<nil>\n2\t2.5\t3\t<nil>\t<nil>\t<nil>\n3\t<nil>\t3\t<nil>\t<nil>\t<nil>\n4\t4\t3\t<nil>\t<nil>\t<nil>\n"},
           // Bad input: a clear error, nothing changed.
           {"ALTER TABLE t ADD COLUMN must INT NOT NULL", "Error: cannot add NOT NULL column must without a DEFAULT to table t, which has rows\n", ""},
           {"ALTER TABLE t ADD COLUMN bad INT DEFAULT 'abc'", "", ""},
           {"ALTER TABLE t ADD COLUMN id INT", "Error: column id already exists in table t\n", ""},
           {"ALTER TABLE t DROP COLUMN nosuch", "Error: column nosuch not found in table t\n", ""},
           {"ALTER TABLE t RENAME COLUMN level TO id", "Error: column id already exists in table t\n", ""},
           {"ALTER TABLE nosuch DROP COLUMN a", "Error: table not found: nosuch\n", ""},
       }) {
    SCOPED_TRACE(c.sql);
    std::string before = Run("SELECT * FROM t ORDER BY id");
    std::string reply = Run(c.sql);
    if (c.reply.empty()) {
      EXPECT_TRUE(reply.starts_with("Error: ")) << reply;
    } else {
      EXPECT_EQ(reply, c.reply);
    }
    EXPECT_EQ(Run("SELECT * FROM t ORDER BY id"), c.rows.empty() ? before : std::string(c.rows) + "\nAffected rows: 0\n");
  }
  EXPECT_EQ(Run("INSERT INTO t (id, level, name) VALUES (5, 4, 'e')"), "\nAffected rows: 1\n");
  // ADD COLUMN's DEFAULT fills the rows there are; a later row that leaves the column out
  // reads null, on either kind of table (a disk table keeps no default).
  EXPECT_EQ(Run("ALTER TABLE t ADD COLUMN bonus INT DEFAULT 9"), kOk);
  EXPECT_EQ(Run("INSERT INTO t (id, level) VALUES (6, 1)"), "\nAffected rows: 1\n");
  EXPECT_EQ(Run("SELECT id, bonus FROM t WHERE id > 4 ORDER BY id"), "id\tbonus\n5\t9\n6\t<nil>\n\nAffected rows: 0\n");
  EXPECT_EQ(Run("ALTER TABLE t DROP COLUMN bonus"), kOk);
  EXPECT_EQ(Run("DELETE FROM t WHERE id = 6"), "\nAffected rows: 1\n");
  EXPECT_EQ(Run("ALTER TABLE t RENAME TO u"), kOk);
  EXPECT_EQ(Run("SELECT * FROM t"), "Error: table not found: t\n");
  EXPECT_EQ(Run("SELECT id, level, name FROM u WHERE id > 3 ORDER BY id"), "id\tlevel\tname\n4\t3\t<nil>\n5\t4\te\n\nAffected rows: 0\n");
  EXPECT_EQ(Run("CREATE TABLE t (a INT)"), kOk);
  EXPECT_EQ(Run("ALTER TABLE t RENAME TO u"), GetParam() ? "Error: table u already exists\n" : "Error: table u already exists\n");
  EXPECT_EQ(Run("ALTER TABLE t DROP COLUMN a"), "Error: cannot drop column a: it is the only column of table t\n");

  // The new shape survives a restart (a memory table comes back empty, in its new shape).
  Restart();
  if (GetParam()) {
    ASSERT_EQ(Run("USE d"), kOk);
  }
  const std::string columns = "id\tpoints\tlevel\tnote\tname\tscore\n";
  EXPECT_EQ(Run("SELECT * FROM u WHERE id > 3 ORDER BY id"),
            columns + (GetParam() ? "4\t4\t3\t<nil>\t<nil>\t<nil>\n5\t<nil>\t4\t<nil>\te\t<nil>\n" : "") +
                "\nAffected rows: 0\n");
}

INSTANTIATE_TEST_SUITE_P(Stores, EngineDmlTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Disk" : "Memory"; });

// A restart replays the log; a second one reads what the first one's checkpoint wrote.
TEST_F(EngineTest, ChangesSurviveRestarts) {
  ASSERT_EQ(Run("CREATE DATABASE d"), kOk);
  ASSERT_EQ(Run("USE d"), kOk);
  ASSERT_EQ(Run(kCreate), kOk);
  ASSERT_EQ(Run(kFill), "\nAffected rows: 4\n");
  auto rows_after_restarts = [&](std::string_view want) {
    for (int restart = 0; restart < 2; ++restart) {
      SCOPED_TRACE(restart);
      Restart();
      EXPECT_EQ(Run("SELECT id, name, score FROM d.t ORDER BY id"), std::string("id\tname\tscore\n") +
                                                                       std::string(want) +
                                                                       "\nAffected rows: 0\n");
    }
  };
  EXPECT_EQ(Run("UPDATE d.t SET name = 'u' WHERE id IN (1, 3)"), "\nAffected rows: 2\n");
  rows_after_restarts("1\tu\t1.5\n2\t<nil>\t2.5\n3\tu\t<nil>\n4\ta\t4\n");
  EXPECT_EQ(Run("DELETE FROM d.t WHERE id = 2"), "\nAffected rows: 1\n");
  rows_after_restarts("1\tu\t1.5\n3\tu\t<nil>\n4\ta\t4\n");
  EXPECT_EQ(Run("UPDATE d.t SET score = 9 WHERE id = 1"), "\nAffected rows: 1\n");
  EXPECT_EQ(Run("INSERT INTO d.t VALUES (5, 'e', NULL)"), "\nAffected rows: 1\n");
  rows_after_restarts("1\tu\t9\n3\tu\t<nil>\n4\ta\t4\n5\te\t<nil>\n");
  EXPECT_EQ(Run("TRUNCATE TABLE d.t"), "\nAffected rows: 4\n");
  rows_after_restarts("");
  EXPECT_EQ(Run("INSERT INTO d.t VALUES (6, 'f', 6)"), "\nAffected rows: 1\n");
  rows_after_restarts("6\tf\t6\n");
}

// A disk table's rows reach UPDATE and DELETE in batches: the rows picked in every batch
// count, and the table holds the result of all of them. A WHERE's tests of one column
// against constants run on column batches first, passing over zones that hold no match; the
// rest of the WHERE, and deleted rows inside a batch, must still be honoured. A memory table
// gives the same answers.
TEST_P(EngineDmlTest, ChangesSpanningSeveralBatches) {
  if (GetParam()) {
    ASSERT_EQ(Run("CREATE DATABASE d"), kOk);
    ASSERT_EQ(Run("USE d"), kOk);
  }
  ASSERT_EQ(Run("CREATE TABLE w (k INT, v INT)"), kOk);
  constexpr int kRows = 150000;  // past two batches
  std::string insert = "INSERT INTO w VALUES ";
  for (int i = 0; i < kRows; ++i) {
    insert += (i ? ", (" : "(") + std::to_string(i) + (i % 5 == 0 ? ", NULL)" : ", 0)");
  }
  ASSERT_EQ(Run(insert), "\nAffected rows: " + std::to_string(kRows) + "\n");
  for (const Case& c : std::initializer_list<Case>{
           {"DELETE FROM w WHERE k % 1000 = 7", "\nAffected rows: 150\n", ""},
           {"UPDATE w SET v = 1 WHERE k % 10000 = 1", "\nAffected rows: 15\n", ""},
           // k 20007, 21007, ... are gone already.
           {"DELETE FROM w WHERE k >= 20000 AND k < 30000", "\nAffected rows: 9990\n", ""},
           // The nulls of odd k below 50000 (k ending in 5), but those deleted just now.
           {"UPDATE w SET v = 2 WHERE v IS NULL AND k < 50000 AND k % 2 = 1", "\nAffected rows: 4000\n", ""},
           {"UPDATE w SET v = 3 WHERE NOT k < 140000", "\nAffected rows: 9990\n", ""},
           {"DELETE FROM w WHERE k BETWEEN 60000 AND 60009 AND v IS NOT NULL", "\nAffected rows: 7\n", ""},
       }) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Run(c.sql), c.reply);
  }
  // v: 1 in 12 rows (20001 and 60001 deleted, 140001 set to 3), 2 in 4000, 3 in 9990.
  EXPECT_EQ(Run("SELECT COUNT(*) AS n, SUM(v) AS s, COUNT(v) AS c FROM w"),
            "n\ts\tc\n139853\t37982\t117853\n\nAffected rows: 0\n");
}

// A SELECT sees each UPDATE whole: every row once, all of the same version, also while the
// table is compacted. The table
// spans several scan batches, so a scan that took the deletions batch by batch, or the
// row count apart from them, would see some rows twice or not at all.
// (A memory table hands each reader its own list of rows.)
TEST_F(EngineTest, ReadersSeeWholeStatements) {
  ASSERT_EQ(Run("CREATE DATABASE d"), kOk);
  ASSERT_EQ(Run("USE d"), kOk);
  ASSERT_EQ(Run("CREATE TABLE w (k INT, v INT)"), kOk);
  constexpr int kRows = 10000;
  std::string insert = "INSERT INTO w VALUES ";
  for (int i = 0; i < kRows; ++i) insert += (i ? ", (" : "(") + std::to_string(i) + ", 0)";
  ASSERT_EQ(Run(insert), "\nAffected rows: " + std::to_string(kRows) + "\n");

  std::atomic<bool> done{false};
  std::thread writer([&] {
    Session session = session_;
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(Run(session, "UPDATE w SET v = v + 1"), "\nAffected rows: " + std::to_string(kRows) + "\n");
    }
    done.store(true);
  });
  int reads = 0;
  while (!done.load() || reads == 0) {
    Session session = session_;
    std::string reply = Run(session, "SELECT COUNT(*) AS n, COUNT(DISTINCT v) AS versions FROM w");
    ASSERT_EQ(reply, "n\tversions\n" + std::to_string(kRows) + "\t1\n\nAffected rows: 0\n");
    // Each UPDATE leaves half the rows deleted, so the table is compacted after it: a top-n
    // sort reads its rows back by number after the scan, in the scan's generation of files.
    reply = Run(session, "SELECT k, v FROM w ORDER BY k LIMIT 2");
    ASSERT_TRUE(std::regex_match(reply, std::regex("k\tv\n0\t(\\d)\n1\t\\1\n\nAffected rows: 0\n"))) << reply;
    ++reads;
  }
  writer.join();
}

}  // namespace
}  // namespace brevault::engine
