#include "storage/wal/insert_payload.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace brevault::storage::wal {

namespace {

bool expressible(const Value& value) {
  if (value.IsFloat()) return std::isfinite(value.AsFloat());
  if (value.IsList()) {
    for (const Value& item : value.AsList()) {
      if (!expressible(item)) return false;
    }
  }
  if (value.IsObject()) {
    for (const auto& [name, member] : value.AsObject()) {
      if (!expressible(member)) return false;
    }
  }
  return true;
}

Value fromJson(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::boolean:
      return Value::Bool(json.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value::Int(json.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = json.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value::Int(static_cast<std::int64_t>(u));
      }
      return Value::Float(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float:
      return Value::Float(json.get<double>());
    case nlohmann::json::value_t::string:
      return Value::Text(json.get<std::string>());
    case nlohmann::json::value_t::array: {
      ValueList items;
      for (const auto& item : json) items.push_back(fromJson(item));
      return Value::List(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      ValueObject members;
      for (const auto& [name, member] : json.items()) members[name] = fromJson(member);
      return Value::Object(std::move(members));
    }
    default:
      return Value::Null();
  }
}

}  // namespace

Result<std::string> EncodeInsertPayload(const InsertPayload& payload) {
  for (const auto& [name, value] : payload.row) {
    if (!expressible(value)) {
      return InvalidArgumentError("value of column " + name + " cannot be written as JSON");
    }
  }
  // Members in ascending byte order of their names: database, row, row_number, table, type.
  JsonWriter writer;
  writer.BeginObject();
  writer.Key("database");
  writer.String(payload.database);
  writer.Key("row");
  writer.WriteValue(Value::Object(payload.row));
  if (payload.row_number) {
    writer.Key("row_number");
    writer.Int(*payload.row_number);
  }
  writer.Key("table");
  writer.String(payload.table);
  writer.Key("type");
  writer.String("insert");
  writer.EndObject();
  return writer.Take();
}

Result<InsertPayload> DecodeInsertPayload(std::string_view data) {
  nlohmann::json json = nlohmann::json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) {
    return CorruptionError("insert record payload is not a JSON object");
  }
  InsertPayload payload;
  if (const auto* table = FindMember(json, "table"); table && table->is_string()) {
    payload.table = table->get<std::string>();
  }
  if (const auto* database = FindMember(json, "database"); database && database->is_string()) {
    payload.database = database->get<std::string>();
  }
  const auto* row = FindMember(json, "row");
  payload.has_row = row != nullptr && row->is_object();
  if (payload.has_row) {
    for (const auto& [name, member] : row->items()) payload.row[name] = fromJson(member);
  }
  if (const auto* number = FindMember(json, "row_number");
      number && (number->is_number_integer() || number->is_number_unsigned())) {
    Value value = fromJson(*number);
    if (value.IsInt()) payload.row_number = value.AsInt();
  }
  return payload;
}

InsertPayloadEncoder::InsertPayloadEncoder(std::string_view database, std::string_view table,
                                           std::span<const std::string> columns)
    : names_(columns.begin(), columns.end()) {
  prefix_ = "{\"database\":";
  AppendJsonString(prefix_, database);
  prefix_ += ",\"row\":{";
  suffix_ = ",\"table\":";
  AppendJsonString(suffix_, table);
  suffix_ += ",\"type\":\"insert\"}";
  std::vector<std::size_t> order(columns.size());
  for (std::size_t c = 0; c < order.size(); ++c) order[c] = c;
  // The same order as the row map of EncodeInsertPayload: std::string's byte order.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return columns[a] < columns[b]; });
  for (std::size_t c : order) {
    std::string key;
    AppendJsonString(key, columns[c]);
    key.push_back(':');
    members_.emplace_back(c, std::move(key));
  }
}

Result<std::string> InsertPayloadEncoder::Encode(std::span<const Value> row, std::int64_t row_number) const {
  std::string out;
  out.reserve(prefix_.size() + suffix_.size() + 32 + members_.size() * 24);
  out += prefix_;
  bool first = true;
  for (const auto& [column, key] : members_) {
    if (!first) out.push_back(',');
    first = false;
    out += key;
    const Value& value = row[column];
    switch (value.Kind()) {
      using enum ValueKind;
      case ValueKindNull:
        out += "null";
        break;
      case ValueKindBool:
        out += value.AsBool() ? "true" : "false";
        break;
      case ValueKindInt: {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value.AsInt());
        out.append(digits, end);
        break;
      }
      case ValueKindText:
        AppendJsonString(out, value.AsText());
        break;
      default: {
        // Floats, lists and objects: rare in a row, written by the general writer.
        if (!expressible(value)) {
          return InvalidArgumentError("value of column " + names_[column] + " cannot be written as JSON");
        }
        JsonWriter writer;
        writer.WriteValue(value);
        out += writer.Text();
        break;
      }
    }
  }
  out += "},\"row_number\":";
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, row_number);
  out.append(digits, end);
  out += suffix_;
  return out;
}

}  // namespace brevault::storage::wal
