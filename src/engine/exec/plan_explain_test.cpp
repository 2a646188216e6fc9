/*
 * Tests logical planning and EXPLAIN output. The cases check the plan root kind for different
 * clause mixes, the order of the node chain, and that plan ids rise across plans. They also check
 * the optimizer's rule order and the EXPLAIN text after predicate pushdown, column pruning and
 * constant folding over fake tables.
 */
#include <gtest/gtest.h>

#include "engine/exec/test_tables.h"
#include "engine/plan/optimizer.h"
#include "engine/plan/planner.h"

namespace brevault::engine::exec {
namespace {

using namespace testing;

// A failed parse is only a non-fatal expectation; the cast gives null for a statement that is not
// a SELECT.
std::shared_ptr<sql::SelectStatement> Parse(const std::string& text) {
  Result<sql::NodePtr> parsed = sql::ParseSQL(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return std::dynamic_pointer_cast<sql::SelectStatement>(*parsed);
}

// An error becomes the text "error: " plus its message, so a case could expect a failure as a
// plain string.
std::string Explain(TableResolver* tables, const std::string& text) {
  Result<std::vector<std::string>> rows = ExplainSelect(*Parse(text), tables);
  if (!rows) return "error: " + rows.error().Message();
  std::string out;
  // A newline goes only between rows, so the joined text has no trailing newline.
  for (const std::string& row : *rows) out += (out.empty() ? "" : "\n") + row;
  return out;
}

// The root is Limit exactly when the query has LIMIT, and otherwise Project, even with ORDER BY,
// GROUP BY, DISTINCT, a join or no FROM.
TEST(PlanTest, RootIsLimitOrProject) {
  struct Case {
    std::string sql;
    std::string root;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"SELECT * FROM t", "Project"},
           {"SELECT a FROM t LIMIT 5", "Limit"},
           {"SELECT name FROM users WHERE age > 20 ORDER BY name", "Project"},
           {"SELECT a, COUNT(*) FROM t GROUP BY a HAVING COUNT(*) > 1 ORDER BY a LIMIT 2 OFFSET 1", "Limit"},
           {"SELECT DISTINCT a FROM t JOIN u ON t.id = u.id", "Project"},
           {"SELECT 1", "Project"},
       }) {
    SCOPED_TRACE(c.sql);
    Result<plan::PlanNodePtr> root = plan::BuildLogicalPlan(*Parse(c.sql));
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ((*root)->String(), c.root);
    // The node's String() and the first EXPLAIN row must agree.
    EXPECT_EQ(plan::ExplainRows(**root).front(), c.root);
  }
}

TEST(PlanTest, ChainFollowsTheClausesAndIdsKeepRising) {
  Result<plan::PlanNodePtr> first = plan::BuildLogicalPlan(*Parse("SELECT a FROM t WHERE a > 1 ORDER BY a LIMIT 3"));
  ASSERT_TRUE(first.has_value());
  // Read right after building, so it is the id of the last node made, which the next line expects
  // to be the root.
  std::int64_t last_of_first = plan::LastPlanID();
  EXPECT_EQ((*first)->ID(), last_of_first);
  // Scan, Filter, Sort, Project, Limit: each the only child of the next.
  std::vector<std::string> types;
  // Follows each node's first child down to a leaf, collecting the chain from root to scan.
  for (plan::PlanNodePtr node = *first; node != nullptr;) {
    types.push_back(node->Type());
    auto children = node->Children();
    node = children.empty() ? nullptr : children.front();
  }
  EXPECT_EQ(types, (std::vector<std::string>{"Limit", "Project", "Sort", "Filter", "Scan"}));
  auto* limit = dynamic_cast<plan::LimitPlan*>(first->get());
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->Limit, 3);
  // The Project under the Limit outputs only the selected column.
  EXPECT_EQ((*first)->Children().front()->Schema(), std::vector<std::string>{"a"});

  Result<plan::PlanNodePtr> second = plan::BuildLogicalPlan(*Parse("SELECT b FROM u"));
  ASSERT_TRUE(second.has_value());
  // Ids are not reset between plans: a node of the second plan gets an id above every id of the
  // first.
  EXPECT_GT((*second)->Children().front()->ID(), last_of_first);
}

TEST(PlanTest, OptimizerListsItsRulesInOrder) {
  plan::Optimizer optimizer;
  std::vector<std::string> names;
  for (const auto& rule : optimizer.Rules()) names.push_back(rule->Name());
  // Pins both the set of rule names and their order.
  EXPECT_EQ(names, (std::vector<std::string>{"JoinReorder", "PredicatePushdown", "ProjectionPushdown",
                                             "ColumnPruning", "ConstantFolding"}));
}

TEST(PlanTest, ExplainShowsPushedPredicatesAndPrunedColumns) {
  FakeTables tables;
  // The tables have schemas but no rows; EXPLAIN needs only the column lists to prune and qualify.
  tables.Add("t", {"id", "name", "age"}, {});
  tables.Add("u", {"id", "t_id", "score"}, {});
  struct Case {
    std::string sql;
    std::string rows;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"SELECT name FROM t WHERE age > 30", "Project\n  Scan t columns [name] filter [(age > 30)]"},
           {"SELECT COUNT(*) FROM t WHERE id = 1 + 1",
            "Project\n  Aggregate keys [] aggregates [COUNT(*)]\n    Scan t columns [] filter [(id = 2)]"},
           {"SELECT * FROM t LIMIT 2", "Limit\n  Project *\n    Scan t columns [id, name, age]"},
           {"SELECT t.name FROM t JOIN u ON t.id = u.t_id WHERE u.score > 2 AND t.age > 1 AND t.id < u.id",
            "Project\n  Filter (t.id < u.id)\n    Join INNER ON (t.id = u.t_id)\n"
            "      Scan t columns [id, name] filter [(t.age > 1)]\n"
            "      Scan u columns [id, t_id] filter [(u.score > 2)]"},
           // A left join keeps a condition on its right side above the join.
           {"SELECT t.id FROM t LEFT JOIN u ON t.id = u.t_id WHERE u.score IS NULL",
            "Project\n  Filter u.score IS NULL\n    Join LEFT ON (t.id = u.t_id)\n"
            "      Scan t columns [id]\n      Scan u columns [t_id, score]"},
           // WHERE equalities between the tables of a comma join become hash-join keys; the
           // join order follows them, the columns stay as written.
           {"SELECT * FROM t, u, t AS w WHERE w.id = u.id AND u.t_id = t.id AND t.age = 3",
            "Project\n  Join INNER ON (w.id = u.id)\n    Join INNER ON (u.t_id = t.id)\n"
            "      Scan t columns [id, name, age] filter [(t.age = 3)]\n      Scan u columns [id, t_id, score]\n"
            "    Scan t AS w columns [id, name, age]"},
           {"SELECT * FROM t, u, t AS w WHERE w.id = t.id",
            "Project\n  Join CROSS\n    Join INNER ON (w.id = t.id)\n      Scan t columns [id, name, age]\n"
            "      Scan t AS w columns [id, name, age]\n    Scan u columns [id, t_id, score]"},
           {"SELECT id FROM t UNION ALL SELECT id FROM u INTERSECT SELECT 1 ORDER BY 1 LIMIT 1",
            "Limit\n  Sort 1\n    Intersect\n      Union ALL\n        Project id\n          Scan t columns [id]\n"
            "        Project id\n          Scan u columns [id]\n      Project 1"},
           {"WITH c AS (SELECT id FROM t) SELECT SUM(id) OVER (ORDER BY id) FROM c",
            "Project\n  Window SUM(id) OVER (ORDER BY id)\n    SubqueryScan AS c\n"
            "      Project id\n        Scan t columns [id]"},
           // No table is looked up when it does not exist: the plan still answers.
           {"SELECT a FROM nowhere WHERE b = 1 ORDER BY a",
            "Project\n  Sort a\n    Scan nowhere columns * filter [(b = 1)]"},
       }) {
    SCOPED_TRACE(c.sql);
    // Expected text indents each child two spaces deeper than its parent. The cases show COUNT(*)
    // reading no columns and 1 + 1 folded to 2. They also show conditions pushed into the scans
    // where allowed, a missing table listing its columns as *, and the comma join reordered to
    // follow the WHERE equalities.
    EXPECT_EQ(Explain(&tables, c.sql), c.rows);
  }
}

}  // namespace
}  // namespace brevault::engine::exec
