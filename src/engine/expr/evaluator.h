#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/value.h"
#include "sql/ast/expr.h"
#include "sql/ast/select.h"
#include "sql/ast/statement.h"
#include "sql/ast/node.h"

namespace brevault::engine {

// The row an expression is evaluated against: finds the value of a column reference.
class RowAccessor {
 public:
  virtual ~RowAccessor() = default;

  // The value of the column `name`, written with qualifier `table` (empty when
  // unqualified); nullptr when the row has no such column. The pointer stays valid while
  // the row does.
  virtual const Value* Find(std::string_view table, std::string_view name) const = 0;
};

// A row laid out as parallel lists of column names and values (a stored row in schema
// order). The qualifier is not consulted: a single-table row answers "t.a" and "a" alike.
// Both spans must outlive the accessor. If `values` is shorter than `names`, the columns
// past its end are absent.
class PositionalRow final : public RowAccessor {
 public:
  PositionalRow(std::span<const std::string> names, std::span<const Value> values)
      : names_(names), values_(values) {}

  const Value* Find(std::string_view table, std::string_view name) const override;

 private:
  std::span<const std::string> names_;
  std::span<const Value> values_;
};

// What a registered (user-defined) function declares about its arguments.
struct RegisteredFunction {
  bool declares_arguments = false;  // ARGUMENTS (...) was written
  std::size_t argument_count = 0;   // how many, when it was
  std::optional<std::string> refusal;  // why it may not be called on this server, if it may not
};

// What a subquery standing in an expression gives: its number of columns and its rows.
struct SubqueryRows {
  std::size_t columns = 0;
  std::vector<std::vector<Value>> rows;
};

// Runs the subqueries of a statement's expressions: `select` for the row `outer` of the
// enclosing query (its correlated column references read that row), at most `max_rows`
// rows (0: all of them).
using SubqueryRunner = std::function<Result<std::shared_ptr<const SubqueryRows>>(
    const sql::SelectStatement& select, const RowAccessor* outer, std::size_t max_rows)>;

// What expressions reach beyond themselves: the registered (user-defined) functions, the
// statement's subqueries, and a place for the errors of evaluation that fail the statement
// (a CAST that does not convert).
class FunctionCaller {
 public:
  virtual ~FunctionCaller() = default;

  // See SubqueryRunner. Without a query executor (the default): "subqueries are not
  // supported here".
  [[nodiscard]] virtual Result<std::shared_ptr<const SubqueryRows>> RunSubquery(const sql::SelectStatement& select,
                                                                              const RowAccessor* outer,
                                                                              std::size_t max_rows);
  // Whether `select` could run for rows like `outer` (its tables, columns and functions
  // exist), without running it. The default checks nothing.
  [[nodiscard]] virtual Status CheckSubquery(const sql::SelectStatement& select, const RowAccessor* outer);

  // The registered function `name` (as written), or nullopt when there is none.
  [[nodiscard]] virtual std::optional<RegisteredFunction> FindFunction(std::string_view name) = 0;

  // The value of the registered function `name`(arguments); an error when there is no such
  // function or the call failed (the evaluator then uses null).
  [[nodiscard]] virtual Result<Value> CallFunction(std::string_view name,
                                                   std::span<const Value> arguments) = 0;

  // An evaluation failed; the evaluator goes on with null. Where a statement runs, the
  // first such error fails it (StatementFunctions).
  virtual void ReportError(Error error) = 0;
};

// The FunctionCaller of one statement: passes function calls on to `registered` (may be
// null: no registered functions) and keeps the first evaluation error, which fails the
// statement. Which names are registered is asked once per name and kept for the
// statement, so a built-in called for every row does not look in the registry each time.
// Thread-safe.
class StatementFunctions final : public FunctionCaller {
 public:
  explicit StatementFunctions(FunctionCaller* registered) : registered_(registered) {}

  std::optional<RegisteredFunction> FindFunction(std::string_view name) override;
  Result<Value> CallFunction(std::string_view name, std::span<const Value> arguments) override;
  void ReportError(Error error) override;
  Result<std::shared_ptr<const SubqueryRows>> RunSubquery(const sql::SelectStatement& select,
                                                          const RowAccessor* outer, std::size_t max_rows) override;
  Status CheckSubquery(const sql::SelectStatement& select, const RowAccessor* outer) override;

  // Runs and checks the statement's subqueries with these. Set before the statement runs.
  void SetSubqueryRunner(SubqueryRunner runner) { subquery_runner_ = std::move(runner); }
  void SetSubqueryChecker(std::function<Status(const sql::SelectStatement&, const RowAccessor*)> checker) {
    subquery_checker_ = std::move(checker);
  }

  // Whether an evaluation has failed.
  bool Failed() const { return failed_.load(std::memory_order_acquire); }
  // OK, or the first evaluation error.
  [[nodiscard]] Status FirstError() const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
  };

  FunctionCaller* registered_;
  SubqueryRunner subquery_runner_;
  std::function<Status(const sql::SelectStatement&, const RowAccessor*)> subquery_checker_;
  std::atomic<bool> failed_{false};
  mutable std::mutex mu_;  // guards first_error_ and found_
  std::optional<Error> first_error_;
  std::unordered_map<std::string, std::optional<RegisteredFunction>, NameHash, std::equal_to<>> found_;
};

// What an expression sees: the current row (none outside a FROM, or for INSERT values) and
// the functions it may call (none: every unknown function gives null).
struct EvalContext {
  const RowAccessor* row = nullptr;
  FunctionCaller* functions = nullptr;
};

// The aggregate functions, the one list of their names: COUNT, SUM, AVG, MIN, MAX.
enum class AggregateFunction : std::uint8_t {
  AggregateFunctionCount,
  AggregateFunctionSum,
  AggregateFunctionAvg,
  AggregateFunctionMin,
  AggregateFunctionMax,
};

// The aggregate function called `name` (any letter case), or nullopt.
std::optional<AggregateFunction> FindAggregateFunction(std::string_view name);

// The value of an expression. Whatever cannot be computed is null; a CAST that does not
// convert is also reported to context.functions (ReportError), which fails the statement.
//   - literals: NULL, TRUE/FALSE, strings; number literals become 64-bit integers (or
//     floats when too large), float literals 64-bit floats;
//   - column references: the row's value, null when the row lacks the column;
//   - "+", "-", "*", "/", "%": ComputeBinary; comparisons: a boolean by CompareValues;
//     AND / OR: a boolean from the truth of both sides (IsTrue);
//   - NOT x: the negated truth of x; -x: NegateValue; ~x: BitwiseNot;
//   - x [NOT] LIKE p: MatchLike over the text forms (false when x or p is null);
//     x [NOT] IN (list): whether x equals (ValuesEqual) a list element;
//     x [NOT] BETWEEN a AND b: a <= x AND x <= b; x IS [NOT] NULL;
//   - CASE in both forms (the simple form compares with ValuesEqual), null when no branch
//     matches and there is no ELSE; CAST: CastValue (its failure reported, see above);
//   - function calls: EvaluateFunction;
//   - (SELECT ...): the one value of its one row, null without a row ("scalar subquery
//     returned more than one row" and "scalar subquery must return one column" reported);
//     EXISTS (SELECT ...): whether it has a row; x [NOT] IN (SELECT ...): whether x equals
//     (ValuesEqual) a value of its one column ("IN subquery must return one column, not
//     %d" reported). Subqueries run through context.functions (RunSubquery);
//   - `*`: the text "*"; anything else (a window function): null.
// The negated forms (NOT LIKE, NOT IN, NOT BETWEEN) are exactly NOT of the plain form.
Value EvaluateExpr(const sql::Node* node, const EvalContext& context);

// Whether a condition holds: the truth (IsTrue) of its value. An absent condition is false.
bool EvaluateWhere(const sql::Node* node, const EvalContext& context);

// COUNT gives the integer 1 without evaluating its arguments; SUM, AVG, MIN and MAX give the
// value of their first argument (without one: 0, 0.0 and null). Names are matched without
// regard to letter case. Any other name is a registered function of context.functions
// (the name as written; a failed call gives null), else a built-in function
// (builtin_functions.h), else null (statements check their calls before they run:
// CheckFunctionCall).
Value EvaluateFunction(const sql::FunctionCall& call, const EvalContext& context);

// Whether `call` names a function that exists with that many arguments: a registered
// function of `functions` (checked against the count it declares), else a built-in. Errors:
// "function not found: %s", "function %s expects %d arguments, got %d". Aggregate calls
// are not checked here.
[[nodiscard]] Status CheckFunctionCall(const sql::FunctionCall& call, FunctionCaller* functions);

// The value a literal stands for (see EvaluateExpr).
Value LiteralValue(const sql::Literal& literal);
// The same for a lone literal of a bulk insert (InsertStatement::LiteralRows), without a
// node: the value LiteralValue gives for the node of that cell.
Value LiteralValue(sql::LiteralKind kind, std::string_view text);

}  // namespace brevault::engine
