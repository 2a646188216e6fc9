#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "engine/plan/logical_plan.h"
#include "sql/ast/select.h"

namespace brevault::engine::plan {

// Turns a SELECT into a logical plan, clause by clause; each step that applies makes a node
// over the root made so far:
//   1. Scan of the FROM table (or SubqueryScan of a FROM query), then one Join per JOIN
//      (a comma is a CROSS JOIN; a parenthesised join is a subtree of joins);
//   2. Filter for WHERE;
//   3. Aggregate when there is a GROUP BY, an aggregate call (in the select list, HAVING or
//      ORDER BY) or a HAVING; then Filter for HAVING;
//   4. Window when the select list or ORDER BY holds window functions;
//   5. Sort for ORDER BY (a key that names a select item's alias, or is the number of an
//      item, stands for that item's expression);
//   6. Project for the select list (with DISTINCT);
//   7. Limit for LIMIT / OFFSET.
// So the root is the Limit node when there is a LIMIT clause, else the Project node. A
// compound query (UNION [ALL], INTERSECT, EXCEPT) plans each SELECT up to step 6 and
// combines them from left to right with Union nodes, then sorts and limits the whole. A
// WITH query is planned with each reference to a common table replaced by its query. No
// table is looked up: a plan can be built for a table that does not exist. Fails for a
// UNION whose statement is not a SELECT ("unsupported union statement type") and for an
// ORDER BY position that is no positive number.
[[nodiscard]] Result<PlanNodePtr> BuildLogicalPlan(const sql::SelectStatement& stmt);

// The result column names of `stmt`'s select list: the alias, else the expression's SQL
// text ("COUNT(*)", "(a + 1)", "t.a").
std::vector<std::string> ResultColumnNames(const sql::SelectStatement& stmt);

// EXPLAIN's rows: the root's type name alone, then every other node one per row, indented
// two blanks per level, as its Explain() line.
std::vector<std::string> ExplainRows(const PlanNode& root);

}  // namespace brevault::engine::plan
