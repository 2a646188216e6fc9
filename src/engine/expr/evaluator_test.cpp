/*
 * Tests the expression evaluator by building parse trees by hand and evaluating them against one
 * fixed row. Each result is compared with an expected string made of its kind name and its text
 * form. A table of cases covers literals, arithmetic, column lookup, comparisons, predicates,
 * CASE, CAST and function calls. Further tests check evaluation without a row, the truth of WHERE
 * conditions, and that registered functions are reached through a FunctionCaller that records
 * every call it gets.
 */
#include "engine/expr/evaluator.h"

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/ast/expr.h"

namespace brevault::engine {
namespace {

using sql::NodePtr;

// Putting the kind name before the text lets a case tell the integer 3 from the float 3, and the
// string "10" from the number 10; a null shows as "nil <nil>".
std::string Show(const Value& v) { return std::string(v.KindName()) + " " + v.ToText(); }

// Builders for hand-made trees, shaped as the parser builds them.
NodePtr Num(std::string text) { return sql::NewNumberLiteral(std::move(text)); }
NodePtr Flt(std::string text) { return sql::NewFloatLiteral(std::move(text)); }
NodePtr Str(std::string text) { return sql::NewStringLiteral(std::move(text)); }
NodePtr Bool(bool b) { return sql::NewBoolLiteral(b); }
NodePtr Null() { return sql::NewNullLiteral(); }
// An empty qualifier is how an unqualified reference reaches RowAccessor::Find.
NodePtr Col(std::string name) { return std::make_shared<sql::ColumnRef>("", std::move(name)); }
NodePtr Col(std::string table, std::string name) {
  return std::make_shared<sql::ColumnRef>(std::move(table), std::move(name));
}
NodePtr Bin(NodePtr l, std::string op, NodePtr r) {
  return std::make_shared<sql::BinaryExpr>(std::move(l), std::move(op), std::move(r));
}
NodePtr Un(std::string op, NodePtr operand) {
  return std::make_shared<sql::UnaryExpr>(std::move(op), std::move(operand));
}
NodePtr Call(std::string name, std::vector<NodePtr> args) {
  return std::make_shared<sql::FunctionCall>(std::move(name), std::move(args));
}
NodePtr Like(NodePtr e, NodePtr p, bool negate = false) {
  return std::make_shared<sql::LikeExpr>(std::move(e), std::move(p), negate);
}
NodePtr In(NodePtr e, std::vector<NodePtr> values, bool negate = false) {
  // The nullptr fills the subquery slot, so these IN nodes test only a literal list.
  return std::make_shared<sql::InExpr>(std::move(e), std::move(values), nullptr, negate);
}
NodePtr Between(NodePtr e, NodePtr lo, NodePtr hi, bool negate = false) {
  return std::make_shared<sql::BetweenExpr>(std::move(e), std::move(lo), std::move(hi), negate);
}
NodePtr IsNull(NodePtr e, bool negate = false) {
  return std::make_shared<sql::IsNullExpr>(std::move(e), negate);
}
NodePtr Cast(NodePtr e, std::string type) {
  return std::make_shared<sql::CastExpr>(std::move(e), std::move(type));
}
// A null operand gives the searched form, whose WHEN conditions are tested for truth; otherwise
// each WHEN value is compared with the operand.
NodePtr CaseOf(NodePtr operand, std::vector<sql::WhenClause> whens, NodePtr otherwise) {
  return std::make_shared<sql::CaseExpr>(std::move(operand), std::move(whens), std::move(otherwise));
}

// One row: a = 1, b = 2.5, s = 'alice', n = null, t = true, big = 10, small = 9.
class EvaluatorTest : public ::testing::Test {
 protected:
  // These vectors must be declared before row_: members are built in declaration order, and
  // PositionalRow only keeps spans into them. The column "small" holds the text "9", so "big >
  // small" compares text forms, where "10" sorts before "9" and the result is false.
  std::vector<std::string> names_{"a", "b", "s", "n", "t", "big", "small"};
  std::vector<Value> values_{Value::Int(1),  Value::Float(2.5), Value::Text("alice"), Value::Null(),
                             Value::Bool(true), Value::Int(10), Value::Text("9")};
  PositionalRow row_{names_, values_};
  // With no FunctionCaller, unknown functions give null and a failed CAST is reported nowhere; it
  // only yields null, as in the DOUBLE case.
  EvalContext context_{&row_, nullptr};

  // Evaluates against the fixture's context, so column references read the one fixed row.
  std::string Eval(const NodePtr& node) { return Show(EvaluateExpr(node.get(), context_)); }
};

TEST_F(EvaluatorTest, Values) {
  struct Case {
    NodePtr node;
    std::string want;
  };
  // Each case pairs a tree with its expected kind and text. For example, 7 / 2 yields the float
  // 3.5 rather than an integer 3, and adding a = 1 to b = 2.5 gives a float.
  for (const Case& c : std::initializer_list<Case>{
           // literals: numbers are numbers
           {Num("42"), "int64 42"},
           {Num("99999999999999999999"), "float64 1e+20"},
           {Flt("1.50"), "float64 1.5"},
           {Flt("1e999"), "float64 +Inf"},
           {Str("10"), "string 10"},
           {Bool(false), "bool false"},
           {Null(), "nil <nil>"},
           {Bin(Num("1"), "+", Num("2")), "int64 3"},
           {Bin(Bin(Num("1"), "+", Bin(Num("2"), "*", Num("3"))), "-", Num("4")), "int64 3"},
           {Bin(Num("7"), "/", Num("2")), "float64 3.5"},
           {Bin(Num("7"), "%", Flt("0.5")), "nil <nil>"},
           {Un("-", Num("5")), "int64 -5"},
           {Un("-", Flt("2.5")), "float64 -2.5"},
           {Un("-", Num("9223372036854775808")), "float64 -9.223372036854776e+18"},
           {Un("~", Num("0")), "int64 -1"},
           // columns: qualifier not consulted, unknown names are null
           {Col("a"), "int64 1"},
           {Col("t", "s"), "string alice"},
           {Col("missing"), "nil <nil>"},
           {Bin(Col("a"), "+", Col("b")), "float64 3.5"},
           {std::make_shared<sql::StarExpr>(), "string *"},
           // comparisons and logic are booleans
           {Bin(Col("big"), ">", Num("9")), "bool true"},
           {Bin(Col("a"), "=", Flt("1.0")), "bool true"},
           {Bin(Col("big"), ">", Col("small")), "bool false"},  // 10 vs '9': text forms
           {Bin(Col("n"), "=", Null()), "bool true"},
           {Bin(Col("n"), "<", Num("1")), "bool false"},
           {Bin(Col("t"), "AND", Col("n")), "bool false"},
           {Bin(Col("n"), "OR", Str("x")), "bool true"},
           {Un("NOT", Col("t")), "bool false"},
           {Un("NOT", Bin(Col("a"), ">", Num("5"))), "bool true"},
           // predicates
           {Like(Col("s"), Str("a%")), "bool true"},
           {Like(Col("s"), Str("A%")), "bool false"},
           {Like(Col("s"), Str("a%"), true), "bool false"},
           {Like(Col("n"), Str("%")), "bool false"},
           {Like(Col("n"), Str("%"), true), "bool true"},
           {Like(Col("big"), Str("1_")), "bool true"},
           {In(Col("a"), {Num("3"), Flt("1.0")}), "bool true"},
           {In(Col("a"), {Num("3"), Num("4")}), "bool false"},
           {In(Col("a"), {Num("3"), Num("4")}, true), "bool true"},
           {In(Col("s"), {Str("bob"), Str("alice")}), "bool true"},
           {Between(Col("b"), Num("2"), Num("3")), "bool true"},
           {Between(Col("b"), Num("3"), Num("4")), "bool false"},
           {Between(Col("b"), Num("3"), Num("4"), true), "bool true"},
           {Between(Col("a"), Num("1"), Num("1")), "bool true"},
           {Between(Col("n"), Num("0"), Num("9")), "bool false"},
           {IsNull(Col("n")), "bool true"},
           {IsNull(Col("n"), true), "bool false"},
           {IsNull(Col("a")), "bool false"},
           {IsNull(Str("<nil>")), "bool false"},
           // CASE in both forms
           {CaseOf(nullptr, {{Bin(Col("a"), ">", Num("1")), Str("big")}}, Str("small")), "string small"},
           {CaseOf(Col("a"), {{Num("0"), Str("zero")}, {Num("1"), Str("one")}}, nullptr), "string one"},
           {CaseOf(Col("a"), {{Num("5"), Str("five")}}, nullptr), "nil <nil>"},
           {CaseOf(nullptr, {}, Num("7")), "int64 7"},
           // CAST
           {Cast(Str("1e3"), "INT"), "int64 1000"},
           {Cast(Col("b"), "INTEGER"), "int64 2"},
           {Cast(Col("a"), "TEXT"), "string 1"},
           {Cast(Str("true"), "BOOLEAN"), "bool true"},
           {Cast(Str("x"), "DOUBLE"), "nil <nil>"},
           // aggregates pass values through; unknown functions are null without a caller
           {Call("COUNT", {std::make_shared<sql::StarExpr>()}), "int64 1"},
           {Call("sum", {Col("b")}), "float64 2.5"},
           {Call("SUM", {}), "int64 0"},
           {Call("AVG", {}), "float64 0"},
           {Call("MAX", {}), "nil <nil>"},
           {Call("nosuch", {Num("1")}), "nil <nil>"},
           // TYPEOF names Brevault's own types (the differential test leaves it out)
           {Call("typeof", {Col("a")}), "string Int64"},
           {Call("TYPEOF", {Col("b")}), "string Float64"},
           {Call("TYPEOF", {Col("s")}), "string String"},
           {Call("TYPEOF", {Col("n")}), "string Null"},
           {Call("TYPEOF", {Col("t")}), "string Bool"},
       }) {
    // The trace prints the node's text, so a failure inside the loop names the case that failed.
    SCOPED_TRACE(c.node->String());
    EXPECT_EQ(Eval(c.node), c.want);
  }
}

TEST_F(EvaluatorTest, WithoutRowColumnsAreNull) {
  // A default context has neither a row nor functions, so a column reference finds nothing.
  EvalContext no_row;
  EXPECT_EQ(Show(EvaluateExpr(Col("a").get(), no_row)), "nil <nil>");
  // A null node is accepted and evaluates to null rather than failing.
  EXPECT_EQ(Show(EvaluateExpr(nullptr, no_row)), "nil <nil>");
}

TEST_F(EvaluatorTest, WhereIsTheTruthOfTheValue) {
  struct Case {
    NodePtr node;
    bool want;
  };
  // An absent condition (nullptr) and a null value both count as false.
  for (const Case& c : std::initializer_list<Case>{
           {nullptr, false},
           {Bool(true), true},
           {Bool(false), false},
           {Null(), false},
           {Col("t"), true},
           {Col("n"), false},
           {Bin(Bin(Col("a"), "=", Num("1")), "AND", Bin(Col("b"), "=", Flt("2.5"))), true},
           {Bin(Bin(Col("a"), "=", Num("2")), "OR", Bin(Col("b"), "=", Flt("2.5"))), true},
           {Bin(Col("a"), "<>", Num("1")), false},
           {Un("NOT", Like(Col("s"), Str("b%"))), true},
       }) {
    // The absent-condition case has no node to print, so it is labelled "none" instead of calling
    // String() on a null pointer.
    SCOPED_TRACE(c.node ? c.node->String() : "none");
    EXPECT_EQ(EvaluateWhere(c.node.get(), context_), c.want);
  }
}

// Every name is a registered function.
class RecordingCaller : public FunctionCaller {
 public:
  // Returning a RegisteredFunction for every name, with no declared arguments, sends each call the
  // evaluator treats as non-aggregate to this caller.
  std::optional<RegisteredFunction> FindFunction(std::string_view /*name*/) override { return RegisteredFunction{}; }
  // Keeps the text of each reported error, so a test could read what evaluation reported.
  void ReportError(Error error) override { errors.push_back(error.Message()); }
  Result<Value> CallFunction(std::string_view name, std::span<const Value> arguments) override {
    // Records the name as written plus the argument count, e.g. "Concat/2", which is what the
    // final expectation compares against.
    calls.push_back(std::string(name) + "/" + std::to_string(arguments.size()));
    // Lets a test see that a failed call gives null instead of failing the evaluation.
    if (name == "fails") return InvalidArgumentError("boom");
    std::string joined;
    // Every argument's text is followed by a comma: Concat(a, 'x') with a = 1 gives "1,x,".
    for (const Value& v : arguments) joined += v.ToText() + ",";
    return Value::Text(joined);
  }
  std::vector<std::string> calls;
  std::vector<std::string> errors;
};

// Only user-facing names reach the caller. COUNT gives 1 without evaluating its argument, so the
// inner call is never made.
TEST_F(EvaluatorTest, UserFunctionsGoThroughTheCaller) {
  RecordingCaller caller;
  EvalContext context{&row_, &caller};
  EXPECT_EQ(Show(EvaluateExpr(Call("Concat", {Col("a"), Str("x")}).get(), context)), "string 1,x,");
  EXPECT_EQ(Show(EvaluateExpr(Call("fails", {}).get(), context)), "nil <nil>");
  EXPECT_EQ(Show(EvaluateExpr(Call("COUNT", {Call("inner", {})}).get(), context)), "int64 1");
  // Only two calls are recorded, in evaluation order, and "inner" is absent. This confirms that
  // COUNT's argument was never evaluated.
  EXPECT_EQ(caller.calls, (std::vector<std::string>{"Concat/2", "fails/0"}));
}

}  // namespace
}  // namespace brevault::engine
