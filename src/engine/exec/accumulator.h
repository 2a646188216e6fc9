#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "common/value.h"
#include "engine/exec/value_hash.h"

namespace brevault::engine::exec {

enum class AggregateKind : std::uint8_t {
  AggregateCountRows,  // COUNT(*) and COUNT()
  AggregateCount,
  AggregateSum,
  AggregateAvg,
  AggregateMin,
  AggregateMax,
};

// The kind of an aggregate by name (any letter case); `counts_rows` when COUNT's argument is
// `*` or absent. nullopt for any other name.
std::optional<AggregateKind> AggregateKindOf(std::string_view name, bool counts_rows);

// One aggregate over a stream of values. Nulls are skipped (except by COUNT(*), which counts
// rows). With `distinct`, a value equal to one seen before is skipped.
//   COUNT: the number of values (0 over none);
//   SUM: the sum of the numbers, an integer while every number is one and the sum fits;
//     values that are not numbers add nothing; null when there were no values;
//   AVG: the sum of the numbers divided by how many there were, a float; null when none;
//   MIN, MAX: the least / greatest value in the order of CompareForSort; null when none.
class Accumulator {
 public:
  Accumulator(AggregateKind kind, bool distinct) : kind_(kind), distinct_(distinct) {}

  void Add(const Value& value);
  // Add(Value::Int(value)), without building the value on the common paths.
  void AddInt(std::int64_t value) {
    using enum AggregateKind;
    if (!distinct_) {
      if (kind_ == AggregateCount || kind_ == AggregateCountRows) {
        ++count_;
        return;
      }
      std::int64_t sum;
      if ((kind_ == AggregateSum || kind_ == AggregateAvg) && int_sum_ &&
          !__builtin_add_overflow(int_total_, value, &sum)) {
        int_total_ = sum;
        any_ = true;
        ++count_;
        return;
      }
    }
    Add(Value::Int(value));
  }
  // As `count` calls of AddInt with integers that sum to `total`.
  // REQUIRES: the kind is AggregateCount, AggregateSum or AggregateAvg, without DISTINCT;
  // no running total of the integers taken, in any order, leaves the 64-bit integers.
  void AddIntRun(std::int64_t total, std::int64_t count) {
    if (count == 0) return;
    if (kind_ != AggregateKind::AggregateCount) {
      int_total_ += total;
      any_ = true;
    }
    count_ += count;
  }
  // Counts `rows` more rows. REQUIRES: the kind is AggregateCountRows.
  void AddRows(std::int64_t rows) { count_ += rows; }
  Value Finish() const;
  // Takes in what `other` (same kind, other rows) accumulated, when the outcome is then
  // exactly what one accumulator given both sets of values would have (the caller makes
  // sure no running integer sum could have overflowed): counts, integer sums, and least or
  // greatest integers. False otherwise (DISTINCT, a sum of floats, MIN of texts...), and
  // this accumulator is then left in an unspecified state.
  [[nodiscard]] bool Merge(const Accumulator& other);

 private:
  void addNumber(const Value& value);

  AggregateKind kind_;
  bool distinct_;
  std::int64_t count_ = 0;    // values taken (numbers for AVG)
  bool any_ = false;          // SUM: a non-null value was seen
  // The sum is an integer, held in int_total_, until a float or an overflow makes it a
  // Value in sum_.
  bool int_sum_ = true;
  std::int64_t int_total_ = 0;
  Value sum_;
  Value best_;
  std::unordered_set<Value, ValueHash, ValueEqual> seen_;
};

}  // namespace brevault::engine::exec
