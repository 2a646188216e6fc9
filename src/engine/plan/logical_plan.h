#pragma once

// Logical plans: what a SELECT computes, as a tree of nodes. The planner (planner.h) builds
// one clause by clause; the optimizer (optimizer.h) rewrites it; the executor
// (engine/exec/executor_factory.h) runs it. Each node keeps its expressions twice: as SQL
// text (what EXPLAIN shows and what result columns are named by) and as syntax trees, which
// the planner has already rewritten for execution (an aggregate call above its Aggregate
// node becomes a reference to the column that node computes).
//
//   SELECT name, COUNT(*) AS n FROM users WHERE age > 20 GROUP BY name ORDER BY n DESC LIMIT 3
//
//   Limit 3 offset 0
//     Project name, COUNT(*)
//       Sort COUNT(*) DESC
//         Aggregate keys [name] aggregates [COUNT(*) AS n]
//           Filter (age > 20)
//             Scan users
//
// and after optimization the filter sits in the scan, which reads only name and age.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/value.h"
#include "sql/ast/ast.h"

namespace brevault::engine::plan {

class PlanNode;
using PlanNodePtr = std::shared_ptr<PlanNode>;

// Any plan node.
class PlanNode {
 public:
  virtual ~PlanNode() = default;

  virtual std::vector<PlanNodePtr> Children() const = 0;
  // One line describing the node: its type and its own fields.
  virtual std::string Explain() const = 0;
  virtual std::int64_t ID() const = 0;
  // Output column texts (set by the project node only).
  virtual std::vector<std::string> Schema() const = 0;
  virtual void SetChildren(std::vector<PlanNodePtr> children) = 0;
  // The node's type name, nothing more.
  virtual std::string String() const = 0;
  virtual std::string Type() const = 0;
};

// The number the last plan node got; 0 before the first. Process-wide, never reset.
std::int64_t LastPlanID();

// What every node shares. Constructing one takes the next number from the process-wide
// counter (atomically: connections build plans in parallel).
class BasePlanNode : public PlanNode {
 public:
  std::vector<PlanNodePtr> Children() const override { return children_; }
  std::int64_t ID() const override { return id_; }
  std::vector<std::string> Schema() const override { return schema_; }
  void SetChildren(std::vector<PlanNodePtr> children) override { children_ = std::move(children); }
  std::string String() const override { return node_type_; }
  std::string Type() const override { return node_type_; }

  // Child `i`, or null when there is none (a node made without an input has one null
  // child).
  const PlanNodePtr& Child(std::size_t i = 0) const;

 protected:
  explicit BasePlanNode(std::string node_type);

  std::int64_t id_;
  std::string node_type_;
  std::vector<PlanNodePtr> children_;
  std::vector<std::string> schema_;
};

inline constexpr std::string_view kScanType = "Scan";
inline constexpr std::string_view kSubqueryScanType = "SubqueryScan";
inline constexpr std::string_view kJoinType = "Join";
inline constexpr std::string_view kFilterType = "Filter";
inline constexpr std::string_view kAggregateType = "Aggregate";
inline constexpr std::string_view kWindowType = "Window";
inline constexpr std::string_view kSortType = "Sort";
inline constexpr std::string_view kProjectType = "Project";
inline constexpr std::string_view kLimitType = "Limit";
inline constexpr std::string_view kUnionType = "Union";
inline constexpr std::string_view kIntersectType = "Intersect";
inline constexpr std::string_view kExceptType = "Except";

// Reads a stored table (or a named in-memory table). Rows come out as the table's columns
// qualified by the alias, else the table name.
class ScanPlan final : public BasePlanNode {
 public:
  ScanPlan(std::string table_name, std::vector<std::string> columns);
  std::string Explain() const override;

  std::string Qualifier() const { return Alias.empty() ? TableName : Alias; }

  std::string Database;  // empty unless the query wrote db.table
  std::string TableName;
  std::string Alias;
  // The columns passed up, in table order; meaningful only when ColumnsPruned (otherwise
  // every column is).
  std::vector<std::string> Columns;
  bool ColumnsPruned = false;
  // Equality conditions "column = constant" among the pushed predicates, for display.
  std::map<std::string, Value> Conditions;
  // Conjuncts of the WHERE evaluated by the scan itself; rows failing one are not passed up.
  std::vector<sql::NodePtr> Predicates;
  // The table's columns when the table was looked up before optimizing.
  std::optional<std::vector<std::string>> KnownColumns;
  // The key whose index the scan reads rows through, as "(a, b)"; empty for a full scan.
  std::string IndexLookup;
};

// A query in FROM: its rows, qualified by the alias.
class SubqueryScanPlan final : public BasePlanNode {
 public:
  SubqueryScanPlan(PlanNodePtr subquery, std::string alias);
  std::string Explain() const override;

  std::string Alias;
  std::vector<std::string> ColumnNames;  // when set, the names of the columns, in order
};

// Joins its two children. Kind is "INNER", "LEFT", "RIGHT", "FULL" or "CROSS".
class JoinPlan final : public BasePlanNode {
 public:
  JoinPlan(PlanNodePtr left, PlanNodePtr right, std::string kind, sql::NodePtr condition);
  std::string Explain() const override;

  std::string Kind;
  std::string ConditionText;
  sql::NodePtr Condition;  // null: every pair matches
  // Set on the top join of inner joins the optimizer has put in another order than the
  // query wrote them: the joined inputs in their new order and, for each, its place in the
  // written order, so that the rows come out with the columns as written.
  std::vector<const PlanNode*> Inputs;
  std::vector<std::size_t> WrittenPlaces;
  // The key, as "(a, b)", whose index the join may read its right input through, one
  // lookup per distinct key value of the left rows; empty for a hash or nested-loop join.
  std::string IndexLookup;

  void SetCondition(sql::NodePtr condition);
};

class FilterPlan final : public BasePlanNode {
 public:
  FilterPlan(PlanNodePtr child, sql::NodePtr condition);
  std::string Explain() const override;

  std::string Condition;  // SQL text
  sql::NodePtr Predicate;
};

// One aggregate of an Aggregate node: the call's name as written, the text of its first
// argument, and the alias of the select item that is exactly this call.
struct AggregateExpr {
  std::string Function;
  std::string Column;
  std::string Alias;
};

// Groups its input and computes aggregates. Output columns, in order: one hidden column per
// group key (HiddenColumnName("g", i)), one per aggregate (HiddenColumnName("a", i)), then
// the carried input columns, holding the values of each group's first row (so that a
// column that is not a key can still be shown, as with the keys themselves).
class AggregatePlan final : public BasePlanNode {
 public:
  AggregatePlan(PlanNodePtr child, std::vector<sql::NodePtr> group_by,
                std::vector<std::shared_ptr<const sql::FunctionCall>> calls,
                std::vector<AggregateExpr> aggregates);
  std::string Explain() const override;

  std::vector<std::string> GroupByKeys;  // SQL texts
  std::vector<AggregateExpr> Aggregates;
  std::vector<sql::NodePtr> GroupExprs;
  std::vector<std::shared_ptr<const sql::FunctionCall>> Calls;  // one per aggregate column
  // Which input columns are carried: all of them unless pruned.
  bool CarryPruned = false;
  // When pruned: the references made above the node, as (qualifier, name); an empty
  // qualifier matches any column of that name.
  std::vector<std::pair<std::string, std::string>> CarriedRefs;
};

// Computes window functions; appends one hidden column per function
// (HiddenColumnName("w", i)).
class WindowPlan final : public BasePlanNode {
 public:
  WindowPlan(PlanNodePtr child, std::vector<std::shared_ptr<const sql::WindowFunction>> functions);
  std::string Explain() const override;

  std::vector<std::shared_ptr<const sql::WindowFunction>> Functions;
};

struct SortItem {
  std::string Column;  // SQL text of the key
  std::string Order;   // "ASC", "DESC" or empty as parsed
};

class SortPlan final : public BasePlanNode {
 public:
  SortPlan(PlanNodePtr child, std::vector<SortItem> order_by);
  std::string Explain() const override;

  std::vector<SortItem> OrderBy;
  std::vector<sql::NodePtr> Keys;  // one per item, rewritten for execution
  std::vector<bool> Descending;
  // Per key, the input column it reads by position (ORDER BY 2 after UNION), else -1; may
  // be empty (no key reads by position).
  std::vector<int> KeyPositions;
};

// Computes the select list. `Expressions` (and the node's schema) are the SQL texts of the
// items' expressions; `Names` the result column names (alias, else that text).
class ProjectPlan final : public BasePlanNode {
 public:
  ProjectPlan(PlanNodePtr child, std::vector<std::string> expressions);
  std::string Explain() const override;

  std::vector<std::string> Expressions;
  std::vector<std::string> Names;
  std::vector<sql::NodePtr> Items;  // rewritten for execution; a StarExpr expands
  bool Distinct = false;
  // Without FROM there are no columns for a star to stand for: it is then the text "*".
  bool ExpandStars = true;
};

// Skips `Offset` rows, then passes at most `Limit` rows (every row when Limit < 0).
class LimitPlan final : public BasePlanNode {
 public:
  LimitPlan(PlanNodePtr child, std::int64_t limit, std::int64_t offset);
  std::string Explain() const override;

  std::int64_t Limit;
  std::int64_t Offset;
};

// A set operation between the rows of its two children. Kind "UNION ALL": the left rows,
// then the right rows; "UNION": each distinct row of either once; "INTERSECT": each
// distinct left row that is also a right row; "EXCEPT": each distinct left row that is no
// right row. Rows are equal as "=" sees them (null equals null). The columns are the left
// child's.
class UnionPlan final : public BasePlanNode {
 public:
  UnionPlan(PlanNodePtr left, PlanNodePtr right, std::string kind);
  std::string Explain() const override;

  std::string Kind;
};

// Constructors under the names the rest of the engine uses.
std::shared_ptr<ScanPlan> NewScanPlan(std::string table_name, std::vector<std::string> columns);
std::shared_ptr<FilterPlan> NewFilterPlan(PlanNodePtr child, sql::NodePtr condition);
std::shared_ptr<AggregatePlan> NewAggregatePlan(PlanNodePtr child, std::vector<sql::NodePtr> group_by,
                                                std::vector<std::shared_ptr<const sql::FunctionCall>> calls,
                                                std::vector<AggregateExpr> aggregates);
std::shared_ptr<SortPlan> NewSortPlan(PlanNodePtr child, std::vector<SortItem> order_by);
std::shared_ptr<ProjectPlan> NewProjectPlan(PlanNodePtr child, std::vector<std::string> expressions);
std::shared_ptr<LimitPlan> NewLimitPlan(PlanNodePtr child, std::int64_t limit, std::int64_t offset);

}  // namespace brevault::engine::plan
