#pragma once

// Typed values: the form the nested-loop join (nested_loop_join.h) works on. A typed value
// is a kind plus one field per kind; only the field that matches the kind is meaningful.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/value.h"

namespace brevault::engine::join {

enum class DataType : std::uint8_t {
  TypeUnknown,
  TypeBool,
  TypeInt8,
  TypeInt16,
  TypeInt32,
  TypeInt64,
  TypeFloat32,
  TypeFloat64,
  TypeString,
  TypeTimestamp,
  TypeNull,
};

struct Value {
  DataType Type = DataType::TypeNull;
  bool Bool = false;
  std::int64_t Int = 0;
  double Float = 0;
  std::string Str;

  bool IsNull() const { return Type == DataType::TypeNull; }
  // The cell this value stands for: a boolean, a 64-bit integer for the integer kinds, a
  // 64-bit float for the float kinds, a text; null for any other kind.
  ::brevault::Value ToInterface() const;
};

inline Value NullValue() { return Value{}; }

// The typed value of a cell: booleans, integers (TypeInt64), floats (TypeFloat64) and texts
// keep their value; null, lists and objects give NullValue.
Value ValueFromInterface(const ::brevault::Value& cell);

// A function callable from expressions.
class Function {
 public:
  virtual ~Function() = default;
  [[nodiscard]] virtual Result<Value> Call(const std::vector<Value>& arguments) = 0;
  virtual std::string Name() const = 0;
};

// Bindings handed to expressions.
class Context {
 public:
  void SetVariable(const std::string& name, Value value) { variables_[name] = std::move(value); }
  const Value* GetVariable(const std::string& name) const {
    auto it = variables_.find(name);
    return it == variables_.end() ? nullptr : &it->second;
  }
  void RegisterFunction(std::shared_ptr<Function> function) {
    std::string name = function->Name();
    functions_[name] = std::move(function);
  }
  Function* GetFunction(const std::string& name) const {
    auto it = functions_.find(name);
    return it == functions_.end() ? nullptr : it->second.get();
  }

 private:
  std::unordered_map<std::string, Value> variables_;
  std::unordered_map<std::string, std::shared_ptr<Function>> functions_;
};

// An expression over a context.
class Expression {
 public:
  virtual ~Expression() = default;
  [[nodiscard]] virtual Result<Value> Evaluate(Context& context) const = 0;
};

// Comparison of typed values by the rules of WHERE (engine/expr/compare.h): numbers by value
// whatever their kinds (the integer 1 equals the float 1.0), texts byte by byte, null equal
// to null and ordered against nothing. `op` is one of "<", "<=", "=", "!=", ">", ">=";
// any other fails with "unsupported operator: %s".
[[nodiscard]] Result<bool> CompareValues(const Value& a, const Value& b, std::string_view op);
// a < b by the same rules: false when either is null.
bool ValuesLess(const Value& a, const Value& b);

}  // namespace brevault::engine::join
