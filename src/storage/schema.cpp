#include "storage/schema.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace brevault::storage {
namespace {

// Reads the string member `name` of `object` into `out`; a missing or null member leaves
// `out` as it is.
Status readString(const nlohmann::json& object, std::string_view name, std::string& out) {
  const nlohmann::json* member = FindMember(object, name);
  if (member == nullptr || member->is_null()) return OkStatus();
  if (!member->is_string()) {
    return InvalidArgumentError("member \"" + std::string(name) + "\" is not a string");
  }
  out = member->get<std::string>();
  return OkStatus();
}

}  // namespace

Result<Schema> AlterSchema(const Schema& schema, const TableAlteration& change, std::string_view table) {
  auto find = [&](const std::string& name) {
    return std::find_if(schema.Columns.begin(), schema.Columns.end(), [&](const Column& c) { return c.Name == name; });
  };
  auto exists = [&](const std::string& name) {
    return InvalidArgumentError("column " + name + " already exists in table " + std::string(table));
  };
  auto missing = [&](const std::string& name) {
    return InvalidArgumentError("column " + name + " not found in table " + std::string(table));
  };
  Schema altered = schema;
  switch (change.kind) {
    using enum TableAlteration::Kind;
    case KindAddColumn:
      if (find(change.column.Name) != schema.Columns.end()) return exists(change.column.Name);
      altered.Columns.push_back(change.column);
      break;
    case KindDropColumn: {
      auto it = find(change.name);
      if (it == schema.Columns.end()) return missing(change.name);
      if (schema.Columns.size() == 1) {
        return InvalidArgumentError("cannot drop column " + change.name + ": it is the only column of table " +
                                    std::string(table));
      }
      altered.Columns.erase(altered.Columns.begin() + (it - schema.Columns.begin()));
      break;
    }
    case KindRenameColumn: {
      auto it = find(change.name);
      if (it == schema.Columns.end()) return missing(change.name);
      if (change.new_name != change.name && find(change.new_name) != schema.Columns.end()) {
        return exists(change.new_name);
      }
      altered.Columns[static_cast<std::size_t>(it - schema.Columns.begin())].Name = change.new_name;
      break;
    }
    case KindRenameTable:
      break;
  }
  return altered;
}

Schema SchemaFromTableSchema(const TableSchema& schema) {
  Schema out;
  out.Columns.reserve(schema.Columns.size());
  for (const auto& def : schema.Columns) {
    if (def == nullptr) continue;
    out.Columns.push_back(Column{def->Name, def->DataType, def->Nullable, Value()});
  }
  return out;
}

TableSchema TableSchemaFromSchema(std::string name, const Schema& schema) {
  TableSchema out(std::move(name));
  out.Columns.reserve(schema.Columns.size());
  for (const Column& column : schema.Columns) {
    out.Columns.push_back(
        std::make_shared<ColumnDef>(ColumnDef{column.Name, column.Type, column.Nullable, ""}));
  }
  return out;
}

void WriteTableSchema(JsonWriter& writer, const TableSchema& schema) {
  writer.BeginObject();
  writer.Key("Name");
  writer.String(schema.Name);
  writer.Key("Columns");
  writer.BeginArray();
  for (const auto& def : schema.Columns) {
    if (def == nullptr) {
      writer.Null();
      continue;
    }
    writer.BeginObject();
    writer.Key("Name");
    writer.String(def->Name);
    writer.Key("DataType");
    writer.String(def->DataType);
    writer.Key("Nullable");
    writer.Bool(def->Nullable);
    writer.Key("Default");
    writer.String(def->Default);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
}

std::string EncodeTableSchema(const TableSchema& schema) {
  JsonWriter writer(2);
  WriteTableSchema(writer, schema);
  return writer.Take();
}

Result<TableSchema> TableSchemaFromJson(const nlohmann::json& json) {
  if (!json.is_object()) return InvalidArgumentError("table schema is not a JSON object");
  TableSchema schema;
  BV_TRY(readString(json, "Name", schema.Name));
  const nlohmann::json* columns = FindMember(json, "Columns");
  if (columns == nullptr || columns->is_null()) return schema;
  if (!columns->is_array()) return InvalidArgumentError("member \"Columns\" is not an array");
  for (const nlohmann::json& item : *columns) {
    if (item.is_null()) continue;
    if (!item.is_object()) return InvalidArgumentError("a column is not a JSON object");
    auto def = std::make_shared<ColumnDef>();
    BV_TRY(readString(item, "Name", def->Name));
    BV_TRY(readString(item, "DataType", def->DataType));
    BV_TRY(readString(item, "Default", def->Default));
    if (const nlohmann::json* nullable = FindMember(item, "Nullable");
        nullable != nullptr && !nullable->is_null()) {
      if (!nullable->is_boolean()) {
        return InvalidArgumentError("member \"Nullable\" is not a boolean");
      }
      def->Nullable = nullable->get<bool>();
    }
    schema.Columns.push_back(std::move(def));
  }
  return schema;
}

Result<TableSchema> DecodeTableSchema(std::string_view text) {
  nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return InvalidArgumentError("invalid JSON");
  return TableSchemaFromJson(json);
}

}  // namespace brevault::storage
