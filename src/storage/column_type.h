#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/value.h"
#include "storage/schema.h"

namespace brevault::storage {

// The kinds of values a column holds. Type names are matched without regard to letter
// case:
//
//   INT8, INT16, INT32, INT64     ColumnTypeInt     64-bit signed integer (no range check
//                                                   for the narrower names)
//   FLOAT32, FLOAT64              ColumnTypeFloat   64-bit float
//   STRING, TEXT, VARCHAR         ColumnTypeString  text
//   BOOLEAN, BOOL                 ColumnTypeBool    boolean
enum class ColumnType : std::uint8_t {
  ColumnTypeInt,
  ColumnTypeFloat,
  ColumnTypeString,
  ColumnTypeBool,
};

// The column type of a storage type name, or nullopt for a name the column files cannot
// store.
std::optional<ColumnType> ParseColumnType(std::string_view type_name);

// How values bound for one column are converted; see ConvertForColumn.
struct ColumnConversion {
  std::string_view name;       // for messages
  std::string_view type_name;  // for messages, as the schema spells it
  std::optional<ColumnType> type;  // nullopt: any value is kept as it is
  bool nullable = true;
};

// Converts `value` to what column `column` stores, or refuses it:
//   - null: kept when the column is nullable; refused in a NOT NULL column;
//   - integer column: integers as they are; floats without fractional part; texts whose
//     whole text (blanks trimmed) is such a number ("42", " 7 ", "1e3" -> 1000);
//   - float column: integers and floats; texts whose whole text is a number ("2.5", "NaN",
//     "+Inf");
//   - string column: every value by its text form;
//   - boolean column: booleans; the integers 1 and 0; texts true/false in any case, 1, 0;
//   - a type name outside the list above (memory tables only): the value as it is.
// Anything else (2.5 or true into an integer column, "abc" into a float column) fails with
// ErrorCodeInvalidArgument naming the column and its type.
[[nodiscard]] Result<Value> ConvertForColumn(const Value& value, const Column& column);
[[nodiscard]] Result<Value> ConvertForColumn(const Value& value, const ColumnConversion& column);
// The same, replacing `value` by its conversion; a value already of the column's kind is
// left where it is, without a copy. On failure `value` is unchanged.
[[nodiscard]] Status ConvertInPlace(Value& value, const ColumnConversion& column);

}  // namespace brevault::storage
