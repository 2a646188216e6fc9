// SELECT and EXPLAIN through the engine, over memory tables and disk tables.

#include <gtest/gtest.h>

#include "engine/engine_test_fixture.h"

namespace brevault::engine {
namespace {

class EngineSelectTest : public EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      ASSERT_EQ(Run("CREATE DATABASE shop"), kOk);
      ASSERT_EQ(Run("USE shop"), kOk);
    }
    ASSERT_EQ(Run("CREATE TABLE users (id INT, name TEXT, age INT)"), kOk);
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
  void Check(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sql);
      EXPECT_EQ(Run(c.sql), c.reply);
    }
  }
};

TEST_P(EngineSelectTest, Clauses) {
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
  EXPECT_EQ(Run("INSERT INTO stats SELECT age, COUNT(*) FROM users WHERE age IS NOT NULL GROUP BY age"),
            "\nAffected rows: 2\n");
  EXPECT_EQ(Run("SELECT * FROM stats ORDER BY n DESC"), "age\tn\n35\t2\n30\t1\n\nAffected rows: 0\n");
  Check({
      {"EXPLAIN SELECT name FROM users WHERE age > 20 ORDER BY name",
       "plan\nProject\n  Sort name\n    Scan users columns [name] filter [(age > 20)]\n\nAffected rows: 0\n"},
      {"EXPLAIN SELECT a FROM nowhere LIMIT 5", "plan\nLimit\n  Project a\n    Scan nowhere columns *\n\nAffected rows: 0\n"},
  });
}

INSTANTIATE_TEST_SUITE_P(MemoryAndDisk, EngineSelectTest, ::testing::Bool());

}  // namespace
}  // namespace brevault::engine
