/*
 * Bridges the join's typed values and the shared cell type: each direction is a switch on the
 * kind, and both comparisons convert their sides to cells and defer to the WHERE comparison in
 * engine::CompareValues.
 */
#include "engine/exec/typed_value.h"

#include "engine/expr/compare.h"

namespace brevault::engine::join {

::brevault::Value Value::ToInterface() const {
  // All four integer widths read the one Int field and both float widths the one Float field, so
  // the width is not carried into the cell.
  switch (Type) {
    using enum DataType;
    case TypeBool:
      return ::brevault::Value::Bool(Bool);
    case TypeInt8:
    case TypeInt16:
    case TypeInt32:
    case TypeInt64:
      return ::brevault::Value::Int(Int);
    case TypeFloat32:
    case TypeFloat64:
      return ::brevault::Value::Float(Float);
    case TypeString:
      return ::brevault::Value::Text(Str);
    // TypeTimestamp, TypeUnknown and TypeNull reach here and give a default-constructed cell.
    default:
      return {};
  }
}

Value ValueFromInterface(const ::brevault::Value& cell) {
  Value value;
  switch (cell.Kind()) {
    using enum ValueKind;
    case ValueKindBool:
      value.Type = DataType::TypeBool;
      value.Bool = cell.AsBool();
      break;
    case ValueKindInt:
      value.Type = DataType::TypeInt64;
      value.Int = cell.AsInt();
      break;
    case ValueKindFloat:
      value.Type = DataType::TypeFloat64;
      value.Float = cell.AsFloat();
      break;
    case ValueKindText:
      value.Type = DataType::TypeString;
      value.Str = cell.AsText();
      break;
    default:
      break;
  }
  return value;
}

Result<bool> CompareValues(const Value& a, const Value& b, std::string_view op) {
  // The operator is checked here, before either value is converted.
  if (op != "<" && op != "<=" && op != "=" && op != "!=" && op != ">" && op != ">=") {
    return InvalidArgumentError("unsupported operator: " + std::string(op));
  }
  return engine::CompareValues(a.ToInterface(), b.ToInterface(), op);
}

bool ValuesLess(const Value& a, const Value& b) {
  return engine::CompareValues(a.ToInterface(), b.ToInterface(), "<");
}

}  // namespace brevault::engine::join
