// Views, user-defined functions and the catalog file, through ExecuteSQL.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine_impl.h"
#include "engine/engine_test_fixture.h"
#include "storage/io/fault_injector.h"
#include "storage/io/file.h"

namespace brevault::engine {
namespace {

using storage::FaultInjector;
using storage::FileOp;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The reply of a query: the header, the rows, the affected-rows line.
std::string Rows(std::string_view header, std::string_view rows = "") {
  return std::string(header) + "\n" + std::string(rows) + "\nAffected rows: 0\n";
}

class EngineCatalogTest : public EngineTest {
 protected:
  void TearDown() override { FaultInjector::Instance().Reset(); }

  // Runs each statement, expecting it to succeed.
  void RunAll(std::initializer_list<std::string_view> statements) {
    for (std::string_view sql : statements) ASSERT_THAT(Run(sql), Not(StartsWith("Error: "))) << sql;
  }

  // A restart whose standard output is returned.
  std::string RestartCapturingOutput() {
    testing::internal::CaptureStdout();
    Restart();
    return testing::internal::GetCapturedStdout();
  }

  std::string CatalogText() const {
    return storage::ReadFile(dir_.Path() + "/metadata.json").value_or("<missing>");
  }
};

TEST_F(EngineCatalogTest, NormalAndLiveViewsRunTheirQueryAtEachSelect) {
  RunAll({"CREATE TABLE t (a INT, b TEXT)", "INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, 'z')",
          "CREATE VIEW v AS SELECT a, b FROM t WHERE a > 1", "CREATE LIVE VIEW lv AS SELECT a * 10 AS ten FROM t"});
  EXPECT_EQ(Run("SELECT * FROM v"), Rows("a\tb", "2\ty\n3\tz\n"));
  EXPECT_EQ(Run("SELECT b FROM v WHERE a = 3"), Rows("b", "z\n"));
  EXPECT_EQ(Run("SELECT ten FROM lv WHERE ten < 30"), Rows("ten", "10\n20\n"));
  ASSERT_EQ(Run("INSERT INTO t VALUES (4, 'w')"), "\nAffected rows: 1\n");
  EXPECT_EQ(Run("SELECT * FROM v"), Rows("a\tb", "2\ty\n3\tz\n4\tw\n"));
  // A view's rows feed INSERT ... SELECT like a table's.
  RunAll({"CREATE TABLE copy (a INT, b TEXT)"});
  EXPECT_EQ(Run("INSERT INTO copy SELECT * FROM v"), "\nAffected rows: 3\n");

  // Views over views, and a table wins over a view of the same name.
  RunAll({"CREATE VIEW vv AS SELECT b FROM v", "CREATE VIEW copy AS SELECT 1 AS one"});
  EXPECT_EQ(Run("SELECT * FROM vv"), Rows("b", "y\nz\nw\n"));
  EXPECT_EQ(Run("SELECT a FROM copy WHERE a = 2"), Rows("a", "2\n"));

  // The stored query is the normalized text, in the catalog file.
  EXPECT_THAT(CatalogText(), HasSubstr("\"QueryText\": \"SELECT (a * 10) AS ten FROM t\""));
}

TEST_F(EngineCatalogTest, MaterializedViewShowsItsLastRefresh) {
  RunAll({"CREATE TABLE t (city TEXT, n INT)", "INSERT INTO t VALUES ('Oslo', 3)",
          "CREATE MATERIALIZED VIEW mv TO totals AS SELECT city, n FROM t"});
  // Not refreshed yet: its columns, no rows.
  EXPECT_EQ(Run("SELECT * FROM mv"), Rows("city\tn"));
  RunAll({"REFRESH MATERIALIZED VIEW mv", "INSERT INTO t VALUES ('Rome', 5)"});
  EXPECT_EQ(Run("SELECT * FROM mv"), Rows("city\tn", "Oslo\t3\n"));
  RunAll({"REFRESH MATERIALIZED VIEW mv"});
  EXPECT_EQ(Run("SELECT city FROM mv WHERE n > 4"), Rows("city", "Rome\n"));
  // Refresh writes no table.
  EXPECT_EQ(Run("SELECT * FROM totals"), "Error: table not found: totals\n");
}

TEST_F(EngineCatalogTest, ViewStatementErrorsAndIfClauses) {
  const std::string ok(kOk);
  struct Case {
    std::string_view sql;
    std::string reply;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"REFRESH MATERIALIZED VIEW mv", "Error: materialized view default.mv not found: database default not found\n"},
           {"CREATE VIEW v AS SELECT 1 AS one", ok},
           {"CREATE VIEW v AS SELECT 2 AS two", "Error: view default.v already exists\n"},
           {"CREATE LIVE VIEW v AS SELECT 2 AS two", "Error: view default.v already exists\n"},
           {"CREATE MATERIALIZED VIEW IF NOT EXISTS v AS SELECT 2 AS two", ok},
           {"SELECT * FROM v", Rows("one", "1\n")},
           {"REFRESH MATERIALIZED VIEW v", "Error: default.v is not a materialized view\n"},
           {"REFRESH MATERIALIZED VIEW mv", "Error: materialized view default.mv not found: view default.mv not found\n"},
           {"CREATE MATERIALIZED VIEW bad AS SELECT * FROM nosuch", ok},
           {"REFRESH MATERIALIZED VIEW bad", "Error: failed to refresh materialized view: table not found: nosuch\n"},
           {"CREATE VIEW broken AS SELECT a FROM nosuch", ok},
           {"SELECT * FROM broken", "Error: table not found: nosuch\n"},
           // Views that read each other end in an error, not a crash.
           {"CREATE VIEW ping AS SELECT * FROM pong", ok},
           {"CREATE VIEW pong AS SELECT * FROM ping", ok},
           {"SELECT * FROM ping", "Error: view nesting too deep: ping\n"},
           {"REFRESH MATERIALIZED VIEW other.mv", "Error: materialized view other.mv not found: database other not found\n"},
           {"DROP MATERIALIZED VIEW v", ok},  // a view of any kind
           {"DROP VIEW v", "Error: view default.v not found\n"},
           {"DROP VIEW IF EXISTS v", ok},
           {"DROP VIEW IF EXISTS nowhere.v", ok},
           {"SELECT * FROM v", "Error: table not found: v\n"},
       }) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Run(c.sql), c.reply);
  }
  EXPECT_EQ(CatalogText().find("\"Name\": \"v\""), std::string::npos);
}

TEST_F(EngineCatalogTest, ViewsOfADatabaseReadItsTables) {
  RunAll({"CREATE DATABASE shop", "USE shop", "CREATE TABLE items (name TEXT, price FLOAT)",
          "INSERT INTO items VALUES ('pen', 1.5), ('book', 12.0)",
          "CREATE VIEW shop.cheap AS SELECT name FROM items WHERE price < 10",
          "CREATE VIEW every AS SELECT name FROM items"});
  EXPECT_EQ(Run("SELECT * FROM cheap"), Rows("name", "pen\n"));
  // "default" is looked in after the current database.
  EXPECT_EQ(Run("SELECT * FROM every"), Rows("name", "pen\nbook\n"));
  // Another connection without a database sees default's views only, over its own tables.
  Session other;
  EXPECT_EQ(Run(other, "SELECT * FROM cheap"), "Error: table not found: cheap\n");
  EXPECT_EQ(Run(other, "SELECT * FROM every"),
            "Error: table not found: items (no database selected; USE one or write db.table)\n");
}

TEST_F(EngineCatalogTest, SqlFunctionsInAnyExpression) {
  RunAll({"CREATE FUNCTION add_tax AS SQL '$1 * 1.2' RETURNS Float64 ARGUMENTS (price Float64)",
          "CREATE FUNCTION twice_taxed AS SQL 'add_tax($1) * 2'", "CREATE FUNCTION forever AS SQL 'forever($1)'",
          "CREATE FUNCTION sales.only_there AS SQL '1'", "CREATE TABLE t (price INT)"});
  EXPECT_EQ(Run("SELECT add_tax(10)"), Rows("add_tax(10)", "12\n"));
  EXPECT_EQ(Run("INSERT INTO t VALUES (5), (add_tax(25))"), "\nAffected rows: 2\n");
  EXPECT_EQ(Run("SELECT price, twice_taxed(price) AS x FROM t WHERE add_tax(price) > 7"),
            Rows("price\tx", "30\t72\n"));
  RunAll({"CREATE VIEW taxed AS SELECT add_tax(price) AS gross FROM t"});
  EXPECT_EQ(Run("SELECT * FROM taxed"), Rows("gross", "6\n36\n"));
  // A failing call is null (endless recursion); a function no call can reach is an error.
  EXPECT_EQ(Run("SELECT forever(1)"), Rows("forever(1)", "<nil>\n"));
  EXPECT_EQ(Run("SELECT nosuch(1)"), "Error: function not found: nosuch\n");
  EXPECT_EQ(Run("SELECT only_there()"), "Error: function not found: only_there\n");
}

TEST_F(EngineCatalogTest, FunctionStatementErrorsAndIfClauses) {
  const std::string ok(kOk);
  struct Case {
    std::string_view sql;
    std::string reply;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"CREATE FUNCTION f AS SQL '1'", ok},
           {"CREATE FUNCTION f AS SQL '2'", "Error: UDF default.f already exists\n"},
           {"CREATE FUNCTION IF NOT EXISTS f AS SQL '2'", ok},
           {"SELECT f()", Rows("f()", "1\n")},
           {"CREATE FUNCTION h AS HTTP 'ftp://example'", "Error: invalid URL: ftp://example\n"},
           {"CREATE FUNCTION x AS EXECUTABLE 'bv-no-such-tool'",
            "Error: executable bv-no-such-tool not found: \"bv-no-such-tool\": executable file not found in PATH\n"},
           {"DROP FUNCTION f", ok},
           {"SELECT f()", "Error: function not found: f\n"},
           {"DROP FUNCTION f", "Error: UDF default.f not found\n"},
           {"DROP FUNCTION IF EXISTS f", ok},
           {"DROP FUNCTION nowhere.f", "Error: database nowhere not found\n"},
       }) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Run(c.sql), c.reply);
  }
}

// A program on PATH, called with the text of each argument.
TEST_F(EngineCatalogTest, ExecutableFunction) {
  TempDir bin;
  std::string script = bin.Path() + "/bv-greet";
  { std::ofstream(script) << "#!/bin/sh\necho \"hello $1 and $2\"\n"; }
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path != nullptr ? old_path : "";
  ::setenv("PATH", (bin.Path() + ":" + saved).c_str(), 1);

  EXPECT_EQ(Run("CREATE FUNCTION greet AS EXECUTABLE 'bv-greet'"), kOk);
  EXPECT_EQ(Run("SELECT greet('it''s', 2.5) AS g"), Rows("g", "hello it's and 2.5\n"));
  ::setenv("PATH", saved.c_str(), 1);
}

TEST_F(EngineCatalogTest, RestartRecreatesTablesViewsAndFunctions) {
  RunAll({"CREATE TABLE mem (a INT)", "INSERT INTO mem VALUES (1)", "CREATE TABLE gone (a INT)",
          "DROP TABLE gone", "CREATE DATABASE shop", "USE shop", "CREATE TABLE items (name TEXT)",
          "INSERT INTO items VALUES ('pen')", "CREATE DATABASE old", "USE old", "CREATE TABLE x (a INT)",
          "USE shop", "DROP DATABASE old",
          "CREATE FUNCTION add_tax AS SQL '$1 * 1.2'", "CREATE FUNCTION sales.g AS SQL '2'",
          "CREATE VIEW names AS SELECT name FROM items", "CREATE LIVE VIEW lv AS SELECT add_tax(10) AS x",
          "CREATE MATERIALIZED VIEW mv AS SELECT name FROM items", "REFRESH MATERIALIZED VIEW mv",
          "INSERT INTO items VALUES ('ink')"});

  EXPECT_EQ(RestartCapturingOutput(), "");
  // Memory-store tables come back empty; a dropped table stays dropped.
  EXPECT_EQ(Run("SHOW TABLES"), Rows("Tables", "mem\n"));
  EXPECT_EQ(Run("SELECT * FROM mem"), Rows("a"));
  // Disk tables are the disk store's, loaded once with their rows; a dropped database's
  // tables are gone from the catalog too.
  RunAll({"USE shop"});
  EXPECT_EQ(Run("SHOW TABLES"), Rows("Tables", "items\n"));
  EXPECT_EQ(Run("SELECT * FROM names"), Rows("name", "pen\nink\n"));
  EXPECT_EQ(Run("SELECT * FROM mv"), Rows("name", "pen\n"));
  EXPECT_EQ(Run("SELECT * FROM lv"), Rows("x", "12\n"));
  EXPECT_EQ(Run("CREATE FUNCTION sales.g AS SQL '3'"), "Error: UDF sales.g already exists\n");
  auto& engine = dynamic_cast<EngineImpl&>(*engine_);
  std::vector<std::string> tables;
  for (const catalog::CatalogTable& table : engine.Catalog().Catalog()->ListTables()) {
    tables.push_back(table.Database + "." + table.Schema->Name);
  }
  EXPECT_EQ(tables, (std::vector<std::string>{".mem", "shop.items"}));

  // A second restart changes nothing.
  EXPECT_EQ(RestartCapturingOutput(), "");
  EXPECT_EQ(Run("SHOW TABLES"), Rows("Tables", "mem\n"));
  RunAll({"USE shop"});
  EXPECT_EQ(Run("SELECT * FROM items"), Rows("name", "pen\nink\n"));
}

// Two DROPs of one table at once: the one that finds it gone must not give it back to the
// catalog, or it would come back at the next start.
TEST_F(EngineCatalogTest, ConcurrentDropsOfOneTableLeaveItOutOfTheCatalog) {
  RunAll({"CREATE DATABASE shop"});
  Session other;
  auto& engine = dynamic_cast<EngineImpl&>(*engine_);
  for (Session* s : {&session_, &other}) ASSERT_EQ(Run(*s, "USE shop"), kOk);
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(Run("CREATE TABLE twice (a INT)"), kOk);
    std::string replies[2];
    std::thread first([&] { replies[0] = Run(session_, "DROP TABLE twice"); });
    std::thread second([&] { replies[1] = Run(other, "DROP TABLE twice"); });
    first.join();
    second.join();
    EXPECT_THAT(std::vector<std::string>(std::begin(replies), std::end(replies)), ::testing::Contains(std::string(kOk)));
    for (const catalog::CatalogTable& table : engine.Catalog().Catalog()->ListTables()) {
      ASSERT_NE(table.Schema->Name, "twice") << "round " << round;
    }
  }
}

// CREATE and DROP of one memory table at once: whatever order they take, the catalog lists
// the table exactly when it exists (a DROP between the CREATE's making and its catalog entry
// would leave an entry that brings a dropped table back at the next start).
TEST_F(EngineCatalogTest, ConcurrentCreateAndDropKeepTheCatalogTruthful) {
  Session other;
  auto& engine = dynamic_cast<EngineImpl&>(*engine_);
  for (int round = 0; round < 100; ++round) {
    std::thread creator([&] { (void)Run(session_, "CREATE TABLE racing (a INT)"); });
    std::thread dropper([&] { (void)Run(other, "DROP TABLE IF EXISTS racing"); });
    creator.join();
    dropper.join();
    bool listed = false;
    for (const catalog::CatalogTable& table : engine.Catalog().Catalog()->ListTables()) {
      listed = listed || table.Schema->Name == "racing";
    }
    const bool exists = Run("SELECT COUNT(*) FROM racing").rfind("Error", 0) != 0;
    ASSERT_EQ(listed, exists) << "round " << round;
    (void)Run("DROP TABLE IF EXISTS racing");
  }
}

// A definition that the catalog file cannot take is not made: the statement fails with the
// file's error after the warning, and nothing is left behind.
TEST_F(EngineCatalogTest, FailedCatalogWriteUndoesTheDefinition) {
  RunAll({"CREATE DATABASE shop", "CREATE FUNCTION kept AS SQL '1'"});
  std::string before = CatalogText();
  FaultInjector::Instance().FailNth(FileOp::FileOpRename, 1, EIO, "metadata.json", FaultInjector::kForever);
  Session shop{"shop"};
  testing::internal::CaptureStdout();
  for (std::string_view sql : {"CREATE TABLE t (a INT)", "CREATE VIEW v AS SELECT 1 AS one",
                               "CREATE MATERIALIZED VIEW mv AS SELECT 1 AS one", "CREATE FUNCTION f AS SQL '1'"}) {
    EXPECT_THAT(Run(sql), StartsWith("Error: renaming metadata file: ")) << sql;
  }
  EXPECT_THAT(Run(shop, "CREATE TABLE u (a INT)"), StartsWith("Error: renaming metadata file: "));
  std::string out = testing::internal::GetCapturedStdout();
  for (std::string_view warning :
       {"Warning: Failed to persist table t: renaming metadata file: ", "Warning: Failed to persist view default.v: ",
        "Warning: Failed to persist view default.mv: ", "Warning: Failed to persist function default.f: ",
        "Warning: Failed to persist table u: "}) {
    EXPECT_THAT(out, HasSubstr(warning));
  }
  EXPECT_EQ(Run("SHOW TABLES"), Rows("Tables"));
  EXPECT_EQ(Run(shop, "SHOW TABLES"), Rows("Tables"));
  EXPECT_EQ(Run("SELECT * FROM v"), "Error: table not found: v\n");
  EXPECT_EQ(Run("SELECT f() AS x"), "Error: function not found: f\n");
  EXPECT_EQ(CatalogText(), before);

  FaultInjector::Instance().Reset();
  RunAll({"CREATE TABLE t (a INT)", "CREATE VIEW v AS SELECT 1 AS one", "CREATE FUNCTION f AS SQL '1'"});
  EXPECT_EQ(Run(shop, "CREATE TABLE u (a INT)"), kOk);
  EXPECT_EQ(Run(shop, "INSERT INTO u VALUES (5)"), "\nAffected rows: 1\n");

  // A DROP whose catalog write fails is refused and changes nothing, in memory, on disk
  // and after a restart.
  const std::string full = CatalogText();
  FaultInjector::Instance().FailNth(FileOp::FileOpRename, 1, EIO, "metadata.json", FaultInjector::kForever);
  for (std::string_view sql : {"DROP TABLE t", "DROP VIEW v", "DROP FUNCTION f", "DROP VIEW IF EXISTS v"}) {
    EXPECT_THAT(Run(sql), StartsWith("Error: renaming metadata file: ")) << sql;
  }
  EXPECT_THAT(Run(shop, "DROP TABLE u"), StartsWith("Error: renaming metadata file: "));
  FaultInjector::Instance().Reset();
  EXPECT_EQ(CatalogText(), full);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before the restart" : "after the restart");
    EXPECT_EQ(Run("SHOW TABLES"), Rows("Tables", "t\n"));
    EXPECT_EQ(Run("SELECT * FROM v"), Rows("one", "1\n"));
    EXPECT_EQ(Run("SELECT f() AS x"), Rows("x", "1\n"));
    EXPECT_EQ(Run(shop, "SELECT a FROM u"), Rows("a", "5\n"));
    Restart();
  }
}

// A catalog file that cannot be read at start is never written over; definitions then live
// in memory only.
TEST_F(EngineCatalogTest, UnreadableCatalogIsLeftAlone) {
  ASSERT_TRUE(storage::WriteFileAtomically(dir_.Path() + "/metadata.json", "{\"views\": [").has_value());
  EXPECT_THAT(RestartCapturingOutput(),
              StartsWith("Warning: Failed to initialize persistence manager: unmarshaling metadata: "));
  RunAll({"CREATE FUNCTION f AS SQL '7'", "CREATE VIEW v AS SELECT f() AS seven", "CREATE TABLE t (a INT)"});
  EXPECT_EQ(Run("SELECT * FROM v"), Rows("seven", "7\n"));
  EXPECT_EQ(CatalogText(), "{\"views\": [");
}

}  // namespace
}  // namespace brevault::engine
