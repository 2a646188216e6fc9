/*
 * Drives the engine end to end with SQL text and compares the whole formatted reply. A reply with
 * rows is a tab-separated header, the rows, a blank line and "Affected rows: N"; a failure is a
 * single "Error: ..." line. Most tests go through the fixture's Run on one session, so each
 * statement sees the effects of the ones before it. Some tests make a second Session to show that
 * USE belongs to one session. engine_impl.h is included so one test can reach EngineImpl directly.
 */
#include "engine/engine_impl.h"

#include <fstream>
#include <initializer_list>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine_test_fixture.h"

namespace brevault::engine {
namespace {

// An unaliased column is headed by its expression text, in parentheses when it has an operator.
// 1.50 keeps its written form in the header but prints as 1.5. 7 / 2 gives 3.5, so dividing
// integers does not truncate. NULL = NULL is true here and NULL < 1 is false, not null.
TEST_F(EngineTest, SelectWithoutFrom) {
  struct Case {
    std::string_view sql;
    std::string_view reply;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"SELECT 1 + 2", "(1 + 2)\n3\n\nAffected rows: 0\n"},
           {"SELECT 7 / 2, 7 % 2, -5, 1.50", "(7 / 2)\t(7 % 2)\t-5\t1.50\n3.5\t1\t-5\t1.5\n\nAffected rows: 0\n"},
           {"SELECT 'a' AS x", "x\na\n\nAffected rows: 0\n"},
           {"SELECT 'a' AS x WHERE FALSE", "x\n\nAffected rows: 0\n"},
           {"SELECT 10 > 9, 1 = 1.0, NULL = NULL, NULL < 1", "(10 > 9)\t(1 = 1.0)\t(NULL = NULL)\t(NULL < 1)\ntrue\ttrue\ttrue\tfalse\n\nAffected rows: 0\n"},
           {"SELECT CAST('1e3' AS INT) AS n, 'abc' LIKE 'a%' AS l", "n\tl\n1000\ttrue\n\nAffected rows: 0\n"},
           {"SELECT *", "Error: SELECT * with no tables specified is not valid\n"},
           {"SELECT nosuch(1) AS f", "Error: function not found: nosuch\n"},
       }) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Run(c.sql), c.reply);
  }
}

// Dropping a missing memory table reports the store's file error, not a table error.
TEST_F(EngineTest, StatementErrors) {
  struct Case {
    std::string_view sql;
    std::string_view reply;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "Error: SQL parse error: empty input\n"},
           {"SHOW TABLES", "Tables\n\nAffected rows: 0\n"},
           {"SHOW DATABASES", "Databases\n\nAffected rows: 0\n"},
           {"SELECT * FROM nosuch", "Error: table not found: nosuch\n"},
           {"INSERT INTO nosuch VALUES (1)", "Error: table not found: nosuch\n"},
           {"DROP TABLE nosuch", "Error: file does not exist\n"},
           {"EXPLAIN SELECT 1", "plan\nProject\n\nAffected rows: 0\n"},
       }) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Run(c.sql), c.reply);
  }
  // Only a tree built by hand can hold a node that is no statement.
  auto& engine = dynamic_cast<EngineImpl&>(*engine_);
  // The dynamic_cast reaches EngineImpl's Execute, which takes a parsed node; it would throw
  // std::bad_cast for another engine type. ColumnRef is an expression, so Execute refuses it and
  // names its type.
  EXPECT_EQ(Reply(engine.Execute(session_, sql::ColumnRef("", "a"))),
            "Error: unsupported SQL statement type: ColumnRef\n");
}

// The memory store reports a duplicate table as a file error. IF NOT EXISTS keeps the first
// schema, so column z is never added.
TEST_F(EngineTest, MemoryTables) {
  EXPECT_EQ(Run("CREATE TABLE t (a INT, b TEXT, c BOOLEAN)"), kOk);
  EXPECT_EQ(Run("CREATE TABLE t (a INT)"), "Error: file already exists\n");
  EXPECT_EQ(Run("CREATE TABLE IF NOT EXISTS t (z INT)"), kOk);
  EXPECT_EQ(Run("CREATE TABLE u (a INT, a TEXT)"), "Error: duplicate column name a\n");
  // Values convert to the column type: 'FALSE' becomes false, '1e1' becomes 10 and 1 becomes true.
  EXPECT_EQ(Run("INSERT INTO t VALUES (1, 'x', true), (2, 'y', 'FALSE'), ('1e1', 'z', 1)"),
            "\nAffected rows: 3\n");
  // A column list may reorder the columns, and the omitted c is null.
  EXPECT_EQ(Run("INSERT INTO t (b, a) VALUES ('w', 4)"), "\nAffected rows: 1\n");
  EXPECT_EQ(Run("SELECT * FROM t"),
            "a\tb\tc\n1\tx\ttrue\n2\ty\tfalse\n10\tz\ttrue\n4\tw\t<nil>\n\nAffected rows: 0\n");
  // a > 1 holds for 2, 10 and 4, but c is false for 2 and null for 4, so only 10 is kept.
  EXPECT_EQ(Run("SELECT t.a, a * 2 AS twice, b FROM t WHERE a > 1 AND c"),
            "t.a\ttwice\tb\n10\t20\tz\n\nAffected rows: 0\n");
  EXPECT_EQ(Run("SHOW TABLES"), "Tables\nt\n\nAffected rows: 0\n");
  EXPECT_EQ(Run("DROP TABLE t"), kOk);
  EXPECT_EQ(Run("DROP TABLE IF EXISTS t"), kOk);
  EXPECT_EQ(Run("SHOW TABLES"), "Tables\n\nAffected rows: 0\n");
}

// Kept rows are written as their n values in stored order, since no ORDER BY is given. x = NULL
// matches the row whose x is null, in line with NULL = NULL being true. n / 0 is null for every
// row.
TEST_F(EngineTest, WhereConditions) {
  ASSERT_EQ(Run("CREATE TABLE t (n INT, s TEXT, x FLOAT)"), kOk);
  ASSERT_EQ(Run("INSERT INTO t VALUES (10, 'apple', 1.5), (8, 'Avocado', NULL), (9, 'banana', 2)"),
            "\nAffected rows: 3\n");
  struct Case {
    std::string_view where;
    std::string_view rows;  // the n of the kept rows
  };
  for (const Case& c : std::initializer_list<Case>{
           {"n < 9", "8"},
           {"n = 10 OR s = 'banana'", "10 9"},
           {"n = 10 AND s = 'banana'", ""},
           {"x = NULL", "8"},
           {"x IS NULL", "8"},
           {"x IS NOT NULL", "10 9"},
           {"s LIKE 'a%'", "10"},
           {"s NOT LIKE 'a%'", "8 9"},
           {"n IN (8, 9.0)", "8 9"},
           {"n NOT IN (8)", "10 9"},
           {"n BETWEEN 9 AND 10", "10 9"},
           {"n NOT BETWEEN 9 AND 10", "8"},
           {"NOT n > 8", "8"},
           {"x > 1", "10 9"},
           {"TRUE", "10 8 9"},
           {"CASE WHEN n > 9 THEN TRUE ELSE FALSE END", "10"},
           {"n % 3 = 0", "9"},
           {"n / 0 IS NULL", "10 8 9"},
       }) {
    SCOPED_TRACE(c.where);
    Result<QueryResult> result = engine_->ExecuteSQL(session_, "SELECT n FROM t WHERE " + std::string(c.where));
    // On an error, ASSERT ends the whole test, not just this case, and prints the message.
    ASSERT_TRUE(result) << result.error().Message();
    std::string kept;
    // The n values are joined with single spaces, so a case that keeps no rows gives the empty
    // text.
    for (const Row& row : result->rows) kept += (kept.empty() ? "" : " ") + row[0].ToText();
    EXPECT_EQ(kept, c.rows);
  }
}

// An INSERT is all or nothing: tuples before the bad one are not stored, as the empty SELECT after
// each case shows. Leaving out NOT NULL column a fails with invalid argument.
TEST_F(EngineTest, RefusedInsertStoresNothing) {
  ASSERT_EQ(Run("CREATE TABLE t (a INT NOT NULL, b TEXT)"), kOk);
  struct Case {
    std::string_view sql;
    std::string_view reply;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"INSERT INTO t VALUES (1, 'x'), (2), (3, 'z')", "Error: column count mismatch: expected 2, got 1\n"},
           {"INSERT INTO t VALUES (1, 'x'), ('abc', 'y')",
            "Error: cannot store string \"abc\" in column a of type Int64\n"},
           {"INSERT INTO t VALUES (1, 'x'), (NULL, 'y')", "Error: cannot store null in NOT NULL column a\n"},
           {"INSERT INTO t (b) VALUES ('y')", "Error: invalid argument\n"},
           {"INSERT INTO t (a, zz) VALUES (1, 2)", "Error: column zz not found in table t\n"},
       }) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Run(c.sql), c.reply);
    EXPECT_EQ(Run("SELECT * FROM t"), "a\tb\n\nAffected rows: 0\n");
  }
}

TEST_F(EngineTest, InsertFromSelect) {
  ASSERT_EQ(Run("CREATE TABLE t (a INT, b TEXT)"), kOk);
  ASSERT_EQ(Run("INSERT INTO t VALUES (1, 'x'), (2, 'y')"), "\nAffected rows: 2\n");
  // The SELECT reads only the row with a = 2 and fills b and a from it, giving 12 and y. The
  // single affected row shows the new row is not read again by the same statement.
  EXPECT_EQ(Run("INSERT INTO t (b, a) SELECT b, a + 10 FROM t WHERE a > 1"), "\nAffected rows: 1\n");
  EXPECT_EQ(Run("SELECT a, b FROM t"), "a\tb\n1\tx\n2\ty\n12\ty\n\nAffected rows: 0\n");
  EXPECT_EQ(Run("INSERT INTO t SELECT a FROM t"), "Error: column count mismatch: expected 2, got 1\n");
}

TEST_F(EngineTest, SelectListEdges) {
  ASSERT_EQ(Run("CREATE TABLE t (a INT, b INT)"), kOk);
  ASSERT_EQ(Run("INSERT INTO t VALUES (7, 2), (7, 0)"), "\nAffected rows: 2\n");
  // a, * repeats column a in the header.
  EXPECT_EQ(Run("SELECT a, * FROM t"), "a\ta\tb\n7\t7\t2\n7\t7\t0\n\nAffected rows: 0\n");
  EXPECT_EQ(Run("SELECT COUNT(*), SUM(a) FROM t"), "COUNT(*)\tSUM(a)\n2\t14\n\nAffected rows: 0\n");
  // With b = 0, both % and / give null.
  EXPECT_EQ(Run("SELECT a % b, a / b FROM t"), "(a % b)\t(a / b)\n1\t3.5\n<nil>\t<nil>\n\nAffected rows: 0\n");
  EXPECT_EQ(Run("SELECT DISTINCT a FROM t ORDER BY a LIMIT 1"), "a\n7\n\nAffected rows: 0\n");
}

// A repeated CREATE or DROP errs unless IF [NOT] EXISTS is given. A failed USE leaves current_db
// as it was, while a successful one sets it on the session.
TEST_F(EngineTest, DatabaseStatements) {
  EXPECT_EQ(Run("SHOW DATABASES"), "Databases\n\nAffected rows: 0\n");
  EXPECT_EQ(Run("CREATE DATABASE shop"), kOk);
  EXPECT_EQ(Run("CREATE DATABASE shop"), "Error: create database: database shop already exists\n");
  EXPECT_EQ(Run("CREATE DATABASE IF NOT EXISTS shop"), kOk);
  EXPECT_EQ(Run("CREATE DATABASE IF NOT EXISTS zoo"), kOk);
  EXPECT_EQ(Run("SHOW DATABASES"), "Databases\nshop\nzoo\n\nAffected rows: 0\n");
  EXPECT_EQ(Run("DROP DATABASE zoo"), kOk);
  EXPECT_EQ(Run("DROP DATABASE zoo"), "Error: drop database: database zoo not found\n");
  EXPECT_EQ(Run("DROP DATABASE IF EXISTS zoo"), kOk);
  EXPECT_EQ(Run("USE nosuch"), "Error: use database: database nosuch not found\n");
  EXPECT_EQ(session_.current_db, "");
  EXPECT_EQ(Run("USE shop"), kOk);
  EXPECT_EQ(session_.current_db, "shop");
}

// Table statements go where the session's current database is: the memory store without
// one, that disk database with one. Another session is not affected by this one's USE.
TEST_F(EngineTest, TableStatementsFollowTheSessionsDatabase) {
  // m is created before USE, so it goes to the memory store and is hidden once the session uses
  // shop.
  ASSERT_EQ(Run("CREATE TABLE m (a INT)"), kOk);
  ASSERT_EQ(Run("CREATE DATABASE shop"), kOk);
  ASSERT_EQ(Run("USE shop"), kOk);
  EXPECT_EQ(Run("SHOW TABLES"), "Tables\n\nAffected rows: 0\n");
  EXPECT_EQ(Run("CREATE TABLE u (id INT, name VARCHAR, score DOUBLE, ok BOOLEAN)"), kOk);
  // The disk store's duplicate error names the table, unlike the memory store's file error.
  EXPECT_EQ(Run("CREATE TABLE u (id INT)"), "Error: table u already exists\n");
  EXPECT_EQ(Run("CREATE TABLE IF NOT EXISTS u (id INT)"), kOk);
  EXPECT_EQ(Run("SHOW TABLES"), "Tables\nu\n\nAffected rows: 0\n");
  EXPECT_EQ(Run("SELECT * FROM m"), "Error: table not found: m\n");

  // A new session has no database, so it sees m and gets the hint for shop's u.
  Session other;
  EXPECT_EQ(Run(other, "SHOW TABLES"), "Tables\nm\n\nAffected rows: 0\n");
  EXPECT_EQ(Run(other, "SELECT * FROM u"), "Error: table not found: u (no database selected; USE one or write db.table)\n");
  EXPECT_EQ(Run(other, "CREATE TABLE u (x TEXT)"), kOk);  // a memory table of the same name

  EXPECT_EQ(Run("DROP TABLE u"), kOk);
  EXPECT_EQ(Run("DROP TABLE u"), "Error: table u not found\n");
  EXPECT_EQ(Run("DROP TABLE IF EXISTS u"), kOk);
  // Dropping shop's u leaves the other session's memory table u in place.
  EXPECT_EQ(Run(other, "SHOW TABLES"), "Tables\nm\nu\n\nAffected rows: 0\n");
}

// Rows persist across a restart, together with conversions such as '30' to 30 and 'false' to
// false. Refused INSERTs leave no trace.
TEST_F(EngineTest, DiskRowsSurviveARestart) {
  ASSERT_EQ(Run("CREATE DATABASE shop"), kOk);
  ASSERT_EQ(Run("USE shop"), kOk);
  ASSERT_EQ(Run("CREATE TABLE users (id INT NOT NULL, name TEXT, age INT, score FLOAT, ok BOOLEAN)"), kOk);
  EXPECT_EQ(Run("INSERT INTO users VALUES (1, 'Alice', 25, 1.5, true), (2, 'Bob', '30', NULL, 'false')"),
            "\nAffected rows: 2\n");
  EXPECT_EQ(Run("INSERT INTO users (id, name) VALUES (3, 'Carol')"), "\nAffected rows: 1\n");
  // Refused statements store nothing: a bad tuple length, a value that does not fit, null
  // in a NOT NULL column.
  EXPECT_EQ(Run("INSERT INTO users VALUES (4, 'Dan', 1, 1, true), (5)"),
            "Error: column count mismatch: expected 5, got 1\n");
  EXPECT_EQ(Run("INSERT INTO users (id, age) VALUES (4, 1), (5, 'old')"),
            "Error: cannot store string \"old\" in column age of type Int64\n");
  EXPECT_EQ(Run("INSERT INTO users (id) VALUES (4), (NULL)"),
            "Error: cannot store null in NOT NULL column id\n");
  const std::string all =
      "id\tname\tage\tscore\tok\n1\tAlice\t25\t1.5\ttrue\n2\tBob\t30\t<nil>\tfalse\n"
      "3\tCarol\t<nil>\t<nil>\t<nil>\n\nAffected rows: 0\n";
  EXPECT_EQ(Run("SELECT * FROM users"), all);
  EXPECT_EQ(Run("SELECT name, age + 1 AS next FROM users WHERE age >= 26 OR score > 1"),
            "name\tnext\nAlice\t26\nBob\t31\n\nAffected rows: 0\n");

  // After Restart the fixture's session has no database, so USE shop is needed again before the
  // rows can be seen.
  Restart();
  EXPECT_EQ(Run("SELECT * FROM users"),
            "Error: table not found: users (no database selected; USE one or write db.table)\n");
  ASSERT_EQ(Run("USE shop"), kOk);
  EXPECT_EQ(Run("SELECT * FROM users"), all);
  EXPECT_EQ(Run("SELECT id FROM users WHERE name LIKE '%o%'"), "id\n2\n3\n\nAffected rows: 0\n");
}

// Dropping the database a session uses leaves current_db set to it. Statements that need that
// database then fail with the USE error, and SELECT reports a plain table not found without the
// hint.
TEST_F(EngineTest, DroppedCurrentDatabase) {
  ASSERT_EQ(Run("CREATE DATABASE shop"), kOk);
  ASSERT_EQ(Run("USE shop"), kOk);
  ASSERT_EQ(Run("CREATE TABLE t (a INT)"), kOk);
  ASSERT_EQ(Run("DROP DATABASE shop"), kOk);
  for (std::string_view sql : {"CREATE TABLE v (a INT)", "SHOW TABLES", "DROP TABLE t"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(Run(sql), "Error: use database: database shop not found\n");
  }
  EXPECT_EQ(Run("SELECT * FROM t"), "Error: table not found: t\n");
  EXPECT_EQ(session_.current_db, "shop");
}

TEST(EngineWithoutDiskTest, DatabaseStatementsFail) {
  // A data directory that cannot be created (its parent is a file) leaves the engine
  // without a disk store; the database statements then fail instead of pretending to work.
  TempDir dir;
  std::string file = dir.Path() + "/file";
  { std::ofstream(file) << "x"; }
  config::Config config;
  config.Storage.DataDir = file + "/data";
  storage::MemoryStorageEngine memory(storage::StorageConfig{});
  // The warning goes to stdout, so output is captured around NewEngine and checked right after.
  testing::internal::CaptureStdout();
  std::unique_ptr<Engine> engine = NewEngine(memory, config);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              testing::HasSubstr("\nWarning: Failed to initialize disk storage: "));
  Session session;
  struct Case {
    std::string_view sql;
    std::string_view reply;
  };
  // Database statements fail and SHOW DATABASES is empty, while memory tables still work.
  for (const Case& c : std::initializer_list<Case>{
           {"CREATE DATABASE shop", "Error: create database: disk storage is not available\n"},
           {"DROP DATABASE shop", "Error: drop database: disk storage is not available\n"},
           {"USE shop", "Error: use database: disk storage is not available\n"},
           {"SHOW DATABASES", "Databases\n\nAffected rows: 0\n"},
           {"CREATE TABLE t (a INT)", "\nAffected rows: 0\n"},
           {"SHOW TABLES", "Tables\nt\n\nAffected rows: 0\n"},
       }) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Reply(engine->ExecuteSQL(session, c.sql)), c.reply);
  }
  // The failed USE leaves the session without a database.
  EXPECT_EQ(session.current_db, "");
}

}  // namespace
}  // namespace brevault::engine
