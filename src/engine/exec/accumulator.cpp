/*
 * Maps aggregate names to kinds and keeps one aggregate's running state. Add first skips nulls
 * (except for COUNT(*)) and DISTINCT repeats, then updates by kind. Sums stay in a plain 64-bit
 * integer until a value that is not an integer, or an overflow, moves them into a Value summed by
 * ComputeBinary. Merge combines two accumulators only where the outcome is exact, and Finish turns
 * the state into the result.
 */
#include "engine/exec/accumulator.h"

#include <cctype>
#include <string>

#include "engine/expr/arithmetic.h"
#include "engine/expr/evaluator.h"

namespace brevault::engine::exec {

// An unknown name gives nullopt; COUNT becomes the row-counting kind only when `counts_rows` is
// set.
std::optional<AggregateKind> AggregateKindOf(std::string_view name, bool counts_rows) {
  std::optional<AggregateFunction> function = FindAggregateFunction(name);
  if (!function) return std::nullopt;
  switch (*function) {
    using enum AggregateFunction;
    case AggregateFunctionCount:
      return counts_rows ? AggregateKind::AggregateCountRows : AggregateKind::AggregateCount;
    case AggregateFunctionSum:
      return AggregateKind::AggregateSum;
    case AggregateFunctionAvg:
      return AggregateKind::AggregateAvg;
    case AggregateFunctionMin:
      return AggregateKind::AggregateMin;
    case AggregateFunctionMax:
      return AggregateKind::AggregateMax;
  }
  return std::nullopt;
}

// On the first value that is not an integer, or the first overflow, the integer total seeds sum_
// and every later value goes through ComputeBinary. For example, a total of INT64_MAX plus Int(1)
// overflows, so sum_ becomes Int(INT64_MAX) and is then added to 1 by ComputeBinary.
void Accumulator::addNumber(const Value& value) {
  if (int_sum_) {
    std::int64_t result;
    if (value.IsInt() && !__builtin_add_overflow(int_total_, value.AsInt(), &result)) {
      int_total_ = result;
      return;
    }
    int_sum_ = false;
    sum_ = Value::Int(int_total_);
  }
  sum_ = ComputeBinary(sum_, value, "+");
}

void Accumulator::Add(const Value& value) {
  using enum AggregateKind;
  if (kind_ == AggregateCountRows) {
    ++count_;
    return;
  }
  if (value.IsNull()) return;
  // seen_ holds the values taken so far; a repeat fails to insert and is skipped before any
  // counting.
  if (distinct_ && !seen_.insert(value).second) return;
  switch (kind_) {
    case AggregateCount:
      ++count_;
      return;
    case AggregateSum:
    case AggregateAvg:
      // Set for any non-null value, even text. SUM over only 'a' therefore finishes as Int(0),
      // while AVG stays null because count_ is still 0.
      any_ = true;
      if (value.IsNumber()) {
        addNumber(value);
        ++count_;
      }
      return;
    case AggregateMin:
      if (best_.IsNull() || CompareForSort(value, best_) < 0) best_ = value;
      return;
    case AggregateMax:
      if (best_.IsNull() || CompareForSort(value, best_) > 0) best_ = value;
      return;
    case AggregateCountRows:
      return;
  }
}

bool Accumulator::Merge(const Accumulator& other) {
  using enum AggregateKind;
  if (distinct_ || other.distinct_ || kind_ != other.kind_) return false;
  switch (kind_) {
    case AggregateCountRows:
    case AggregateCount:
      count_ += other.count_;
      return true;
    case AggregateSum:
    case AggregateAvg:
      // Merges only when both sums are still integers and their total fits.
      if (!int_sum_ || !other.int_sum_ || __builtin_add_overflow(int_total_, other.int_total_, &int_total_)) {
        return false;
      }
      any_ = any_ || other.any_;
      count_ += other.count_;
      return true;
    case AggregateMin:
    case AggregateMax:
      if (other.best_.IsNull()) return true;
      if (best_.IsNull()) {
        best_ = other.best_;
        return true;
      }
      // Only integers are compared here; any other pair refuses to merge.
      if (!best_.IsInt() || !other.best_.IsInt()) return false;
      if (kind_ == AggregateMin ? other.best_.AsInt() < best_.AsInt() : other.best_.AsInt() > best_.AsInt()) {
        best_ = other.best_;
      }
      return true;
  }
  return false;
}

Value Accumulator::Finish() const {
  using enum AggregateKind;
  switch (kind_) {
    case AggregateCountRows:
    case AggregateCount:
      return Value::Int(count_);
    case AggregateSum:
      if (!any_) return Value();
      return int_sum_ ? Value::Int(int_total_) : sum_;
    case AggregateAvg: {
      // count_ counts only the numbers taken. For the integers 1 and 2 this gives 3 / 2 = 1.5.
      if (count_ == 0) return Value();
      double total = int_sum_       ? static_cast<double>(int_total_)
                     : sum_.IsInt() ? static_cast<double>(sum_.AsInt())
                                    : sum_.AsFloat();
      return Value::Float(total / static_cast<double>(count_));
    }
    case AggregateMin:
    case AggregateMax:
      return best_;
  }
  return Value();
}

}  // namespace brevault::engine::exec
