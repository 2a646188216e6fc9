// Rendering a parsed statement and parsing the rendering again gives the same rendering.
// A view's query text is stored this way and parsed again when the catalog is reloaded,
// so a statement that does not survive the trip would change (or break) the view.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "random_select.h"
#include "sql/ast/ast.h"
#include "sql/parser.h"

namespace brevault::sql {
namespace {

// Statements as a client might type them: every clause and expression form of SELECT, the
// quirks of the grammar (bare aliases, keywords after a dot, split float tokens), and the
// other statements whose rendering is meant to read back.
const std::vector<std::string_view> kHandWritten = {
    // Select list and aliases.
    "SELECT 1",
    "SELECT *",
    "SELECT * FROM t",
    "SELECT *, a FROM t",
    "SELECT a, b, c FROM t",
    "SELECT t.* FROM t",
    "select a b from t",
    "SELECT a AS x, b y FROM t",
    "SELECT a AS count FROM t",
    "SELECT 1.5e3",
    "SELECT t.date, t.key AS comment FROM t",
    "SELECT DISTINCT a FROM t",
    "SELECT DISTINCT * FROM t",
    "SELECT DISTINCT a, b AS bb FROM t",
    "SELECT naïve, 名前 FROM 表",
    "SELECT \"quoted\" FROM t",
    "SELECT `back` AS b FROM t",
    // Literals.
    "SELECT NULL, TRUE, FALSE",
    "SELECT 1.50, 007, 2e, 1e-3, 7E+2",
    "SELECT 'it''s'",
    "SELECT 'a\\\\b'",
    "SELECT 'a\\'b'",
    "SELECT ''",
    "SELECT '--', '/* x */'",
    "SELECT 'line\nfeed'",
    "SELECT 18446744073709551616",
    // Arithmetic and precedence.
    "SELECT a + 1 FROM t",
    "SELECT 1 + 2 * 3 - 4",
    "SELECT 10 % 3 / 2",
    "SELECT (1 + 2) * 3",
    "SELECT 1 + (2 + 3)",
    "SELECT -price * 2 FROM t",
    "SELECT -(a + b) FROM t",
    "SELECT -5, ~x",
    "SELECT - a - - b FROM t",
    "SELECT -(-a) FROM t",
    "SELECT ((((a))))",
    // Comparisons and logic.
    "SELECT * FROM t WHERE a = 1",
    "SELECT * FROM t WHERE a != 1 AND b <> 2",
    "SELECT * FROM t WHERE a < 1 OR a <= 2 OR a > 3 OR a >= 4",
    "SELECT * FROM t WHERE a OR b AND c",
    "SELECT * FROM t WHERE a AND b OR c",
    "SELECT * FROM t WHERE (a OR b) AND c",
    "SELECT * FROM t WHERE NOT a",
    "SELECT * FROM t WHERE NOT NOT a",
    "SELECT * FROM t WHERE NOT a = b",
    "SELECT * FROM t WHERE (NOT a) = b",
    "SELECT * FROM t WHERE (a = b) = c",
    "SELECT * FROM t WHERE a > 1 AND NOT b",
    "SELECT * FROM t WHERE a = (b = c)",
    // IS NULL, IN, BETWEEN, LIKE.
    "SELECT * FROM t WHERE x IS NULL",
    "SELECT * FROM t WHERE x IS NOT NULL",
    "SELECT * FROM t WHERE x + 1 IS NULL",
    "SELECT * FROM t WHERE (x IS NULL) = TRUE",
    "SELECT * FROM t WHERE x IN (1, 2)",
    "SELECT * FROM t WHERE x NOT IN (1, 2 + 3)",
    "SELECT * FROM t WHERE x IN (SELECT y FROM s)",
    "SELECT * FROM t WHERE x NOT IN (SELECT y FROM s WHERE s.z > 1)",
    "SELECT * FROM t WHERE x IN (a IS NULL, b BETWEEN 1 AND 2)",
    "SELECT * FROM t WHERE NOT x IN (1)",
    "SELECT * FROM t WHERE x BETWEEN 1 AND 10",
    "SELECT * FROM t WHERE x NOT BETWEEN 1 AND 10",
    "SELECT * FROM t WHERE a BETWEEN 1 AND 2 AND b",
    "SELECT * FROM t WHERE a BETWEEN b + 1 AND c * 2",
    "SELECT * FROM t WHERE a BETWEEN (b AND c) AND d",
    "SELECT * FROM t WHERE a BETWEEN (b IS NULL) AND d",
    "SELECT * FROM t WHERE name LIKE 'a%'",
    "SELECT * FROM t WHERE name NOT LIKE 'a%'",
    "SELECT * FROM t WHERE (a LIKE b) LIKE c",
    "SELECT (x IS NULL) + 1, -(a LIKE b), (a IN (1)) * 2 FROM t",
    // Calls, CAST, CASE.
    "SELECT COUNT(*) FROM t",
    "SELECT count(DISTINCT city) FROM t",
    "SELECT COUNT() FROM t",
    "SELECT SUM(a), AVG(b), MIN(c), MAX(d) FROM t",
    "SELECT lower(Name), upper(lower(Name)) FROM t",
    "SELECT coalesce(a, b, 0) FROM t",
    "SELECT f(DISTINCT a, b) FROM t",
    "SELECT f(x IS NULL, NOT a) FROM t",
    "SELECT CAST(x AS int64) FROM t",
    "SELECT CAST(x AS Text) FROM t",
    "SELECT CAST(a + 1 AS FLOAT64) FROM t",
    "SELECT CASE WHEN a > 1 THEN 'big' ELSE 'small' END FROM t",
    "SELECT CASE a WHEN 1 THEN 'one' WHEN 2 THEN 'two' END FROM t",
    "SELECT CASE a END FROM t",
    "SELECT CASE a ELSE 0 END FROM t",
    "SELECT CASE WHEN a THEN CASE WHEN b THEN 1 END END FROM t",
    "SELECT CASE WHEN a IS NULL THEN NULL ELSE -a END AS v FROM t",
    // FROM and joins.
    "SELECT * FROM t u",
    "SELECT * FROM t AS u",
    "SELECT * FROM date",
    "SELECT * FROM t1 JOIN t2 ON t1.id = t2.id",
    "SELECT * FROM t1 INNER JOIN t2 ON t1.id = t2.id",
    "SELECT * FROM t1 LEFT JOIN t2 ON t1.id = t2.id",
    "SELECT * FROM t1 LEFT OUTER JOIN t2 ON t1.id = t2.id",
    "SELECT * FROM t1 RIGHT OUTER JOIN t2 ON t1.id = t2.id",
    "SELECT * FROM t1 FULL JOIN t2 ON t1.id = t2.id",
    "SELECT * FROM t1 CROSS JOIN t2",
    "SELECT * FROM t1 JOIN t2",
    "SELECT * FROM t1 a JOIN t2 b ON a.x = b.x LEFT JOIN t3 c ON c.y = b.y AND c.z > 0",
    "SELECT * FROM (SELECT a FROM s) x",
    "SELECT * FROM (SELECT a FROM s) AS x",
    "SELECT x.a FROM (SELECT a FROM (SELECT a FROM r) AS q) AS x",
    "SELECT * FROM t JOIN (SELECT id FROM s WHERE id > 2) AS s2 ON t.id = s2.id",
    // GROUP BY, HAVING, ORDER BY, LIMIT.
    "SELECT city, COUNT(*) FROM t GROUP BY city",
    "SELECT a, b, SUM(c) FROM t GROUP BY a, b HAVING SUM(c) > 10",
    "SELECT a FROM t GROUP BY a + 1 HAVING COUNT(*) > 2 AND MIN(b) < 0",
    "SELECT a FROM t ORDER BY a",
    "SELECT a FROM t ORDER BY a ASC, b DESC, c",
    "SELECT a FROM t ORDER BY a + b DESC",
    "SELECT a FROM t LIMIT 10",
    "SELECT a FROM t LIMIT 10 OFFSET 5",
    "SELECT a FROM t LIMIT 1 + 1 OFFSET 2 * 3",
    "SELECT DISTINCT a AS x, COUNT(*) FROM t u LEFT OUTER JOIN v ON u.id = v.id WHERE a > 1 "
    "AND NOT b GROUP BY a HAVING COUNT(*) > 2 ORDER BY a DESC, x LIMIT 10 OFFSET 5",
    "SELECT a FROM t WHERE b GROUP BY a HAVING c ORDER BY a LIMIT 1",
    "SELECT 1 WHERE TRUE",
    // Comments, case and trailing text.
    "SELECT a -- a comment\nFROM t",
    "SELECT /* inline */ a FROM t",
    "select A from T where B = 'Mixed'",
    "SELECT a FROM t\r",
    "SELECT 1;",
    "SELECT ALL a, +b, - -c FROM db.t AS x JOIN default.u ON x.a = u.a",
    "DESCRIBE db.t",
    "SHOW COLUMNS FROM t",
    "SHOW VIEWS",
    "SHOW FUNCTIONS",
    // Other statements whose rendering reads back.
    "EXPLAIN SELECT * FROM t WHERE a > 1",
    "INSERT INTO t VALUES (1, 'a'), (2, 'b')",
    "INSERT INTO t (a, b) VALUES (-1, NULL)",
    "INSERT INTO t (a, b) SELECT a, b FROM s WHERE a > 0",
    "CREATE TABLE IF NOT EXISTS t (id Int64 NOT NULL, name String DEFAULT 'x') ENGINE = MergeTree",
    "CREATE TABLE t (a Text, b FLOAT64 NULL DEFAULT 1.5)",
    "CREATE TABLE t (id INTEGER PRIMARY KEY, e Text NOT NULL UNIQUE, PRIMARY KEY (id), UNIQUE (e, id))",
    "CREATE UNIQUE INDEX IF NOT EXISTS i ON db.t (a, b)",
    "DROP INDEX IF EXISTS i",
    "CREATE DATABASE IF NOT EXISTS shop",
    "DROP DATABASE IF EXISTS shop",
    "DROP TABLE t",
    "USE shop",
    "SHOW TABLES",
    "SHOW DATABASES",
    "CREATE VIEW IF NOT EXISTS sales.v AS SELECT * FROM t PERSISTED",
    "CREATE VIEW v AS select a from t where a>1",
    "CREATE MATERIALIZED VIEW mv TO totals AS SELECT city, COUNT(*) FROM t GROUP BY city",
    "CREATE LIVE VIEW lv AS SELECT a FROM t",
    "DROP VIEW IF EXISTS sales.v",
    "DROP MATERIALIZED VIEW mv",
    "REFRESH MATERIALIZED VIEW db.mv",
    "DROP FUNCTION IF EXISTS db1.f",
};

// Parses `text` and renders the tree; empty with a failure recorded when it does not parse.
std::string ParseAndRender(std::string_view text) {
  // On success the result holds a pointer to the statement node, which String() renders.
  auto parsed = ParseSQL(std::string(text));
  // A failed parse is recorded without ending the test, so the caller can go on to the next
  // statement.
  if (!parsed.has_value()) {
    ADD_FAILURE() << "parse of \"" << text << "\" failed: " << parsed.error().Message();
    // An empty string tells the caller to skip the second pass.
    return "";
  }
  return (*parsed)->String();
}

// Compares two renderings, not the input with a rendering, since rendering normalises: select a
// from t where a>1 first becomes SELECT a FROM t WHERE (a > 1), and parsing that must render the
// same string again.
TEST(RoundTripTest, HandWrittenStatements) {
  for (std::string_view text : kHandWritten) {
    // The trace also labels failures that ParseAndRender records for this text.
    SCOPED_TRACE(text);
    const std::string first = ParseAndRender(text);
    // The first parse already recorded its failure, so there is nothing to round-trip.
    if (first.empty()) continue;
    // A failure here means the rendering itself is not valid input, reported with the rendered
    // text.
    const std::string second = ParseAndRender(first);
    EXPECT_EQ(first, second) << "statement: " << text;
  }
}

TEST(RoundTripTest, RenderedViewQueryIsTheNormalizedSelect) {
  auto parsed = ParseSQL("CREATE VIEW v AS select a from t where a>1");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  // dynamic_cast yields null when the parser returns some other statement kind, and the ASSERT
  // stops the test before the pointer is used.
  auto* view = dynamic_cast<CreateViewStatement*>(parsed->get());
  ASSERT_NE(view, nullptr);
  // Keywords come out upper case and the comparison is spaced and wrapped in parentheses.
  EXPECT_EQ(view->QueryText, "SELECT a FROM t WHERE (a > 1)");
  // The stored text and the rendering of the parsed query tree must be the same string.
  EXPECT_EQ(view->Query->String(), view->QueryText);
}

// Random trees of every shape the parser builds: the rendering of each must parse back
// into a tree with the same rendering.
TEST(RoundTripTest, GeneratedSelects) {
  // A fixed seed makes the 1,500 statements identical on every run, so the index printed with a
  // failure reproduces it.
  testing::RandomSelect generator(20240611);
  constexpr int kStatements = 1500;
  int failures = 0;
  // Stops after ten failures to keep the output readable when one rendering bug affects many
  // statements.
  for (int i = 0; i < kStatements && failures < 10; ++i) {
    // Depth cycles 0, 1, 2, 3; for example statement 5 uses depth 1. The generated tree is only
    // rendered, so the first parse checked is of that rendering.
    const std::string first = generator.Next(i % 4)->String();
    auto parsed = ParseSQL(first);
    // A rendering that does not parse counts as a failure and skips the comparison.
    if (!parsed.has_value()) {
      ADD_FAILURE() << "statement " << i << " does not parse: " << parsed.error().Message()
                    << "\n  rendering: " << first;
      ++failures;
      continue;
    }
    const std::string second = (*parsed)->String();
    // Unlike the hand-written test, the first rendering comes from a generated tree rather than
    // from parsed input.
    if (first != second) {
      ADD_FAILURE() << "statement " << i << " changes on the round trip"
                    << "\n  first:  " << first << "\n  second: " << second;
      ++failures;
    }
  }
}

}  // namespace
}  // namespace brevault::sql
