/*
 * Evaluates SQL expression trees against one row. EvaluateExpr switches on the node kind and hands
 * each kind to a helper; conditions go through EvaluateWhere, which applies IsTrue to the value.
 * Evaluation never fails: casts, subqueries and bad calls yield null or false and send any error
 * to the context's FunctionCaller through ReportError. Function calls try aggregates, then the
 * caller's registered functions, then the built-ins, and CheckFunctionCall follows the same order
 * to word argument errors. StatementFunctions wraps a registered caller, caches its name lookups
 * under a mutex and keeps the first reported error for FirstError.
 */
#include "engine/expr/evaluator.h"

#include "common/ascii.h"

#include <charconv>
#include <limits>
#include <vector>

#include "engine/expr/arithmetic.h"
#include "engine/expr/builtin_functions.h"
#include "engine/expr/cast.h"
#include "engine/expr/compare.h"
#include "engine/expr/like.h"
#include "sql/ast/select.h"

namespace brevault::engine {
namespace {

Value evalBinary(const sql::BinaryExpr& expr, const EvalContext& context) {
  const std::string& op = expr.Operator;
  // AND and OR look at the right side only when the left does not decide; the result is the
  // same either way since evaluation has no side effects worth keeping (a failing
  // user-defined function is null).
  if (op == "AND") {
    // The C++ && skips the right side when the left is false. Each side counts by its truth, so
    // AND of two non-boolean values still gives a boolean.
    return Value::Bool(EvaluateWhere(expr.Left.get(), context) &&
                       EvaluateWhere(expr.Right.get(), context));
  }
  if (op == "OR") {
    return Value::Bool(EvaluateWhere(expr.Left.get(), context) ||
                       EvaluateWhere(expr.Right.get(), context));
  }
  Value left = EvaluateExpr(expr.Left.get(), context);
  Value right = EvaluateExpr(expr.Right.get(), context);
  // Comparison operators give a boolean. Any other operator goes to ComputeBinary, which gives
  // null for an operator it does not know.
  if (IsComparisonOperator(op)) return Value::Bool(CompareValues(left, right, op));
  return ComputeBinary(left, right, op);
}

Value evalUnary(const sql::UnaryExpr& expr, const EvalContext& context) {
  // NOT negates the truth of the operand, so a null operand, which counts as false, gives true.
  if (expr.Operator == "NOT") return Value::Bool(!EvaluateWhere(expr.Operand.get(), context));
  Value operand = EvaluateExpr(expr.Operand.get(), context);
  if (expr.Operator == "-") return NegateValue(operand);
  if (expr.Operator == "~") return BitwiseNot(operand);
  // Any other unary operator leaves the operand unchanged.
  return operand;
}

bool evalLike(const sql::LikeExpr& expr, const EvalContext& context) {
  Value text = EvaluateExpr(expr.Expr.get(), context);
  Value pattern = EvaluateExpr(expr.Pattern.get(), context);
  // A null on either side counts as no match; EvaluateExpr then applies Negate to this result.
  if (text.IsNull() || pattern.IsNull()) return false;
  // Two texts match directly; any other kind is matched by its text form.
  if (text.IsText() && pattern.IsText()) return MatchLike(text.AsText(), pattern.AsText());
  return MatchLike(text.ToText(), pattern.ToText());
}

// The rows of a subquery for the current row; null (after reporting why) when it fails.
std::shared_ptr<const SubqueryRows> runSubquery(const sql::SelectStatement& select, const EvalContext& context,
                                                std::size_t max_rows) {
  // With no caller there is nothing to run the subquery or to report to, so the result is null
  // without an error.
  if (context.functions == nullptr) return nullptr;
  Result<std::shared_ptr<const SubqueryRows>> rows = context.functions->RunSubquery(select, context.row, max_rows);
  if (!rows) {
    // StatementFunctions::ReportError keeps only the first error reported during a statement.
    context.functions->ReportError(std::move(rows.error()));
    return nullptr;
  }
  return *std::move(rows);
}

Value evalSubquery(const sql::SubqueryExpr& expr, const EvalContext& context) {
  if (expr.Select == nullptr) return Value::Null();
  // EXISTS needs only one row to decide. A scalar subquery asks for two, so that a second row
  // shows it returned more than one.
  std::shared_ptr<const SubqueryRows> result = runSubquery(*expr.Select, context, expr.Exists ? 1 : 2);
  if (result == nullptr) return Value::Null();
  if (expr.Exists) return Value::Bool(!result->rows.empty());
  // context.functions is non-null here, since runSubquery returns rows only when it is set.
  if (result->columns != 1) {
    context.functions->ReportError(Error(ErrorCode::ErrorCodeInvalidArgument, "scalar subquery must return one column"));
    return Value::Null();
  }
  if (result->rows.size() > 1) {
    context.functions->ReportError(
        Error(ErrorCode::ErrorCodeInvalidArgument, "scalar subquery returned more than one row"));
    return Value::Null();
  }
  // No rows gives null, and so does an empty first row.
  return result->rows.empty() || result->rows.front().empty() ? Value::Null() : result->rows.front().front();
}

bool evalIn(const sql::InExpr& expr, const EvalContext& context) {
  // The subquery runs on each evaluation, with the current row passed as its outer row.
  if (const auto* select = dynamic_cast<const sql::SelectStatement*>(expr.Select.get())) {
    std::shared_ptr<const SubqueryRows> result = runSubquery(*select, context, 0);
    if (result == nullptr) return false;
    if (result->columns != 1) {
      context.functions->ReportError(Error(ErrorCode::ErrorCodeInvalidArgument,
                                           "IN subquery must return one column, not " +
                                               std::to_string(result->columns)));
      return false;
    }
    // The needle is evaluated after the subquery. ValuesEqual lets a null needle match a null in
    // the first column.
    Value needle = EvaluateExpr(expr.Expr.get(), context);
    for (const std::vector<Value>& row : result->rows) {
      if (!row.empty() && ValuesEqual(needle, row.front())) return true;
    }
    return false;
  }
  // A Select node that is not a SelectStatement matches nothing.
  if (expr.Select != nullptr) return false;
  Value needle = EvaluateExpr(expr.Expr.get(), context);
  for (const sql::NodePtr& item : expr.Values) {
    // Items are evaluated in order, and the search stops at the first match.
    if (ValuesEqual(needle, EvaluateExpr(item.get(), context))) return true;
  }
  return false;
}

bool evalBetween(const sql::BetweenExpr& expr, const EvalContext& context) {
  Value value = EvaluateExpr(expr.Expr.get(), context);
  // This is low <= value and value <= high. A null anywhere, or a low above the high, gives false.
  return CompareValues(EvaluateExpr(expr.Low.get(), context), value, "<=") &&
         CompareValues(value, EvaluateExpr(expr.High.get(), context), "<=");
}

Value evalCase(const sql::CaseExpr& expr, const EvalContext& context) {
  if (expr.Operand != nullptr) {
    Value operand = EvaluateExpr(expr.Operand.get(), context);
    for (const sql::WhenClause& when : expr.Whens) {
      // A simple CASE compares with ValuesEqual, so a null operand matches a WHEN value that is
      // null.
      if (ValuesEqual(operand, EvaluateExpr(when.Condition.get(), context))) {
        return EvaluateExpr(when.Result.get(), context);
      }
    }
  } else {
    for (const sql::WhenClause& when : expr.Whens) {
      if (EvaluateWhere(when.Condition.get(), context)) {
        return EvaluateExpr(when.Result.get(), context);
      }
    }
  }
  // With no match and no ELSE, the result is null, since EvaluateExpr of a null node is null.
  return EvaluateExpr(expr.Else.get(), context);
}

}  // namespace

// The table qualifier is ignored and names compare exactly. The first match wins, and entries
// beyond the shorter of the two vectors are never searched.
const Value* PositionalRow::Find(std::string_view /*table*/, std::string_view name) const {
  std::size_t n = std::min(names_.size(), values_.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (names_[i] == name) return &values_[i];
  }
  return nullptr;
}

namespace {

// The number a number or float literal spells; none when the text is no number, and the
// literal is then its text.
std::optional<Value> literalNumber(std::string_view text, bool is_float) {
  // What the lexer makes a number token of is read whole by from_chars, as by ParseNumber,
  // which first checks for blanks and signs and reads a float from a copy of the text.
  const char* end = text.data() + text.size();
  if (is_float) {
    double d = 0;
    // from_chars must consume the whole token; otherwise ParseNumber gets a second try.
    if (auto [stop, ec] = std::from_chars(text.data(), end, d); ec == std::errc() && stop == end) return Value::Float(d);
  } else {
    std::int64_t i = 0;
    if (auto [stop, ec] = std::from_chars(text.data(), end, i); ec == std::errc() && stop == end) return Value::Int(i);
  }
  std::optional<Value> number = ParseNumber(text);
  // A float literal that ParseNumber reads as an integer becomes a float, so the kind follows the
  // token kind, not its spelling.
  if (number && is_float && number->IsInt()) return Value::Float(static_cast<double>(number->AsInt()));
  return number;
}

}  // namespace

Value LiteralValue(const sql::Literal& literal) {
  // Only number and float literals stored as text are converted; every other literal is returned
  // as stored.
  if (literal.Value.IsText() &&
      (literal.DataType == sql::kLiteralNumber || literal.DataType == sql::kLiteralFloat)) {
    if (std::optional<Value> number = literalNumber(literal.Value.AsText(), literal.DataType == sql::kLiteralFloat)) {
      return *std::move(number);
    }
  }
  return literal.Value;
}

Value LiteralValue(sql::LiteralKind kind, std::string_view text) {
  switch (kind) {
    using enum sql::LiteralKind;
    case LiteralKindNull: return Value::Null();
    case LiteralKindFalse: return Value::Bool(false);
    case LiteralKindTrue: return Value::Bool(true);
    case LiteralKindString: break;
    case LiteralKindNumber:
    case LiteralKindFloat:
      if (std::optional<Value> number = literalNumber(text, kind == LiteralKindFloat)) return *std::move(number);
      break;
  }
  // Strings, and number tokens that neither parser accepts, are returned as their text.
  return Value::Text(std::string(text));
}

// Nodes are told apart by Type(): every expression class reports a kind of its own, and one
// switch is cheaper per row than a chain of dynamic_casts.
Value EvaluateExpr(const sql::Node* node, const EvalContext& context) {
  if (node == nullptr) return Value::Null();
  switch (node->Type()) {
    using enum sql::NodeType;
    case NodeColumnRef: {
      // With no row, or no column of that name in it, a column reference is null.
      if (context.row == nullptr) return Value::Null();
      const auto& ref = static_cast<const sql::ColumnRef&>(*node);
      const Value* value = context.row->Find(ref.Table, ref.Name);
      return value != nullptr ? *value : Value::Null();
    }
    case NodeLiteral:
      return LiteralValue(static_cast<const sql::Literal&>(*node));
    case NodeBinaryExpr:
      return evalBinary(static_cast<const sql::BinaryExpr&>(*node), context);
    case NodeUnaryExpr:
      return evalUnary(static_cast<const sql::UnaryExpr&>(*node), context);
    case NodeFunctionCall:
      return EvaluateFunction(static_cast<const sql::FunctionCall&>(*node), context);
    case NodeStarExpr:
      // A bare * evaluates to the text "*".
      return Value::Text("*");
    case NodeIsNullExpr: {
      const auto& expr = static_cast<const sql::IsNullExpr&>(*node);
      bool is_null = EvaluateExpr(expr.Expr.get(), context).IsNull();
      // Negate turns IS NULL into IS NOT NULL; the same pattern serves LIKE, IN and BETWEEN below.
      return Value::Bool(is_null != expr.Negate);
    }
    case NodeLikeExpr: {
      const auto& expr = static_cast<const sql::LikeExpr&>(*node);
      return Value::Bool(evalLike(expr, context) != expr.Negate);
    }
    case NodeInExpr: {
      const auto& expr = static_cast<const sql::InExpr&>(*node);
      return Value::Bool(evalIn(expr, context) != expr.Negate);
    }
    case NodeBetweenExpr: {
      const auto& expr = static_cast<const sql::BetweenExpr&>(*node);
      return Value::Bool(evalBetween(expr, context) != expr.Negate);
    }
    case NodeCaseExpr:
      return evalCase(static_cast<const sql::CaseExpr&>(*node), context);
    case NodeSubquery:
      return evalSubquery(static_cast<const sql::SubqueryExpr&>(*node), context);
    case NodeCastExpr: {
      const auto& expr = static_cast<const sql::CastExpr&>(*node);
      // A failed cast yields null, and its error goes to the caller when there is one.
      Result<Value> cast = CastValue(EvaluateExpr(expr.Expr.get(), context), expr.CastType);
      if (cast) return *std::move(cast);
      if (context.functions != nullptr) context.functions->ReportError(std::move(cast.error()));
      return Value::Null();
    }
    // Node kinds without a case here evaluate to null.
    default:
      return Value::Null();
  }
}

bool EvaluateWhere(const sql::Node* node, const EvalContext& context) {
  // A missing condition counts as false.
  if (node == nullptr) return false;
  return IsTrue(EvaluateExpr(node, context));
}

std::optional<AggregateFunction> FindAggregateFunction(std::string_view name) {
  // A linear search that ignores ASCII letter case, over the five aggregate names.
  static constexpr std::pair<std::string_view, AggregateFunction> kAggregates[] = {
      {"COUNT", AggregateFunction::AggregateFunctionCount}, {"SUM", AggregateFunction::AggregateFunctionSum},
      {"AVG", AggregateFunction::AggregateFunctionAvg},     {"MIN", AggregateFunction::AggregateFunctionMin},
      {"MAX", AggregateFunction::AggregateFunctionMax},
  };
  for (const auto& [aggregate_name, aggregate] : kAggregates) {
    if (EqualsIgnoringAsciiCase(name, aggregate_name)) return aggregate;
  }
  return std::nullopt;
}

Value EvaluateFunction(const sql::FunctionCall& call, const EvalContext& context) {
  const std::string& name = call.Name;
  if (std::optional<AggregateFunction> aggregate = FindAggregateFunction(name)) {
    using enum AggregateFunction;
    // Against a single row, COUNT is 1 and the other aggregates are their argument's value.
    // Without an argument, SUM is 0, AVG is 0.0, and MIN or MAX is null.
    if (*aggregate == AggregateFunctionCount) return Value::Int(1);
    if (!call.Arguments.empty()) return EvaluateExpr(call.Arguments.front().get(), context);
    if (*aggregate == AggregateFunctionSum) return Value::Int(0);
    if (*aggregate == AggregateFunctionAvg) return Value::Float(0.0);
    return Value::Null();
  }
  std::vector<Value> arguments;
  arguments.reserve(call.Arguments.size());
  for (const sql::NodePtr& argument : call.Arguments) {
    // Arguments are evaluated left to right, before the function is looked up.
    arguments.push_back(EvaluateExpr(argument.get(), context));
  }
  // Registered functions first, so a user's function of a built-in's name keeps working.
  if (context.functions != nullptr && context.functions->FindFunction(name)) {
    // A failing registered function gives null, and its error is not reported.
    Result<Value> result = context.functions->CallFunction(name, arguments);
    return result ? *std::move(result) : Value::Null();
  }
  const BuiltinFunction* builtin = FindBuiltinFunction(name);
  // An unknown name or a wrong argument count gives null here. CheckFunctionCall words these same
  // cases as errors.
  if (builtin == nullptr || arguments.size() < builtin->min_arguments || arguments.size() > builtin->max_arguments) {
    return Value::Null();
  }
  return builtin->call(arguments);
}

Status CheckFunctionCall(const sql::FunctionCall& call, FunctionCaller* functions) {
  const std::string& name = call.Name;
  const std::size_t got = call.Arguments.size();
  // The message uses the name as written, for example "function round expects 1 to 2 arguments,
  // got 3".
  auto expects = [&](std::string counted) {
    return InvalidArgumentError("function " + name + " expects " + counted + " arguments, got " + std::to_string(got));
  };
  if (functions != nullptr) {
    if (std::optional<RegisteredFunction> registered = functions->FindFunction(name)) {
      // A registered function may carry a refusal, whose text becomes the error message.
      if (registered->refusal) return InvalidArgumentError(*registered->refusal);
      // Only a registered function that declares its arguments needs exactly argument_count of
      // them; otherwise any count passes.
      if (registered->declares_arguments && registered->argument_count != got) {
        return expects(std::to_string(registered->argument_count));
      }
      return OkStatus();
    }
  }
  const BuiltinFunction* builtin = FindBuiltinFunction(name);
  if (builtin == nullptr) return NotFoundError("function not found: " + name);
  if (got >= builtin->min_arguments && got <= builtin->max_arguments) return OkStatus();
  // The wording follows the bounds: "1" for a fixed count, "at least 1" for variadic functions, "1
  // to 2" for a range.
  if (builtin->min_arguments == builtin->max_arguments) return expects(std::to_string(builtin->min_arguments));
  if (builtin->max_arguments == std::numeric_limits<std::size_t>::max()) {
    return expects("at least " + std::to_string(builtin->min_arguments));
  }
  return expects(std::to_string(builtin->min_arguments) + " to " + std::to_string(builtin->max_arguments));
}

Result<std::shared_ptr<const SubqueryRows>> FunctionCaller::RunSubquery(const sql::SelectStatement& /*select*/,
                                                                        const RowAccessor* /*outer*/,
                                                                        std::size_t /*max_rows*/) {
  // The base caller runs no subqueries, so evalSubquery and evalIn report this error and give null
  // or false.
  return InvalidArgumentError("subqueries are not supported here");
}

Result<std::shared_ptr<const SubqueryRows>> StatementFunctions::RunSubquery(const sql::SelectStatement& select,
                                                                            const RowAccessor* outer,
                                                                            std::size_t max_rows) {
  // A runner set on this object takes precedence over the registered caller, which takes
  // precedence over the base refusal.
  if (subquery_runner_) return subquery_runner_(select, outer, max_rows);
  if (registered_ != nullptr) return registered_->RunSubquery(select, outer, max_rows);
  return FunctionCaller::RunSubquery(select, outer, max_rows);
}

Status FunctionCaller::CheckSubquery(const sql::SelectStatement& /*select*/, const RowAccessor* /*outer*/) {
  return OkStatus();
}

Status StatementFunctions::CheckSubquery(const sql::SelectStatement& select, const RowAccessor* outer) {
  // Checks follow the same precedence as RunSubquery, and default to success.
  if (subquery_checker_) return subquery_checker_(select, outer);
  if (registered_ != nullptr) return registered_->CheckSubquery(select, outer);
  return OkStatus();
}

std::optional<RegisteredFunction> StatementFunctions::FindFunction(std::string_view name) {
  if (registered_ == nullptr) return std::nullopt;
  // The lock guards found_ across concurrent callers and is held during the registered lookup.
  std::lock_guard lock(mu_);
  if (auto it = found_.find(name); it != found_.end()) return it->second;
  std::optional<RegisteredFunction> found = registered_->FindFunction(name);
  // Misses are cached as nullopt too, so an unknown name reaches registered_ only once.
  found_.emplace(std::string(name), found);
  return found;
}

Result<Value> StatementFunctions::CallFunction(std::string_view name, std::span<const Value> arguments) {
  if (registered_ == nullptr) return NotFoundError("function not found: " + std::string(name));
  // Calls are not cached; each one goes to the registered caller.
  return registered_->CallFunction(name, arguments);
}

void StatementFunctions::ReportError(Error error) {
  std::lock_guard lock(mu_);
  // Later errors are dropped, so FirstError reports the earliest one.
  if (first_error_) return;
  first_error_ = std::move(error);
  // failed_ is stored after first_error_, under the lock and with release order, so once it reads
  // true there is an error to copy.
  failed_.store(true, std::memory_order_release);
}

Status StatementFunctions::FirstError() const {
  // Checks the failure flag before taking the lock, so when no error was reported the mutex is
  // never locked.
  if (!Failed()) return OkStatus();
  std::lock_guard lock(mu_);
  return std::unexpected<Error>(*first_error_);
}

}  // namespace brevault::engine
