/*
 * Hashes values and rows so that values equal under ValuesEqual land in the same bucket, and
 * orders values for sorting. Numbers hash through their decimal text, so an integer, an integral
 * float and a text spelling the same digits collide. RowHash folds these hashes in column order
 * and RowEqual checks the same columns with ValuesEqual. CompareForSort puts nulls and NaNs in
 * fixed places and otherwise takes the partial order of CompareValues.
 */
#include "engine/exec/value_hash.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <string_view>

#include "engine/expr/arithmetic.h"
#include "engine/expr/compare.h"

namespace brevault::engine::exec {
namespace {

std::size_t hashText(std::string_view text) { return std::hash<std::string_view>{}(text); }

// An integer hashes as its decimal text, which is what a text equal to it spells.
std::size_t hashInt(std::int64_t i) {
  // 24 bytes hold the longest int64 text, 20 characters with the minus sign.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, i);
  return hashText(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

}  // namespace

std::size_t HashValue(const Value& value) {
  switch (value.Kind()) {
    using enum ValueKind;
    case ValueKindNull:
      return 0x9e3779b97f4a7c15ULL;
    case ValueKindInt:
      return hashInt(value.AsInt());
    case ValueKindFloat: {
      double d = value.AsFloat();
      // A float equal to an integer must hash as that integer.
      if (std::trunc(d) == d) {
        // TruncateToInt refuses floats outside the int64 range, so an integral float such as 1e19
        // falls through to its text hash.
        if (std::optional<std::int64_t> i = TruncateToInt(d)) return hashInt(*i);
      }
      return hashText(value.ToText());
    }
    case ValueKindText:
      return hashText(value.AsText());
    default:
      return hashText(value.ToText());
  }
}

bool ValueEqual::operator()(const Value& a, const Value& b) const { return ValuesEqual(a, b); }

std::size_t RowHash::operator()(const Row& row) const {
  std::size_t h = row.size();
  // Starting from the width and multiplying before each xor makes the hash depend on column order:
  // (1, 2) and (2, 1) mix differently.
  for (const Value& value : row) h = h * 1000003ULL ^ HashValue(value);
  return h;
}

bool RowEqual::operator()(const Row& a, const Row& b) const {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!ValuesEqual(a[i], b[i])) return false;
  }
  return true;
}

int CompareForSort(const Value& a, const Value& b) {
  if (a.IsNull() || b.IsNull()) return a.IsNull() == b.IsNull() ? 0 : (a.IsNull() ? -1 : 1);
  std::partial_ordering order = CompareValues(a, b);
  if (order == std::partial_ordering::less) return -1;
  if (order == std::partial_ordering::greater) return 1;
  if (order == std::partial_ordering::equivalent) return 0;
  // An unordered result comes from NaN: a single NaN sorts before the other value, while two NaNs,
  // or an unordered pair with no NaN, count as equal.
  bool a_nan = a.IsFloat() && std::isnan(a.AsFloat());
  bool b_nan = b.IsFloat() && std::isnan(b.AsFloat());
  if (a_nan == b_nan) return 0;
  return a_nan ? -1 : 1;
}

}  // namespace brevault::engine::exec
