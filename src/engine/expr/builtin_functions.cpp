/*
 * Implements the built-in scalar SQL functions and the table they are found in. Each function
 * takes its already evaluated arguments as a span and returns a Value. FindBuiltinFunction
 * upper-cases the name and binary-searches kBuiltins, whose entries carry the argument bounds a
 * caller checks before calling through the pointer. Text functions work on the text form of any
 * value (textOf), and numeric ones read values through numberOf, so a text such as '2.5' counts as
 * a number. Shared logic sits in helpers such as trimSides, roundToward and extremeOf, which take
 * a flag or a function pointer for each variant.
 */
#include "engine/expr/builtin_functions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "common/unicode.h"
#include "engine/expr/arithmetic.h"
#include "engine/expr/cast.h"
#include "engine/expr/compare.h"

namespace brevault::engine {
namespace {

// The max_arguments of variadic entries; CheckFunctionCall tests for this same SIZE_MAX when it
// words an "at least N" error.
constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();

// Used by functions whose every argument is required, so that they give null before reading any
// value.
bool anyNull(std::span<const Value> arguments) {
  return std::ranges::any_of(arguments, [](const Value& v) { return v.IsNull(); });
}

// The number a value stands for: numbers as they are, a boolean as 1 or 0, a text as the
// number it spells.
std::optional<Value> numberOf(const Value& value) {
  if (value.IsNumber()) return value;
  // A boolean becomes the integer 1 or 0, so numeric functions accept TRUE and FALSE.
  if (value.IsBool()) return Value::Int(value.AsBool() ? 1 : 0);
  // ParseNumber gives nullopt for text that spells no number, and the calling numeric function
  // then gives null.
  if (value.IsText()) return ParseNumber(value.AsText());
  return std::nullopt;
}

std::optional<double> doubleOf(const Value& value) {
  std::optional<Value> number = numberOf(value);
  if (!number) return std::nullopt;
  // An integer above 2^53 is rounded to the nearest double here.
  return number->IsInt() ? static_cast<double>(number->AsInt()) : number->AsFloat();
}

// Non-text values go through ToText, so UPPER(12) and LENGTH(12) work on "12".
std::string textOf(const Value& value) { return value.IsText() ? value.AsText() : value.ToText(); }

// Byte offsets of the UTF-8 characters of `text`, and its size at the end.
std::vector<std::size_t> characterStarts(std::string_view text) {
  std::vector<std::size_t> starts;
  starts.reserve(text.size() + 1);
  // Each step advances by the byte size of the decoded character. With the end offset appended,
  // entries k-1 and k bound the k-th character, and the character count is size() - 1.
  for (std::size_t pos = 0; pos < text.size(); pos += unicode::DecodeUtf8(text, pos).size) starts.push_back(pos);
  starts.push_back(text.size());
  return starts;
}

Value mapAsciiCase(std::span<const Value> a, bool to_upper) {
  if (anyNull(a)) return Value::Null();
  std::string text = textOf(a[0]);
  for (char& c : text) {
    // Only ASCII letters change. The bytes of multi-byte UTF-8 characters are all 0x80 or above
    // and pass through untouched.
    if (to_upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!to_upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return Value::Text(std::move(text));
}

Value lowerFn(std::span<const Value> a) { return mapAsciiCase(a, false); }
Value upperFn(std::span<const Value> a) { return mapAsciiCase(a, true); }

Value lengthFn(std::span<const Value> a) {
  if (anyNull(a)) return Value::Null();
  std::string text = textOf(a[0]);
  // Subtracts the end offset that characterStarts appends.
  return Value::Int(static_cast<std::int64_t>(characterStarts(text).size() - 1));
}

Value substrFn(std::span<const Value> a) {
  if (anyNull(a)) return Value::Null();
  std::optional<Value> start_value = numberOf(a[1]);
  if (!start_value) return Value::Null();
  // A float start truncates toward zero. One that is NaN or beyond the int64 range counts as 0,
  // which, like any start below 1, takes characters from position 1 only.
  std::int64_t start = start_value->IsInt() ? start_value->AsInt() : TruncateToInt(start_value->AsFloat()).value_or(0);
  std::string text = textOf(a[0]);
  std::vector<std::size_t> starts = characterStarts(text);
  const auto chars = static_cast<std::int64_t>(starts.size() - 1);
  std::int64_t end = chars + 1;  // one past the last position taken, 1-based
  if (a.size() > 2) {
    std::optional<Value> length_value = numberOf(a[2]);
    if (!length_value) return Value::Null();
    std::int64_t length =
        length_value->IsInt() ? length_value->AsInt() : TruncateToInt(length_value->AsFloat()).value_or(0);
    // A negative length gives empty text, not null.
    if (length < 0) return Value::Text("");
    // The guard keeps start + length from overflowing, and the end is capped at chars + 1. For
    // example, SUBSTR('hello', 0, 3) gives end = min(6, 3) = 3 and first = 1, so positions 1 and 2
    // give 'he': position 0 used up one of the three.
    end = start > std::numeric_limits<std::int64_t>::max() - length ? chars + 1 : std::min(chars + 1, start + length);
  }
  std::int64_t first = std::max<std::int64_t>(start, 1);
  if (first >= end) return Value::Text("");
  // starts maps 1-based positions to byte offsets, so the slice never splits a UTF-8 character.
  return Value::Text(text.substr(starts[first - 1], starts[end - 1] - starts[first - 1]));
}

Value trimSides(std::span<const Value> a, bool left, bool right) {
  if (anyNull(a)) return Value::Null();
  std::string text = textOf(a[0]);
  // `chars` is treated as a set of bytes, matched one at a time, so a multi-byte character in it
  // matches each of its bytes separately.
  std::string chars = a.size() > 1 ? textOf(a[1]) : std::string(" ");
  std::size_t begin = 0;
  std::size_t end = text.size();
  if (left) {
    while (begin < end && chars.find(text[begin]) != std::string::npos) ++begin;
  }
  // The end > begin test stops right trimming at the left edge when the whole text is trim
  // characters.
  if (right) {
    while (end > begin && chars.find(text[end - 1]) != std::string::npos) --end;
  }
  return Value::Text(text.substr(begin, end - begin));
}

Value trimFn(std::span<const Value> a) { return trimSides(a, true, true); }
Value ltrimFn(std::span<const Value> a) { return trimSides(a, true, false); }
Value rtrimFn(std::span<const Value> a) { return trimSides(a, false, true); }

Value replaceFn(std::span<const Value> a) {
  if (anyNull(a)) return Value::Null();
  std::string text = textOf(a[0]);
  std::string from = textOf(a[1]);
  std::string to = textOf(a[2]);
  // An empty pattern would match at every position without advancing, so the text is returned
  // unchanged.
  if (from.empty()) return Value::Text(std::move(text));
  std::string out;
  std::size_t pos = 0;
  // Matches are found left to right without overlap, because each search resumes after the last
  // replaced match. For example, REPLACE('aaa', 'aa', 'b') gives 'ba'.
  for (std::size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos).append(to);
    pos = hit + from.size();
  }
  out.append(text, pos);
  return Value::Text(std::move(out));
}

Value concatFn(std::span<const Value> a) {
  std::string out;
  for (const Value& v : a) {
    // Nulls are skipped, so CONCAT of only nulls gives the empty text, not null.
    if (!v.IsNull()) out += textOf(v);
  }
  return Value::Text(std::move(out));
}

Value absFn(std::span<const Value> a) {
  // There is no anyNull check here: a null makes numberOf return nullopt, which gives null.
  std::optional<Value> x = numberOf(a[0]);
  if (!x) return Value::Null();
  // NegateValue turns INT64_MIN, whose magnitude has no int64, into the float 2^63.
  if (x->IsInt()) return x->AsInt() < 0 ? NegateValue(*x) : *x;
  return Value::Float(std::fabs(x->AsFloat()));
}

// FLOOR and CEIL: an integer as it is, a float rounded to a float.
Value roundToward(std::span<const Value> a, double (*round)(double)) {
  std::optional<Value> x = numberOf(a[0]);
  if (!x) return Value::Null();
  if (x->IsInt()) return *x;
  return Value::Float(round(x->AsFloat()));
}

// Captureless lambdas convert to the plain function pointer that roundToward takes.
Value floorFn(std::span<const Value> a) { return roundToward(a, [](double d) { return std::floor(d); }); }
Value ceilFn(std::span<const Value> a) { return roundToward(a, [](double d) { return std::ceil(d); }); }

Value roundFn(std::span<const Value> a) {
  if (anyNull(a)) return Value::Null();
  std::optional<Value> x = numberOf(a[0]);
  std::int64_t digits = 0;
  if (a.size() > 1) {
    std::optional<Value> d = numberOf(a[1]);
    if (!d) return Value::Null();
    // A float digit count truncates toward zero. NaN or a value beyond the int64 range counts as
    // 0.
    digits = d->IsInt() ? d->AsInt() : TruncateToInt(d->AsFloat()).value_or(0);
  }
  if (!x) return Value::Null();
  // An integer has no fraction, so non-negative digits leave it as it is.
  if (x->IsInt() && digits >= 0) return *x;
  double value = x->IsInt() ? static_cast<double>(x->AsInt()) : x->AsFloat();
  if (!std::isfinite(value)) return Value::Float(value);
  // The clamp keeps the exponent of the scale within ±30 for any digit count.
  digits = std::clamp<std::int64_t>(digits, -30, 30);
  double scale = std::pow(10.0, static_cast<double>(digits));
  double scaled = value * scale;
  if (!std::isfinite(scaled)) return Value::Float(value);  // too many digits to matter
  // std::round rounds halves away from zero, so ROUND(2.5) is 3.0 and ROUND(-2.5) is -3.0.
  // ROUND(1234, -2) scales to 12.34, rounds to 12 and divides back to 1200.
  double rounded = std::round(scaled) / scale;
  // An integer rounded to negative digits stays an integer when the result fits int64, and
  // otherwise becomes a float.
  if (x->IsInt()) return TruncateToInt(rounded) ? Value::Int(*TruncateToInt(rounded)) : Value::Float(rounded);
  return Value::Float(rounded);
}

Value modFn(std::span<const Value> a) {
  std::optional<Value> x = numberOf(a[0]);
  std::optional<Value> y = numberOf(a[1]);
  if (!x || !y) return Value::Null();
  // Two integers go through the % operator, which gives null for a zero divisor and defines
  // INT64_MIN % -1.
  if (x->IsInt() && y->IsInt()) return ComputeBinary(*x, *y, "%");
  // fmod keeps the fraction and the sign of x. A zero divisor gives NaN, which becomes null.
  // doubleOf cannot fail here, since numberOf already succeeded for both.
  double d = std::fmod(*doubleOf(*x), *doubleOf(*y));
  return std::isnan(d) ? Value::Null() : Value::Float(d);
}

Value powerFn(std::span<const Value> a) {
  std::optional<double> x = doubleOf(a[0]);
  std::optional<double> y = doubleOf(a[1]);
  if (!x || !y) return Value::Null();
  // Infinite results such as POWER(10, 400) stay floats. Only NaN, for example from a negative
  // base with a fractional exponent, becomes null.
  double d = std::pow(*x, *y);
  return std::isnan(d) ? Value::Null() : Value::Float(d);
}

Value sqrtFn(std::span<const Value> a) {
  std::optional<double> x = doubleOf(a[0]);
  // A negative input gives null rather than NaN.
  if (!x || *x < 0) return Value::Null();
  return Value::Float(std::sqrt(*x));
}

Value coalesceFn(std::span<const Value> a) {
  for (const Value& v : a) {
    // The first non-null value is returned with its kind unchanged. IFNULL shares this function,
    // with exactly two arguments.
    if (!v.IsNull()) return v;
  }
  return Value::Null();
}

// Equal non-null values give null. NULLIF(null, x) returns its first argument, which is null.
Value nullifFn(std::span<const Value> a) { return ValuesEqual(a[0], a[1]) && !a[0].IsNull() ? Value::Null() : a[0]; }

// GREATEST and LEAST: nulls are skipped; null when every argument is null.
Value extremeOf(std::span<const Value> a, bool greatest) {
  const Value* best = nullptr;
  for (const Value& v : a) {
    if (v.IsNull()) continue;
    if (best == nullptr) {
      best = &v;
      continue;
    }
    std::partial_ordering order = CompareValues(v, *best);
    // Ties and unordered results (a NaN) keep the earlier value, so the first of equal arguments
    // wins. Values of different kinds are ordered by CompareValues, which for such mixes compares
    // their text forms.
    if (greatest ? order == std::partial_ordering::greater : order == std::partial_ordering::less) best = &v;
  }
  return best != nullptr ? *best : Value::Null();
}

Value greatestFn(std::span<const Value> a) { return extremeOf(a, true); }
Value leastFn(std::span<const Value> a) { return extremeOf(a, false); }

Value typeofFn(std::span<const Value> a) {
  switch (a[0].Kind()) {
    using enum ValueKind;
    case ValueKindNull: return Value::Text("Null");
    case ValueKindBool: return Value::Text("Bool");
    case ValueKindInt: return Value::Text("Int64");
    case ValueKindFloat: return Value::Text("Float64");
    case ValueKindText: return Value::Text("String");
    case ValueKindList: return Value::Text("List");
    case ValueKindObject: return Value::Text("Map");
  }
  return Value::Null();
}

// Sorted by name for binary search.
constexpr std::array<BuiltinFunction, 24> kBuiltins = {{
    {"ABS", 1, 1, absFn},
    {"CEIL", 1, 1, ceilFn},
    {"CEILING", 1, 1, ceilFn},
    {"COALESCE", 1, kAny, coalesceFn},
    {"CONCAT", 1, kAny, concatFn},
    {"FLOOR", 1, 1, floorFn},
    {"GREATEST", 1, kAny, greatestFn},
    {"IFNULL", 2, 2, coalesceFn},
    {"LEAST", 1, kAny, leastFn},
    {"LENGTH", 1, 1, lengthFn},
    {"LOWER", 1, 1, lowerFn},
    {"LTRIM", 1, 2, ltrimFn},
    {"MOD", 2, 2, modFn},
    {"NULLIF", 2, 2, nullifFn},
    {"POWER", 2, 2, powerFn},
    {"REPLACE", 3, 3, replaceFn},
    {"ROUND", 1, 2, roundFn},
    {"RTRIM", 1, 2, rtrimFn},
    {"SQRT", 1, 1, sqrtFn},
    {"SUBSTR", 2, 3, substrFn},
    {"SUBSTRING", 2, 3, substrFn},
    {"TRIM", 1, 2, trimFn},
    {"TYPEOF", 1, 1, typeofFn},
    {"UPPER", 1, 1, upperFn},
}};
// A new entry must go in byte order of its name (CEIL before CEILING), and the array size must be
// raised; otherwise the build fails here.
static_assert(std::ranges::is_sorted(kBuiltins, {}, &BuiltinFunction::name));

}  // namespace

const BuiltinFunction* FindBuiltinFunction(std::string_view name) {
  // No built-in name is longer than 16 characters (the longest, SUBSTRING, has 9), so a longer
  // name misses without being copied.
  if (name.size() > 16) return nullptr;
  std::array<char, 16> upper{};
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Only ASCII letters are upper-cased, matching the upper-case names in the table.
    upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  std::string_view key(upper.data(), name.size());
  auto it = std::ranges::lower_bound(kBuiltins, key, {}, &BuiltinFunction::name);
  // lower_bound finds the first name not less than the key, so the equality test is what rejects
  // names that are absent.
  if (it == kBuiltins.end() || it->name != key) return nullptr;
  return &*it;
}

}  // namespace brevault::engine
