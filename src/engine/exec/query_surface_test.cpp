// Comma joins, set operations, WITH, subqueries in expressions and window functions, through
// the one query pipeline, over small tables that hold nulls, ties and an empty table.

#include <gtest/gtest.h>

#include "engine/exec/test_tables.h"

namespace brevault::engine::exec {
namespace {

using namespace testing;

class QuerySurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tables_.Add("r", {"k"}, {{I(1)}, {I(2)}});
    tables_.Add("t", {"id", "grp", "v"},
                {{I(1), T("a"), I(10)}, {I(2), T("a"), I(20)}, {I(3), T("b"), I(20)}, {I(4), T("b"), N()},
                 {I(5), T("c"), I(5)}});
    tables_.Add("u", {"t_id", "w"}, {{I(1), T("x")}, {I(1), T("y")}, {I(3), T("z")}, {N(), T("n")}});
    tables_.Add("e", {"id"}, {});
  }

  struct Case {
    std::string sql;
    std::string expected;
  };
  void Check(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sql);
      EXPECT_EQ(Query(tables_, c.sql), c.expected);
    }
  }

  FakeTables tables_;
};

TEST_F(QuerySurfaceTest, CommaAndParenthesizedJoins) {
  Check({
      {"SELECT 16 FROM r, r x", "16\n16\n16\n16\n16"},
      {"SELECT id, w FROM t, u WHERE id = t_id ORDER BY id, w", "id|w\n1|x\n1|y\n3|z"},
      {"SELECT id, w FROM t, u WHERE id = 1 AND t_id = 3", "id|w\n1|z"},
      {"SELECT r.k, x.k FROM r, r AS x WHERE r.k < x.k", "r.k|x.k\n1|2"},
      {"SELECT COUNT(*) FROM t, e", "COUNT(*)\n0"},
      // Written order is kept in the columns even when the join runs in another order.
      {"SELECT * FROM r, t, u WHERE u.t_id = t.id AND t.id = 3", "k|id|grp|v|t_id|w\n1|3|b|20|3|z\n2|3|b|20|3|z"},
      {"SELECT k, id FROM (r CROSS JOIN t) JOIN u ON u.t_id = t.id WHERE k = 2 ORDER BY id", "k|id\n2|1\n2|1\n2|3"},
      {"SELECT COUNT(*) FROM r, (t LEFT JOIN u ON t.id = u.t_id)", "COUNT(*)\n12"},
      {"SELECT id FROM t, u WHERE nope = 1", "error: column not found: nope"},
  });
}

// 64 tables of ten rows, written in a scrambled order and linked by a chain of WHERE
// equalities: the joins follow the chain by hash, where the cross product would never end.
TEST_F(QuerySurfaceTest, CommaJoinChainFollowsTheEqualities) {
  constexpr int kTables = 64;
  std::string from, where;
  for (int i = 0; i < kTables; ++i) {
    std::vector<Row> rows;
    for (int r = 0; r < 10; ++r) rows.push_back({I(r), I((r + 1) % 10)});
    tables_.Add("c" + std::to_string(i), {"x", "y"}, std::move(rows));
    int written = (i * 37) % kTables;  // every table once, out of order
    from += (i > 0 ? ", c" : "c") + std::to_string(written);
    if (i + 1 < kTables) {
      where += (i > 0 ? " AND c" : "c") + std::to_string(i) + ".y = c" + std::to_string(i + 1) + ".x";
    }
  }
  Check({
      {"SELECT COUNT(*), MIN(c63.x) FROM " + from + " WHERE " + where + " AND c0.x = 3", "COUNT(*)|MIN(c63.x)\n1|6"},
  });
}

TEST_F(QuerySurfaceTest, SetOperations) {
  Check({
      {"SELECT k FROM r UNION ALL SELECT k FROM r ORDER BY 1", "k\n1\n1\n2\n2"},
      {"SELECT v FROM t UNION SELECT k * 10 FROM r ORDER BY v", "v\n<nil>\n5\n10\n20"},
      {"SELECT v FROM t INTERSECT SELECT k * 10 FROM r", "v\n10\n20"},
      {"SELECT v FROM t EXCEPT SELECT k * 10 FROM r ORDER BY 1 DESC", "v\n5\n<nil>"},
      // Left to right: (r UNION ALL r) EXCEPT (k = 1).
      {"SELECT k FROM r UNION ALL SELECT k FROM r EXCEPT SELECT 1", "k\n2"},
      {"SELECT id FROM e UNION SELECT id FROM e", "id"},
      {"SELECT k AS a FROM r UNION ALL SELECT id FROM t ORDER BY a DESC LIMIT 2 OFFSET 1", "a\n4\n3"},
      {"SELECT k, k FROM r UNION SELECT id FROM t", "error: each UNION query must have the same number of columns"},
      {"SELECT k FROM r UNION SELECT id FROM t ORDER BY 2", "error: ORDER BY position 2 is not in select list"},
  });
}

TEST_F(QuerySurfaceTest, CommonTableExpressions) {
  Check({
      {"WITH big AS (SELECT id, v FROM t WHERE v >= 20) SELECT id FROM big ORDER BY id", "id\n2\n3"},
      {"WITH a(x) AS (SELECT k FROM r), b AS (SELECT x * 2 AS y FROM a) SELECT y FROM b ORDER BY y", "y\n2\n4"},
      // The name hides the stored table r, inside subqueries too.
      {"WITH r AS (SELECT 7 AS k) SELECT k FROM r", "k\n7"},
      {"WITH r AS (SELECT 1 AS k) SELECT id FROM t WHERE id IN (SELECT k FROM r)", "id\n1"},
      {"WITH c AS (SELECT id FROM e) SELECT COUNT(*) FROM c", "COUNT(*)\n0"},
      {"WITH c(a, b) AS (SELECT k FROM r) SELECT a FROM c", "error: table c has 1 columns but 2 column names"},
      {"WITH c AS (SELECT nope FROM r) SELECT * FROM c", "error: column not found: nope"},
  });
  // Each table read twice by the next: the expansion doubles at every step and is refused.
  std::string with = "WITH c0 AS (SELECT 1 AS k)";
  for (int i = 1; i <= 14; ++i) {
    with += ", c" + std::to_string(i) + " AS (SELECT x.k AS k FROM c" + std::to_string(i - 1) + " x, c" +
            std::to_string(i - 1) + " y)";
  }
  Check({
      {with + " SELECT k FROM c3", "k\n1"},
      {with + " SELECT k FROM c14", "error: WITH query refers to its tables more than 10000 times once expanded"},
  });
}

TEST_F(QuerySurfaceTest, SubqueryExpressions) {
  Check({
      {"SELECT id, (SELECT MAX(v) FROM t) AS m FROM r, t WHERE id = k", "id|m\n1|20\n2|20"},
      {"SELECT (SELECT id FROM e) AS none", "none\n<nil>"},
      {"SELECT (SELECT id FROM t)", "error: scalar subquery returned more than one row"},
      // Correlated: the count of u rows for each t row.
      {"SELECT id, (SELECT COUNT(*) FROM u WHERE u.t_id = t.id) AS n FROM t WHERE id < 4", "id|n\n1|2\n2|0\n3|1"},
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE t_id = id)", "id\n1\n3"},
      {"SELECT id FROM t WHERE NOT EXISTS (SELECT * FROM u WHERE t_id = id) ORDER BY id", "id\n2\n4\n5"},
      // Brevault's "=": a null meets a null, so IN is never null and NOT IN keeps the row.
      {"SELECT w FROM u WHERE t_id IN (SELECT v FROM t WHERE v IS NULL)", "w\nn"},
      {"SELECT id FROM t WHERE id NOT IN (SELECT t_id FROM u) ORDER BY id", "id\n2\n4\n5"},
      {"SELECT id FROM t WHERE v IN (SELECT v FROM t AS x WHERE x.grp <> t.grp)", "id\n2\n3"},
      {"SELECT id FROM t WHERE id IN (SELECT t_id, w FROM u)", "error: IN subquery must return one column, not 2"},
  });
}

TEST_F(QuerySurfaceTest, WindowFunctions) {
  Check({
      {"SELECT id, ROW_NUMBER() OVER (ORDER BY v DESC, id) AS n, RANK() OVER (ORDER BY v DESC) AS r, "
       "DENSE_RANK() OVER (ORDER BY v DESC) AS d FROM t ORDER BY id",
       "id|n|r|d\n1|3|3|2\n2|1|1|1\n3|2|1|1\n4|5|5|4\n5|4|4|3"},
      // Default frame with ORDER BY: up to the current row's last peer; without: the partition.
      {"SELECT id, SUM(v) OVER (ORDER BY v) AS s, COUNT(*) OVER (PARTITION BY grp) AS c FROM t ORDER BY id",
       "id|s|c\n1|15|2\n2|55|2\n3|55|2\n4|<nil>|2\n5|5|1"},
      {"SELECT id, SUM(v) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) AS s, "
       "AVG(v) OVER (ORDER BY id ROWS BETWEEN CURRENT ROW AND 1 FOLLOWING) AS a FROM t",
       "id|s|a\n1|10|15\n2|30|20\n3|40|20\n4|20|5\n5|5|5"},
      {"SELECT id, LAG(v) OVER (PARTITION BY grp ORDER BY id) AS p, LEAD(v, 1, -1) OVER (PARTITION BY grp ORDER BY id) "
       "AS n FROM t ORDER BY id",
       "id|p|n\n1|<nil>|20\n2|10|-1\n3|<nil>|<nil>\n4|20|-1\n5|<nil>|-1"},
      {"SELECT id, FIRST_VALUE(v) OVER (ORDER BY id) AS f, LAST_VALUE(v) OVER (ORDER BY id) AS l, "
       "MIN(v) OVER (ORDER BY id ROWS BETWEEN 1 FOLLOWING AND UNBOUNDED FOLLOWING) AS m FROM t WHERE id < 4",
       "id|f|l|m\n1|10|10|20\n2|10|20|20\n3|10|20|<nil>"},
      {"SELECT id, NTILE(2) OVER (ORDER BY id) AS t FROM t", "id|t\n1|1\n2|1\n3|1\n4|2\n5|2"},
      {"SELECT grp, SUM(v), RANK() OVER (ORDER BY SUM(v) DESC) FROM t GROUP BY grp ORDER BY grp",
       "grp|SUM(v)|RANK() OVER (ORDER BY SUM(v) DESC)\na|30|1\nb|20|2\nc|5|3"},
      {"SELECT ROW_NUMBER() OVER () FROM e", "ROW_NUMBER() OVER ()"},
      {"SELECT id FROM t WHERE ROW_NUMBER() OVER () > 1", "error: window functions are not allowed in WHERE"},
      {"SELECT FROB() OVER () FROM t", "error: unknown window function: FROB"},
      {"SELECT NTILE(0) OVER () FROM t", "error: NTILE takes a constant positive integer"},
  });
}

// A join that is no equi-join pairs rows without converting them: lists and objects survive.
TEST_F(QuerySurfaceTest, ListAndObjectCellsSurviveJoins) {
  Value list = Value::List({I(1), T("a")});
  Value object = Value::Object({{"k", I(2)}});
  tables_.Add("h", {"l", "o"}, {{list, object}});
  Check({
      {"SELECT l, o, k FROM h CROSS JOIN r WHERE k = 1", "l|o|k\n[1 a]|map[k:2]|1"},
      {"SELECT l, k FROM r, h WHERE k > 1", "l|k\n[1 a]|2"},
      {"SELECT l FROM h UNION ALL SELECT l FROM h", "l\n[1 a]\n[1 a]"},
      {"SELECT o, ROW_NUMBER() OVER (ORDER BY k) FROM r JOIN h ON k < 3 ORDER BY k DESC LIMIT 1",
       "o|ROW_NUMBER() OVER (ORDER BY k)\nmap[k:2]|2"},
  });
}

}  // namespace
}  // namespace brevault::engine::exec
