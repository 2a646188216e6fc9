#include "engine/user_functions.h"

#include "catalog/catalog_services.h"

namespace brevault::engine {

Result<Value> UserFunctions::CallFunction(std::string_view name, std::span<const Value> arguments) {
  if (functions_ == nullptr) return InternalError("user-defined functions are not set up");
  BV_ASSIGN_OR_RETURN(catalog::UDFResult result,
                      functions_->ExecuteUDF(std::string(catalog::kDefaultDatabase), std::string(name),
                                             arguments));
  return std::move(result.value);
}

Result<Value> UserFunctions::Evaluate(const sql::Node& expression, std::span<const std::string> names,
                                      std::span<const Value> values) {
  PositionalRow arguments(names, values);
  EvalContext context{&arguments, this};
  return EvaluateExpr(&expression, context);
}

}  // namespace brevault::engine
