#pragma once

#include <span>
#include <string>
#include <string_view>

#include "catalog/udf/sql_function.h"
#include "catalog/udf_manager.h"
#include "common/error.h"
#include "common/value.h"
#include "engine/expr/evaluator.h"
#include "sql/ast/node.h"

namespace brevault::engine {

// Joins the expression evaluator and the user-defined functions both ways: as the
// evaluator's FunctionCaller it calls the function manager's functions, so any expression
// (select list, WHERE, INSERT values) may call one; as the function manager's SqlEvaluator
// it evaluates the bodies of SQL functions with the engine's evaluator, in which calls reach
// this object again.
//
// Calls look in the database "default" only, whatever database is current: a function made
// as sales.f is kept, but no query reaches it.
//
// Thread-safe: holds no state besides the manager, which guards itself.
class UserFunctions final : public FunctionCaller, public catalog::SqlEvaluator {
 public:
  // Attach() must name the manager before the first call.
  UserFunctions() = default;
  UserFunctions(const UserFunctions&) = delete;
  UserFunctions& operator=(const UserFunctions&) = delete;

  // `functions` must outlive this object.
  void Attach(const catalog::UDFManager& functions) { functions_ = &functions; }

  std::optional<RegisteredFunction> FindFunction(std::string_view name) override;

  // The function manager's value for `name`(arguments), or its error (the evaluator then
  // uses null): "UDF default.f not found", or the error of the call.
  [[nodiscard]] Result<Value> CallFunction(std::string_view name, std::span<const Value> arguments) override;

  // Evaluation errors inside an SQL function's body: the function fails, and its call gives
  // null like any failed call. Nothing to keep.
  void ReportError(Error /*error*/) override {}

  // `expression` evaluated with each unqualified names[i] standing for values[i]. Fails with
  // the first evaluation error (a CAST that does not convert); otherwise what cannot be
  // computed is null, as everywhere in the evaluator.
  [[nodiscard]] Result<Value> Evaluate(const sql::Node& expression, std::span<const std::string> names,
                                       std::span<const Value> values) override;

 private:
  const catalog::UDFManager* functions_ = nullptr;
};

}  // namespace brevault::engine
