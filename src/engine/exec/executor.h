#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "common/error.h"
#include "common/value.h"
#include "engine/exec/typed_value.h"
#include "engine/expr/evaluator.h"
#include "sql/ast/select.h"
#include "storage/schema.h"

namespace brevault::engine::exec {

// The state an Executor keeps between queries: the named tables FROM can read (WITH tables
// stay registered after their query, and later definitions of a name replace earlier ones)
// and variable bindings.
class ExecutionContext {
 public:
  std::shared_ptr<join::Context> ExprCtx = std::make_shared<join::Context>();
  std::unordered_map<std::string, std::shared_ptr<storage::SimpleTable>> CTETables;
  std::unordered_map<std::string, Value> Variables;

  // Registers `table` under `name` (shared, not copied), replacing any earlier one.
  void RegisterCTE(const std::string& name, std::shared_ptr<storage::SimpleTable> table);
  // The table registered under `name`, or null.
  std::shared_ptr<storage::SimpleTable> GetCTE(const std::string& name) const;
  // Binds `name` in Variables and, typed, in ExprCtx.
  void SetVariable(const std::string& name, Value value);
};

// Runs SELECTs over in-memory tables: those registered in its context. Runs through the same
// plans and operators as the engine's SELECT, plus three stages of its own around them:
// WITH definitions run first and are registered under their names ("execute CTE %s: %w"),
// FROM and JOIN subqueries run before the query ("execute subquery: %w"), and a UNION's
// query runs after it ("execute UNION right side: %w"; its rows follow, duplicates removed
// unless the union's type says ALL; "unsupported union statement type" when it is not a
// SELECT). A query needs a FROM ("FROM clause is required"); a name that no table is
// registered under fails with "table %s not found".
//
// Not thread-safe: one query at a time per executor and context.
class Executor {
 public:
  explicit Executor(std::shared_ptr<ExecutionContext> ctx, FunctionCaller* functions = nullptr)
      : ctx_(std::move(ctx)), functions_(functions) {}

  // The result as a new table: one column per result column (typed after its first
  // non-null value: "Int64", "Float64", "Bool", else "String"; nullable), named after the
  // FROM table's alias, else its name.
  [[nodiscard]] Result<std::shared_ptr<storage::SimpleTable>> ExecuteSelect(const sql::SelectStatement& stmt);

  const std::shared_ptr<ExecutionContext>& Context() const { return ctx_; }

 private:
  [[nodiscard]] Status executeCTE(const sql::WithClause& with);
  [[nodiscard]] Status executeUnion(storage::SimpleTable& left, const sql::UnionClause& union_clause);

  std::shared_ptr<ExecutionContext> ctx_;
  FunctionCaller* functions_;
};

}  // namespace brevault::engine::exec
