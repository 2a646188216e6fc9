/*
 * Maps SQL type names to storage type names, reads numbers from text, and implements CAST on top
 * of storage::ConvertForColumn. CastValue passes null through and turns booleans into 1 or 0 for
 * numeric types itself. It then tries the column conversion. For integer types only, it retries by
 * converting to a float and truncating toward zero. ParseNumber first validates the whole text
 * with isDecimal, so the looser parsers it calls see only well-formed decimals.
 */
#include "engine/expr/cast.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "engine/expr/arithmetic.h"
#include "storage/column_type.h"

namespace brevault::engine {
namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Returns the position of the first non-digit, or the size when every byte from pos on is a digit.
std::size_t skipDigits(std::string_view s, std::size_t pos) {
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  return pos;
}

// [+-] digits [. digits] [(e|E) [+-] digits], with at least one mantissa digit.
bool isDecimal(std::string_view s) {
  std::size_t pos = 0;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
  std::size_t int_end = skipDigits(s, pos);
  // Digits are counted on both sides of the point, so ".5" and "5." pass while "." and "+" fail.
  std::size_t digits = int_end - pos;
  pos = int_end;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t frac_end = skipDigits(s, pos + 1);
    digits += frac_end - pos - 1;
    pos = frac_end;
  }
  if (digits == 0) return false;
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    std::size_t exp_end = skipDigits(s, pos);
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" fail.
    if (exp_end == pos) return false;
    pos = exp_end;
  }
  // Anything left after the number fails, such as "12abc". This also keeps out "nan" and "inf",
  // which strtod alone would accept.
  return pos == s.size();
}

Result<Value> convert(const Value& value, std::string_view type_name, storage::ColumnType type) {
  return storage::ConvertForColumn(value, storage::ColumnConversion{"", type_name, type, true});
}

}  // namespace

std::string MapType(std::string_view sql_type) {
  std::string name = upper(sql_type);
  if (name == "INT" || name == "INTEGER" || name == "BIGINT") return "Int64";
  if (name == "SMALLINT") return "Int16";
  if (name == "TINYINT") return "Int8";
  if (name == "FLOAT" || name == "REAL") return "Float32";
  if (name == "DOUBLE") return "Float64";
  if (name == "VARCHAR" || name == "CHAR" || name == "TEXT") return "String";
  return std::string(sql_type);
}

std::optional<Value> ParseNumber(std::string_view text) {
  text = trim(text);
  if (!isDecimal(text)) return std::nullopt;
  std::string_view digits = text;
  // from_chars rejects a leading '+', so it is dropped for the integer attempt. strtod below reads
  // the text with it.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t i = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
  // The result is an integer only when from_chars reads the whole text and it fits. "2.5" stops at
  // the point and "99999999999999999999" is out of range, so both fall through to strtod.
  if (ec == std::errc() && end == digits.data() + digits.size()) return Value::Int(i);
  // A float, or an integer too large for 64 bits. strtod gives +-Inf beyond the double range
  // and 0 below it, as the nearest doubles.
  std::string copy(text);
  // The copy gives strtod the terminating null that a string_view does not promise.
  return Value::Float(std::strtod(copy.c_str(), nullptr));
}

// Column conversion decides what a text spells and which values fit a type; CAST adds to it
// that a number with a fraction truncates toward zero into an integer type, and that a
// boolean is the number 1 or 0.
Result<Value> CastValue(const Value& value, std::string_view sql_type) {
  if (value.IsNull()) return value;
  auto cannot = [&] {
    std::string shown = value.IsText() ? "'" + value.AsText() + "'" : value.ToText();
    return InvalidArgumentError("cannot cast " + shown + " to " + std::string(sql_type));
  };
  std::string type_name = MapType(sql_type);
  std::optional<storage::ColumnType> type = storage::ParseColumnType(type_name);
  if (!type) return cannot();
  using enum storage::ColumnType;
  bool numeric = *type == ColumnTypeInt || *type == ColumnTypeFloat;
  // A boolean becomes 1 or 1.0 (true) or 0 or 0.0 (false) in the numeric kind of the target,
  // before the column conversion is tried.
  if (numeric && value.IsBool()) {
    return *type == ColumnTypeInt ? Value::Int(value.AsBool() ? 1 : 0)
                                  : Value::Float(value.AsBool() ? 1.0 : 0.0);
  }
  Result<Value> converted = convert(value, type_name, *type);
  if (converted) return *std::move(converted);
  // Only integer types get a second attempt: the value is read as a float and truncated toward
  // zero, so '2.9' and 2.9 both become 2. A float that is NaN or beyond the int64 range still
  // fails.
  if (*type == ColumnTypeInt) {
    Result<Value> as_float = convert(value, type_name, ColumnTypeFloat);
    if (as_float && as_float->IsFloat()) {
      if (std::optional<std::int64_t> i = TruncateToInt(as_float->AsFloat())) return Value::Int(*i);
    }
  }
  return cannot();
}

}  // namespace brevault::engine
