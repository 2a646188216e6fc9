/*
 * Implements expression arithmetic on integer and float values: integer pairs stay integers unless
 * the result overflows, a float on either side makes the result a float, and non-numbers or a zero
 * divisor give null. Remainder with a float truncates both sides toward zero first, and
 * TruncateToInt is the shared check for whether a float fits in int64.
 */
#include "engine/expr/arithmetic.h"

#include <cmath>
#include <limits>

namespace brevault::engine {
namespace {

// 2^63, exactly representable as a double; int64 covers [-2^63, 2^63).
constexpr double kTwoTo63 = 9223372036854775808.0;

double asDouble(const Value& v) {
  return v.IsInt() ? static_cast<double>(v.AsInt()) : v.AsFloat();
}

Value integerRemainder(std::int64_t a, std::int64_t b) {
  if (b == 0) return Value::Null();
  // INT64_MIN % -1 overflows in the hardware division; the remainder is 0 anyway.
  if (b == -1) return Value::Int(0);
  return Value::Int(a % b);
}

Value integerOp(std::int64_t a, std::int64_t b, char op) {
  std::int64_t out = 0;
  switch (op) {
    case '+':
      // Overflow falls back to a float result instead of wrapping: INT64_MAX + 1 gives
      // 9223372036854775808.0.
      if (!__builtin_add_overflow(a, b, &out)) return Value::Int(out);
      return Value::Float(static_cast<double>(a) + static_cast<double>(b));
    case '-':
      if (!__builtin_sub_overflow(a, b, &out)) return Value::Int(out);
      return Value::Float(static_cast<double>(a) - static_cast<double>(b));
    case '*':
      if (!__builtin_mul_overflow(a, b, &out)) return Value::Int(out);
      return Value::Float(static_cast<double>(a) * static_cast<double>(b));
    case '/':
      if (b == 0) return Value::Null();
      // Integer division always gives a float: 7 / 2 is 3.5.
      return Value::Float(static_cast<double>(a) / static_cast<double>(b));
    case '%':
      return integerRemainder(a, b);
  }
  return Value::Null();
}

// "%" when a float takes part: both sides truncated toward zero. Sides beyond the int64
// range (or NaN) keep their truncated float value and go through fmod, which is exact.
Value mixedRemainder(const Value& left, const Value& right) {
  double l = std::trunc(asDouble(left));
  double r = std::trunc(asDouble(right));
  // The divisor is checked after truncation, so 5 % 0.5 is null as well.
  if (r == 0.0) return Value::Null();
  // For example 7.9 % -2 truncates to 7 % -2, giving the float 1.0, and -7.5 % 2 gives -1.0, since
  // the sign follows the dividend.
  std::optional<std::int64_t> li = left.IsInt() ? left.AsInt() : TruncateToInt(l);
  std::optional<std::int64_t> ri = right.IsInt() ? right.AsInt() : TruncateToInt(r);
  if (li && ri) {
    Value rem = integerRemainder(*li, *ri);
    return Value::Float(static_cast<double>(rem.AsInt()));
  }
  // An infinite or NaN dividend, or a NaN divisor, gives null; a finite value % infinity reaches
  // fmod and returns the dividend.
  if (!std::isfinite(l) || std::isnan(r)) return Value::Null();
  return Value::Float(std::fmod(l, r));
}

}  // namespace

std::optional<std::int64_t> TruncateToInt(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  double t = std::trunc(d);
  // -2^63 itself is accepted; 2^63 is not, since it exceeds INT64_MAX.
  if (t >= kTwoTo63 || t < -kTwoTo63) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

bool IsArithmeticOperator(std::string_view op) {
  return op.size() == 1 && std::string_view("+-*/%").find(op[0]) != std::string_view::npos;
}

Value ComputeBinary(const Value& left, const Value& right, std::string_view op) {
  // Any other operator, or a non-number on either side, gives null.
  if (!IsArithmeticOperator(op) || !left.IsNumber() || !right.IsNumber()) return Value::Null();
  char c = op[0];
  if (left.IsInt() && right.IsInt()) return integerOp(left.AsInt(), right.AsInt(), c);
  if (c == '%') return mixedRemainder(left, right);
  double l = asDouble(left);
  double r = asDouble(right);
  switch (c) {
    case '+':
      return Value::Float(l + r);
    case '-':
      return Value::Float(l - r);
    case '*':
      return Value::Float(l * r);
    case '/':
      if (r == 0.0) return Value::Null();
      return Value::Float(l / r);
  }
  return Value::Null();
}

Value NegateValue(const Value& value) {
  if (value.IsInt()) {
    // -INT64_MIN has no int64 value, so it becomes the float 2^63.
    if (value.AsInt() == std::numeric_limits<std::int64_t>::min()) return Value::Float(kTwoTo63);
    return Value::Int(-value.AsInt());
  }
  if (value.IsFloat()) return Value::Float(-value.AsFloat());
  // Values that are neither integer nor float come back unchanged.
  return value;
}

Value BitwiseNot(const Value& value) {
  if (value.IsInt()) return Value::Int(~value.AsInt());
  if (value.IsFloat()) {
    // Floats are truncated first, so ~2.7 is ~2, which is -3; floats outside int64, infinities and
    // NaN give null.
    std::optional<std::int64_t> i = TruncateToInt(value.AsFloat());
    if (!i) return Value::Null();
    return Value::Int(~*i);
  }
  return Value::Null();
}

}  // namespace brevault::engine
