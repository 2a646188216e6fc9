/*
 * Builds and reads the JSON payload of insert and table-created log records. appendJsonValue
 * writes a Value as compact JSON, recursing through appendJsonObject, and fails on non-finite
 * floats. EncodeInsertPayload uses it for each member, while InsertPayloadEncoder works out one
 * table's fixed text and sorted member keys once and appends rows straight into a caller's buffer.
 * DecodeInsertPayload parses with nlohmann::json and turns JSON back into Value through fromJson.
 */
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

// Declared ahead because appendJsonObject and appendJsonValue call each other for nested objects.
bool appendJsonValue(std::string& out, const Value& value);

// Members in the map's order, which is ascending byte order of the names.
bool appendJsonObject(std::string& out, const ValueObject& members) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, member] : members) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, name);
    out.push_back(':');
    if (!appendJsonValue(out, member)) return false;
  }
  out.push_back('}');
  return true;
}

void appendInt(std::string& out, std::int64_t i) {
  // Written in place: from a buffer on the stack, each number would cost a call to memcpy.
  constexpr std::size_t kMostChars = 20;  // "-9223372036854775808"
  const std::size_t at = out.size();
  // Grows the string by the widest int64 text, lets to_chars write from the old end, and keeps
  // only what it wrote: -42 appended at size 10 leaves size 13.
  out.resize_and_overwrite(at + kMostChars, [&](char* data, std::size_t) {
    return static_cast<std::size_t>(std::to_chars(data + at, data + at + kMostChars, i).ptr - data);
  });
}

// Appends `value` as compact JSON: the layout of JsonWriter::WriteValue (object members in
// ascending key order, floats in their shortest form, <>& escaped), written straight into
// `out`. Returns false, with part of the value possibly appended, when the value holds a
// NaN or infinite float, which JSON cannot express.
bool appendJsonValue(std::string& out, const Value& value) {
  switch (value.Kind()) {
    using enum ValueKind;
    case ValueKindNull:
      out += "null";
      return true;
    case ValueKindBool:
      out += value.AsBool() ? "true" : "false";
      return true;
    case ValueKindInt:
      appendInt(out, value.AsInt());
      return true;
    case ValueKindFloat:
      if (!std::isfinite(value.AsFloat())) return false;
      AppendJsonFloat(out, value.AsFloat());
      return true;
    case ValueKindText:
      AppendJsonString(out, value.AsText());
      return true;
    case ValueKindList: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : value.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        if (!appendJsonValue(out, item)) return false;
      }
      out.push_back(']');
      return true;
    }
    case ValueKindObject:
      return appendJsonObject(out, value.AsObject());
  }
  return false;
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
      // Unsigned values above the int64 maximum, such as 2^63, fit no Int and become the nearest
      // double.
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
    // JSON null, and any other type not handled above, reads as a null Value.
    default:
      return Value::Null();
  }
}

}  // namespace

Result<std::string> EncodeInsertPayload(const InsertPayload& payload) {
  // Members in ascending byte order of their names: database, row, row_number, table, type.
  std::string out = "{\"database\":";
  AppendJsonString(out, payload.database);
  out += ",\"row\":{";
  bool first = true;
  for (const auto& [name, value] : payload.row) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, name);
    out.push_back(':');
    // On failure the partly written text is dropped along with the local string.
    if (!appendJsonValue(out, value)) {
      return InvalidArgumentError("value of column " + name + " cannot be written as JSON");
    }
  }
  out.push_back('}');
  // Without a row number the member is left out, which readers accept.
  if (payload.row_number) {
    out += ",\"row_number\":";
    appendInt(out, *payload.row_number);
  }
  out += ",\"table\":";
  AppendJsonString(out, payload.table);
  out += ",\"type\":\"insert\"}";
  return out;
}

std::string EncodeTableCreatedPayload(std::string_view database, std::string_view table) {
  std::string out = "{\"database\":";
  AppendJsonString(out, database);
  out += ",\"table\":";
  AppendJsonString(out, table);
  out += ",\"type\":\"table_created\"}";
  return out;
}

Result<InsertPayload> DecodeInsertPayload(std::string_view data) {
  // With exceptions off, bad text yields a discarded value instead of throwing; that value is
  // checked next.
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
  if (const auto* type = FindMember(json, "type"); type && type->is_string()) {
    // Any other or missing "type", including "insert", reads as a row record.
    payload.table_created = type->get<std::string>() == "table_created";
  }
  const auto* row = FindMember(json, "row");
  payload.has_row = row != nullptr && row->is_object();
  if (payload.has_row) {
    for (const auto& [name, member] : row->items()) payload.row[name] = fromJson(member);
  }
  // Only JSON integers count; 2^63 or more decodes as a float through fromJson and so leaves
  // row_number unset.
  if (const auto* number = FindMember(json, "row_number");
      number && (number->is_number_integer() || number->is_number_unsigned())) {
    Value value = fromJson(*number);
    if (value.IsInt()) payload.row_number = value.AsInt();
  }
  return payload;
}

InsertPayloadEncoder::InsertPayloadEncoder(std::string_view database, std::string_view table,
                                           std::span<const std::string> columns, NonFinite non_finite)
    : names_(columns.begin(), columns.end()), non_finite_(non_finite) {
  prefix_ = "{\"database\":";
  AppendJsonString(prefix_, database);
  prefix_ += ",\"row\":{";
  suffix_ = ",\"table\":";
  AppendJsonString(suffix_, table);
  suffix_ += ",\"type\":\"insert\"}";
  // Positions are sorted rather than names, so each member keeps the index of its value in the
  // row: columns {"name", "id"} give order {1, 0} and the keys "id": and ,"name":.
  std::vector<std::size_t> order(columns.size());
  for (std::size_t c = 0; c < order.size(); ++c) order[c] = c;
  // The same order as the row map of EncodeInsertPayload: std::string's byte order.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return columns[a] < columns[b]; });
  for (std::size_t c : order) {
    // Only the first member in sorted order goes without a leading comma, decided here once rather
    // than per row.
    std::string key = members_.empty() ? "" : ",";
    AppendJsonString(key, columns[c]);
    key.push_back(':');
    members_.emplace_back(c, std::move(key));
  }
}

Status InsertPayloadEncoder::AppendTo(std::string& out, std::span<const Value> row,
                                      std::int64_t row_number) const {
  // Remembered so that any failure can cut out back to what the caller had.
  const std::size_t start = out.size();
  out += prefix_;
  for (const auto& [column, key] : members_) {
    out += key;
    // The indexes come from the constructor's column list, so row must hold one value per column.
    const Value& value = row[column];
    if (appendJsonValue(out, value)) continue;
    // A float cell fails before anything of it is written.
    if (non_finite_ == NonFinite::NonFiniteAsText && value.IsFloat()) {
      // ToText gives the float's text form, written as a JSON string that replay converts back.
      AppendJsonString(out, value.ToText());
      continue;
    }
    // Also reached for a non-finite float nested in a list or object: that value is not itself a
    // float, so it gets no text fallback and the whole row fails.
    out.resize(start);
    return InvalidArgumentError("value of column " + names_[column] + " cannot be written as JSON");
  }
  // Unlike EncodeInsertPayload, row_number is always written, which matches that function's output
  // for a payload that has one.
  out += "},\"row_number\":";
  appendInt(out, row_number);
  out += suffix_;
  return OkStatus();
}

Result<std::string> InsertPayloadEncoder::Encode(std::span<const Value> row, std::int64_t row_number) const {
  std::string out;
  BV_TRY(AppendTo(out, row, row_number));
  return out;
}

}  // namespace brevault::storage::wal
