#include "catalog/udf/sql_function.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace brevault::catalog {
namespace {

TEST(FormatSQLValueTest, LiteralTexts) {
  struct Case {
    Value value;
    std::string_view text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {Value(), "NULL"},
           {Value::Bool(true), "TRUE"},
           {Value::Bool(false), "FALSE"},
           {Value::Int(-42), "-42"},
           {Value::Float(2.5), "2.500000"},
           {Value::Float(1.0 / 3), "0.333333"},
           {Value::Float(std::nan("")), "NaN"},
           {Value::Float(-std::numeric_limits<double>::infinity()), "-Inf"},
           {Value::Text("it's"), "'it''s'"},
           {Value::Text("a\\"), "'a\\\\'"},  // a trailing backslash must not take the closing quote
           {Value::List({Value::Int(1), Value::Text("a")}), "[1 a]"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatSQLValue(c.value), c.text);
  }
}

// Answers with the rendering of the expression and the bindings it was given, which shows
// how the body was parsed.
class RenderingEvaluator : public SqlEvaluator {
 public:
  Result<Value> Evaluate(const sql::Node& expression, std::span<const std::string> names,
                         std::span<const Value> values) override {
    std::string out = expression.String();
    for (std::size_t i = 0; i < names.size(); ++i) out += " " + names[i] + "=" + values[i].ToText();
    ++calls;
    return Value::Text(out);
  }
  int calls = 0;
};

std::string Call(std::string_view body, std::vector<Value> arguments) {
  RenderingEvaluator evaluator;
  auto value = SqlFunctionBody(std::string(body)).Call(evaluator, arguments);
  return value.has_value() ? value->ToText() : "error: " + value.error().Message();
}

TEST(SqlFunctionBodyTest, PlaceholdersAreFilledInAsLiteralText) {
  EXPECT_EQ(Call("$1 * 1.2", {Value::Int(10)}), "(10 * 1.2)");
  std::vector<Value> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back(Value::Int(i));
  EXPECT_EQ(Call("$10 - $1", ten), "(10 - 1)");
  // The literal goes in as text: two placeholders side by side make one number.
  EXPECT_EQ(Call("$1$2", {Value::Int(1), Value::Int(2)}), "12");
  EXPECT_EQ(Call("upper($1)", {Value::Text("it's")}), "upper('it''s')");
  // Quoted text is left alone, whatever it holds.
  EXPECT_EQ(Call("concat('$1', \"it's $2\", $2)", {Value::Int(1), Value::Text("$1")}),
            "concat('$1', 'it''s $2', '$1')");
}

TEST(SqlFunctionBodyTest, BodiesThatAreNotOneExpressionFail) {
  for (auto [body, args] : std::initializer_list<std::pair<std::string_view, int>>{
           {"$1 + $2", 1},  // $2 is no placeholder of a one-argument call
           {"$01", 1},
           {"$1 FROM t", 1},
           {"", 0},
           {"1, 2", 0},
       }) {
    SCOPED_TRACE(body);
    EXPECT_TRUE(Call(body, std::vector<Value>(args, Value::Int(1))).starts_with("error: SQL function body"));
  }
}

TEST(SqlFunctionBodyTest, EachCallSeesItsOwnArguments) {
  RenderingEvaluator evaluator;
  SqlFunctionBody body("$1 + 1");
  for (int i = 0; i < 3; ++i) {
    std::vector<Value> args = {Value::Int(i)};
    EXPECT_EQ(body.Call(evaluator, args)->ToText(), "(" + std::to_string(i) + " + 1)");
    EXPECT_EQ(body.Call(evaluator, args)->ToText(), "(" + std::to_string(i) + " + 1)");  // parsed once, kept
  }
  EXPECT_FALSE(body.Call(evaluator, {}).has_value());  // "$1" with no argument
}

// A body whose evaluation calls the same function again, as f() = f() would.
class RecursiveEvaluator : public SqlEvaluator {
 public:
  explicit RecursiveEvaluator(const SqlFunctionBody& body) : body_(body) {}
  Result<Value> Evaluate(const sql::Node&, std::span<const std::string>,
                         std::span<const Value>) override {
    ++depth;
    return body_.Call(*this, {});
  }
  int depth = 0;

 private:
  const SqlFunctionBody& body_;
};

TEST(SqlFunctionBodyTest, EndlessRecursionEndsInAnError) {
  SqlFunctionBody body("1");
  RecursiveEvaluator evaluator(body);
  auto value = body.Call(evaluator, {});
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().Message(), "SQL functions nested more than 32 calls deep");
  EXPECT_EQ(evaluator.depth, kMaxSqlFunctionDepth);
}

}  // namespace
}  // namespace brevault::catalog
