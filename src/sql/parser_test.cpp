/*
 * Tests ParseSQL from text to result: each case is parsed and its tree's rendering, or "error: "
 * plus the message, is compared with exact expected text. Some tests instead cast the statement to
 * its node type and check fields. Parse, ExpectParses and ParseAs carry every case through
 * ParseSQL and then String() or dynamic_pointer_cast. Other tests build inputs with Repeat and
 * Wrap to probe the nesting limit, lexer errors past where parsing stops, render-and-reparse round
 * trips at the deepest accepted depth, stack use on a small thread, and random byte strings. The
 * only shared state is the static statement list that the stack test's thread reads.
 */
#include "sql/parser.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <pthread.h>

namespace brevault::sql {
namespace {

using namespace std::string_literals;

// The rendering of the parsed statement, or "error: MESSAGE".
std::string Parse(std::string_view sql) {
  // Success and failure both become one string, so a case of either kind is checked with a single
  // EXPECT_EQ.
  Result<NodePtr> node = ParseSQL(sql);
  // Only the message is kept, so expected errors spell out exactly what a client would see.
  if (!node) return "error: " + node.error().Message();
  return (*node)->String();
}

// `sql` is a std::string because many cases are built at run time with Repeat. `want` only views
// its text, which must live until ExpectParses returns. A temporary built inside the braced list
// does live that long, since it lasts to the end of the full expression holding the call.
struct Case {
  std::string sql;
  std::string_view want;  // rendering, or "error: " and the exact message
};

// EXPECT rather than ASSERT lets every case in the list run even after one fails. The trace puts
// the failing statement's SQL in the report.
void ExpectParses(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Parse(c.sql), c.want);
  }
}

// Returns nullptr after recording a non-fatal failure when the text does not parse or parses to
// another node type. Callers therefore ASSERT_NE on the result before dereferencing it.
template <typename T>
std::shared_ptr<T> ParseAs(std::string_view sql) {
  Result<NodePtr> node = ParseSQL(sql);
  // gtest evaluates the streamed message only when the expectation fails, so error() is read only
  // when the result holds no value.
  EXPECT_TRUE(node.has_value()) << sql << ": " << node.error().Message();
  if (!node) return nullptr;
  // Yields null when the statement is a different node type; the next expectation then reports
  // what it did parse as.
  auto typed = std::dynamic_pointer_cast<T>(*node);
  EXPECT_NE(typed, nullptr) << sql << " parsed as " << (*node)->String();
  return typed;
}

// UPDATE, DELETE, TRUNCATE and ALTER TABLE, with db.t names and their errors.
TEST(ParserTest, RowChangingStatements) {
  // Positions are 1-based line:column. The end token always shows as EOF at 0:0, so a statement
  // cut short reports 0:0. In "UPDATE SET a = 1", SET is taken as the table name, because a
  // keyword is accepted as an identifier. The parser then wants SET and finds a at column 12.
  // "truncate t" shows that TABLE is optional. A column without NOT NULL renders with NULL.
  ExpectParses({
      {"UPDATE t SET a = 1", "UPDATE t SET a = 1"},
      {"update db.t set a = a + 1, b = NULL where id = 3;", "UPDATE db.t SET a = (a + 1), b = NULL WHERE (id = 3)"},
      {"UPDATE t SET a = 1 WHERE", "error: unexpected token: Token(EOF, \"\", 0:0)"},
      {"UPDATE t a = 1", "error: expected keyword SET, got Token(Identifier, \"a\", 1:10)"},
      {"UPDATE t SET a 1", "error: expected Equal, got Token(Number, \"1\", 1:16)"},
      {"UPDATE t SET = 1", "error: expected a column name in SET, got Token(Equal, \"=\", 1:14)"},
      {"UPDATE SET a = 1", "error: expected keyword SET, got Token(Identifier, \"a\", 1:12)"},
      {"UPDATE", "error: expected a table name after UPDATE, got Token(EOF, \"\", 0:0)"},
      {"UPDATE t SET a = 1 LIMIT 2", "error: unexpected token after statement: Token(Keyword, \"LIMIT\", 1:20)"},
      {"DELETE FROM t", "DELETE FROM t"},
      {"delete from default.t where x IS NULL OR x = 'a'", "DELETE FROM default.t WHERE (x IS NULL OR (x = 'a'))"},
      {"DELETE t", "error: expected keyword FROM, got Token(Identifier, \"t\", 1:8)"},
      {"DELETE FROM", "error: expected a table name after DELETE FROM, got Token(EOF, \"\", 0:0)"},
      {"TRUNCATE TABLE db.t", "TRUNCATE TABLE db.t"},
      {"truncate t", "TRUNCATE TABLE t"},
      {"TRUNCATE TABLE", "error: expected a table name after TRUNCATE TABLE, got Token(EOF, \"\", 0:0)"},
      {"ALTER TABLE db.t ADD COLUMN c Int64 NOT NULL DEFAULT 7", "ALTER TABLE db.t ADD COLUMN c INT64 NOT NULL DEFAULT 7"},
      {"alter table t add c text", "ALTER TABLE t ADD COLUMN c text NULL"},
      {"ALTER TABLE t DROP COLUMN c", "ALTER TABLE t DROP COLUMN c"},
      {"ALTER TABLE t DROP c;", "ALTER TABLE t DROP COLUMN c"},
      {"ALTER TABLE t RENAME COLUMN a TO b", "ALTER TABLE t RENAME COLUMN a TO b"},
      {"ALTER TABLE t RENAME TO u", "ALTER TABLE t RENAME TO u"},
      {"ALTER TABLE t RENAME a TO b", "error: expected keyword TO, got Token(Identifier, \"a\", 1:22)"},
      {"ALTER TABLE t ADD COLUMN", "error: expected a column name and type after ADD, got Token(EOF, \"\", 0:0)"},
      {"ALTER TABLE t MODIFY c", "error: expected ADD, DROP or RENAME after ALTER TABLE t, got Token(Identifier, \"MODIFY\", 1:15)"},
      {"ALTER t ADD c INT", "error: expected keyword TABLE, got Token(Identifier, \"t\", 1:7)"},
  });
}

// Statements: the dispatcher, SELECT, INSERT, CREATE/DROP TABLE and DATABASE, USE, SHOW,
// EXPLAIN.
TEST(ParserTest, Statements) {
  // ";" and "(" fail as "unexpected keyword" because the dispatcher's fallback prints the first
  // token's value whatever its type. A comment alone lexes to no token, hence "empty input". In
  // "SELECT * FROM customers WHER id = 1", WHER is not reserved and becomes the table's alias, so
  // the error names id, the first leftover token. COUNT is reserved, so "a count" ends the select
  // list. "USE" and "INSERT INTO t" parse, with an empty name and with no rows.
  ExpectParses({
      {"", "error: empty input"},
      {"-- just a note", "error: empty input"},
      {";", "error: unexpected keyword: ;"},
      {"GRANT ALL ON t", "error: unexpected keyword: GRANT"},
      {"foo bar", "error: unexpected keyword: foo"},
      {"(SELECT 1)", "error: unexpected keyword: ("},
      {"WITH x AS (SELECT 1) SELECT * FROM x", "WITH x AS (SELECT 1) SELECT * FROM x"},
      {"SELECT #", "error: lexer error at 1:8: unexpected character: #"},
      {"SELECT 1;", "SELECT 1"},
      {"SELECT 1; DROP TABLE t", "error: unexpected token after statement: Token(Keyword, \"DROP\", 1:11)"},
      {"SELECT 1; SELECT 2", "error: unexpected token after statement: Token(Keyword, \"SELECT\", 1:11)"},
      {"SELECT 1;;", "error: unexpected token after statement: Token(Semicolon, \";\", 1:10)"},
      {"SELECT 1 ; -- done", "SELECT 1"},
      {"select a b from t", "SELECT a AS b FROM t"},
      {"SELECT a AS count FROM t", "SELECT a AS COUNT FROM t"},
      {"SELECT a count FROM t", "error: unexpected token after statement: Token(Keyword, \"COUNT\", 1:10)"},
      {"SELECT a AS 'x' FROM t", "error: unexpected token after statement: Token(String, \"x\", 1:13)"},
      {"SELECT *, a FROM t", "SELECT *, a FROM t"},
      {"SELECT * AS x FROM t", "error: unexpected token after statement: Token(Keyword, \"AS\", 1:10)"},
      {"SELECT t.*, u.x y FROM t", "SELECT t.*, u.x AS y FROM t"},
      {"SELECT FROM t", "error: unexpected token: Token(Keyword, \"FROM\", 1:8)"},
      {"SELECT", "error: unexpected token: Token(EOF, \"\", 0:0)"},
      {"SELECT * FROM t1 JOIN t2 ON t1.id = t2.id", "SELECT * FROM t1 INNER JOIN t2 ON (t1.id = t2.id)"},
      {"SELECT * FROM t1 CROSS JOIN t2 ON x", "error: unexpected token after statement: Token(Keyword, \"ON\", 1:32)"},
      {"SELECT * FROM t1 INNER JOIN t2 RIGHT OUTER JOIN t3 ON a FULL JOIN t4 u",
       "SELECT * FROM t1 INNER JOIN t2 RIGHT JOIN t3 ON a FULL JOIN t4 AS u"},
      {"SELECT * FROM t1 LEFT t2", "error: expected keyword JOIN, got Token(Identifier, \"t2\", 1:23)"},
      {"SELECT * FROM t1 CROSS t2", "error: expected keyword JOIN, got Token(Identifier, \"t2\", 1:24)"},
      {"SELECT a FROM t ORDER a", "error: expected keyword BY, got Token(Identifier, \"a\", 1:23)"},
      {"SELECT a FROM t GROUP BY", "error: unexpected token: Token(EOF, \"\", 0:0)"},
      {"SELECT a FROM t OFFSET 5", "error: unexpected token after statement: Token(Keyword, \"OFFSET\", 1:17)"},
      {"SELECT * FROM customers WHER id = 1", "error: unexpected token after statement: Token(Identifier, \"id\", 1:30)"},
      {"SELECT * FROM t LIMT 2", "error: unexpected token after statement: Token(Number, \"2\", 1:22)"},
      {"SELECT ALL a FROM t", "SELECT a FROM t"},
      {"SELECT DISTINCT a AS x, COUNT(*) FROM t u LEFT OUTER JOIN v ON u.id = v.id WHERE a > 1 "
       "AND NOT b GROUP BY a HAVING COUNT(*) > 2 ORDER BY a DESC, x LIMIT 10 OFFSET 5",
       "SELECT DISTINCT a AS x, COUNT(*) FROM t AS u LEFT JOIN v ON (u.id = v.id) WHERE ((a > 1) "
       "AND NOT b) GROUP BY a HAVING (COUNT(*) > 2) ORDER BY a DESC, x LIMIT 10 OFFSET 5"},
      {"SELECT a FROM t ORDER BY a ASC, b LIMIT 1 GROUP BY a", "error: unexpected token after statement: Token(Keyword, \"GROUP\", 1:43)"},
      {"SELECT * FROM (SELECT a FROM s) x", "SELECT * FROM (SELECT a FROM s) AS x"},
      {"SELECT * FROM (SELECT a FROM s) AS x", "SELECT * FROM (SELECT a FROM s) AS x"},
      {"SELECT * FROM (SELECT a FROM s", "error: expected RightParen, got Token(EOF, \"\", 0:0)"},
      {"SELECT * FROM db.t", "SELECT * FROM db.t"},
      {"SELECT * FROM default.t x JOIN db.u ON x.a = u.a", "SELECT * FROM default.t AS x INNER JOIN db.u ON (x.a = u.a)"},
      {"INSERT INTO db.t VALUES (1)", "INSERT INTO db.t VALUES (1)"},
      {"DROP TABLE IF EXISTS db.t", "DROP TABLE IF EXISTS db.t"},
      {"describe db.t", "SHOW COLUMNS FROM db.t"},
      {"SHOW columns FROM t", "SHOW COLUMNS FROM t"},
      {"SHOW views", "SHOW VIEWS"},
      {"SHOW FUNCTIONS;", "SHOW FUNCTIONS"},
      {"SELECT SELECT 1", "SELECT 1"},
      {"INSERT INTO t VALUES (1, 'a'), (2, 'b')", "INSERT INTO t VALUES (1, 'a'), (2, 'b')"},
      {"INSERT INTO t (a, b) SELECT a, b FROM s", "INSERT INTO t (a, b) SELECT a, b FROM s"},
      {"INSERT INTO t", "INSERT INTO t VALUES "},
      {"INSERT t VALUES (1)", "error: expected keyword INTO, got Token(Identifier, \"t\", 1:8)"},
      {"INSERT INTO t VALUES 1", "error: expected LeftParen, got Token(Number, \"1\", 1:22)"},
      {"INSERT INTO t (a, b VALUES (1)", "error: expected RightParen, got Token(Keyword, \"VALUES\", 1:21)"},
      {"INSERT INTO t VALUES (-1.5, NULL, 'it''s')", "INSERT INTO t VALUES (-1.5, NULL, 'it''s')"},
      // Rows of lone literals, and rows that stop being such anywhere: at another kind of
      // value, at a tuple of another length, in the first tuple or a later one.
      {"INSERT INTO t VALUES (1, 'a', 2.5, TRUE, NULL), (2, 'b', 3.5, FALSE, NULL)",
       "INSERT INTO t VALUES (1, 'a', 2.5, true, NULL), (2, 'b', 3.5, false, NULL)"},
      {"INSERT INTO t VALUES (1, 'a'), (2 * 3, 'b'), (3, 'd')", "INSERT INTO t VALUES (1, 'a'), ((2 * 3), 'b'), (3, 'd')"},
      {"INSERT INTO t VALUES (1, 2), (3, -4)", "INSERT INTO t VALUES (1, 2), (3, -4)"},
      {"INSERT INTO t VALUES (1, 2), (3), (4, 5)", "INSERT INTO t VALUES (1, 2), (3), (4, 5)"},
      {"INSERT INTO t VALUES (x, 1), (2, 3)", "INSERT INTO t VALUES (x, 1), (2, 3)"},
      {"INSERT INTO t VALUES (1, 2 + 3)", "INSERT INTO t VALUES (1, (2 + 3))"},
      {"INSERT INTO t VALUES (1, 2), ()", "error: unexpected token: Token(RightParen, \")\", 1:31)"},
      {"INSERT INTO t VALUES (1, 2", "error: expected RightParen, got Token(EOF, \"\", 0:0)"},
      {"INSERT INTO t VALUES (1 2)", "error: expected RightParen, got Token(Number, \"2\", 1:25)"},
      {"INSERT INTO t VALUES (1, 'a') (2, 'b')", "error: unexpected token after statement: Token(LeftParen, \"(\", 1:31)"},
      {"INSERT INTO t VALUES (1, 'a' #)", "error: lexer error at 1:30: unexpected character: #"},
      {"INSERT INTO t VALUES ('it''s', E'a\\\\b', 1e3), (NULL, 'x', 2)",
       "INSERT INTO t VALUES ('it''s', 'a\\\\b', 1e3), (NULL, 'x', 2)"},
      {"CREATE TABLE IF NOT EXISTS t (id Int64 NOT NULL, name String DEFAULT 'x') ENGINE = MergeTree",
       "CREATE TABLE IF NOT EXISTS t (id INT64 NOT NULL, name STRING NULL DEFAULT 'x') ENGINE = MERGETREE"},
      {"CREATE TABLE t (a Int64) ENGINE = MergeTree ORDER BY a", "error: unexpected token after statement: Token(Keyword, \"ORDER\", 1:45)"},
      {"CREATE TABLE t (a Text NULL, b float64)", "CREATE TABLE t (a Text NULL, b FLOAT64 NULL)"},
      {"CREATE TABLE t (a FixedString(16))", "error: expected RightParen, got Token(LeftParen, \"(\", 1:30)"},
      {"CREATE TABLE t (a Int64 NOT 1)", "error: expected keyword NULL, got Token(Number, \"1\", 1:29)"},
      {"CREATE TABLE IF t (a Int64)", "error: expected keyword NOT, got Token(Identifier, \"t\", 1:17)"},
      {"CREATE TABLE t (a Int64) ENGINE MergeTree",
       "error: expected Equal, got Token(Keyword, \"MERGETREE\", 1:33)"},
      {"CREATE TABLE t (y integer PRIMARY KEY, e Text UNIQUE NOT NULL, UNIQUE (e, y))",
       "CREATE TABLE t (y integer NULL PRIMARY KEY, e Text NOT NULL UNIQUE, UNIQUE (e, y))"},
      {"CREATE TABLE t (PRIMARY KEY (a, b), a Int64, b Int64 DEFAULT 1 UNIQUE)",
       "CREATE TABLE t (a INT64 NULL, b INT64 NULL DEFAULT 1 UNIQUE, PRIMARY KEY (a, b))"},
      {"CREATE TABLE t (a Int64, PRIMARY (a))", "error: expected keyword KEY, got Token(LeftParen, \"(\", 1:34)"},
      {"CREATE TABLE t (a Int64, UNIQUE ())", "error: expected a column name, got Token(RightParen, \")\", 1:34)"},
      {"CREATE INDEX i ON t (a)", "CREATE INDEX i ON t (a)"},
      {"create unique index if not exists i on db.t (a, b)", "CREATE UNIQUE INDEX IF NOT EXISTS i ON db.t (a, b)"},
      {"CREATE INDEX i t (a)", "error: expected keyword ON, got Token(Identifier, \"t\", 1:16)"},
      {"CREATE UNIQUE i ON t (a)", "error: expected keyword INDEX, got Token(Identifier, \"i\", 1:15)"},
      {"CREATE SEQUENCE s", "error: expected TABLE, DATABASE, FUNCTION, INDEX or VIEW after CREATE"},
      {"CREATE DATABASE IF NOT EXISTS shop", "CREATE DATABASE IF NOT EXISTS shop"},
      {"CREATE DATABASE IF EXISTS shop", "error: expected keyword NOT, got Token(Keyword, \"EXISTS\", 1:20)"},
      {"DROP TABLE IF EXISTS t", "DROP TABLE IF EXISTS t"},
      {"DROP TABLE IF t", "error: expected keyword EXISTS, got Token(Identifier, \"t\", 1:15)"},
      {"DROP DATABASE shop", "DROP DATABASE shop"},
      {"DROP INDEX i", "DROP INDEX i"},
      {"DROP INDEX IF EXISTS i", "DROP INDEX IF EXISTS i"},
      {"DROP SEQUENCE s", "error: expected TABLE, DATABASE, FUNCTION, INDEX or VIEW after DROP"},
      {"USE", "USE "},
      {"use Shop", "USE Shop"},
      {"SHOW TABLES", "SHOW TABLES"},
      {"show databases;", "SHOW DATABASES"},
      {"SHOW COLUMNS", "error: expected keyword FROM, got Token(EOF, \"\", 0:0)"},
      {"SHOW INDEXES", "error: expected TABLES, DATABASES, VIEWS, FUNCTIONS or COLUMNS after SHOW"},
      {"EXPLAIN SELECT * FROM t", "EXPLAIN SELECT * FROM t"},
      {"EXPLAIN a FROM t", "EXPLAIN SELECT a FROM t"},
      {"EXPLAIN INSERT INTO t VALUES (1)", "error: unexpected token: Token(Keyword, \"INSERT\", 1:9)"},
  });
}

// Comma joins, parenthesised joins, compound queries, WITH, subqueries and window functions,
// each rendered as it reads back.
TEST(ParserTest, QueryGrammar) {
  // A comma between tables renders as CROSS JOIN, and a parenthesised lone table loses its
  // parentheses. ORDER BY before UNION is left over, because ordering and LIMIT end the whole
  // compound query. OVER that is not followed by "(" becomes an ordinary alias, as in "f(x) over".
  ExpectParses({
      {"SELECT * FROM a, b AS x, c", "SELECT * FROM a CROSS JOIN b AS x CROSS JOIN c"},
      {"SELECT * FROM a, b JOIN c ON b.i = c.i", "SELECT * FROM a CROSS JOIN b INNER JOIN c ON (b.i = c.i)"},
      {"SELECT * FROM (a CROSS JOIN b) JOIN c ON a.i = c.i",
       "SELECT * FROM (a CROSS JOIN b) INNER JOIN c ON (a.i = c.i)"},
      {"SELECT * FROM ((a, b), c)", "SELECT * FROM (a CROSS JOIN b CROSS JOIN c)"},
      {"SELECT * FROM (a)", "SELECT * FROM a"},
      {"SELECT * FROM (a JOIN b", "error: expected RightParen, got Token(EOF, \"\", 0:0)"},
      {"SELECT a FROM t UNION SELECT b FROM u UNION ALL SELECT c FROM v ORDER BY 1 LIMIT 2",
       "SELECT a FROM t UNION SELECT b FROM u UNION ALL SELECT c FROM v ORDER BY 1 LIMIT 2"},
      {"select a from t intersect select a from u except select 1",
       "SELECT a FROM t INTERSECT SELECT a FROM u EXCEPT SELECT 1"},
      {"SELECT a FROM t UNION", "error: expected keyword SELECT, got Token(EOF, \"\", 0:0)"},
      {"SELECT a FROM t ORDER BY a UNION SELECT 1",
       "error: unexpected token after statement: Token(Keyword, \"UNION\", 1:28)"},
      {"WITH x AS (SELECT 1), y(a, b) AS (SELECT 1, 2) SELECT * FROM x, y",
       "WITH x AS (SELECT 1), y(a, b) AS (SELECT 1, 2) SELECT * FROM x CROSS JOIN y"},
      {"WITH RECURSIVE x AS (SELECT 1) SELECT 1", "error: WITH RECURSIVE is not supported"},
      {"WITH x AS SELECT 1", "error: expected LeftParen, got Token(Keyword, \"SELECT\", 1:11)"},
      {"SELECT (SELECT MAX(a) FROM t) + 1, EXISTS (SELECT 1) FROM u WHERE NOT EXISTS (SELECT * FROM v)",
       "SELECT ((SELECT MAX(a) FROM t) + 1), EXISTS (SELECT 1) FROM u WHERE NOT EXISTS (SELECT * FROM v)"},
      {"SELECT a FROM t WHERE a IN (WITH w AS (SELECT 1) SELECT * FROM w)",
       "SELECT a FROM t WHERE a IN (WITH w AS (SELECT 1) SELECT * FROM w)"},
      {"SELECT EXISTS 1", "error: expected a query after EXISTS, got Token(Number, \"1\", 1:15)"},
      {"SELECT row_number() over (partition by a, b order by c desc rows between 2 preceding and current row) FROM t",
       "SELECT row_number() OVER (PARTITION BY a, b ORDER BY c DESC ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) FROM t"},
      {"SELECT SUM(x) OVER (), COUNT(*) OVER (ORDER BY y RANGE UNBOUNDED PRECEDING) FROM t",
       "SELECT SUM(x) OVER (), COUNT(*) OVER (ORDER BY y RANGE UNBOUNDED PRECEDING) FROM t"},
      {"SELECT f(x) over FROM t", "SELECT f(x) AS over FROM t"},
      {"SELECT SUM(x) OVER (ROWS BETWEEN 1 AND 2) FROM t",
       "error: expected PRECEDING or FOLLOWING, got Token(Keyword, \"AND\", 1:36)"},
  });
}

// Field checks behind renderings that hide the stored values. NOT NULL clears Nullable, and the
// type and engine names are stored upper-cased.
TEST(ParserTest, StatementFields) {
  auto table = ParseAs<CreateTableStatement>(
      "CREATE TABLE IF NOT EXISTS t (id Int64 NOT NULL, name String DEFAULT 'x') ENGINE = MergeTree");
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(table->IfNotExists);
  ASSERT_EQ(table->Columns.size(), 2u);
  EXPECT_FALSE(table->Columns[0]->Nullable);
  // The column type is stored upper-cased ("String" becomes "STRING"); the default is a node whose
  // rendering keeps the quotes.
  EXPECT_EQ(table->Columns[1]->ColumnType, "STRING");
  EXPECT_EQ(table->Columns[1]->Default->String(), "'x'");
  EXPECT_EQ(table->Engine, "MERGETREE");

  auto insert = ParseAs<InsertStatement>("INSERT INTO t");
  ASSERT_NE(insert, nullptr);
  // INSERT with nothing after the table leaves both the VALUES rows and the source SELECT empty
  // rather than failing.
  EXPECT_TRUE(insert->Values.empty());
  EXPECT_EQ(insert->Select, nullptr);

  auto select = ParseAs<SelectStatement>("SELECT * FROM t1 CROSS JOIN t2");
  ASSERT_NE(select, nullptr);
  ASSERT_EQ(select->Joins.size(), 1u);
  // CROSS JOIN stores its type as the word "CROSS" and has no ON condition, which is why "CROSS
  // JOIN t2 ON x" leaves ON over.
  EXPECT_EQ(select->Joins[0].Type, "CROSS");
  EXPECT_EQ(select->Joins[0].Condition, nullptr);

  auto subquery = ParseAs<SelectStatement>("SELECT * FROM (SELECT a FROM s) x");
  ASSERT_NE(subquery, nullptr);
  // A derived table has an empty Name; its alias is in Alias and its query in Subquery.
  EXPECT_EQ(subquery->From->Name, "");
  EXPECT_EQ(subquery->From->Alias, "x");
  EXPECT_NE(std::dynamic_pointer_cast<SelectStatement>(subquery->From->Subquery), nullptr);
}

// Expressions, as select items so that the rendering shows the tree's grouping.
TEST(ParserTest, Expressions) {
  // AND binds tighter than OR, and each chain groups to the left: 1 + 2 * 3 - 4 becomes ((1 + (2 *
  // 3)) - 4). Comparisons do not chain, so the second "=" of a = b = c is left over. != renders as
  // <>. DATE is a keyword but not reserved, so it fails as a bare operand yet is accepted after
  // "t.". Unary plus is dropped ("- +3" gives -3), while a doubled minus keeps both, rendered as
  // -(-1).
  ExpectParses({
      {"SELECT a OR b AND c", "SELECT (a OR (b AND c))"},
      {"SELECT a AND b OR c", "SELECT ((a AND b) OR c)"},
      {"SELECT NOT NOT a", "SELECT NOT NOT a"},
      {"SELECT NOT a = b", "SELECT NOT (a = b)"},
      {"SELECT 1 + 2 * 3 - 4", "SELECT ((1 + (2 * 3)) - 4)"},
      {"SELECT 10 % 3 / 2", "SELECT ((10 % 3) / 2)"},
      {"SELECT a != b, a <> b, a <= b, a >= b, a < b, a > b",
       "SELECT (a <> b), (a <> b), (a <= b), (a >= b), (a < b), (a > b)"},
      {"SELECT * FROM t WHERE a = b = c", "error: unexpected token after statement: Token(Equal, \"=\", 1:29)"},
      {"SELECT x IS NOT NULL, y IS NULL", "SELECT x IS NOT NULL, y IS NULL"},
      {"SELECT x IS TRUE", "error: expected keyword NULL, got Token(Keyword, \"TRUE\", 1:13)"},
      {"SELECT x NOT IN (1, 2 + 3)", "SELECT x NOT IN (1, (2 + 3))"},
      {"SELECT x IN (SELECT id FROM s)", "SELECT x IN (SELECT id FROM s)"},
      {"SELECT x IN 1", "error: expected LeftParen, got Token(Number, \"1\", 1:13)"},
      {"SELECT x IN ()", "error: unexpected token: Token(RightParen, \")\", 1:14)"},
      {"SELECT x NOT BETWEEN 1 AND 10", "SELECT x NOT BETWEEN 1 AND 10"},
      {"SELECT a BETWEEN 1 AND 2 AND b", "SELECT (a BETWEEN 1 AND 2 AND b)"},
      {"SELECT x BETWEEN 1 OR 2", "error: expected keyword AND, got Token(Keyword, \"OR\", 1:20)"},
      {"SELECT name NOT LIKE 'a%'", "SELECT name NOT LIKE 'a%'"},
      {"SELECT * FROM t WHERE a NOT b", "error: unexpected token after statement: Token(Keyword, \"NOT\", 1:25)"},
      {"SELECT a NOT b", "error: unexpected token after statement: Token(Keyword, \"NOT\", 1:10)"},
      {"SELECT -5, -price * 2, ~a", "SELECT -5, (-price * 2), ~a"},
      {"SELECT - -1", "SELECT -(-1)"},
      {"SELECT - - 9", "SELECT -(-9)"},
      {"SELECT - +3", "SELECT -3"},
      {"SELECT +a * -b", "SELECT (a * -b)"},
      {"SELECT 1 - - 9", "SELECT (1 - -9)"},
      {"SELECT +5", "SELECT 5"},
      {"SELECT +", "error: unexpected token: Token(EOF, \"\", 0:0)"},
      {"SELECT COUNT(*), count(DISTINCT city), COUNT(), lower(Name), Sum(a, b)",
       "SELECT COUNT(*), COUNT(DISTINCT city), COUNT(), lower(Name), SUM(a, b)"},
      {"SELECT COUNT", "error: expected LeftParen, got Token(EOF, \"\", 0:0)"},
      {"SELECT f(a, b", "error: expected RightParen, got Token(EOF, \"\", 0:0)"},
      {"SELECT t.date, t.", "SELECT t.DATE, t."},
      {"SELECT date", "error: unexpected token: Token(Keyword, \"DATE\", 1:8)"},
      {"SELECT CAST(x AS int64), CAST(x AS Text)", "SELECT CAST(x AS INT64), CAST(x AS Text)"},
      {"SELECT CAST(x int64)", "error: expected keyword AS, got Token(Keyword, \"INT64\", 1:15)"},
      {"SELECT CASE WHEN a > 1 THEN 'big' ELSE 'small' END",
       "SELECT CASE WHEN (a > 1) THEN 'big' ELSE 'small' END"},
      {"SELECT CASE a WHEN 1 THEN 'one' WHEN 2 THEN 'two' END",
       "SELECT CASE a WHEN 1 THEN 'one' WHEN 2 THEN 'two' END"},
      {"SELECT CASE END", "error: unexpected token: Token(Keyword, \"END\", 1:13)"},
      {"SELECT CASE a END", "SELECT CASE a END"},
      {"SELECT CASE WHEN a THEN 1", "error: expected keyword END, got Token(EOF, \"\", 0:0)"},
      {"SELECT CASE WHEN a 1 END", "error: expected keyword THEN, got Token(Number, \"1\", 1:20)"},
      {"SELECT (a + b", "error: expected RightParen, got Token(EOF, \"\", 0:0)"},
      {"SELECT (SELECT 1)", "SELECT (SELECT 1)"},
      {"SELECT ((a)), (1 + 2) * 3", "SELECT a, ((1 + 2) * 3)"},
      {"SELECT 1.5e3, 2.5E-2 AS e", "SELECT 1.5e3, 2.5E-2 AS e"},
      {"SELECT 1.50, 007, 2e, NULL, TRUE, false", "SELECT 1.50, 007, 2e, NULL, true, false"},
      {"SELECT 'it''s', 'a\\\\b', \"q\"", "SELECT 'it''s', 'a\\\\b', 'q'"},
      {"SELECT a & b", "error: unexpected token after statement: Token(Ampersand, \"&\", 1:10)"},
      {"SELECT \"x\" ^ 2", "error: unexpected token after statement: Token(Caret, \"^\", 1:12)"},
  });
}

// Literals keep their token text rather than a normalised value, so 1.50 stays 1.50. Each also
// records a lower-case data type name.
TEST(ParserTest, LiteralsKeepTheirTokenText) {
  auto select = ParseAs<SelectStatement>("SELECT 1.50, 42, 'x', NULL, TRUE");
  ASSERT_NE(select, nullptr);
  struct Want {
    std::string_view value, data_type;
  };
  // NULL's value renders as "<nil>" and TRUE as lower-case "true"; the string keeps its text
  // without quotes.
  const Want wants[] = {{"1.50", "float"}, {"42", "number"}, {"x", "string"}, {"<nil>", "null"}, {"true", "bool"}};
  ASSERT_EQ(select->SelectList.size(), std::size(wants));
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    auto literal = std::dynamic_pointer_cast<Literal>(select->SelectList[i].Expr);
    ASSERT_NE(literal, nullptr);
    EXPECT_EQ(literal->Value.ToText(), wants[i].value);
    EXPECT_EQ(literal->DataType, wants[i].data_type);
  }
}

// The CREATE VIEW rendering drops IF NOT EXISTS and PERSISTED, although the statement's fields
// keep them (see ViewAndFunctionFields). A function with no RETURNS renders an empty type, hence
// the two spaces in "RETURNS  HTTP". A view name takes at most one dot, so "a.b.c" leaves ".c"
// over.
TEST(ParserTest, ViewAndFunctionStatements) {
  ExpectParses({
      {"CREATE VIEW IF NOT EXISTS sales.v AS SELECT * FROM t PERSISTED", "CREATE VIEW sales.v AS SELECT * FROM t"},
      {"CREATE VIEW v AS select a from t where a>1", "CREATE VIEW v AS SELECT a FROM t WHERE (a > 1)"},
      {"CREATE MATERIALIZED VIEW mv TO totals AS SELECT city, COUNT(*) FROM t GROUP BY city",
       "CREATE MATERIALIZED VIEW mv TO totals AS SELECT city, COUNT(*) FROM t GROUP BY city"},
      {"CREATE LIVE VIEW lv AS SELECT a FROM t", "CREATE LIVE VIEW lv AS SELECT a FROM t"},
      {"CREATE MATERIALIZED mv AS SELECT 1", "error: expected keyword VIEW, got Token(Identifier, \"mv\", 1:21)"},
      {"CREATE LIVE lv AS SELECT 1", "error: expected keyword VIEW, got Token(Identifier, \"lv\", 1:13)"},
      {"CREATE VIEW v SELECT * FROM t", "error: expected keyword AS, got Token(Keyword, \"SELECT\", 1:15)"},
      {"CREATE VIEW v AS SELECT FROM t", "error: unexpected token: Token(Keyword, \"FROM\", 1:25)"},
      {"DROP MATERIALIZED VIEW IF EXISTS sales.mv", "DROP VIEW IF EXISTS sales.mv"},
      {"DROP VIEW IF EXISTS sales.mv", "DROP VIEW IF EXISTS sales.mv"},
      {"DROP VIEW a.b.c", "error: unexpected token after statement: Token(Dot, \".\", 1:14)"},
      {"DROP VIEW IF v", "error: expected keyword EXISTS, got Token(Identifier, \"v\", 1:14)"},
      {"DROP MATERIALIZED v", "error: expected keyword VIEW, got Token(Identifier, \"v\", 1:19)"},
      {"REFRESH MATERIALIZED VIEW mv", "REFRESH MATERIALIZED VIEW mv"},
      {"REFRESH VIEW mv", "error: expected keyword MATERIALIZED, got Token(Keyword, \"VIEW\", 1:9)"},
      {"REFRESH MATERIALIZED mv", "error: expected keyword VIEW, got Token(Identifier, \"mv\", 1:22)"},
      {"CREATE FUNCTION add2 AS SQL '$1 + $2' RETURNS Int64 ARGUMENTS (a Int64, b Int64) PERSISTED COMMENT 'adds'",
       "CREATE FUNCTION add2(a INT64, b INT64) RETURNS INT64 AS $1 + $2"},
      {"CREATE FUNCTION db.f AS HTTP 'http://h/f' METHOD get", "CREATE FUNCTION db.f() RETURNS  HTTP http://h/f"},
      {"CREATE FUNCTION f AS EXECUTABLE \"tool\"", "CREATE FUNCTION f() RETURNS  EXECUTABLE tool"},
      {"CREATE FUNCTION f AS HTTP 'u' METHOD PUT", "error: expected GET or POST after METHOD"},
      {"CREATE FUNCTION f AS HTTP 'u' METHOD", "error: expected GET or POST after METHOD"},
      {"CREATE FUNCTION f AS SQL x + 1", "error: expected String, got Token(Identifier, \"x\", 1:26)"},
      {"CREATE FUNCTION f AS JS 'x'", "error: expected SQL, EXECUTABLE or HTTP after AS"},
      {"CREATE FUNCTION f SQL 'x'", "error: expected keyword AS, got Token(Keyword, \"SQL\", 1:19)"},
      {"CREATE FUNCTION f AS SQL 'x' ARGUMENTS a", "error: expected LeftParen, got Token(Identifier, \"a\", 1:40)"},
      {"CREATE FUNCTION f AS SQL 'x' ARGUMENTS (a Int64", "error: expected RightParen, got Token(EOF, \"\", 0:0)"},
      {"CREATE FUNCTION f AS SQL 'x' COMMENT 7", "error: expected String, got Token(Number, \"7\", 1:38)"},
      {"DROP FUNCTION IF EXISTS db1.f", "DROP FUNCTION IF EXISTS db1.f"},
      {"DROP FUNCTION IF f", "error: expected keyword EXISTS, got Token(Identifier, \"f\", 1:18)"},
  });
}

// Field checks for view and function statements, covering flags that the renderings above leave
// out.
TEST(ParserTest, ViewAndFunctionFields) {
  auto view = ParseAs<CreateViewStatement>("CREATE VIEW IF NOT EXISTS sales.v AS SELECT * FROM t PERSISTED");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->Database, "sales");
  EXPECT_EQ(view->ViewName, "v");
  EXPECT_TRUE(view->IfNotExists);
  EXPECT_TRUE(view->IsPersisted);
  EXPECT_EQ(view->QueryText, "SELECT * FROM t");
  // The stored query text equals the rendering of the parsed query, so reloading it yields the
  // same query.
  EXPECT_EQ(view->Query->String(), view->QueryText);

  auto mv = ParseAs<CreateMaterializedViewStatement>("CREATE MATERIALIZED VIEW mv TO totals AS SELECT 1");
  ASSERT_NE(mv, nullptr);
  EXPECT_EQ(mv->TargetTable, "totals");
  // Without IF NOT EXISTS and PERSISTED both flags stay false.
  EXPECT_FALSE(mv->IfNotExists);
  EXPECT_FALSE(mv->IsPersisted);
  auto mv_if = ParseAs<CreateMaterializedViewStatement>(
      "CREATE MATERIALIZED VIEW IF NOT EXISTS mv TO totals AS SELECT 1");
  ASSERT_NE(mv_if, nullptr);
  EXPECT_TRUE(mv_if->IfNotExists);
  EXPECT_EQ(mv_if->TargetTable, "totals");

  auto live = ParseAs<CreateLiveViewStatement>("CREATE LIVE VIEW lv AS SELECT a FROM t");
  ASSERT_NE(live, nullptr);
  // An unqualified view name leaves Database empty.
  EXPECT_EQ(live->Database, "");
  EXPECT_FALSE(live->IfNotExists);
  auto live_if = ParseAs<CreateLiveViewStatement>("CREATE LIVE VIEW IF NOT EXISTS lv AS SELECT a FROM t");
  ASSERT_NE(live_if, nullptr);
  EXPECT_TRUE(live_if->IfNotExists);

  auto f = ParseAs<CreateFunctionStatement>(
      "CREATE FUNCTION IF NOT EXISTS add2 AS SQL '$1 + $2' RETURNS Int64 ARGUMENTS (a Int64, b Int64) "
      "PERSISTED COMMENT 'adds'");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->IfNotExists);
  EXPECT_EQ(f->UDFType, "SQL");
  EXPECT_EQ(f->SQLExpression, "$1 + $2");
  EXPECT_EQ(f->ReturnType, "INT64");
  ASSERT_EQ(f->Arguments.size(), 2u);
  EXPECT_EQ(f->Arguments[1].Name, "b");
  EXPECT_EQ(f->Arguments[1].Type, "INT64");
  EXPECT_TRUE(f->IsPersisted);
  EXPECT_EQ(f->Comment, "adds");
  // A non-HTTP function keeps HTTPMethod empty; only HTTP functions get one.
  EXPECT_EQ(f->HTTPMethod, "");

  auto http = ParseAs<CreateFunctionStatement>("CREATE FUNCTION h AS HTTP 'http://x' RETURNS String");
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->HTTPURL, "http://x");
  // With no METHOD clause an HTTP function gets POST.
  EXPECT_EQ(http->HTTPMethod, "POST");
  EXPECT_EQ(http->ReturnType, "STRING");
  auto get = ParseAs<CreateFunctionStatement>("CREATE FUNCTION h AS HTTP 'http://x' METHOD get");
  ASSERT_NE(get, nullptr);
  // The method word is stored upper-cased, so "get" is kept as "GET".
  EXPECT_EQ(get->HTTPMethod, "GET");

  // Clauses are recognised only in order: PERSISTED after COMMENT is left over, an error.
  EXPECT_EQ(Parse("CREATE FUNCTION f AS EXECUTABLE 'tool' COMMENT 'c' PERSISTED"),
            "error: unexpected token after statement: Token(Keyword, \"PERSISTED\", 1:52)");

  auto drop_mv = ParseAs<DropViewStatement>("DROP MATERIALIZED VIEW IF EXISTS sales.mv");
  ASSERT_NE(drop_mv, nullptr);
  EXPECT_TRUE(drop_mv->IfExists);
  EXPECT_EQ(drop_mv->Database, "sales");
  EXPECT_EQ(drop_mv->ViewName, "mv");
}

// Builds `count` copies of `piece`. Reserving up front avoids repeated regrowth for the
// megabyte-long inputs below.
std::string Repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out.append(piece);
  return out;
}

// Levels count towards kMaxNestingDepth (1000): a SELECT 4, CASE 3, a call or CAST 2, NOT 2
// (as a node), and a parenthesis or any other node 1.
TEST(ParserTest, NestingIsBounded) {
  // Named so that each case's `want` can view it for the whole ExpectParses call.
  const std::string too_deep = "error: expression nesting too deep";
  ExpectParses({
      {"SELECT " + Repeat("(", 996) + "1" + Repeat(")", 996), "SELECT 1"},
      {"SELECT " + Repeat("(", 997) + "1" + Repeat(")", 997), too_deep},
      // A flat chain is a deep tree: 995 operators over a leaf under a SELECT.
      {"SELECT " + Repeat("1 + ", 995) + "1", "SELECT " + Repeat("(", 995) + "1" + Repeat(" + 1)", 995)},
      {"SELECT " + Repeat("1 + ", 996) + "1", too_deep},
      {"SELECT " + Repeat("a OR ", 996) + "a", too_deep},
      {"SELECT " + Repeat("1 * ", 996) + "1", too_deep},
      {"SELECT (" + Repeat("1 + ", 600) + "1) * " + Repeat("1 + ", 400) + "1", too_deep},
      {"SELECT " + Repeat("NOT ", 497) + "a", "SELECT " + Repeat("NOT ", 497) + "a"},
      {"SELECT " + Repeat("NOT ", 498) + "a", too_deep},
      {"SELECT " + Repeat("f(", 497) + "1" + Repeat(")", 497), "SELECT " + Repeat("f(", 497) + "1" + Repeat(")", 497)},
      {"SELECT " + Repeat("f(", 498) + "1" + Repeat(")", 498), too_deep},
      {"SELECT " + Repeat("-(", 996) + "1" + Repeat(")", 996), too_deep},
      {"SELECT " + Repeat("CAST(", 499) + "1", too_deep},
      {"SELECT " + Repeat("CASE WHEN ", 333) + "1", too_deep},
      {"SELECT * FROM " + Repeat("(SELECT * FROM ", 250) + "t" + Repeat(")", 250), too_deep},
      {"SELECT " + Repeat("x IN (SELECT ", 250) + "1", too_deep},
      {"SELECT " + Repeat("1 IN (", 100000) + "1", too_deep},
      {"SELECT " + Repeat("1 NOT IN (", 100000) + "1", too_deep},
      // Depths add up through a subquery.
      {"SELECT (x IN (SELECT 1 FROM s WHERE " + Repeat("b + ", 600) + "b)) " + Repeat("+ 1 ", 400), too_deep},
  });
  // A megabyte of parentheses fails with the same message, without recursing further.
  EXPECT_EQ(Parse("SELECT " + Repeat("(", 1 << 20)), too_deep);
  // A long but shallow statement is fine.
  std::string values = "INSERT INTO t VALUES " + Repeat("(1, 'a', 2.5), ", 2000) + "(1, 'a', 2.5)";
  // Two thousand and one rows are long but each sits only a few levels deep, so the limit is about
  // depth and not length.
  auto insert = ParseAs<InsertStatement>(values);
  ASSERT_NE(insert, nullptr);
  // RowCount counts every tuple, including the lone-literal rows stored in bulk.
  EXPECT_EQ(insert->RowCount(), 2001u);
  // A five-thousand-item IN list is flat and must parse too.
  EXPECT_NE(ParseAs<SelectStatement>("SELECT 1 FROM t WHERE x IN (" + Repeat("1, ", 5000) + "1)"), nullptr);
}

// Tokens are made as the parser goes, yet a character that starts no token fails the
// statement wherever it stands, also past the statement's end and behind a syntax error.
TEST(ParserTest, LexerErrorsAnywhereFailTheStatement) {
  // parseStatement runs FinishLexing after Parse even when Parse failed, so a lexer error takes
  // the place of a syntax error. In "SELECT FROM #" the parser fails at FROM, but the reported
  // error is the "#". Worked column: "SELECT " is 7 characters and then come 2000 parentheses and
  // a space, so "#" sits at column 2009.
  ExpectParses({
      {"SELECT 1; #", "error: lexer error at 1:11: unexpected character: #"},
      {"SELECT FROM #", "error: lexer error at 1:13: unexpected character: #"},
      {"SELECT " + Repeat("(", 2000) + " #", "error: lexer error at 1:2009: unexpected character: #"},
      {"CREATE FUNCTION f AS SQL 'x' #", "error: lexer error at 1:30: unexpected character: #"},
      {"CREATE FUNCTION f AS SQL 'x'", "CREATE FUNCTION f() RETURNS  AS x"},
  });
  // The whole text is still scanned after the parser gives up.
  EXPECT_EQ(Parse(Repeat("(", 1 << 20) + "#"), "error: lexer error at 1:1048577: unexpected character: #");
}

// Wraps an expression in one of the forms that nest, chosen by `form`.
std::string Wrap(const std::string& e, unsigned form) {
  switch (form % 14) {
    case 0: return "(" + e + ")";
    case 1: return "NOT " + e;
    case 2: return "-(" + e + ")";
    case 3: return "(" + e + ") + 1";
    case 4: return "2 * (" + e + ")";
    case 5: return "f(" + e + ", 1)";
    case 6: return "CAST(" + e + " AS INT64)";
    case 7: return "CASE WHEN " + e + " THEN 1 ELSE 0 END";
    case 8: return "x IN (SELECT " + e + " FROM t)";
    case 9: return "(" + e + ") IS NOT NULL";
    case 10: return "(" + e + ") BETWEEN 1 AND 2";
    case 11: return "a NOT LIKE (" + e + ")";
    case 12: return "x IN (" + e + ", 1)";
    default: return "a OR " + e;
  }
}

// Every statement that parses renders into text that parses back into the same tree, also
// at the deepest nesting the parser allows: a view's stored query text must always load.
TEST(ParserTest, DeepestAcceptedTreesReadBackFromTheirRendering) {
  // The fixed seed makes the six random shape sequences the same on every run.
  std::mt19937 random(7);
  for (int trial = 0; trial < 6; ++trial) {
    // 1100 wrappings are taken as already too deep: every shape adds at least one level, and the
    // limit is 1000.
    std::vector<unsigned> forms(1100);
    for (unsigned& form : forms) form = static_cast<unsigned>(random());
    auto build = [&](std::size_t count) {
      std::string e = "a";
      for (std::size_t i = 0; i < count; ++i) e = Wrap(e, forms[i]);
      return "SELECT " + e;
    };
    // The most wrappings that still parse.
    std::size_t low = 0, high = forms.size();
    // Binary search keeps build(low) parsing and build(high) failing; low starts at 0, where
    // "SELECT a" parses.
    while (low + 1 < high) {
      std::size_t mid = (low + high) / 2;
      (ParseSQL(build(mid)).has_value() ? low : high) = mid;
    }
    SCOPED_TRACE(testing::Message() << "trial " << trial << ", " << low << " wrappings");
    // One wrapping more must fail because of depth, not for any other reason.
    EXPECT_EQ(Parse(build(low + 1)), "error: expression nesting too deep");
    std::string rendering = Parse(build(low));
    // rfind at position 0 is a starts-with check; on failure the first 200 characters are shown,
    // since the text is long.
    ASSERT_EQ(rendering.rfind("SELECT ", 0), 0u) << rendering.substr(0, 200);
    // The rendering may add parentheses, and node costs include them, so the rendering of the
    // deepest tree must still parse back and render identically.
    EXPECT_EQ(Parse(rendering), rendering);
  }
}

// The deepest statements allowed, in the shapes that use the most stack per level, parse,
// render and are freed on a thread with a 6 MB stack (connection threads have 8 MB).
TEST(ParserTest, DeepestStatementsFitInSixMegabytesOfStack) {
  // Static so that the thread function, a lambda without captures, can reach the list.
  static std::vector<std::string> statements;
  statements = {
      "SELECT " + Repeat("(", 996) + "1" + Repeat(")", 996),
      "SELECT " + Repeat("x IN (SELECT ", 198) + "1" + Repeat(")", 198),
      "SELECT * FROM " + Repeat("(SELECT * FROM ", 198) + "t" + Repeat(")", 198),
      "SELECT " + Repeat("CASE WHEN a THEN ", 331) + "1" + Repeat(" END", 331),
      "SELECT " + Repeat("f(", 497) + "1" + Repeat(")", 497),
      "SELECT " + Repeat("COUNT(", 497) + "1" + Repeat(")", 497),
      "SELECT " + Repeat("CAST(", 497) + "1" + Repeat(" AS INT64)", 497),
      "SELECT " + Repeat("NOT ", 497) + "a",
      "SELECT " + Repeat("1 + ", 995) + "1",
      "SELECT " + Repeat("a = (", 995) + "1" + Repeat(")", 995),
      "SELECT " + Repeat("a BETWEEN (", 995) + "1" + Repeat(") AND 2", 995),
      "SELECT " + Repeat("-(", 995) + "1" + Repeat(")", 995),
  };
  // The thread gets 6 MiB (6 << 20 bytes) of stack, so any shape whose per-level stack use exceeds
  // the limit's budget overflows here.
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 6 << 20), 0);
  pthread_t thread;
  // A lambda with no captures converts to the plain function pointer that pthread_create takes.
  auto run = [](void*) -> void* {
    for (const std::string& sql : statements) {
      Result<NodePtr> node = ParseSQL(sql);
      EXPECT_TRUE(node.has_value()) << sql.substr(0, 40) << ": " << node.error().Message();
      if (node) {
        // Rendering recurses over the tree too. The node is destroyed at the end of each
        // iteration, so freeing the deep tree also runs on the small stack.
        EXPECT_FALSE((*node)->String().empty());
      }
    }
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, nullptr), 0);
  // Joined before the attributes are destroyed and before the test ends, so every statement has
  // been checked by then.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

// Any byte string: the front end returns a tree or an error and never crashes, hangs or
// reads out of bounds (the sanitizer build checks the last).
TEST(ParserTest, SurvivesHostileInput) {
  // The s suffix makes std::string literals that keep embedded NUL bytes, which a plain literal
  // would cut at the first NUL.
  std::vector<std::string> inputs = {
      "\0"s, "SELECT \0"s, "SELECT 'a\0b'"s, "\xff\xfe", "SELECT \xc3", "SELECT a\xe2\x82", "'", "\"", "`",
      "'\\", "SELECT '\\", "/*", "SELECT /* x", "--", "SELECT 1 --", "SELECT 1e", "SELECT 1.", "(", ")",
      "SELECT (", "SELECT a.", "SELECT t.*.*", "INSERT INTO t VALUES (", "CREATE TABLE t (", "CREATE FUNCTION",
      "CREATE FUNCTION f AS HTTP", "CASE", "SELECT CASE", "SELECT CAST(", "\xed\xa0\x80", "SELECT \xf4\x90\x80\x80",
  };
  const std::string_view pieces[] = {"SELECT ", "FROM ", "WHERE ", "(", ")", ",", "'", "\"", "`", "\\", "/*", "*/",
                                     "--", "\n", "1", "1.5e", "a", "NOT ", "IN ", "AND ", "CASE ", "END ", "-", "*",
                                     ".", "=", "<>", "!", "\xc3\xa9", "\xe2", "\0"};
  // A fixed seed keeps the 3000 random inputs the same on every run. Each is up to 39 pieces long,
  // and one piece in three is a random byte.
  std::mt19937 random(20240611);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    int length = static_cast<int>(random() % 40);
    for (int j = 0; j < length; ++j) {
      if (random() % 3 == 0) {
        text.push_back(static_cast<char>(random() % 256));
      } else {
        text.append(pieces[random() % std::size(pieces)]);
      }
    }
    inputs.push_back(std::move(text));
  }
  for (const std::string& input : inputs) {
    Result<NodePtr> node = ParseSQL(input);
    if (node) {
      // A successful parse must give a non-null node that can be rendered.
      ASSERT_NE(*node, nullptr);
      (void)(*node)->String();
    } else {
      // A failure must carry a non-empty message.
      EXPECT_FALSE(node.error().Message().empty());
    }
  }
}

// The lookup is an exact binary search over upper-case words, so lower-case "count" is not
// reserved. DATE is a keyword but not on the list.
TEST(ParserTest, ReservedWords) {
  EXPECT_TRUE(Parser::IsReservedWord("COUNT"));
  EXPECT_TRUE(Parser::IsReservedWord("REFERENCES"));
  EXPECT_FALSE(Parser::IsReservedWord("count"));
  EXPECT_FALSE(Parser::IsReservedWord("DATE"));
}

}  // namespace
}  // namespace brevault::sql
