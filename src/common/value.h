#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brevault {

class Value;
using ValueList = std::vector<Value>;
// Object members keyed by name; std::map keeps them in ascending byte order of the names,
// which is the order the text form writes them in.
using ValueObject = std::map<std::string, Value>;

enum class ValueKind : std::uint8_t {
  ValueKindNull,
  ValueKindBool,
  ValueKindInt,
  ValueKindFloat,
  ValueKindText,
  ValueKindList,
  ValueKindObject,
};

// A dynamically typed cell: null, boolean, 64-bit integer, 64-bit float, text, and (only as
// the answer of an HTTP function) a list or an object of cells. Cheap to copy for the
// scalar kinds; lists and objects share their immutable contents.
class Value {
 public:
  Value() = default;  // null

  static Value Null() { return Value(); }
  static Value Bool(bool b) { return Value(Storage(std::in_place_index<1>, b)); }
  static Value Int(std::int64_t i) { return Value(Storage(std::in_place_index<2>, i)); }
  static Value Float(double d) { return Value(Storage(std::in_place_index<3>, d)); }
  static Value Text(std::string s) { return Value(Storage(std::in_place_index<4>, std::move(s))); }
  static Value List(ValueList items);
  static Value Object(ValueObject members);

  ValueKind Kind() const { return static_cast<ValueKind>(data_.index()); }
  bool IsNull() const { return data_.index() == 0; }
  bool IsBool() const { return data_.index() == 1; }
  bool IsInt() const { return data_.index() == 2; }
  bool IsFloat() const { return data_.index() == 3; }
  bool IsNumber() const { return IsInt() || IsFloat(); }
  bool IsText() const { return data_.index() == 4; }
  bool IsList() const { return data_.index() == 5; }
  bool IsObject() const { return data_.index() == 6; }

  // REQUIRES: the matching Is...() is true.
  bool AsBool() const { return std::get<1>(data_); }
  std::int64_t AsInt() const { return std::get<2>(data_); }
  double AsFloat() const { return std::get<3>(data_); }
  const std::string& AsText() const { return std::get<4>(data_); }
  const ValueList& AsList() const { return *std::get<5>(data_); }
  const ValueObject& AsObject() const { return *std::get<6>(data_); }

  // The one text form of a value (reply cells, comparisons, text columns, arguments of
  // executable functions): "<nil>", "true", "42", "2.5", "1e+06", the text itself,
  // "[a b]", "map[k:v]".
  std::string ToText() const;
  void AppendText(std::string& out) const;

  // Name of the kind for messages ("int64", "float64", "string", ...).
  std::string_view KindName() const;

  // Structural equality (same kind and same contents); not SQL comparison.
  bool operator==(const Value& other) const;

 private:
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string,
                               std::shared_ptr<const ValueList>, std::shared_ptr<const ValueObject>>;
  explicit Value(Storage data) : data_(std::move(data)) {}
  Storage data_;
};

// Shortest decimal that reads back as `d`, plain notation when the decimal exponent is from
// -4 to 5 ("2.5", "0.0001", "120.75"), otherwise "1e+06" / "1.5e-07"; "-0", "+Inf", "-Inf",
// "NaN".
std::string FormatFloat(double d);
void AppendFloat(std::string& out, double d);

// As FormatFloat, for a 32-bit float: the shortest decimal that reads back as the same float.
std::string FormatFloat32(float f);

}  // namespace brevault
