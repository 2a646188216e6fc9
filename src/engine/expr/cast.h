#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/value.h"

namespace brevault::engine {

// The storage type name for a SQL type name, matched without regard to letter case:
// INT, INTEGER, BIGINT -> "Int64"; SMALLINT -> "Int16"; TINYINT -> "Int8"; FLOAT, REAL ->
// "Float32"; DOUBLE -> "Float64"; VARCHAR, CHAR, TEXT -> "String". Any other name (STRING,
// BOOLEAN, DATE, the storage names themselves) is returned as written.
std::string MapType(std::string_view sql_type);

// CAST(value AS sql_type). The type goes through MapType and is then one of the integer
// types (INT8, INT16, INT32, INT64), the float types (FLOAT32, FLOAT64), the text types
// (STRING, TEXT, VARCHAR) or BOOL / BOOLEAN, in any letter case. Values convert as they do
// into a table column of that type (storage::ConvertForColumn: ' 42 ' and '1e3' are
// numbers), except that a number with a fraction truncates toward zero into an integer
// type (2.9 -> 2) and a boolean is 1 or 0 in a numeric type. Null stays null. A value that
// does not convert (CAST('abc' AS INT), a float beyond the int64 range) and a type outside
// that list fail with "cannot cast %s to %s" (the value as an SQL literal, the type as
// written).
[[nodiscard]] Result<Value> CastValue(const Value& value, std::string_view sql_type);

// The number a literal's token text spells, blanks trimmed: an integer when the whole text is an
// integer that fits 64 bits ("42", "-7"), else a float when the whole text is a decimal
// number ("2.5", "1e3", "99999999999999999999"). nullopt for anything else ("", "12abc",
// "0x10", "nan").
std::optional<Value> ParseNumber(std::string_view text);

}  // namespace brevault::engine
