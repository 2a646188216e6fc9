// Mistakes in statements get errors, never a quiet answer; and the everyday pieces of SQL
// around them (built-in functions, db.table names, DESCRIBE and SHOW) answer as users of
// other SQL databases expect.

#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "engine/engine_test_fixture.h"

namespace brevault::engine {
namespace {

// Checks that mistaken statements get an exact "Error: ..." reply and that everyday SQL answers as
// expected. Each Case pairs a statement with the whole reply it must get. MistakesTest builds the
// same rows for every test before it starts. ExpectReplies runs cases on the fixture's session,
// which has said USE shop. Tests that need a session with no database make their own Session.
struct Case {
  // A string_view is enough because every case is built from string literals that outlive the
  // loop.
  std::string_view sql;
  std::string_view reply;  // the whole reply, or "Error: ..." byte for byte
};

// A disk database "shop" with two small tables, a memory table m for sessions without a
// database, and a session that has said USE shop.
class MistakesTest : public EngineTest {
 protected:
  // The steps run in order because USE shop must come before the tables are created in it, and
  // each INSERT needs its table.
  MistakesTest() {
    for (std::string_view sql : {
             "CREATE DATABASE shop",
             "USE shop",
             "CREATE TABLE customers (id INT NOT NULL, name STRING, city STRING)",
             "INSERT INTO customers VALUES (1, 'Ann', 'Oslo'), (2, 'Bo', NULL), (3, 'Cy', 'Oslo')",
             "CREATE TABLE orders (id INT, customer_id INT, amount DOUBLE)",
             "INSERT INTO orders VALUES (10, 1, 2.5), (11, 1, 4), (12, 3, 1)",
         }) {
      // Only the first byte is checked. The two INSERTs reply with their own counts, so one fixed
      // reply would not match both. A reply without rows starts with a newline, while an error
      // starts with "Error", so any failed step is still caught.
      EXPECT_EQ(Run(sql).substr(0, 1), "\n") << sql;
    }
    // A fresh session has no current database, so m lands in the memory store, where the default.m
    // and no-database checks find it later.
    Session none;
    EXPECT_EQ(Run(none, "CREATE TABLE m (x INT)"), kOk);
  }

  // EXPECT does not stop the loop, so every case runs even after one fails, and SCOPED_TRACE names
  // the failing statement. Cases share state, so a view or function made by one case is seen by
  // the cases after it.
  void ExpectReplies(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sql);
      EXPECT_EQ(Run(c.sql), c.reply);
    }
  }
};

// For example, Rows("id", "2\n") gives "id\n2\n\nAffected rows: 0\n". With no rows it gives
// "id\n\nAffected rows: 0\n".
std::string Rows(std::string_view header, std::string_view rows = "") {
  return std::string(header) + "\n" + std::string(rows) + "\nAffected rows: 0\n";
}

// Leftover tokens fail with the first such token and its line:column, counted from 1. The misspelt
// WHER and LIMT are taken as table aliases, so the error points at the token after them; in the
// first case, "id" starts at column 30. One trailing semicolon and a trailing -- comment are
// accepted. A second statement after the semicolon is not.
TEST_F(MistakesTest, AStatementMustBeWhole) {
  ExpectReplies({
      {"SELECT * FROM customers WHER id = 1",
       "Error: SQL parse error: unexpected token after statement: Token(Identifier, \"id\", 1:30)\n"},
      {"SELECT name FROM customers LIMT 2",
       "Error: SQL parse error: unexpected token after statement: Token(Number, \"2\", 1:33)\n"},
      {"SELECT 1; SELECT 2", "Error: SQL parse error: unexpected token after statement: Token(Keyword, \"SELECT\", 1:11)\n"},
      {"SELECT id FROM customers LIMIT 1 WHERE id = 2",
       "Error: SQL parse error: unexpected token after statement: Token(Keyword, \"WHERE\", 1:34)\n"},
      {"SELECT id FROM customers WHERE id NOT 2",
       "Error: SQL parse error: unexpected token after statement: Token(Keyword, \"NOT\", 1:35)\n"},
      {"SELECT 'unterminated FROM customers", "Error: SQL parse error: lexer error at 1:8: unterminated string\n"},
      {"SELECT 1 /* note", "Error: SQL parse error: lexer error at 1:10: unterminated comment\n"},
      {"SELECT id FROM customers WHERE id = 2;", Rows("id", "2\n")},
      {"SELECT id FROM customers WHERE id NOT IN (1, 3) -- the rest", Rows("id", "2\n")},
  });
}

// Names are resolved in every clause, in INSERT sources and in subqueries. A qualified name is
// reported as it was written. Positions count from 1, so with one column both 0 and 2 fail. In
// GROUP BY 1 ORDER BY 2, the groups are ordered by count: the null city has 1 and Oslo has 2.
TEST_F(MistakesTest, UnknownColumnsFail) {
  ExpectReplies({
      {"SELECT nme FROM customers", "Error: column not found: nme\n"},
      {"SELECT c.nme FROM customers c", "Error: column not found: c.nme\n"},
      {"SELECT name FROM customers WHERE nosuch = 1", "Error: column not found: nosuch\n"},
      {"SELECT name FROM customers c JOIN orders o ON c.id = o.cust", "Error: column not found: o.cust\n"},
      {"SELECT COUNT(*) FROM customers GROUP BY town", "Error: column not found: town\n"},
      {"SELECT city FROM customers GROUP BY city HAVING MAX(age) > 1", "Error: column not found: age\n"},
      {"SELECT name FROM customers ORDER BY nosuchcol", "Error: column not found: nosuchcol\n"},
      {"SELECT name FROM customers ORDER BY 2", "Error: ORDER BY position 2 is not in select list\n"},
      {"SELECT name FROM customers ORDER BY 0", "Error: ORDER BY position 0 is not in select list\n"},
      {"INSERT INTO orders SELECT id, nme, 1 FROM customers", "Error: column not found: nme\n"},
      {"INSERT INTO orders VALUES (1, amount, 2)", "Error: column not found: amount\n"},
      {"SELECT COUNT(*) FROM customers WHERE id IN (SELECT nosuch FROM orders)", "Error: column not found: nosuch\n"},
      // What stays allowed: select aliases and positions in ORDER BY, positions in GROUP BY.
      {"SELECT name AS n FROM customers ORDER BY n DESC", Rows("n", "Cy\nBo\nAnn\n")},
      {"SELECT id, name FROM customers ORDER BY 2 DESC LIMIT 1", Rows("id\tname", "3\tCy\n")},
      {"SELECT city, COUNT(*) FROM customers GROUP BY 1 ORDER BY 2", Rows("city\tCOUNT(*)", "<nil>\t1\nOslo\t2\n")},
      {"SELECT COUNT(*) FROM customers GROUP BY 2", "Error: GROUP BY position 2 is not in select list\n"},
  });
  // A view's query is checked when it runs.
  EXPECT_EQ(Run("CREATE VIEW v AS SELECT nme FROM customers"), kOk);
  // CREATE VIEW succeeded above, so the bad column only shows up when the view's query runs here.
  EXPECT_EQ(Run("SELECT * FROM v"), "Error: column not found: nme\n");
}

// The checks also apply under EXPLAIN. For glue, $1$2 with 1 and 2 becomes the text 12, which
// evaluates to the number 12. The lowercase call upper finds the user's function, while UPPER
// still reaches the built-in.
TEST_F(MistakesTest, FunctionsMustExistWithTheirArgumentCount) {
  ExpectReplies({
      {"SELECT nosuch(name) FROM customers", "Error: function not found: nosuch\n"},
      {"EXPLAIN SELECT nosuch(name) FROM customers", "Error: function not found: nosuch\n"},
      {"SELECT name FROM customers WHERE nosuch(id) = 1", "Error: function not found: nosuch\n"},
      {"SELECT upper(name, 1) FROM customers", "Error: function upper expects 1 arguments, got 2\n"},
      {"SELECT substr(name) FROM customers", "Error: function substr expects 2 to 3 arguments, got 1\n"},
      {"SELECT coalesce() FROM customers", "Error: function coalesce expects at least 1 arguments, got 0\n"},
      {"CREATE FUNCTION twice AS SQL '$1 * 2' RETURNS INT64 ARGUMENTS (x INT64)", kOk},
      {"SELECT twice(1, 2)", "Error: function twice expects 1 arguments, got 2\n"},
      {"SELECT twice(21) AS x", Rows("x", "42\n")},
      // The body is filled in as text and then evaluated whole.
      {"CREATE FUNCTION glue AS SQL '$1$2'", kOk},
      {"SELECT glue(1, 2) AS x", Rows("x", "12\n")},
      // A user's function of a built-in's name is the one called.
      {"CREATE FUNCTION upper AS SQL 'lower($1)'", kOk},
      {"SELECT upper('AbC') AS x, UPPER('AbC') AS y", Rows("x\ty", "abc\tABC\n")},
      // A registered function that runs and fails still gives null.
      {"CREATE FUNCTION broken AS SQL 'CAST($1 AS INT)'", kOk},
      {"SELECT broken('x') AS x", Rows("x", "<nil>\n")},
  });
}

// GROUP BY 1 fails because position 1 is COUNT(*), so a position is checked like the expression it
// points to. In the HAVING case, customer 1 sums 2.5 + 4 = 6.5 and customer 3 sums 1, so only
// customer 1 is kept. The subquery's MAX(id) is 3, which matches one order.
TEST_F(MistakesTest, AggregatesOnlyWhereSQLHasAPlaceForThem) {
  ExpectReplies({
      {"SELECT id FROM orders WHERE SUM(amount) > 1", "Error: aggregate functions are not allowed in WHERE\n"},
      {"SELECT c.id FROM customers c JOIN orders o ON COUNT(*) = 1",
       "Error: aggregate functions are not allowed in JOIN conditions\n"},
      {"SELECT COUNT(*) FROM orders GROUP BY MAX(id)", "Error: aggregate functions are not allowed in GROUP BY\n"},
      {"SELECT COUNT(*) FROM orders GROUP BY 1", "Error: aggregate functions are not allowed in GROUP BY\n"},
      {"SELECT SUM(COUNT(*)) FROM orders", "Error: aggregate functions are not allowed in aggregate arguments\n"},
      {"SELECT MAX(1 + MIN(id)) FROM orders", "Error: aggregate functions are not allowed in aggregate arguments\n"},
      {"INSERT INTO orders VALUES (COUNT(*), 1, 1)", "Error: aggregate functions are not allowed in VALUES\n"},
      {"SELECT customer_id FROM orders GROUP BY customer_id HAVING SUM(amount) > 2 ORDER BY COUNT(*)",
       Rows("customer_id", "1\n")},
      {"SELECT COUNT(*) FROM orders WHERE customer_id IN (SELECT MAX(id) FROM customers)", Rows("COUNT(*)", "1\n")},
  });
}

// The value that fails is shown in the error, so 1e300 appears as 1e+300. Spaces around a number
// are accepted, and 2.9 truncates to 2. In the last case, WHERE keeps only Bo's row, whose city is
// null, so the cast never sees 'Oslo'.
TEST_F(MistakesTest, CastsThatDoNotConvertFail) {
  ExpectReplies({
      {"SELECT CAST('abc' AS INT)", "Error: cannot cast 'abc' to INT\n"},
      {"SELECT CAST(1e300 AS INT)", "Error: cannot cast 1e+300 to INT\n"},
      {"SELECT CAST(name AS INT) FROM customers", "Error: cannot cast 'Ann' to INT\n"},
      {"SELECT id FROM customers WHERE CAST(city AS INT) = 1", "Error: cannot cast 'Oslo' to INT\n"},
      {"INSERT INTO orders VALUES (CAST('x' AS INT), 1, 1)", "Error: cannot cast 'x' to INT\n"},
      {"SELECT CAST(NULL AS INT) AS a, CAST(' 42 ' AS INT) AS b, CAST(2.9 AS INT) AS c", Rows("a\tb\tc", "<nil>\t42\t2\n")},
      {"SELECT CAST(city AS INT) FROM customers WHERE city IS NULL", Rows("CAST(city AS INT)", "<nil>\n")},
  });
  // A failed INSERT stores nothing.
  EXPECT_EQ(Run("SELECT COUNT(*) FROM orders"), Rows("COUNT(*)", "3\n"));
}

// Some cases pin behaviour that differs between engines. LENGTH and SUBSTR count characters, not
// bytes. SUBSTRING from 0 for 2 covers positions 0 and 1, so it gives only h. ROUND rounds halves
// away from zero, and MOD keeps the sign of the dividend. MOD by 0 and SQRT of a negative number
// give null, and CONCAT skips NULL.
TEST_F(MistakesTest, BuiltInFunctions) {
  struct Value {
    std::string_view expr;
    std::string_view text;
  };
  for (const Value& v : std::initializer_list<Value>{
           {"LOWER('AbC')", "abc"},
           {"upper('straße')", "STRAßE"},
           {"LENGTH('naïve')", "5"},
           {"length(12345)", "5"},
           {"SUBSTR('hello', 2, 3)", "ell"},
           {"SUBSTRING('hello', 0, 2)", "h"},
           {"substr('héllo', 2)", "éllo"},
           {"SUBSTR('hello', 9)", ""},
           {"TRIM('  a b  ')", "a b"},
           {"LTRIM('xxaxx', 'x')", "axx"},
           {"RTRIM('  a  ')", "  a"},
           {"REPLACE('a-b-c', '-', '+')", "a+b+c"},
           {"REPLACE('abc', '', 'x')", "abc"},
           {"CONCAT('a', NULL, 1, TRUE)", "a1true"},
           {"ABS(-3)", "3"},
           {"ABS(-2.5)", "2.5"},
           {"ROUND(2.5)", "3"},
           {"ROUND(-2.5)", "-3"},
           {"ROUND(3.14159, 2)", "3.14"},
           {"ROUND(1234, -2)", "1200"},
           {"FLOOR(-1.5)", "-2"},
           {"CEIL(1.2)", "2"},
           {"CEILING(7)", "7"},
           {"MOD(7, 3)", "1"},
           {"MOD(-7, 3)", "-1"},
           {"MOD(7.5, 2)", "1.5"},
           {"MOD(1, 0)", "<nil>"},
           {"POWER(2, 10)", "1024"},
           {"SQRT(16)", "4"},
           {"SQRT(-1)", "<nil>"},
           {"COALESCE(NULL, NULL, 'x', 'y')", "x"},
           {"NULLIF(1, 1)", "<nil>"},
           {"NULLIF(1, 2)", "1"},
           {"IFNULL(NULL, 5)", "5"},
           {"GREATEST(3, NULL, 7, 1)", "7"},
           {"LEAST('b', 'a', NULL)", "a"},
           {"GREATEST(NULL, NULL)", "<nil>"},
           {"TYPEOF(1)", "Int64"},
           {"typeof(1.5)", "Float64"},
           {"TYPEOF('x')", "String"},
           {"TYPEOF(NULL)", "Null"},
           {"TYPEOF(TRUE)", "Bool"},
           {"UPPER(NULL)", "<nil>"},
           {"SUBSTR('abc', NULL)", "<nil>"},
           {"ROUND(NULL)", "<nil>"},
       }) {
    SCOPED_TRACE(v.expr);
    // The expected row is the text plus a newline, so an empty text such as SUBSTR('hello', 9) is
    // still one row with an empty value.
    EXPECT_EQ(Run("SELECT " + std::string(v.expr) + " AS v"), Rows("v", std::string(v.text) + "\n"));
  }
  EXPECT_EQ(Run("SELECT UPPER(name) AS n, LENGTH(city) AS l FROM customers WHERE LOWER(name) = 'bo'"),
            Rows("n\tl", "BO\t<nil>\n"));
}

// The session none has no database. Run without a session uses the fixture's session inside shop.
// Each write made through one session is read back through the other.
TEST_F(MistakesTest, QualifiedTableNames) {
  Session none;
  auto ask = [&](std::string_view sql) { return Run(none, sql); };
  EXPECT_EQ(ask("SELECT name FROM shop.customers WHERE id = 2"), Rows("name", "Bo\n"));
  EXPECT_EQ(ask("SELECT c.name, o.amount FROM shop.customers c JOIN shop.orders o ON c.id = o.customer_id "
                "WHERE o.id = 12"),
            Rows("c.name\to.amount", "Cy\t1\n"));
  EXPECT_EQ(ask("INSERT INTO shop.orders VALUES (13, 2, 9)"), "\nAffected rows: 1\n");
  EXPECT_EQ(Run("SELECT amount FROM orders WHERE id = 13"), Rows("amount", "9\n"));
  EXPECT_EQ(ask("CREATE TABLE shop.extra (a INT)"), kOk);
  // shop.extra was created from the session without a database, yet it shows up here among shop's
  // tables.
  EXPECT_EQ(Run("SHOW TABLES"), Rows("Tables", "customers\nextra\norders\n"));
  EXPECT_EQ(ask("DROP TABLE shop.extra"), kOk);
  // A missing database and a missing table in an existing database give the same error, naming the
  // table as it was written.
  EXPECT_EQ(ask("SELECT * FROM nowhere.t"), "Error: table not found: nowhere.t\n");
  EXPECT_EQ(ask("SELECT * FROM shop.nosuch"), "Error: table not found: shop.nosuch\n");
  // "default" is the home of sessions without a database: its tables and its views.
  EXPECT_EQ(Run("INSERT INTO default.m VALUES (7)"), "\nAffected rows: 1\n");
  EXPECT_EQ(Run("SELECT x FROM DEFAULT.m"), Rows("x", "7\n"));
  // The view is made by a session without a database, so it lives in default and can be refreshed
  // and read as default.mv.
  EXPECT_EQ(ask("CREATE MATERIALIZED VIEW mv AS SELECT x FROM m"), kOk);
  EXPECT_EQ(ask("REFRESH MATERIALIZED VIEW default.mv"), kOk);
  EXPECT_EQ(Run("SELECT x FROM default.mv"), Rows("x", "7\n"));
  // A session without USE is told where the table is.
  EXPECT_EQ(ask("SELECT * FROM customers"),
            "Error: table not found: customers (no database selected; USE one or write db.table)\n");
  // The hint is given for customers, which exists in shop. It is not given for nosuch, which
  // exists nowhere.
  EXPECT_EQ(ask("SELECT * FROM nosuch"), "Error: table not found: nosuch\n");
}

// SHOW VIEWS and SHOW FUNCTIONS list names sorted, not in creation order. all_customers comes
// before big, and add_one before twice, although each was created second. Only customers.id is
// declared NOT NULL, so only it shows NO.
TEST_F(MistakesTest, SchemaInspection) {
  const std::string columns = "column\ttype\tnullable\tdefault\n";
  ExpectReplies({
      {"DESCRIBE customers",
       Rows("column\ttype\tnullable\tdefault\tkey",
            "id\tInt64\tNO\t<nil>\t<nil>\nname\tSTRING\tYES\t<nil>\t<nil>\ncity\tSTRING\tYES\t<nil>\t<nil>\n")},
      {"SHOW COLUMNS FROM shop.orders",
       Rows("column\ttype\tnullable\tdefault\tkey",
            "id\tInt64\tYES\t<nil>\t<nil>\ncustomer_id\tInt64\tYES\t<nil>\t<nil>\n"
            "amount\tFloat64\tYES\t<nil>\t<nil>\n")},
      {"DESCRIBE nosuch", "Error: table not found: nosuch\n"},
      {"CREATE VIEW big AS SELECT * FROM orders WHERE amount > 2", kOk},
      {"CREATE VIEW all_customers AS SELECT * FROM customers", kOk},
      {"SHOW VIEWS", Rows("Views", "all_customers\nbig\n")},
      {"CREATE FUNCTION twice AS SQL '$1 * 2'", kOk},
      {"CREATE FUNCTION add_one AS SQL '$1 + 1'", kOk},
      {"SHOW FUNCTIONS", Rows("Function\tKind", "add_one\tSQL\ntwice\tSQL\n")},
  });
}

// 1 - - 9 is read as 1 + 9 = 10. ALL keeps both Oslo rows, while DISTINCT leaves one.
TEST_F(MistakesTest, ExpressionsEveryEngineAccepts) {
  ExpectReplies({
      {"SELECT +5 AS a, - -9 AS b, - +3 AS c, 1 - - 9 AS d, -(-(2)) AS e", Rows("a\tb\tc\td\te", "5\t9\t-3\t10\t2\n")},
      {"SELECT +id AS i FROM customers WHERE +id > 2", Rows("i", "3\n")},
      {"SELECT ALL city FROM customers WHERE city IS NOT NULL", Rows("city", "Oslo\nOslo\n")},
      {"SELECT DISTINCT city FROM customers WHERE city IS NOT NULL", Rows("city", "Oslo\n")},
  });
}

}  // namespace
}  // namespace brevault::engine
