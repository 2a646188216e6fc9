/*
 * Tests ParseColumnType and the conversion rules of ConvertForColumn and ConvertInPlace with
 * tables of cases. Each case runs under a SCOPED_TRACE naming its input, so a failing row can be
 * told apart from the others. Show turns a Result into one string, which lets a single expected
 * string cover both a converted value and a refusal. The ConvertInPlace cases are also checked
 * against the copying ConvertForColumn, so the two entry points must agree.
 */
#include "storage/column_type.h"

#include <cmath>
#include <initializer_list>
#include <limits>

#include <gtest/gtest.h>

namespace brevault::storage {
namespace {

// Turns success into the kind name plus the text form, such as "int64 5" for Value::Int(5), and
// failure into "error: " plus the message, so one EXPECT_EQ compares either outcome.
std::string Show(const Result<Value>& result) {
  if (!result) return "error: " + result.error().Message();
  return std::string(result->KindName()) + " " + result->ToText();
}

TEST(ColumnTypeTest, ParsesStorableTypeNamesInAnyCase) {
  using enum ColumnType;
  struct Case {
    std::string_view name;
    std::optional<ColumnType> type;
  };
  // "Int" and the empty name expect nullopt, so a prefix of a listed name is not enough. Mixed
  // spellings such as "VarChar" and "Float32" show that letter case is ignored.
  for (const Case& c : std::initializer_list<Case>{
           {"Int8", ColumnTypeInt}, {"int16", ColumnTypeInt}, {"INT32", ColumnTypeInt},
           {"Int64", ColumnTypeInt}, {"Float32", ColumnTypeFloat}, {"float64", ColumnTypeFloat},
           {"String", ColumnTypeString}, {"text", ColumnTypeString},
           {"VarChar", ColumnTypeString}, {"boolean", ColumnTypeBool}, {"BOOL", ColumnTypeBool},
           {"DATE", std::nullopt}, {"Int", std::nullopt}, {"", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseColumnType(c.name), c.type);
  }
}

TEST(ColumnTypeTest, ConvertsValuesThatFitAndRefusesTheRest) {
  struct Case {
    Value value;
    std::string_view type;
    std::string expected;
  };
  // Used to check that an infinite float is refused by an integer column, just like one with a
  // fractional part.
  const double inf = std::numeric_limits<double>::infinity();
  // Edge cases of note: -0.0 gives 0; text "1e3" gives 1000; "2.0" gives 2; 9223372036854775807 is
  // the largest int64 and converts exactly, while 9.3e18 lies past it and is refused. "DATE" is no
  // storage type, so its values come back unchanged.
  for (const Case& c : std::initializer_list<Case>{
           {Value::Int(5), "Int64", "int64 5"},
           {Value::Float(3.0), "Int8", "int64 3"},
           {Value::Float(-0.0), "Int64", "int64 0"},
           {Value::Text("42"), "Int64", "int64 42"},
           {Value::Text("  -7\t"), "Int64", "int64 -7"},
           {Value::Text("+8"), "Int64", "int64 8"},
           {Value::Text("1e3"), "Int64", "int64 1000"},
           {Value::Text("2.0"), "Int64", "int64 2"},
           {Value::Text("9223372036854775807"), "Int64", "int64 9223372036854775807"},
           {Value::Float(2.5), "Int64",
            "error: cannot store float64 2.5 in column c of type Int64"},
           {Value::Float(9.3e18), "Int64",
            "error: cannot store float64 9.3e+18 in column c of type Int64"},
           {Value::Float(inf), "Int64",
            "error: cannot store float64 +Inf in column c of type Int64"},
           {Value::Text("abc"), "Int64",
            "error: cannot store string \"abc\" in column c of type Int64"},
           {Value::Text(""), "Int64", "error: cannot store string \"\" in column c of type Int64"},
           {Value::Text("1.5"), "Int64",
            "error: cannot store string \"1.5\" in column c of type Int64"},
           {Value::Text("12abc"), "Int64",
            "error: cannot store string \"12abc\" in column c of type Int64"},
           {Value::Bool(true), "Int64", "error: cannot store bool true in column c of type Int64"},
           {Value::Int(3), "Float64", "float64 3"},
           {Value::Float(2.5), "Float32", "float64 2.5"},
           {Value::Text(" 2.5 "), "Float64", "float64 2.5"},
           {Value::Text("-1e-07"), "Float64", "float64 -1e-07"},
           {Value::Text("+Inf"), "Float64", "float64 +Inf"},
           {Value::Text("x1"), "Float64",
            "error: cannot store string \"x1\" in column c of type Float64"},
           {Value::Bool(false), "Float64",
            "error: cannot store bool false in column c of type Float64"},
           {Value::Int(25), "String", "string 25"},
           {Value::Float(0.5), "text", "string 0.5"},
           {Value::Bool(true), "VARCHAR", "string true"},
           {Value::Text("Alice"), "String", "string Alice"},
           {Value::Bool(true), "BOOLEAN", "bool true"},
           {Value::Int(0), "bool", "bool false"},
           {Value::Text(" TRUE "), "Boolean", "bool true"},
           {Value::Text("False"), "Boolean", "bool false"},
           {Value::Text("1"), "Boolean", "bool true"},
           {Value::Int(2), "Boolean", "error: cannot store int64 2 in column c of type Boolean"},
           {Value::Text("yes"), "Boolean",
            "error: cannot store string \"yes\" in column c of type Boolean"},
           {Value::Text("kept"), "DATE", "string kept"},
           {Value::Int(1), "DATE", "int64 1"},
       }) {
    SCOPED_TRACE(c.value.ToText() + " into " + std::string(c.type));
    // The column is named "c" and is nullable, with an empty default, so "c" appears in every
    // expected message.
    EXPECT_EQ(Show(ConvertForColumn(c.value, Column{"c", std::string(c.type), true, Value()})),
              c.expected);
  }
}

TEST(ColumnTypeTest, NullIsKeptOnlyInNullableColumns) {
  // "DATE" is included because the NOT NULL rule applies even to a type whose values are otherwise
  // kept as they are.
  for (std::string_view type : {"Int64", "Float64", "String", "Boolean", "DATE"}) {
    SCOPED_TRACE(type);
    // A null value shows as kind "nil" with text "<nil>".
    EXPECT_EQ(Show(ConvertForColumn(Value(), Column{"c", std::string(type), true, Value()})),
              "nil <nil>");
    EXPECT_EQ(Show(ConvertForColumn(Value(), Column{"c", std::string(type), false, Value()})),
              "error: cannot store null in NOT NULL column c");
  }
}

// In place: a value that fits stays as it is, a convertible one is replaced, a refused one
// is left untouched.
TEST(ColumnTypeTest, ConvertInPlace) {
  struct Case {
    Value value;
    std::string_view type;
    std::string_view after;  // value's ToText after the call, or the error
  };
  // "42" into Int64 has the same ToText before and after, so `after` alone cannot show the change
  // of kind; the equality check against the copying conversion below covers that.
  for (const Case& c : std::initializer_list<Case>{{Value::Int(7), "Int64", "7"},
                                                   {Value::Text("42"), "Int64", "42"},
                                                   {Value::Int(2), "Float64", "2"},
                                                   {Value::Int(5), "String", "5"},
                                                   {Value::Int(1), "Boolean", "true"},
                                                   {Value(), "Int64", "<nil>"},
                                                   {Value::Text("abc"), "Int64", "abc"}}) {
    SCOPED_TRACE(c.value.ToText() + " into " + std::string(c.type));
    Column column{"c", std::string(c.type), true, Value()};
    // The string_views borrow from `column`, which lives for the rest of this iteration.
    ColumnConversion conversion{column.Name, column.Type, ParseColumnType(column.Type), true};
    // A copy, so c.value stays the untouched input for the copying conversion and the trace.
    Value value = c.value;
    Status status = ConvertInPlace(value, conversion);
    EXPECT_EQ(value.ToText(), c.after);
    // The same outcome as the converting copy.
    auto copied = ConvertForColumn(c.value, conversion);
    // Both calls must succeed or fail together. On failure `after` still holds the input's text
    // ("abc"), which shows the value was left unchanged.
    EXPECT_EQ(status.has_value(), copied.has_value());
    if (copied) EXPECT_EQ(value, *copied);
  }
}

}  // namespace
}  // namespace brevault::storage
