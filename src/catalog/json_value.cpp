/*
 * Turns a parsed JSON document into a Value tree by recursing through arrays and objects, and
 * walks such a tree depth first to find a float that JSON cannot carry.
 */
#include "catalog/json_value.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace brevault::catalog {

Value ValueFromJson(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::boolean:
      return Value::Bool(json.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers take the same path as floats, so 3 in JSON reads back as the float 3.0.
      return Value::Float(json.get<double>());
    case nlohmann::json::value_t::string:
      return Value::Text(json.get<std::string>());
    case nlohmann::json::value_t::array: {
      ValueList items;
      items.reserve(json.size());
      for (const auto& item : json) items.push_back(ValueFromJson(item));
      return Value::List(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      ValueObject members;
      for (auto it = json.begin(); it != json.end(); ++it) {
        members[it.key()] = ValueFromJson(it.value());
      }
      return Value::Object(std::move(members));
    }
    default:
      // Null, and any other kind the switch does not name, becomes the empty Value.
      return Value();
  }
}

// The pointer aims into `value`, so it is only good while that tree lives.
const Value* FindNonFiniteFloat(const Value& value) {
  if (value.IsFloat() && !std::isfinite(value.AsFloat())) return &value;
  if (value.IsList()) {
    for (const Value& item : value.AsList()) {
      if (const Value* bad = FindNonFiniteFloat(item)) return bad;
    }
  }
  if (value.IsObject()) {
    for (const auto& [name, member] : value.AsObject()) {
      if (const Value* bad = FindNonFiniteFloat(member)) return bad;
    }
  }
  return nullptr;
}

}  // namespace brevault::catalog
