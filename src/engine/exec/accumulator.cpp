#include "engine/exec/accumulator.h"

#include <cctype>
#include <string>

#include "engine/expr/arithmetic.h"
#include "engine/expr/evaluator.h"

namespace brevault::engine::exec {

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

void Accumulator::addNumber(const Value& value) {
  if (sum_.IsInt() && value.IsInt()) {
    std::int64_t result;
    if (!__builtin_add_overflow(sum_.AsInt(), value.AsInt(), &result)) {
      sum_ = Value::Int(result);
      return;
    }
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
  if (distinct_ && !seen_.insert(value).second) return;
  switch (kind_) {
    case AggregateCount:
      ++count_;
      return;
    case AggregateSum:
    case AggregateAvg:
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

void Accumulator::AddInt(std::int64_t value) {
  using enum AggregateKind;
  if (!distinct_ && (kind_ == AggregateSum || kind_ == AggregateAvg) && sum_.IsInt()) {
    std::int64_t result;
    if (!__builtin_add_overflow(sum_.AsInt(), value, &result)) {
      any_ = true;
      ++count_;
      sum_ = Value::Int(result);
      return;
    }
  }
  if (!distinct_ && (kind_ == AggregateCount || kind_ == AggregateCountRows)) {
    ++count_;
    return;
  }
  Add(Value::Int(value));
}

Value Accumulator::Finish() const {
  using enum AggregateKind;
  switch (kind_) {
    case AggregateCountRows:
    case AggregateCount:
      return Value::Int(count_);
    case AggregateSum:
      return any_ ? sum_ : Value();
    case AggregateAvg: {
      if (count_ == 0) return Value();
      double total = sum_.IsInt() ? static_cast<double>(sum_.AsInt()) : sum_.AsFloat();
      return Value::Float(total / static_cast<double>(count_));
    }
    case AggregateMin:
    case AggregateMax:
      return best_;
  }
  return Value();
}

}  // namespace brevault::engine::exec
