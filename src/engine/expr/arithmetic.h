#pragma once

#include <optional>
#include <cstdint>
#include <string_view>

#include "common/value.h"

namespace brevault::engine {

// Arithmetic of SQL over cell values. Only numbers take part: any other operand (text,
// boolean, null, list) gives null, and so does an operator other than "+", "-", "*", "/",
// "%".
//   - integer +, -, *, % integer stays an integer; on overflow the result is the float of
//     the exact operation instead;
//   - "/" always gives a float (7 / 2 is 3.5);
//   - "%" with a float operand truncates both sides toward zero to integers and gives the
//     remainder (sign of the left side) as a float;
//   - division or remainder by zero (after truncation for "%") gives null.
// Never fails and never overflows: INT64_MIN / -1 and INT64_MIN % -1 are defined.
Value ComputeBinary(const Value& left, const Value& right, std::string_view op);

// Whether `op` is one of "+", "-", "*", "/", "%".
bool IsArithmeticOperator(std::string_view op);

// Unary minus: an integer gives an integer (INT64_MIN gives the float 2^63), a float a
// float; any other value is returned unchanged.
Value NegateValue(const Value& value);

// Bitwise complement "~": an integer gives ~integer; a float is first truncated toward zero
// to an integer (null when it is out of range or NaN); any other value gives null.
Value BitwiseNot(const Value& value);

// The integer a float truncates to, when it is finite and within the int64 range.
std::optional<std::int64_t> TruncateToInt(double d);

}  // namespace brevault::engine
