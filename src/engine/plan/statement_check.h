#pragma once

#include <string_view>

#include "common/error.h"
#include "engine/expr/evaluator.h"
#include "sql/ast/ast.h"

namespace brevault::engine::plan {

// Checks a SELECT, its subqueries included, before anything of it runs:
//   - every call names a function that exists with that many arguments
//     (CheckFunctionCall: "function not found: %s", "function %s expects %d arguments,
//     got %d");
//   - aggregates stand only where SQL has a place for them: "aggregate functions are not
//     allowed in WHERE" (likewise "JOIN conditions", "GROUP BY", and "aggregate arguments"
//     for one inside another's argument).
// Column names are checked where the query binds them to its tables (BoundExpr::Bind).
[[nodiscard]] Status CheckSelect(const sql::SelectStatement& stmt, FunctionCaller* functions);

// The same checks for one expression outside a query; `place` names where it stands for
// the message when no aggregate may stand there (e.g. "VALUES").
[[nodiscard]] Status CheckExpression(const sql::Node* expr, FunctionCaller* functions, std::string_view place);

}  // namespace brevault::engine::plan
