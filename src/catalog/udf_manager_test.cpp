/*
 * Tests UDFManager's error messages and codes, the fields it records when a function is created,
 * and how ExecuteUDF picks a path from the function's kind. ErrorOf turns any Status into one
 * comparable string. ProductEvaluator ignores the names and values it receives and returns the
 * rendering of the expression it gets, so the expected text shows what the manager passed it.
 */
#include "catalog/udf_manager.h"

#include <gtest/gtest.h>

namespace brevault::catalog {
namespace {

// Success maps to "<ok>", so a single EXPECT_EQ checks both that a call succeeded and, when it
// failed, its exact message.
std::string ErrorOf(const Status& status) {
  return status.has_value() ? "<ok>" : status.error().Message();
}

// Evaluates "a * b" style bodies far enough for these tests: the product of all bindings.
// Answers with the rendering of the filled-in body.
class ProductEvaluator : public SqlEvaluator {
 public:
  Result<Value> Evaluate(const sql::Node& expression, std::span<const std::string>,
                         std::span<const Value>) override {
    return Value::Text(expression.String());
  }
};

TEST(UDFManagerTest, CreateAndDropMessages) {
  UDFManager functions;
  ASSERT_EQ(ErrorOf(functions.CreateSQLUDF("default", "f", "$1", {}, "INT64")), "<ok>");
  auto again = functions.CreateSQLUDF("default", "f", "$1", {}, "INT64");
  EXPECT_EQ(ErrorOf(again), "UDF default.f already exists");
  EXPECT_EQ(again.error().Code(), ErrorCode::ErrorCodeAlreadyExists);
  // Function names are scoped per database, so "f" can exist again under "sales".
  EXPECT_EQ(ErrorOf(functions.CreateSQLUDF("sales", "f", "$1", {}, "INT64")), "<ok>");

  for (std::string_view url : {"HTTP://example.com/f", "ftp://example.com/f", "example.com"}) {
    EXPECT_EQ(ErrorOf(functions.CreateHTTPUDF("web", "h", std::string(url), "", {}, {}, "")),
              "invalid URL: " + std::string(url));
  }
  // The failed creations made the database: the next miss names the function.
  EXPECT_EQ(ErrorOf(functions.DropUDF("web", "h")), "UDF web.h not found");
  // An unknown database gets its own message, distinct from an unknown function in a known
  // database.
  EXPECT_EQ(ErrorOf(functions.DropUDF("nowhere", "h")), "database nowhere not found");
  // Execution reports a missing database with the same message and the NotFound code.
  auto call = functions.ExecuteUDF("nowhere", "h", {});
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(call.error().Message(), "database nowhere not found");
  EXPECT_EQ(call.error().Code(), ErrorCode::ErrorCodeNotFound);

  EXPECT_EQ(ErrorOf(functions.DropUDF("default", "f")), "<ok>");
  // The second drop names the function, so the database remains known after its last function is
  // dropped.
  EXPECT_EQ(ErrorOf(functions.DropUDF("default", "f")), "UDF default.f not found");

  // Only the prefix is compared, because a detail follows the colon.
  std::string missing = ErrorOf(functions.CreateExecutableUDF("default", "x", "bv-no-such-tool", {}, ""));
  EXPECT_TRUE(missing.starts_with("executable bv-no-such-tool not found: ")) << missing;
}

TEST(UDFManagerTest, RecordFieldsAtCreation) {
  UDFManager functions;
  // Passing empty or default values for everything but the URL shows the defaults the record gets.
  ASSERT_EQ(ErrorOf(functions.CreateHTTPUDF("default", "h", "https://example.com/f", "", {}, {}, "")),
            "<ok>");
  auto http = *functions.GetUDF("default", "h");
  EXPECT_EQ(http->HTTPMethod, "POST");
  EXPECT_EQ(http->HTTPTimeout, std::chrono::seconds(5));
  EXPECT_EQ(http->Type, UDFType::UDFTypeHTTP);
  EXPECT_EQ(http->Language, "");
  EXPECT_EQ(http->Version, "1.0");
  EXPECT_TRUE(http->IsPersisted);

  ASSERT_EQ(ErrorOf(functions.CreateExecutableUDF("default", "e", "sh", {{"a", "TEXT", {}}}, "TEXT")),
            "<ok>");
  auto exec = *functions.GetUDF("default", "e");
  EXPECT_EQ(exec->Executable, "sh");  // as written, not the path found
  // The one declared argument is kept in the record.
  EXPECT_EQ(exec->Arguments.size(), 1u);

  ASSERT_EQ(ErrorOf(functions.CreateSQLUDF("default", "s", "$1 * $2", {}, "INT64")), "<ok>");
  auto sql = *functions.GetUDF("default", "s");
  // A SQL function gets the language "SQL", and its body is kept as written.
  EXPECT_EQ(sql->Language, "SQL");
  EXPECT_EQ(sql->SQLExpression, "$1 * $2");
}

TEST(UDFManagerTest, ExecuteDispatchesOnTheKind) {
  ProductEvaluator evaluator;
  UDFManager functions(&evaluator);
  ASSERT_EQ(ErrorOf(functions.CreateSQLUDF("default", "mul", "$1 * $2", {}, "")), "<ok>");
  std::vector<Value> args = {Value::Int(6), Value::Int(7)};
  // The expected "(6 * 7)" means the evaluator saw the body with both arguments already put in
  // place of $1 and $2.
  auto product = functions.ExecuteUDF("default", "mul", args);
  ASSERT_TRUE(product.has_value()) << product.error().Message();
  EXPECT_EQ(product->value, Value::Text("(6 * 7)"));

  UDFManager without_evaluator;
  ASSERT_EQ(ErrorOf(without_evaluator.CreateSQLUDF("default", "mul", "$1", {}, "")), "<ok>");
  // Without an evaluator, a SQL function cannot run.
  EXPECT_FALSE(without_evaluator.ExecuteUDF("default", "mul", args).has_value());

  (*functions.GetUDF("default", "mul"))->Type = static_cast<UDFType>(9);
  // The Type change made through GetUDF's pointer is seen here, so GetUDF hands out the registered
  // record itself; an unlisted kind falls through to UDFTypeName's "Unknown".
  auto unknown = functions.ExecuteUDF("default", "mul", args);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "unknown UDF type: Unknown");
  EXPECT_EQ(UDFTypeName(UDFType::UDFTypeExecutable), "Executable");
}

}  // namespace
}  // namespace brevault::catalog
