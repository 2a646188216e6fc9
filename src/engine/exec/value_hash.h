#pragma once

#include <cstddef>

#include "common/value.h"
#include "engine/exec/row_source.h"

namespace brevault::engine::exec {

// Hashing and ordering that agree with how WHERE compares values (engine/expr/compare.h):
// equal values (ValuesEqual: 1 and 1.0, 2 and '2', null and null) hash alike, so grouping,
// DISTINCT, hash joins and IN treat as one what "=" calls equal. The one exception: a text
// spelling a float in exponent form ('1e+06') does not meet the float it spells.
std::size_t HashValue(const Value& value);

struct ValueHash {
  std::size_t operator()(const Value& value) const { return HashValue(value); }
};
struct ValueEqual {
  bool operator()(const Value& a, const Value& b) const;
};
struct RowHash {
  std::size_t operator()(const Row& row) const;
};
struct RowEqual {
  bool operator()(const Row& a, const Row& b) const;
};

// The order of ORDER BY, window ordering and MIN/MAX ties: -1, 0 or 1. Null sorts before
// every value (first ascending, last descending); otherwise values compare as WHERE does
// (numbers by value, texts byte by byte, other mixes by their text forms); a NaN sorts
// after null and before every other value.
int CompareForSort(const Value& a, const Value& b);

}  // namespace brevault::engine::exec
