#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/value.h"
#include "sql/ast/node.h"

namespace brevault::catalog {

// Evaluates the body of an SQL function. The engine implements it with its expression
// evaluator, which the catalog may not link.
class SqlEvaluator {
 public:
  virtual ~SqlEvaluator() = default;

  // The value of `expression`, in which an unqualified column reference named names[i]
  // stands for values[i] (the spans have the same length). Function calls inside it are
  // the engine's as anywhere else, user-defined functions included.
  [[nodiscard]] virtual Result<Value> Evaluate(const sql::Node& expression,
                                               std::span<const std::string> names,
                                               std::span<const Value> values) = 0;
};

// The SQL literal text of a value: NULL, TRUE/FALSE, integers in decimal, floats with six
// digits after the point ("%f": 2.500000; NaN, +Inf, -Inf), text in single quotes with
// quotes and backslashes doubled ('it''s', 'a\\b'), anything else its text form.
std::string formatSQLValue(const Value& value);

// The body of an SQL function, such as "$1 * 1.2" or "upper($1)". A placeholder is "$" and
// a number k without leading zeros (all the digits that follow), 1 <= k <= the number of
// arguments of the call; each is replaced, as text, by the SQL literal of argument k
// (formatSQLValue), and the whole filled-in text is evaluated as one expression: the body
// $1$2 of 1 and 2 is 12. Placeholders inside quoted strings are text like the rest of the
// string, and a "$" that is no placeholder of the call stays as written (and then makes
// the body fail to parse).
//
// The filled-in texts last parsed are kept parsed. Thread-safe.
class SqlFunctionBody {
 public:
  explicit SqlFunctionBody(std::string expression) : expression_(std::move(expression)) {}

  const std::string& Expression() const { return expression_; }

  // The body's value for `arguments`. Fails when the body is not one SQL expression
  // ("SQL function body: ..." with the parser's message), when the evaluation fails, or
  // when SQL functions call each other more than kMaxSqlFunctionDepth deep.
  [[nodiscard]] Result<Value> Call(SqlEvaluator& evaluator, std::span<const Value> arguments) const;

 private:
  struct Compiled {
    sql::NodePtr statement;       // keeps `expression` alive
    const sql::Node* expression;  // the one select item
  };

  // The parsed form of a filled-in body.
  [[nodiscard]] Result<std::shared_ptr<const Compiled>> compile(const std::string& text) const;

  std::string expression_;
  mutable std::mutex mu_;  // guards cache_
  mutable std::map<std::string, Result<std::shared_ptr<const Compiled>>, std::less<>> cache_;
};

// How deep SQL function calls may nest (a body calling a function whose body calls ...),
// so that a function calling itself ends in an error rather than a stack overflow.
inline constexpr int kMaxSqlFunctionDepth = 32;

}  // namespace brevault::catalog
