/*
 * Implements the comparisons used by SQL expressions. The three-way CompareValues is the core:
 * numbers in any mix get an exact integer-against-float comparison, texts compare by bytes, and
 * other mixes compare their text forms. ValuesEqual, the operator form of CompareValues and IsTrue
 * build on it.
 */
#include "engine/expr/compare.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace brevault::engine {
namespace {

// 2^63 as a double: the first float that no int64 can reach.
constexpr double kTwoTo63 = 9223372036854775808.0;

// Exact comparison of an integer with a float. Converting the integer to double would round
// values above 2^53 and make 9007199254740993 equal 9007199254740992.0.
std::partial_ordering compareIntFloat(std::int64_t i, double d) {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  // Every integer is below a float of 2^63 or more. -2^63 itself is INT64_MIN and goes on to the
  // exact path, so only floats below it make every integer greater.
  if (d >= kTwoTo63) return std::partial_ordering::less;
  if (d < -kTwoTo63) return std::partial_ordering::greater;
  double whole = std::trunc(d);
  auto whole_int = static_cast<std::int64_t>(whole);  // in range after the checks above
  // Whole parts are compared as integers first; when they match, the fraction decides. For i = -2
  // and d = -2.5, trunc gives -2, and 0.0 <=> -0.5 is greater, so -2 > -2.5.
  if (i != whole_int) return i <=> whole_int;
  return 0.0 <=> (d - whole);
}

std::partial_ordering compareTexts(std::string_view left, std::string_view right) {
  // std::string_view compares through char_traits<char>, which orders bytes as unsigned.
  int c = left.compare(right);
  if (c < 0) return std::partial_ordering::less;
  if (c > 0) return std::partial_ordering::greater;
  return std::partial_ordering::equivalent;
}

}  // namespace

std::partial_ordering CompareValues(const Value& left, const Value& right) {
  if (left.IsNull() || right.IsNull()) return std::partial_ordering::unordered;
  if (left.IsInt() && right.IsInt()) return left.AsInt() <=> right.AsInt();
  if (left.IsFloat() && right.IsFloat()) return left.AsFloat() <=> right.AsFloat();
  if (left.IsInt() && right.IsFloat()) return compareIntFloat(left.AsInt(), right.AsFloat());
  if (left.IsFloat() && right.IsInt()) {
    // 0 <=> order reverses a partial_ordering, turning the integer-against-float result around for
    // float against integer.
    return 0 <=> compareIntFloat(right.AsInt(), left.AsFloat());
  }
  if (left.IsText() && right.IsText()) return compareTexts(left.AsText(), right.AsText());
  // Text forms compare by bytes, so an integer against a text is not compared numerically. For
  // example, 10 against '9' compares "10" with "9" and is less.
  return compareTexts(left.ToText(), right.ToText());
}

bool ValuesEqual(const Value& left, const Value& right) {
  // Null equals only null; a null against any non-null value is unequal.
  if (left.IsNull() || right.IsNull()) return left.IsNull() && right.IsNull();
  return CompareValues(left, right) == std::partial_ordering::equivalent;
}

bool IsComparisonOperator(std::string_view op) {
  return op == "=" || op == "<>" || op == "!=" || op == "NOT EQUAL" || op == "<" || op == "<=" ||
         op == ">" || op == ">=";
}

bool CompareValues(const Value& left, const Value& right, std::string_view op) {
  if (op == "=") return ValuesEqual(left, right);
  if (op == "<>" || op == "!=" || op == "NOT EQUAL") return !ValuesEqual(left, right);
  // AND and OR are not comparison operators to IsComparisonOperator, but this function still
  // applies them, by the truth of each side.
  if (op == "AND") return IsTrue(left) && IsTrue(right);
  if (op == "OR") return IsTrue(left) || IsTrue(right);
  // A null or a NaN gives unordered, which makes every ordering test below false.
  std::partial_ordering order = CompareValues(left, right);
  if (op == "<") return order == std::partial_ordering::less;
  if (op == "<=") return order == std::partial_ordering::less || order == std::partial_ordering::equivalent;
  if (op == ">") return order == std::partial_ordering::greater;
  if (op == ">=") {
    return order == std::partial_ordering::greater || order == std::partial_ordering::equivalent;
  }
  return false;
}

bool IsTrue(const Value& value) {
  switch (value.Kind()) {
    using enum ValueKind;
    case ValueKindNull:
      return false;
    case ValueKindBool:
      return value.AsBool();
    case ValueKindInt:
      return value.AsInt() != 0;
    case ValueKindFloat:
      // NaN is not equal to 0.0, so a NaN counts as true.
      return value.AsFloat() != 0.0;
    case ValueKindText:
      return !value.AsText().empty();
    case ValueKindList:
    case ValueKindObject:
      return true;
  }
  return false;
}

}  // namespace brevault::engine
