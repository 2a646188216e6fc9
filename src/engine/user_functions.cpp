/*
 * Connects the engine's evaluator with the catalog's UDFManager. FindFunction and CallFunction
 * look functions up and run them in the default database, and Evaluate runs an expression with
 * positional argument names through the evaluator. Function calls inside that evaluation come back
 * to this object.
 */
#include "engine/user_functions.h"

#include "catalog/catalog_services.h"

namespace brevault::engine {

Result<Value> UserFunctions::CallFunction(std::string_view name, std::span<const Value> arguments) {
  // Before Attach there is no manager; this gives an error instead of dereferencing null.
  if (functions_ == nullptr) return InternalError("user-defined functions are not set up");
  BV_ASSIGN_OR_RETURN(catalog::UDFResult result,
                      functions_->ExecuteUDF(std::string(catalog::kDefaultDatabase), std::string(name),
                                             arguments));
  return std::move(result.value);
}

std::optional<RegisteredFunction> UserFunctions::FindFunction(std::string_view name) {
  if (functions_ == nullptr) return std::nullopt;
  std::shared_ptr<catalog::UDF> udf = functions_->FindUDF(catalog::kDefaultDatabase, name);
  if (udf == nullptr) return std::nullopt;
  // Arguments never change once a function is registered.
  RegisteredFunction found{!udf->Arguments.empty(), udf->Arguments.size(), std::nullopt};
  // A function the manager refuses is still reported as found, with the refusal message attached
  // for the caller to report.
  if (Status allowed = functions_->CheckAllowed(udf->Type); !allowed) found.refusal = allowed.error().Message();
  return found;
}

Result<Value> UserFunctions::Evaluate(const sql::Node& expression, std::span<const std::string> names,
                                      std::span<const Value> values) {
  PositionalRow arguments(names, values);
  StatementFunctions functions(this);
  EvalContext context{&arguments, &functions};
  Value value = EvaluateExpr(&expression, context);
  // The evaluator records errors in StatementFunctions instead of returning them; the first one
  // turns the computed value into a failure.
  BV_TRY(functions.FirstError());
  return value;
}

}  // namespace brevault::engine
