/*
 * Pins the float text form at its notation boundaries, the text form of each kind including
 * nesting and member order, and equality by kind and contents.
 */
#include "common/value.h"

#include <cmath>
#include <initializer_list>
#include <limits>

#include <gtest/gtest.h>

namespace brevault {
namespace {

TEST(ValueTest, FloatTextForm) {
  struct Case {
    double value;
    std::string_view text;
  };
  // Exponent -4 (0.0001) stays plain and -5 (0.00001) does not. Exponent 5 (123456) stays plain
  // and 6 (1e6) does not. 5e-324 and the largest double check the extreme exponents.
  for (const Case& c : std::initializer_list<Case>{
           {3, "3"},
           {2.5, "2.5"},
           {0.0001, "0.0001"},
           {0.00001, "1e-05"},
           {120.75, "120.75"},
           {100000, "100000"},
           {123456, "123456"},
           {1e6, "1e+06"},
           {1234567, "1.234567e+06"},
           {1.5e-7, "1.5e-07"},
           {1.234e100, "1.234e+100"},
           {0.1 + 0.2, "0.30000000000000004"},
           {-2.5, "-2.5"},
           {0.0, "0"},
           {-0.0, "-0"},
           {std::numeric_limits<double>::infinity(), "+Inf"},
           {-std::numeric_limits<double>::infinity(), "-Inf"},
           {std::nan(""), "NaN"},
           {5e-324, "5e-324"},
           {1.7976931348623157e308, "1.7976931348623157e+308"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatFloat(c.value), c.text);
    // Value::Float must give exactly the text of FormatFloat.
    EXPECT_EQ(Value::Float(c.value).ToText(), c.text);
  }
}

TEST(ValueTest, Float32UsesItsOwnShortestDigits) {
  // 0.1f prints as "0.1" because its digits are chosen at float precision. 16777216 has exponent
  // 7, so it takes exponent form.
  EXPECT_EQ(FormatFloat32(0.1f), "0.1");
  EXPECT_EQ(FormatFloat32(16777216.0f), "1.6777216e+07");
}

TEST(ValueTest, TextFormOfEveryKind) {
  // Inserted out of order; the expected text lists B, a, b, the byte order of the names.
  ValueObject object{{"b", Value::Int(2)}, {"a", Value::Text("x y")}, {"B", Value::Null()}};
  struct Case {
    Value value;
    std::string_view text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {Value::Null(), "<nil>"},
           {Value::Bool(true), "true"},
           {Value::Bool(false), "false"},
           {Value::Int(-42), "-42"},
           {Value::Int(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
           {Value::Text("it's \"raw\""), "it's \"raw\""},
           {Value::Text(""), ""},
           {Value::List({Value::Int(1), Value::Text("a"), Value::Float(2.5)}), "[1 a 2.5]"},
           {Value::List({}), "[]"},
           {Value::Object(object), "map[B:<nil> a:x y b:2]"},
           {Value::List({Value::Object({}), Value::List({Value::Bool(true)})}), "[map[] [true]]"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value.ToText(), c.text);
  }
}

TEST(ValueTest, EqualityIsByKindAndContents) {
  EXPECT_EQ(Value::Int(1), Value::Int(1));
  // Same number, different kinds, so not equal.
  EXPECT_NE(Value::Int(1), Value::Float(1));
  // Equal text forms do not make a text equal to null.
  EXPECT_NE(Value::Text("<nil>"), Value::Null());
  EXPECT_EQ(Value::Float(std::nan("")), Value::Float(std::nan("")));
}

}  // namespace
}  // namespace brevault
