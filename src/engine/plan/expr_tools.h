#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/ast/ast.h"

namespace brevault::engine::plan {

// Helpers over expression trees shared by the planner, the optimizer and the executor.
// Trees are never changed in place (a view keeps its parsed query): rewriting copies the
// nodes on the path to every replaced subtree and shares the rest.

// Calls `visit` for `node` and, while it returns true, for its subexpressions. Does not
// enter the query of an IN (SELECT ...) or a subquery expression: those have their own
// scope.
void VisitExpr(const sql::Node* node, const std::function<bool(const sql::Node&)>& visit);

// Copy of `node` in which every subtree for which `replace` returns a node is replaced by
// it (the replacement is not visited again). Returns `node` itself when nothing changed.
using ReplaceFn = std::function<sql::NodePtr(const sql::NodePtr&)>;
sql::NodePtr RewriteExpr(const sql::NodePtr& node, const ReplaceFn& replace);

// Whether `call` is one of the aggregates COUNT, SUM, AVG, MIN, MAX (any letter case).
bool IsAggregateCall(const sql::FunctionCall& call);
// Whether `node` contains an aggregate call (outside subqueries; inside the arguments and
// keys of window functions too).
bool ContainsAggregate(const sql::Node* node);

// The operands of a chain of ANDs: "a AND (b AND c)" gives a, b, c; anything else gives
// itself. An absent node gives nothing.
std::vector<sql::NodePtr> SplitConjuncts(const sql::NodePtr& node);
// The AND of `conjuncts` (null for none).
sql::NodePtr JoinConjuncts(const std::vector<sql::NodePtr>& conjuncts);

// The column references in `node`, in tree order.
std::vector<const sql::ColumnRef*> ColumnRefsOf(const sql::Node* node);

// Whether the value of `node` depends on no row and calls nothing: literals combined by
// operators, CASE, CAST, LIKE, IN (list), BETWEEN, IS NULL.
bool IsConstantExpr(const sql::Node* node);

// A literal node standing for `value` (its DataType follows the value's kind).
sql::NodePtr LiteralFor(const Value& value);

// Column names that no SQL text can spell: the planner names the values it computes for
// later nodes (aggregates, group keys, window results) with them.
inline constexpr char kHiddenColumnMark = '\x01';
std::string HiddenColumnName(std::string_view kind, std::size_t index);
inline bool IsHiddenColumnName(std::string_view name) {
  return !name.empty() && name.front() == kHiddenColumnMark;
}

}  // namespace brevault::engine::plan
