/*
 * Converts between the engine's Schema and the persisted TableSchema, applies one ALTER TABLE
 * change to a Schema, and writes and reads the JSON form. AlterSchema checks against the original
 * schema and edits a copy, so any failure returns with nothing changed. The writer emits Name and
 * Columns, plus Keys only when there are keys. The reader accepts missing or null members and null
 * column entries, but rejects members of the wrong JSON type. Converting between Schema and
 * TableSchema drops column defaults in both directions.
 */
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
  // An explicit null is treated like a missing member, so `out` keeps the value it had.
  if (member == nullptr || member->is_null()) return OkStatus();
  // Numbers and booleans are not turned into text; any non-string value fails, and the message
  // names the member.
  if (!member->is_string()) {
    return InvalidArgumentError("member \"" + std::string(name) + "\" is not a string");
  }
  out = member->get<std::string>();
  return OkStatus();
}

}  // namespace

Result<Schema> AlterSchema(const Schema& schema, const TableAlteration& change, std::string_view table) {
  // Lookups use exact, case-sensitive names and always search the unaltered schema.
  auto find = [&](const std::string& name) {
    return std::find_if(schema.Columns.begin(), schema.Columns.end(), [&](const Column& c) { return c.Name == name; });
  };
  auto exists = [&](const std::string& name) {
    return InvalidArgumentError("column " + name + " already exists in table " + std::string(table));
  };
  auto missing = [&](const std::string& name) {
    return InvalidArgumentError("column " + name + " not found in table " + std::string(table));
  };
  // All edits go to this copy; each early return leaves the caller's schema untouched.
  Schema altered = schema;
  switch (change.kind) {
    using enum TableAlteration::Kind;
    case KindAddColumn:
      if (find(change.column.Name) != schema.Columns.end()) return exists(change.column.Name);
      // The DEFAULT fills the rows there are; as with CREATE TABLE, the table keeps none for
      // later rows (a disk table's schema has no place for one).
      altered.Columns.push_back(change.column);
      altered.Columns.back().Default = Value();
      break;
    case KindDropColumn: {
      auto it = find(change.name);
      if (it == schema.Columns.end()) return missing(change.name);
      // A column listed in any key, unique or not, cannot be dropped. For example, dropping "id"
      // fails when a key lists ["id"], even if other columns remain.
      for (const TableKey& key : schema.Keys) {
        if (std::ranges::find(key.Columns, change.name) != key.Columns.end()) {
          return InvalidArgumentError("cannot drop column " + change.name + ": it is part of a key of table " +
                                      std::string(table));
        }
      }
      // This check comes after the key check, so a sole column that is also in a key gets the key
      // message.
      if (schema.Columns.size() == 1) {
        return InvalidArgumentError("cannot drop column " + change.name + ": it is the only column of table " +
                                    std::string(table));
      }
      // `it` points into the original schema. Its offset is applied to the copy, which has the
      // same column order.
      altered.Columns.erase(altered.Columns.begin() + (it - schema.Columns.begin()));
      break;
    }
    case KindRenameColumn: {
      auto it = find(change.name);
      if (it == schema.Columns.end()) return missing(change.name);
      // Renaming a column to its own name passes and changes nothing; renaming it onto a different
      // existing column fails.
      if (change.new_name != change.name && find(change.new_name) != schema.Columns.end()) {
        return exists(change.new_name);
      }
      altered.Columns[static_cast<std::size_t>(it - schema.Columns.begin())].Name = change.new_name;
      // Every key follows the rename, unnamed constraints included, so no key is left listing the
      // old name.
      for (TableKey& key : altered.Keys) std::ranges::replace(key.Columns, change.name, change.new_name);
      break;
    }
    // A table rename does not touch columns or keys, so the copy is returned unchanged.
    case KindRenameTable:
      break;
    case KindAddKey:
      // Every key column must exist; the first missing one is the one reported.
      for (const std::string& name : change.key.Columns) {
        if (find(name) == schema.Columns.end()) return missing(name);
      }
      if (std::ranges::any_of(schema.Keys, [&](const TableKey& k) { return k.Name == change.key.Name; })) {
        // A name clash is reported as AlreadyExistsError, unlike the column errors, which are
        // InvalidArgumentError.
        return AlreadyExistsError("index " + change.key.Name + " already exists");
      }
      altered.Keys.push_back(change.key);
      break;
    case KindDropKey: {
      // Keys with an empty name never match, so CREATE TABLE constraints cannot be dropped here.
      // Only the first key with the name is removed.
      auto it = std::ranges::find_if(altered.Keys, [&](const TableKey& k) { return !k.Name.empty() && k.Name == change.name; });
      if (it == altered.Keys.end()) {
        return NotFoundError("index " + change.name + " not found in table " + std::string(table));
      }
      altered.Keys.erase(it);
      break;
    }
  }
  return altered;
}

Schema SchemaFromTableSchema(const TableSchema& schema) {
  Schema out;
  out.Columns.reserve(schema.Columns.size());
  for (const auto& def : schema.Columns) {
    // Null entries are skipped, so the result can hold fewer columns than the input.
    if (def == nullptr) continue;
    out.Columns.push_back(Column{def->Name, def->DataType, def->Nullable, Value()});
  }
  // Keys are copied as they are; their column names are not checked against the columns.
  out.Keys = schema.Keys;
  return out;
}

TableSchema TableSchemaFromSchema(std::string name, const Schema& schema) {
  TableSchema out(std::move(name));
  out.Columns.reserve(schema.Columns.size());
  for (const Column& column : schema.Columns) {
    out.Columns.push_back(
        std::make_shared<ColumnDef>(ColumnDef{column.Name, column.Type, column.Nullable, ""}));
  }
  out.Keys = schema.Keys;
  return out;
}

void WriteTableSchema(JsonWriter& writer, const TableSchema& schema) {
  writer.BeginObject();
  writer.Key("Name");
  writer.String(schema.Name);
  writer.Key("Columns");
  writer.BeginArray();
  for (const auto& def : schema.Columns) {
    // A null entry is written as JSON null, which TableSchemaFromJson skips when reading.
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
    // With no default, the empty string is written rather than null.
    writer.String(def->Default);
    writer.EndObject();
  }
  writer.EndArray();
  // Keys is written inside the still-open table object, before EndObject.
  WriteTableKeys(writer, schema);
  writer.EndObject();
}

void WriteTableKeys(JsonWriter& writer, const TableSchema& schema) {
  // A keyless table gets no Keys member at all; the reader treats a missing member as no keys.
  if (schema.Keys.empty()) return;
  writer.Key("Keys");
  writer.BeginArray();
  for (const TableKey& key : schema.Keys) {
    writer.BeginObject();
    writer.Key("Name");
    writer.String(key.Name);
    writer.Key("Columns");
    writer.BeginArray();
    for (const std::string& column : key.Columns) writer.String(column);
    writer.EndArray();
    writer.Key("Primary");
    writer.Bool(key.Primary);
    writer.Key("Unique");
    writer.Bool(key.Unique);
    writer.EndObject();
  }
  writer.EndArray();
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
  // A missing or null Columns member gives no columns; only a value that is neither null nor an
  // array fails.
  if (columns != nullptr && !columns->is_null() && !columns->is_array()) {
    return InvalidArgumentError("member \"Columns\" is not an array");
  }
  // When Columns is missing or null, the loop runs over an empty array.
  for (const nlohmann::json& item : columns != nullptr && columns->is_array() ? *columns : nlohmann::json::array()) {
    if (item.is_null()) continue;
    if (!item.is_object()) return InvalidArgumentError("a column is not a JSON object");
    auto def = std::make_shared<ColumnDef>();
    BV_TRY(readString(item, "Name", def->Name));
    BV_TRY(readString(item, "DataType", def->DataType));
    BV_TRY(readString(item, "Default", def->Default));
    // A missing or null Nullable leaves the ColumnDef's default of false.
    if (const nlohmann::json* nullable = FindMember(item, "Nullable");
        nullable != nullptr && !nullable->is_null()) {
      if (!nullable->is_boolean()) {
        return InvalidArgumentError("member \"Nullable\" is not a boolean");
      }
      def->Nullable = nullable->get<bool>();
    }
    schema.Columns.push_back(std::move(def));
  }
  const nlohmann::json* keys = FindMember(json, "Keys");
  // A missing or null Keys member yields a schema with no keys, matching what WriteTableKeys
  // omits.
  if (keys == nullptr || keys->is_null()) return schema;
  if (!keys->is_array()) return InvalidArgumentError("member \"Keys\" is not an array");
  for (const nlohmann::json& item : *keys) {
    if (!item.is_object()) return InvalidArgumentError("a key is not a JSON object");
    TableKey key;
    BV_TRY(readString(item, "Name", key.Name));
    const nlohmann::json* columns = FindMember(item, "Columns");
    // Unlike the top-level Columns, a key's Columns must be present and must be an array; null
    // fails here.
    if (columns == nullptr || !columns->is_array()) return InvalidArgumentError("a key has no \"Columns\" array");
    for (const nlohmann::json& column : *columns) {
      if (!column.is_string()) return InvalidArgumentError("a key column is not a string");
      key.Columns.push_back(column.get<std::string>());
    }
    // Primary and Unique take TableKey's defaults when missing, so a key written without them
    // reads back as unique and not primary.
    if (const nlohmann::json* primary = FindMember(item, "Primary"); primary != nullptr && !primary->is_null()) {
      if (!primary->is_boolean()) return InvalidArgumentError("member \"Primary\" is not a boolean");
      key.Primary = primary->get<bool>();
    }
    if (const nlohmann::json* unique = FindMember(item, "Unique"); unique != nullptr && !unique->is_null()) {
      if (!unique->is_boolean()) return InvalidArgumentError("member \"Unique\" is not a boolean");
      key.Unique = unique->get<bool>();
    }
    schema.Keys.push_back(std::move(key));
  }
  return schema;
}

Result<TableSchema> DecodeTableSchema(std::string_view text) {
  // With exceptions disabled, bad text gives a discarded value instead of a throw, which the next
  // line checks.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return InvalidArgumentError("invalid JSON");
  return TableSchemaFromJson(json);
}

}  // namespace brevault::storage
