/*
 * Converts a value to the type a column declares before it is stored. ParseColumnType maps a type
 * name, ignoring case, to one of four kinds. ConvertForColumn first checks nullability, then
 * returns the value unchanged, widens it, or parses it from text. When no conversion keeps the
 * value exact, it returns an InvalidArgumentError built by refuse. The Column overload builds a
 * ColumnConversion and delegates, and ConvertInPlace converts only when the value's kind differs
 * from the column's.
 */
#include "storage/column_type.h"

#include <charconv>
#include <cmath>
#include <string>

namespace brevault::storage {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// The number that the whole of `text` spells, or nullopt. A leading "+" is allowed.
std::optional<double> parseFloat(std::string_view text) {
  // from_chars rejects a leading '+', so a single plus is stripped here; "+-1" and "++1" keep
  // theirs and then fail to parse.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return d;
}

// 2^63 as a double: the first float that no longer fits an int64.
constexpr double kTwoTo63 = 9223372036854775808.0;

std::optional<std::int64_t> integralFloat(double d) {
  // -2^63 fits an int64 but 2^63 does not, so only the upper bound is exclusive; 3.0 gives 3,
  // while 3.5, NaN and 1e19 give nullopt.
  if (!std::isfinite(d) || std::trunc(d) != d || d < -kTwoTo63 || d >= kTwoTo63) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(d);
}

// Integer syntax is tried first, then float syntax, so "1e3" gives 1000 and "2.0" gives 2, while
// "2.5" fails. "9223372036854775808" overflows the integer parse, and its float value is then
// rejected as 2^63.
std::optional<std::int64_t> parseInt(std::string_view text) {
  std::string_view digits = text;
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  std::int64_t i = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
  if (ec == std::errc() && end == digits.data() + digits.size()) return i;
  std::optional<double> d = parseFloat(text);
  if (!d) return std::nullopt;
  return integralFloat(*d);
}

// The message takes the form: cannot store <kind> "abc" in column c of type T. Only text values
// are quoted, and other values are written by AppendText.
std::unexpected<Error> refuse(const Value& value, const ColumnConversion& column) {
  std::string message = "cannot store ";
  message.append(value.KindName());
  message.push_back(' ');
  if (value.IsText()) {
    message.push_back('"');
    message.append(value.AsText());
    message.push_back('"');
  } else {
    value.AppendText(message);
  }
  message.append(" in column ").append(column.name).append(" of type ").append(column.type_name);
  return InvalidArgumentError(std::move(message));
}

}  // namespace

// Only whole names match, ignoring case. All integer widths map to ColumnTypeInt and both float
// widths map to ColumnTypeFloat. Any other name, such as "DATE", gives nullopt.
std::optional<ColumnType> ParseColumnType(std::string_view type_name) {
  using enum ColumnType;
  for (std::string_view name : {"INT8", "INT16", "INT32", "INT64"}) {
    if (equalsIgnoreCase(type_name, name)) return ColumnTypeInt;
  }
  if (equalsIgnoreCase(type_name, "FLOAT32") || equalsIgnoreCase(type_name, "FLOAT64")) {
    return ColumnTypeFloat;
  }
  for (std::string_view name : {"STRING", "TEXT", "VARCHAR"}) {
    if (equalsIgnoreCase(type_name, name)) return ColumnTypeString;
  }
  if (equalsIgnoreCase(type_name, "BOOLEAN") || equalsIgnoreCase(type_name, "BOOL")) {
    return ColumnTypeBool;
  }
  return std::nullopt;
}

Result<Value> ConvertForColumn(const Value& value, const Column& column) {
  return ConvertForColumn(value, ColumnConversion{column.Name, column.Type,
                                                  ParseColumnType(column.Type), column.Nullable});
}

Result<Value> ConvertForColumn(const Value& value, const ColumnConversion& column) {
  if (value.IsNull()) {
    if (column.nullable) return value;
    return InvalidArgumentError("cannot store null in NOT NULL column " +
                                std::string(column.name));
  }
  // A type name that ParseColumnType does not know leaves the value stored as it is.
  if (!column.type) return value;
  switch (*column.type) {
    using enum ColumnType;
    case ColumnTypeInt:
      if (value.IsInt()) return value;
      if (value.IsFloat()) {
        if (auto i = integralFloat(value.AsFloat())) return Value::Int(*i);
      } else if (value.IsText()) {
        // Blanks around the text are trimmed first, so " 42 " becomes 42.
        if (auto i = parseInt(trimBlanks(value.AsText()))) return Value::Int(*i);
      }
      return refuse(value, column);
    case ColumnTypeFloat:
      if (value.IsFloat()) return value;
      // Integers above 2^53 in magnitude may round in this cast.
      if (value.IsInt()) return Value::Float(static_cast<double>(value.AsInt()));
      if (value.IsText()) {
        if (auto d = parseFloat(trimBlanks(value.AsText()))) return Value::Float(*d);
      }
      return refuse(value, column);
    case ColumnTypeString:
      if (value.IsText()) return value;
      // Every non-text value becomes its text form, so this branch never refuses.
      return Value::Text(value.ToText());
    case ColumnTypeBool:
      if (value.IsBool()) return value;
      // Only the numbers 0 and 1 convert, so 2 is refused. Text matches "true", "false", "1" or
      // "0" after trimming, ignoring case, so " TRUE " gives true and "yes" is refused.
      if (value.IsInt() && (value.AsInt() == 0 || value.AsInt() == 1)) {
        return Value::Bool(value.AsInt() == 1);
      }
      if (value.IsFloat() && (value.AsFloat() == 0 || value.AsFloat() == 1)) {
        return Value::Bool(value.AsFloat() == 1);
      }
      if (value.IsText()) {
        std::string_view text = trimBlanks(value.AsText());
        if (equalsIgnoreCase(text, "true") || text == "1") return Value::Bool(true);
        if (equalsIgnoreCase(text, "false") || text == "0") return Value::Bool(false);
      }
      return refuse(value, column);
  }
  // This is reached only if the type holds a value outside the enumerators.
  return refuse(value, column);
}

Status ConvertInPlace(Value& value, const ColumnConversion& column) {
  // With no known type, the value counts as fitting and ConvertForColumn is not called. A null
  // never matches a kind, so nulls go through ConvertForColumn's nullability check.
  bool fits = !column.type;
  if (column.type) {
    switch (*column.type) {
      using enum ColumnType;
      case ColumnTypeInt: fits = value.IsInt(); break;
      case ColumnTypeFloat: fits = value.IsFloat(); break;
      case ColumnTypeString: fits = value.IsText(); break;
      case ColumnTypeBool: fits = value.IsBool(); break;
    }
  }
  if (fits) return OkStatus();
  // The value is replaced by the converted result, and a conversion error is returned as the
  // status.
  BV_ASSIGN_OR_RETURN(value, ConvertForColumn(value, column));
  return OkStatus();
}

}  // namespace brevault::storage
