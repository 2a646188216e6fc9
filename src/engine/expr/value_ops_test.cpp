/*
 * Table-driven tests of the value operations: comparison and truth, binary and unary arithmetic,
 * LIKE matching, SQL type-name mapping, casts and number parsing. Each test loops over its cases
 * and tags each check with a SCOPED_TRACE naming the input. Arithmetic and cast results are
 * compared as Show text, so the result's kind counts as well as its value. Failed casts are
 * checked by their error message, and an empty expectation in the ParseNumber cases means no
 * number.
 */
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "engine/expr/arithmetic.h"
#include "engine/expr/cast.h"
#include "engine/expr/compare.h"
#include "engine/expr/like.h"

namespace brevault::engine {
namespace {

// The int64 edges, used to find where overflow switches a result to float and where ints and
// floats must still compare exactly.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// "int64 3", "float64 3.5", "string a", "nil <nil>": kind and text, so 3 and 3.0 differ.
std::string Show(const Value& v) { return std::string(v.KindName()) + " " + v.ToText(); }

// One-letter builders keep the case tables short; each one wraps the matching Value factory.
Value I(std::int64_t i) { return Value::Int(i); }
Value F(double d) { return Value::Float(d); }
Value T(std::string s) { return Value::Text(std::move(s)); }
Value B(bool b) { return Value::Bool(b); }
Value N() { return Value::Null(); }

TEST(CompareTest, Operators) {
  struct Case {
    Value left;
    std::string_view op;
    Value right;
    bool want;
  };
  // A quiet NaN is unequal to everything, itself included. Orderings with it never hold, but <>
  // does.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The mixed int/float cases show that the int is not simply converted to double.
  // 9007199254740993 is 2^53+1, which rounds to 2^53 as a double and would compare equal, yet the
  // case wants greater. In the same way kMax rounds up to 2^63 but must stay below
  // 9223372036854775808.0.
  for (const Case& c : std::initializer_list<Case>{
           // numbers by value, in any mix
           {I(10), ">", I(9), true},
           {I(1), "=", F(1.0), true},
           {F(2.5), ">", I(2), true},
           {I(-3), "<", F(-2.5), true},
           {I(9007199254740993), ">", F(9007199254740992.0), true},
           {I(kMax), "<", F(9223372036854775808.0), true},
           {I(kMin), "=", F(-9223372036854775808.0), true},
           {F(nan), "=", F(nan), false},
           {F(nan), "<>", F(nan), true},
           {I(1), "<", F(nan), false},
           // texts byte-wise
           {T("10"), "<", T("9"), true},
           {T("a"), "<", T("b"), true},
           {T("\xc3\xa9"), ">", T("z"), true},
           {T("abc"), "=", T("abc"), true},
           // null equals null and nothing else; ordering with null is false
           {N(), "=", N(), true},
           {N(), "=", T("<nil>"), false},
           {N(), "<>", I(1), true},
           {N(), "<=", N(), false},
           {N(), "<", I(1), false},
           {I(1), ">=", N(), false},
           // other mixes by text form
           {I(1), "=", T("1"), true},
           {I(10), ">", T("9"), false},
           {B(true), "=", T("true"), true},
           {F(2.0), "=", T("2"), true},
           // every spelling of inequality; unknown operators never hold
           {I(1), "!=", I(2), true},
           {I(1), "NOT EQUAL", I(1), false},
           {I(1), "<=", I(1), true},
           {I(1), "LIKE", I(1), false},
           // AND / OR by truth
           {I(1), "AND", T("false"), true},
           {I(0), "OR", N(), false},
       }) {
    SCOPED_TRACE(Show(c.left) + " " + std::string(c.op) + " " + Show(c.right));
    // Other mixes compare by text form, so I(10) > T("9") is false because "10" sorts before "9".
    // AND and OR go by IsTrue, so T("false") counts as a true operand. Any operator CompareValues
    // does not know, such as LIKE or NOT EQUAL, yields false.
    EXPECT_EQ(CompareValues(c.left, c.right, c.op), c.want);
  }
}

TEST(CompareTest, Truth) {
  struct Case {
    Value value;
    bool want;
  };
  // Null, false, zero of either kind and the empty text are false. A text counts as true by being
  // non-empty, so "false" and "0" are true, and an empty list is true.
  for (const Case& c : std::initializer_list<Case>{{N(), false}, {B(false), false}, {B(true), true},
                                                   {I(0), false}, {I(-1), true}, {F(0.0), false},
                                                   {F(0.1), true}, {T(""), false}, {T("false"), true},
                                                   {T("0"), true}, {Value::List({}), true}}) {
    SCOPED_TRACE(Show(c.value));
    EXPECT_EQ(IsTrue(c.value), c.want);
  }
}

TEST(ArithmeticTest, BinaryOperators) {
  struct Case {
    Value left;
    std::string_view op;
    Value right;
    std::string want;
  };
  // Int op int stays int except for /, which gives a float (6 / 3 is float64 2). The sign of %
  // follows the left side: -7 % 2 is -1 and 7 % -2 is 1. With a float operand, % truncates both
  // sides first, so 7.9 % 2 is 7 % 2 = 1. Likewise 7 % 0.5 becomes 7 % 0, which is null like any
  // division by zero, negative zero included.
  for (const Case& c : std::initializer_list<Case>{
           {I(1), "+", I(2), "int64 3"},
           {I(7), "-", I(10), "int64 -3"},
           {I(6), "*", I(7), "int64 42"},
           {I(7), "/", I(2), "float64 3.5"},
           {I(6), "/", I(3), "float64 2"},
           {I(7), "%", I(2), "int64 1"},
           {I(-7), "%", I(2), "int64 -1"},
           {I(7), "%", I(-2), "int64 1"},
           {F(1.5), "+", I(1), "float64 2.5"},
           {I(2), "*", F(0.5), "float64 1"},
           // division and remainder by zero
           {I(7), "/", I(0), "nil <nil>"},
           {F(7), "/", F(-0.0), "nil <nil>"},
           {I(7), "%", I(0), "nil <nil>"},
           {I(7), "%", F(0.5), "nil <nil>"},
           // "%" with a float truncates both sides
           {F(7.9), "%", I(2), "float64 1"},
           {F(-7.9), "%", F(2.9), "float64 -1"},
           {F(1e300), "%", I(7), "float64 " + FormatFloat(std::fmod(1e300, 7.0))},
           // overflow falls back to float; the edges are defined
           {I(kMax), "+", I(1), "float64 9.223372036854776e+18"},
           {I(kMin), "-", I(1), "float64 -9.223372036854776e+18"},
           {I(kMax), "*", I(2), "float64 1.8446744073709552e+19"},
           {I(kMin), "/", I(-1), "float64 9.223372036854776e+18"},
           {I(kMin), "%", I(-1), "int64 0"},
           {F(1e308), "*", F(10), "float64 +Inf"},
           // non-numbers and non-arithmetic operators
           {T("1"), "+", I(1), "nil <nil>"},
           {B(true), "+", I(1), "nil <nil>"},
           {N(), "*", I(2), "nil <nil>"},
           {I(1), "=", I(1), "nil <nil>"},
           {I(1), "**", I(1), "nil <nil>"},
       }) {
    SCOPED_TRACE(Show(c.left) + " " + std::string(c.op) + " " + Show(c.right));
    // kMax + 1 and kMin - 1 come back as the float result, and kMin / -1 is a float too, while
    // kMin % -1 is int 0. Float overflow gives +Inf, not null. Numeric text, bools and null are
    // not numbers here and give null.
    EXPECT_EQ(Show(ComputeBinary(c.left, c.right, c.op)), c.want);
  }
}

// -kMin has no int64 value, so the result is the float 2^63. Negating a text returns it unchanged.
// BitwiseNot truncates a float first (5.7 becomes 5, and ~5 = -6) and gives null for a float
// outside int64 or for text.
TEST(ArithmeticTest, UnaryOperators) {
  EXPECT_EQ(Show(NegateValue(I(5))), "int64 -5");
  EXPECT_EQ(Show(NegateValue(I(kMin))), "float64 9.223372036854776e+18");
  EXPECT_EQ(Show(NegateValue(F(2.5))), "float64 -2.5");
  EXPECT_EQ(Show(NegateValue(T("x"))), "string x");
  EXPECT_EQ(Show(NegateValue(N())), "nil <nil>");
  EXPECT_EQ(Show(BitwiseNot(I(0))), "int64 -1");
  EXPECT_EQ(Show(BitwiseNot(F(5.7))), "int64 -6");
  EXPECT_EQ(Show(BitwiseNot(F(1e300))), "nil <nil>");
  EXPECT_EQ(Show(BitwiseNot(T("1"))), "nil <nil>");
}

TEST(LikeTest, Patterns) {
  struct Case {
    std::string_view text;
    std::string_view pattern;
    bool want;
  };
  // LIKE is case-sensitive: % matches any run, including an empty one, and _ matches exactly one
  // UTF-8 character, so a trailing two-byte sequence is one _. There is no escape, so in "100%"
  // the % just matches the empty rest.
  for (const Case& c : std::initializer_list<Case>{
           {"alice", "a%", true},
           {"Alice", "a%", false},  // case-sensitive
           {"alice", "%ice", true},
           {"alice", "%l_c%", true},
           {"alice", "_____", true},
           {"alice", "____", false},
           {"", "%", true},
           {"", "_", false},
           {"abc", "abc", true},
           {"abc", "ab", false},
           {"caf\xc3\xa9", "caf_", true},  // _ is one UTF-8 character
           {"caf\xc3\xa9", "caf__", false},
           {"\xc3\xa9t\xc3\xa9", "%_t_", true},
           {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "%a%a%a%a%a%a%a%b", false},
           {"mississippi", "%iss%ppi", true},
           {"100%", "100%", true},
       }) {
    SCOPED_TRACE(std::string(c.text) + " LIKE " + std::string(c.pattern));
    EXPECT_EQ(MatchLike(c.text, c.pattern), c.want);
  }
}

TEST(CastTest, MapType) {
  struct Case {
    std::string_view sql;
    std::string_view want;
  };
  // Known SQL names, in any letter case, map to engine type names, with integer names mapped to a
  // width (SMALLINT to Int16). Unknown names pass through with their case kept, so STRING stays
  // STRING.
  for (const Case& c : std::initializer_list<Case>{
           {"INT", "Int64"},     {"integer", "Int64"},  {"BigInt", "Int64"}, {"SMALLINT", "Int16"},
           {"tinyint", "Int8"},  {"FLOAT", "Float32"},  {"real", "Float32"}, {"DOUBLE", "Float64"},
           {"varchar", "String"}, {"CHAR", "String"},   {"Text", "String"},  {"STRING", "STRING"},
           {"boolean", "boolean"}, {"Date", "Date"},    {"Int32", "Int32"},
       }) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(MapType(c.sql), c.want);
  }
}

TEST(CastTest, Conversions) {
  struct Case {
    Value value;
    std::string_view type;
    std::string want;
  };
  // Casting text to an integer trims blanks and accepts a float form, truncating toward zero
  // ("-2.9" gives -2). Trailing junk, empty text and floats outside int64 fail. Every integer type
  // yields an int64. Error messages quote a text value and print a number bare.
  for (const Case& c : std::initializer_list<Case>{
           {T(" 42 "), "INT", "int64 42"},
           {T("1e3"), "bigint", "int64 1000"},
           {T("-2.9"), "INTEGER", "int64 -2"},
           {T("abc"), "INT", "cannot cast 'abc' to INT"},
           {T("12abc"), "INT", "cannot cast '12abc' to INT"},
           {T(""), "INT", "cannot cast '' to INT"},
           {F(1e300), "INT", "cannot cast 1e+300 to INT"},
           {F(-1e19), "Int64", "cannot cast -1e+19 to Int64"},
           {B(true), "TINYINT", "int64 1"},
           {I(3), "DOUBLE", "float64 3"},
           {T("2.5"), "float", "float64 2.5"},
           {T("1e999"), "REAL", "cannot cast '1e999' to REAL"},
           {T("NaN"), "DOUBLE", "float64 NaN"},
           {I(7), "TEXT", "string 7"},
           {F(0.5), "varchar", "string 0.5"},
           {B(false), "STRING", "string false"},
           {T("TRUE"), "BOOLEAN", "bool true"},
           {T("false"), "bool", "bool false"},
           {I(0), "BOOL", "bool false"},
           {I(2), "BOOL", "cannot cast 2 to BOOL"},
           {B(false), "DOUBLE", "float64 0"},
           {T("-2.9e0"), "SMALLINT", "int64 -2"},
           {T("yes"), "BOOL", "cannot cast 'yes' to BOOL"},
           {N(), "INT", "nil <nil>"},
           {I(1), "DATE", "cannot cast 1 to DATE"},
       }) {
    SCOPED_TRACE(Show(c.value) + " AS " + std::string(c.type));
    Result<Value> cast = CastValue(c.value, c.type);
    EXPECT_EQ(cast ? Show(*cast) : cast.error().Message(), c.want);
  }
}

TEST(CastTest, ParseNumber) {
  struct Case {
    std::string_view text;
    std::string want;  // empty: not a number
  };
  // Blanks around the number and a leading + are allowed. Digits alone give an int64 while they
  // fit, and one past kMax becomes a float. A point or an exponent gives a float, and 1e-400
  // underflows to 0.
  for (const Case& c : std::initializer_list<Case>{
           {"42", "int64 42"},
           {"+42", "int64 42"},
           {"\t-7\n", "int64 -7"},
           {"9223372036854775807", "int64 9223372036854775807"},
           {"-9223372036854775808", "int64 -9223372036854775808"},
           {"9223372036854775808", "float64 9.223372036854776e+18"},
           {"2.50", "float64 2.5"},
           {".5", "float64 0.5"},
           {"5.", "float64 5"},
           {"1e3", "float64 1000"},
           {"1e-400", "float64 0"},
           {"", ""},
           {"-", ""},
           {".", ""},
           {"1e", ""},
           {"0x10", ""},
           {"1 2", ""},
           {"inf", ""},
       }) {
    SCOPED_TRACE(c.text);
    std::optional<Value> got = ParseNumber(c.text);
    EXPECT_EQ(got ? Show(*got) : "", c.want);
  }
}

}  // namespace
}  // namespace brevault::engine
