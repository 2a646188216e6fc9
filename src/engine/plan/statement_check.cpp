/*
 * Validates a parsed SELECT, or one lone expression, before planning, walking each clause and
 * every nested subquery. CheckSelect gives each clause a place name. checkNode walks an expression
 * under that place, refusing aggregates and window functions wherever a place is set and handing
 * every other call to CheckFunctionCall. Subqueries restart through CheckSelect, so each one is
 * judged by its own clauses, and the first failure in clause order is returned.
 */
#include "engine/plan/statement_check.h"

#include <string>

#include "engine/plan/expr_tools.h"

namespace brevault::engine::plan {
namespace {

std::unexpected<Error> aggregateNotAllowed(std::string_view place) {
  return InvalidArgumentError("aggregate functions are not allowed in " + std::string(place));
}

// Walks `node` with its subqueries. `place` is where an aggregate may not stand (empty:
// anywhere it may).
Status checkNode(const sql::Node* node, FunctionCaller* functions, std::string_view place) {
  if (node == nullptr) return OkStatus();
  Status status = OkStatus();
  // The visitor's return value decides whether to descend into n; once status fails, every call
  // returns false and the walk ends.
  VisitExpr(node, [&](const sql::Node& n) {
    if (!status) return false;
    if (n.Type() == sql::NodeType::NodeInExpr) {
      const auto& in = static_cast<const sql::InExpr&>(n);
      if (const auto* select = dynamic_cast<const sql::SelectStatement*>(in.Select.get())) {
        status = CheckSelect(*select, functions);
      }
      return static_cast<bool>(status);
    }
    if (n.Type() == sql::NodeType::NodeSubquery) {
      const auto& subquery = static_cast<const sql::SubqueryExpr&>(n);
      if (subquery.Select != nullptr) status = CheckSelect(*subquery.Select, functions);
      // A subquery is checked as its own statement, so WHERE x > (SELECT MAX(y) FROM t) passes:
      // the WHERE place does not reach inside.
      return false;
    }
    if (n.Type() == sql::NodeType::NodeWindowFunction && !place.empty()) {
      status = InvalidArgumentError("window functions are not allowed in " + std::string(place));
      return false;
    }
    if (n.Type() != sql::NodeType::NodeFunctionCall) return true;
    const auto& call = static_cast<const sql::FunctionCall&>(n);
    if (IsAggregateCall(call)) {
      if (!place.empty()) {
        status = aggregateNotAllowed(place);
        return false;
      }
      // Inside an aggregate's arguments no other aggregate may stand.
      for (const sql::NodePtr& argument : call.Arguments) {
        // COUNT(SUM(x)) fails here, and so does a window function inside an aggregate's arguments.
        status = checkNode(argument.get(), functions, "aggregate arguments");
        if (!status) break;
      }
      return false;
    }
    // A plain call is checked and its arguments are then walked under the same place, so WHERE
    // ABS(SUM(x)) > 1 still fails.
    status = CheckFunctionCall(call, functions);
    return static_cast<bool>(status);
  });
  return status;
}

Status checkTable(const sql::TableRef* table, FunctionCaller* functions) {
  if (table == nullptr) return OkStatus();
  for (const sql::JoinClause& join : table->Joins) {
    BV_TRY(checkTable(join.Table.get(), functions));
    BV_TRY(checkNode(join.Condition.get(), functions, "JOIN conditions"));
  }
  if (table->Subquery == nullptr) return OkStatus();
  if (const auto* select = dynamic_cast<const sql::SelectStatement*>(table->Subquery.get())) {
    return CheckSelect(*select, functions);
  }
  return OkStatus();
}

}  // namespace

Status CheckSelect(const sql::SelectStatement& stmt, FunctionCaller* functions) {
  if (stmt.With) {
    for (const sql::CTEDef& cte : stmt.With->CTEs) {
      if (const auto* select = dynamic_cast<const sql::SelectStatement*>(cte.Statement.get())) {
        BV_TRY(CheckSelect(*select, functions));
      }
    }
  }
  BV_TRY(checkTable(stmt.From.get(), functions));
  for (const sql::JoinClause& join : stmt.Joins) {
    BV_TRY(checkTable(join.Table.get(), functions));
    BV_TRY(checkNode(join.Condition.get(), functions, "JOIN conditions"));
  }
  // The select list and ORDER BY allow both aggregates and window functions.
  for (const sql::SelectItem& item : stmt.SelectList) BV_TRY(checkNode(item.Expr.get(), functions, ""));
  BV_TRY(checkNode(stmt.Where.get(), functions, "WHERE"));
  for (const sql::NodePtr& key : stmt.GroupBy) BV_TRY(checkNode(key.get(), functions, "GROUP BY"));
  // HAVING allows aggregates, so it gets an empty place; window functions there are caught by the
  // separate walk below.
  BV_TRY(checkNode(stmt.Having.get(), functions, ""));
  bool window_in_having = false;
  VisitExpr(stmt.Having.get(), [&window_in_having](const sql::Node& n) {
    window_in_having = window_in_having || n.Type() == sql::NodeType::NodeWindowFunction;
    return !window_in_having;
  });
  if (window_in_having) return InvalidArgumentError("window functions are not allowed in HAVING");
  for (const sql::OrderByItem& item : stmt.OrderBy) BV_TRY(checkNode(item.Expr.get(), functions, ""));
  if (stmt.Limit) {
    // LIMIT and OFFSET allow neither aggregates nor window functions.
    BV_TRY(checkNode(stmt.Limit->Limit.get(), functions, "LIMIT"));
    BV_TRY(checkNode(stmt.Limit->Offset.get(), functions, "OFFSET"));
  }
  if (stmt.Union) {
    if (const auto* right = dynamic_cast<const sql::SelectStatement*>(stmt.Union->Statement.get())) {
      BV_TRY(CheckSelect(*right, functions));
    }
  }
  return OkStatus();
}

Status CheckExpression(const sql::Node* expr, FunctionCaller* functions, std::string_view place) {
  return checkNode(expr, functions, place);
}

}  // namespace brevault::engine::plan
