#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/value.h"

namespace brevault::engine {

// The scalar functions every statement may call, named in any letter case. A null argument
// gives null unless the function says otherwise (CONCAT, COALESCE, IFNULL, NULLIF,
// GREATEST, LEAST, TYPEOF).
//
//   LOWER(s), UPPER(s)            case mapping of the text form
//   LENGTH(s)                     characters (UTF-8 code points) of the text form
//   SUBSTR(s, start[, len]),      the characters from position `start` (1-based; positions
//   SUBSTRING(...)                before 1 count but give nothing), `len` of them or to the end
//   TRIM(s[, chars]), LTRIM, RTRIM  blanks (or the characters of `chars`) off both ends / one end
//   REPLACE(s, from, to)          every `from` replaced; an empty `from` changes nothing
//   CONCAT(a, ...)                the text forms joined, nulls skipped
//   ABS(x), FLOOR(x), CEIL(x), CEILING(x)  an integer stays an integer
//   ROUND(x[, digits])            half away from zero; an integer stays an integer
//   MOD(a, b)                     the remainder of a / b, sign of a (null for b = 0); unlike
//                                 a % b, floats keep their fraction: MOD(7.5, 2) is 1.5
//   POWER(a, b), SQRT(x)          floats; null where undefined (SQRT(-1))
//   COALESCE(a, ...)              the first argument that is not null
//   NULLIF(a, b)                  null when a = b, else a
//   IFNULL(a, b)                  a unless it is null, then b
//   GREATEST(a, ...), LEAST(a, ...)  the largest / smallest argument, nulls ignored
//   TYPEOF(x)                     "Null", "Bool", "Int64", "Float64", "String", "List" or "Map"
// Numeric functions read a text argument as the number it spells (null when it spells none).
struct BuiltinFunction {
  std::string_view name;  // upper case
  std::size_t min_arguments;
  std::size_t max_arguments;  // SIZE_MAX: any number from min_arguments up
  Value (*call)(std::span<const Value> arguments);
};

// The built-in function `name` (any letter case), or nullptr.
const BuiltinFunction* FindBuiltinFunction(std::string_view name);

}  // namespace brevault::engine
