/*
 * Runs SQL text end to end through Query over a fixed set of in-memory tables and compares the
 * printed result: a header line of column names, then one line per row with cells joined by '|', a
 * null shown as <nil>, and a failure as "error: " followed by its message. SetUp rebuilds the
 * tables before each test, and Check runs a list of query and expected-text pairs, tracing each by
 * its SQL so a failing case names its query. The tests cover select lists with WHERE, aggregates,
 * ordering with LIMIT and DISTINCT, the join kinds and subqueries.
 */
#include <gtest/gtest.h>

#include "engine/exec/test_tables.h"

namespace brevault::engine::exec {
namespace {

using namespace testing;

class QueryPipelineTest : public ::testing::Test {
 protected:
  // The cases below rely on this data: nulls in t.age, u.score, f.x and d.k, the tie at age 35, u
  // row 13 whose t_id 9 matches no t row, and the empty table e.
  void SetUp() override {
    tables_.Add("t", {"id", "name", "age"},
                {{I(1), T("ann"), I(30)}, {I(2), T("bob"), I(35)}, {I(3), T("cy"), N()}, {I(4), T("dee"), I(35)}});
    tables_.Add("u", {"id", "t_id", "score"},
                {{I(10), I(1), F(1.5)}, {I(11), I(1), F(2.5)}, {I(12), I(2), N()}, {I(13), I(9), F(4)}});
    tables_.Add("e", {"a", "b"}, {});
    tables_.Add("f", {"x"}, {{F(1.0)}, {F(2.5)}, {N()}});
    // d holds 1 twice and one null, so the self-join on k counts 5: 2 x 2 pairs of ones plus the
    // null meeting itself.
    tables_.Add("d", {"k"}, {{I(1)}, {I(1)}, {N()}});
  }

  struct Case {
    std::string sql;
    std::string expected;
  };
  // EXPECT_EQ rather than an assertion, so every case in the list runs and reports, not just the
  // first failing one.
  void Check(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sql);
      EXPECT_EQ(Query(tables_, c.sql), c.expected);
    }
  }

  FakeTables tables_;
};

// A star repeats columns already listed and prints them unqualified, while a column written with
// its alias keeps the qualifier in the header; a query with no rows prints the header alone.
TEST_F(QueryPipelineTest, SelectListAndWhere) {
  Check({
      {"SELECT * FROM t WHERE id < 3", "id|name|age\n1|ann|30\n2|bob|35"},
      {"SELECT name, * FROM t WHERE id = 1", "name|id|name|age\nann|1|ann|30"},
      {"SELECT x.name, x.* FROM t AS x WHERE x.id = 2", "x.name|id|name|age\nbob|2|bob|35"},
      {"SELECT id + 1, age * 2 AS dbl FROM t WHERE age IS NULL", "(id + 1)|dbl\n4|<nil>"},
      {"SELECT name FROM t WHERE age >= 35 AND name <> 'bob'", "name\ndee"},
      {"SELECT name FROM t WHERE age = 30 OR id = 4", "name\nann\ndee"},
      // null = null holds in Brevault.
      {"SELECT name FROM t WHERE age = NULL", "name\ncy"},
      {"SELECT name FROM t WHERE name LIKE 'b%'", "name\nbob"},
      {"SELECT 1 + 2 AS three", "three\n3"},
      {"SELECT 'a' WHERE 1 = 0", "'a'"},
      {"SELECT id FROM t WHERE id IN (2, 4)", "id\n2\n4"},
      {"SELECT * FROM e", "a|b"},
      {"SELECT nope FROM t WHERE id = 1", "error: column not found: nope"},
      {"SELECT * FROM missing", "error: table not found: missing"},
  });
}

// Aggregates skip nulls: the ages 30, 35, 35 give SUM 100, AVG 100/3 and COUNT(DISTINCT age) 2.
// Over the empty table e, COUNT is 0 and the others are null, yet GROUP BY over e yields no row at
// all.
TEST_F(QueryPipelineTest, Aggregates) {
  Check({
      {"SELECT COUNT(*), COUNT(age), COUNT(DISTINCT age), SUM(age), AVG(age), MIN(age), MAX(age) FROM t",
       "COUNT(*)|COUNT(age)|COUNT(DISTINCT age)|SUM(age)|AVG(age)|MIN(age)|MAX(age)\n"
       "4|3|2|100|33.333333333333336|30|35"},
      {"SELECT COUNT(*), SUM(a), AVG(a), MIN(a) FROM e", "COUNT(*)|SUM(a)|AVG(a)|MIN(a)\n0|<nil>|<nil>|<nil>"},
      {"SELECT a, COUNT(*) FROM e GROUP BY a", "a|COUNT(*)"},
      {"SELECT AVG(age) FROM t WHERE id IN (1, 2, 3)", "AVG(age)\n32.5"},
      {"SELECT SUM(age) FROM t WHERE id = 3", "SUM(age)\n<nil>"},
      {"SELECT SUM(x), AVG(x) FROM f", "SUM(x)|AVG(x)\n3.5|1.75"},
      {"SELECT age, COUNT(*) AS n, MIN(name) FROM t GROUP BY age ORDER BY age",
       "age|n|MIN(name)\n<nil>|1|cy\n30|1|ann\n35|2|bob"},
      {"SELECT age, COUNT(*) FROM t GROUP BY age HAVING COUNT(*) > 1", "age|COUNT(*)\n35|2"},
      {"SELECT age + 1, COUNT(*) FROM t GROUP BY age + 1 ORDER BY 1", "(age + 1)|COUNT(*)\n<nil>|1\n31|1\n36|2"},
      {"SELECT age FROM t GROUP BY age ORDER BY COUNT(*) DESC, age LIMIT 1", "age\n35"},
      {"SELECT COUNT(*) + 1 AS n FROM t WHERE age > 100", "n\n1"},
      // 1 and 1.0 are one group, as "=" says.
      {"SELECT k, COUNT(*) FROM d GROUP BY k ORDER BY k", "k|COUNT(*)\n<nil>|1\n1|2"},
  });
}

// Ascending order puts nulls first and descending order puts them last. DISTINCT keeps one null as
// a value of its own. OFFSET 4 on four rows leaves the header only.
TEST_F(QueryPipelineTest, OrderLimitDistinct) {
  Check({
      {"SELECT name, age AS a FROM t ORDER BY a DESC, name", "name|a\nbob|35\ndee|35\nann|30\ncy|<nil>"},
      {"SELECT name FROM t ORDER BY age, id DESC", "name\ncy\nann\ndee\nbob"},
      {"SELECT name FROM t ORDER BY id * -1 LIMIT 2", "name\ndee\ncy"},
      {"SELECT id FROM t ORDER BY id LIMIT 2 OFFSET 1", "id\n2\n3"},
      {"SELECT id FROM t LIMIT 10 OFFSET 4", "id"},
      {"SELECT id FROM t LIMIT 0", "id"},
      {"SELECT name, id FROM t ORDER BY 2 DESC LIMIT 1", "name|id\ndee|4"},
      {"SELECT DISTINCT age FROM t ORDER BY age", "age\n<nil>\n30\n35"},
      {"SELECT DISTINCT age FROM t ORDER BY age DESC LIMIT 2", "age\n35\n30"},
      {"SELECT x FROM f ORDER BY x DESC", "x\n2.5\n1\n<nil>"},
  });
}

// Non-equi join trace: with scores 1.5, 2.5, null and 4, t.id 1 pairs with 10, 11 and 13, id 2
// with 11 and 13, id 3 with 13, and id 4 with none. An outer join's unmatched rows come out with
// nulls, and a null t.id sorts first.
TEST_F(QueryPipelineTest, Joins) {
  Check({
      {"SELECT t.name, u.id FROM t JOIN u ON t.id = u.t_id ORDER BY u.id", "t.name|u.id\nann|10\nann|11\nbob|12"},
      {"SELECT t.id, u.id FROM t LEFT JOIN u ON t.id = u.t_id ORDER BY t.id, u.id",
       "t.id|u.id\n1|10\n1|11\n2|12\n3|<nil>\n4|<nil>"},
      {"SELECT t.id, u.id FROM t RIGHT JOIN u ON t.id = u.t_id ORDER BY u.id", "t.id|u.id\n1|10\n1|11\n2|12\n<nil>|13"},
      {"SELECT t.id, u.id FROM t FULL OUTER JOIN u ON u.t_id = t.id ORDER BY t.id, u.id",
       "t.id|u.id\n<nil>|13\n1|10\n1|11\n2|12\n3|<nil>\n4|<nil>"},
      {"SELECT COUNT(*) FROM t CROSS JOIN u", "COUNT(*)\n16"},
      {"SELECT t.id, u.id FROM t JOIN u ON u.score > t.id ORDER BY t.id, u.id",
       "t.id|u.id\n1|10\n1|11\n1|13\n2|11\n2|13\n3|13"},
      {"SELECT t.id, u.id FROM t LEFT JOIN u ON u.score > t.id AND t.id > 2 ORDER BY t.id, u.id",
       "t.id|u.id\n1|<nil>\n2|<nil>\n3|13\n4|<nil>"},
      {"SELECT t.id, u.id FROM t RIGHT JOIN u ON u.score < t.id ORDER BY u.id, t.id",
       "t.id|u.id\n2|10\n3|10\n4|10\n3|11\n4|11\n<nil>|12\n<nil>|13"},
      {"SELECT t.name, u.id FROM t JOIN u ON t.id = u.t_id AND u.score > 2", "t.name|u.id\nann|11"},
      {"SELECT u.id FROM t JOIN u ON t.id = u.t_id WHERE t.name = 'ann' AND u.score > 2", "u.id\n11"},
      // An integer joins a float of the same value.
      {"SELECT t.id, f.x FROM t JOIN f ON t.id = f.x", "t.id|f.x\n1|1"},
      {"SELECT t.id, e.a FROM t LEFT JOIN e ON t.id = e.a WHERE t.id = 1", "t.id|e.a\n1|<nil>"},
      {"SELECT COUNT(*) FROM e JOIN t ON e.a = t.id", "COUNT(*)\n0"},
      // Duplicate keys pair up; null keys meet, since null = null in Brevault.
      {"SELECT COUNT(*) FROM d AS a JOIN d AS b ON a.k = b.k", "COUNT(*)\n5"},
      {"SELECT a.k, b.k FROM d a JOIN d b ON a.k = b.k AND a.k IS NOT NULL LIMIT 1", "a.k|b.k\n1|1"},
      {"SELECT t.*, u.score FROM t JOIN u ON t.id = u.t_id WHERE u.id = 10", "id|name|age|u.score\n1|ann|30|1.5"},
      {"SELECT id FROM t JOIN u ON t.id = u.t_id", "error: ambiguous column name: id"},
      {"SELECT name, COUNT(u.id) FROM t LEFT JOIN u ON t.id = u.t_id GROUP BY name ORDER BY name",
       "name|COUNT(u.id)\nann|2\nbob|1\ncy|0\ndee|0"},
  });
}

// With score IS NOT NULL, the subquery yields t_ids 1, 1 and 9, so only ann drops out: bob's only
// match, row 12, has a null score. Counting DISTINCT ages gives 3 because the null counts as a
// value.
TEST_F(QueryPipelineTest, Subqueries) {
  Check({
      {"SELECT s.n FROM (SELECT name AS n, age FROM t WHERE age > 30) AS s ORDER BY s.n", "s.n\nbob\ndee"},
      {"SELECT COUNT(*) FROM (SELECT DISTINCT age FROM t) AS s", "COUNT(*)\n3"},
      {"SELECT name FROM t WHERE id IN (SELECT t_id FROM u) ORDER BY name", "name\nann\nbob"},
      {"SELECT name FROM t WHERE id NOT IN (SELECT t_id FROM u WHERE score IS NOT NULL) ORDER BY id",
       "name\nbob\ncy\ndee"},
      {"SELECT name FROM t WHERE id IN (SELECT t_id, id FROM u)", "error: IN subquery must return one column, not 2"},
      {"SELECT s.id, u.id FROM (SELECT id FROM t WHERE id < 3) AS s JOIN u ON s.id = u.t_id ORDER BY u.id",
       "s.id|u.id\n1|10\n1|11\n2|12"},
  });
}

}  // namespace
}  // namespace brevault::engine::exec
