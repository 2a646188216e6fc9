// SELECT and EXPLAIN through the engine, over memory tables and disk tables.

#include <gtest/gtest.h>

#include "engine/engine_test_fixture.h"

namespace brevault::engine {
namespace {

// Runs every test twice: with true, the fixture first creates and switches to database shop, so
// the tables below are disk tables; with false, they are created in the session's memory.
class EngineSelectTest : public EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The data holds the edge cases the queries below rely on: cy has a NULL age, bob and dee share
  // age 35, order 12 has a NULL total, and order 13 points at user 9, who does not exist.
  void SetUp() override {
    if (GetParam()) {
      ASSERT_EQ(Run("CREATE DATABASE shop"), kOk);
      ASSERT_EQ(Run("USE shop"), kOk);
    }
    ASSERT_EQ(Run("CREATE TABLE users (id INT, name TEXT, age INT)"), kOk);
    // A write replies with an empty result followed by its affected-row count.
    ASSERT_EQ(Run("INSERT INTO users VALUES (1, 'ann', 30), (2, 'bob', 35), (3, 'cy', NULL), (4, 'dee', 35)"),
              "\nAffected rows: 4\n");
    ASSERT_EQ(Run("CREATE TABLE orders (id INT, user_id INT, total DOUBLE)"), kOk);
    ASSERT_EQ(Run("INSERT INTO orders VALUES (10, 1, 1.5), (11, 1, 2.5), (12, 2, NULL), (13, 9, 4)"),
              "\nAffected rows: 4\n");
  }

  struct Case {
    std::string_view sql;
    std::string_view reply;
  };
  // Cases run in order on one session, so a statement's effects are seen by later cases; EXPECT
  // rather than ASSERT lets every case run, and the trace names the failing SQL.
  void Check(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sql);
      EXPECT_EQ(Run(c.sql), c.reply);
    }
  }
};

TEST_P(EngineSelectTest, Clauses) {
  // Worked values: AVG(id) for age 35 is (2+4)/2 = 3; with id < 4, AVG(age) skips cy's NULL,
  // giving (30+35)/2 = 32.5 and SUM 65; with DESC, the NULL age sorts after 30, so OFFSET 1 yields
  // dee then ann; the inner join drops order 13; COUNT(o.id) gives 0 for cy and dee because their
  // LEFT JOIN rows have NULL o.id; in the IN subquery, total > 2 keeps only orders 11 and 13, and
  // only user 1 exists.
  Check({
      {"SELECT COUNT(*) FROM users WHERE age > 30", "COUNT(*)\n2\n\nAffected rows: 0\n"},
      {"SELECT age, COUNT(*) AS n, AVG(id) FROM users GROUP BY age HAVING COUNT(*) > 1",
       "age\tn\tAVG(id)\n35\t2\t3\n\nAffected rows: 0\n"},
      {"SELECT AVG(age), SUM(age), MIN(name) FROM users WHERE id < 4",
       "AVG(age)\tSUM(age)\tMIN(name)\n32.5\t65\tann\n\nAffected rows: 0\n"},
      {"SELECT * FROM users ORDER BY age DESC, id LIMIT 2 OFFSET 1", "id\tname\tage\n4\tdee\t35\n1\tann\t30\n\nAffected rows: 0\n"},
      {"SELECT DISTINCT age FROM users ORDER BY age", "age\n<nil>\n30\n35\n\nAffected rows: 0\n"},
      {"SELECT id, * FROM users WHERE name = 'cy'", "id\tid\tname\tage\n3\t3\tcy\t<nil>\n\nAffected rows: 0\n"},
      {"SELECT u.name, o.total FROM users u JOIN orders o ON u.id = o.user_id ORDER BY o.id",
       "u.name\to.total\nann\t1.5\nann\t2.5\nbob\t<nil>\n\nAffected rows: 0\n"},
      {"SELECT u.name, COUNT(o.id) FROM users u LEFT JOIN orders o ON u.id = o.user_id GROUP BY u.name ORDER BY u.name",
       "u.name\tCOUNT(o.id)\nann\t2\nbob\t1\ncy\t0\ndee\t0\n\nAffected rows: 0\n"},
      {"SELECT name FROM users WHERE id IN (SELECT user_id FROM orders WHERE total > 2)", "name\nann\n\nAffected rows: 0\n"},
      {"SELECT s.n FROM (SELECT name AS n FROM users WHERE age = 35) AS s ORDER BY s.n DESC",
       "s.n\ndee\nbob\n\nAffected rows: 0\n"},
      {"SELECT * FROM nowhere", "Error: table not found: nowhere\n"},
  });
}

TEST_P(EngineSelectTest, InsertSelectAndExplain) {
  ASSERT_EQ(Run("CREATE TABLE stats (age INT, n INT)"), kOk);
  // Cy's NULL age is filtered out, so two groups are inserted: 35 with n=2 and 30 with n=1.
  EXPECT_EQ(Run("INSERT INTO stats SELECT age, COUNT(*) FROM users WHERE age IS NOT NULL GROUP BY age"),
            "\nAffected rows: 2\n");
  EXPECT_EQ(Run("SELECT * FROM stats ORDER BY n DESC"), "age\tn\n35\t2\n30\t1\n\nAffected rows: 0\n");
  // Plans are printed as a tree, each level indented two more spaces. The filter and the single
  // read column are pushed into Scan. Planning an unknown table does not fail; the Scan shows all
  // columns.
  Check({
      {"EXPLAIN SELECT name FROM users WHERE age > 20 ORDER BY name",
       "plan\nProject\n  Sort name\n    Scan users columns [name] filter [(age > 20)]\n\nAffected rows: 0\n"},
      {"EXPLAIN SELECT a FROM nowhere LIMIT 5", "plan\nLimit\n  Project a\n    Scan nowhere columns *\n\nAffected rows: 0\n"},
  });
}

INSTANTIATE_TEST_SUITE_P(MemoryAndDisk, EngineSelectTest, ::testing::Bool());

// Aggregates and top-n sorts over a disk table read the column batches directly; the same
// queries over an equal memory table go through rows. Both must give the same reply, in the
// same order, across batch boundaries and with nulls in every column.
TEST_F(EngineTest, ColumnBatchPathsAgreeWithRowPaths) {
  // The fixture's own session stays without a database and holds the memory table; disk holds the
  // equal disk table.
  Session disk;
  ASSERT_EQ(Run(disk, "CREATE DATABASE d"), kOk);
  ASSERT_EQ(Run(disk, "USE d"), kOk);
  constexpr std::string_view kCreate = "CREATE TABLE t (id INT, name TEXT, score DOUBLE, flag BOOL, age INT)";
  ASSERT_EQ(Run(kCreate), kOk);
  ASSERT_EQ(Run(disk, kCreate), kOk);
  constexpr int kRows = 9000;  // a little over two scan batches
  // Each INSERT carries 1000 rows, and the same text goes to both sessions so the two tables hold
  // identical rows.
  for (int first = 0; first < kRows; first += 1000) {
    std::string insert = "INSERT INTO t VALUES ";
    for (int i = first; i < first + 1000; ++i) {
      auto cell = [&](bool null, const std::string& text) { return null ? std::string("NULL") : text; };
      insert += i > first ? ", (" : "(";
      // Id is NULL where i % 997 == 5, so ids 5, 1002, 2999 and so on are missing.
      insert += cell(i % 997 == 5, std::to_string(i)) + ", ";
      // Since 7 and 50 share no factor, i * 7 % 50 cycles through all 50 names, n0 to n49.
      insert += cell(i % 13 == 0, "'n" + std::to_string(i * 7 % 50) + "'") + ", ";
      insert += cell(i % 11 == 0, std::to_string(i % 37) + ".5") + ", ";
      insert += (i % 3 == 0 ? "TRUE" : "FALSE");
      // Age is i % 60, so age > 1000 matches nothing and age > 20 and age < 30 each keep a subset.
      insert += ", " + cell(i % 17 == 0, std::to_string(i % 60)) + ")";
    }
    ASSERT_EQ(Run(insert), "\nAffected rows: 1000\n");
    ASSERT_EQ(Run(disk, insert), "\nAffected rows: 1000\n");
  }
  // The queries include empty results (name = 'none', age > 1000), grouping on several keys, a
  // selected column that is not grouped, and ORDER BY with LIMIT and tie-breaking keys.
  for (std::string_view sql : {
           "SELECT COUNT(*), COUNT(age), SUM(age), AVG(score), MIN(name), MAX(name) FROM t WHERE age > 20",
           "SELECT COUNT(*) FROM t WHERE name = 'none'",
           "SELECT name, COUNT(*), SUM(age), MIN(score), MAX(id) FROM t GROUP BY name",
           "SELECT age, COUNT(DISTINCT name), SUM(score) FROM t WHERE id >= 100 GROUP BY age",
           "SELECT score, COUNT(*) FROM t GROUP BY score",
           "SELECT flag, name, COUNT(*) FROM t GROUP BY flag, name",
           "SELECT name, age FROM t GROUP BY name",
           "SELECT name, COUNT(*) FROM t WHERE age > 1000 GROUP BY name",
           "SELECT name, COUNT(*) FROM t GROUP BY name ORDER BY COUNT(*) DESC, name LIMIT 5",
           "SELECT * FROM t ORDER BY age DESC, id LIMIT 15",
           "SELECT * FROM t ORDER BY age, id DESC LIMIT 15",
           "SELECT id, name FROM t ORDER BY name LIMIT 20 OFFSET 5",
           "SELECT * FROM t ORDER BY score DESC LIMIT 7",
           "SELECT * FROM t WHERE age < 30 ORDER BY flag, age LIMIT 9",
           "SELECT * FROM t WHERE name = 'none' ORDER BY id LIMIT 3",
           "SELECT id, flag FROM t WHERE score > 30 ORDER BY age DESC, name LIMIT 6",
       }) {
    SCOPED_TRACE(sql);
    // The memory reply is the reference.
    std::string reply = Run(sql);
    EXPECT_EQ(Run(disk, sql), reply);
    // An error reply is one line, so its first newline is its last character; a result has a
    // header line, so its first newline comes earlier.
    EXPECT_NE(reply.find('\n'), reply.size() - 1) << reply;  // not an error line
  }
}

}  // namespace
}  // namespace brevault::engine
