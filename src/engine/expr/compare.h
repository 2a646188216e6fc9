#pragma once

#include <compare>
#include <string_view>

#include "common/value.h"

namespace brevault::engine {

// How SQL compares two cell values:
//   - two numbers (integer or float, in any mix) compare by their values, exactly: 10 > 9,
//     1 = 1.0, and 9007199254740993 > 9007199254740992.0;
//   - two texts compare byte by byte;
//   - null equals null and nothing else; an ordering test with null on either side is false;
//   - any other mix (a boolean against a number, a number against a text, ...) compares the
//     text forms of the two values byte by byte ("true" = 'true', 1 = '1').
// A NaN is unordered against everything, itself included.

// Three-way comparison of two non-null values by the rules above. Returns unordered for a
// NaN and whenever either side is null (callers decide what null means for them).
std::partial_ordering CompareValues(const Value& left, const Value& right);

// "=" of SQL: both null, or both non-null and equivalent.
bool ValuesEqual(const Value& left, const Value& right);

// Applies a comparison or logical operator: "=", "<>", "!=", "NOT EQUAL", "<", "<=", ">",
// ">=" by the rules above, "AND" and "OR" by the truth of the two values (IsTrue). Any other
// operator gives false.
bool CompareValues(const Value& left, const Value& right, std::string_view op);

// Whether `op` is one of "=", "<>", "!=", "NOT EQUAL", "<", "<=", ">", ">=".
bool IsComparisonOperator(std::string_view op);

// The truth of a value where a condition is needed: null is false, a boolean is itself, a
// number is true when it is not zero, a text when it is not empty (so 'false' and '0' are
// true), a list or object is always true.
bool IsTrue(const Value& value);

}  // namespace brevault::engine
