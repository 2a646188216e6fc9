#include "engine/expr/cast.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "engine/expr/arithmetic.h"

namespace brevault::engine {
namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::size_t skipDigits(std::string_view s, std::size_t pos) {
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  return pos;
}

// [+-] digits [. digits] [(e|E) [+-] digits], with at least one mantissa digit.
bool isDecimal(std::string_view s) {
  std::size_t pos = 0;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
  std::size_t int_end = skipDigits(s, pos);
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
    if (exp_end == pos) return false;
    pos = exp_end;
  }
  return pos == s.size();
}

enum class TargetKind { TargetInt, TargetFloat, TargetText, TargetBool, TargetUnknown };

TargetKind targetKind(std::string_view sql_type) {
  std::string name = upper(MapType(sql_type));
  if (name == "INT8" || name == "INT16" || name == "INT32" || name == "INT64") {
    return TargetKind::TargetInt;
  }
  if (name == "FLOAT32" || name == "FLOAT64") return TargetKind::TargetFloat;
  if (name == "STRING" || name == "TEXT" || name == "VARCHAR") return TargetKind::TargetText;
  if (name == "BOOL" || name == "BOOLEAN") return TargetKind::TargetBool;
  return TargetKind::TargetUnknown;
}

Value toInt(const Value& value) {
  if (value.IsInt()) return value;
  if (value.IsBool()) return Value::Int(value.AsBool() ? 1 : 0);
  if (value.IsFloat()) {
    std::optional<std::int64_t> i = TruncateToInt(value.AsFloat());
    return i ? Value::Int(*i) : Value::Null();
  }
  if (value.IsText()) {
    std::optional<Value> number = ParseNumber(value.AsText());
    return number ? toInt(*number) : Value::Null();
  }
  return Value::Null();
}

Value toFloat(const Value& value) {
  if (value.IsFloat()) return value;
  if (value.IsInt()) return Value::Float(static_cast<double>(value.AsInt()));
  if (value.IsBool()) return Value::Float(value.AsBool() ? 1.0 : 0.0);
  if (value.IsText()) {
    std::optional<Value> number = ParseNumber(value.AsText());
    return number ? toFloat(*number) : Value::Null();
  }
  return Value::Null();
}

Value toBool(const Value& value) {
  if (value.IsBool()) return value;
  if (value.IsInt() || value.IsFloat()) {
    double d = value.IsInt() ? static_cast<double>(value.AsInt()) : value.AsFloat();
    if (d == 1.0) return Value::Bool(true);
    if (d == 0.0) return Value::Bool(false);
    return Value::Null();
  }
  if (value.IsText()) {
    std::string text = upper(trim(value.AsText()));
    if (text == "TRUE" || text == "1") return Value::Bool(true);
    if (text == "FALSE" || text == "0") return Value::Bool(false);
  }
  return Value::Null();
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
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t i = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
  if (ec == std::errc() && end == digits.data() + digits.size()) return Value::Int(i);
  // A float, or an integer too large for 64 bits. strtod gives +-Inf beyond the double range
  // and 0 below it, as the nearest doubles.
  std::string copy(text);
  return Value::Float(std::strtod(copy.c_str(), nullptr));
}

Value CastValue(const Value& value, std::string_view sql_type) {
  if (value.IsNull()) return value;
  switch (targetKind(sql_type)) {
    using enum TargetKind;
    case TargetInt:
      return toInt(value);
    case TargetFloat:
      return toFloat(value);
    case TargetText:
      return Value::Text(value.ToText());
    case TargetBool:
      return toBool(value);
    case TargetUnknown:
      return Value::Null();
  }
  return Value::Null();
}

}  // namespace brevault::engine
